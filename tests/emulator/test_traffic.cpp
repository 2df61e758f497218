// The launch log's traffic counts: bytes moved by a kernel's global loads and stores. Every
// build counts the vector and read-only accesses (hostgpu::load, hostgpu::store, __ldg); the
// sanitizer builds count every access, scalar ones too. Neither counts shared memory, the
// thread's stack, the kernel's parameters or the thread coordinates.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <cuda_runtime_api.h>

#include <hostgpu/control.h>
#include <hostgpu/device.h>

#include "sanitizers.h"

namespace {

constexpr unsigned kThreads = 64;

// Per thread: one 16-byte read-only load, one 8-byte vector store, one 4-byte scalar store;
// and shared memory, a stack slot and the coordinates, none of which is global.
void traffic_kernel(const uint4* in, uint2* out, float* scalar_out) {
  HOSTGPU_SHARED(float[kThreads], staging);
  const unsigned t = threadIdx.x + blockIdx.x * blockDim.x;
  const uint4 v = __ldg(in + t);
  staging[threadIdx.x] = static_cast<float>(v.x);
  volatile float on_stack[2];
  on_stack[t % 2] = staging[threadIdx.x];
  __syncthreads();
  hostgpu::store(out + t, uint2{v.y, v.z});
  scalar_out[t] = staging[(threadIdx.x + 1) % kThreads] + on_stack[t % 2];
}

TEST(Traffic, CountsGlobalAccessesOfEachLaunchInItsOwnEntry) {
  hostgpu::reset();
  constexpr unsigned blocks = 3, n = blocks * kThreads;
  std::vector<uint4> in(n, uint4{1, 2, 3, 4});
  std::vector<uint2> out(n);
  std::vector<float> scalars(n);
  for (int launch = 0; launch < 2; ++launch) {
    hostgpu::launch<traffic_kernel>(dim3(blocks), dim3(kThreads), 0, nullptr)(in.data(), out.data(),
                                                                             scalars.data());
  }
  ASSERT_EQ(hostgpu::take_pending_error(), cudaSuccess) << hostgpu::last_fault();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // the host reads what the launches wrote
  const auto log = hostgpu::launches();
  ASSERT_EQ(log.size(), 2u);
  for (const hostgpu::LaunchRecord& record : log) {
    EXPECT_EQ(record.global_load_bytes, n * sizeof(uint4));
    EXPECT_EQ(record.global_store_bytes, n * (sizeof(uint2) + (kAccessesChecked ? sizeof(float) : 0)));
  }
  EXPECT_EQ(scalars[5], 2.0f);  // staging[6] + on_stack[1]: both 1
}

TEST(Traffic, AnEntryAfterAClearedLogGetsItsOwnCounts) {
  hostgpu::reset();
  std::vector<uint4> in(kThreads);
  std::vector<uint2> out(kThreads);
  std::vector<float> scalars(kThreads);
  hostgpu::launch<traffic_kernel>(dim3(1), dim3(kThreads), 0, nullptr)(in.data(), out.data(),
                                                                       scalars.data());
  hostgpu::clear_launches();
  hostgpu::launch<traffic_kernel>(dim3(1), dim3(kThreads), 0, nullptr)(in.data(), out.data(),
                                                                       scalars.data());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto log = hostgpu::launches();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].global_load_bytes, kThreads * sizeof(uint4));
}

}  // namespace

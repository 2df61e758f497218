// The CUDA runtime calls host code makes, on the CPU. Same C names and declarations as
// <cuda_runtime_api.h>; hostgpu.map versions them so modules bind here, not to the real
// runtime PyTorch loads.
//
// Each call is counted and may be made to fail by an injection. As in the real runtime, a
// failing call also becomes the calling thread's last error, which cudaGetLastError returns
// and clears and cudaPeekAtLastError returns; the pending device error holds faults of
// kernels and rejected launches. PyTorch's CUDA check clears the last error through the real
// runtime, so the frame's emulated check clears the emulator's one itself.
//
// While a stream captures, cudaMalloc, cudaFree and synchronisation fail with
// cudaErrorStreamCaptureUnsupported and invalidate the captures in progress.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include <cuda_runtime_api.h>

#include <hostgpu/control.h>

#include "internal.h"

namespace {

// Device memory is host memory of exactly the requested size (AddressSanitizer sees any
// access past it), aligned like cudaMalloc's.
constexpr std::size_t kAllocationAlignment = 256;

struct Allocations {
  std::mutex mutex;
  std::map<void*, std::size_t> sizes;
};

Allocations& allocations() {
  static Allocations* a = new Allocations();
  return *a;
}

bool valid_device(int device) { return device >= 0 && device < hostgpu::device_count(); }

// Every status a runtime stand-in returns passes here: a failure becomes the thread's last error.
cudaError_t report(cudaError_t status) {
  if (status != cudaSuccess) hostgpu::set_thread_last_error(status);
  return status;
}

}  // namespace

namespace hostgpu {

std::size_t allocated_bytes() {
  Allocations& a = allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  std::size_t total = 0;
  for (const auto& [pointer, size] : a.sizes) total += size;
  return total;
}

}  // namespace hostgpu

// The first statement of a runtime stand-in: counts the call and returns an injected failure,
// which, like any other, becomes the thread's last error.
#define HOSTGPU_RUNTIME_ENTRY()                                 \
  if (auto injection_ = ::hostgpu::enter_call(__func__))        \
  return report(static_cast<cudaError_t>(injection_->status))

extern "C" {

cudaError_t cudaGetLastError(void) {
  // The thread's last error is taken whatever this call returns; a faulted device still
  // reports its fault (through the entry), as a GPU's context does.
  const cudaError_t last = hostgpu::thread_last_error();
  hostgpu::set_thread_last_error(cudaSuccess);
  HOSTGPU_STANDIN_ENTRY(cudaError_t);
  if (last != cudaSuccess) return last;
  return hostgpu::take_pending_error();
}

cudaError_t cudaPeekAtLastError(void) {
  HOSTGPU_STANDIN_ENTRY(cudaError_t);
  const cudaError_t last = hostgpu::thread_last_error();
  return last != cudaSuccess ? last : hostgpu::peek_pending_error();
}

cudaError_t cudaGetDeviceCount(int* count) {
  HOSTGPU_RUNTIME_ENTRY();
  if (count == nullptr) return report(cudaErrorInvalidValue);
  *count = hostgpu::device_count();
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  HOSTGPU_RUNTIME_ENTRY();
  if (device == nullptr) return report(cudaErrorInvalidValue);
  *device = hostgpu::current_device();
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  HOSTGPU_RUNTIME_ENTRY();
  return report(hostgpu::set_current_device(device));
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
  HOSTGPU_RUNTIME_ENTRY();
  if (value == nullptr) return report(cudaErrorInvalidValue);
  if (!valid_device(device)) return report(cudaErrorInvalidDevice);
  // A compute capability 9.0 device; only the multiprocessor count is settable.
  switch (attr) {
    case cudaDevAttrMultiProcessorCount:
      *value = hostgpu::multiprocessors(device);
      return cudaSuccess;
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
    case cudaDevAttrMaxBlockDimX: *value = 1024; return cudaSuccess;
    case cudaDevAttrMaxBlockDimY: *value = 1024; return cudaSuccess;
    case cudaDevAttrMaxBlockDimZ: *value = 64; return cudaSuccess;
    case cudaDevAttrMaxGridDimX: *value = 2147483647; return cudaSuccess;
    case cudaDevAttrMaxGridDimY: *value = 65535; return cudaSuccess;
    case cudaDevAttrMaxGridDimZ: *value = 65535; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = 48 * 1024; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = 227 * 1024; return cudaSuccess;
    case cudaDevAttrWarpSize: *value = 32; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMajor: *value = 9; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMinor: *value = 0; return cudaSuccess;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = 2048; return cudaSuccess;
    case cudaDevAttrMaxRegistersPerBlock: *value = 65536; return cudaSuccess;
    default: return report(cudaErrorInvalidValue);
  }
}

cudaError_t cudaMalloc(void** pointer, size_t size) {
  HOSTGPU_RUNTIME_ENTRY();
  if (pointer == nullptr) return report(cudaErrorInvalidValue);
  if (hostgpu::internal::capture_forbids()) return report(cudaErrorStreamCaptureUnsupported);
  if (size == 0) {
    *pointer = nullptr;
    return cudaSuccess;
  }
  void* memory = nullptr;
  if (posix_memalign(&memory, kAllocationAlignment, size) != 0) return report(cudaErrorMemoryAllocation);
  {
    Allocations& a = allocations();
    const hostgpu::internal::InvisibleLock lock(a.mutex);
    a.sizes.emplace(memory, size);
  }
  *pointer = memory;
  return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
  HOSTGPU_RUNTIME_ENTRY();
  if (hostgpu::internal::capture_forbids()) return report(cudaErrorStreamCaptureUnsupported);
  if (pointer == nullptr) return cudaSuccess;
  {
    Allocations& a = allocations();
    const hostgpu::internal::InvisibleLock lock(a.mutex);
    auto it = a.sizes.find(pointer);
    if (it == a.sizes.end()) return report(cudaErrorInvalidValue);
    a.sizes.erase(it);
  }
  std::free(pointer);
  return cudaSuccess;
}

// Work has run by the time it is enqueued: synchronising reports (and clears) the pending
// device error.
cudaError_t cudaDeviceSynchronize(void) {
  HOSTGPU_RUNTIME_ENTRY();
  if (hostgpu::internal::capture_forbids()) return report(cudaErrorStreamCaptureUnsupported);
  return report(hostgpu::take_pending_error());
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  HOSTGPU_RUNTIME_ENTRY();
  (void)stream;
  if (hostgpu::internal::capture_forbids()) return report(cudaErrorStreamCaptureUnsupported);
  return report(hostgpu::take_pending_error());
}

}  // extern "C"

// How fast the emulator runs kernels: raw fiber switches, warp rendezvous, and the emulated
// time of launches shaped like the operator kernels (one warp per row of a 4096 x 4096 bf16
// matrix; a block-per-row reduction). Prints figures; asserts nothing.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include <cub/block/block_reduce.cuh>
#include <hostgpu/control.h>
#include <hostgpu/device.h>

namespace {

namespace fc = boost::context::detail;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps the shortest of the runs, so a run slowed by other load on the machine drops out. The 1e30
// seed comes back unchanged if runs is zero or less.
template <typename F>
double best_of(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    const double s = seconds_since(start);
    if (s < best) best = s;
  }
  return best;
}

// ---- raw fcontext ping-pong --------------------------------------------------------------------

constexpr long kPingPongs = 5'000'000;

// Never returns. Each resume yields the context that jumped in, and the loop jumps straight back
// to it; t must be replaced every time because a context handle is good for one jump.
void ping_pong_entry(fc::transfer_t t) {
  for (;;) t = fc::jump_fcontext(t.fctx, nullptr);
}

double raw_switches_per_second() {
  std::vector<unsigned char> stack(64 * 1024);
  // make_fcontext wants the high end of the buffer, since the stack grows down. The fiber is still
  // suspended in its loop when the buffer is freed, and it holds nothing that needs unwinding.
  fc::fcontext_t other = fc::make_fcontext(stack.data() + stack.size(), stack.size(), &ping_pong_entry);
  const double s = best_of(3, [&] {
    // Storing the returned fctx keeps the handle current, both between iterations and across the
    // three timed runs.
    for (long i = 0; i < kPingPongs; ++i) other = fc::jump_fcontext(other, nullptr).fctx;
  });
  // One iteration is two switches, in and back: 5 million iterations in 0.1 s would give 100
  // million per second.
  return 2.0 * kPingPongs / s;
}

// ---- warp rendezvous ----------------------------------------------------------------------------

constexpr int kWarpSyncs = 20000;

void warp_sync_kernel() {
  for (int i = 0; i < kWarpSyncs; ++i) __syncwarp();
}

// ---- one warp per row: vector loads, five xor shuffles ------------------------------------------

constexpr int kRows = 4096, kCols = 4096;
// A row is 4096 * 2 = 8192 bytes, or 512 chunks, which leaves 16 for each of the 32 lanes.
constexpr int kChunksPerLane = kCols * 2 / 16 / 32;  // 16 bytes = 8 bf16 per chunk

// A bf16 is the upper half of a float32, so shifting by 16 widens it exactly: 0x3f80 becomes
// 0x3f800000, which is 1.0f.
float bf16_to_float(std::uint16_t h) {
  const std::uint32_t b = static_cast<std::uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

void row_amax_kernel(const uint4* input, float* row_amax) {
  const unsigned lane = threadIdx.x % 32;
  // With 256 threads a block covers 8 rows: block 3, thread 70 is in warp 2 and works on row 3 * 8
  // + 2 = 26.
  const unsigned row = blockIdx.x * (blockDim.x / 32) + threadIdx.x / 32;
  const uint4* chunks = input + static_cast<std::size_t>(row) * (kCols * 2 / 16);
  float amax = 0.0f;
  for (int i = 0; i < kChunksPerLane; ++i) {
    // Lanes interleave: lane 5 reads chunks 5, 37, 69 and so on, so one iteration of the warp
    // covers 512 consecutive bytes.
    const uint4 v = __ldg(chunks + i * 32 + lane);
    for (std::uint32_t word : {v.x, v.y, v.z, v.w}) {
      amax = fmaxf(amax, fabsf(bf16_to_float(static_cast<std::uint16_t>(word))));
      amax = fmaxf(amax, fabsf(bf16_to_float(static_cast<std::uint16_t>(word >> 16))));
    }
  }
  // Offsets 16, 8, 4, 2, 1 double the lanes each maximum covers, from 2 up to 32, so every lane
  // ends with the row's maximum. The full mask requires all 32 lanes to take part.
  for (int offset = 16; offset > 0; offset /= 2) amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, offset));
  if (lane == 0) row_amax[row] = amax;
}

// ---- one block per row: block reduction and barriers ---------------------------------------------

void row_sum_kernel(const float* input, float* row_sum) {
  using BlockReduce = cub::BlockReduce<float, 256>;
  HOSTGPU_SHARED(BlockReduce::TempStorage, storage);
  HOSTGPU_SHARED(float, total);
  const float* row = input + static_cast<std::size_t>(blockIdx.x) * 1024;
  float s = 0.0f;
  // Each of 256 threads adds 4 values: thread 5 takes elements 5, 261, 517 and 773.
  for (unsigned i = threadIdx.x; i < 1024; i += blockDim.x) s += row[i];
  // CUB defines the result on thread 0 only, hence the test before total is written.
  s = BlockReduce(storage).Sum(s);
  if (threadIdx.x == 0) total = s;
  __syncthreads();
  if (threadIdx.x == 0) row_sum[blockIdx.x] = total;
}

}  // namespace

int main() {
  hostgpu::reset();
  std::printf("raw fcontext switches:           %.0f M/s\n", raw_switches_per_second() / 1e6);

  const double sync_seconds = best_of(3, [] { hostgpu::launch<warp_sync_kernel>(1, 32, 0, nullptr)(); });
  // Each __syncwarp: 32 lanes switch to the scheduler and back, less the last arrival.
  std::printf("__syncwarp of a full warp:        %.0f ns  (%.0f M fiber switches/s)\n",
              sync_seconds / kWarpSyncs * 1e9, 2.0 * 31 * kWarpSyncs / sync_seconds / 1e6);

  std::vector<std::uint16_t> matrix(static_cast<std::size_t>(kRows) * kCols);
  // The codes run from 0x3f80 to 0x3fe0, which are finite values from 1.0 to 1.75.
  for (std::size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<std::uint16_t>(0x3f80 + i % 97);
  std::vector<float> amax(kRows);
  const double warp_rows = best_of(3, [&] {
    // 512 blocks of 8 warps give exactly the 4096 rows that the kernel's row formula indexes.
    hostgpu::launch<row_amax_kernel>(kRows / 8, 256, 0, nullptr)(reinterpret_cast<const uint4*>(matrix.data()),
                                                                 amax.data());
  });
  std::printf("warp per row, 4096 x 4096 bf16:   %.3f s  (512 blocks x 256 threads, %d x 16-byte loads "
              "and 5 shuffles per lane)\n",
              warp_rows, kChunksPerLane);

  std::vector<float> values(4096 * 1024, 1.0f);
  std::vector<float> sums(4096);
  const double block_rows = best_of(3, [&] {
    hostgpu::launch<row_sum_kernel>(4096, 256, 0, nullptr)(values.data(), sums.data());
  });
  std::printf("block per row, 4096 x 1024 f32:   %.3f s  (4096 blocks x 256 threads, BlockReduce + 1 barrier)\n",
              block_rows);

  // Checked once after all the launches, so a fault shows up only after the figures are printed,
  // and the exit code becomes 1.
  if (cudaGetLastError() != cudaSuccess) {
    std::printf("a benchmark kernel faulted: %s\n", hostgpu::last_fault().c_str());
    return 1;
  }
  return 0;
}

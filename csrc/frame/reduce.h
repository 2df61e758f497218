// Reductions over a warp and a block, for every kernel that sums or takes a maximum across
// threads. One maximum rule: fmaxf, the device's (max.f32: a NaN operand is dropped, the other
// returned). Sums keep the order written here, which the kernels' bytes depend on.
#pragma once

#include <frame/frame.h>

#include <cub/block/block_reduce.cuh>

namespace velkor::reduce {

constexpr int WARP_THREADS = 32;
constexpr unsigned FULL_MASK = 0xffffffffu;  // every lane of the warp takes part

// The maximum of two floats, by the device's rule.
struct Max {
  __device__ __forceinline__ float operator()(float a, float b) const { return fmaxf(a, b); }
};

// Butterfly maximum; every lane ends with the warp's maximum.
__device__ __forceinline__ float warp_allreduce_max(float value) {
#pragma unroll
  for (int offset = WARP_THREADS / 2; offset > 0; offset /= 2) {
    value = Max{}(value, __shfl_xor_sync(FULL_MASK, value, offset));
  }
  return value;
}

// Tree sum over the warp; only lane 0 ends with the total.
__device__ __forceinline__ float warp_reduce_sum(float value) {
#pragma unroll
  for (int offset = WARP_THREADS / 2; offset > 0; offset /= 2) {
    value = value + __shfl_down_sync(FULL_MASK, value, offset);
  }
  return value;
}

// cub's block reduction of THREADS threads by warp reductions; the result is valid in thread 0
// only, and every thread of the block calls it.
template <typename T, int THREADS>
using BlockReduce = cub::BlockReduce<T, THREADS, cub::BLOCK_REDUCE_WARP_REDUCTIONS>;

// Maximum over a block of THREADS threads, valid in thread 0 only; all threads call it.
template <int THREADS>
__device__ __forceinline__ float block_max(float value) {
  using Reduce = BlockReduce<float, THREADS>;
  VELKOR_SHARED(typename Reduce::TempStorage, temp);
  return Reduce(temp).Reduce(value, Max{});
}

}  // namespace velkor::reduce

// cub::BlockReduce for the emulated build: the warp-reductions algorithm with CUB's exact
// order of combination, built on the emulator's warp shuffles and block barrier.
//
//   each warp: x = op(x, peer) for shuffle-down offsets 1, 2, 4, 8, 16 in turn, a lane keeping
//              its own value where the peer lies past the warp's last valid lane;
//   lane 0 of every warp stores its aggregate; one __syncthreads;
//   thread 0: agg = warp 0's aggregate, then agg = op(agg, w[i]) for i = 1, 2, ...
//
// The result is valid in thread 0 only. Blocks of fewer than 32 threads form one logical warp
// of that size (a power of two, as CUB requires for its shuffle path).
//
// A MODEL of a library that only compiles for the device: CUB's BlockReduce with
// BLOCK_REDUCE_WARP_REDUCTIONS, whose order of combination is defined by CUB's own source
// (block_reduce_warp_reductions.cuh, warp_reduce_shfl.cuh, CCCL 2.7 and 3.0 alike) more than
// by its documentation.
// A change needs that evidence (the documentation, or a run on a GPU): a test that turns green
// is not evidence that the model is right.
#pragma once

#include <cstddef>
#include <new>
#include <string>

#include <hostgpu/device.h>

namespace cub {

enum BlockReduceAlgorithm {
  BLOCK_REDUCE_RAKING_COMMUTATIVE_ONLY,
  BLOCK_REDUCE_RAKING,
  BLOCK_REDUCE_WARP_REDUCTIONS,
};

template <typename T, int BLOCK_DIM_X, BlockReduceAlgorithm ALGORITHM = BLOCK_REDUCE_WARP_REDUCTIONS,
          int BLOCK_DIM_Y = 1, int BLOCK_DIM_Z = 1>
class BlockReduce {
  static_assert(ALGORITHM == BLOCK_REDUCE_WARP_REDUCTIONS,
                "the emulator provides BlockReduce with BLOCK_REDUCE_WARP_REDUCTIONS only");

  static constexpr int BLOCK_THREADS = BLOCK_DIM_X * BLOCK_DIM_Y * BLOCK_DIM_Z;
  static constexpr int WARP_THREADS = 32;
  static constexpr int WARPS = (BLOCK_THREADS + WARP_THREADS - 1) / WARP_THREADS;
  static constexpr int LOGICAL_WARP_SIZE = BLOCK_THREADS < WARP_THREADS ? BLOCK_THREADS : WARP_THREADS;
  static constexpr bool EVEN_WARP_MULTIPLE = BLOCK_THREADS % LOGICAL_WARP_SIZE == 0;
  static_assert(BLOCK_THREADS > 0 && BLOCK_THREADS <= 1024, "BlockReduce needs 1 to 1024 threads");
  static_assert((LOGICAL_WARP_SIZE & (LOGICAL_WARP_SIZE - 1)) == 0,
                "a block of fewer than 32 threads must be a power of two");

 public:
  // Shared storage for the warp aggregates; raw bytes, as CUB's Uninitialized<>.
  struct TempStorage {
    alignas(T) unsigned char bytes[sizeof(T) * WARPS];
  };

  BlockReduce() : BlockReduce(private_storage()) {}
  explicit BlockReduce(TempStorage& storage)
      : storage_(storage),
        linear_tid_(static_cast<int>(threadIdx.x + threadIdx.y * BLOCK_DIM_X +
                                     threadIdx.z * BLOCK_DIM_X * BLOCK_DIM_Y)) {}

  template <typename ReductionOp>
  T Reduce(T input, ReductionOp reduction_op) {
    return reduce<true>(input, BLOCK_THREADS, reduction_op);
  }

  // Only the first num_valid threads contribute.
  template <typename ReductionOp>
  T Reduce(T input, ReductionOp reduction_op, int num_valid) {
    if (num_valid >= BLOCK_THREADS) return reduce<true>(input, num_valid, reduction_op);
    return reduce<false>(input, num_valid, reduction_op);
  }

  T Sum(T input) { return Reduce(input, plus{}); }
  T Sum(T input, int num_valid) { return Reduce(input, plus{}, num_valid); }

 private:
  struct plus {
    T operator()(const T& a, const T& b) const { return a + b; }
  };

  static TempStorage& private_storage() {
    HOSTGPU_SHARED(TempStorage, storage);
    return storage;
  }

  T* aggregates() { return reinterpret_cast<T*>(storage_.bytes); }

  template <bool FULL_TILE, typename ReductionOp>
  T reduce(T input, int num_valid, ReductionOp reduction_op) {
    if (blockDim.x != static_cast<unsigned>(BLOCK_DIM_X) || blockDim.y != static_cast<unsigned>(BLOCK_DIM_Y) ||
        blockDim.z != static_cast<unsigned>(BLOCK_DIM_Z)) {
      const std::string what = "cub::BlockReduce for a block of (" + std::to_string(BLOCK_DIM_X) + ", " +
                               std::to_string(BLOCK_DIM_Y) + ", " + std::to_string(BLOCK_DIM_Z) +
                               ") threads used in a block of (" + std::to_string(blockDim.x) + ", " +
                               std::to_string(blockDim.y) + ", " + std::to_string(blockDim.z) + ")";
      ::hostgpu::fault(cudaErrorIllegalAddress, what.c_str());
    }
    const int warp_id = WARPS == 1 ? 0 : linear_tid_ / WARP_THREADS;
    const int lane_id = linear_tid_ % WARP_THREADS;
    const int warp_offset = warp_id * LOGICAL_WARP_SIZE;
    const int warp_num_valid = ((FULL_TILE && EVEN_WARP_MULTIPLE) || warp_offset + LOGICAL_WARP_SIZE <= num_valid)
                                   ? LOGICAL_WARP_SIZE
                                   : num_valid - warp_offset;
    const int last_lane = warp_num_valid - 1;
    // The lanes this warp has: a block's last warp may be partial.
    const int lanes = BLOCK_THREADS - warp_id * WARP_THREADS < WARP_THREADS ? BLOCK_THREADS - warp_id * WARP_THREADS
                                                                            : WARP_THREADS;
    const unsigned member_mask = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1u;

    T x = input;
    // A warp with no valid lane contributes nothing and is skipped by thread 0 below.
    if (last_lane >= 0) {
      for (int offset = 1; offset < LOGICAL_WARP_SIZE; offset *= 2) {
        T peer = x;
        // Wide types travel in pieces of at most 16 bytes, as CUB moves them word by word.
        for (std::size_t at = 0; at < sizeof(T); at += 16) {
          const std::size_t piece = sizeof(T) - at < 16 ? sizeof(T) - at : 16;
          ::hostgpu::shuffle(::hostgpu::ShuffleKind::down, member_mask, reinterpret_cast<const unsigned char*>(&x) + at,
                             reinterpret_cast<unsigned char*>(&peer) + at, piece, offset, LOGICAL_WARP_SIZE,
                             last_lane);
        }
        if (offset + lane_id <= last_lane) x = reduction_op(x, peer);
      }
    }
    if (lane_id == 0) new (aggregates() + warp_id) T(x);
    __syncthreads();
    if (linear_tid_ == 0) {
      for (int w = 1; w < WARPS; ++w) {
        if (FULL_TILE || w * LOGICAL_WARP_SIZE < num_valid) x = reduction_op(x, aggregates()[w]);
      }
    }
    return x;
  }

  TempStorage& storage_;
  int linear_tid_;
};

}  // namespace cub

// ostwick: LayerNorm forward over the rows of a bf16 matrix [M, N] with per-column weight and
// bias, statistics in float32: out = bf16((x - mean) * rsqrt(var + eps) * weight + bias); or
// the same rows straight to row-wise FP8 E4M3FN codes and a float32 scale per row, as vornet
// quantizes them (frame/e4m3.h), without the bf16 rows ever reaching memory.
//
// Every kernel makes one pass for the row's sum and sum of squares and one that normalizes;
// all global traffic moves in 16-byte chunks of eight elements, and what a thread keeps is
// requested before anything waits. Which kernel runs:
// - at most 32 rows: one warp per row, a 32-thread block each, the row's x, weight and bias
//   copied at once into shared memory (cp.async) for both passes;
// - N = 1152 or 2048: four rows per 128-thread block, one warp per row, the row length fixed
//   at compile time; x stays in registers (weight and bias copied into shared memory), or is
//   read again in the reload-x variants, whose grid is capped to keep the rows in flight well
//   inside the L2;
// - otherwise one block of 128, 256 or 512 threads per row, x copied into shared memory.
// The FP8 kernels are the same kernels with another output: a row's scale needs its maximum,
// so the normalized row takes x's place (registers or shared memory) until the maximum is
// known, and is then encoded from there. Rows are read once and codes written once in every
// case, so they have no reload-x variant.
#include <frame/e4m3.h>
#include <frame/frame.h>
#include <frame/operators.h>
#include <frame/reduce.h>

#include <algorithm>

namespace velkor {
namespace {

constexpr int64_t MAX_N = 8192;
constexpr int64_t SMALL_BATCH_ROWS = 32;
constexpr int CHUNK_ELEMENTS = 8;  // one 16-byte chunk of bf16
using reduce::WARP_THREADS;
constexpr int ROWS4_THREADS = 128;
constexpr int ROWS4_ROWS = ROWS4_THREADS / WARP_THREADS;  // one warp per row
using reduce::FULL_MASK;
constexpr float INV_2048 = 0.00048828125f;  // 2^-11: dividing by 2048 exactly

// One 16-byte chunk of eight bf16 elements, the unit of all global traffic.
using Chunk = Packed<__nv_bfloat16, CHUNK_ELEMENTS>;
// A chunk's eight codes, one 8-byte store.
using CodeChunk = Packed<__nv_fp8_e4m3, CHUNK_ELEMENTS>;

// The block kernels' copy of their row of x; the launch sizes it to 2 * N bytes.
VELKOR_DYNAMIC_SHARED(Chunk, s_x_vec);

// ---- row arithmetic ----------------------------------------------------------------------------

struct SumSq {
  float sum;
  float sumsq;
};

struct SumSqOp {
  __device__ __forceinline__ SumSq operator()(const SumSq& a, const SumSq& b) const {
    return {a.sum + b.sum, a.sumsq + b.sumsq};
  }
};

struct RowStats {
  float mean;
  float inv_std;
};

// Element k of a chunk, exactly as float32.
__device__ __forceinline__ float element(const Chunk& chunk, int k) {
  return __bfloat162float(chunk[k]);
}

__device__ __forceinline__ void accumulate_chunk(const Chunk& chunk, float& sum, float& sumsq) {
#pragma unroll
  for (int k = 0; k < CHUNK_ELEMENTS; ++k) {
    const float v = element(chunk, k);
    sum = sum + v;
    sumsq = fmaf(v, v, sumsq);
  }
}

// Single-pass variance E[x^2] - mean^2; the clamp catches cancellation below zero (and NaN).
__device__ __forceinline__ RowStats row_stats(float sum, float sumsq, float n, float eps) {
  const float mean = sum / n;
  const float ex2 = sumsq / n;
  const float var = fmaxf(fmaf(-mean, mean, ex2), 0.0f);
  return {mean, rsqrtf(var + eps)};
}

// The same with the row length fixed. For 2048 the divisions are exact scalings, and the
// variance rounds mean^2 first and fuses the scaling of the sum of squares instead.
template <int NC>
__device__ __forceinline__ RowStats row_stats_fixed(float sum, float sumsq, float eps) {
  if constexpr (NC == 2048) {
    const float mean = sum * INV_2048;
    const float mean_squared = mean * mean;
    const float var = fmaxf(fmaf(sumsq, INV_2048, -mean_squared), 0.0f);
    return {mean, rsqrtf(var + eps)};
  } else {
    return row_stats(sum, sumsq, static_cast<float>(NC), eps);
  }
}

__device__ __forceinline__ Chunk normalize_chunk(const Chunk& x, const Chunk& weight,
                                                 const Chunk& bias, float mean, float inv_std) {
  Chunk y{};
#pragma unroll
  for (int k = 0; k < CHUNK_ELEMENTS; ++k) {
    const float d = element(x, k) - mean;
    const float xhat = d * inv_std;
    y.set(k, __float2bfloat16_rn(fmaf(xhat, element(weight, k), element(bias, k))));
  }
  return y;
}

// ---- outputs -----------------------------------------------------------------------------------

// bf16 rows: each chunk is stored as soon as it is normalized.
struct Bf16Rows {
  static constexpr bool KEEPS_ROW = false;
  __nv_bfloat16* out;

  // The output of row `row` of length n.
  __device__ __forceinline__ Bf16Rows row(int64_t row, int64_t n) const { return {out + row * n}; }
  __device__ __forceinline__ void store(int c, const Chunk& y) const { y.store(out, c); }
};

// E4M3FN codes with a float32 scale per row. The kernel keeps the normalized chunks on chip,
// folds them into a running |y| maximum, and encodes them once the row's maximum is known.
struct Fp8Rows {
  static constexpr bool KEEPS_ROW = true;
  __nv_fp8_e4m3* codes;
  float* scales;

  __device__ __forceinline__ Fp8Rows row(int64_t row, int64_t n) const {
    return {codes + row * n, scales + row};
  }
  __device__ __forceinline__ void store_scale(float scale) const { *scales = scale; }
  __device__ __forceinline__ void store_codes(int c, const Chunk& y, float inv_scale) const {
    CodeChunk out{};
#pragma unroll
    for (int w = 0; w < CHUNK_ELEMENTS / 4; ++w) {
      const uint32_t low = e4m3::encode_pair(element(y, 4 * w), element(y, 4 * w + 1), inv_scale);
      const uint32_t high =
          e4m3::encode_pair(element(y, 4 * w + 2), element(y, 4 * w + 3), inv_scale);
      out.set_word(w, low | high << 16);
    }
    out.store(codes, c);
  }
};

// The running |y| maximum of a row, over one more normalized chunk.
__device__ __forceinline__ __nv_bfloat162 chunk_abs_max(const Chunk& y, __nv_bfloat162 running) {
#pragma unroll
  for (int p = 0; p < CHUNK_ELEMENTS / 2; ++p) running = e4m3::abs_max_pair(running, y.pair(p));
  return running;
}

__device__ __forceinline__ __nv_bfloat162 zero_pair() {
  return __nv_bfloat162(__float2bfloat16_rn(0.0f), __float2bfloat16_rn(0.0f));
}

// One row of x and of the output, and weight and bias, chunk by chunk.
template <typename Output>
struct RowChunks {
  const __nv_bfloat16* x;
  Output out;
  const __nv_bfloat16* weight;
  const __nv_bfloat16* bias;

  __device__ __forceinline__ RowChunks(const Output& out_base, const __nv_bfloat16* x_base,
                                       const __nv_bfloat16* weight_base,
                                       const __nv_bfloat16* bias_base, int64_t row, int64_t n)
      : x(x_base + row * n), out(out_base.row(row, n)), weight(weight_base), bias(bias_base) {}

  __device__ __forceinline__ Chunk x_chunk(int c) const {
    return Chunk::load_read_only(x, c);
  }

  // Chunk c normalized, whose x values are `chunk`.
  __device__ __forceinline__ Chunk normalized(int c, const Chunk& chunk,
                                              const RowStats& stats) const {
    return normalize_chunk(chunk, Chunk::load_read_only(weight, c),
                           Chunk::load_read_only(bias, c), stats.mean, stats.inv_std);
  }
};

// Lane 0's statistics, the row's, for every lane of the warp: mean first, then inv_std.
__device__ __forceinline__ RowStats from_lane0(const RowStats& stats) {
  const float mean = __shfl_sync(FULL_MASK, stats.mean, 0);
  const float inv_std = __shfl_sync(FULL_MASK, stats.inv_std, 0);
  return {mean, inv_std};
}

// ---- kernels -----------------------------------------------------------------------------------

// The chunks a thread of the block kernels requests before anything waits: the dispatch gives
// a block of THREADS threads rows of at most BLOCK_KEPT * THREADS chunks.
constexpr int BLOCK_KEPT = 2;

// One block per row. The row's x is copied straight into shared memory and the thread's weight
// and bias chunks into registers, all requested at once, so that the row takes one round trip;
// each thread later reads back only the chunks it copied, so only the reductions need barriers.
// FP8 rows put y where x was and encode it after a second reduction, of the row's maximum.
template <int THREADS, typename Output>
__device__ __forceinline__ void layernorm_block_row(const Output& output,
                                                    const __nv_bfloat16* __restrict__ x,
                                                    const __nv_bfloat16* __restrict__ weight,
                                                    const __nv_bfloat16* __restrict__ bias,
                                                    int N, float eps) {
  using BlockReduce = reduce::BlockReduce<SumSq, THREADS>;
  VELKOR_SHARED(typename BlockReduce::TempStorage, temp_storage);
  VELKOR_SHARED(float, s_mean);
  VELKOR_SHARED(float, s_inv_std);

  const int chunks = N / CHUNK_ELEMENTS;
  const RowChunks<Output> row(output, x, weight, bias, blockIdx.x, N);
  const int first = static_cast<int>(threadIdx.x);
  const int rest = first + BLOCK_KEPT * THREADS;  // chunks past the kept ones (none dispatched)

  Chunk w[BLOCK_KEPT];
  Chunk b[BLOCK_KEPT];
#pragma unroll
  for (int k = 0; k < BLOCK_KEPT; ++k) {
    const int c = first + k * THREADS;
    if (c < chunks) {
      frame::copy_async(&s_x_vec[c], row.x, c);
      w[k] = Chunk::load_read_only(weight, c);
      b[k] = Chunk::load_read_only(bias, c);
    }
  }
  for (int c = rest; c < chunks; c += THREADS) frame::copy_async(&s_x_vec[c], row.x, c);
  frame::wait_async_copies();

  SumSq partial{0.0f, 0.0f};
  for (int c = first; c < chunks; c += THREADS) {
    accumulate_chunk(s_x_vec[c], partial.sum, partial.sumsq);
  }

  const SumSq total = BlockReduce(temp_storage).Reduce(partial, SumSqOp{});
  if (threadIdx.x == 0) {
    const RowStats stats = row_stats(total.sum, total.sumsq, static_cast<float>(N), eps);
    s_mean = stats.mean;
    s_inv_std = stats.inv_std;
  }
  __syncthreads();
  const RowStats stats{s_mean, s_inv_std};

  // Kept chunk k (chunk c of the row) normalized; later chunks load their weight and bias.
  auto kept = [&](int k, int c) {
    return normalize_chunk(s_x_vec[c], w[k], b[k], stats.mean, stats.inv_std);
  };
  if constexpr (!Output::KEEPS_ROW) {
#pragma unroll
    for (int k = 0; k < BLOCK_KEPT; ++k) {
      const int c = first + k * THREADS;
      if (c < chunks) row.out.store(c, kept(k, c));
    }
    for (int c = rest; c < chunks; c += THREADS) {
      row.out.store(c, row.normalized(c, s_x_vec[c], stats));
    }
  } else {
    using MaxReduce = reduce::BlockReduce<float, THREADS>;
    VELKOR_SHARED(typename MaxReduce::TempStorage, max_storage);
    VELKOR_SHARED(float, s_scale);
    __nv_bfloat162 running = zero_pair();
    auto keep = [&](int c, const Chunk& y) {
      s_x_vec[c] = y;
      running = chunk_abs_max(y, running);
    };
#pragma unroll
    for (int k = 0; k < BLOCK_KEPT; ++k) {
      const int c = first + k * THREADS;
      if (c < chunks) keep(c, kept(k, c));
    }
    for (int c = rest; c < chunks; c += THREADS) keep(c, row.normalized(c, s_x_vec[c], stats));
    const float amax = MaxReduce(max_storage).Reduce(e4m3::pair_max(running), reduce::Max{});
    if (threadIdx.x == 0) {
      const float scale = e4m3::row_scale(amax);
      s_scale = scale;
      row.out.store_scale(scale);
    }
    __syncthreads();
    const float inv_scale = e4m3::inverse_scale(s_scale);
    for (int c = first; c < chunks; c += THREADS) row.out.store_codes(c, s_x_vec[c], inv_scale);
  }
}

template <int THREADS>
__global__ void layernorm_bias_bf16_vec8_kernel(__nv_bfloat16* __restrict__ out,
                                                const __nv_bfloat16* __restrict__ x,
                                                const __nv_bfloat16* __restrict__ weight,
                                                const __nv_bfloat16* __restrict__ bias, int N,
                                                float eps) {
  layernorm_block_row<THREADS>(Bf16Rows{out}, x, weight, bias, N, eps);
}

template <int THREADS>
__global__ void layernorm_bias_fp8_rowwise_vec8_kernel(__nv_fp8_e4m3* __restrict__ codes,
                                                       float* __restrict__ scales,
                                                       const __nv_bfloat16* __restrict__ x,
                                                       const __nv_bfloat16* __restrict__ weight,
                                                       const __nv_bfloat16* __restrict__ bias,
                                                       int N, float eps) {
  layernorm_block_row<THREADS>(Fp8Rows{codes, scales}, x, weight, bias, N, eps);
}

// The warp kernel's bound on the chunks a lane holds: a whole row of MAX_N.
constexpr int WARP_LANE_CHUNKS = MAX_N / CHUNK_ELEMENTS / WARP_THREADS;

// One 32-thread block per row, for small batches, where a row's latency is the cost: lane L
// owns chunks L, L + 32, ... of x, weight and bias, and copies all of them at once straight
// into shared memory (48 KiB at N = 8192, no registers), so the row takes one round trip at
// every N. Each lane reads back only the chunks it copied: no barrier. FP8 rows put y where x
// was, and encode it after the warp's maximum.
template <typename Output>
__device__ __forceinline__ void layernorm_warp_row(const Output& output,
                                                   const __nv_bfloat16* __restrict__ x,
                                                   const __nv_bfloat16* __restrict__ weight,
                                                   const __nv_bfloat16* __restrict__ bias, int N,
                                                   float eps) {
  VELKOR_SHARED(Chunk[WARP_LANE_CHUNKS * WARP_THREADS], s_row);
  VELKOR_SHARED(Chunk[WARP_LANE_CHUNKS * WARP_THREADS], s_weight);
  VELKOR_SHARED(Chunk[WARP_LANE_CHUNKS * WARP_THREADS], s_bias);
  const int chunks = N / CHUNK_ELEMENTS;
  const RowChunks<Output> row(output, x, weight, bias, blockIdx.x, N);
  const int lane = static_cast<int>(threadIdx.x) % WARP_THREADS;

#pragma unroll 1
  for (int c = lane; c < chunks; c += WARP_THREADS) {
    frame::copy_async(&s_row[c], row.x, c);
    frame::copy_async(&s_weight[c], weight, c);
    frame::copy_async(&s_bias[c], bias, c);
  }
  frame::wait_async_copies();

  float sum = 0.0f;
  float sumsq = 0.0f;
#pragma unroll 4
  for (int c = lane; c < chunks; c += WARP_THREADS) accumulate_chunk(s_row[c], sum, sumsq);
  const float row_sum = reduce::warp_reduce_sum(sum);
  const float row_sumsq = reduce::warp_reduce_sum(sumsq);
  const RowStats stats = from_lane0(row_stats(row_sum, row_sumsq, static_cast<float>(N), eps));

  __nv_bfloat162 running = zero_pair();
#pragma unroll 1
  for (int c = lane; c < chunks; c += WARP_THREADS) {
    const Chunk y = normalize_chunk(s_row[c], s_weight[c], s_bias[c], stats.mean, stats.inv_std);
    if constexpr (Output::KEEPS_ROW) {
      s_row[c] = y;
      running = chunk_abs_max(y, running);
    } else {
      row.out.store(c, y);
    }
  }

  if constexpr (Output::KEEPS_ROW) {
    const float scale = e4m3::row_scale(reduce::warp_allreduce_max(e4m3::pair_max(running)));
    if (lane == 0) row.out.store_scale(scale);
    const float inv_scale = e4m3::inverse_scale(scale);
#pragma unroll 1
    for (int c = lane; c < chunks; c += WARP_THREADS) row.out.store_codes(c, s_row[c], inv_scale);
  }
}

// THREADS is WARP_THREADS, kept as a template argument because the launch log names the
// kernels with it.
template <int THREADS>
__global__ void layernorm_bias_bf16_vec8_warp_kernel(__nv_bfloat16* __restrict__ out,
                                                     const __nv_bfloat16* __restrict__ x,
                                                     const __nv_bfloat16* __restrict__ weight,
                                                     const __nv_bfloat16* __restrict__ bias,
                                                     int N, float eps) {
  static_assert(THREADS == WARP_THREADS, "one warp per row");
  layernorm_warp_row(Bf16Rows{out}, x, weight, bias, N, eps);
}

template <int THREADS>
__global__ void layernorm_bias_fp8_rowwise_vec8_warp_kernel(
    __nv_fp8_e4m3* __restrict__ codes, float* __restrict__ scales,
    const __nv_bfloat16* __restrict__ x, const __nv_bfloat16* __restrict__ weight,
    const __nv_bfloat16* __restrict__ bias, int N, float eps) {
  static_assert(THREADS == WARP_THREADS, "one warp per row");
  layernorm_warp_row(Fp8Rows{codes, scales}, x, weight, bias, N, eps);
}

// One row of length NC (fixed) by one warp of a four-row block: lane L owns chunks L, L + 32,
// ... . Without RELOAD_X a lane keeps its x chunks in registers between the passes; FP8 rows
// then keep y in the same registers until the warp knows the row's maximum.
template <int NC, bool RELOAD_X, typename Output>
__device__ __forceinline__ void layernorm_rows4_row(const Output& output,
                                                    const __nv_bfloat16* __restrict__ x,
                                                    const __nv_bfloat16* __restrict__ weight,
                                                    const __nv_bfloat16* __restrict__ bias,
                                                    unsigned row, float eps) {
  constexpr int CHUNKS = NC / CHUNK_ELEMENTS;
  constexpr int LANE_CHUNKS = (CHUNKS + WARP_THREADS - 1) / WARP_THREADS;
  static_assert(NC % CHUNK_ELEMENTS == 0, "whole chunks");
  static_assert(!(RELOAD_X && Output::KEEPS_ROW), "a kept row stays in registers");

  const int lane = static_cast<int>(threadIdx.x) % WARP_THREADS;
  const RowChunks<Output> row_chunks(output, x, weight, bias, row, NC);

  // Weight and bias, keeping x in registers: each lane copies the chunks it will read into its
  // warp's part of shared memory as it requests x, so that the row takes one round trip.
  constexpr int STAGED = RELOAD_X ? 1 : LANE_CHUNKS * WARP_THREADS;
  VELKOR_SHARED(Chunk[ROWS4_ROWS * STAGED], s_weight);
  VELKOR_SHARED(Chunk[ROWS4_ROWS * STAGED], s_bias);
  Chunk* const warp_weight = s_weight + (threadIdx.x / WARP_THREADS) * STAGED;
  Chunk* const warp_bias = s_bias + (threadIdx.x / WARP_THREADS) * STAGED;

  // A chunk past the row is zero, which leaves both sums as they are (neither is ever -0), so
  // only the loads are guarded and the compiler holds no predicate from a load to its use.
  Chunk kept[RELOAD_X ? 1 : LANE_CHUNKS];
  Chunk first_x[RELOAD_X ? LANE_CHUNKS : 1];
  Chunk* const xs = RELOAD_X ? first_x : kept;
#pragma unroll
  for (int k = 0; k < LANE_CHUNKS; ++k) {
    const int c = lane + WARP_THREADS * k;
    const bool in_row = CHUNKS % WARP_THREADS == 0 || c < CHUNKS;
    xs[k] = in_row ? row_chunks.x_chunk(c) : Chunk{};
    if constexpr (!RELOAD_X) {
      if (in_row) {
        frame::copy_async(&warp_weight[c], weight, c);
        frame::copy_async(&warp_bias[c], bias, c);
      }
    }
  }
  float sum = 0.0f;
  float sumsq = 0.0f;
#pragma unroll
  for (int k = 0; k < LANE_CHUNKS; ++k) accumulate_chunk(xs[k], sum, sumsq);
  const float row_sum = reduce::warp_reduce_sum(sum);
  const float row_sumsq = reduce::warp_reduce_sum(sumsq);
  const RowStats stats = from_lane0(row_stats_fixed<NC>(row_sum, row_sumsq, eps));

  // Reloading, the compiler would merge the second read of each x chunk with the first (the
  // same read-only address) and hold the row in registers after all. The row index taken
  // again from lane 0 by a shuffle, which it cannot see through, keeps them two loads.
  const RowChunks<Output> again =
      RELOAD_X ? RowChunks<Output>(output, x, weight, bias, __shfl_sync(FULL_MASK, row, 0), NC)
               : row_chunks;
  __nv_bfloat162 running = zero_pair();
  if constexpr (!RELOAD_X) {
    frame::wait_async_copies();
#pragma unroll
    for (int k = 0; k < LANE_CHUNKS; ++k) {
      const int c = lane + WARP_THREADS * k;
      if (CHUNKS % WARP_THREADS == 0 || c < CHUNKS) {
        const Chunk y = normalize_chunk(kept[k], warp_weight[c], warp_bias[c], stats.mean,
                                        stats.inv_std);
        if constexpr (Output::KEEPS_ROW) {
          kept[k] = y;
          running = chunk_abs_max(y, running);
        } else {
          row_chunks.out.store(c, y);
        }
      }
    }
  } else {
    // Reloading, in two batches, each requesting its x, weight and bias chunks before its
    // first store: stores may alias them as far as the compiler knows, so it moves no load
    // above one.
    constexpr int BATCH = (LANE_CHUNKS + 1) / 2;
#pragma unroll
    for (int first = 0; first < LANE_CHUNKS; first += BATCH) {
      Chunk w[BATCH];
      Chunk b[BATCH];
      Chunk again_x[BATCH];
#pragma unroll
      for (int j = 0; j < BATCH; ++j) {
        const int c = lane + WARP_THREADS * (first + j);
        if (first + j < LANE_CHUNKS && (CHUNKS % WARP_THREADS == 0 || c < CHUNKS)) {
          w[j] = Chunk::load_read_only(weight, c);
          b[j] = Chunk::load_read_only(bias, c);
          again_x[j] = again.x_chunk(c);
        }
      }
#pragma unroll
      for (int j = 0; j < BATCH; ++j) {
        const int c = lane + WARP_THREADS * (first + j);
        if (first + j < LANE_CHUNKS && (CHUNKS % WARP_THREADS == 0 || c < CHUNKS)) {
          again.out.store(c, normalize_chunk(again_x[j], w[j], b[j], stats.mean, stats.inv_std));
        }
      }
    }
  }

  if constexpr (Output::KEEPS_ROW) {
    const float scale = e4m3::row_scale(reduce::warp_allreduce_max(e4m3::pair_max(running)));
    if (lane == 0) row_chunks.out.store_scale(scale);
    const float inv_scale = e4m3::inverse_scale(scale);
#pragma unroll
    for (int k = 0; k < LANE_CHUNKS; ++k) {
      const int c = lane + WARP_THREADS * k;
      if (CHUNKS % WARP_THREADS == 0 || c < CHUNKS) {
        row_chunks.out.store_codes(c, kept[k], inv_scale);
      }
    }
  }
}

template <int NC>
__global__ void layernorm_bias_bf16_vec8_rows4_kernel(__nv_bfloat16* __restrict__ out,
                                                      const __nv_bfloat16* __restrict__ x,
                                                      const __nv_bfloat16* __restrict__ weight,
                                                      const __nv_bfloat16* __restrict__ bias,
                                                      int M, float eps) {
  // Unsigned: past the last row the index may exceed INT32_MAX when M is close to it.
  const unsigned row = blockIdx.x * ROWS4_ROWS + threadIdx.x / WARP_THREADS;
  if (row >= static_cast<unsigned>(M)) return;  // the whole warp leaves together
  layernorm_rows4_row<NC, false>(Bf16Rows{out}, x, weight, bias, row, eps);
}

template <int NC>
__global__ void layernorm_bias_fp8_rowwise_vec8_rows4_kernel(
    __nv_fp8_e4m3* __restrict__ codes, float* __restrict__ scales,
    const __nv_bfloat16* __restrict__ x, const __nv_bfloat16* __restrict__ weight,
    const __nv_bfloat16* __restrict__ bias, int M, float eps) {
  // As above.
  const unsigned row = blockIdx.x * ROWS4_ROWS + threadIdx.x / WARP_THREADS;
  if (row >= static_cast<unsigned>(M)) return;
  layernorm_rows4_row<NC, false>(Fp8Rows{codes, scales}, x, weight, bias, row, eps);
}

template <int NC>
__global__ void layernorm_bias_bf16_vec8_rows4_reloadx_kernel(
    __nv_bfloat16* __restrict__ out, const __nv_bfloat16* __restrict__ x,
    const __nv_bfloat16* __restrict__ weight, const __nv_bfloat16* __restrict__ bias, int M,
    float eps) {
  // The grid may hold fewer rows than x (see reload_blocks_cap): each warp then takes every
  // (gridDim.x * 4)-th row. Unsigned, as above; row < M <= INT32_MAX and the step is at most
  // 2^31, so the sum cannot wrap.
  const unsigned step = gridDim.x * ROWS4_ROWS;
#pragma unroll 1  // one copy of the row's code
  for (unsigned row = blockIdx.x * ROWS4_ROWS + threadIdx.x / WARP_THREADS;
       row < static_cast<unsigned>(M); row += step) {
    layernorm_rows4_row<NC, true>(Bf16Rows{out}, x, weight, bias, row, eps);
  }
}

// The kernels of each output, by case.
template <typename Output>
struct Kernels;

template <>
struct Kernels<Bf16Rows> {
  static constexpr auto warp = layernorm_bias_bf16_vec8_warp_kernel<WARP_THREADS>;
  template <int NC>
  static constexpr auto rows4 = layernorm_bias_bf16_vec8_rows4_kernel<NC>;
  template <int THREADS>
  static constexpr auto block = layernorm_bias_bf16_vec8_kernel<THREADS>;
};

template <>
struct Kernels<Fp8Rows> {
  static constexpr auto warp = layernorm_bias_fp8_rowwise_vec8_warp_kernel<WARP_THREADS>;
  template <int NC>
  static constexpr auto rows4 = layernorm_bias_fp8_rowwise_vec8_rows4_kernel<NC>;
  template <int THREADS>
  static constexpr auto block = layernorm_bias_fp8_rowwise_vec8_kernel<THREADS>;
};

// ---- launch and dispatch -----------------------------------------------------------------------

template <typename Output>
struct LaunchArgs {
  Output out;
  const __nv_bfloat16* x;
  const __nv_bfloat16* weight;
  const __nv_bfloat16* bias;
  int64_t M;
  int64_t N;
  float eps;
  cudaStream_t stream;
};

// A kernel of either output on the call's tensors; `size` is the kernel's int argument, M for
// the rows4 kernels and N for the others.
template <auto Kernel>
void launch_kernel(const LaunchArgs<Bf16Rows>& a, dim3 grid, dim3 block, size_t shared_bytes,
                   int size) {
  frame::launch<Kernel>(grid, block, shared_bytes, a.stream, a.out.out, a.x, a.weight, a.bias,
                        size, a.eps);
}

template <auto Kernel>
void launch_kernel(const LaunchArgs<Fp8Rows>& a, dim3 grid, dim3 block, size_t shared_bytes,
                   int size) {
  frame::launch<Kernel>(grid, block, shared_bytes, a.stream, a.out.codes, a.out.scales, a.x,
                        a.weight, a.bias, size, a.eps);
}

// A reload-x kernel reads each row twice, and between the two reads of a row every other row in
// flight passes through the L2. Resident as the hardware allows (16 blocks a multiprocessor at
// its register count), an H100 would hold 35 MB of rows of 2048, more than the 25 MB its L2
// keeps near a multiprocessor; so their grid holds at most 96 KiB of rows a multiprocessor
// (13 MB on an H100, 14 MB on an L40S), and its blocks loop over the rest. The loads in
// flight, a whole row a warp in the first pass, stay several times what the DRAM needs.
constexpr int64_t RELOAD_ROW_BYTES_PER_SM = 96 * 1024;

template <int NC>
int64_t reload_blocks_cap() {
  constexpr int64_t BLOCK_ROW_BYTES = ROWS4_ROWS * NC * sizeof(__nv_bfloat16);
  constexpr int64_t BLOCKS_PER_SM = RELOAD_ROW_BYTES_PER_SM / BLOCK_ROW_BYTES;
  static_assert(BLOCKS_PER_SM >= 1, "a block's rows fit the budget");
  return BLOCKS_PER_SM * frame::multiprocessor_count();
}

template <int NC, typename Output>
void launch_rows4(const LaunchArgs<Output>& a, bool reload_x) {
  const int M = static_cast<int>(a.M);
  const int64_t blocks = (a.M + ROWS4_ROWS - 1) / ROWS4_ROWS;
  if constexpr (!Output::KEEPS_ROW) {
    if (reload_x) {
      const dim3 grid(static_cast<unsigned>(std::min(blocks, reload_blocks_cap<NC>())));
      launch_kernel<layernorm_bias_bf16_vec8_rows4_reloadx_kernel<NC>>(a, grid,
                                                                       dim3(ROWS4_THREADS), 0, M);
      return;
    }
  }
  launch_kernel<Kernels<Output>::template rows4<NC>>(a, dim3(static_cast<unsigned>(blocks)),
                                                     dim3(ROWS4_THREADS), 0, M);
}

// The row sits in dynamic shared memory: 2 * N bytes, at most 16 KiB, within the default limit.
template <int THREADS, typename Output>
void launch_block(const LaunchArgs<Output>& a) {
  const size_t row_bytes = static_cast<size_t>(a.N) * sizeof(__nv_bfloat16);
  launch_kernel<Kernels<Output>::template block<THREADS>>(
      a, dim3(static_cast<unsigned>(a.M)), dim3(THREADS), row_bytes, static_cast<int>(a.N));
}

// One table for both outputs; reload_x (bf16 rows only) picks the reload-x rows4 kernels.
template <typename Output>
void launch_layernorm(const LaunchArgs<Output>& a, bool reload_x) {
  if (a.M <= SMALL_BATCH_ROWS) {
    launch_kernel<Kernels<Output>::warp>(a, dim3(static_cast<unsigned>(a.M)), dim3(WARP_THREADS),
                                         0, static_cast<int>(a.N));
  } else if (a.N == 1152) {
    launch_rows4<1152>(a, reload_x);
  } else if (a.N <= 1536) {
    launch_block<128>(a);
  } else if (a.N == 2048) {
    launch_rows4<2048>(a, reload_x);
  } else if (a.N <= 3072) {
    launch_block<256>(a);
  } else {
    launch_block<512>(a);
  }
}

// ---- checks ------------------------------------------------------------------------------------

// Sizes are read as symbolic integers so that the Meta kernel runs the same checks under
// torch.compile; on the device they are plain numbers. `out` is the bf16 rows, or with
// `scales` the codes, which take vornet's rules for codes and scales.
void check_inputs(const at::Tensor& out, const at::Tensor* scales, const at::Tensor& x,
                  const at::Tensor& weight, const at::Tensor& bias,
                  frame::Checks checks = frame::Checks::device) {
  const bool device = checks == frame::Checks::device;
  const bool codes = scales != nullptr;
  const char* out_name = codes ? "codes" : "out";
  if (device) {
    TORCH_CHECK(x.is_cuda(), "x must be a CUDA tensor");
    TORCH_CHECK(out.is_cuda(), out_name, " must be a CUDA tensor");
    if (codes) TORCH_CHECK(scales->is_cuda(), "scales must be a CUDA tensor");
    TORCH_CHECK(weight.is_cuda(), "weight must be a CUDA tensor");
    TORCH_CHECK(bias.is_cuda(), "bias must be a CUDA tensor");
  }
  TORCH_CHECK(x.scalar_type() == at::kBFloat16, "x must be bf16");
  if (codes) {
    // The codes' bytes, typed either way.
    TORCH_CHECK(out.scalar_type() == at::kByte || out.scalar_type() == at::kFloat8_e4m3fn,
                "codes must be uint8 or float8_e4m3fn");
    TORCH_CHECK(scales->scalar_type() == at::kFloat, "scales must be float32");
  } else {
    TORCH_CHECK(out.scalar_type() == at::kBFloat16, "out must be bf16");
  }
  TORCH_CHECK(weight.scalar_type() == at::kBFloat16, "weight must be bf16");
  TORCH_CHECK(bias.scalar_type() == at::kBFloat16, "bias must be bf16");
  TORCH_CHECK(x.is_contiguous(), "x must be contiguous");
  TORCH_CHECK(out.is_contiguous(), out_name, " must be contiguous");
  if (codes) TORCH_CHECK(scales->is_contiguous(), "scales must be contiguous");
  TORCH_CHECK(weight.is_contiguous(), "weight must be contiguous");
  TORCH_CHECK(bias.is_contiguous(), "bias must be contiguous");
  TORCH_CHECK(x.dim() == 2, "x must be 2D (M,N)");
  if (codes) {
    TORCH_CHECK(out.dim() == 2, "codes must be 2D [M, N]");
    TORCH_CHECK(scales->dim() == 1, "scales must be 1D [M]");
  } else {
    TORCH_CHECK(out.dim() == 2, "out must be 2D (M,N)");
  }
  TORCH_CHECK(weight.dim() == 1, "weight must be 1D (N,)");
  TORCH_CHECK(bias.dim() == 1, "bias must be 1D (N,)");
  const c10::SymInt M = x.sym_size(0);
  const c10::SymInt N = x.sym_size(1);
  TORCH_SYM_CHECK(out.sym_size(0).sym_eq(M) & out.sym_size(1).sym_eq(N),
                  out_name, " must match x shape");
  if (codes) TORCH_SYM_CHECK(scales->sym_size(0).sym_eq(M), "scales must have length M");
  TORCH_SYM_CHECK(weight.sym_size(0).sym_eq(N), "weight must have shape (N,)");
  TORCH_SYM_CHECK(bias.sym_size(0).sym_eq(N), "bias must have shape (N,)");
  TORCH_SYM_CHECK((N % CHUNK_ELEMENTS).sym_eq(0), "N must be a multiple of 8 for vec8");
  if (device) {
    // A chunk of bf16 rows is 16 bytes, of codes 8.
    TORCH_CHECK(frame::aligned(x.data_ptr(), 16), "x must be 16-byte aligned");
    if (codes) {
      TORCH_CHECK(frame::aligned(out.data_ptr(), 8), "codes must be 8-byte aligned");
      TORCH_CHECK(frame::aligned(scales->data_ptr(), 4), "scales must be 4-byte aligned");
    } else {
      TORCH_CHECK(frame::aligned(out.data_ptr(), 16), "out must be 16-byte aligned");
    }
    TORCH_CHECK(frame::aligned(weight.data_ptr(), 16), "weight must be 16-byte aligned");
    TORCH_CHECK(frame::aligned(bias.data_ptr(), 16), "bias must be 16-byte aligned");
  }

  // The kernels run on x's device and dereference all the pointers there; they read the
  // inputs through the non-coherent path while writing the outputs; and they take M as an int
  // (also the grid size of the block kernels). An empty x launches nothing, whatever its row
  // count.
  if (device) {
    TORCH_CHECK(out.device() == x.device(), out_name, " must be on x's device");
    if (codes) TORCH_CHECK(scales->device() == x.device(), "scales must be on x's device");
    TORCH_CHECK(weight.device() == x.device(), "weight must be on x's device");
    TORCH_CHECK(bias.device() == x.device(), "bias must be on x's device");
  }
  const c10::SymBool empty = x.sym_numel().sym_eq(0);
  TORCH_SYM_CHECK(empty | M.sym_le(INT32_MAX), "x must have at most 2147483647 rows");
  if (device) {
    TORCH_CHECK(!frame::overlaps(out, x), out_name, " must not overlap x");
    TORCH_CHECK(!frame::overlaps(out, weight), out_name, " must not overlap weight");
    TORCH_CHECK(!frame::overlaps(out, bias), out_name, " must not overlap bias");
    if (codes) {
      TORCH_CHECK(!frame::overlaps(*scales, x), "scales must not overlap x");
      TORCH_CHECK(!frame::overlaps(*scales, weight), "scales must not overlap weight");
      TORCH_CHECK(!frame::overlaps(*scales, bias), "scales must not overlap bias");
      TORCH_CHECK(!frame::overlaps(*scales, out), "scales must not overlap codes");
    }
  }
  TORCH_SYM_CHECK(empty | N.sym_le(MAX_N), "N too large for this kernel: ", N);
}

}  // namespace

// ---- entry -------------------------------------------------------------------------------------

namespace {

const __nv_bfloat16* bf16_data(const at::Tensor& t) {
  return reinterpret_cast<const __nv_bfloat16*>(t.data_ptr<c10::BFloat16>());
}

template <typename Output>
void run_layernorm(const Output& out, const at::Tensor& x, const at::Tensor& weight,
                   const at::Tensor& bias, double eps, bool reload_x) {
  frame::DeviceGuard guard(x.device());
  const LaunchArgs<Output> args{
      out,
      bf16_data(x),
      bf16_data(weight),
      bf16_data(bias),
      x.size(0),
      x.size(1),
      static_cast<float>(eps),  // round to nearest even
      frame::current_stream(),
  };
  launch_layernorm(args, reload_x);
  VELKOR_KERNEL_LAUNCH_CHECK();
}

}  // namespace

void layernorm_bias_cuda_impl(at::Tensor& out, at::Tensor& x, at::Tensor& weight,
                              at::Tensor& bias, double eps, bool reload_x) {
  check_inputs(out, nullptr, x, weight, bias);
  if (x.numel() == 0) return;
  run_layernorm(Bf16Rows{reinterpret_cast<__nv_bfloat16*>(out.data_ptr<c10::BFloat16>())}, x,
                weight, bias, eps, reload_x);
}

void layernorm_bias_cuda(at::Tensor& out, at::Tensor& x, at::Tensor& weight, at::Tensor& bias,
                         double eps) {
  layernorm_bias_cuda_impl(out, x, weight, bias, eps, false);
}

void layernorm_bias_reload_cuda(at::Tensor& out, at::Tensor& x, at::Tensor& weight,
                                at::Tensor& bias, double eps) {
  layernorm_bias_cuda_impl(out, x, weight, bias, eps, true);
}

// The rows of layernorm_bias, quantized as vornet's fp8_e4m3fn_rowwise_quant quantizes them,
// bit for bit, in one kernel: the standard entry's table, with no reload-x variant.
void layernorm_bias_fp8_rowwise_cuda(at::Tensor& codes, at::Tensor& scales, at::Tensor& x,
                                     at::Tensor& weight, at::Tensor& bias, double eps) {
  check_inputs(codes, &scales, x, weight, bias);
  if (x.numel() == 0) return;
  const Fp8Rows out{static_cast<__nv_fp8_e4m3*>(codes.data_ptr()), scales.data_ptr<float>()};
  run_layernorm(out, x, weight, bias, eps, false);
}

// ---- PyTorch operators ---------------------------------------------------------------------------

namespace {

// What fake tensors can answer of the call's checks: the same function, without memory. Both
// variants take the same tensors.
void layernorm_bias_meta(at::Tensor& out, at::Tensor& x, at::Tensor& weight, at::Tensor& bias,
                         double /*eps*/) {
  check_inputs(out, nullptr, x, weight, bias, frame::Checks::meta);
}

void layernorm_bias_fp8_rowwise_meta(at::Tensor& codes, at::Tensor& scales, at::Tensor& x,
                                     at::Tensor& weight, at::Tensor& bias, double /*eps*/) {
  check_inputs(codes, &scales, x, weight, bias, frame::Checks::meta);
}

void define_operators(torch::Library& m) {
  m.def("layernorm_bias(Tensor(a!) out, Tensor x, Tensor weight, Tensor bias, float eps) -> ()",
        {at::Tag::pt2_compliant_tag});
  m.def("layernorm_bias_reload(Tensor(a!) out, Tensor x, Tensor weight, Tensor bias, "
        "float eps) -> ()",
        {at::Tag::pt2_compliant_tag});
  m.def("layernorm_bias_fp8_rowwise(Tensor(a!) codes, Tensor(b!) scales, Tensor x, "
        "Tensor weight, Tensor bias, float eps) -> ()",
        {at::Tag::pt2_compliant_tag});
  m.impl("layernorm_bias", torch::dispatch(c10::DispatchKey::CUDA, TORCH_FN(layernorm_bias_cuda)));
  m.impl("layernorm_bias_reload",
         torch::dispatch(c10::DispatchKey::CUDA, TORCH_FN(layernorm_bias_reload_cuda)));
  m.impl("layernorm_bias_fp8_rowwise",
         torch::dispatch(c10::DispatchKey::CUDA, TORCH_FN(layernorm_bias_fp8_rowwise_cuda)));
  for (const char* name : {"layernorm_bias", "layernorm_bias_reload"}) {
    m.impl(name, torch::dispatch(c10::DispatchKey::Meta, TORCH_FN(layernorm_bias_meta)));
    frame::impl_inplace_kernels(m, name);
  }
  m.impl("layernorm_bias_fp8_rowwise",
         torch::dispatch(c10::DispatchKey::Meta, TORCH_FN(layernorm_bias_fp8_rowwise_meta)));
  frame::impl_inplace_kernels(m, "layernorm_bias_fp8_rowwise");
}

}  // namespace
}  // namespace velkor

PYBIND11_MODULE(ostwick, m) {
  VELKOR_REGISTER_OPERATORS(m, &velkor::define_operators);
  m.def("layernorm_bias_cuda", &velkor::layernorm_bias_cuda,
        "LayerNorm forward (bf16) with weight+bias (CUDA)");
  m.def("layernorm_bias_reload_cuda", &velkor::layernorm_bias_reload_cuda,
        "LayerNorm forward (bf16) with weight+bias (CUDA, reload-x rows4 variant)");
  m.def("layernorm_bias_fp8_rowwise_cuda", &velkor::layernorm_bias_fp8_rowwise_cuda,
        "LayerNorm forward (bf16) with weight+bias straight to row-wise FP8 E4M3FN codes and "
        "float32 scales (CUDA)");
  // The widest rows the kernels take; velkor.nn reads it to know where PyTorch takes over.
  m.attr("MAX_N") = velkor::MAX_N;
}

// ostwick: LayerNorm forward over the rows of a bf16 matrix [M, N] with per-column weight and
// bias, statistics in float32: out = bf16((x - mean) * rsqrt(var + eps) * weight + bias).
//
// Every kernel makes one pass for the row's sum and sum of squares and one that normalizes;
// all global traffic moves in 16-byte chunks of eight elements. Which kernel runs:
// - at most 32 rows: one warp per row, a 32-thread block each, x read twice;
// - N = 1152 or 2048: four rows per 128-thread block, one warp per row, the row length fixed
//   at compile time; x stays in registers, or is read again in the reload-x variants, whose
//   grid is capped to keep the rows in flight well inside the L2;
// - otherwise one block of 128, 256 or 512 threads per row, x staged in shared memory.
#include <frame/frame.h>
#include <frame/operators.h>

#include <cub/block/block_reduce.cuh>

#include <algorithm>

namespace velkor {
namespace {

constexpr int64_t MAX_N = 8192;
constexpr int64_t SMALL_BATCH_ROWS = 32;
constexpr int CHUNK_ELEMENTS = 8;  // one 16-byte chunk of bf16
constexpr int WARP_THREADS = 32;
constexpr int ROWS4_THREADS = 128;
constexpr int ROWS4_ROWS = ROWS4_THREADS / WARP_THREADS;  // one warp per row
constexpr unsigned FULL_MASK = 0xffffffffu;
constexpr float INV_2048 = 0.00048828125f;  // 2^-11: dividing by 2048 exactly

// One 16-byte chunk of eight bf16 elements, the unit of all global traffic.
using Chunk = Packed<__nv_bfloat16, CHUNK_ELEMENTS>;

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

// Tree sum over the warp; only lane 0 ends with the total.
__device__ __forceinline__ float warp_allreduce_sum(float value) {
#pragma unroll
  for (int offset = 16; offset > 0; offset /= 2) {
    value = value + __shfl_down_sync(FULL_MASK, value, offset);
  }
  return value;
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

// One row of x and out, and weight and bias, chunk by chunk.
struct RowChunks {
  const __nv_bfloat16* x;
  __nv_bfloat16* out;
  const __nv_bfloat16* weight;
  const __nv_bfloat16* bias;

  __device__ __forceinline__ RowChunks(__nv_bfloat16* out_base, const __nv_bfloat16* x_base,
                                       const __nv_bfloat16* weight_base,
                                       const __nv_bfloat16* bias_base, int64_t row_offset)
      : x(x_base + row_offset), out(out_base + row_offset), weight(weight_base), bias(bias_base) {}

  __device__ __forceinline__ Chunk x_chunk(int c) const {
    return Chunk::load_read_only(x, c);
  }

  // Normalizes chunk c, whose x values are `chunk`, and stores it to out.
  __device__ __forceinline__ void normalize(int c, const Chunk& chunk,
                                            const RowStats& stats) const {
    normalize_chunk(chunk, Chunk::load_read_only(weight, c), Chunk::load_read_only(bias, c),
                    stats.mean, stats.inv_std)
        .store(out, c);
  }
};

// Lane 0's statistics, the row's, for every lane of the warp: mean first, then inv_std.
__device__ __forceinline__ RowStats from_lane0(const RowStats& stats) {
  const float mean = __shfl_sync(FULL_MASK, stats.mean, 0);
  const float inv_std = __shfl_sync(FULL_MASK, stats.inv_std, 0);
  return {mean, inv_std};
}

// ---- kernels -----------------------------------------------------------------------------------

// One block per row. Pass 1 copies the row into shared memory while summing; each thread
// later reads back only the chunks it wrote, so only the reduction needs barriers.
template <int THREADS>
__global__ void layernorm_bias_bf16_vec8_kernel(__nv_bfloat16* __restrict__ out,
                                                const __nv_bfloat16* __restrict__ x,
                                                const __nv_bfloat16* __restrict__ weight,
                                                const __nv_bfloat16* __restrict__ bias, int N,
                                                float eps) {
  using BlockReduce = cub::BlockReduce<SumSq, THREADS, cub::BLOCK_REDUCE_WARP_REDUCTIONS>;
  VELKOR_SHARED(typename BlockReduce::TempStorage, temp_storage);
  VELKOR_SHARED(float, s_mean);
  VELKOR_SHARED(float, s_inv_std);

  const int chunks = N / CHUNK_ELEMENTS;
  const RowChunks row(out, x, weight, bias, static_cast<int64_t>(blockIdx.x) * N);
  const int first = static_cast<int>(threadIdx.x);

  SumSq partial{0.0f, 0.0f};
  for (int c = first; c < chunks; c += THREADS) {
    const Chunk chunk = row.x_chunk(c);
    s_x_vec[c] = chunk;
    accumulate_chunk(chunk, partial.sum, partial.sumsq);
  }

  const SumSq total = BlockReduce(temp_storage).Reduce(partial, SumSqOp{});
  if (threadIdx.x == 0) {
    const RowStats stats = row_stats(total.sum, total.sumsq, static_cast<float>(N), eps);
    s_mean = stats.mean;
    s_inv_std = stats.inv_std;
  }
  __syncthreads();
  const RowStats stats{s_mean, s_inv_std};

  for (int c = first; c < chunks; c += THREADS) row.normalize(c, s_x_vec[c], stats);
}

// One 32-thread block per row, for small batches: no shared memory, no barrier.
template <int THREADS>
__global__ void layernorm_bias_bf16_vec8_warp_kernel(__nv_bfloat16* __restrict__ out,
                                                     const __nv_bfloat16* __restrict__ x,
                                                     const __nv_bfloat16* __restrict__ weight,
                                                     const __nv_bfloat16* __restrict__ bias,
                                                     int N, float eps) {
  static_assert(THREADS == WARP_THREADS, "one warp per row");
  const int chunks = N / CHUNK_ELEMENTS;
  const RowChunks row(out, x, weight, bias, static_cast<int64_t>(blockIdx.x) * N);
  const int lane = static_cast<int>(threadIdx.x) % WARP_THREADS;

  float sum = 0.0f;
  float sumsq = 0.0f;
  for (int c = lane; c < chunks; c += WARP_THREADS) accumulate_chunk(row.x_chunk(c), sum, sumsq);
  const float row_sum = warp_allreduce_sum(sum);
  const float row_sumsq = warp_allreduce_sum(sumsq);
  const RowStats stats = from_lane0(row_stats(row_sum, row_sumsq, static_cast<float>(N), eps));

  for (int c = lane; c < chunks; c += WARP_THREADS) row.normalize(c, row.x_chunk(c), stats);
}

// One row of length NC (fixed) by one warp of a four-row block: lane L owns chunks L, L + 32,
// ... . Without RELOAD_X a lane keeps its x chunks in registers between the passes.
template <int NC, bool RELOAD_X>
__device__ __forceinline__ void layernorm_rows4_row(__nv_bfloat16* __restrict__ out,
                                                    const __nv_bfloat16* __restrict__ x,
                                                    const __nv_bfloat16* __restrict__ weight,
                                                    const __nv_bfloat16* __restrict__ bias,
                                                    unsigned row, float eps) {
  constexpr int CHUNKS = NC / CHUNK_ELEMENTS;
  constexpr int LANE_CHUNKS = (CHUNKS + WARP_THREADS - 1) / WARP_THREADS;
  static_assert(NC % CHUNK_ELEMENTS == 0, "whole chunks");

  const int lane = static_cast<int>(threadIdx.x) % WARP_THREADS;
  const RowChunks row_chunks(out, x, weight, bias, static_cast<int64_t>(row) * NC);

  Chunk kept[RELOAD_X ? 1 : LANE_CHUNKS];
  float sum = 0.0f;
  float sumsq = 0.0f;
#pragma unroll
  for (int k = 0; k < LANE_CHUNKS; ++k) {
    const int c = lane + WARP_THREADS * k;
    if (CHUNKS % WARP_THREADS == 0 || c < CHUNKS) {
      const Chunk chunk = row_chunks.x_chunk(c);
      if constexpr (!RELOAD_X) kept[k] = chunk;
      accumulate_chunk(chunk, sum, sumsq);
    }
  }
  const float row_sum = warp_allreduce_sum(sum);
  const float row_sumsq = warp_allreduce_sum(sumsq);
  const RowStats stats = from_lane0(row_stats_fixed<NC>(row_sum, row_sumsq, eps));

  // Reloading, the compiler would merge the second read of each x chunk with the first (the
  // same read-only address) and hold the row in registers after all. The row index taken
  // again from lane 0 by a shuffle, which it cannot see through, keeps them two loads.
  const RowChunks again = RELOAD_X ? RowChunks(out, x, weight, bias,
                                               static_cast<int64_t>(__shfl_sync(FULL_MASK, row, 0)) * NC)
                                   : row_chunks;
#pragma unroll
  for (int k = 0; k < LANE_CHUNKS; ++k) {
    const int c = lane + WARP_THREADS * k;
    if (CHUNKS % WARP_THREADS == 0 || c < CHUNKS) {
      if constexpr (RELOAD_X) {
        again.normalize(c, again.x_chunk(c), stats);
      } else {
        row_chunks.normalize(c, kept[k], stats);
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
  layernorm_rows4_row<NC, false>(out, x, weight, bias, row, eps);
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
    layernorm_rows4_row<NC, true>(out, x, weight, bias, row, eps);
  }
}

// ---- launch and dispatch -----------------------------------------------------------------------

struct LaunchArgs {
  __nv_bfloat16* out;
  const __nv_bfloat16* x;
  const __nv_bfloat16* weight;
  const __nv_bfloat16* bias;
  int64_t M;
  int64_t N;
  float eps;
  cudaStream_t stream;
};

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

template <int NC>
void launch_rows4(const LaunchArgs& a, bool reload_x) {
  const int M = static_cast<int>(a.M);
  const int64_t blocks = (a.M + ROWS4_ROWS - 1) / ROWS4_ROWS;
  if (reload_x) {
    const dim3 grid(static_cast<unsigned>(std::min(blocks, reload_blocks_cap<NC>())));
    frame::launch<layernorm_bias_bf16_vec8_rows4_reloadx_kernel<NC>>(
        grid, dim3(ROWS4_THREADS), 0, a.stream, a.out, a.x, a.weight, a.bias, M, a.eps);
  } else {
    const dim3 grid(static_cast<unsigned>(blocks));
    frame::launch<layernorm_bias_bf16_vec8_rows4_kernel<NC>>(
        grid, dim3(ROWS4_THREADS), 0, a.stream, a.out, a.x, a.weight, a.bias, M, a.eps);
  }
}

// The row sits in dynamic shared memory: 2 * N bytes, at most 16 KiB, within the default limit.
template <int THREADS>
void launch_block(const LaunchArgs& a) {
  const size_t row_bytes = static_cast<size_t>(a.N) * sizeof(__nv_bfloat16);
  frame::launch<layernorm_bias_bf16_vec8_kernel<THREADS>>(
      dim3(static_cast<unsigned>(a.M)), dim3(THREADS), row_bytes, a.stream, a.out, a.x, a.weight,
      a.bias, static_cast<int>(a.N), a.eps);
}

void launch_layernorm(const LaunchArgs& a, bool reload_x) {
  if (a.M <= SMALL_BATCH_ROWS) {
    frame::launch<layernorm_bias_bf16_vec8_warp_kernel<WARP_THREADS>>(
        dim3(static_cast<unsigned>(a.M)), dim3(WARP_THREADS), 0, a.stream, a.out, a.x, a.weight,
        a.bias, static_cast<int>(a.N), a.eps);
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
// torch.compile; on the device they are plain numbers.
void check_inputs(const at::Tensor& out, const at::Tensor& x, const at::Tensor& weight,
                  const at::Tensor& bias, frame::Checks checks = frame::Checks::device) {
  const bool device = checks == frame::Checks::device;
  if (device) {
    TORCH_CHECK(x.is_cuda(), "x must be a CUDA tensor");
    TORCH_CHECK(out.is_cuda(), "out must be a CUDA tensor");
    TORCH_CHECK(weight.is_cuda(), "weight must be a CUDA tensor");
    TORCH_CHECK(bias.is_cuda(), "bias must be a CUDA tensor");
  }
  TORCH_CHECK(x.scalar_type() == at::kBFloat16, "x must be bf16");
  TORCH_CHECK(out.scalar_type() == at::kBFloat16, "out must be bf16");
  TORCH_CHECK(weight.scalar_type() == at::kBFloat16, "weight must be bf16");
  TORCH_CHECK(bias.scalar_type() == at::kBFloat16, "bias must be bf16");
  TORCH_CHECK(x.is_contiguous(), "x must be contiguous");
  TORCH_CHECK(out.is_contiguous(), "out must be contiguous");
  TORCH_CHECK(weight.is_contiguous(), "weight must be contiguous");
  TORCH_CHECK(bias.is_contiguous(), "bias must be contiguous");
  TORCH_CHECK(x.dim() == 2, "x must be 2D (M,N)");
  TORCH_CHECK(out.dim() == 2, "out must be 2D (M,N)");
  TORCH_CHECK(weight.dim() == 1, "weight must be 1D (N,)");
  TORCH_CHECK(bias.dim() == 1, "bias must be 1D (N,)");
  const c10::SymInt M = x.sym_size(0);
  const c10::SymInt N = x.sym_size(1);
  TORCH_SYM_CHECK(out.sym_size(0).sym_eq(M) & out.sym_size(1).sym_eq(N),
                  "out must match x shape");
  TORCH_SYM_CHECK(weight.sym_size(0).sym_eq(N), "weight must have shape (N,)");
  TORCH_SYM_CHECK(bias.sym_size(0).sym_eq(N), "bias must have shape (N,)");
  TORCH_SYM_CHECK((N % CHUNK_ELEMENTS).sym_eq(0), "N must be a multiple of 8 for vec8");
  if (device) {
    TORCH_CHECK(frame::aligned(x.data_ptr(), 16), "x must be 16-byte aligned");
    TORCH_CHECK(frame::aligned(out.data_ptr(), 16), "out must be 16-byte aligned");
    TORCH_CHECK(frame::aligned(weight.data_ptr(), 16), "weight must be 16-byte aligned");
    TORCH_CHECK(frame::aligned(bias.data_ptr(), 16), "bias must be 16-byte aligned");
  }

  // The kernels run on x's device and dereference all four pointers there; they read the
  // inputs through the non-coherent path while writing out; and they take M as an int (also
  // the grid size of the block kernels). An empty x launches nothing, whatever its row count.
  if (device) {
    TORCH_CHECK(out.device() == x.device(), "out must be on x's device");
    TORCH_CHECK(weight.device() == x.device(), "weight must be on x's device");
    TORCH_CHECK(bias.device() == x.device(), "bias must be on x's device");
  }
  const c10::SymBool empty = x.sym_numel().sym_eq(0);
  TORCH_SYM_CHECK(empty | M.sym_le(INT32_MAX), "x must have at most 2147483647 rows");
  if (device) {
    TORCH_CHECK(!frame::overlaps(out, x), "out must not overlap x");
    TORCH_CHECK(!frame::overlaps(out, weight), "out must not overlap weight");
    TORCH_CHECK(!frame::overlaps(out, bias), "out must not overlap bias");
  }
  TORCH_SYM_CHECK(empty | N.sym_le(MAX_N), "N too large for this kernel: ", N);
}

}  // namespace

// ---- entry -------------------------------------------------------------------------------------

void layernorm_bias_cuda_impl(at::Tensor& out, at::Tensor& x, at::Tensor& weight,
                              at::Tensor& bias, double eps, bool reload_x) {
  check_inputs(out, x, weight, bias);
  if (x.numel() == 0) return;

  const int64_t M = x.size(0);
  const int64_t N = x.size(1);

  frame::DeviceGuard guard(x.device());
  const LaunchArgs args{
      reinterpret_cast<__nv_bfloat16*>(out.data_ptr<c10::BFloat16>()),
      reinterpret_cast<const __nv_bfloat16*>(x.data_ptr<c10::BFloat16>()),
      reinterpret_cast<const __nv_bfloat16*>(weight.data_ptr<c10::BFloat16>()),
      reinterpret_cast<const __nv_bfloat16*>(bias.data_ptr<c10::BFloat16>()),
      M,
      N,
      static_cast<float>(eps),  // round to nearest even
      frame::current_stream(),
  };
  launch_layernorm(args, reload_x);
  VELKOR_KERNEL_LAUNCH_CHECK();
}

void layernorm_bias_cuda(at::Tensor& out, at::Tensor& x, at::Tensor& weight, at::Tensor& bias,
                         double eps) {
  layernorm_bias_cuda_impl(out, x, weight, bias, eps, false);
}

void layernorm_bias_reload_cuda(at::Tensor& out, at::Tensor& x, at::Tensor& weight,
                                at::Tensor& bias, double eps) {
  layernorm_bias_cuda_impl(out, x, weight, bias, eps, true);
}

// ---- PyTorch operators ---------------------------------------------------------------------------

namespace {

// What fake tensors can answer of the call's checks: the same function, without memory. Both
// variants take the same tensors.
void layernorm_bias_meta(at::Tensor& out, at::Tensor& x, at::Tensor& weight, at::Tensor& bias,
                         double /*eps*/) {
  check_inputs(out, x, weight, bias, frame::Checks::meta);
}

void define_operators(torch::Library& m) {
  m.def("layernorm_bias(Tensor(a!) out, Tensor x, Tensor weight, Tensor bias, float eps) -> ()",
        {at::Tag::pt2_compliant_tag});
  m.def("layernorm_bias_reload(Tensor(a!) out, Tensor x, Tensor weight, Tensor bias, "
        "float eps) -> ()",
        {at::Tag::pt2_compliant_tag});
  m.impl("layernorm_bias", torch::dispatch(c10::DispatchKey::CUDA, TORCH_FN(layernorm_bias_cuda)));
  m.impl("layernorm_bias_reload",
         torch::dispatch(c10::DispatchKey::CUDA, TORCH_FN(layernorm_bias_reload_cuda)));
  for (const char* name : {"layernorm_bias", "layernorm_bias_reload"}) {
    m.impl(name, torch::dispatch(c10::DispatchKey::Meta, TORCH_FN(layernorm_bias_meta)));
    frame::impl_inplace_kernels(m, name);
  }
}

}  // namespace
}  // namespace velkor

PYBIND11_MODULE(ostwick, m) {
  VELKOR_REGISTER_OPERATORS(m, &velkor::define_operators);
  m.def("layernorm_bias_cuda", &velkor::layernorm_bias_cuda,
        "LayerNorm forward (bf16) with weight+bias (CUDA)");
  m.def("layernorm_bias_reload_cuda", &velkor::layernorm_bias_reload_cuda,
        "LayerNorm forward (bf16) with weight+bias (CUDA, reload-x rows4 variant)");
}

// vornet: row-wise FP8 E4M3FN quantization of a bf16 matrix [M, K] with one float32 scale
// per row: scale = max(amax / 448, 1e-6), code = e4m3(clamp(x * (1 / scale), -448, 448)) with the
// reciprocal rounded to float first (the rule: frame/e4m3.h).
//
// Two kernel families compute identical bytes: one warp per row, eight rows per block, for
// many rows of at most 4096 elements; one block of 256 threads per row below 5 rows per
// multiprocessor and for longer rows. Each thread moves VEC elements at a time, VEC the widest
// of 16, 8, 4 that divides K. A row is read from memory once: its threads keep their vectors
// in registers between the amax pass and the quantizing pass (up to 128 elements a lane in the
// warp kernel, 128 a thread in the block kernel: rows of 4096 and 32768 elements, fewer for
// shorter rows), all requested at once, so the row comes in one round trip. Only longer rows
// read the rest of the row again.
#include <frame/e4m3.h>
#include <frame/frame.h>
#include <frame/operators.h>
#include <frame/reduce.h>

#include <utility>

namespace velkor {

constexpr int THREADS_PER_BLOCK = 256;
constexpr int ROWS_PER_BLOCK = 8;  // warp kernel: one warp per row
// Below this many rows per multiprocessor a block per row spreads the rows over every
// multiprocessor; from it on the warp kernel fills them all and keeps more bytes in flight.
constexpr int64_t SMALL_BATCH_ROWS_PER_SM = 5;
// Elements of its row a thread keeps in registers between the two passes, chosen by K at
// compile time: the fewest that hold a thread's share of the row, so that short rows take
// fewer registers and more blocks fit. Up to 128 a lane in the warp kernel and a thread in the
// block kernel (256 bytes, 64 registers): the block kernel then keeps rows of 32768 (an FC2
// input at hidden size 8192) whole, with two blocks a multiprocessor still 128 KiB in flight.
constexpr int WARP_KEPT_CHOICES[] = {32, 64, 128};
constexpr int BLOCK_KEPT_CHOICES[] = {16, 64, 128};
// The longest row the warp kernel keeps on chip; longer rows go to the block kernel.
constexpr int64_t WARP_ROW_ELEMENTS = reduce::WARP_THREADS * 128;

// ---- device helpers ------------------------------------------------------------------------

// The VEC inputs of one vector: two 16-byte loads for VEC 16, one for VEC 8, one 8-byte load
// for VEC 4; and the VEC code bytes, one store of VEC bytes.
template <int VEC>
using InputVector = Packed<__nv_bfloat16, VEC>;
template <int VEC>
using CodeVector = Packed<__nv_fp8_e4m3, VEC>;

// The running |x| maximum of a thread, over the pairs of one vector.
template <int VEC>
__device__ __forceinline__ __nv_bfloat162 vector_amax(const InputVector<VEC>& x,
                                                      __nv_bfloat162 amax) {
#pragma unroll
  for (int i = 0; i < VEC / 2; ++i) amax = e4m3::abs_max_pair(amax, x.pair(i));
  return amax;
}

// Second pass over one vector: four codes a 32-bit word, two a conversion.
template <int VEC>
__device__ __forceinline__ void quantize_vector(const InputVector<VEC>& x, __nv_fp8_e4m3* dst,
                                                float inv_scale) {
  CodeVector<VEC> codes{};
#pragma unroll
  for (int w = 0; w < VEC / 4; ++w) {
    const __nv_bfloat162 p0 = x.pair(2 * w), p1 = x.pair(2 * w + 1);
    const uint32_t low = e4m3::encode_pair(__low2float(p0), __high2float(p0), inv_scale);
    const uint32_t high = e4m3::encode_pair(__low2float(p1), __high2float(p1), inv_scale);
    codes.set_word(w, low | high << 16);
  }
  codes.store(dst);
}

// A thread's vectors of one row: first, first + STRIDE, ... below num_vec. The first KEPT of
// them stay in registers between the passes; only a row longer than that has more, which the
// second pass reads again: READS_AGAIN, for the one kernel that takes such rows (the dispatch
// gives every other kernel rows it keeps whole, and its code then has no second read at all).
// The maximum is exact and order-free, so keeping changes no bit.
template <int VEC, int KEPT, int STRIDE, bool READS_AGAIN>
struct RowShare {
  const __nv_bfloat16* start;  // the thread's first vector
  int64_t count;               // how many it has
  InputVector<VEC> kept[KEPT];  // zero past the thread's share

  __device__ __forceinline__ RowShare(const __nv_bfloat16* row_in, int64_t first, int64_t num_vec)
      : start(row_in + first * VEC), count(first < num_vec ? (num_vec - first - 1) / STRIDE + 1 : 0) {}

  // Vector j of the thread, at a constant offset from the first for the kept ones.
  __device__ __forceinline__ const __nv_bfloat16* vector(int64_t j) const {
    return start + j * STRIDE * VEC;
  }

  // Pass 1: every kept vector is requested before the first is used. A vector past the
  // thread's share is zero, which leaves the maximum (of magnitudes, from +0) as it is: so only
  // the loads are guarded, and the compiler needs no predicate register per vector to hold
  // until its use (it has seven; holding them would split the loads into several rounds).
  // The guards compare a 32-bit count of the kept vectors present: one compare a vector, not
  // the two of a 64-bit one, which left ptxas issuing the last of 32 loads after the first use.
  __device__ __forceinline__ float load_amax() {
    const int present = count < KEPT ? static_cast<int>(count) : KEPT;
#pragma unroll
    for (int k = 0; k < KEPT; ++k) {
      kept[k] = k < present ? InputVector<VEC>::load_read_only(vector(k)) : InputVector<VEC>{};
    }
    // Folded from the last vector requested, so that nothing waits before every load has
    // been issued (the maximum is the same in any order).
    __nv_bfloat162 amax = __float2bfloat162_rn(0.0f);
#pragma unroll
    for (int k = KEPT - 1; k >= 0; --k) amax = vector_amax<VEC>(kept[k], amax);
    if constexpr (READS_AGAIN) {
      // rolled: one vector at a time, and no unrolled copy in the code rows that fit run
#pragma unroll 1
      for (int64_t j = KEPT; j < count; ++j) {
        amax = vector_amax<VEC>(InputVector<VEC>::load_read_only(vector(j)), amax);
      }
    }
    return e4m3::pair_max(amax);
  }

  // Pass 2, into the codes of the row, which start at row_out (the thread's first vector at
  // the same offset as in the input).
  __device__ __forceinline__ void quantize(__nv_fp8_e4m3* row_out, int64_t first,
                                           float inv_scale) const {
    __nv_fp8_e4m3* out = row_out + first * VEC;
#pragma unroll
    for (int k = 0; k < KEPT; ++k) {
      if (k < count) quantize_vector<VEC>(kept[k], out + k * STRIDE * VEC, inv_scale);
    }
    if constexpr (READS_AGAIN) {
#pragma unroll 1
      for (int64_t j = KEPT; j < count; ++j) {
        quantize_vector<VEC>(InputVector<VEC>::load_read_only(vector(j)), out + j * STRIDE * VEC,
                             inv_scale);
      }
    }
  }
};

// ---- kernels ---------------------------------------------------------------------------------

// One warp per row, ROWS_PER_BLOCK rows per block, rows of at most WARP_ROW_ELEMENTS
// elements; warps past the last row return at once (there is no block barrier for them to hold
// up). ROWS is ROWS_PER_BLOCK, kept as a template argument because the launch log names the
// kernel with it; a lane keeps KEPT elements of its row.
template <int ROWS, int VEC, int KEPT>
__global__ void fp8_e4m3fn_rowwise_quant_warp_kernel(const __nv_bfloat16* __restrict__ input,
                                                     __nv_fp8_e4m3* __restrict__ output,
                                                     float* __restrict__ output_scale,
                                                     int64_t K, int64_t M) {
  static_assert(ROWS == ROWS_PER_BLOCK, "eight rows per block");
  const int warp = threadIdx.x / reduce::WARP_THREADS;
  const int lane = threadIdx.x % reduce::WARP_THREADS;
  const int64_t row = static_cast<int64_t>(blockIdx.x) * ROWS_PER_BLOCK + warp;
  if (row >= M) return;

  static_assert(KEPT % VEC == 0, "whole vectors");
  RowShare<VEC, KEPT / VEC, reduce::WARP_THREADS, false> share(input + row * K, lane, K / VEC);
  const float amax = reduce::warp_allreduce_max(share.load_amax());

  const float scale = e4m3::row_scale(amax);
  const float inv_scale = e4m3::inverse_scale(scale);
  if (lane == 0) output_scale[row] = scale;
  share.quantize(output + row * K, lane, inv_scale);
}

// One block of 256 threads per row, for rows of any length: a thread keeps KEPT elements of its
// row on chip (rows of up to 256 * KEPT elements are read once) and reads the rest of a longer
// row again. One block per row bounds M by the grid's x limit, 2^31 - 1 rows, which the checks
// enforce for rows longer than the warp kernel takes. Thread 0 forms the scale and hands it over
// in shared memory.
template <int VEC, int KEPT>
__global__ void fp8_e4m3fn_rowwise_quant_small_batch_kernel(
    const __nv_bfloat16* __restrict__ input, __nv_fp8_e4m3* __restrict__ output,
    float* __restrict__ output_scale, int64_t K, int64_t M) {
  VELKOR_SHARED(float, row_scale);
  const int64_t row = blockIdx.x;
  if (row >= M) return;

  static_assert(KEPT % VEC == 0, "whole vectors");
  constexpr bool longest = KEPT == BLOCK_KEPT_CHOICES[std::size(BLOCK_KEPT_CHOICES) - 1];
  RowShare<VEC, KEPT / VEC, THREADS_PER_BLOCK, longest> share(input + row * K, threadIdx.x,
                                                              K / VEC);
  const float amax = reduce::block_max<THREADS_PER_BLOCK>(share.load_amax());

  if (threadIdx.x == 0) {
    const float scale = e4m3::row_scale(amax);
    row_scale = scale;
    output_scale[row] = scale;
  }
  __syncthreads();

  const float inv_scale = e4m3::inverse_scale(row_scale);
  share.quantize(output + row * K, threadIdx.x, inv_scale);
}

// ---- launch and dispatch ---------------------------------------------------------------------

// The fewest kept elements of `choices` (ascending) that hold a thread's share of a row of K
// among `threads` threads, else the most; never fewer than a vector.
template <size_t N>
constexpr int kept_elements(const int (&choices)[N], int64_t K, int threads, int vec) {
  for (const int kept : choices) {
    if (kept >= vec && K <= static_cast<int64_t>(threads) * kept) return kept;
  }
  return choices[N - 1];
}

template <int VEC, int KEPT>
void launch_block_kernel(const __nv_bfloat16* input, __nv_fp8_e4m3* output, float* output_scale,
                         int64_t K, int64_t M, cudaStream_t stream) {
  frame::launch<fp8_e4m3fn_rowwise_quant_small_batch_kernel<VEC, KEPT>>(
      dim3(static_cast<unsigned>(M)), dim3(THREADS_PER_BLOCK), 0, stream, input, output,
      output_scale, K, M);
}

template <int VEC, int KEPT>
void launch_warp_kernel(const __nv_bfloat16* input, __nv_fp8_e4m3* output, float* output_scale,
                        int64_t K, int64_t M, cudaStream_t stream) {
  const int64_t blocks = (M + ROWS_PER_BLOCK - 1) / ROWS_PER_BLOCK;
  frame::launch<fp8_e4m3fn_rowwise_quant_warp_kernel<ROWS_PER_BLOCK, VEC, KEPT>>(
      dim3(static_cast<unsigned>(blocks)), dim3(THREADS_PER_BLOCK), 0, stream, input, output,
      output_scale, K, M);
}

// Runs launch.template operator()<KEPT>() for KEPT = `kept`, one of CHOICES: the kernels
// compiled are exactly one per choice, so a choice without a kernel cannot be made.
template <const auto& CHOICES, typename Launch, size_t... I>
void dispatch_kept(int kept, const Launch& launch, std::index_sequence<I...>) {
  ((kept == CHOICES[I] ? launch.template operator()<CHOICES[I]>() : void()), ...);
}

template <const auto& CHOICES, typename Launch>
void dispatch_kept(int kept, const Launch& launch) {
  dispatch_kept<CHOICES>(kept, launch, std::make_index_sequence<std::size(CHOICES)>{});
}

// A block per row for small batches, and for rows longer than a warp keeps in registers.
template <int VEC>
void launch_quantization(const __nv_bfloat16* input, __nv_fp8_e4m3* output, float* output_scale,
                         int64_t K, int64_t M, int64_t small_batch_threshold, cudaStream_t stream) {
  if (M < small_batch_threshold || K > WARP_ROW_ELEMENTS) {
    dispatch_kept<BLOCK_KEPT_CHOICES>(
        kept_elements(BLOCK_KEPT_CHOICES, K, THREADS_PER_BLOCK, VEC), [&]<int KEPT>() {
          launch_block_kernel<VEC, KEPT>(input, output, output_scale, K, M, stream);
        });
  } else {
    dispatch_kept<WARP_KEPT_CHOICES>(kept_elements(WARP_KEPT_CHOICES, K, reduce::WARP_THREADS, VEC),
                                     [&]<int KEPT>() {
                                       launch_warp_kernel<VEC, KEPT>(input, output, output_scale,
                                                                     K, M, stream);
                                     });
  }
}

// Whether vectors of VEC elements fit: VEC divides K, and both data pointers are aligned for
// the vectors (rows then start equally aligned, because VEC divides K).
template <int VEC>
bool vec_fits(int64_t K, const void* input, const void* output) {
  return K % VEC == 0 && frame::aligned(input, InputVector<VEC>::ALIGNMENT) &&
         frame::aligned(output, CodeVector<VEC>::ALIGNMENT);
}

// The widest vector that fits; the checks guarantee that VEC 4 does.
int choose_vec(int64_t K, const void* input, const void* output) {
  if (vec_fits<16>(K, input, output)) return 16;
  if (vec_fits<8>(K, input, output)) return 8;
  return 4;
}

// ---- checks and entry ------------------------------------------------------------------------

// Sizes are read as symbolic integers so that the Meta kernel runs the same checks under
// torch.compile; on the device they are plain numbers.
void check_inputs(const at::Tensor& output_bits, const at::Tensor& output_scale,
                  const at::Tensor& input, frame::Checks checks = frame::Checks::device) {
  const bool device = checks == frame::Checks::device;
  if (device) {
    TORCH_CHECK(input.is_cuda(), "input must be CUDA");
    TORCH_CHECK(output_bits.is_cuda(), "output_bits must be CUDA");
    TORCH_CHECK(output_scale.is_cuda(), "output_scale must be CUDA");
  }
  TORCH_CHECK(input.scalar_type() == at::kBFloat16, "input must be bfloat16");
  // The codes' bytes, typed either way.
  TORCH_CHECK(output_bits.scalar_type() == at::kByte ||
                  output_bits.scalar_type() == at::kFloat8_e4m3fn,
              "output_bits must be uint8 or float8_e4m3fn");
  TORCH_CHECK(output_scale.scalar_type() == at::kFloat, "output_scale must be float32");
  TORCH_CHECK(input.is_contiguous(), "input must be contiguous");
  TORCH_CHECK(output_bits.is_contiguous(), "output_bits must be contiguous");
  TORCH_CHECK(output_scale.is_contiguous(), "output_scale must be contiguous");
  TORCH_CHECK(input.dim() == 2, "input must be 2D [M, K]");
  TORCH_CHECK(output_bits.dim() == 2, "output_bits must be 2D [M, K]");
  TORCH_CHECK(output_scale.dim() == 1, "output_scale must be 1D [M]");
  const c10::SymInt M = input.sym_size(0);
  const c10::SymInt K = input.sym_size(1);
  TORCH_SYM_CHECK(output_bits.sym_size(0).sym_eq(M) & output_bits.sym_size(1).sym_eq(K),
                  "output_bits must match input shape");
  TORCH_SYM_CHECK(output_scale.sym_size(0).sym_eq(M), "output_scale must have length M");
  // An empty tensor's strides say nothing (torch.from_numpy gives zeros): PyTorch calls it
  // contiguous, and so does this check.
  TORCH_SYM_CHECK(input.sym_numel().sym_eq(0) | input.sym_stride(1).sym_eq(1),
                  "input must be contiguous in the last dim");
  TORCH_SYM_CHECK(output_bits.sym_numel().sym_eq(0) | output_bits.sym_stride(1).sym_eq(1),
                  "output_bits must be contiguous in the last dim");
  TORCH_SYM_CHECK((K % 4).sym_eq(0),
                  "hidden dimension must be divisible by 4 for vectorized FP8 quantization");

  // The kernels run on input's device, read input through the read-only path and assume
  // whole vectors at naturally aligned addresses.
  if (device) {
    TORCH_CHECK(output_bits.device() == input.device(), "output_bits must be on input's device");
    TORCH_CHECK(output_scale.device() == input.device(),
                "output_scale must be on input's device");
  }
  TORCH_SYM_CHECK(((M + ROWS_PER_BLOCK - 1) / ROWS_PER_BLOCK).sym_le(INT32_MAX),
                  "input must have at most 17179869176 rows");
  // A row longer than the warp kernel takes gets a block of its own: one row per grid x index.
  TORCH_SYM_CHECK(K.sym_le(WARP_ROW_ELEMENTS) | M.sym_le(INT32_MAX),
                  "input must have at most 2147483647 rows of more than 4096 elements");
  if (!device) return;
  TORCH_CHECK(!frame::overlaps(output_bits, input), "output_bits must not overlap input");
  TORCH_CHECK(!frame::overlaps(output_scale, input), "output_scale must not overlap input");
  TORCH_CHECK(!frame::overlaps(output_scale, output_bits),
              "output_scale must not overlap output_bits");
  if (input.numel() == 0) return;
  TORCH_CHECK(frame::aligned(input.data_ptr(), 8), "input must be 8-byte aligned");
  TORCH_CHECK(frame::aligned(output_bits.data_ptr(), 4), "output_bits must be 4-byte aligned");
  TORCH_CHECK(frame::aligned(output_scale.data_ptr(), 4), "output_scale must be 4-byte aligned");
}

void fp8_e4m3fn_rowwise_quant_cuda(at::Tensor& output_bits, at::Tensor& output_scale,
                                   const at::Tensor& input) {
  check_inputs(output_bits, output_scale, input);
  if (input.numel() == 0) return;

  const int64_t M = input.size(0);
  const int64_t K = input.size(1);
  frame::DeviceGuard guard(input.device());
  const cudaStream_t stream = frame::current_stream();

  const auto* in = reinterpret_cast<const __nv_bfloat16*>(input.data_ptr<c10::BFloat16>());
  auto* out = static_cast<__nv_fp8_e4m3*>(output_bits.data_ptr());
  float* scale = output_scale.data_ptr<float>();

  const int64_t threshold = SMALL_BATCH_ROWS_PER_SM * frame::multiprocessor_count();
  switch (choose_vec(K, in, out)) {
    case 16: launch_quantization<16>(in, out, scale, K, M, threshold, stream); break;
    case 8: launch_quantization<8>(in, out, scale, K, M, threshold, stream); break;
    default: launch_quantization<4>(in, out, scale, K, M, threshold, stream); break;
  }
  VELKOR_KERNEL_LAUNCH_CHECK();
}

// ---- PyTorch operator ----------------------------------------------------------------------------

namespace {

// What fake tensors can answer of the call's checks: the same function, without memory.
void fp8_e4m3fn_rowwise_quant_meta(at::Tensor& output_bits, at::Tensor& output_scale,
                                   const at::Tensor& input) {
  check_inputs(output_bits, output_scale, input, frame::Checks::meta);
}

void define_operators(torch::Library& m) {
  m.def("fp8_e4m3fn_rowwise_quant(Tensor(a!) output_bits, Tensor(b!) output_scale, "
        "Tensor input) -> ()",
        {at::Tag::pt2_compliant_tag});
  m.impl("fp8_e4m3fn_rowwise_quant",
         torch::dispatch(c10::DispatchKey::CUDA, TORCH_FN(fp8_e4m3fn_rowwise_quant_cuda)));
  m.impl("fp8_e4m3fn_rowwise_quant",
         torch::dispatch(c10::DispatchKey::Meta, TORCH_FN(fp8_e4m3fn_rowwise_quant_meta)));
  frame::impl_inplace_kernels(m, "fp8_e4m3fn_rowwise_quant");
}

}  // namespace
}  // namespace velkor

PYBIND11_MODULE(vornet, m) {
  VELKOR_REGISTER_OPERATORS(m, &velkor::define_operators);
  m.def("fp8_e4m3fn_rowwise_quant_cuda", &velkor::fp8_e4m3fn_rowwise_quant_cuda,
        "Row-wise FP8(E4M3FN) quantization (CUDA)");
}

// sarvic: in-place scaling of the Q and V slices of a packed QKV projection [B, S, 3 * H * D].
// For token t and head h, with a = tau_pos_table[position_ids[t], h]:
//   Q factor = T(a + tanhf(tok_qv_lin[t, h])),  V factor = T(a + tanhf(tok_qv_lin[t, H + h])),
// and every pair of the head's Q (V) slice is multiplied by the broadcast factor in T.
// K is neither read nor written.
//
// Three lane layouts compute identical values: vec16 (8 lanes per head, 16-byte chunks),
// halfwarp (16 lanes per head, pairs) and basic (a warp per head, pairs). One block per token;
// the grid's y extent covers the heads.
#include <frame/frame.h>
#include <frame/operators.h>

namespace velkor {
namespace {

constexpr int THREADS_PER_BLOCK = 256;
constexpr int64_t MAX_TOKENS = 2147483647;  // the grid's x limit: one block per token
constexpr int64_t MAX_HEADS = 65535 * 8;    // the grid's y limit at the fewest heads per block

// ---- device helpers --------------------------------------------------------------------------

__device__ __forceinline__ __half2 half2_broadcast(__half value) {
  return __halves2half2(value, value);
}

__device__ __forceinline__ __nv_bfloat162 bf162_broadcast(__nv_bfloat16 value) {
  return __halves2bfloat162(value, value);
}

// The conversions the factors need for element type T.
template <typename T>
struct Element;

template <>
struct Element<__half> {
  static __device__ __forceinline__ float widen(__half x) { return __half2float(x); }
  static __device__ __forceinline__ __half2 factor(float x) {
    return half2_broadcast(__float2half_rn(x));
  }
};

template <>
struct Element<__nv_bfloat16> {
  static __device__ __forceinline__ float widen(__nv_bfloat16 x) { return __bfloat162float(x); }
  static __device__ __forceinline__ __nv_bfloat162 factor(float x) {
    return bf162_broadcast(__float2bfloat16_rn(x));
  }
};

// One launch's arguments, as every kernel receives them.
template <typename T>
struct Arguments {
  T* qkv_out;
  const T* tok_qv_lin;
  const T* tau_pos_table;
  const int64_t* position_ids;
  int64_t C, n_heads, head_dim, P;
};

// The broadcast factors of one (token, head).
template <typename T>
struct Head {
  PairOf<T> q_factor, v_factor;
};

// What a lane requests of its token and head before anything waits: the position and both
// gates. The table value, whose row is the position, is the one load that waits for another.
template <typename T>
struct Gates {
  int64_t p;
  T gq, gv;
};

template <typename T>
__device__ __forceinline__ Gates<T> request_gates(const Arguments<T>& args, int64_t t, int64_t h) {
  const int64_t H = args.n_heads;
  return {__ldg(args.position_ids + t), __ldg(args.tok_qv_lin + t * 2 * H + h),
          __ldg(args.tok_qv_lin + t * 2 * H + H + h)};
}

// The factors of (t, h), computed by every lane of the head's group on its own.
// A position outside [0, P) trips a device-side assertion; the lane then leaves the head
// unscaled (also where assertions compile to nothing), so nothing outside the table is read.
template <typename T>
__device__ __forceinline__ bool prepare_head(const Arguments<T>& args, int64_t h,
                                             const Gates<T>& gates, Head<T>& head) {
  const int64_t p = gates.p;
  VELKOR_DEVICE_ASSERT(p >= 0 && p < args.P);
  if (p < 0 || p >= args.P) return false;
  const float a = Element<T>::widen(__ldg(args.tau_pos_table + p * args.n_heads + h));
  head.q_factor = Element<T>::factor(a + tanhf(Element<T>::widen(gates.gq)));
  head.v_factor = Element<T>::factor(a + tanhf(Element<T>::widen(gates.gv)));
  return true;
}

// One pair as a 32-bit word, and one 16-byte chunk, of a slice. qkv_out is rewritten in
// place, so both are read through the coherent path.
template <typename T>
using Word = Packed<T, 2>;
template <typename T>
using Chunk = Packed<T, 8>;

// Every pair of `values` multiplied by the broadcast factor.
template <typename T, int N>
__device__ __forceinline__ Packed<T, N> scaled(Packed<T, N> values, const PairOf<T>& factor) {
#pragma unroll
  for (int p = 0; p < N / 2; ++p) values.set_pair(p, __hmul2(values.pair(p), factor));
  return values;
}

// Scales vectors first, first + stride, ... below `count` of the Q and V slices of (t, h), a
// vector being a pair or a chunk. The first KEPT of each slice (a head of 128 elements whole)
// are requested with the gates, so a lane's loads take two rounds: these and the table value.
template <typename T, typename Vector, int KEPT>
__device__ __forceinline__ void scale_head(const Arguments<T>& args, int64_t t, int64_t h,
                                           int64_t first, int64_t stride, int64_t count) {
  T* q = args.qkv_out + t * args.C + h * args.head_dim;
  T* v = q + 2 * (args.C / 3);
  const Gates<T> gates = request_gates(args, t, h);
  Vector qs[KEPT], vs[KEPT];
#pragma unroll
  for (int k = 0; k < KEPT; ++k) {
    if (first + k * stride < count) {
      qs[k] = Vector::load(q, first + k * stride);
      vs[k] = Vector::load(v, first + k * stride);
    }
  }
  Head<T> head;
  if (!prepare_head(args, h, gates, head)) return;
#pragma unroll
  for (int k = 0; k < KEPT; ++k) {
    if (first + k * stride < count) {
      scaled(qs[k], head.q_factor).store(q, first + k * stride);
      scaled(vs[k], head.v_factor).store(v, first + k * stride);
    }
  }
  // Longer heads: one vector of each slice at a time (rolled, so the code of the common heads
  // stays straight).
#pragma unroll 1
  for (int64_t i = first + KEPT * stride; i < count; i += stride) {
    scaled(Vector::load(q, i), head.q_factor).store(q, i);
    scaled(Vector::load(v, i), head.v_factor).store(v, i);
  }
}

// ---- variants --------------------------------------------------------------------------------

// A warp per head: lane i scales pairs i, i + 32, ...
template <typename T>
__device__ __forceinline__ void apply_basic(const Arguments<T>& args) {
  const int64_t warps = blockDim.x / 32;
  const int lane = threadIdx.x % 32;
  const int64_t h = static_cast<int64_t>(blockIdx.y) * warps + threadIdx.x / 32;
  if (h >= args.n_heads) return;
  scale_head<T, Word<T>, 2>(args, blockIdx.x, h, lane, 32, args.head_dim / 2);
}

// Half a warp per head: lane i of the 16 scales pairs i, i + 16, ... (128 bytes a sweep of the
// 16 lanes).
template <typename T>
__device__ __forceinline__ void apply_halfwarp(const Arguments<T>& args) {
  const int64_t warps = blockDim.x / 32;
  const int lane = threadIdx.x % 32;
  const int64_t h =
      static_cast<int64_t>(blockIdx.y) * 2 * warps + 2 * (threadIdx.x / 32) + (lane >= 16 ? 1 : 0);
  if (h >= args.n_heads) return;
  scale_head<T, Word<T>, 4>(args, blockIdx.x, h, lane % 16, 16, args.head_dim / 2);
}

// Eight lanes per head, 16-byte chunks of Q and V: lane i scales chunks i, i + 8, ...; launched
// only when head_dim is a multiple of 64 and qkv_out is 16-byte aligned, so the chunks are
// aligned and cover each slice exactly.
template <typename T>
__device__ __forceinline__ void apply_vec16(const Arguments<T>& args) {
  const int64_t warps = blockDim.x / 32;
  const int lane = threadIdx.x % 32;
  const int64_t h =
      static_cast<int64_t>(blockIdx.y) * 4 * warps + 4 * (threadIdx.x / 32) + lane / 8;
  if (h >= args.n_heads) return;
  scale_head<T, Chunk<T>, 2>(args, blockIdx.x, h, lane % 8, 8, args.head_dim / 8);
}

// ---- kernels ---------------------------------------------------------------------------------
// One entry point per element type and lane layout, each over its layout's templated body.
// Parameters: qkv_out, tok_qv_lin, tau_pos_table, position_ids, C, n_heads, head_dim, and the
// table's row count P for the position guard.

__global__ void sarvic_apply_fp16_kernel(
    __half* __restrict__ qkv_out, const __half* __restrict__ tok_qv_lin,
    const __half* __restrict__ tau_pos_table, const int64_t* __restrict__ position_ids,
    int64_t C, int64_t n_heads, int64_t head_dim, int64_t P) {
  apply_basic<__half>(
      {qkv_out, tok_qv_lin, tau_pos_table, position_ids, C, n_heads, head_dim, P});
}

__global__ void sarvic_apply_bf16_kernel(
    __nv_bfloat16* __restrict__ qkv_out, const __nv_bfloat16* __restrict__ tok_qv_lin,
    const __nv_bfloat16* __restrict__ tau_pos_table, const int64_t* __restrict__ position_ids,
    int64_t C, int64_t n_heads, int64_t head_dim, int64_t P) {
  apply_basic<__nv_bfloat16>(
      {qkv_out, tok_qv_lin, tau_pos_table, position_ids, C, n_heads, head_dim, P});
}

__global__ void sarvic_apply_fp16_halfwarp_kernel(
    __half* __restrict__ qkv_out, const __half* __restrict__ tok_qv_lin,
    const __half* __restrict__ tau_pos_table, const int64_t* __restrict__ position_ids,
    int64_t C, int64_t n_heads, int64_t head_dim, int64_t P) {
  apply_halfwarp<__half>(
      {qkv_out, tok_qv_lin, tau_pos_table, position_ids, C, n_heads, head_dim, P});
}

__global__ void sarvic_apply_bf16_halfwarp_kernel(
    __nv_bfloat16* __restrict__ qkv_out, const __nv_bfloat16* __restrict__ tok_qv_lin,
    const __nv_bfloat16* __restrict__ tau_pos_table, const int64_t* __restrict__ position_ids,
    int64_t C, int64_t n_heads, int64_t head_dim, int64_t P) {
  apply_halfwarp<__nv_bfloat16>(
      {qkv_out, tok_qv_lin, tau_pos_table, position_ids, C, n_heads, head_dim, P});
}

__global__ void sarvic_apply_fp16_vec16_kernel(
    __half* __restrict__ qkv_out, const __half* __restrict__ tok_qv_lin,
    const __half* __restrict__ tau_pos_table, const int64_t* __restrict__ position_ids,
    int64_t C, int64_t n_heads, int64_t head_dim, int64_t P) {
  apply_vec16<__half>(
      {qkv_out, tok_qv_lin, tau_pos_table, position_ids, C, n_heads, head_dim, P});
}

__global__ void sarvic_apply_bf16_vec16_kernel(
    __nv_bfloat16* __restrict__ qkv_out, const __nv_bfloat16* __restrict__ tok_qv_lin,
    const __nv_bfloat16* __restrict__ tau_pos_table, const int64_t* __restrict__ position_ids,
    int64_t C, int64_t n_heads, int64_t head_dim, int64_t P) {
  apply_vec16<__nv_bfloat16>(
      {qkv_out, tok_qv_lin, tau_pos_table, position_ids, C, n_heads, head_dim, P});
}

// ---- launch and dispatch ---------------------------------------------------------------------

enum class Variant { basic, halfwarp, vec16 };

// vec16 whenever head_dim is a multiple of 64; otherwise halfwarp from 256 tokens on, basic
// below. vec16 also needs qkv_out 16-byte aligned (slices then start on chunk boundaries,
// since head_dim * 2 bytes is a multiple of 128); a qkv_out that is only 4-byte aligned takes
// the token rule instead. All variants compute the same values, so this fallback changes the
// lane layout and never a result.
Variant choose_variant(int64_t head_dim, int64_t tokens, const void* qkv_out) {
  if (head_dim % 64 == 0 && frame::aligned(qkv_out, 16)) return Variant::vec16;
  return tokens >= 256 ? Variant::halfwarp : Variant::basic;
}

int64_t heads_per_block(Variant variant) {
  switch (variant) {
    case Variant::vec16: return 32;
    case Variant::halfwarp: return 16;
    default: return 8;
  }
}

// The entry point of each lane layout for element type T.
template <typename T>
struct Kernels;

template <>
struct Kernels<__half> {
  static constexpr auto basic = sarvic_apply_fp16_kernel;
  static constexpr auto halfwarp = sarvic_apply_fp16_halfwarp_kernel;
  static constexpr auto vec16 = sarvic_apply_fp16_vec16_kernel;
};

template <>
struct Kernels<__nv_bfloat16> {
  static constexpr auto basic = sarvic_apply_bf16_kernel;
  static constexpr auto halfwarp = sarvic_apply_bf16_halfwarp_kernel;
  static constexpr auto vec16 = sarvic_apply_bf16_vec16_kernel;
};

// One launch of Kernel with the call's arguments: a block of 256 threads per token.
template <auto Kernel, typename T>
void launch_kernel(dim3 grid, cudaStream_t stream, const Arguments<T>& a) {
  frame::launch<Kernel>(grid, dim3(THREADS_PER_BLOCK), 0, stream, a.qkv_out, a.tok_qv_lin,
                        a.tau_pos_table, a.position_ids, a.C, a.n_heads, a.head_dim, a.P);
}

template <typename T>
void launch_variant(Variant variant, dim3 grid, cudaStream_t stream, const Arguments<T>& a) {
  switch (variant) {
    case Variant::vec16: launch_kernel<Kernels<T>::vec16>(grid, stream, a); break;
    case Variant::halfwarp: launch_kernel<Kernels<T>::halfwarp>(grid, stream, a); break;
    default: launch_kernel<Kernels<T>::basic>(grid, stream, a); break;
  }
}

// The call's tensors as element type T; the checks have fixed their dtypes.
template <typename T>
Arguments<T> arguments_of(at::Tensor& qkv_out, const at::Tensor& tok_qv_lin,
                          const at::Tensor& tau_pos_table, const at::Tensor& position_ids,
                          int64_t C, int64_t n_heads, int64_t head_dim) {
  return {static_cast<T*>(qkv_out.data_ptr()),
          static_cast<const T*>(tok_qv_lin.data_ptr()),
          static_cast<const T*>(tau_pos_table.data_ptr()),
          position_ids.data_ptr<int64_t>(),
          C,
          n_heads,
          head_dim,
          tau_pos_table.size(0)};
}

// ---- checks and entry (internal to this library, like the kernels) -------------------------

// Sizes are read as symbolic integers so that the Meta kernel runs the same checks under
// torch.compile; on the device they are plain numbers.
void check_inputs(const at::Tensor& qkv_out, const at::Tensor& tok_qv_lin,
                  const at::Tensor& tau_pos_table, const at::Tensor& position_ids,
                  frame::Checks checks = frame::Checks::device) {
  const bool device = checks == frame::Checks::device;
  if (device) {
    TORCH_CHECK(qkv_out.is_cuda(), "qkv_out must be CUDA");
    TORCH_CHECK(tok_qv_lin.is_cuda(), "tok_qv_lin must be CUDA");
    TORCH_CHECK(tau_pos_table.is_cuda(), "tau_pos_table must be CUDA");
    TORCH_CHECK(position_ids.is_cuda(), "position_ids must be CUDA");
  }
  TORCH_CHECK(qkv_out.is_contiguous(), "qkv_out must be contiguous");
  TORCH_CHECK(tok_qv_lin.is_contiguous(), "tok_qv_lin must be contiguous");
  TORCH_CHECK(tau_pos_table.is_contiguous(), "tau_pos_table must be contiguous");
  TORCH_CHECK(position_ids.is_contiguous(), "position_ids must be contiguous");
  TORCH_CHECK(qkv_out.dim() == 3, "qkv_out must be rank-3 (B,S,C)");
  TORCH_CHECK(tok_qv_lin.dim() == 3, "tok_qv_lin must be rank-3 (B,S,2H)");
  TORCH_CHECK(tau_pos_table.dim() == 2, "tau_pos_table must be rank-2 (P,H)");
  TORCH_CHECK(position_ids.dim() == 2, "position_ids must be rank-2 (B,S)");
  const c10::SymInt B = qkv_out.sym_size(0);
  const c10::SymInt S = qkv_out.sym_size(1);
  TORCH_SYM_CHECK(tok_qv_lin.sym_size(0).sym_eq(B) & tok_qv_lin.sym_size(1).sym_eq(S),
                  "qkv_out and tok_qv_lin must match in (B,S)");
  TORCH_SYM_CHECK(position_ids.sym_size(0).sym_eq(B) & position_ids.sym_size(1).sym_eq(S),
                  "qkv_out and position_ids must match in (B,S)");
  TORCH_CHECK(tok_qv_lin.scalar_type() == qkv_out.scalar_type() &&
                  tau_pos_table.scalar_type() == qkv_out.scalar_type(),
              "qkv_out/tok_qv_lin/tau_pos_table must have the same dtype");
  TORCH_CHECK(qkv_out.scalar_type() == at::kHalf || qkv_out.scalar_type() == at::kBFloat16,
              "qkv_out must be fp16 or bf16");
  TORCH_CHECK(position_ids.scalar_type() == at::kLong, "position_ids must be int64");
  const c10::SymInt C = qkv_out.sym_size(2);
  const c10::SymInt two_heads = tok_qv_lin.sym_size(2);
  TORCH_SYM_CHECK((C % 3).sym_eq(0), "qkv_out last dim must be divisible by 3 (no GQA)");
  TORCH_SYM_CHECK((two_heads % 2).sym_eq(0), "tok_qv_lin last dim must be divisible by 2");
  // No heads would make the next check divide by zero.
  TORCH_SYM_CHECK(two_heads.sym_gt(0), "tok_qv_lin last dim must be positive");
  const c10::SymInt q_dim = C / 3;
  const c10::SymInt n_heads = two_heads / 2;
  TORCH_SYM_CHECK((q_dim % n_heads).sym_eq(0), "q_dim must be divisible by n_heads");
  TORCH_SYM_CHECK(((q_dim / n_heads) % 2).sym_eq(0), "head_dim must be even");
  TORCH_SYM_CHECK(tau_pos_table.sym_size(1).sym_eq(n_heads),
                  "tau_pos_table second dim must match n_heads");

  // The kernel runs on qkv_out's device, reads the other three through the read-only path
  // while it rewrites qkv_out, gets one block per token, and moves qkv_out in 32-bit pairs
  // at least. An empty qkv_out launches nothing, so nothing about its data matters then.
  if (device) {
    TORCH_CHECK(tok_qv_lin.device() == qkv_out.device(),
                "tok_qv_lin must be on qkv_out's device");
    TORCH_CHECK(tau_pos_table.device() == qkv_out.device(),
                "tau_pos_table must be on qkv_out's device");
    TORCH_CHECK(position_ids.device() == qkv_out.device(),
                "position_ids must be on qkv_out's device");
  }
  const c10::SymBool empty = qkv_out.sym_numel().sym_eq(0);
  TORCH_SYM_CHECK(empty | (B * S).sym_le(MAX_TOKENS),
                  "qkv_out must have at most 2147483647 tokens (B*S)");
  TORCH_SYM_CHECK(empty | n_heads.sym_le(MAX_HEADS),
                  "tok_qv_lin must have at most 524280 heads (last dim 1048560)");
  if (!device) return;
  TORCH_CHECK(!frame::overlaps(qkv_out, tok_qv_lin), "qkv_out must not overlap tok_qv_lin");
  TORCH_CHECK(!frame::overlaps(qkv_out, tau_pos_table), "qkv_out must not overlap tau_pos_table");
  TORCH_CHECK(!frame::overlaps(qkv_out, position_ids), "qkv_out must not overlap position_ids");
  if (qkv_out.numel() == 0) return;
  TORCH_CHECK(frame::aligned(qkv_out.data_ptr(), 4), "qkv_out must be 4-byte aligned");
  TORCH_CHECK(frame::aligned(tok_qv_lin.data_ptr(), 2), "tok_qv_lin must be 2-byte aligned");
  TORCH_CHECK(tau_pos_table.numel() == 0 || frame::aligned(tau_pos_table.data_ptr(), 2),
              "tau_pos_table must be 2-byte aligned");
  TORCH_CHECK(frame::aligned(position_ids.data_ptr(), 8), "position_ids must be 8-byte aligned");
}

void sarvic_apply_cuda(at::Tensor& qkv_out, const at::Tensor& tok_qv_lin,
                       const at::Tensor& tau_pos_table, const at::Tensor& position_ids) {
  check_inputs(qkv_out, tok_qv_lin, tau_pos_table, position_ids);
  if (qkv_out.numel() == 0) return;

  const int64_t C = qkv_out.size(2);
  const int64_t n_heads = tok_qv_lin.size(2) / 2;
  const int64_t head_dim = C / 3 / n_heads;
  const int64_t tokens = qkv_out.size(0) * qkv_out.size(1);
  frame::DeviceGuard guard(qkv_out.device());
  const cudaStream_t stream = frame::current_stream();

  const Variant variant = choose_variant(head_dim, tokens, qkv_out.data_ptr());
  const int64_t per_block = heads_per_block(variant);
  const dim3 grid(static_cast<unsigned>(tokens),
                  static_cast<unsigned>((n_heads + per_block - 1) / per_block), 1);
  if (qkv_out.scalar_type() == at::kHalf) {
    launch_variant(variant, grid, stream,
                   arguments_of<__half>(qkv_out, tok_qv_lin, tau_pos_table, position_ids, C,
                                        n_heads, head_dim));
  } else {
    launch_variant(variant, grid, stream,
                   arguments_of<__nv_bfloat16>(qkv_out, tok_qv_lin, tau_pos_table, position_ids,
                                               C, n_heads, head_dim));
  }
  VELKOR_KERNEL_LAUNCH_CHECK();
}

}  // namespace

// ---- PyTorch operator ----------------------------------------------------------------------------

namespace {

// What fake tensors can answer of the call's checks: the same function, without memory.
void sarvic_apply_meta(at::Tensor& qkv_out, const at::Tensor& tok_qv_lin,
                       const at::Tensor& tau_pos_table, const at::Tensor& position_ids) {
  check_inputs(qkv_out, tok_qv_lin, tau_pos_table, position_ids, frame::Checks::meta);
}

void define_operators(torch::Library& m) {
  m.def("sarvic_apply(Tensor(a!) qkv_out, Tensor tok_qv_lin, Tensor tau_pos_table, "
        "Tensor position_ids) -> ()",
        {at::Tag::pt2_compliant_tag});
  m.impl("sarvic_apply", torch::dispatch(c10::DispatchKey::CUDA, TORCH_FN(sarvic_apply_cuda)));
  m.impl("sarvic_apply", torch::dispatch(c10::DispatchKey::Meta, TORCH_FN(sarvic_apply_meta)));
  frame::impl_inplace_kernels(m, "sarvic_apply");
}

}  // namespace
}  // namespace velkor

PYBIND11_MODULE(sarvic, m) {
  VELKOR_REGISTER_OPERATORS(m, &velkor::define_operators);
  m.def("sarvic_apply_cuda", &velkor::sarvic_apply_cuda,
        "Sarvic fused tanh+gather+Q/V scaling (CUDA)");
}

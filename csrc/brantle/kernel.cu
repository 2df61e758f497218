// brantle: out = x · wᵀ + b + residual for fp16 or bf16 tensors, as one cuBLASLt matmul with a
// bias epilogue: residual is operand C, out is operand D, products accumulate in float32.
//
// Row-major tensors on a column-major library: with m = out_dim, n = M, k = in_dim, A is w as
// stored (an m × k row-ordered matrix), B is x read as its transpose (k × n, column-ordered,
// leading dimension k), and C, D are residual and out read as their transposes (m × n,
// column-ordered, leading dimension m). D = w · xᵀ + b + residualᵀ column by column is
// out = x · wᵀ + b + residual row by row; the bias has one value per row of D. Where the
// library has no algorithm for a ROW-order A with the bias epilogue, A is described as the
// same bytes in the standard form instead: a k × m column-ordered matrix, transposed.
//
// The handle and the workspace are PyTorch's (frame/blas_lt.h): its handle of the calling
// thread for the device, and its workspace of the current stream, of its size. brantle keeps
// only plans, one per problem: the layouts and the heuristic's algorithm, which do not depend
// on the bias address. Each call describes its matmul, bias address included, in a descriptor
// of its own. The module has no kernels of its own.
#include <frame/blas_lt.h>
#include <frame/frame.h>
#include <frame/operators.h>

#include <c10/util/hash.h>
#include <cublasLt.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace velkor {

constexpr uint32_t LT_MAX_ALIGNMENT = 256;  // what cuBLASLt assumes unless told less

inline std::string lt_error(cublasStatus_t status) {
  return "cublasLt error: " + std::to_string(static_cast<int>(status));
}

// A failing cuBLASLt status, reported from the enclosing function.
#define LT_CHECK(call)                                                    \
  do {                                                                    \
    const cublasStatus_t lt_status_ = (call);                             \
    TORCH_CHECK(lt_status_ == CUBLAS_STATUS_SUCCESS, lt_error(lt_status_)); \
  } while (0)

// Largest power of two dividing the address, at most 256 (a null address counts as 256).
inline uint32_t alignment_of(const void* address) {
  const auto value = reinterpret_cast<uintptr_t>(address);
  uint32_t alignment = LT_MAX_ALIGNMENT;
  while (alignment > 1 && value % alignment != 0) alignment /= 2;
  return alignment;
}

// ---- owned cuBLASLt objects --------------------------------------------------------------------

// A cuBLASLt object owned with its destroy function. Destroy statuses are not looked at: there
// is nothing left to do about them.
template <typename Handle, cublasStatus_t (*destroy)(Handle)>
struct LtDestroy {
  void operator()(Handle object) const { (void)destroy(object); }
};
template <typename Handle, cublasStatus_t (*destroy)(Handle)>
using LtOwner = std::unique_ptr<std::remove_pointer_t<Handle>, LtDestroy<Handle, destroy>>;

using LtMatmulDesc = LtOwner<cublasLtMatmulDesc_t, cublasLtMatmulDescDestroy>;
using LtMatrixLayout = LtOwner<cublasLtMatrixLayout_t, cublasLtMatrixLayoutDestroy>;
using LtPreference = LtOwner<cublasLtMatmulPreference_t, cublasLtMatmulPreferenceDestroy>;

// Creates an object into `owner`; the creating call's status.
template <typename Owner, typename... Create, typename... Args>
cublasStatus_t create(Owner& owner, cublasStatus_t (*create_object)(typename Owner::pointer*,
                                                                    Create...),
                      Args... args) {
  typename Owner::pointer object = nullptr;
  const cublasStatus_t status = create_object(&object, args...);
  if (status == CUBLAS_STATUS_SUCCESS) owner.reset(object);
  return status;
}

// ---- plans -------------------------------------------------------------------------------------

// How a plan describes w. The same bytes either way: an m × k row-ordered matrix with leading
// dimension k, or the k × m column-ordered matrix with leading dimension k, transposed.
enum class WeightLayout { row_order, col_order_transposed };

// Members are destroyed in reverse order: the layouts of D, C, B and A.
struct LtPlan {
  WeightLayout weight = WeightLayout::row_order;
  LtMatrixLayout a_layout;
  LtMatrixLayout b_layout;
  LtMatrixLayout c_layout;
  LtMatrixLayout d_layout;
  cublasLtMatmulAlgo_t algo{};
};

// The alignments, in bytes, that the plan's algorithm may assume of A, B, C, D and the bias.
struct LtAlignment {
  uint32_t a, b, c, d, bias;

  bool operator==(const LtAlignment&) const = default;
};

// What a plan depends on: the problem, the workspace the heuristic may plan for, and the
// operands' alignments. An algorithm chosen for 256-byte aligned operands may refuse a view
// that starts 16 bytes into its storage, and one chosen for a larger workspace may need more
// than a call has, so each gets a plan of its own. The bias address itself is not part of it.
struct LtPlanKey {
  int32_t device;
  int32_t dtype;
  int32_t epilogue;
  int32_t beta_nonzero;
  int32_t m;
  int32_t n;
  int32_t k;
  uint64_t workspace_bytes;
  LtAlignment alignment;

  bool operator==(const LtPlanKey&) const = default;
};

struct LtPlanKeyHash {
  size_t operator()(const LtPlanKey& key) const noexcept {
    const LtAlignment& a = key.alignment;
    return c10::get_hash(key.device, key.dtype, key.epilogue, key.beta_nonzero, key.m, key.n,
                         key.k, key.workspace_bytes, a.a, a.b, a.c, a.d, a.bias);
  }
};

// Creates a matrix layout and sets its order; the first failing status.
cublasStatus_t create_layout(LtMatrixLayout& layout, cudaDataType_t type, int32_t rows,
                             int32_t cols, int64_t ld, int32_t order) {
  const cublasStatus_t status =
      create(layout, cublasLtMatrixLayoutCreate, type, static_cast<uint64_t>(rows),
             static_cast<uint64_t>(cols), ld);
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  return cublasLtMatrixLayoutSetAttribute(layout.get(), CUBLASLT_MATRIX_LAYOUT_ORDER, &order,
                                          sizeof(order));
}

// The matmul of one call, described with w laid out as `weight`; the first failing status. A
// descriptor carries the bias address, so no two calls share one.
cublasStatus_t describe_matmul(LtMatmulDesc& desc, WeightLayout weight, int32_t epilogue,
                               const void* bias) {
  cublasStatus_t status = create(desc, cublasLtMatmulDescCreate, CUBLAS_COMPUTE_32F, CUDA_R_32F);
  const int32_t transa = weight == WeightLayout::row_order ? CUBLAS_OP_N : CUBLAS_OP_T;
  const int32_t transb = CUBLAS_OP_N;
  const std::pair<cublasLtMatmulDescAttributes_t, int32_t> attributes[] = {
      {CUBLASLT_MATMUL_DESC_TRANSA, transa},
      {CUBLASLT_MATMUL_DESC_TRANSB, transb},
      {CUBLASLT_MATMUL_DESC_EPILOGUE, epilogue},
  };
  for (const auto& [attribute, value] : attributes) {
    if (status != CUBLAS_STATUS_SUCCESS) return status;
    status = cublasLtMatmulDescSetAttribute(desc.get(), attribute, &value, sizeof(value));
  }
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  return cublasLtMatmulDescSetAttribute(desc.get(), CUBLASLT_MATMUL_DESC_BIAS_POINTER, &bias,
                                        sizeof(bias));
}

// Entries are added and never removed before exit; static destruction destroys every plan.
struct LtPlanCache {
  std::mutex mutex;
  std::unordered_map<LtPlanKey, std::unique_ptr<LtPlan>, LtPlanKeyHash> plans;
};

LtPlanCache lt_plan_cache;

// The cached plan for the problem, built on a miss. The cache lock is held for the lookups
// only; the plan is built, and the heuristic queried, with no lock held. Two callers missing
// on one key may both build; the first to insert wins and the other's plan is destroyed.
// A failure caches nothing and leaks nothing.
const LtPlan& get_plan(cublasLtHandle_t handle, int32_t dtype, int32_t epilogue, const void* bias,
                       int32_t m, int32_t n, float beta, int32_t k, uint64_t workspace_size,
                       int32_t device, const LtAlignment& alignment) {
  TORCH_CHECK(bias != nullptr, "bias must be non-null for epilogue ", epilogue);
  const int32_t beta_nonzero = beta != 0.0f ? 1 : 0;  // NaN counts as non-zero, -0.0 as zero
  const LtPlanKey key{device, dtype, epilogue, beta_nonzero, m, n, k, workspace_size, alignment};
  {
    std::lock_guard<std::mutex> lock(lt_plan_cache.mutex);
    const auto found = lt_plan_cache.plans.find(key);
    if (found != lt_plan_cache.plans.end()) return *found->second;
  }

  // The heuristic's limits: the workspace the matmul gets and the operands' real alignments
  // (the bias's it reads from the descriptor's address).
  LtPreference preference;
  LT_CHECK(create(preference, cublasLtMatmulPreferenceCreate));
  LT_CHECK(cublasLtMatmulPreferenceSetAttribute(preference.get(),
                                                CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                &workspace_size, sizeof(workspace_size)));
  const std::pair<cublasLtMatmulPreferenceAttributes_t, uint32_t> minimum_alignments[] = {
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES, alignment.a},
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES, alignment.b},
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES, alignment.c},
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES, alignment.d},
  };
  for (const auto& [attribute, bytes] : minimum_alignments) {
    LT_CHECK(cublasLtMatmulPreferenceSetAttribute(preference.get(), attribute, &bytes,
                                                  sizeof(bytes)));
  }

  std::unique_ptr<LtPlan> plan;
  cublasStatus_t status = CUBLAS_STATUS_SUCCESS;
  int returned = 0;
  // cuBLASLt does not promise a ROW-order A with the bias epilogue: without an algorithm for
  // it, the same bytes are described in the standard form and the heuristic asked once more.
  for (const WeightLayout weight : {WeightLayout::row_order, WeightLayout::col_order_transposed}) {
    plan = std::make_unique<LtPlan>();
    plan->weight = weight;
    LtMatmulDesc desc;
    LT_CHECK(describe_matmul(desc, weight, epilogue, bias));

    // w as stored; x, residual and out read as their transposes.
    const auto type = static_cast<cudaDataType_t>(dtype);
    if (weight == WeightLayout::row_order) {
      LT_CHECK(create_layout(plan->a_layout, type, m, k, k, CUBLASLT_ORDER_ROW));
    } else {
      LT_CHECK(create_layout(plan->a_layout, type, k, m, k, CUBLASLT_ORDER_COL));
    }
    LT_CHECK(create_layout(plan->b_layout, type, k, n, k, CUBLASLT_ORDER_COL));
    LT_CHECK(create_layout(plan->c_layout, type, m, n, m, CUBLASLT_ORDER_COL));
    LT_CHECK(create_layout(plan->d_layout, type, m, n, m, CUBLASLT_ORDER_COL));

    cublasLtMatmulHeuristicResult_t result{};
    returned = 0;
    status = cublasLtMatmulAlgoGetHeuristic(
        handle, desc.get(), plan->a_layout.get(), plan->b_layout.get(), plan->c_layout.get(),
        plan->d_layout.get(), preference.get(), 1, &result, &returned);
    if (status == CUBLAS_STATUS_SUCCESS && returned >= 1) {
      plan->algo = result.algo;
      break;
    }
    plan.reset();
  }
  if (plan == nullptr) {
    std::ostringstream message;
    message << "cublasLtMatmulAlgoGetHeuristic failed: status=" << static_cast<int>(status)
            << " returned=" << returned << " epilogue=" << epilogue << " dtype=" << dtype
            << " m=" << m << " n=" << n << " k=" << k;
    TORCH_CHECK(false, message.str());
  }

  std::lock_guard<std::mutex> lock(lt_plan_cache.mutex);
  auto& slot = lt_plan_cache.plans[key];
  if (slot == nullptr) slot = std::move(plan);
  return *slot;  // a plan that lost the race is destroyed on return
}

// ---- the matmul --------------------------------------------------------------------------------

// Enqueues the matmul on `stream`, a stream of `device`, which must be current.
void lt_matmul(const void* A, const void* B, const void* C, void* D, int32_t m, int32_t n,
               float alpha, float beta, int32_t k, int32_t dtype, int32_t epilogue,
               const void* bias, cudaStream_t stream, int32_t device) {
  const frame::BlasLt lt = frame::blas_lt(stream);
  const LtAlignment alignment{alignment_of(A), alignment_of(B), alignment_of(C), alignment_of(D),
                              alignment_of(bias)};
  const LtPlan& plan = get_plan(lt.handle, dtype, epilogue, bias, m, n, beta, k,
                                lt.workspace_bytes, device, alignment);
  LtMatmulDesc desc;
  LT_CHECK(describe_matmul(desc, plan.weight, epilogue, bias));
  const cublasStatus_t status = cublasLtMatmul(
      lt.handle, desc.get(), &alpha, A, plan.a_layout.get(), B, plan.b_layout.get(), &beta, C,
      plan.c_layout.get(), D, plan.d_layout.get(), &plan.algo, lt.workspace, lt.workspace_bytes,
      stream);
  if (status != CUBLAS_STATUS_SUCCESS) {
    std::ostringstream message;
    message << "cublasLtMatmul failed: status=" << static_cast<int>(status)
            << " epilogue=" << epilogue << " dtype=" << dtype << " m=" << m << " n=" << n
            << " k=" << k << " beta=" << static_cast<double>(beta);
    TORCH_CHECK(false, message.str());
  }
}

// ---- checks and entry --------------------------------------------------------------------------

// Sizes are read as symbolic integers so that the Meta kernel runs the same checks under
// torch.compile; on the device they are plain numbers.
void check_inputs(const at::Tensor& out, const at::Tensor& x, const at::Tensor& w,
                  const at::Tensor& b, const at::Tensor& residual,
                  frame::Checks checks = frame::Checks::device) {
  const bool device = checks == frame::Checks::device;
  if (device) {
    TORCH_CHECK(x.is_cuda(), "x must be CUDA");
    TORCH_CHECK(w.is_cuda(), "w must be CUDA");
    TORCH_CHECK(b.is_cuda(), "b must be CUDA");
    TORCH_CHECK(residual.is_cuda(), "residual must be CUDA");
    TORCH_CHECK(out.is_cuda(), "out must be CUDA");
  }
  TORCH_CHECK(x.dim() == 2, "x must be 2D (M, in_dim)");
  TORCH_CHECK(w.dim() == 2, "w must be 2D (out_dim, in_dim)");
  TORCH_CHECK(b.dim() == 1, "b must be 1D (out_dim,)");
  TORCH_CHECK(residual.dim() == 2, "residual must be 2D (M, out_dim)");
  TORCH_CHECK(out.dim() == 2, "out must be 2D (M, out_dim)");
  TORCH_CHECK(x.is_contiguous(), "x must be contiguous");
  TORCH_CHECK(w.is_contiguous(), "w must be contiguous");
  TORCH_CHECK(b.is_contiguous(), "b must be contiguous");
  TORCH_CHECK(residual.is_contiguous(), "residual must be contiguous");
  TORCH_CHECK(out.is_contiguous(), "out must be contiguous");
  TORCH_CHECK(w.scalar_type() == x.scalar_type(), "x and w must have same dtype");
  TORCH_CHECK(b.scalar_type() == x.scalar_type(), "x and b must have same dtype");
  TORCH_CHECK(residual.scalar_type() == x.scalar_type(), "x and residual must have same dtype");
  TORCH_CHECK(out.scalar_type() == x.scalar_type(), "x and out must have same dtype");
  TORCH_CHECK(x.scalar_type() == at::kHalf || x.scalar_type() == at::kBFloat16,
              "Only float16/bfloat16 are supported");
  const c10::SymInt M = x.sym_size(0);
  const c10::SymInt in_dim = x.sym_size(1);
  const c10::SymInt out_dim = w.sym_size(0);
  TORCH_SYM_CHECK(w.sym_size(1).sym_eq(in_dim), "w must have shape (out_dim, in_dim)");
  TORCH_SYM_CHECK(b.sym_size(0).sym_eq(out_dim), "b must have shape (out_dim,)");
  TORCH_SYM_CHECK(out.sym_size(0).sym_eq(M) & out.sym_size(1).sym_eq(out_dim),
                  "out must have shape (M, out_dim)");
  TORCH_SYM_CHECK(residual.sym_size(0).sym_eq(M) & residual.sym_size(1).sym_eq(out_dim),
                  "residual must have shape (M, out_dim)");

  // The matmul runs on x's device with every address, and takes 32-bit sizes.
  if (device) {
    TORCH_CHECK(w.device() == x.device(), "w must be on x's device");
    TORCH_CHECK(b.device() == x.device(), "b must be on x's device");
    TORCH_CHECK(residual.device() == x.device(), "residual must be on x's device");
    TORCH_CHECK(out.device() == x.device(), "out must be on x's device");
  }
  TORCH_SYM_CHECK(M.sym_le(INT32_MAX), "x must have at most 2147483647 rows");
  TORCH_SYM_CHECK(in_dim.sym_le(INT32_MAX), "x must have at most 2147483647 columns");
  TORCH_SYM_CHECK(out_dim.sym_le(INT32_MAX), "w must have at most 2147483647 rows");
  if (!device) return;
  // out is written while x, w and b are read; residual may be out itself (the epilogue reads
  // each element before writing it), but not a shifted copy of it.
  TORCH_CHECK(!frame::overlaps(out, x), "out must not overlap x");
  TORCH_CHECK(!frame::overlaps(out, w), "out must not overlap w");
  TORCH_CHECK(!frame::overlaps(out, b), "out must not overlap b");
  TORCH_CHECK(out.data_ptr() == residual.data_ptr() || !frame::overlaps(out, residual),
              "out must not overlap residual");
  // cuBLASLt's kernels move whole elements.
  const auto element_aligned = [](const at::Tensor& t) {
    return t.numel() == 0 || frame::aligned(t.data_ptr(), t.element_size());
  };
  TORCH_CHECK(element_aligned(x), "x must be 2-byte aligned");
  TORCH_CHECK(element_aligned(w), "w must be 2-byte aligned");
  TORCH_CHECK(element_aligned(b), "b must be 2-byte aligned");
  TORCH_CHECK(element_aligned(residual), "residual must be 2-byte aligned");
  TORCH_CHECK(element_aligned(out), "out must be 2-byte aligned");
}

void fused_linear_bias_residual_cuda(at::Tensor& out, at::Tensor& x, at::Tensor& w, at::Tensor& b,
                                     at::Tensor& residual) {
  check_inputs(out, x, w, b, residual);
  // An empty out has nothing to write (and cuBLASLt may refuse zero-sized layouts).
  if (out.numel() == 0) return;

  frame::DeviceGuard guard(x.device());
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) {
    // The failed call left the runtime's last error set; the next launch check of any operator
    // on this thread would report it as its own.
    (void)cudaGetLastError();
    TORCH_CHECK(false, "cudaGetDevice failed");
  }
  const cudaStream_t stream = frame::current_stream();

  const auto M = static_cast<int32_t>(x.size(0));
  const auto in_dim = static_cast<int32_t>(x.size(1));
  const auto out_dim = static_cast<int32_t>(w.size(0));
  const int32_t dtype = x.scalar_type() == at::kBFloat16 ? CUDA_R_16BF : CUDA_R_16F;

  lt_matmul(w.data_ptr(), x.data_ptr(), residual.data_ptr(), out.data_ptr(), out_dim, M, 1.0f, 1.0f,
            in_dim, dtype, CUBLASLT_EPILOGUE_BIAS, b.data_ptr(), stream, device);
}

// ---- PyTorch operator ----------------------------------------------------------------------------

namespace {

// What fake tensors can answer of the call's checks: the same function, without memory.
void fused_linear_bias_residual_meta(at::Tensor& out, at::Tensor& x, at::Tensor& w, at::Tensor& b,
                                     at::Tensor& residual) {
  check_inputs(out, x, w, b, residual, frame::Checks::meta);
}

// out may be residual itself, as self may be out in PyTorch's own out= operators: residual is
// read-only, and the call writes that memory through out. Functionalization then hands the
// call a fresh out and the old residual, or (reinplaced) one tensor for both, which the kernel
// allows; marking residual written would make compiled graphs copy it back after every call.
void define_operators(torch::Library& m) {
  m.def("fused_linear_bias_residual(Tensor(a!) out, Tensor x, Tensor w, Tensor b, "
        "Tensor residual) -> ()",
        {at::Tag::pt2_compliant_tag});
  m.impl("fused_linear_bias_residual",
         torch::dispatch(c10::DispatchKey::CUDA, TORCH_FN(fused_linear_bias_residual_cuda)));
  m.impl("fused_linear_bias_residual",
         torch::dispatch(c10::DispatchKey::Meta, TORCH_FN(fused_linear_bias_residual_meta)));
  frame::impl_inplace_kernels(m, "fused_linear_bias_residual");
}

}  // namespace
}  // namespace velkor

PYBIND11_MODULE(brantle, m) {
  VELKOR_REGISTER_OPERATORS(m, &velkor::define_operators);
  m.def("fused_linear_bias_residual_cuda", &velkor::fused_linear_bias_residual_cuda,
        "Fused linear+bias+residual add (CUDA)");
}

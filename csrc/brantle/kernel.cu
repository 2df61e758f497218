// brantle: out = x · wᵀ + b + residual for fp16 or bf16 tensors, as one cuBLASLt matmul with a
// bias epilogue: residual is operand C, out is operand D, products accumulate in float32.
//
// Row-major tensors on a column-major library: with m = out_dim, n = M, k = in_dim and no
// transposes, A is w as stored (an m × k row-ordered matrix), B is x read as its transpose
// (k × n, column-ordered, leading dimension k), and C, D are residual and out read as their
// transposes (m × n, column-ordered, leading dimension m). D = w · xᵀ + b + residualᵀ column by
// column is out = x · wᵀ + b + residual row by row; the bias has one value per row of D.
//
// Everything reusable lives across calls: one cuBLASLt handle bound to the device of the latest
// call (rebuilt when a call arrives for another device), a 128 MiB workspace per stream of that
// device, and a plan (descriptors, layouts, algorithm) per problem, kept until process exit.
// The module has no kernels of its own.
#include <frame/frame.h>

#include <cublasLt.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace velkor {

constexpr uint64_t LT_WORKSPACE_BYTES = 134217728;  // 128 MiB
constexpr uint32_t LT_MAX_ALIGNMENT = 256;          // what cuBLASLt assumes unless told less

// A failing cuBLASLt status, reported from the enclosing function.
#define LT_CHECK(call)                                                           \
  do {                                                                           \
    const cublasStatus_t lt_status_ = (call);                                    \
    TORCH_CHECK(lt_status_ == CUBLAS_STATUS_SUCCESS, lt_error(lt_status_));      \
  } while (0)

inline std::string lt_error(cublasStatus_t status) {
  return "cublasLt error: " + std::to_string(static_cast<int>(status));
}

// Largest power of two dividing the address, at most 256 (a null address counts as 256).
inline uint32_t alignment_of(const void* address) {
  const auto value = reinterpret_cast<uintptr_t>(address);
  uint32_t alignment = LT_MAX_ALIGNMENT;
  while (alignment > 1 && value % alignment != 0) alignment /= 2;
  return alignment;
}

// ---- context: handle and workspaces ----------------------------------------------------------

// A matmul enqueued on one stream may still run while another stream's matmul starts, so every
// stream of the bound device gets its own workspace; matmuls on one stream run in order and
// share it. A call uses the handle and its workspace from ensure_lt until its matmul is
// enqueued (`active` counts such calls); a call that must rebind the context to another
// device waits until none is left, and holds off new calls meanwhile so that it cannot starve.
struct LtContext {
  cublasLtHandle_t handle = nullptr;
  std::unordered_map<cudaStream_t, void*> workspace;
  const uint64_t workspace_size = LT_WORKSPACE_BYTES;
  int32_t device = -1;
  std::mutex mutex;
  int32_t active = 0;
  bool rebinding = false;
  std::condition_variable changed;
};

LtContext lt_context;

// What one call may use between ensure_lt and its enqueue; the handle and workspace stay
// alive and bound to the call's device until the lease ends.
class LtLease {
 public:
  LtLease(cublasLtHandle_t handle, void* workspace, uint64_t workspace_size)
      : handle(handle), workspace(workspace), workspace_size(workspace_size) {}
  LtLease(const LtLease&) = delete;
  LtLease& operator=(const LtLease&) = delete;
  ~LtLease() {
    std::lock_guard<std::mutex> lock(lt_context.mutex);
    if (--lt_context.active == 0) lt_context.changed.notify_all();
  }

  const cublasLtHandle_t handle;
  void* const workspace;
  const uint64_t workspace_size;
};

// Binds the context to `device` (the current device) and makes sure `stream` has a workspace.
// A failure leaves the context as far as it got: freed workspaces are gone, a handle that
// could not be destroyed stays recorded with its device, a handle that could not be created
// leaves none (and the old device recorded), so the next call retries the rebuild; a failed
// allocation leaves the new handle without that workspace, so the next call allocates again.
LtLease ensure_lt(int32_t device, cudaStream_t stream) {
  LtContext& lt = lt_context;
  std::unique_lock<std::mutex> lock(lt.mutex);
  lt.changed.wait(lock, [&] { return !lt.rebinding; });

  if (lt.handle == nullptr || lt.device != device) {
    lt.rebinding = true;
    struct Rebound {
      LtContext& lt;
      ~Rebound() {
        lt.rebinding = false;
        lt.changed.notify_all();
      }
    } rebound{lt};
    lt.changed.wait(lock, [&] { return lt.active == 0; });

    for (auto it = lt.workspace.begin(); it != lt.workspace.end();) {
      TORCH_CHECK(cudaFree(it->second) == cudaSuccess, "cudaFree(workspace) failed");
      it = lt.workspace.erase(it);
    }
    if (lt.handle != nullptr) {
      LT_CHECK(cublasLtDestroy(lt.handle));
      lt.handle = nullptr;
    }
    cublasLtHandle_t handle = nullptr;
    LT_CHECK(cublasLtCreate(&handle));
    lt.handle = handle;
    lt.device = device;
  }

  auto found = lt.workspace.find(stream);
  if (found == lt.workspace.end()) {
    void* workspace = nullptr;
    TORCH_CHECK(cudaMalloc(&workspace, lt.workspace_size) == cudaSuccess,
                "cudaMalloc(workspace) failed");
    found = lt.workspace.emplace(stream, workspace).first;
  }
  ++lt.active;
  return LtLease(lt.handle, found->second, lt.workspace_size);
}

// ---- plans -------------------------------------------------------------------------------------

struct LtPlan {
  cublasLtMatmulDesc_t desc = nullptr;
  cublasLtMatrixLayout_t a_layout = nullptr;
  cublasLtMatrixLayout_t b_layout = nullptr;
  cublasLtMatrixLayout_t c_layout = nullptr;
  cublasLtMatrixLayout_t d_layout = nullptr;
  cublasLtMatmulAlgo_t algo{};

  LtPlan() = default;
  LtPlan(const LtPlan&) = delete;
  LtPlan& operator=(const LtPlan&) = delete;
  // Statuses are not looked at: there is nothing left to do about them.
  ~LtPlan() {
    if (d_layout != nullptr) (void)cublasLtMatrixLayoutDestroy(d_layout);
    if (c_layout != nullptr) (void)cublasLtMatrixLayoutDestroy(c_layout);
    if (b_layout != nullptr) (void)cublasLtMatrixLayoutDestroy(b_layout);
    if (a_layout != nullptr) (void)cublasLtMatrixLayoutDestroy(a_layout);
    if (desc != nullptr) (void)cublasLtMatmulDescDestroy(desc);
  }
};

// The alignments, in bytes, that the plan's algorithm may assume of A, B, C and D.
struct LtAlignment {
  uint32_t a, b, c, d;
};

// What a plan depends on. The operand alignments come last: an algorithm chosen for 256-byte
// aligned operands may refuse a view that starts 16 bytes into its storage, so such a view gets
// a plan of its own, chosen for the alignment it has.
struct LtPlanKey {
  int32_t device;
  int32_t dtype;
  int32_t beta_nonzero;
  const void* bias;
  int32_t m;
  int32_t n;
  int32_t k;
  uint32_t a_alignment;
  uint32_t b_alignment;
  uint32_t c_alignment;
  uint32_t d_alignment;

  bool operator==(const LtPlanKey&) const = default;
};

// 64-bit FNV-1a over whole fields, each widened to 64 bits (signed fields sign-extended).
struct LtPlanKeyHash {
  static constexpr uint64_t OFFSET_BASIS = 14695981039346656037ull;
  static constexpr uint64_t PRIME = 1099511628211ull;

  size_t operator()(const LtPlanKey& key) const noexcept {
    uint64_t h = OFFSET_BASIS;
    const auto mix = [&h](uint64_t field) { h = (h ^ field) * PRIME; };
    mix(static_cast<uint64_t>(static_cast<int64_t>(key.device)));
    mix(static_cast<uint64_t>(static_cast<int64_t>(key.dtype)));
    mix(static_cast<uint64_t>(static_cast<int64_t>(key.beta_nonzero)));
    mix(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key.bias)));
    mix(static_cast<uint64_t>(static_cast<int64_t>(key.m)));
    mix(static_cast<uint64_t>(static_cast<int64_t>(key.n)));
    mix(static_cast<uint64_t>(static_cast<int64_t>(key.k)));
    mix(key.a_alignment);
    mix(key.b_alignment);
    mix(key.c_alignment);
    mix(key.d_alignment);
    return static_cast<size_t>(h);
  }
};

// Creates a matrix layout and sets its order; the first failing status. A layout whose order
// could not be set is still returned, for its owner to destroy.
cublasStatus_t create_layout(cublasLtMatrixLayout_t* layout, cudaDataType_t type, int32_t rows,
                             int32_t cols, int64_t ld, int32_t order) {
  const cublasStatus_t status = cublasLtMatrixLayoutCreate(layout, type, rows, cols, ld);
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  return cublasLtMatrixLayoutSetAttribute(*layout, CUBLASLT_MATRIX_LAYOUT_ORDER, &order,
                                          sizeof(order));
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
const LtPlan* get_plan(cublasLtHandle_t handle, int32_t dtype, int32_t epilogue, const void* bias,
                       int32_t m, int32_t n, float beta, int32_t k, uint64_t workspace_size,
                       int32_t device, const LtAlignment& alignment) {
  const int32_t beta_nonzero = beta != 0.0f ? 1 : 0;  // NaN counts as non-zero, -0.0 as zero
  const LtPlanKey key{device, dtype, beta_nonzero, bias, m, n, k,
                      alignment.a, alignment.b, alignment.c, alignment.d};
  {
    std::lock_guard<std::mutex> lock(lt_plan_cache.mutex);
    const auto found = lt_plan_cache.plans.find(key);
    if (found != lt_plan_cache.plans.end()) return found->second.get();
  }

  auto plan = std::make_unique<LtPlan>();
  cublasLtMatmulPreference_t preference = nullptr;
  struct PreferenceOwner {
    cublasLtMatmulPreference_t& preference;
    ~PreferenceOwner() {
      if (preference != nullptr) (void)cublasLtMatmulPreferenceDestroy(preference);
    }
  } preference_owner{preference};

  LT_CHECK(cublasLtMatmulDescCreate(&plan->desc, CUBLAS_COMPUTE_32F, CUDA_R_32F));
  const int32_t no_transpose = CUBLAS_OP_N;
  LT_CHECK(cublasLtMatmulDescSetAttribute(plan->desc, CUBLASLT_MATMUL_DESC_TRANSA, &no_transpose,
                                          sizeof(no_transpose)));
  LT_CHECK(cublasLtMatmulDescSetAttribute(plan->desc, CUBLASLT_MATMUL_DESC_TRANSB, &no_transpose,
                                          sizeof(no_transpose)));
  LT_CHECK(cublasLtMatmulDescSetAttribute(plan->desc, CUBLASLT_MATMUL_DESC_EPILOGUE, &epilogue,
                                          sizeof(epilogue)));
  TORCH_CHECK(bias != nullptr, "bias must be non-null for epilogue " + std::to_string(epilogue));
  LT_CHECK(cublasLtMatmulDescSetAttribute(plan->desc, CUBLASLT_MATMUL_DESC_BIAS_POINTER, &bias,
                                          sizeof(bias)));

  // w as stored; x, residual and out read as their transposes.
  const auto type = static_cast<cudaDataType_t>(dtype);
  LT_CHECK(create_layout(&plan->a_layout, type, m, k, k, CUBLASLT_ORDER_ROW));
  LT_CHECK(create_layout(&plan->b_layout, type, k, n, k, CUBLASLT_ORDER_COL));
  LT_CHECK(create_layout(&plan->c_layout, type, m, n, m, CUBLASLT_ORDER_COL));
  LT_CHECK(create_layout(&plan->d_layout, type, m, n, m, CUBLASLT_ORDER_COL));

  LT_CHECK(cublasLtMatmulPreferenceCreate(&preference));
  LT_CHECK(cublasLtMatmulPreferenceSetAttribute(preference,
                                                CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                &workspace_size, sizeof(workspace_size)));
  const std::pair<cublasLtMatmulPreferenceAttributes_t, uint32_t> minimum_alignments[] = {
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES, alignment.a},
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES, alignment.b},
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES, alignment.c},
      {CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES, alignment.d},
  };
  for (const auto& [attribute, bytes] : minimum_alignments) {
    LT_CHECK(cublasLtMatmulPreferenceSetAttribute(preference, attribute, &bytes, sizeof(bytes)));
  }

  cublasLtMatmulHeuristicResult_t result{};
  int returned = 0;
  const cublasStatus_t status = cublasLtMatmulAlgoGetHeuristic(
      handle, plan->desc, plan->a_layout, plan->b_layout, plan->c_layout, plan->d_layout,
      preference, 1, &result, &returned);
  if (status != CUBLAS_STATUS_SUCCESS || returned < 1) {
    std::ostringstream message;
    message << "cublasLtMatmulAlgoGetHeuristic failed: status=" << static_cast<int>(status)
            << " returned=" << returned << " epilogue=" << epilogue << " dtype=" << dtype
            << " m=" << m << " n=" << n << " k=" << k;
    TORCH_CHECK(false, message.str());
  }
  plan->algo = result.algo;

  const LtPlan* cached = nullptr;
  {
    std::lock_guard<std::mutex> lock(lt_plan_cache.mutex);
    auto& slot = lt_plan_cache.plans[key];
    if (slot == nullptr) slot = std::move(plan);
    cached = slot.get();
  }
  return cached;  // a plan that lost the race is destroyed here, after the preference
}

// ---- the matmul --------------------------------------------------------------------------------

void lt_matmul(const void* A, const void* B, const void* C, void* D, int32_t m, int32_t n,
               float alpha, float beta, int32_t k, int32_t dtype, int32_t epilogue,
               const void* bias, cudaStream_t stream, int32_t device) {
  const LtLease lt = ensure_lt(device, stream);
  const LtAlignment alignment{alignment_of(A), alignment_of(B), alignment_of(C), alignment_of(D)};
  const LtPlan* plan = get_plan(lt.handle, dtype, epilogue, bias, m, n, beta, k, lt.workspace_size,
                                device, alignment);
  const cublasStatus_t status = cublasLtMatmul(
      lt.handle, plan->desc, &alpha, A, plan->a_layout, B, plan->b_layout, &beta, C, plan->c_layout,
      D, plan->d_layout, &plan->algo, lt.workspace, lt.workspace_size, stream);
  if (status != CUBLAS_STATUS_SUCCESS) {
    std::ostringstream message;
    message << "cublasLtMatmul failed: status=" << static_cast<int>(status)
            << " epilogue=" << epilogue << " dtype=" << dtype << " m=" << m << " n=" << n
            << " k=" << k << " beta=" << static_cast<double>(beta);
    TORCH_CHECK(false, message.str());
  }
}

// ---- checks and entry --------------------------------------------------------------------------

void check_inputs(at::Tensor& out, at::Tensor& x, at::Tensor& w, at::Tensor& b,
                  at::Tensor& residual) {
  TORCH_CHECK(x.is_cuda(), "x must be CUDA");
  TORCH_CHECK(w.is_cuda(), "w must be CUDA");
  TORCH_CHECK(b.is_cuda(), "b must be CUDA");
  TORCH_CHECK(residual.is_cuda(), "residual must be CUDA");
  TORCH_CHECK(out.is_cuda(), "out must be CUDA");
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
  TORCH_CHECK(w.size(1) == x.size(1), "w must have shape (out_dim, in_dim)");
  TORCH_CHECK(b.size(0) == w.size(0), "b must have shape (out_dim,)");
  TORCH_CHECK(out.size(0) == x.size(0) && out.size(1) == w.size(0),
              "out must have shape (M, out_dim)");
  TORCH_CHECK(residual.size(0) == x.size(0) && residual.size(1) == w.size(0),
              "residual must have shape (M, out_dim)");

  // The matmul runs on x's device with every address, and takes 32-bit sizes.
  TORCH_CHECK(w.device() == x.device(), "w must be on x's device");
  TORCH_CHECK(b.device() == x.device(), "b must be on x's device");
  TORCH_CHECK(residual.device() == x.device(), "residual must be on x's device");
  TORCH_CHECK(out.device() == x.device(), "out must be on x's device");
  TORCH_CHECK(x.size(0) <= INT32_MAX, "x must have at most 2147483647 rows");
  TORCH_CHECK(x.size(1) <= INT32_MAX, "x must have at most 2147483647 columns");
  TORCH_CHECK(w.size(0) <= INT32_MAX, "w must have at most 2147483647 rows");
  // out is written while x, w and b are read; residual may be out itself (the epilogue reads
  // each element before writing it), but not a shifted copy of it.
  TORCH_CHECK(!frame::overlaps(out, x), "out must not overlap x");
  TORCH_CHECK(!frame::overlaps(out, w), "out must not overlap w");
  TORCH_CHECK(!frame::overlaps(out, b), "out must not overlap b");
  TORCH_CHECK(out.data_ptr() == residual.data_ptr() || !frame::overlaps(out, residual),
              "out must not overlap residual");
}

void fused_linear_bias_residual_cuda(at::Tensor& out, at::Tensor& x, at::Tensor& w, at::Tensor& b,
                                     at::Tensor& residual) {
  check_inputs(out, x, w, b, residual);

  frame::DeviceGuard guard(x.device());
  int device = -1;
  TORCH_CHECK(cudaGetDevice(&device) == cudaSuccess, "cudaGetDevice failed");
  const cudaStream_t stream = frame::current_stream();

  const auto M = static_cast<int32_t>(x.size(0));
  const auto in_dim = static_cast<int32_t>(x.size(1));
  const auto out_dim = static_cast<int32_t>(w.size(0));
  const int32_t dtype = x.scalar_type() == at::kBFloat16 ? CUDA_R_16BF : CUDA_R_16F;

  lt_matmul(w.data_ptr(), x.data_ptr(), residual.data_ptr(), out.data_ptr(), out_dim, M, 1.0f, 1.0f,
            in_dim, dtype, CUBLASLT_EPILOGUE_BIAS, b.data_ptr(), stream, device);
}

}  // namespace velkor

PYBIND11_MODULE(brantle, m) {
  m.def("fused_linear_bias_residual_cuda", &velkor::fused_linear_bias_residual_cuda,
        "Fused linear+bias+residual add (CUDA)");
}

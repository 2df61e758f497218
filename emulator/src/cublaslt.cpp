// cuBLASLt on the CPU: handles, matmul descriptors, matrix layouts, preferences, the heuristic
// and the matmul, with the declarations of <cublasLt.h>; hostgpu.map versions them so that
// modules bind here and not to the real library PyTorch loads.
//
// A MODEL of a library we do not run here: NVIDIA's cuBLASLt, as documented in the cuBLAS
// library guide's cuBLASLt API chapter (cublasLtMatmul, cublasLtMatmulAlgoGetHeuristic, the
// matrix layout, descriptor and preference attributes, CUBLASLT_EPILOGUE_BIAS) and the
// cublasLt.h header's comments. What the real library accepts, refuses and computes (its
// algorithms' alignment and workspace needs, its summation order) is only as this file says.
// A change needs that evidence (the documentation, or a run on a GPU): a test that turns green
// is not evidence that the model is right.
//
// Every call is counted and may be made to fail by an injection (hostgpu::inject); besides
// "skip" (control.h), the heuristic's injection may carry "returned" (the algorithm count it
// reports) and "row_order" (refuse only problems with a ROW-order operand, as a library that
// does not support that order with the epilogue would).
//
// What a real library rejects is rejected here too: null or destroyed objects, attributes this
// stand-in does not know, values of the wrong size, problems whose sizes do not fit, a
// workspace smaller than the algorithm needs, operands less aligned than the algorithm
// assumes. The algorithm the heuristic returns assumes the preference's minimum alignments
// (256 bytes unless lowered) and runs only the problem it was chosen for.
//
// The matmul runs on the calling thread when it is enqueued (on a capturing stream it is
// recorded instead, and runs at replay); matmuls on one stream run one at a time. Arithmetic: every product of two 16-bit inputs is exact in float32; each element of
// D sums them in float32 in order of the inner index (into the workspace when the algorithm
// uses one), then t = alpha·sum, t = t + beta·C (C not read when beta is 0), t = t + bias,
// each step rounded to float32, and t is rounded to nearest even into D's type.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <cublasLt.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <hostgpu/control.h>

#include "internal.h"

// The handle type <cublasLt.h> leaves incomplete.
struct cublasLtContext {
  int device;  // where it was created; usable there only
};

namespace {

constexpr uint64_t kAlgoMagic = 0x6c74616c676f3031ull;
constexpr uint32_t kDefaultAlignment = 256;

struct Desc {
  int32_t compute_type;
  int32_t scale_type;
  int32_t pointer_mode = CUBLASLT_POINTER_MODE_HOST;
  int32_t transa = CUBLAS_OP_N;
  int32_t transb = CUBLAS_OP_N;
  int32_t transc = CUBLAS_OP_N;
  uint32_t epilogue = CUBLASLT_EPILOGUE_DEFAULT;
  const void* bias = nullptr;
  int32_t bias_type = -1;  // -1: D's type
};

struct Layout {
  uint32_t type;
  int32_t order = CUBLASLT_ORDER_COL;
  uint64_t rows;
  uint64_t cols;
  int64_t ld;
  int32_t batch_count = 1;
  int64_t batch_stride = 0;
};

struct Preference {
  uint32_t search_mode = 0;
  uint64_t max_workspace = 0;
  uint32_t reduction_mask = 0xffffffffu;
  uint32_t min_alignment[4] = {kDefaultAlignment, kDefaultAlignment, kDefaultAlignment,
                               kDefaultAlignment};  // A, B, C, D
  float max_waves = 0.0f;
  uint64_t impl_mask = ~0ull;
};

// Live objects, so that a null, foreign or destroyed one is refused rather than read.
// Never destroyed: plans are destroyed by other libraries' static destructors at exit.
struct Registry {
  std::mutex mutex;
  std::unordered_set<const void*> handles, descs, layouts, preferences;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

template <typename T>
bool read_value(const void* buf, size_t size, T& value) {
  if (buf == nullptr || size != sizeof(T)) return false;
  std::memcpy(&value, buf, sizeof(T));
  return true;
}

uint64_t alignment_of(const void* pointer) {
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  return address == 0 ? ~0ull : static_cast<uint64_t>(address & (~address + 1));
}

bool supported_type(uint32_t type) { return type == CUDA_R_16F || type == CUDA_R_16BF; }

// What the heuristic and the matmul both need of a problem.
struct Problem {
  Desc desc;
  Layout a, b, c, d;
  uint64_t m, n, k;
};

uint64_t minimum_ld(const Layout& layout) {
  return layout.order == CUBLASLT_ORDER_COL ? layout.rows : layout.cols;
}

// Sizes, types and options this library can run; the sizes that follow from the layouts.
cublasStatus_t check_problem(Problem& p) {
  const Desc& desc = p.desc;
  if (desc.compute_type != CUBLAS_COMPUTE_32F || desc.scale_type != CUDA_R_32F)
    return CUBLAS_STATUS_NOT_SUPPORTED;
  if (desc.pointer_mode != CUBLASLT_POINTER_MODE_HOST || desc.transc != CUBLAS_OP_N)
    return CUBLAS_STATUS_NOT_SUPPORTED;
  if (desc.epilogue != CUBLASLT_EPILOGUE_DEFAULT && desc.epilogue != CUBLASLT_EPILOGUE_BIAS)
    return CUBLAS_STATUS_NOT_SUPPORTED;
  for (const Layout* layout : {&p.a, &p.b, &p.c, &p.d}) {
    if (!supported_type(layout->type) || layout->type != p.d.type)
      return CUBLAS_STATUS_NOT_SUPPORTED;
    if (layout->order != CUBLASLT_ORDER_COL && layout->order != CUBLASLT_ORDER_ROW)
      return CUBLAS_STATUS_NOT_SUPPORTED;
    if (layout->batch_count != 1) return CUBLAS_STATUS_NOT_SUPPORTED;
    if (layout->rows > INT32_MAX || layout->cols > INT32_MAX) return CUBLAS_STATUS_NOT_SUPPORTED;
    if (layout->ld < 0 || static_cast<uint64_t>(layout->ld) < minimum_ld(*layout))
      return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (desc.epilogue == CUBLASLT_EPILOGUE_BIAS && desc.bias_type != -1 &&
      static_cast<uint32_t>(desc.bias_type) != p.d.type)
    return CUBLAS_STATUS_NOT_SUPPORTED;
  const bool ta = desc.transa != CUBLAS_OP_N;
  const bool tb = desc.transb != CUBLAS_OP_N;
  p.m = p.d.rows;
  p.n = p.d.cols;
  p.k = ta ? p.a.rows : p.a.cols;
  if ((ta ? p.a.cols : p.a.rows) != p.m) return CUBLAS_STATUS_INVALID_VALUE;
  if ((tb ? p.b.cols : p.b.rows) != p.k || (tb ? p.b.rows : p.b.cols) != p.n)
    return CUBLAS_STATUS_INVALID_VALUE;
  if (p.c.rows != p.m || p.c.cols != p.n) return CUBLAS_STATUS_INVALID_VALUE;
  if (desc.epilogue == CUBLASLT_EPILOGUE_BIAS && desc.bias == nullptr && p.m > 0)
    return CUBLAS_STATUS_INVALID_VALUE;
  return CUBLAS_STATUS_SUCCESS;
}

// Copies of the live objects a call names, taken under the registry lock.
cublasStatus_t snapshot(cublasLtHandle_t handle, cublasLtMatmulDesc_t desc,
                        cublasLtMatrixLayout_t a, cublasLtMatrixLayout_t b,
                        cublasLtMatrixLayout_t c, cublasLtMatrixLayout_t d, Problem& p) {
  Registry& r = registry();
  const hostgpu::internal::InvisibleLock lock(r.mutex);
  if (handle == nullptr || r.handles.count(handle) == 0) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (handle->device != hostgpu::current_device()) return CUBLAS_STATUS_INVALID_VALUE;
  if (r.descs.count(desc) == 0) return CUBLAS_STATUS_INVALID_VALUE;
  for (const auto layout : {a, b, c, d})
    if (r.layouts.count(layout) == 0) return CUBLAS_STATUS_INVALID_VALUE;
  p.desc = *reinterpret_cast<const Desc*>(desc);
  p.a = *reinterpret_cast<const Layout*>(a);
  p.b = *reinterpret_cast<const Layout*>(b);
  p.c = *reinterpret_cast<const Layout*>(c);
  p.d = *reinterpret_cast<const Layout*>(d);
  return check_problem(p);
}

// The algorithm: the problem it runs, the alignments it assumes, the workspace it needs.
struct Algo {
  uint64_t m, n, k;
  uint32_t type, epilogue;
  uint32_t alignment[5];  // A, B, C, D, bias
  uint64_t workspace;
};

cublasLtMatmulAlgo_t encode(const Algo& algo) {
  cublasLtMatmulAlgo_t out{};
  out.data[0] = kAlgoMagic;
  out.data[1] = algo.m;
  out.data[2] = algo.n;
  out.data[3] = algo.k;
  out.data[4] = algo.type | static_cast<uint64_t>(algo.epilogue) << 32;
  out.data[5] = algo.alignment[0] | static_cast<uint64_t>(algo.alignment[1]) << 32;
  out.data[6] = algo.alignment[2] | static_cast<uint64_t>(algo.alignment[3]) << 32;
  out.data[7] = algo.workspace | static_cast<uint64_t>(algo.alignment[4]) << 48;
  return out;
}

std::optional<Algo> decode(const cublasLtMatmulAlgo_t& in) {
  if (in.data[0] != kAlgoMagic) return std::nullopt;
  Algo algo;
  algo.m = in.data[1];
  algo.n = in.data[2];
  algo.k = in.data[3];
  algo.type = static_cast<uint32_t>(in.data[4]);
  algo.epilogue = static_cast<uint32_t>(in.data[4] >> 32);
  algo.alignment[0] = static_cast<uint32_t>(in.data[5]);
  algo.alignment[1] = static_cast<uint32_t>(in.data[5] >> 32);
  algo.alignment[2] = static_cast<uint32_t>(in.data[6]);
  algo.alignment[3] = static_cast<uint32_t>(in.data[6] >> 32);
  algo.workspace = in.data[7] & ((1ull << 48) - 1);
  algo.alignment[4] = static_cast<uint32_t>(in.data[7] >> 48);
  return algo;
}

// One float32 accumulator per element of D when the workspace holds them; otherwise none.
Algo choose(const Problem& p, const Preference& preference) {
  Algo algo{};
  algo.m = p.m;
  algo.n = p.n;
  algo.k = p.k;
  algo.type = p.d.type;
  algo.epilogue = p.desc.epilogue;
  for (int i = 0; i < 4; ++i) algo.alignment[i] = preference.min_alignment[i];
  // the heuristic reads the bias address to learn how aligned it may assume the bias is
  const uint64_t bias_alignment = alignment_of(p.desc.bias);
  algo.alignment[4] = static_cast<uint32_t>(bias_alignment < kDefaultAlignment ? bias_alignment
                                                                               : kDefaultAlignment);
  const unsigned __int128 accumulators = static_cast<unsigned __int128>(p.m) * p.n * sizeof(float);
  algo.workspace = accumulators > 0 && accumulators <= preference.max_workspace
                       ? static_cast<uint64_t>(accumulators)
                       : 0;
  return algo;
}

float load(const void* base, uint32_t type, uint64_t index) {
  uint16_t bits;
  std::memcpy(&bits, static_cast<const unsigned char*>(base) + 2 * index, 2);
  if (type == CUDA_R_16F) return __half2float(__ushort_as_half(bits));
  return __bfloat162float(__ushort_as_bfloat16(bits));
}

void store(void* base, uint32_t type, uint64_t index, float value) {
  const uint16_t bits = type == CUDA_R_16F ? __half_as_ushort(__float2half_rn(value))
                                           : __bfloat16_as_ushort(__float2bfloat16_rn(value));
  std::memcpy(static_cast<unsigned char*>(base) + 2 * index, &bits, 2);
}

uint64_t element(const Layout& layout, uint64_t row, uint64_t col) {
  const auto ld = static_cast<uint64_t>(layout.ld);
  return layout.order == CUBLASLT_ORDER_COL ? row + col * ld : row * ld + col;
}

void run(const Problem& p, float alpha, float beta, const void* A, const void* B, const void* C,
         void* D, float* workspace) {
  const uint64_t m = p.m, n = p.n, k = p.k;
  if (m == 0 || n == 0) return;
  const bool ta = p.desc.transa != CUBLAS_OP_N;
  const bool tb = p.desc.transb != CUBLAS_OP_N;
  // op(A) as m x k and op(B) as k x n, column-major floats
  std::vector<float> a(m * k), b(k * n);
  for (uint64_t l = 0; l < k; ++l) {
    for (uint64_t i = 0; i < m; ++i)
      a[i + l * m] = load(A, p.a.type, ta ? element(p.a, l, i) : element(p.a, i, l));
  }
  for (uint64_t j = 0; j < n; ++j) {
    for (uint64_t l = 0; l < k; ++l)
      b[l + j * k] = load(B, p.b.type, tb ? element(p.b, j, l) : element(p.b, l, j));
  }
  std::vector<float> local;
  float* sum = workspace;
  if (sum == nullptr) {
    local.resize(m * n);
    sum = local.data();
  }
  std::memset(sum, 0, m * n * sizeof(float));
  for (uint64_t j = 0; j < n; ++j) {
    for (uint64_t l = 0; l < k; ++l) {
      const float bl = b[l + j * k];
      for (uint64_t i = 0; i < m; ++i) sum[i + j * m] = sum[i + j * m] + a[i + l * m] * bl;
    }
  }
  const bool with_bias = p.desc.epilogue == CUBLASLT_EPILOGUE_BIAS;
  for (uint64_t j = 0; j < n; ++j) {
    for (uint64_t i = 0; i < m; ++i) {
      float t = alpha * sum[i + j * m];
      if (beta != 0.0f) t = t + beta * load(C, p.c.type, element(p.c, i, j));
      if (with_bias) t = t + load(p.desc.bias, p.d.type, i);
      store(D, p.d.type, element(p.d, i, j), t);
    }
  }
}

// The operands' bytes as ThreadSanitizer sees the matmul touch them (the stream's own accesses
// are hidden from it): A, B, C (when read) and the bias read; the accumulators and D written.
void declare_operands(const hostgpu::internal::OnStream& on, const Problem& p, bool reads_c, const void* A,
                      const void* B, const void* C, void* D, float* workspace) {
  if (p.m == 0 || p.n == 0) return;
  const auto extent = [](const Layout& l) -> uint64_t {
    return l.rows == 0 || l.cols == 0 ? 0 : 2 * (element(l, l.rows - 1, l.cols - 1) + 1);
  };
  if (p.k > 0) {
    on.reads(A, extent(p.a));
    on.reads(B, extent(p.b));
  }
  if (reads_c) on.reads(C, extent(p.c));
  if (p.desc.epilogue == CUBLASLT_EPILOGUE_BIAS) on.reads(p.desc.bias, 2 * p.m);
  if (workspace != nullptr) on.writes(workspace, p.m * p.n * sizeof(float));
  on.writes(D, extent(p.d));
}

template <typename T>
cublasStatus_t create(std::unordered_set<const void*> Registry::*live, T* object, T** out) {
  if (object == nullptr) return CUBLAS_STATUS_ALLOC_FAILED;
  Registry& r = registry();
  const hostgpu::internal::InvisibleLock lock(r.mutex);
  (r.*live).insert(object);
  *out = object;
  return CUBLAS_STATUS_SUCCESS;
}

template <typename T>
cublasStatus_t destroy(std::unordered_set<const void*> Registry::*live, T* object) {
  if (object == nullptr) return CUBLAS_STATUS_SUCCESS;
  Registry& r = registry();
  const hostgpu::internal::InvisibleLock lock(r.mutex);
  if ((r.*live).erase(object) == 0) return CUBLAS_STATUS_INVALID_VALUE;
  delete object;
  return CUBLAS_STATUS_SUCCESS;
}

// Runs `set` on the live object under the registry lock.
template <typename T, typename Set>
cublasStatus_t set_attribute(std::unordered_set<const void*> Registry::*live, const void* object,
                             Set set) {
  Registry& r = registry();
  const hostgpu::internal::InvisibleLock lock(r.mutex);
  if (object == nullptr || (r.*live).count(object) == 0) return CUBLAS_STATUS_INVALID_VALUE;
  return set(*static_cast<T*>(const_cast<void*>(object)));
}

}  // namespace

extern "C" {

cublasStatus_t cublasLtCreate(cublasLtHandle_t* lightHandle) {
  HOSTGPU_STANDIN_ENTRY(cublasStatus_t);
  if (lightHandle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  auto* handle = new (std::nothrow) cublasLtContext{hostgpu::current_device()};
  if (handle == nullptr) return CUBLAS_STATUS_ALLOC_FAILED;
  Registry& r = registry();
  const hostgpu::internal::InvisibleLock lock(r.mutex);
  r.handles.insert(handle);
  *lightHandle = handle;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtDestroy(cublasLtHandle_t lightHandle) {
  HOSTGPU_STANDIN_ENTRY(cublasStatus_t);
  Registry& r = registry();
  const hostgpu::internal::InvisibleLock lock(r.mutex);
  if (lightHandle == nullptr || r.handles.erase(lightHandle) == 0)
    return CUBLAS_STATUS_NOT_INITIALIZED;
  delete lightHandle;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulDescCreate(cublasLtMatmulDesc_t* matmulDesc,
                                        cublasComputeType_t computeType, cudaDataType_t scaleType) {
  HOSTGPU_STANDIN_ENTRY(cublasStatus_t);
  if (matmulDesc == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  auto* desc =
      new (std::nothrow) Desc{static_cast<int32_t>(computeType), static_cast<int32_t>(scaleType)};
  Desc* created = nullptr;
  const cublasStatus_t status = create(&Registry::descs, desc, &created);
  if (status == CUBLAS_STATUS_SUCCESS)
    *matmulDesc = reinterpret_cast<cublasLtMatmulDesc_t>(created);
  return status;
}

cublasStatus_t cublasLtMatmulDescDestroy(cublasLtMatmulDesc_t matmulDesc) {
  HOSTGPU_STANDIN_ENTRY(cublasStatus_t);
  return destroy(&Registry::descs, reinterpret_cast<Desc*>(matmulDesc));
}

cublasStatus_t cublasLtMatmulDescSetAttribute(cublasLtMatmulDesc_t matmulDesc,
                                              cublasLtMatmulDescAttributes_t attr, const void* buf,
                                              size_t sizeInBytes) {
  HOSTGPU_STANDIN_ENTRY(cublasStatus_t);
  return set_attribute<Desc>(&Registry::descs, matmulDesc, [&](Desc& desc) {
    int32_t value = 0;
    switch (attr) {
      case CUBLASLT_MATMUL_DESC_COMPUTE_TYPE:
        if (!read_value(buf, sizeInBytes, value)) return CUBLAS_STATUS_INVALID_VALUE;
        desc.compute_type = value;
        return CUBLAS_STATUS_SUCCESS;
      case CUBLASLT_MATMUL_DESC_SCALE_TYPE:
        if (!read_value(buf, sizeInBytes, value)) return CUBLAS_STATUS_INVALID_VALUE;
        desc.scale_type = value;
        return CUBLAS_STATUS_SUCCESS;
      case CUBLASLT_MATMUL_DESC_POINTER_MODE:
        if (!read_value(buf, sizeInBytes, value) || value < 0 || value > 4)
          return CUBLAS_STATUS_INVALID_VALUE;
        desc.pointer_mode = value;
        return CUBLAS_STATUS_SUCCESS;
      case CUBLASLT_MATMUL_DESC_TRANSA:
      case CUBLASLT_MATMUL_DESC_TRANSB:
      case CUBLASLT_MATMUL_DESC_TRANSC:
        if (!read_value(buf, sizeInBytes, value) || value < CUBLAS_OP_N || value > CUBLAS_OP_C)
          return CUBLAS_STATUS_INVALID_VALUE;
        (attr == CUBLASLT_MATMUL_DESC_TRANSA   ? desc.transa
         : attr == CUBLASLT_MATMUL_DESC_TRANSB ? desc.transb
                                               : desc.transc) = value;
        return CUBLAS_STATUS_SUCCESS;
      case CUBLASLT_MATMUL_DESC_EPILOGUE: {
        uint32_t epilogue = 0;
        if (!read_value(buf, sizeInBytes, epilogue)) return CUBLAS_STATUS_INVALID_VALUE;
        desc.epilogue = epilogue;
        return CUBLAS_STATUS_SUCCESS;
      }
      case CUBLASLT_MATMUL_DESC_BIAS_POINTER:
        if (!read_value(buf, sizeInBytes, desc.bias)) return CUBLAS_STATUS_INVALID_VALUE;
        return CUBLAS_STATUS_SUCCESS;
      case CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE:
        if (!read_value(buf, sizeInBytes, value)) return CUBLAS_STATUS_INVALID_VALUE;
        desc.bias_type = value;
        return CUBLAS_STATUS_SUCCESS;
      default:
        return CUBLAS_STATUS_INVALID_VALUE;  // not modelled here
    }
  });
}

cublasStatus_t cublasLtMatrixLayoutCreate(cublasLtMatrixLayout_t* matLayout, cudaDataType type,
                                          uint64_t rows, uint64_t cols, int64_t ld) {
  HOSTGPU_STANDIN_ENTRY(cublasStatus_t);
  if (matLayout == nullptr || ld < 0) return CUBLAS_STATUS_INVALID_VALUE;
  auto* layout =
      new (std::nothrow) Layout{static_cast<uint32_t>(type), CUBLASLT_ORDER_COL, rows, cols, ld};
  Layout* created = nullptr;
  const cublasStatus_t status = create(&Registry::layouts, layout, &created);
  if (status == CUBLAS_STATUS_SUCCESS)
    *matLayout = reinterpret_cast<cublasLtMatrixLayout_t>(created);
  return status;
}

cublasStatus_t cublasLtMatrixLayoutDestroy(cublasLtMatrixLayout_t matLayout) {
  HOSTGPU_STANDIN_ENTRY(cublasStatus_t);
  return destroy(&Registry::layouts, reinterpret_cast<Layout*>(matLayout));
}

cublasStatus_t cublasLtMatrixLayoutSetAttribute(cublasLtMatrixLayout_t matLayout,
                                                cublasLtMatrixLayoutAttribute_t attr,
                                                const void* buf, size_t sizeInBytes) {
  HOSTGPU_STANDIN_ENTRY(cublasStatus_t);
  return set_attribute<Layout>(&Registry::layouts, matLayout, [&](Layout& layout) {
    switch (attr) {
      case CUBLASLT_MATRIX_LAYOUT_TYPE:
        return read_value(buf, sizeInBytes, layout.type) ? CUBLAS_STATUS_SUCCESS
                                                         : CUBLAS_STATUS_INVALID_VALUE;
      case CUBLASLT_MATRIX_LAYOUT_ORDER: {
        int32_t order = 0;
        if (!read_value(buf, sizeInBytes, order) || order < CUBLASLT_ORDER_COL ||
            order > CUBLASLT_ORDER_COL32_2R_4R4)
          return CUBLAS_STATUS_INVALID_VALUE;
        layout.order = order;
        return CUBLAS_STATUS_SUCCESS;
      }
      case CUBLASLT_MATRIX_LAYOUT_ROWS:
        return read_value(buf, sizeInBytes, layout.rows) ? CUBLAS_STATUS_SUCCESS
                                                         : CUBLAS_STATUS_INVALID_VALUE;
      case CUBLASLT_MATRIX_LAYOUT_COLS:
        return read_value(buf, sizeInBytes, layout.cols) ? CUBLAS_STATUS_SUCCESS
                                                         : CUBLAS_STATUS_INVALID_VALUE;
      case CUBLASLT_MATRIX_LAYOUT_LD: {
        int64_t ld = 0;
        if (!read_value(buf, sizeInBytes, ld) || ld < 0) return CUBLAS_STATUS_INVALID_VALUE;
        layout.ld = ld;
        return CUBLAS_STATUS_SUCCESS;
      }
      case CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT: {
        int32_t count = 0;
        if (!read_value(buf, sizeInBytes, count) || count < 1) return CUBLAS_STATUS_INVALID_VALUE;
        layout.batch_count = count;
        return CUBLAS_STATUS_SUCCESS;
      }
      case CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET:
        return read_value(buf, sizeInBytes, layout.batch_stride) ? CUBLAS_STATUS_SUCCESS
                                                                 : CUBLAS_STATUS_INVALID_VALUE;
      default:
        return CUBLAS_STATUS_INVALID_VALUE;  // not modelled here
    }
  });
}

cublasStatus_t cublasLtMatmulPreferenceCreate(cublasLtMatmulPreference_t* pref) {
  HOSTGPU_STANDIN_ENTRY(cublasStatus_t);
  if (pref == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  Preference* created = nullptr;
  const cublasStatus_t status =
      create(&Registry::preferences, new (std::nothrow) Preference(), &created);
  if (status == CUBLAS_STATUS_SUCCESS)
    *pref = reinterpret_cast<cublasLtMatmulPreference_t>(created);
  return status;
}

cublasStatus_t cublasLtMatmulPreferenceDestroy(cublasLtMatmulPreference_t pref) {
  HOSTGPU_STANDIN_ENTRY(cublasStatus_t);
  return destroy(&Registry::preferences, reinterpret_cast<Preference*>(pref));
}

cublasStatus_t cublasLtMatmulPreferenceSetAttribute(cublasLtMatmulPreference_t pref,
                                                    cublasLtMatmulPreferenceAttributes_t attr,
                                                    const void* buf, size_t sizeInBytes) {
  HOSTGPU_STANDIN_ENTRY(cublasStatus_t);
  return set_attribute<Preference>(&Registry::preferences, pref, [&](Preference& preference) {
    bool ok = false;
    switch (attr) {
      case CUBLASLT_MATMUL_PREF_SEARCH_MODE:
        ok = read_value(buf, sizeInBytes, preference.search_mode);
        break;
      case CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES:
        ok = read_value(buf, sizeInBytes, preference.max_workspace);
        break;
      case CUBLASLT_MATMUL_PREF_REDUCTION_SCHEME_MASK:
        ok = read_value(buf, sizeInBytes, preference.reduction_mask);
        break;
      case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES:
      case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES:
      case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES:
      case CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES: {
        uint32_t bytes = 0;
        // a power of two
        ok = read_value(buf, sizeInBytes, bytes) && bytes != 0 && (bytes & (bytes - 1)) == 0;
        if (ok) preference.min_alignment[attr - CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES] = bytes;
        break;
      }
      case CUBLASLT_MATMUL_PREF_MAX_WAVES_COUNT:
        ok = read_value(buf, sizeInBytes, preference.max_waves);
        break;
      case CUBLASLT_MATMUL_PREF_IMPL_MASK:
        ok = read_value(buf, sizeInBytes, preference.impl_mask);
        break;
      default:
        break;  // not modelled here
    }
    return ok ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_INVALID_VALUE;
  });
}

cublasStatus_t cublasLtMatmulAlgoGetHeuristic(
    cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t operationDesc, cublasLtMatrixLayout_t Adesc,
    cublasLtMatrixLayout_t Bdesc, cublasLtMatrixLayout_t Cdesc, cublasLtMatrixLayout_t Ddesc,
    cublasLtMatmulPreference_t preference, int requestedAlgoCount,
    cublasLtMatmulHeuristicResult_t heuristicResultsArray[], int* returnAlgoCount) {
  std::optional<int64_t> reported;
  auto injection = hostgpu::enter_call("cublasLtMatmulAlgoGetHeuristic");
  // "row_order": the injection refuses only problems with a ROW-order operand; others are
  // answered as usual (the injection is used up either way).
  if (injection && injection->details.count("row_order") != 0) {
    Problem probe;
    const bool row_order =
        snapshot(lightHandle, operationDesc, Adesc, Bdesc, Cdesc, Ddesc, probe) ==
            CUBLAS_STATUS_SUCCESS &&
        (probe.a.order == CUBLASLT_ORDER_ROW || probe.b.order == CUBLASLT_ORDER_ROW ||
         probe.c.order == CUBLASLT_ORDER_ROW || probe.d.order == CUBLASLT_ORDER_ROW);
    if (!row_order) injection.reset();
  }
  if (injection) {
    const auto returned = injection->details.find("returned");
    if (returned != injection->details.end()) reported = returned->second;
    if (injection->status != CUBLAS_STATUS_SUCCESS || !reported.has_value()) {
      if (reported.has_value() && returnAlgoCount != nullptr)
        *returnAlgoCount = static_cast<int>(*reported);
      return static_cast<cublasStatus_t>(injection->status);
    }
  }
  if (requestedAlgoCount <= 0 || heuristicResultsArray == nullptr || returnAlgoCount == nullptr)
    return CUBLAS_STATUS_INVALID_VALUE;
  Problem problem;
  const cublasStatus_t status =
      snapshot(lightHandle, operationDesc, Adesc, Bdesc, Cdesc, Ddesc, problem);
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  Preference chosen_preference;
  {
    Registry& r = registry();
    const hostgpu::internal::InvisibleLock lock(r.mutex);
    if (r.preferences.count(preference) == 0) return CUBLAS_STATUS_INVALID_VALUE;
    chosen_preference = *reinterpret_cast<const Preference*>(preference);
  }
  const int count = reported.has_value() ? static_cast<int>(*reported) : 1;
  if (count >= 1) {
    cublasLtMatmulHeuristicResult_t result{};
    const Algo algo = choose(problem, chosen_preference);
    result.algo = encode(algo);
    result.workspaceSize = algo.workspace;
    result.state = CUBLAS_STATUS_SUCCESS;
    result.wavesCount = 1.0f;
    heuristicResultsArray[0] = result;
  }
  *returnAlgoCount = count < 1 ? 0 : 1;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmul(cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t computeDesc,
                              const void* alpha, const void* A, cublasLtMatrixLayout_t Adesc,
                              const void* B, cublasLtMatrixLayout_t Bdesc, const void* beta,
                              const void* C, cublasLtMatrixLayout_t Cdesc, void* D,
                              cublasLtMatrixLayout_t Ddesc, const cublasLtMatmulAlgo_t* algo,
                              void* workspace, size_t workspaceSizeInBytes, cudaStream_t stream) {
  HOSTGPU_STANDIN_ENTRY(cublasStatus_t);
  if (alpha == nullptr || beta == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  Problem p;
  cublasStatus_t status = snapshot(lightHandle, computeDesc, Adesc, Bdesc, Cdesc, Ddesc, p);
  if (status != CUBLAS_STATUS_SUCCESS) return status;

  // Without an algorithm the library asks its heuristic with default preferences.
  Algo chosen;
  if (algo == nullptr) {
    Preference defaults;
    defaults.max_workspace = workspaceSizeInBytes;
    chosen = choose(p, defaults);
  } else {
    const auto decoded = decode(*algo);
    if (!decoded) return CUBLAS_STATUS_INVALID_VALUE;
    chosen = *decoded;
    if (chosen.m != p.m || chosen.n != p.n || chosen.k != p.k || chosen.type != p.d.type ||
        chosen.epilogue != p.desc.epilogue)
      return CUBLAS_STATUS_NOT_SUPPORTED;
  }

  float alpha_value, beta_value;
  std::memcpy(&alpha_value, alpha, sizeof(float));
  std::memcpy(&beta_value, beta, sizeof(float));
  const bool with_bias = p.desc.epilogue == CUBLASLT_EPILOGUE_BIAS;
  const bool reads_c = beta_value != 0.0f;

  // Operands less aligned than the algorithm assumes: the kernels would fault.
  const void* operands[5] = {A, B, C, D, with_bias ? p.desc.bias : nullptr};
  for (int i = 0; i < 5; ++i) {
    if (alignment_of(operands[i]) < chosen.alignment[i]) return CUBLAS_STATUS_NOT_SUPPORTED;
  }
  if (workspaceSizeInBytes < chosen.workspace) return CUBLAS_STATUS_INVALID_VALUE;
  if (chosen.workspace > 0 && (workspace == nullptr || alignment_of(workspace) < sizeof(float)))
    return CUBLAS_STATUS_INVALID_VALUE;
  // In place (C is D) needs identical layouts.
  if (C == D && reads_c && (p.c.order != p.d.order || p.c.ld != p.d.ld || p.c.type != p.d.type))
    return CUBLAS_STATUS_INVALID_VALUE;
  if (p.m > 0 && p.n > 0) {
    if (D == nullptr || (p.k > 0 && (A == nullptr || B == nullptr)) || (reads_c && C == nullptr))
      return CUBLAS_STATUS_INVALID_VALUE;
  }

  // The work as the stream runs it, holding copies of the description and the scalars, as the
  // library's enqueued kernels do: a captured matmul needs neither the handle nor the
  // descriptors at replay, only the memory it was given.
  const int device = hostgpu::current_device();
  // A faulted device runs nothing more.
  if (hostgpu::internal::sticky_error(device) != cudaSuccess) return CUBLAS_STATUS_EXECUTION_FAILED;
  float* const accumulators = chosen.workspace > 0 ? static_cast<float*>(workspace) : nullptr;
  auto work = [p, alpha_value, beta_value, A, B, C, D, accumulators, device, stream] {
    const hostgpu::internal::OnStream in_order(device, stream);
    declare_operands(in_order, p, beta_value != 0.0f, A, B, C, D, accumulators);
    run(p, alpha_value, beta_value, A, B, C, D, accumulators);
    // in the launch log, so that tests see where the work went
    hostgpu::internal::append_launch(hostgpu::LaunchRecord{
        "cublasLtMatmul", dim3(1), dim3(1), 0, reinterpret_cast<std::intptr_t>(stream), device});
  };
  try {
    if (!hostgpu::internal::record_if_capturing(device, stream, work)) work();
  } catch (const std::bad_alloc&) {
    return CUBLAS_STATUS_ALLOC_FAILED;
  }
  return CUBLAS_STATUS_SUCCESS;
}

}  // extern "C"

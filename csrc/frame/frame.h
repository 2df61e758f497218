// The call path every operator module shares: input checks, device guard, current stream,
// kernel launch and launch check, plus the few device-side helpers whose behaviour the
// emulated build must observe (vector accesses, dynamic shared memory, device assertions).
//
// Operator sources read the same in both builds. Only this header knows which one it is in:
// nvcc builds the product for the GPU; g++ with VELKOR_EMULATED builds the same source
// against the CPU emulator in emulator/.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <ATen/core/Tensor.h>
#include <c10/cuda/CUDAException.h>
#include <c10/util/Exception.h>
#include <torch/csrc/utils/pybind.h>

#include <cuda_runtime.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#ifdef VELKOR_EMULATED
#include <hostgpu/control.h>
#include <hostgpu/device.h>
// Shared variables are declared with VELKOR_SHARED, which the emulator checks.
#undef __shared__
#define __shared__ static_assert(false, "declare shared variables with VELKOR_SHARED(type, name)");
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>
#endif

// One input check: a condition on tensor metadata and a fixed message, reported from the
// enclosing function (check_inputs) through PyTorch's check failure.
#define VELKOR_CHECK(cond, message)                                                        \
  do {                                                                                     \
    if (C10_UNLIKELY(!(cond))) {                                                           \
      ::c10::detail::torchCheckFail(__func__, __FILE__, static_cast<uint32_t>(__LINE__),   \
                                    (message));                                            \
    }                                                                                      \
  } while (0)

// A failure after the checks, reported from the enclosing function.
#define VELKOR_FAIL(message)                                                               \
  ::c10::detail::torchCheckFail(__func__, __FILE__, static_cast<uint32_t>(__LINE__),       \
                                std::string(message))

// Asynchronous launch on `stream`:
//   VELKOR_LAUNCH(grid, block, shared_bytes, stream, kernel<8, VEC>)(arguments...);
// The kernel comes last because its template argument list may contain commas.
#ifdef VELKOR_EMULATED
#define VELKOR_LAUNCH(grid, block, shared_bytes, stream, ...) \
  ::hostgpu::launch<__VA_ARGS__>((grid), (block), (shared_bytes), (stream))
#else
#define VELKOR_LAUNCH(grid, block, shared_bytes, stream, ...) \
  __VA_ARGS__<<<(grid), (block), (shared_bytes), (stream)>>>
#endif

// A CUDA status raised as PyTorch's CUDA error, attributed to `function`. PyTorch's
// device-side assertion report asks the real runtime for devices, which the emulator has not.
#ifdef VELKOR_EMULATED
#define VELKOR_WITH_DEVICE_ASSERTIONS false
#else
#define VELKOR_WITH_DEVICE_ASSERTIONS true
#endif
// PyTorch's check clears the runtime's last error before it throws; in the emulated build that
// reaches the real runtime, not the emulator's, so the frame clears the emulator's itself.
#ifdef VELKOR_EMULATED
#define VELKOR_CLEAR_LAST_ERROR() ::hostgpu::set_thread_last_error(cudaSuccess)
#else
#define VELKOR_CLEAR_LAST_ERROR() ((void)0)
#endif
#define VELKOR_CUDA_CHECK(status, function)                                                \
  do {                                                                                     \
    const auto velkor_status_ = static_cast<int32_t>(status);                              \
    if (velkor_status_ != 0) VELKOR_CLEAR_LAST_ERROR();                                    \
    ::c10::cuda::c10_cuda_check_implementation(velkor_status_, __FILE__, (function),       \
                                               static_cast<uint32_t>(__LINE__),            \
                                               VELKOR_WITH_DEVICE_ASSERTIONS);             \
  } while (0)

// Launch check: the last CUDA error, pending faults included.
#define VELKOR_LAUNCH_CHECK(function) VELKOR_CUDA_CHECK(cudaGetLastError(), (function))

// A block-scope static shared variable: `VELKOR_SHARED(float[32], partial);` declares what
// `__shared__ float partial[32];` does. The emulated build gives every block fresh instances
// between red zones, and its sanitizer builds check each access's bounds and initialisation.
#ifdef VELKOR_EMULATED
#define VELKOR_SHARED(type, name) HOSTGPU_SHARED(type, name)
#else
#define VELKOR_SHARED(type, name) __shared__ std::type_identity_t<type> name
#endif

// The dynamic shared array of a kernel family, declared once at namespace scope.
#ifdef VELKOR_EMULATED
#define VELKOR_DYNAMIC_SHARED(type, name) \
  [[maybe_unused]] constexpr ::hostgpu::dynamic_shared_array<type> name {}
#else
#define VELKOR_DYNAMIC_SHARED(type, name) extern __shared__ __align__(16) type name[]
#endif

// Device-side assertion, PyTorch's convention: the kernel traps and the launch reports
// "device-side assert triggered" at a later CUDA call.
#ifdef VELKOR_EMULATED
#define VELKOR_DEVICE_ASSERT(cond)                                                         \
  do {                                                                                     \
    if (!(cond)) ::hostgpu::device_assert_fail(#cond, __FILE__, __LINE__);                 \
  } while (0)
#else
#define VELKOR_DEVICE_ASSERT(cond) CUDA_KERNEL_ASSERT(cond)
#endif

namespace velkor {

#ifdef VELKOR_EMULATED
// Unqualified in kernel code, these are the device's (the emulator's models), not libm's:
// tanhf as built without fast-math, and max/min with the NaN handling of max.f32/min.f32.
using ::hostgpu::fmaxf;
using ::hostgpu::fminf;
using ::hostgpu::tanhf;
#endif

// Plain (coherent) vector load and store of one naturally aligned value: 4, 8 or 16 bytes.
template <typename V>
__device__ __forceinline__ V load_vector(const V* address) {
#ifdef VELKOR_EMULATED
  return ::hostgpu::load(address);
#else
  return *address;
#endif
}

template <typename V>
__device__ __forceinline__ void store_vector(V* address, const V& value) {
#ifdef VELKOR_EMULATED
  ::hostgpu::store(address, value);
#else
  *address = value;
#endif
}

namespace frame {

// Makes a tensor's device current for the rest of the call and restores the caller's
// device on every exit.
#ifdef VELKOR_EMULATED
class DeviceGuard {
 public:
  explicit DeviceGuard(const at::Device& device) {
    VELKOR_CUDA_CHECK(cudaGetDevice(&previous_), "DeviceGuard");
    if (device.has_index()) VELKOR_CUDA_CHECK(cudaSetDevice(device.index()), "DeviceGuard");
  }
  // As PyTorch's guard: a failure to switch back is not raised, and leaves no error behind.
  ~DeviceGuard() {
    if (cudaSetDevice(previous_) != cudaSuccess) VELKOR_CLEAR_LAST_ERROR();
  }
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;

 private:
  int previous_ = 0;
};

inline cudaStream_t current_stream() { return ::hostgpu::current_stream(); }
inline int64_t multiprocessor_count() { return ::hostgpu::multiprocessor_count(); }
#else
using DeviceGuard = c10::cuda::CUDAGuard;

inline cudaStream_t current_stream() { return c10::cuda::getCurrentCUDAStream().stream(); }
inline int64_t multiprocessor_count() {
  return at::cuda::getCurrentDeviceProperties()->multiProcessorCount;
}
#endif

// ---- cuBLASLt workspace ---------------------------------------------------------------------
// PyTorch's own cuBLASLt workspace for `stream` on the current device, and its size (constant
// in a process). PyTorch keeps one per stream, shares it with its own matmuls on that stream,
// takes it from the graph's private pool under capture and frees it itself; running out of
// memory raises PyTorch's OutOfMemoryError. The emulated build keeps host buffers per
// (device, stream) that live until exit.
struct BlasLtWorkspace {
  void* data;
  size_t bytes;
};

#ifdef VELKOR_EMULATED
inline BlasLtWorkspace blas_lt_workspace(cudaStream_t stream) {
  const ::hostgpu::BlasLtWorkspace workspace = ::hostgpu::blas_lt_workspace(stream);
  TORCH_CHECK_WITH(OutOfMemoryError, workspace.data != nullptr,
                   "CUDA out of memory. Tried to allocate ", workspace.bytes,
                   " bytes for the cuBLASLt workspace");
  return {workspace.data, workspace.bytes};
}
#else
inline BlasLtWorkspace blas_lt_workspace(cudaStream_t stream) {
  const c10::cuda::CUDAStream current = c10::cuda::getCurrentCUDAStream();
  if (current.stream() == stream) {
    return {at::cuda::getCUDABlasLtWorkspace(), at::cuda::getCUDABlasLtWorkspaceSize()};
  }
  c10::cuda::CUDAStreamGuard on_stream(
      c10::cuda::getStreamFromExternal(stream, current.device_index()));
  return {at::cuda::getCUDABlasLtWorkspace(), at::cuda::getCUDABlasLtWorkspaceSize()};
}
#endif
// ---- end of cuBLASLt workspace ---------------------------------------------------------------

// Byte range [begin, end) of a tensor's data, for overlap checks.
inline bool overlaps(const at::Tensor& a, const at::Tensor& b) {
  if (a.numel() == 0 || b.numel() == 0) return false;
  const auto a_begin = reinterpret_cast<uintptr_t>(a.data_ptr());
  const auto b_begin = reinterpret_cast<uintptr_t>(b.data_ptr());
  const auto a_end = a_begin + static_cast<uintptr_t>(a.numel() * a.element_size());
  const auto b_end = b_begin + static_cast<uintptr_t>(b.numel() * b.element_size());
  return a_begin < b_end && b_begin < a_end;
}

inline bool aligned(const void* address, uintptr_t bytes) {
  return reinterpret_cast<uintptr_t>(address) % bytes == 0;
}

}  // namespace frame
}  // namespace velkor

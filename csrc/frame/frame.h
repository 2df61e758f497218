// The vocabulary every operator module shares, in one place. A kernel.cu reads top to bottom:
// device helpers, kernels, launch and dispatch, input checks, binding; it uses, from here:
//
//   Input checks      TORCH_CHECK(cond, "x must be ...") — PyTorch's own, reported from the
//                     enclosing function with its file and line; TORCH_CHECK(false, message)
//                     for a failure after the checks.
//   CUDA statuses     VELKOR_CUDA_CHECK(expr) and, after the launches of a call,
//                     VELKOR_KERNEL_LAUNCH_CHECK(): PyTorch's C10_CUDA_CHECK and
//                     C10_CUDA_KERNEL_LAUNCH_CHECK(), kept as frame macros for one reason: the
//                     emulated build leaves out PyTorch's device-side assertion report (it asks
//                     the real runtime for devices, which the emulator replaces).
//   Launch            frame::launch<kernel<8, VEC>>(grid, block, shared_bytes, stream, args...):
//                     the kernel first, then the geometry, then one argument per kernel
//                     parameter, each converted to that parameter's type; a missing argument or
//                     a narrowing conversion does not compile, in either build.
//   Packed vectors    Packed<T, N>: N elements of T moved as one vector access of 4, 8 or 16
//                     bytes (or whole 16-byte accesses beyond that), aligned to
//                     Packed::ALIGNMENT = min(bytes, 16). Packed::load(p) (coherent),
//                     Packed::load_read_only(p) (the read-only path, for data nothing writes
//                     while the kernel runs), v.store(p); load(base, i) / store(base, i) for
//                     vector i of an array; v[i] / v.set(i, x) for elements, v.pair(i) /
//                     v.set_pair(i, p) for pairs as __half2 / __nv_bfloat162. The only way
//                     kernels move more than one element of global memory at a time; a
//                     misaligned vector faults on the GPU and in the emulated build alike
//                     ("misaligned address"). frame::copy_async(&shared[i], base, i) copies a
//                     16-byte vector straight into shared memory, frame::wait_async_copies()
//                     waits for the thread's copies.
//   Device math       fmaxf, fminf, tanhf, rsqrtf written unqualified are the device's. A
//                     qualified std::fmaxf or ::fmaxf would be the host library's in the
//                     emulated build (another NaN rule), so it does not compile there.
//   Shared memory     VELKOR_SHARED(type, name) for a block-scope static shared variable (plain
//                     __shared__ does not compile in the emulated build, which gives every
//                     block fresh, checked instances); VELKOR_DYNAMIC_SHARED(type, name)
//                     declares a kernel family's dynamic shared array once, at namespace scope.
//   Device assertion  VELKOR_DEVICE_ASSERT(cond): PyTorch's CUDA_KERNEL_ASSERT; the launch
//                     check raises "device-side assert triggered".
//   Host helpers      frame::DeviceGuard, frame::current_stream(), frame::multiprocessor_count(),
//                     frame::overlaps(a, b), frame::aligned(address, bytes).
//
// Operator sources read the same in both builds. Only this header knows which one it is in:
// nvcc builds the product for the GPU; g++ with VELKOR_EMULATED builds the same source
// against the CPU emulator in emulator/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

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

// ---- CUDA status checks --------------------------------------------------------------------

// In the device build these are PyTorch's C10_CUDA_CHECK. The emulated build leaves out the
// device-side assertion report (it asks the real runtime for devices, which the emulator has
// not) and clears the emulator's last error itself: PyTorch's check clears the real runtime's.
#ifdef VELKOR_EMULATED
#define VELKOR_CLEAR_LAST_ERROR() ::hostgpu::set_thread_last_error(cudaSuccess)
#define VELKOR_CUDA_CHECK(EXPR)                                                            \
  do {                                                                                     \
    const cudaError_t velkor_status_ = (EXPR);                                             \
    if (velkor_status_ != cudaSuccess) VELKOR_CLEAR_LAST_ERROR();                          \
    ::c10::cuda::c10_cuda_check_implementation(static_cast<int32_t>(velkor_status_),       \
                                               __FILE__, __func__,                         \
                                               static_cast<uint32_t>(__LINE__), false);    \
  } while (0)
#else
#define VELKOR_CLEAR_LAST_ERROR() ((void)0)
#define VELKOR_CUDA_CHECK(EXPR) C10_CUDA_CHECK(EXPR)
#endif

// The last CUDA error, a fault left pending by a launch included.
#define VELKOR_KERNEL_LAUNCH_CHECK() VELKOR_CUDA_CHECK(cudaGetLastError())

// ---- device side: shared memory, assertions ------------------------------------------------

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

// ---- device math -----------------------------------------------------------------------------

#ifdef VELKOR_EMULATED
// In the emulated build fmaxf, fminf and tanhf are the emulator's models of the device's
// max.f32 / min.f32 (a NaN operand loses) and of tanhf as built without fast-math. They are
// macros so that only the unqualified spelling names them: std::fmaxf or ::fmaxf, which
// would be the host library's, becomes std::device_fmaxf or ::device_fmaxf and does not
// compile. rsqrtf has no host counterpart to confuse it with.
namespace velkor {
inline float device_fmaxf(float a, float b) noexcept { return ::hostgpu::fmaxf(a, b); }
inline float device_fminf(float a, float b) noexcept { return ::hostgpu::fminf(a, b); }
inline float device_tanhf(float x) noexcept { return ::hostgpu::tanhf(x); }
}  // namespace velkor
#define fmaxf(...) device_fmaxf(__VA_ARGS__)
#define fminf(...) device_fminf(__VA_ARGS__)
#define tanhf(...) device_tanhf(__VA_ARGS__)
#endif

namespace velkor {

// ---- packed vectors --------------------------------------------------------------------------

// The two-element type of a 16-bit float, as the paired intrinsics (__hmul2, ...) take it,
// and the trivially copyable type its bits pass through.
template <typename T>
struct PairTraits;

template <>
struct PairTraits<__half> {
  using Pair = __half2;
  using Raw = __half2_raw;
};

template <>
struct PairTraits<__nv_bfloat16> {
  using Pair = __nv_bfloat162;
  using Raw = __nv_bfloat162_raw;
};

template <typename T>
using PairOf = typename PairTraits<T>::Pair;

namespace detail {

// One access of BYTES bytes: its vector type and word w of it (w known at compile time).
template <int BYTES>
struct Access;

template <>
struct Access<4> {
  using Type = uint32_t;
  static __device__ __forceinline__ uint32_t word(const Type& v, int) { return v; }
  static __device__ __forceinline__ void set_word(Type& v, int, uint32_t x) { v = x; }
};

template <>
struct Access<8> {
  using Type = uint2;
  static __device__ __forceinline__ uint32_t word(const Type& v, int w) { return w == 0 ? v.x : v.y; }
  static __device__ __forceinline__ void set_word(Type& v, int w, uint32_t x) {
    if (w == 0) {
      v.x = x;
    } else {
      v.y = x;
    }
  }
};

template <>
struct Access<16> {
  using Type = uint4;
  static __device__ __forceinline__ uint32_t word(const Type& v, int w) {
    return w == 0 ? v.x : w == 1 ? v.y : w == 2 ? v.z : v.w;
  }
  static __device__ __forceinline__ void set_word(Type& v, int w, uint32_t x) {
    if (w == 0) {
      v.x = x;
    } else if (w == 1) {
      v.y = x;
    } else if (w == 2) {
      v.z = x;
    } else {
      v.w = x;
    }
  }
};

// The bits of `from` as a To of the same size (both trivially copyable).
template <typename To, typename From>
__device__ __forceinline__ To bit_cast(const From& from) {
  static_assert(sizeof(To) == sizeof(From), "same size");
  static_assert(std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>,
                "bits only");
  To to;
  memcpy(static_cast<void*>(&to), static_cast<const void*>(&from), sizeof(To));
  return to;
}

// One naturally aligned access; the emulated build faults on a misaligned one as the GPU does.
template <typename V>
__device__ __forceinline__ V load_access(const V* address) {
#ifdef VELKOR_EMULATED
  return ::hostgpu::load(address);
#else
  return *address;
#endif
}

template <typename V>
__device__ __forceinline__ void store_access(V* address, const V& value) {
#ifdef VELKOR_EMULATED
  ::hostgpu::store(address, value);
#else
  *address = value;
#endif
}

}  // namespace detail

// N elements of T in registers, moved between registers and memory as whole vectors: one
// access for 4, 8 or 16 bytes, consecutive 16-byte accesses for more. Element i sits at byte
// i * sizeof(T), as in memory. Element indices are meant to be known at compile time (unrolled
// loops), so that the selection of bits folds away.
template <typename T, int N>
struct alignas(sizeof(T) * N < 16 ? sizeof(T) * N : 16) Packed {
  static constexpr int BYTES = static_cast<int>(sizeof(T)) * N;
  // Every address a vector is loaded from or stored to must be a multiple of this.
  static constexpr int ALIGNMENT = BYTES < 16 ? BYTES : 16;
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "1-, 2- or 4-byte elements");
  static_assert(BYTES == 4 || BYTES == 8 || BYTES % 16 == 0, "4, 8 or a multiple of 16 bytes");
  static_assert(std::is_trivially_copyable_v<T>, "elements travel as bits");

 private:
  using Access = detail::Access<ALIGNMENT>;
  static constexpr int ACCESSES = BYTES / ALIGNMENT;
  static constexpr int WORDS_PER_ACCESS = ALIGNMENT / 4;
  static constexpr int PER_WORD = 4 / static_cast<int>(sizeof(T));
  static constexpr int ELEMENT_BITS = 8 * static_cast<int>(sizeof(T));
  using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
                                  std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>>;

 public:
  // The vector as it travels: one access value per access.
  typename Access::Type accesses[ACCESSES];

  // The vector at `base`, or vector `index` of an array of them that starts at `base`
  // (elements index * N to index * N + N - 1).

  // Coherent load: for memory the kernel itself may write.
  static __device__ __forceinline__ Packed load(const T* base, int64_t index = 0) {
    const auto* access = reinterpret_cast<const typename Access::Type*>(base) + index * ACCESSES;
    Packed packed;
#pragma unroll
    for (int a = 0; a < ACCESSES; ++a) packed.accesses[a] = detail::load_access(access + a);
    return packed;
  }

  // Through the read-only (non-coherent) path: for inputs nothing writes during the kernel.
  static __device__ __forceinline__ Packed load_read_only(const T* base, int64_t index = 0) {
    const auto* access = reinterpret_cast<const typename Access::Type*>(base) + index * ACCESSES;
    Packed packed;
#pragma unroll
    for (int a = 0; a < ACCESSES; ++a) packed.accesses[a] = __ldg(access + a);
    return packed;
  }

  __device__ __forceinline__ void store(T* base, int64_t index = 0) const {
    auto* access = reinterpret_cast<typename Access::Type*>(base) + index * ACCESSES;
#pragma unroll
    for (int a = 0; a < ACCESSES; ++a) detail::store_access(access + a, accesses[a]);
  }

  // 32-bit word w of the vector (bytes 4w to 4w + 3).
  __device__ __forceinline__ uint32_t word(int w) const {
    return Access::word(accesses[w / WORDS_PER_ACCESS], w % WORDS_PER_ACCESS);
  }

  __device__ __forceinline__ void set_word(int w, uint32_t value) {
    Access::set_word(accesses[w / WORDS_PER_ACCESS], w % WORDS_PER_ACCESS, value);
  }

  __device__ __forceinline__ T operator[](int i) const {
    const uint32_t bits = word(i / PER_WORD) >> (ELEMENT_BITS * (i % PER_WORD));
    return detail::bit_cast<T>(static_cast<Bits>(bits));
  }

  __device__ __forceinline__ void set(int i, T value) {
    const int shift = ELEMENT_BITS * (i % PER_WORD);
    const uint32_t mask = static_cast<uint32_t>(static_cast<Bits>(~0u)) << shift;
    const uint32_t bits = detail::bit_cast<Bits>(value);
    set_word(i / PER_WORD, (word(i / PER_WORD) & ~mask) | bits << shift);
  }

  // Elements 2i and 2i + 1 as one pair, of the type PairOf<T> (16-bit float types only).
  __device__ __forceinline__ auto pair(int i) const {
    using Traits = PairTraits<T>;
    return typename Traits::Pair(detail::bit_cast<typename Traits::Raw>(word(i)));
  }

  template <typename Pair>
  __device__ __forceinline__ void set_pair(int i, const Pair& pair) {
    static_assert(std::is_same_v<Pair, PairOf<T>>, "a pair of this vector's element type");
    set_word(i, detail::bit_cast<uint32_t>(static_cast<typename PairTraits<T>::Raw>(pair)));
  }
};

namespace frame {

// ---- asynchronous copies into shared memory ----------------------------------------------------

// copy_async(dst, base, i): vector i of the array at `base` in global memory (an input nothing
// writes while the kernel runs) copied into shared memory at `dst` without passing through
// registers (cp.async.cg on the GPU, sm_80 and later), so that a thread can have every copy of
// its share in flight at once; wait_async_copies(): every copy the thread has issued has
// landed. A thread may then read what it copied itself; what other threads copied needs a
// barrier after their waits. The emulated build copies at once and waits for nothing.
template <typename T, int N>
__device__ __forceinline__ void copy_async(Packed<T, N>* dst, const T* base, int64_t index = 0) {
  static_assert(Packed<T, N>::BYTES == 16, "one 16-byte copy");
#ifdef VELKOR_EMULATED
  *dst = Packed<T, N>::load_read_only(base, index);
#else
  const T* source = base + index * N;
  const auto shared_address = static_cast<unsigned>(__cvta_generic_to_shared(dst));
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16;\n" ::"r"(shared_address), "l"(source)
               : "memory");
#endif
}

__device__ __forceinline__ void wait_async_copies() {
#ifndef VELKOR_EMULATED
  asm volatile("cp.async.wait_all;\n" ::: "memory");
#endif
}

// ---- launch ----------------------------------------------------------------------------------

namespace detail {

// An argument passes as a kernel parameter when it converts without narrowing.
template <typename Parameter, typename Argument>
concept PassesAs = requires(Argument&& argument) {
  Parameter{static_cast<Argument&&>(argument)};
};

template <auto Kernel, typename... Parameters, typename... Arguments>
void launch_with(void (*)(Parameters...), dim3 grid, dim3 block, std::size_t shared_bytes,
                 cudaStream_t stream, Arguments&&... arguments) {
  static_assert(sizeof...(Arguments) == sizeof...(Parameters),
                "a launch passes one argument per kernel parameter");
  if constexpr (sizeof...(Arguments) == sizeof...(Parameters)) {
    static_assert((PassesAs<Parameters, Arguments> && ...),
                  "every argument must convert to its kernel parameter without narrowing");
#ifdef VELKOR_EMULATED
    ::hostgpu::launch<Kernel>(grid, block, shared_bytes, stream)(
        static_cast<Parameters>(std::forward<Arguments>(arguments))...);
#else
    Kernel<<<grid, block, shared_bytes, stream>>>(
        static_cast<Parameters>(std::forward<Arguments>(arguments))...);
#endif
  }
}

}  // namespace detail

// Asynchronous launch of Kernel on `stream`, as Kernel<<<grid, block, shared_bytes, stream>>>
// would. The kernel is a template argument so that the emulated build records its name, with
// its template arguments as written, in the launch log.
template <auto Kernel, typename... Arguments>
void launch(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
            Arguments&&... arguments) {
  detail::launch_with<Kernel>(Kernel, grid, block, shared_bytes, stream,
                              std::forward<Arguments>(arguments)...);
}

// ---- host helpers ----------------------------------------------------------------------------

// Makes a tensor's device current for the rest of the call and restores the caller's
// device on every exit.
#ifdef VELKOR_EMULATED
class DeviceGuard {
 public:
  explicit DeviceGuard(const at::Device& device) {
    VELKOR_CUDA_CHECK(cudaGetDevice(&previous_));
    if (device.has_index()) VELKOR_CUDA_CHECK(cudaSetDevice(device.index()));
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

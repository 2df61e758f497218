// What kernel code compiled for the emulator sees in place of the GPU: thread coordinates,
// barriers, warp shuffles, read-only and vector accesses that fault when misaligned,
// per-block shared memory, the approximate math instructions, and the launch itself.
//
// A launch runs on the calling host thread: block after block, each block's threads as
// fibers on that one thread. Warp shuffles are rendezvous of the lanes they name (exchanging
// values, ordering no memory); block barriers count arrivals. Misbehaviour (a misaligned vector access, a shuffle naming an
// exited lane, threads waiting at different barriers, a failed device assertion) aborts the
// launch and becomes the pending device error that cudaGetLastError reports.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <source_location>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <cuda_runtime.h>

namespace hostgpu {

// ---- the running thread ---------------------------------------------------------------
const uint3& thread_index() noexcept;
const uint3& block_index() noexcept;
const dim3& block_dim() noexcept;
const dim3& grid_dim() noexcept;

// Aborts the running launch; `error` becomes the pending device error.
[[noreturn]] void fault(cudaError_t error, const char* what);
[[noreturn]] void device_assert_fail(const char* expression, const char* file, unsigned line);

// Block barrier; every thread of the block that has not exited must reach the same one.
void sync_block(const std::source_location& where);
// Warp barrier over the lanes of `mask`.
void sync_warp(unsigned mask);

enum class ShuffleKind { index, up, down, bfly };
// Exchanges `bytes` bytes (at most 16) among the lanes of `mask`, which must all take part
// with the same kind, mask, width and clamp. Source lanes follow shfl.sync: the segment is
// `width` lanes (a power of two); a lane whose source lies past the segment's last lane
// (`clamp` within the segment; -1: the segment's end, or its start for `up`) gets its own
// value back; a source lane that has exited or is not in `mask` is a fault.
void shuffle(ShuffleKind kind, unsigned mask, const void* value, void* result, std::size_t bytes,
             int operand, int width, int clamp = -1);

// The dynamic shared buffer of the running block and its size in bytes.
unsigned char* dynamic_shared_base() noexcept;
std::size_t dynamic_shared_bytes() noexcept;

// Faults with cudaErrorMisalignedAddress unless `address` is a multiple of `alignment`.
void check_alignment(const void* address, std::size_t alignment, const char* access);

// A load through the read-only path (__ldg, ld.global.nc) of `bytes` bytes at `address`:
// faults if any of them was written earlier in the running launch, by any thread, as the
// read-only path may return the value from before the write. Only the sanitizer builds see
// the writes (every other build passes).
void check_read_only(const void* address, std::size_t bytes);

template <typename T>
constexpr std::size_t natural_alignment() {
  std::size_t a = 1;
  while (a < 16 && sizeof(T) % (a * 2) == 0) a *= 2;
  return a;
}

// Traffic counters of the running launch (global_load_bytes, global_store_bytes in its
// launch-log entry): `bytes` moved by one access at `address`. Counts only global memory: an
// address on the thread's stack, in shared memory or outside a kernel is left out. Every build
// calls it from load/store below (the frame's vector and read-only paths); the sanitizer builds
// call it from their access callbacks instead, for every access (emulator/src/kernel_checks.cpp).
void count_global_access(const void* address, std::size_t bytes, bool is_store) noexcept;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAccessCallbacksCount = true;
#else
constexpr bool kAccessCallbacksCount = false;
#endif

template <typename T>
T load(const T* address) {
  check_alignment(address, natural_alignment<T>(), "load");
  if constexpr (!kAccessCallbacksCount) count_global_access(address, sizeof(T), false);
  T value;
  std::memcpy(&value, address, sizeof(T));
  return value;
}

template <typename T>
void store(T* address, const T& value) {
  check_alignment(address, natural_alignment<T>(), "store");
  if constexpr (!kAccessCallbacksCount) count_global_access(address, sizeof(T), true);
  std::memcpy(address, &value, sizeof(T));
}

// Block-scope static shared variables: `HOSTGPU_SHARED(float[32], partial);` declares `partial`
// as `__shared__ float partial[32];` does. Every block gets fresh instances, placed in its
// shared memory between red zones on first use; their bytes count as never written.
struct SharedSite {
  const char* name;
};
void* static_shared(const SharedSite& site, std::size_t bytes, std::size_t alignment);

#define HOSTGPU_SHARED(type, name)                                                              \
  static constexpr ::hostgpu::SharedSite name##_shared_site_{#name};                           \
  std::type_identity_t<type>& name = *static_cast<std::type_identity_t<type>*>(                 \
      ::hostgpu::static_shared(name##_shared_site_, sizeof(type), alignof(type)))

// The dynamic shared array of a kernel, indexed like `extern __shared__ T name[]`.
template <typename T>
struct dynamic_shared_array {
  T& operator[](std::size_t i) const {
    if ((i + 1) * sizeof(T) > dynamic_shared_bytes())
      fault(cudaErrorIllegalAddress, "dynamic shared memory index out of range");
    return reinterpret_cast<T*>(dynamic_shared_base())[i];
  }
  operator T*() const { return reinterpret_cast<T*>(dynamic_shared_base()); }
};

// ---- approximate instructions ------------------------------------------------------------
// rsqrtf: 1/sqrt(x) evaluated in double precision and rounded to float (rsqrt(+0) = +inf,
// rsqrt(-0) = -inf, negative or NaN gives NaN, rsqrt(+inf) = +0).
float rsqrtf(float x) noexcept;
// tanhf as CUDA builds it without fast-math; ex2.approx and rcp.approx modelled as the
// correctly rounded exp2 and reciprocal.
float tanhf(float x) noexcept;

// fmaxf / fminf as the device's max.f32 / min.f32: a NaN operand yields the other operand,
// signalling or quiet alike (glibc's fmaxf returns NaN for a signalling one, and a bf16 NaN
// such as 0x7F81 widens to a signalling float NaN); two NaNs yield the canonical NaN
// 0x7FFFFFFF; -0 orders below +0.
inline float fmaxf(float a, float b) noexcept {
  if (a != a) return b != b ? std::bit_cast<float>(0x7fffffffu) : b;
  if (b != b) return a;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
inline float fminf(float a, float b) noexcept {
  if (a != a) return b != b ? std::bit_cast<float>(0x7fffffffu) : b;
  if (b != b) return a;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

// ---- host side: current device and stream, launches ----------------------------------------
cudaStream_t current_stream();       // the calling thread's current stream on its current device
int multiprocessor_count();          // of the calling thread's current device

// One kernel parameter's bytes, as the kernel receives it (for the PTX execution mode).
struct KernelArgument {
  const void* data;
  std::size_t bytes;
};

// Runs `body(parameters)` once per thread of the grid; `name` is recorded in the launch log.
// On a capturing stream the launch is recorded instead, keeping `parameters` for the replay.
// `arguments` point into `parameters`, one per kernel parameter.
void run_launch(const char* name, dim3 grid, dim3 block, std::size_t shared_bytes,
                cudaStream_t stream, void (*body)(void*), std::shared_ptr<void> parameters,
                std::vector<KernelArgument> arguments = {});

namespace detail {
// "velkor::{anonymous}::kernel<8, 16>" -> "kernel<8, 16>"
const char* kernel_name(const char* pretty_function);

template <auto Kernel>
const char* name_of() {
  static const char* name = kernel_name(__PRETTY_FUNCTION__);
  return name;
}

// A thread's copy of the launch's parameters, made unseen by the sanitizers' access callbacks:
// parameters are not global memory, and must not count as such.
template <typename Parameters>
__attribute__((no_sanitize("address", "thread"))) Parameters parameters_on_stack(const void* p) {
  alignas(Parameters) unsigned char bytes[sizeof(Parameters)];
  __builtin_memcpy(bytes, p, sizeof(Parameters));
  return *std::launder(reinterpret_cast<Parameters*>(bytes));
}
}  // namespace detail

template <auto Kernel>
class Launch {
 public:
  Launch(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream)
      : grid_(grid), block_(block), shared_bytes_(shared_bytes), stream_(stream) {}

  template <typename... Args>
  void operator()(Args&&... args) const {
    // Kernel parameters are copies, as on the device (and live as long as a graph needs them).
    using Parameters = std::tuple<std::decay_t<Args>...>;
    auto parameters = std::make_shared<Parameters>(std::forward<Args>(args)...);
    std::vector<KernelArgument> arguments = std::apply(
        [](const auto&... a) { return std::vector<KernelArgument>{KernelArgument{&a, sizeof(a)}...}; },
        *parameters);
    run_launch(detail::name_of<Kernel>(), grid_, block_, shared_bytes_, stream_,
               [](void* p) { std::apply(Kernel, detail::parameters_on_stack<Parameters>(p)); },
               std::move(parameters), std::move(arguments));
  }

 private:
  dim3 grid_, block_;
  std::size_t shared_bytes_;
  cudaStream_t stream_;
};

template <auto Kernel>
Launch<Kernel> launch(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream) {
  return Launch<Kernel>(grid, block, shared_bytes, stream);
}

}  // namespace hostgpu

// ---- CUDA's device vocabulary, as kernel code spells it ------------------------------------
#undef threadIdx
#undef blockIdx
#undef blockDim
#undef gridDim
#undef warpSize
#define threadIdx (::hostgpu::thread_index())
#define blockIdx (::hostgpu::block_index())
#define blockDim (::hostgpu::block_dim())
#define gridDim (::hostgpu::grid_dim())
#define warpSize 32

// Plain `__shared__`: one instance per host thread, kept from block to block and unchecked
// (ThreadSanitizer sees the blocks of a launch share it, and reports their accesses as races).
// Declare with HOSTGPU_SHARED instead for per-block instances and the shared-memory checks.
#undef __shared__
#define __shared__ thread_local

inline void __syncthreads(const std::source_location where = std::source_location::current()) {
  ::hostgpu::sync_block(where);
}
inline void __syncwarp(unsigned mask = 0xffffffffu) { ::hostgpu::sync_warp(mask); }

template <typename T>
T __shfl_sync(unsigned mask, T value, int source_lane, int width = 32) {
  T result;
  ::hostgpu::shuffle(::hostgpu::ShuffleKind::index, mask, &value, &result, sizeof(T),
                     source_lane, width);
  return result;
}
template <typename T>
T __shfl_up_sync(unsigned mask, T value, unsigned delta, int width = 32) {
  T result;
  ::hostgpu::shuffle(::hostgpu::ShuffleKind::up, mask, &value, &result, sizeof(T),
                     static_cast<int>(delta), width);
  return result;
}
template <typename T>
T __shfl_down_sync(unsigned mask, T value, unsigned delta, int width = 32) {
  T result;
  ::hostgpu::shuffle(::hostgpu::ShuffleKind::down, mask, &value, &result, sizeof(T),
                     static_cast<int>(delta), width);
  return result;
}
template <typename T>
T __shfl_xor_sync(unsigned mask, T value, int lane_mask, int width = 32) {
  T result;
  ::hostgpu::shuffle(::hostgpu::ShuffleKind::bfly, mask, &value, &result, sizeof(T), lane_mask,
                     width);
  return result;
}

// Read-only data path: a naturally aligned load. The sanitizer builds also fault when it reads
// a byte the launch has written (hostgpu::check_read_only).
template <typename T>
T __ldg(const T* address) {
  const T value = ::hostgpu::load(address);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  ::hostgpu::check_read_only(address, sizeof(T));
#endif
  return value;
}

using ::hostgpu::rsqrtf;

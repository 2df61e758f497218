// Shared between the emulator's translation units; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <hostgpu/control.h>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
extern "C" void AnnotateIgnoreSyncBegin(const char* file, int line);
extern "C" void AnnotateIgnoreSyncEnd(const char* file, int line);
#endif

namespace hostgpu::internal {

// A lock on the emulator's own state that ThreadSanitizer does not see, as it does not see the
// real runtime's: it orders nothing between the caller's threads, so it cannot hide a race in
// the code that calls the runtime.
class InvisibleLock {
 public:
  explicit InvisibleLock(std::mutex& mutex) : mutex_(mutex) {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
#endif
    mutex_.lock();
  }
  ~InvisibleLock() {
    mutex_.unlock();
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
    __tsan_ignore_thread_end();
#endif
  }
  InvisibleLock(const InvisibleLock&) = delete;
  InvisibleLock& operator=(const InvisibleLock&) = delete;

 private:
  std::mutex& mutex_;
};

// Replaces the description that last_fault() returns.
void set_last_fault(std::string description);
// Appends to the launch log; returns the launch's serial number.
std::size_t append_launch(LaunchRecord record);
// Sets the PTX counts of the launch `append_launch` numbered `launch`, if it is still logged.
void set_launch_ptx_counts(std::size_t launch, std::map<std::string, std::int64_t> counts);

// Checks of the sanitizer builds (kernel_checks.cpp), called for every kernel access: a shared
// memory access outside every region, or a read of a byte no thread of the block has written,
// stops the thread with a fault; a write marks its bytes written.
void shared_access(const void* address, std::size_t bytes, bool write) noexcept;
// The addresses shared memory may have on any host thread (fixed for the process's lifetime).
std::pair<const void*, const void*> shared_range() noexcept;
// Records the fault and abandons the running simulated thread where it stands (for faults found
// where unwinding is impossible); outside a kernel, prints `what` and aborts the process.
[[noreturn]] void stop_thread(cudaError_t error, const char* what) noexcept;
// The fault that made `device` unusable until reset() (cudaSuccess: none), and recording one;
// the first fault stays.
cudaError_t sticky_error(int device);
void make_sticky(int device, cudaError_t error);
// The seed of the next launch's schedule; none without a schedule seed.
std::optional<std::uint64_t> launch_schedule_seed();
// Held while work runs on a stream: what is enqueued on one stream runs in order.
std::mutex& stream_lock(int device, cudaStream_t stream);
// Stream capture (capture.cpp). When `stream` of `device` captures, `work` is recorded to run
// at replay and the result is true; otherwise (and while a graph replays) false.
bool record_if_capturing(int device, cudaStream_t stream, std::function<void()> work);
// For a call that capture forbids: true, and every capture in progress invalidated, while any
// stream captures.
bool capture_forbids();
void reset_captures();

// ex2.approx.f32 and rcp.approx.f32 as the emulator models them (math.cpp), perturbation included.
float approximate_ex2(float x);
float approximate_rcp(float x);

}  // namespace hostgpu::internal

// The first statement of a runtime or library stand-in: counts the call under the function's
// own name and, when an injection is pending for it, returns the injected status.
#define HOSTGPU_STANDIN_ENTRY(status_type)                                          \
  if (auto injection_ = ::hostgpu::enter_call(__func__))                            \
  return static_cast<status_type>(injection_->status)

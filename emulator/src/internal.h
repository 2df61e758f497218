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
#include <sanitizer/tsan_interface.h>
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
// Appends to the launch log; returns the entry's serial number for record_traffic.
std::uint64_t append_launch(LaunchRecord record);
// Sets the traffic counts of the log entry `serial` (nothing if the log was cleared since).
void record_traffic(std::uint64_t serial, std::uint64_t load_bytes, std::uint64_t store_bytes);
// Sets the PTX counts of the log entry `serial` (nothing if the log was cleared since).
void set_launch_ptx_counts(std::uint64_t serial, std::map<std::string, std::int64_t> counts);

// Checks of the sanitizer builds (kernel_checks.cpp), called for every kernel access: a shared
// memory access outside every region, or a read of a byte no thread of the block has written,
// stops the thread with a fault; a write marks its bytes written.
void shared_access(const void* address, std::size_t bytes, bool write) noexcept;
// Every kernel store outside shared memory (sanitizer builds): records the bytes the running
// launch has written, for the read-only path's check (hostgpu::check_read_only).
void global_write(const void* address, std::size_t bytes) noexcept;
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

// ---- streams and the order of work (streams.cpp) ----------------------------------------------
// The work of one piece enqueued on a stream (a launch, a library call's work) runs while an
// OnStream is held: pieces of one stream run one at a time, in the order enqueued, whichever
// host thread enqueued them. Under ThreadSanitizer the piece also runs as the stream's own
// context, so that only what orders work on a GPU orders it: the enqueuing host thread's
// earlier work and the stream's earlier work come before it; the host thread is ordered after
// it only by a synchronisation call (host_waits_for_*), another stream only by an event.
class OnStream {
 public:
  OnStream(int device, cudaStream_t stream);
  ~OnStream();
  OnStream(const OnStream&) = delete;
  OnStream& operator=(const OnStream&) = delete;
  // The memory a piece of work other than a kernel reads or writes (a library's operands), as
  // ThreadSanitizer should see it: the stream's own accesses are otherwise the emulator's.
  void reads(const void* address, std::size_t bytes) const;
  void writes(void* address, std::size_t bytes) const;

 private:
  struct Stream* stream_;
  void* host_context_ = nullptr;
};
// The calling host thread is ordered after the work enqueued so far on one stream, on every
// stream of a device, or on every stream.
void host_waits_for_stream(int device, cudaStream_t stream);
void host_waits_for_device(int device);
void host_waits_for_all();

// ThreadSanitizer's view of an ordering: what the calling context did so far happens before
// whatever a later acquire_from(slot) caller does next (no-ops in the other builds).
#if defined(__SANITIZE_THREAD__)
inline void release_to(const void* slot) { __tsan_release(const_cast<void*>(slot)); }
inline void acquire_from(const void* slot) { __tsan_acquire(const_cast<void*>(slot)); }
#else
inline void release_to(const void*) {}
inline void acquire_from(const void*) {}
#endif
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

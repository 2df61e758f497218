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

// ---- what ThreadSanitizer sees -------------------------------------------------------------------
// Only what orders work on a GPU may order it for ThreadSanitizer: the emulator's own state and
// locks are invisible to it (as the real runtime's are), so that they cannot hide a race in the
// code that calls the runtime, nor between simulated threads.

// What the calling context did so far happens before whatever a later happens_after(slot) caller
// does next (no-ops in the other builds).
#if defined(__SANITIZE_THREAD__)
inline void happens_before(const void* slot) { __tsan_release(const_cast<void*>(slot)); }
inline void happens_after(const void* slot) { __tsan_acquire(const_cast<void*>(slot)); }
#else
inline void happens_before(const void*) {}
inline void happens_after(const void*) {}
#endif

// While one lives, ThreadSanitizer sees neither the memory accesses of the calling context (the
// emulator's own records) nor, with `Synchronisation::hidden`, the synchronisation it performs
// (the emulator's own locks). happens_before/happens_after stay visible under the default.
class Bookkeeping {
 public:
  enum class Synchronisation { seen, hidden };
  explicit Bookkeeping(Synchronisation synchronisation = Synchronisation::seen)
      : hides_synchronisation_(synchronisation == Synchronisation::hidden) {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
    if (hides_synchronisation_) AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
#endif
  }
  ~Bookkeeping() {
#if defined(__SANITIZE_THREAD__)
    if (hides_synchronisation_) AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
    __tsan_ignore_thread_end();
#endif
  }
  Bookkeeping(const Bookkeeping&) = delete;
  Bookkeeping& operator=(const Bookkeeping&) = delete;

 private:
  [[maybe_unused]] bool hides_synchronisation_;
};

// Every lock on the emulator's own state: ThreadSanitizer does not see it, nor what is done
// while it is held. lock_invisibly/unlock_invisibly are for a lock held across a change of
// context (internal::OnStream); each runs in the context that calls it.
inline void lock_invisibly(std::mutex& mutex) {
  const Bookkeeping unseen(Bookkeeping::Synchronisation::hidden);
  mutex.lock();
}
inline void unlock_invisibly(std::mutex& mutex) {
  const Bookkeeping unseen(Bookkeeping::Synchronisation::hidden);
  mutex.unlock();
}
class InvisibleLock {
 public:
  explicit InvisibleLock(std::mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~InvisibleLock() { mutex_.unlock(); }
  InvisibleLock(const InvisibleLock&) = delete;
  InvisibleLock& operator=(const InvisibleLock&) = delete;

 private:
  Bookkeeping unseen_{Bookkeeping::Synchronisation::hidden};  // constructed first, destroyed last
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

// The check of the sanitizer builds for every shared memory access of a kernel (kernel_checks.cpp
// and the PTX interpreter): an access outside every region, or a read of a byte no thread of the
// block has written, is a fault, which the caller raises (compiled code stops the thread where it
// stands, interpreted code throws as for any other fault); a write marks its bytes written.
struct AccessFault {
  cudaError_t error = cudaSuccess;  // none
  char what[300] = {};
};
AccessFault shared_access(const void* address, std::size_t bytes, bool write) noexcept;
// Every kernel store outside shared memory (sanitizer builds): records the bytes the running
// launch has written, for the read-only path's check (hostgpu::check_read_only).
void global_write(const void* address, std::size_t bytes) noexcept;
// The addresses shared memory may have on any host thread (fixed for the process's lifetime).
std::pair<const void*, const void*> shared_range() noexcept;
// Records the fault and abandons the running simulated thread where it stands (for faults found
// where unwinding is impossible); outside a kernel, prints `what` and aborts the process.
[[noreturn]] void stop_thread(cudaError_t error, const char* what) noexcept;
// The block barrier (hostgpu::sync_block) at a site of the kernel's code: `barrier` names the
// instruction in faults. Every thread of a block must wait at the same site (file, line,
// column): the barrier is aligned, as __syncthreads and bar.sync are.
void sync_block_at(const char* barrier, const char* file, unsigned line, unsigned column);
// The fault that made `device` unusable until reset() (cudaSuccess: none), and recording one;
// the first fault stays.
cudaError_t sticky_error(int device);
void make_sticky(int device, cudaError_t error);
// The seed of the next launch's schedule; none without a schedule seed.
std::optional<std::uint64_t> launch_schedule_seed();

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

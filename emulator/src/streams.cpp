// The order of work on streams (internal.h: OnStream, host_waits_for_*).
//
// A MODEL of CUDA's stream semantics as the CUDA Runtime API documents them (Stream
// Management, Event Management, and the programming guide's "Asynchronous Concurrent
// Execution"): work on one stream runs in the order it was enqueued; work on two streams is
// unordered unless an event or a synchronisation orders it; the host returns from an enqueue
// before the work runs and is ordered after it only by a synchronisation call. Every stream id
// is a stream of its own, as PyTorch's pool streams are (created non-blocking, so the legacy
// default stream's implicit synchronisation with blocking streams does not apply).
// A change needs that evidence (the documentation, or a run on a GPU): a test that turns green
// is not evidence that the model is right.
//
// The emulator runs work eagerly, on the host thread that enqueues it, one piece per stream at
// a time. What is modelled is the ordering, for ThreadSanitizer: each stream is a context of
// its own (a ThreadSanitizer fiber, never run by two host threads at once), and each piece of
// work runs as that context; the host thread releases to it when it enqueues, and the stream
// releases to its `tail` after every piece, from which the host acquires when it synchronises.
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <hostgpu/control.h>

#include "internal.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_read_range(void* address, unsigned long bytes);
extern "C" void __tsan_write_range(void* address, unsigned long bytes);
#endif

namespace hostgpu::internal {

struct Stream {
  std::mutex lock;          // held while a piece of the stream's work runs
  void* context = nullptr;  // the stream's ThreadSanitizer fiber, made on first use
  char enqueue = 0, tail = 0;
};

namespace {

struct Streams {
  std::mutex mutex;
  std::map<std::pair<int, std::intptr_t>, std::unique_ptr<Stream>> by_key;  // (device, stream)
};

// Never destroyed: work may be enqueued from other libraries' exit handlers.
Streams& streams() {
  static auto* s = new Streams();
  return *s;
}

Stream& stream_of(int device, cudaStream_t stream) {
  Streams& s = streams();
  const InvisibleLock lock(s.mutex);
  auto& slot = s.by_key[{device, reinterpret_cast<std::intptr_t>(stream)}];
  if (slot == nullptr) slot = std::make_unique<Stream>();
  return *slot;
}

}  // namespace

// The OnStream object and the Stream record are the emulator's own state: read and written
// with ThreadSanitizer looking away, in whichever context (host or stream) runs at the time.
// The stream lock orders the pieces of work, as the device does; ThreadSanitizer must not take
// it for an ordering of the host threads that enqueue them.
OnStream::OnStream(int device, cudaStream_t stream) : stream_(&stream_of(device, stream)) {
  lock_invisibly(stream_->lock);
#if defined(__SANITIZE_THREAD__)
  Stream* const s = stream_;
  void* context = nullptr;
  {
    const Bookkeeping bookkeeping;
    if (s->context == nullptr) s->context = __tsan_create_fiber(0);
    context = s->context;
    host_context_ = __tsan_get_current_fiber();
  }
  happens_before(&s->enqueue);
  __tsan_switch_to_fiber(context, __tsan_switch_to_fiber_no_sync);
  happens_after(&s->enqueue);
  // What the stream's context itself touches is bookkeeping (kernels run as simulated threads
  // of their own; a library's work declares its operands with reads and writes).
  __tsan_ignore_thread_begin();
#endif
}

void OnStream::reads(const void* address, std::size_t bytes) const {
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_end();
  if (bytes > 0) __tsan_read_range(const_cast<void*>(address), bytes);
  __tsan_ignore_thread_begin();
#else
  (void)address, (void)bytes;
#endif
}

void OnStream::writes(void* address, std::size_t bytes) const {
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_end();
  if (bytes > 0) __tsan_write_range(address, bytes);
  __tsan_ignore_thread_begin();
#else
  (void)address, (void)bytes;
#endif
}

OnStream::~OnStream() {
#if defined(__SANITIZE_THREAD__)
  Stream* const s = stream_;
  void* const host = host_context_;
  __tsan_ignore_thread_end();
  happens_before(&s->tail);
  __tsan_switch_to_fiber(host, __tsan_switch_to_fiber_no_sync);
  unlock_invisibly(s->lock);
#else
  unlock_invisibly(stream_->lock);
#endif
}

namespace {

// Acquires from the tail of every stream `which` selects.
template <typename Which>
void host_waits_for(Which which) {
  Streams& s = streams();
  std::vector<const void*> tails;
  {
    const InvisibleLock lock(s.mutex);
    for (const auto& [key, stream] : s.by_key)
      if (which(key.first, key.second)) tails.push_back(&stream->tail);
  }
  for (const void* tail : tails) happens_after(tail);
}

}  // namespace

void host_waits_for_stream(int device, cudaStream_t stream) {
  const auto id = reinterpret_cast<std::intptr_t>(stream);
  host_waits_for([=](int d, std::intptr_t s) { return d == device && s == id; });
}

void host_waits_for_device(int device) {
  host_waits_for([=](int d, std::intptr_t) { return d == device; });
}

void host_waits_for_all() {
  host_waits_for([](int, std::intptr_t) { return true; });
}

}  // namespace hostgpu::internal

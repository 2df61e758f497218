// Kernel execution on the CPU.
//
// A MODEL of how a GPU runs a kernel, as the CUDA programming guide (thread hierarchy,
// __syncthreads, __syncwarp, the warp shuffle functions and their memory ordering, compute
// capability 9.0's limits) and the PTX ISA (bar.sync, shfl.sync, ld.global.nc, the memory
// consistency model) document it.
// A change needs that evidence (the documentation, or a run on a GPU): a test that turns green
// is not evidence that the model is right.
//
// A launch runs on the calling host thread, block after block. The threads of a block are
// stackful fibers (Boost.Context fcontext: a switch is a few nanoseconds) on that one thread.
// Shared memory comes from a per-thread arena, laid out afresh for every block. A scheduler loop resumes every
// runnable fiber in turn; a fiber runs until it exits or must wait at a block barrier or a
// warp operation. The last thread to arrive completes the rendezvous and carries on without
// switching. A pass over the block that resumes nobody while threads remain is a deadlock.
//
// Misbehaviour is detected as a sanitizer would and aborts the launch: the faulting fiber
// records the error and unwinds by exception to its entry; the scheduler then resumes every
// other started fiber once so that it, too, unwinds (by an exception thrown at its suspension
// point), runs no further block, and leaves the error pending for cudaGetLastError. The fault
// is sticky: the device refuses every later launch until hostgpu::reset().
//
// With a schedule seed, blocks run in an order drawn from it and each scheduler pass resumes
// the runnable fibers in a fresh random order, so the threads of a block reach and leave their
// synchronisation points in another order; correct kernels give the same bits under any seed.
//
// Under ThreadSanitizer every simulated thread is a fiber of its own, switched without implied
// ordering; ordering comes only from what orders threads on a GPU:
// - a completed block barrier or __syncwarp (every participant releases before it and acquires
//   after it); a shuffle hands over values only, and orders no memory;
// - the stream: a launch runs as its stream's own context (internal::OnStream), which releases
//   to every thread of a block and, once every block is done, acquires from all of them. The
//   host thread that enqueued the launch is ordered before it, but learns of its end only by
//   a synchronisation call, so launches on two streams are ordered by events or
//   synchronisation and never by the host thread that enqueued them;
// - blocks of one launch are not ordered with each other: consecutive blocks take their
//   simulated threads from different groups of a pool kept per stream (kThreadGroups groups;
//   a thread that comes back kThreadGroups blocks later carries its history, which orders
//   blocks that far apart), and the shared memory arena forgets its accesses at every block
//   start, as a multiprocessor's shared memory belongs to one block at a time.
// The emulator's own bookkeeping is invisible to ThreadSanitizer.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <cxxabi.h>

#include <boost/context/detail/fcontext.hpp>

#include <hostgpu/control.h>
#include <hostgpu/device.h>

#include "internal.h"
#include "ptx/ptx.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define HOSTGPU_ASAN 1
#else
#define HOSTGPU_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define HOSTGPU_TSAN 1
#else
#define HOSTGPU_TSAN 0
#endif

namespace hostgpu {
namespace {

namespace fc = boost::context::detail;

// Reserved, not committed: only the pages a kernel touches cost memory. AddressSanitizer's
// redzones make frames several times larger.
constexpr std::size_t kStackBytes = HOSTGPU_ASAN ? (std::size_t{1} << 20) : (std::size_t{256} << 10);
constexpr unsigned kMaxBlockThreads = 1024;
constexpr std::size_t kMaxDynamicShared = 48 * 1024;

struct Stack {
  void* mapping = nullptr;
  std::size_t mapping_bytes = 0;
  unsigned char* bottom = nullptr;
  std::size_t bytes = 0;
  unsigned char* top() const { return bottom + bytes; }
#if HOSTGPU_TSAN
  void* tsan_fiber = nullptr;  // the simulated thread that runs on this stack
#endif
  // Synchronisation slots of that simulated thread: it releases to `arrive` before it waits or
  // exits, and acquires from `wake` when it starts or resumes. They belong to the thread, not
  // to the block position it fills, so that nothing orders two blocks through a shared slot.
  char arrive = 0, wake = 0;
};

// Fiber stacks of one host thread, reused by every block it runs.
class StackPool {
 public:
  StackPool() = default;
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;
  ~StackPool() {
    const internal::Bookkeeping bookkeeping;  // the simulated threads read these records; they are done
    for (Stack& s : stacks_) {
      munmap(s.mapping, s.mapping_bytes);
#if HOSTGPU_TSAN
      __tsan_destroy_fiber(s.tsan_fiber);
#endif
    }
    std::deque<Stack>().swap(stacks_);
  }

  Stack& at(std::size_t i) {
    while (stacks_.size() <= i) stacks_.push_back(map_one());
    return stacks_[i];
  }

 private:
  static Stack map_one() {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t total = kStackBytes + page;
    void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    // A guard page: an overflowing kernel stops at once instead of writing into a neighbour.
    mprotect(m, page, PROT_NONE);
    Stack s{m, total, static_cast<unsigned char*>(m) + page, kStackBytes};
#if HOSTGPU_TSAN
    s.tsan_fiber = __tsan_create_fiber(0);
#endif
    return s;
  }

  std::deque<Stack> stacks_;  // references stay valid as it grows
};

// The simulated threads blocks run on, in groups: a block takes group (its position in the
// schedule) % kThreadGroups. Without ThreadSanitizer one group per host thread serves every
// launch. Under it, each stream keeps its own pool (a thread's race-detector identity carries
// its history, which must come only from its own stream), with several groups so that
// consecutive blocks are unordered; identities are costly to make (about half a millisecond
// each here), so they are kept for the process's lifetime.
#if HOSTGPU_TSAN
constexpr unsigned kThreadGroups = 4;
#else
constexpr unsigned kThreadGroups = 1;
#endif

struct ThreadPool {
  StackPool groups[kThreadGroups];
};

// ---- shared memory ------------------------------------------------------------------------------
//
// A block's shared memory is one arena per host thread: the dynamic buffer at its start, then
// each static variable (HOSTGPU_SHARED) placed as the block first reaches its declaration, every
// region between red zones. At every block start all of it is laid out afresh: bytes read as
// 0xff (NaN as float), no static variable is placed yet, and no byte counts as written. Under
// AddressSanitizer everything outside the regions is poisoned, so an index past a shared array
// is reported. In the sanitizer builds every kernel access to the arena also passes
// shared_access (emulator/src/kernel_checks.cpp), which faults on a read of a byte no thread
// of the block has written and on an access outside every region.

constexpr std::size_t kMaxShared = 48 * 1024;  // static and dynamic together, per block
constexpr std::size_t kRedZone = 64;
constexpr std::size_t kArenaBytes = 2 * kMaxShared;  // room for the red zones

enum ByteState : unsigned char { kUnwritten = 0, kWritten = 1, kOutside = 2 };

// Every host thread's arena lies in one reserved range, so that the access checks tell a
// shared-memory address from any other by one comparison.
constexpr std::size_t kArenaSlots = 1024;

class ArenaRange {
 public:
  static ArenaRange& get() {
    static auto* range = new ArenaRange();  // never destroyed: threads may outlive statics
    return *range;
  }

  unsigned char* begin() const { return base_; }
  unsigned char* end() const { return base_ + kArenaSlots * kArenaBytes; }

  unsigned char* take() {
    const internal::InvisibleLock lock(mutex_);
    if (free_.empty()) throw std::runtime_error("hostgpu: more than 1024 host threads run kernels");
    unsigned char* arena = free_.back();
    free_.pop_back();
    return arena;
  }

  void give_back(unsigned char* arena) {
    const internal::InvisibleLock lock(mutex_);
    free_.push_back(arena);
  }

 private:
  ArenaRange() {
    void* m = mmap(nullptr, kArenaSlots * kArenaBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<unsigned char*>(m);
    for (std::size_t i = kArenaSlots; i-- > 0;) free_.push_back(base_ + i * kArenaBytes);
  }

  unsigned char* base_ = nullptr;
  std::mutex mutex_;
  std::vector<unsigned char*> free_;
};

struct SharedSlot {
  const SharedSite* site;
  std::size_t offset, bytes;
};

class SharedArena {
 public:
  SharedArena()
      : base_(ArenaRange::get().take()),
        state_(new unsigned char[kArenaBytes]) {
    std::memset(base_, 0xff, kArenaBytes);
    std::memset(state_.get(), kOutside, kArenaBytes);
#if HOSTGPU_ASAN
    ASAN_POISON_MEMORY_REGION(base_, kArenaBytes);
#endif
  }
  ~SharedArena() {
#if HOSTGPU_ASAN
    ASAN_UNPOISON_MEMORY_REGION(base_, kArenaBytes);
#endif
    ArenaRange::get().give_back(base_);
  }
  SharedArena(const SharedArena&) = delete;
  SharedArena& operator=(const SharedArena&) = delete;

  unsigned char* base() const { return base_; }

  // Every block starts here: only the dynamic buffer exists, unwritten.
  void start_block(std::size_t dynamic_bytes) {
    used_ = std::max(used_, dynamic_bytes);
#if HOSTGPU_TSAN
    // Nothing orders this block after the one before: mapped afresh (within the emulator's
    // ignored bookkeeping), the arena's old accesses are forgotten, not reported as races.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (used_ > 0 && mmap(base_, (used_ + page - 1) / page * page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
      throw std::bad_alloc();
#endif
#if HOSTGPU_ASAN
    ASAN_UNPOISON_MEMORY_REGION(base_, used_);
#endif
    std::memset(base_, 0xff, used_);
    std::memset(state_.get(), kOutside, used_);
    std::memset(state_.get(), kUnwritten, dynamic_bytes);
#if HOSTGPU_ASAN
    ASAN_POISON_MEMORY_REGION(base_ + dynamic_bytes, used_ - dynamic_bytes);
#endif
    slots_.clear();
    shared_total_ = dynamic_bytes;
    top_ = dynamic_bytes;
  }

  // The running block's instance of `site`: placed on first use, after a red zone.
  void* place(const SharedSite& site, std::size_t bytes, std::size_t alignment) {
    for (const SharedSlot& slot : slots_)
      if (slot.site == &site) return base_ + slot.offset;
    const std::size_t align = std::max<std::size_t>(alignment, 16);
    const std::size_t offset = (top_ + kRedZone + align - 1) / align * align;
    if (shared_total_ + bytes > kMaxShared || offset + bytes + kRedZone > kArenaBytes) {
      char text[160];
      std::snprintf(text, sizeof text, "static shared variable `%s` (%zu bytes) exceeds the block's 48 KiB of shared memory",
                    site.name, bytes);
      fault(cudaErrorLaunchOutOfResources, text);
    }
    slots_.push_back(SharedSlot{&site, offset, bytes});
    shared_total_ += bytes;
    top_ = offset + bytes;
    used_ = std::max(used_, top_);
    std::memset(state_.get() + offset, kUnwritten, bytes);
#if HOSTGPU_ASAN
    ASAN_UNPOISON_MEMORY_REGION(base_ + offset, bytes);
#endif
    return base_ + offset;
  }

  // Byte range [begin, begin + bytes) relative to the arena, clipped; false if disjoint.
  bool clip(const void* address, std::size_t bytes, std::size_t& begin, std::size_t& end) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const auto lo = reinterpret_cast<std::uintptr_t>(base_);
    if (a >= lo + kArenaBytes || a + bytes <= lo) return false;
    begin = a < lo ? 0 : a - lo;
    end = std::min<std::uintptr_t>(a + bytes - lo, kArenaBytes);
    return true;
  }

  unsigned char* state() const { return state_.get(); }

  // "`name`", "the dynamic shared memory", or where a stray offset lies.
  std::string describe(std::size_t offset, std::size_t dynamic_bytes) const {
    if (offset < dynamic_bytes) return "the dynamic shared memory";
    const SharedSlot* before = nullptr;
    for (const SharedSlot& slot : slots_) {
      if (offset >= slot.offset && offset < slot.offset + slot.bytes)
        return std::string("`") + slot.site->name + "`";
      if (slot.offset + slot.bytes <= offset && (!before || slot.offset > before->offset)) before = &slot;
    }
    if (before) return std::string("no variable (") + std::to_string(offset - before->offset - before->bytes) +
                       " bytes past `" + before->site->name + "`)";
    return "no variable (" + std::to_string(offset - dynamic_bytes) + " bytes past the dynamic shared memory)";
  }

  std::size_t offset_in_region(std::size_t offset, std::size_t dynamic_bytes) const {
    if (offset < dynamic_bytes) return offset;
    for (const SharedSlot& slot : slots_)
      if (offset >= slot.offset && offset < slot.offset + slot.bytes) return offset - slot.offset;
    return offset;
  }

 private:
  unsigned char* base_;
  std::unique_ptr<unsigned char[]> state_;  // a ByteState per byte
  std::vector<SharedSlot> slots_;
  std::size_t shared_total_ = 0;  // bytes of the block's regions
  std::size_t top_ = 0;           // end of the last region
  std::size_t used_ = 0;          // the furthest any block has reached
};
using internal::Bookkeeping;
using internal::happens_after;
using internal::happens_before;

// Unwinds a fiber of an aborted launch; thrown at its suspension point.
struct Unwind {};
// Carries a recorded fault from the faulting code to the fiber entry.
struct FaultSignal {};

// Bytes of global memory a launch has written so far (sanitizer builds), for the read-only
// path's check: per 4 KiB page, which bytes, and who first wrote each 8-byte granule.
struct WrittenPage {
  std::bitset<4096> bytes;
  std::bitset<512> granules;  // those with a first writer
  std::uint64_t block[512];  // linear block index
  std::uint16_t thread[512];  // linear thread index
};

enum class FiberState : unsigned char { runnable, waiting, exited };
enum class Wait : unsigned char { none, barrier, warp };

struct Fiber {
  fc::fcontext_t context = nullptr;
  Stack* stack = nullptr;
  uint3 thread_idx{};
  unsigned linear = 0, warp = 0, lane = 0;
  FiberState state = FiberState::runnable;
  Wait wait = Wait::none;
  bool started = false;
  // This lane's part in the warp operation it is at.
  int operand = 0;
  alignas(16) unsigned char value[16];
  void* result = nullptr;
  const void* arrive() const { return &stack->arrive; }
  const void* wake() const { return &stack->wake; }
#if HOSTGPU_ASAN
  void* fake_stack = nullptr;
#endif
};

// One warp operation in progress: the lanes of `mask` that have arrived so far. Lanes of one
// warp may run separate operations under disjoint masks at the same time.
struct WarpGroup {
  unsigned mask = 0;
  unsigned arrived = 0;
  bool warp_sync = false;  // __syncwarp rather than a shuffle
  ShuffleKind kind = ShuffleKind::index;
  int width = 32, clamp = -1;
  std::size_t bytes = 0;

  bool same_operation(const WarpGroup& o) const {
    return mask == o.mask && warp_sync == o.warp_sync &&
           (warp_sync || (kind == o.kind && width == o.width && clamp == o.clamp && bytes == o.bytes));
  }
};

struct WarpState {
  unsigned present = 0;  // lanes the block has
  unsigned exited = 0;
  std::vector<WarpGroup> groups;
};

struct BarrierSite {
  const char* file = nullptr;
  unsigned line = 0, column = 0;

  bool operator==(const BarrierSite& o) const {
    return line == o.line && column == o.column &&
           (file == o.file || (file && o.file && std::strcmp(file, o.file) == 0));
  }
  std::string text() const {
    return std::string(file ? file : "?") + ":" + std::to_string(line) + ":" + std::to_string(column);
  }
};

struct Run {
  const char* kernel = "";
  dim3 grid, block;
  void (*body)(void*) = nullptr;
  void* context = nullptr;
  ThreadPool* pool = nullptr;

  uint3 block_idx{};
  std::vector<Fiber> fibers;
  std::vector<WarpState> warps;
  unsigned threads = 0;
  unsigned live = 0;

  unsigned barrier_arrivals = 0;
  BarrierSite barrier;

  std::size_t shared_bytes = 0;  // dynamic

  // Bytes moved by the kernel's global accesses (count_global_access).
  std::uint64_t global_load_bytes = 0, global_store_bytes = 0;

  bool faulted = false;
  bool abandoned = false;  // a thread was stopped where it stood (stop_thread)
  bool aborting = false;
  std::unordered_map<std::uintptr_t, std::unique_ptr<WrittenPage>> written;  // by page number
  cudaError_t error = cudaSuccess;
  std::string what;

  // With a schedule seed: the generator, and the order in which a pass resumes the fibers.
  bool shuffled = false;
  std::mt19937_64 rng;
  std::vector<unsigned> order;

  fc::fcontext_t scheduler = nullptr;
#if HOSTGPU_TSAN
  void* tsan_scheduler = nullptr;
#endif
#if HOSTGPU_ASAN
  void* scheduler_fake_stack = nullptr;
  const void* scheduler_stack_bottom = nullptr;
  std::size_t scheduler_stack_bytes = 0;
#endif

  std::string where(const Fiber* f) const {
    char text[160];
    if (f != nullptr)
      std::snprintf(text, sizeof text, ", block (%u, %u, %u), thread (%u, %u, %u)", block_idx.x,
                    block_idx.y, block_idx.z, f->thread_idx.x, f->thread_idx.y, f->thread_idx.z);
    else
      std::snprintf(text, sizeof text, ", block (%u, %u, %u)", block_idx.x, block_idx.y,
                    block_idx.z);
    return std::string("kernel ") + kernel + text;
  }

  // The first fault of a launch wins.
  void record(cudaError_t e, const std::string& description, const Fiber* f) {
    const Bookkeeping bookkeeping;
    if (faulted) return;
    faulted = true;
    error = e;
    what = where(f) + ": " + description;
  }
};

thread_local Run* tls_launch = nullptr;
thread_local Fiber* tls_fiber = nullptr;
#if HOSTGPU_TSAN
// A stream's pool on this host thread (its simulated threads read this thread's thread-local
// state, which must come before them).
thread_local std::map<std::pair<int, std::intptr_t>, ThreadPool> tls_stream_threads;

ThreadPool& stream_threads(int device, cudaStream_t stream) {
  return tls_stream_threads[{device, reinterpret_cast<std::intptr_t>(stream)}];
}
#else
thread_local ThreadPool tls_threads;
#endif
thread_local SharedArena tls_arena;

const uint3 kZero3{0, 0, 0};
const dim3 kOne3{1, 1, 1};

// ---- switching ------------------------------------------------------------------------------

// Scheduler -> fiber; returns when the fiber waits or exits.
void resume(Run& L, Fiber& f) {
  tls_fiber = &f;
  f.started = true;
#if HOSTGPU_ASAN
  __sanitizer_start_switch_fiber(&L.scheduler_fake_stack, f.stack->bottom, f.stack->bytes);
#endif
#if HOSTGPU_TSAN
  __tsan_switch_to_fiber(f.stack->tsan_fiber, __tsan_switch_to_fiber_no_sync);
#endif
  fc::transfer_t t = fc::jump_fcontext(f.context, &f);
#if HOSTGPU_ASAN
  __sanitizer_finish_switch_fiber(L.scheduler_fake_stack, nullptr, nullptr);
#endif
  tls_fiber = nullptr;
  if (f.state != FiberState::exited) f.context = t.fctx;
}

// Fiber -> scheduler, until resumed; unwinds if the launch was aborted meanwhile.
void suspend(Run& L, Fiber& f) {
#if HOSTGPU_ASAN
  __sanitizer_start_switch_fiber(&f.fake_stack, L.scheduler_stack_bottom, L.scheduler_stack_bytes);
#endif
#if HOSTGPU_TSAN
  __tsan_switch_to_fiber(L.tsan_scheduler, __tsan_switch_to_fiber_no_sync);
#endif
  fc::transfer_t t = fc::jump_fcontext(L.scheduler, nullptr);
#if HOSTGPU_ASAN
  __sanitizer_finish_switch_fiber(f.fake_stack, &L.scheduler_stack_bottom, &L.scheduler_stack_bytes);
#endif
  L.scheduler = t.fctx;
  happens_after(f.wake());
  if (L.aborting) throw Unwind{};
}

// Called by the thread that completes the barrier.
void release_barrier(Run& L) {
  L.barrier_arrivals = 0;
  for (const Fiber& g : L.fibers)
    if (g.state == FiberState::waiting && g.wait == Wait::barrier) happens_after(g.arrive());
  for (Fiber& g : L.fibers) {
    if (g.state == FiberState::waiting && g.wait == Wait::barrier) {
      happens_before(g.wake());
      g.state = FiberState::runnable;
      g.wait = Wait::none;
    }
  }
}

std::string hex(unsigned v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

const char* kind_name(bool warp_sync, ShuffleKind kind) {
  if (warp_sync) return "__syncwarp";
  switch (kind) {
    case ShuffleKind::index: return "__shfl_sync";
    case ShuffleKind::up: return "__shfl_up_sync";
    case ShuffleKind::down: return "__shfl_down_sync";
    case ShuffleKind::bfly: return "__shfl_xor_sync";
  }
  return "shuffle";
}

// Bookkeeping when a fiber leaves: its barrier may now be complete, and lanes waiting for it
// at a warp operation never will be.
void on_exit(Run& L, Fiber& f) {
  const Bookkeeping bookkeeping;
  f.state = FiberState::exited;
  f.wait = Wait::none;
  --L.live;
  if (L.faulted) return;
  if (L.barrier_arrivals > 0 && L.barrier_arrivals == L.live) release_barrier(L);
  WarpState& warp = L.warps[f.warp];
  warp.exited |= 1u << f.lane;
  for (const WarpGroup& g : warp.groups) {
    if (g.mask >> f.lane & 1u) {
      L.record(cudaErrorIllegalInstruction,
               "lane " + std::to_string(f.lane) + " exited while lanes " + hex(g.arrived) + " wait for it at " +
                   kind_name(g.warp_sync, g.kind) + " with mask " + hex(g.mask),
               &f);
      return;
    }
  }
}

// Catches everything a kernel throws: nothing may leave a fiber.
__attribute__((noinline)) void run_body(Run& L, Fiber& f) {
  try {
    L.body(L.context);
  } catch (const Unwind&) {
  } catch (const FaultSignal&) {
  } catch (const std::exception& e) {
    L.record(cudaErrorLaunchFailure, std::string("kernel threw: ") + e.what(), &f);
  } catch (...) {
    L.record(cudaErrorLaunchFailure, "kernel threw an exception of unknown type", &f);
  }
}

[[noreturn]] void fiber_entry(fc::transfer_t t) {
  Run& L = *tls_launch;
  Fiber& f = *static_cast<Fiber*>(t.data);
  {
    const Bookkeeping bookkeeping;
#if HOSTGPU_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &L.scheduler_stack_bottom, &L.scheduler_stack_bytes);
#endif
    L.scheduler = t.fctx;
  }
  happens_after(f.wake());
  // Handlers are finished before the final switch: the exception runtime's per-thread state
  // is shared by every fiber of this host thread.
  run_body(L, f);
  // Nothing of the launch is touched after the release: the host may reuse it at once.
  fc::fcontext_t scheduler = nullptr;
  [[maybe_unused]] void* tsan_scheduler = nullptr;
  {
    const Bookkeeping bookkeeping;
    on_exit(L, f);
    scheduler = L.scheduler;
#if HOSTGPU_ASAN
    __sanitizer_start_switch_fiber(nullptr, L.scheduler_stack_bottom, L.scheduler_stack_bytes);
#endif
#if HOSTGPU_TSAN
    tsan_scheduler = L.tsan_scheduler;
#endif
  }
  happens_before(f.arrive());
#if HOSTGPU_TSAN
  __tsan_switch_to_fiber(tsan_scheduler, __tsan_switch_to_fiber_no_sync);
#endif
  fc::jump_fcontext(scheduler, nullptr);
  __builtin_unreachable();
}

// ---- blocks -----------------------------------------------------------------------------------

std::string describe_deadlock(const Run& L) {
  unsigned at_barrier = 0, at_warp = 0, exited = 0;
  const Fiber* first_warp_waiter = nullptr;
  for (const Fiber& g : L.fibers) {
    if (g.state == FiberState::exited) {
      ++exited;
    } else if (g.wait == Wait::barrier) {
      ++at_barrier;
    } else if (g.wait == Wait::warp) {
      ++at_warp;
      if (first_warp_waiter == nullptr) first_warp_waiter = &g;
    }
  }
  std::string text = "deadlock: " + std::to_string(at_barrier) + " thread(s) wait at __syncthreads";
  if (at_barrier > 0) text += " (" + L.barrier.text() + ")";
  text += ", " + std::to_string(at_warp) + " at a warp shuffle or __syncwarp, " +
          std::to_string(exited) + " exited";
  if (first_warp_waiter != nullptr) {
    const WarpState& warp = L.warps[first_warp_waiter->warp];
    for (const WarpGroup& g : warp.groups) {
      if (!(g.arrived >> first_warp_waiter->lane & 1u)) continue;
      text += "; in warp " + std::to_string(first_warp_waiter->warp) + ", lanes " + hex(g.arrived) + " wait at " +
              kind_name(g.warp_sync, g.kind) + " for lanes " + hex(g.mask & ~g.arrived);
    }
  }
  return text;
}

void abort_block(Run& L) {
  L.aborting = true;
  bool unwound = false;
  for (Fiber& f : L.fibers) {
    if (f.state == FiberState::exited) continue;
    if (!f.started) {
      f.state = FiberState::exited;
      continue;
    }
    resume(L, f);  // throws Unwind at its suspension point; the entry catches it
    unwound = true;
  }
#if HOSTGPU_ASAN
  // Unwinding leaves no redzones behind reliably, nor does an abandoned thread; start the next
  // launch on clean stacks.
  if (unwound || L.abandoned) {
    for (Fiber& f : L.fibers) ASAN_UNPOISON_MEMORY_REGION(f.stack->bottom, f.stack->bytes);
  }
#else
  (void)unwound;
#endif
}

// The block at `position` in the schedule.
void run_block(Run& L, std::uint64_t position) {
  StackPool& group = L.pool->groups[position % kThreadGroups];
  L.live = L.threads;
  L.barrier_arrivals = 0;
  for (Fiber& f : L.fibers) {
    f.stack = &group.at(f.linear);
    f.state = FiberState::runnable;
    f.wait = Wait::none;
    f.started = false;
    f.context = fc::make_fcontext(f.stack->top(), f.stack->bytes, &fiber_entry);
    happens_before(f.wake());  // what the stream ran before this launch, the host's enqueue
  }
  for (WarpState& w : L.warps) {
    w.exited = 0;
    w.groups.clear();
  }
  tls_arena.start_block(L.shared_bytes);

  while (L.live > 0 && !L.faulted) {
    bool progress = false;
    if (L.shuffled) {
      for (std::size_t i = L.order.size(); i > 1; --i) std::swap(L.order[i - 1], L.order[L.rng() % i]);
    }
    for (const unsigned i : L.order) {
      Fiber& f = L.fibers[i];
      if (f.state != FiberState::runnable) continue;
      progress = true;
      resume(L, f);
      if (L.faulted) break;
    }
    if (!progress && !L.faulted) L.record(cudaErrorIllegalInstruction, describe_deadlock(L), nullptr);
  }
  if (L.faulted) abort_block(L);
  // The stream learns of the block's end with the whole launch's (run_launch), so that no
  // later block is ordered after this one.
}

// Launch configuration limits of a compute capability 9.0 device.
std::string configuration_problem(dim3 grid, dim3 block, std::size_t shared_bytes) {
  char text[200];
  const unsigned long long threads =
      static_cast<unsigned long long>(block.x) * block.y * block.z;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0)
    std::snprintf(text, sizeof text, "grid (%u, %u, %u) has a zero dimension", grid.x, grid.y, grid.z);
  else if (block.x == 0 || block.y == 0 || block.z == 0)
    std::snprintf(text, sizeof text, "block (%u, %u, %u) has a zero dimension", block.x, block.y,
                  block.z);
  else if (block.x > 1024 || block.y > 1024 || block.z > 64 || threads > kMaxBlockThreads)
    std::snprintf(text, sizeof text, "block (%u, %u, %u) exceeds the limits (1024, 1024, 64; 1024 threads)",
                  block.x, block.y, block.z);
  else if (grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535)
    std::snprintf(text, sizeof text, "grid (%u, %u, %u) exceeds the limits (2^31-1, 65535, 65535)",
                  grid.x, grid.y, grid.z);
  else if (shared_bytes > kMaxDynamicShared)
    std::snprintf(text, sizeof text, "%zu bytes of dynamic shared memory exceed 48 KiB", shared_bytes);
  else
    return {};
  return text;
}

std::mutex& names_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::set<std::string>& names() {
  static auto* s = new std::set<std::string>();
  return *s;
}

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// ---- the running thread -----------------------------------------------------------------------

const uint3& thread_index() noexcept { return tls_fiber ? tls_fiber->thread_idx : kZero3; }
const uint3& block_index() noexcept { return tls_launch ? tls_launch->block_idx : kZero3; }
const dim3& block_dim() noexcept { return tls_launch ? tls_launch->block : kOne3; }
const dim3& grid_dim() noexcept { return tls_launch ? tls_launch->grid : kOne3; }

void fault(cudaError_t error, const char* what) {
  Run* L = tls_launch;
  Fiber* f = tls_fiber;
  if (L == nullptr || f == nullptr)
    throw std::logic_error(std::string("hostgpu: device fault outside a kernel: ") + what);
  L->record(error, what, f);
  throw FaultSignal{};
}

void device_assert_fail(const char* expression, const char* file, unsigned line) {
  const std::string what =
      std::string("device-side assertion `") + expression + "` failed at " + file + ":" + std::to_string(line);
  fault(cudaErrorAssert, what.c_str());
}

unsigned char* dynamic_shared_base() noexcept { return tls_launch ? tls_arena.base() : nullptr; }

void* static_shared(const SharedSite& site, std::size_t bytes, std::size_t alignment) {
  if (tls_launch == nullptr || tls_fiber == nullptr)
    throw std::logic_error(std::string("hostgpu: shared variable `") + site.name + "` outside a kernel");
  const Bookkeeping bookkeeping;
  return tls_arena.place(site, bytes, alignment);
}

std::size_t dynamic_shared_bytes() noexcept { return tls_launch ? tls_launch->shared_bytes : 0; }

void check_alignment(const void* address, std::size_t alignment, const char* access) {
  if (reinterpret_cast<std::uintptr_t>(address) % alignment == 0) return;
  char text[160];
  std::snprintf(text, sizeof text, "misaligned %zu-byte %s at %p", alignment, access, address);
  fault(cudaErrorMisalignedAddress, text);
}

// Uninstrumented: the counters are the launch's bookkeeping, not memory its threads share.
__attribute__((no_sanitize("thread"))) void count_global_access(const void* address, std::size_t bytes,
                                                            bool is_store) noexcept {
  Run* L = tls_launch;
  const Fiber* f = tls_fiber;
  if (L == nullptr || f == nullptr) return;  // host code
  // Not global memory: the thread's stack (local memory), shared memory, and the launch's own
  // records that threadIdx, blockIdx, blockDim and gridDim read.
  const auto* a = static_cast<const unsigned char*>(address);
  const auto within = [a](const void* begin, const void* end) {
    return a >= static_cast<const unsigned char*>(begin) && a < static_cast<const unsigned char*>(end);
  };
  if (within(f->stack->bottom, f->stack->top()) || within(ArenaRange::get().begin(), ArenaRange::get().end()) ||
      within(L, L + 1) || within(L->fibers.data(), L->fibers.data() + L->fibers.size()))
    return;
#if HOSTGPU_ASAN
  // A local that AddressSanitizer moved to its fake stack is local memory too.
  if (__asan_addr_is_in_fake_stack(__asan_get_current_fake_stack(), const_cast<void*>(address), nullptr,
                                   nullptr) != nullptr)
    return;
#endif
  (is_store ? L->global_store_bytes : L->global_load_bytes) += bytes;
}

std::pair<const void*, const void*> internal::shared_range() noexcept {
  return {ArenaRange::get().begin(), ArenaRange::get().end()};
}

internal::AccessFault internal::shared_access(const void* address, std::size_t bytes, bool write) noexcept {
  Run* L = tls_launch;
  AccessFault fault;
  if (L == nullptr || tls_fiber == nullptr) return fault;
  cudaError_t& error = fault.error;
  {  // the emulator's own state, not kernel memory; nothing on the heap may outlive the thread
    const Bookkeeping bookkeeping;
    std::size_t begin = 0, end = 0;
    if (L->faulted || !tls_arena.clip(address, bytes, begin, end)) return fault;
    unsigned char* state = tls_arena.state();
    for (std::size_t i = begin; i < end && error == cudaSuccess; ++i) {
      if (state[i] != kOutside && (write || state[i] != kUnwritten)) continue;
      const std::string region = tls_arena.describe(i, L->shared_bytes);
      if (state[i] == kOutside) {
        error = cudaErrorIllegalAddress;
        std::snprintf(fault.what, sizeof fault.what, "out-of-bounds shared memory %s: %zu bytes at %p reach %s",
                      write ? "store" : "load", bytes, address, region.c_str());
      } else {
        error = cudaErrorLaunchFailure;
        std::snprintf(fault.what, sizeof fault.what,
                      "read of uninitialised shared memory: %zu-byte load at %p reads byte %zu of %s, "
                      "which no thread of the block has written",
                      bytes, address, tls_arena.offset_in_region(i, L->shared_bytes), region.c_str());
      }
    }
    if (error == cudaSuccess && write) std::memset(state + begin, kWritten, end - begin);
  }
  return fault;
}

// ---- the read-only path ----------------------------------------------------------------------
//
// A load through the read-only (non-coherent) path may return what memory held before the
// kernel started: the data must not change while the kernel runs (the PTX ISA's ld.global.nc;
// the CUDA programming guide's __ldg). The sanitizer builds see every store of kernel code
// (kernel_checks.cpp) and record the global bytes each launch writes; a read-only load of a
// byte written earlier in the same launch, by any thread, is a fault naming both.

void internal::global_write(const void* address, std::size_t bytes) noexcept {
  Run* L = tls_launch;
  Fiber* f = tls_fiber;
  if (L == nullptr || f == nullptr || bytes == 0) return;
  const Bookkeeping bookkeeping;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  // The thread's own stack is private to it.
  if (a >= reinterpret_cast<std::uintptr_t>(f->stack->bottom) &&
      a < reinterpret_cast<std::uintptr_t>(f->stack->top()))
    return;
  const std::uint64_t block =
      L->block_idx.x + std::uint64_t{L->grid.x} * (L->block_idx.y + std::uint64_t{L->grid.y} * L->block_idx.z);
  for (std::uintptr_t byte = a; byte < a + bytes;) {
    std::unique_ptr<WrittenPage>& page = L->written[byte >> 12];
    if (page == nullptr) page = std::make_unique<WrittenPage>();
    const std::uintptr_t end = std::min<std::uintptr_t>((byte | 4095) + 1, a + bytes);
    for (; byte < end; ++byte) {
      const std::size_t offset = byte & 4095, granule = offset >> 3;
      if (!page->granules[granule]) {
        page->granules[granule] = true;
        page->block[granule] = block;
        page->thread[granule] = static_cast<std::uint16_t>(f->linear);
      }
      page->bytes[offset] = true;
    }
  }
}

void check_read_only(const void* address, std::size_t bytes) {
  Run* L = tls_launch;
  if (L == nullptr || tls_fiber == nullptr) return;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  std::string text;
  {
    const Bookkeeping bookkeeping;
    for (std::uintptr_t byte = a; byte < a + bytes && text.empty(); ++byte) {
      const auto found = L->written.find(byte >> 12);
      if (found == L->written.end() || !found->second->bytes[byte & 4095]) continue;
      const std::size_t granule = (byte & 4095) >> 3;
      const std::uint64_t block = found->second->block[granule];
      const unsigned thread = found->second->thread[granule];
      char where[400];
      std::snprintf(where, sizeof where,
                    "read-only load of a byte that thread (%u, %u, %u) of block (%llu, %llu, %llu) wrote "
                    "earlier in this launch (%zu bytes at %p, byte %p): the read-only path may return the "
                    "value from before the write (load it coherently)",
                    thread % L->block.x,
                    thread / L->block.x % L->block.y, thread / (L->block.x * L->block.y),
                    static_cast<unsigned long long>(block % L->grid.x),
                    static_cast<unsigned long long>(block / L->grid.x % L->grid.y),
                    static_cast<unsigned long long>(block / (std::uint64_t{L->grid.x} * L->grid.y)), bytes,
                    address, reinterpret_cast<void*>(byte));
      text = where;
    }
  }
  if (!text.empty()) fault(cudaErrorLaunchFailure, text.c_str());
}

// Faults found inside compiler-inserted checks cannot unwind: the compiler treats those calls as
// never throwing. The thread is abandoned where it stands instead: the fault is recorded, the
// fiber leaves for the scheduler for good (its stack is reused by the next block) and the block
// is aborted as after any other fault.
void internal::stop_thread(cudaError_t error, const char* what) noexcept {
  Run* L = tls_launch;
  Fiber* f = tls_fiber;
  if (L == nullptr || f == nullptr || L->aborting) {
    std::fprintf(stderr, "hostgpu: %s\n", what);
    std::abort();
  }
  fc::fcontext_t scheduler = nullptr;
  [[maybe_unused]] void* tsan_scheduler = nullptr;
  {
    const Bookkeeping bookkeeping;
    L->record(error, what, f);
    L->abandoned = true;
    f->state = FiberState::exited;
    f->wait = Wait::none;
    --L->live;
    scheduler = L->scheduler;
#if HOSTGPU_ASAN
    __sanitizer_start_switch_fiber(nullptr, L->scheduler_stack_bottom, L->scheduler_stack_bytes);
#endif
#if HOSTGPU_TSAN
    tsan_scheduler = L->tsan_scheduler;
#endif
  }
  // As at a thread's exit: what it did happens before the block ends.
  happens_before(f->arrive());
#if HOSTGPU_TSAN
  __tsan_switch_to_fiber(tsan_scheduler, __tsan_switch_to_fiber_no_sync);
#endif
  fc::jump_fcontext(scheduler, nullptr);
  __builtin_unreachable();
}

// ---- barriers and warp operations ---------------------------------------------------------------

void sync_block(const std::source_location& where) {
  internal::sync_block_at("__syncthreads", where.file_name(), where.line(), where.column());
}

void internal::sync_block_at(const char* barrier, const char* file, unsigned line, unsigned column) {
  Run* L = tls_launch;
  Fiber* f = tls_fiber;
  if (L == nullptr || f == nullptr) throw std::logic_error(std::string("hostgpu: ") + barrier + " outside a kernel");
  const Bookkeeping bookkeeping;
  if (L->aborting) {
    if (std::uncaught_exceptions() > 0) return;  // a destructor during unwinding
    throw Unwind{};
  }
  const BarrierSite site{file, line, column};
  if (L->barrier_arrivals == 0) {
    L->barrier = site;
  } else if (!(site == L->barrier)) {
    const std::string what = std::string("threads of one block wait at different ") + barrier + ": " +
                             L->barrier.text() + " and " + site.text();
    fault(cudaErrorIllegalInstruction, what.c_str());
  }
  if (++L->barrier_arrivals == L->live) {
    release_barrier(*L);
    return;
  }
  f->state = FiberState::waiting;
  f->wait = Wait::barrier;
  happens_before(f->arrive());
  suspend(*L, *f);
}

namespace {

// Source lane of `lane` per shfl.sync: segment mask from the width, clamp the segment's last
// lane (first for `up`); out of range gives the lane itself.
unsigned source_lane(ShuffleKind kind, unsigned lane, int operand, int width, int clamp) {
  const unsigned segmask = static_cast<unsigned>(32 - width) & 31u;
  const unsigned c = clamp >= 0 ? static_cast<unsigned>(clamp) & 31u : (kind == ShuffleKind::up ? 0u : 31u);
  const unsigned b = static_cast<unsigned>(operand) & 31u;
  const int min_lane = static_cast<int>(lane & segmask);
  const int max_lane = min_lane | static_cast<int>(c & ~segmask);
  int j = 0;
  bool valid = false;
  switch (kind) {
    case ShuffleKind::index:
      j = min_lane | static_cast<int>(b & ~segmask);
      valid = j <= max_lane;
      break;
    case ShuffleKind::up:
      j = static_cast<int>(lane) - static_cast<int>(b);
      valid = j >= max_lane;
      break;
    case ShuffleKind::down:
      j = static_cast<int>(lane + b);
      valid = j <= max_lane;
      break;
    case ShuffleKind::bfly:
      j = static_cast<int>(lane ^ b);
      valid = j <= max_lane;
      break;
  }
  return valid ? static_cast<unsigned>(j) : lane;
}

void warp_operation(bool warp_sync, ShuffleKind kind, unsigned mask, const void* value, void* result,
                    std::size_t bytes, int operand, int width, int clamp) {
  Run* L = tls_launch;
  Fiber* f = tls_fiber;
  if (L == nullptr || f == nullptr) throw std::logic_error("hostgpu: warp operation outside a kernel");
  const Bookkeeping bookkeeping;
  if (L->aborting) {
    if (std::uncaught_exceptions() == 0) throw Unwind{};
    if (!warp_sync) std::memcpy(result, value, bytes);
    return;
  }
  const WarpGroup operation{mask, 0, warp_sync, kind, width, clamp, bytes};
  const char* name = kind_name(warp_sync, kind);
  const unsigned lane = f->lane;
  const unsigned bit = 1u << lane;
  if (!(mask & bit))
    fault(cudaErrorIllegalInstruction,
          (std::string(name) + ": calling lane " + std::to_string(lane) + " is not in mask " + hex(mask)).c_str());
  if (!warp_sync) {
    if (bytes > 16) fault(cudaErrorIllegalInstruction, (std::string(name) + ": more than 16 bytes").c_str());
    if (width < 1 || width > 32 || (width & (width - 1)) != 0)
      fault(cudaErrorIllegalInstruction,
            (std::string(name) + ": width " + std::to_string(width) + " is not a power of two up to 32").c_str());
  }
  WarpState& warp = L->warps[f->warp];
  if (mask & ~warp.present)
    fault(cudaErrorIllegalInstruction,
          (std::string(name) + ": mask " + hex(mask) + " names lanes this block does not have (its warp has " +
           hex(warp.present) + ")")
              .c_str());
  if (mask & warp.exited)
    fault(cudaErrorIllegalInstruction,
          (std::string(name) + ": mask " + hex(mask) + " names lane " +
           std::to_string(__builtin_ctz(mask & warp.exited)) + ", which has exited")
              .c_str());

  // Join the operation already under way for these lanes, or open one. Every lane of an
  // operation names the same lanes with the same operation.
  std::size_t at = 0;
  while (at < warp.groups.size() && !(warp.groups[at].mask & mask)) ++at;
  if (at == warp.groups.size()) {
    warp.groups.push_back(operation);
  } else if (!warp.groups[at].same_operation(operation)) {
    const WarpGroup& g = warp.groups[at];
    fault(cudaErrorIllegalInstruction,
          (std::string(name) + " with mask " + hex(mask) + " meets lanes " + hex(g.arrived) + " waiting at " +
           kind_name(g.warp_sync, g.kind) + " with mask " + hex(g.mask) +
           (g.mask == mask && g.warp_sync == warp_sync ? " and another width, clamp or size" : ""))
              .c_str());
  }
  WarpGroup& group = warp.groups[at];
  group.arrived |= bit;
  f->operand = operand;
  f->result = result;
  if (!warp_sync) std::memcpy(f->value, value, bytes);

  // __syncwarp orders the memory accesses of its lanes; a shuffle exchanges values and orders
  // nothing, as on a GPU (shared memory handed over with only a shuffle between is a race).
  if (group.arrived != mask) {
    f->state = FiberState::waiting;
    f->wait = Wait::warp;
    if (warp_sync) happens_before(f->arrive());
    suspend(*L, *f);
    return;
  }
  // Everyone is here: deliver, then release the others.
  warp.groups.erase(warp.groups.begin() + static_cast<std::ptrdiff_t>(at));
  Fiber* lanes = &L->fibers[f->warp * 32];
  if (warp_sync)
    for (unsigned m = mask & ~bit; m != 0; m &= m - 1) happens_after(lanes[__builtin_ctz(m)].arrive());
  if (!warp_sync) {
    unsigned sources[32];
    for (unsigned m = mask; m != 0; m &= m - 1) {
      const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
      const unsigned src = source_lane(kind, l, lanes[l].operand, width, clamp);
      if (!(mask >> src & 1u))
        fault(cudaErrorIllegalInstruction,
              (std::string(name) + ": lane " + std::to_string(l) + " reads lane " + std::to_string(src) +
               ", which is not in mask " + hex(mask))
                  .c_str());
      sources[l] = src;
    }
    for (unsigned m = mask; m != 0; m &= m - 1) {
      const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
      std::memcpy(lanes[l].result, lanes[sources[l]].value, bytes);
    }
  }
  for (unsigned m = mask & ~bit; m != 0; m &= m - 1) {
    Fiber& g = lanes[__builtin_ctz(m)];
    if (warp_sync) happens_before(g.wake());
    g.state = FiberState::runnable;
    g.wait = Wait::none;
  }
}

}  // namespace

void sync_warp(unsigned mask) {
  warp_operation(true, ShuffleKind::index, mask, nullptr, nullptr, 0, 0, 32, -1);
}

void shuffle(ShuffleKind kind, unsigned mask, const void* value, void* result, std::size_t bytes,
             int operand, int width, int clamp) {
  warp_operation(false, kind, mask, value, result, bytes, operand, width, clamp);
}

// ---- launches -----------------------------------------------------------------------------------

void run_launch(const char* name, dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                void (*body)(void*), std::shared_ptr<void> parameters, std::vector<KernelArgument> arguments) {
  if (tls_launch != nullptr) {
    if (tls_fiber != nullptr) fault(cudaErrorNotSupported, "kernel launch from device code");
    throw std::logic_error("hostgpu: launch while a launch runs on this thread");
  }
  const Bookkeeping bookkeeping;
  const int device = current_device();
  // After a fault the device runs nothing; the launch check reports the fault.
  if (internal::sticky_error(device) != cudaSuccess) return;
  const std::string problem = configuration_problem(grid, block, shared_bytes);
  if (!problem.empty()) {
    internal::set_last_fault(std::string("launch of ") + name + " rejected: " + problem);
    raise_pending_error(cudaErrorInvalidConfiguration);
    return;
  }
  // A capturing stream keeps the launch, parameters included, for the graph's replay.
  if (internal::record_if_capturing(current_device(), stream, [=] {
        run_launch(name, grid, block, shared_bytes, stream, body, parameters, arguments);
      }))
    return;
  // In PTX mode every thread interprets the kernel's PTX entry instead.
  const ptx::LaunchRunPtr ptx_run = ptx::prepare(name, arguments, block);
  if (ptx_run) body = &ptx::run_thread;
  LaunchRecord record{name, grid, block, shared_bytes,
                      static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(stream)), device};
  for (const KernelArgument& a : arguments)
    record.arguments.emplace_back(static_cast<const char*>(a.data), a.bytes);
  const std::uint64_t serial = internal::append_launch(std::move(record));
  // Work on one stream runs in the order it was enqueued, whichever host thread enqueued it,
  // and (under ThreadSanitizer) as the stream's own context.
  const internal::OnStream on_stream(device, stream);
  // Everything the simulated threads read of the launch lives on the heap and is released
  // here, in the stream's context: nothing the host reuses later was touched by them.
  const std::shared_ptr<void> kept = std::move(parameters);
  const auto run = std::make_unique<Run>();
  Run& L = *run;
  L.kernel = name;
  L.grid = grid;
  L.block = block;
  L.body = body;
  L.context = ptx_run ? static_cast<void*>(ptx_run.get()) : kept.get();
#if HOSTGPU_TSAN
  L.pool = &stream_threads(device, stream);
#else
  L.pool = &tls_threads;
#endif
  L.threads = block.x * block.y * block.z;
  L.fibers.resize(L.threads);
  for (unsigned i = 0; i < L.threads; ++i) {
    Fiber& f = L.fibers[i];
    f.linear = i;
    f.warp = i / 32;
    f.lane = i % 32;
    f.thread_idx = uint3{i % block.x, (i / block.x) % block.y, i / (block.x * block.y)};
  }
  L.warps.resize((L.threads + 31) / 32);
  for (unsigned w = 0; w < L.warps.size(); ++w) {
    const unsigned lanes = L.threads - w * 32 < 32 ? L.threads - w * 32 : 32;
    L.warps[w].present = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1u;
  }
  L.shared_bytes = shared_bytes;
  L.order.resize(L.threads);
  std::iota(L.order.begin(), L.order.end(), 0u);
  if (const std::optional<std::uint64_t> seed = internal::launch_schedule_seed()) {
    L.shuffled = true;
    L.rng.seed(*seed);
  }
#if HOSTGPU_TSAN
  L.tsan_scheduler = __tsan_get_current_fiber();
#endif

  struct Current {
    explicit Current(Run* l) { tls_launch = l; }
    ~Current() {
      tls_launch = nullptr;
      tls_fiber = nullptr;
    }
  } current(&L);

  // Blocks in x, y, z order; with a seed, in the order of an affine permutation of that.
  const std::uint64_t blocks = std::uint64_t{grid.x} * grid.y * grid.z;
  std::uint64_t stride = 1, offset = 0;
  if (L.shuffled) {
    offset = L.rng() % blocks;
    do stride = L.rng() % blocks | 1u; while (std::gcd(stride, blocks) != 1);
  }
  std::uint64_t blocks_run = 0;
  for (; blocks_run < blocks && !L.faulted; ++blocks_run) {
    const std::uint64_t i = blocks_run;
    const auto b = static_cast<std::uint64_t>((static_cast<unsigned __int128>(stride) * i + offset) % blocks);
    L.block_idx = uint3{static_cast<unsigned>(b % grid.x), static_cast<unsigned>(b / grid.x % grid.y),
                        static_cast<unsigned>(b / (std::uint64_t{grid.x} * grid.y))};
    run_block(L, i);
  }
  // The stream's context is ordered after every block that ran (all of them, unless one
  // faulted), and with it the stream's later work.
  for (std::uint64_t g = 0; g < std::min<std::uint64_t>(blocks_run, kThreadGroups); ++g)
    for (unsigned i = 0; i < L.threads; ++i) happens_after(&L.pool->groups[g].at(i).arrive);
  internal::record_traffic(serial, L.global_load_bytes, L.global_store_bytes);
  if (ptx_run) internal::set_launch_ptx_counts(serial, ptx::counts(*ptx_run));
  if (L.faulted) {
    internal::set_last_fault(L.what);
    internal::make_sticky(device, L.error);
  }
}

std::string launch_name(std::string_view symbol) {
  std::string s(symbol);
  if (symbol.starts_with("_Z")) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(s.c_str(), nullptr, nullptr, &status);
    if (status != 0 || demangled == nullptr) return s;
    s = demangled;
    std::free(demangled);
  }
  // A signature: drop the parameter list (the last top-level parentheses) and the return type.
  if (!s.empty() && s.back() == ')') {
    int depth = 0;
    for (std::size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') ++depth;
      if (s[i] == '(' && --depth == 0) {
        s.resize(i);
        break;
      }
    }
    if (s.starts_with("void ")) s.erase(0, 5);
  }
  for (const std::string_view anonymous : {"(anonymous namespace)::", "{anonymous}::"})
    for (std::size_t at; (at = s.find(anonymous)) != std::string::npos;) s.erase(at, anonymous.size());
  // Drop every namespace or class qualifier, template arguments' included.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      while (!out.empty() && identifier_char(out.back())) out.pop_back();
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

namespace detail {

const char* kernel_name(const char* pretty_function) {
  std::string_view s(pretty_function);
  constexpr std::string_view key = "Kernel = ";
  const auto at = s.find(key);
  std::string out;
  if (at == std::string_view::npos) {
    out = s;
  } else {
    s.remove_prefix(at + key.size());
    // The argument ends at the closing ']' (or at ';' before further template arguments).
    std::size_t end = 0;
    int depth = 0;
    for (; end < s.size(); ++end) {
      const char c = s[end];
      if (c == '<' || c == '(' || c == '[') ++depth;
      else if (c == '>' || c == ')') --depth;
      else if (c == ']' && depth-- == 0) break;
      else if (c == ';' && depth == 0) break;
    }
    s = s.substr(0, end);
    while (!s.empty() && (s.front() == '&' || s.front() == ' ')) s.remove_prefix(1);
    out = launch_name(s);
  }
  const internal::InvisibleLock lock(names_mutex());
  return names().insert(std::move(out)).first->c_str();
}

}  // namespace detail
}  // namespace hostgpu

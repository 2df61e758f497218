// The CUDA runtime calls host code makes, on the CPU. Same C names and declarations as
// <cuda_runtime_api.h>; hostgpu.map versions them so modules bind here, not to the real
// runtime PyTorch loads.
//
// A MODEL of the CUDA runtime as its API reference documents it (Error Handling: the last
// error and sticky errors; Device Management; Memory Management; Stream and Event Management;
// Graph capture's prohibited calls); the order of work it implies lives in streams.cpp.
// A change needs that evidence (the documentation, or a run on a GPU): a test that turns green
// is not evidence that the model is right.
//
// Each call is counted and may be made to fail by an injection. As in the real runtime, a
// failing call also becomes the calling thread's last error, which cudaGetLastError returns
// and clears and cudaPeekAtLastError returns; the pending device error holds faults of
// kernels and rejected launches. PyTorch's CUDA check clears the last error through the real
// runtime, so the frame's emulated check clears the emulator's one itself.
//
// While a stream captures, cudaMalloc, cudaFree and synchronisation fail with
// cudaErrorStreamCaptureUnsupported and invalidate the captures in progress.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <cuda_runtime_api.h>

#include <hostgpu/control.h>

#include "internal.h"

namespace {

// Device memory is host memory of exactly the requested size (AddressSanitizer sees any
// access past it), aligned like cudaMalloc's.
constexpr std::size_t kAllocationAlignment = 256;

struct Allocations {
  std::mutex mutex;
  std::map<void*, std::size_t> sizes;
};

Allocations& allocations() {
  static Allocations* a = new Allocations();
  return *a;
}

bool valid_device(int device) { return device >= 0 && device < hostgpu::device_count(); }

// Every status a runtime stand-in returns passes here: a failure becomes the thread's last error.
cudaError_t report(cudaError_t status) {
  if (status != cudaSuccess) hostgpu::set_thread_last_error(status);
  return status;
}

}  // namespace

namespace hostgpu {

std::size_t allocated_bytes() {
  Allocations& a = allocations();
  const hostgpu::internal::InvisibleLock lock(a.mutex);
  std::size_t total = 0;
  for (const auto& [pointer, size] : a.sizes) total += size;
  return total;
}

}  // namespace hostgpu

// The first statement of a runtime stand-in: counts the call and returns an injected failure,
// which, like any other, becomes the thread's last error.
#define HOSTGPU_RUNTIME_ENTRY()                                 \
  if (auto injection_ = ::hostgpu::enter_call(__func__))        \
  return report(static_cast<cudaError_t>(injection_->status))

extern "C" {

cudaError_t cudaGetLastError(void) {
  // The thread's last error is taken whatever this call returns; a faulted device still
  // reports its fault (through the entry), as a GPU's context does.
  const cudaError_t last = hostgpu::thread_last_error();
  hostgpu::set_thread_last_error(cudaSuccess);
  HOSTGPU_STANDIN_ENTRY(cudaError_t);
  if (last != cudaSuccess) return last;
  return hostgpu::take_pending_error();
}

cudaError_t cudaPeekAtLastError(void) {
  HOSTGPU_STANDIN_ENTRY(cudaError_t);
  const cudaError_t last = hostgpu::thread_last_error();
  return last != cudaSuccess ? last : hostgpu::peek_pending_error();
}

cudaError_t cudaGetDeviceCount(int* count) {
  HOSTGPU_RUNTIME_ENTRY();
  if (count == nullptr) return report(cudaErrorInvalidValue);
  *count = hostgpu::device_count();
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  HOSTGPU_RUNTIME_ENTRY();
  if (device == nullptr) return report(cudaErrorInvalidValue);
  *device = hostgpu::current_device();
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  HOSTGPU_RUNTIME_ENTRY();
  return report(hostgpu::set_current_device(device));
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
  HOSTGPU_RUNTIME_ENTRY();
  if (value == nullptr) return report(cudaErrorInvalidValue);
  if (!valid_device(device)) return report(cudaErrorInvalidDevice);
  // A compute capability 9.0 device; only the multiprocessor count is settable.
  switch (attr) {
    case cudaDevAttrMultiProcessorCount:
      *value = hostgpu::multiprocessors(device);
      return cudaSuccess;
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
    case cudaDevAttrMaxBlockDimX: *value = 1024; return cudaSuccess;
    case cudaDevAttrMaxBlockDimY: *value = 1024; return cudaSuccess;
    case cudaDevAttrMaxBlockDimZ: *value = 64; return cudaSuccess;
    case cudaDevAttrMaxGridDimX: *value = 2147483647; return cudaSuccess;
    case cudaDevAttrMaxGridDimY: *value = 65535; return cudaSuccess;
    case cudaDevAttrMaxGridDimZ: *value = 65535; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = 48 * 1024; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = 227 * 1024; return cudaSuccess;
    case cudaDevAttrWarpSize: *value = 32; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMajor: *value = 9; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMinor: *value = 0; return cudaSuccess;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = 2048; return cudaSuccess;
    case cudaDevAttrMaxRegistersPerBlock: *value = 65536; return cudaSuccess;
    default: return report(cudaErrorInvalidValue);
  }
}

cudaError_t cudaMalloc(void** pointer, size_t size) {
  HOSTGPU_RUNTIME_ENTRY();
  if (pointer == nullptr) return report(cudaErrorInvalidValue);
  if (hostgpu::internal::capture_forbids()) return report(cudaErrorStreamCaptureUnsupported);
  if (size == 0) {
    *pointer = nullptr;
    return cudaSuccess;
  }
  void* memory = nullptr;
  if (posix_memalign(&memory, kAllocationAlignment, size) != 0) return report(cudaErrorMemoryAllocation);
  {
    Allocations& a = allocations();
    const hostgpu::internal::InvisibleLock lock(a.mutex);
    a.sizes.emplace(memory, size);
  }
  *pointer = memory;
  return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
  HOSTGPU_RUNTIME_ENTRY();
  if (hostgpu::internal::capture_forbids()) return report(cudaErrorStreamCaptureUnsupported);
  if (pointer == nullptr) return cudaSuccess;
  {
    Allocations& a = allocations();
    const hostgpu::internal::InvisibleLock lock(a.mutex);
    auto it = a.sizes.find(pointer);
    if (it == a.sizes.end()) return report(cudaErrorInvalidValue);
    a.sizes.erase(it);
  }
  std::free(pointer);
  return cudaSuccess;
}

// Work has run by the time it is enqueued: synchronising orders the calling thread after the
// work (streams.cpp), then reports (and clears) the pending device error. On a device that has
// faulted it still waits first and then reports the fault, as on a GPU (the runtime entry
// leaves these calls to report it themselves).
cudaError_t cudaDeviceSynchronize(void) {
  HOSTGPU_RUNTIME_ENTRY();
  const int device = hostgpu::current_device();
  const cudaError_t fault = hostgpu::internal::sticky_error(device);
  if (fault == cudaSuccess && hostgpu::internal::capture_forbids()) return report(cudaErrorStreamCaptureUnsupported);
  hostgpu::internal::host_waits_for_device(device);
  return report(fault != cudaSuccess ? fault : hostgpu::take_pending_error());
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  HOSTGPU_RUNTIME_ENTRY();
  const int device = hostgpu::current_device();
  const cudaError_t fault = hostgpu::internal::sticky_error(device);
  if (fault == cudaSuccess && hostgpu::internal::capture_forbids()) return report(cudaErrorStreamCaptureUnsupported);
  hostgpu::internal::host_waits_for_stream(device, stream);
  return report(fault != cudaSuccess ? fault : hostgpu::take_pending_error());
}

// ---- events ------------------------------------------------------------------------------------
// An event belongs to the device current at its creation. Work has run when it is enqueued, so
// a recorded event is complete at once; what a record keeps is the ordering (streams.cpp): a
// point that the stream's work so far happens before, which a stream that waits for the event,
// or a host thread that synchronises with it, then comes after. A record replaces the point;
// waiting for an event never recorded waits for nothing, as in CUDA. On a capturing stream,
// records and waits join the graph and happen at replay.
}  // extern "C"

namespace {

// Events and their points are never freed (a graph may record an event that is destroyed
// before it replays), and only touched under the lock: to ThreadSanitizer they are the
// runtime's own state, not the program's.
struct EventState {
  int device;
  const char* point;  // null until recorded
};

struct Events {
  std::mutex mutex;
  std::map<cudaEvent_t, EventState*> live;
  std::deque<char> points;  // one per record; addresses stay valid as it grows
};

Events& events() {
  static Events* e = new Events();
  return *e;
}

EventState* find_event(cudaEvent_t event) {
  Events& e = events();
  const hostgpu::internal::InvisibleLock lock(e.mutex);
  const auto found = e.live.find(event);
  return found == e.live.end() ? nullptr : found->second;
}

const char* point_of(const EventState* state) {
  Events& e = events();
  const hostgpu::internal::InvisibleLock lock(e.mutex);
  return state->point;
}

// Runs `work` as a piece of `stream` of `device`, or records it in the graph of a capturing
// stream.
void on_stream(int device, cudaStream_t stream, std::function<void()> work) {
  if (hostgpu::internal::record_if_capturing(device, stream, [=] { on_stream(device, stream, work); })) return;
  const hostgpu::internal::OnStream on(device, stream);
  work();
}

cudaError_t create_event(cudaEvent_t* event, unsigned int flags) {
  constexpr unsigned kKnown = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  if (event == nullptr || (flags & ~kKnown) != 0) return report(cudaErrorInvalidValue);
  Events& e = events();
  const hostgpu::internal::InvisibleLock lock(e.mutex);
  auto* state = new EventState{hostgpu::current_device(), nullptr};
  const auto handle = reinterpret_cast<cudaEvent_t>(state);  // unique: states are never freed
  e.live.emplace(handle, state);
  *event = handle;
  return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaEventCreate(cudaEvent_t* event) {
  HOSTGPU_RUNTIME_ENTRY();
  return create_event(event, cudaEventDefault);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  HOSTGPU_RUNTIME_ENTRY();
  return create_event(event, flags);
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  HOSTGPU_RUNTIME_ENTRY();
  Events& e = events();
  const hostgpu::internal::InvisibleLock lock(e.mutex);
  return e.live.erase(event) == 1 ? cudaSuccess : report(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  HOSTGPU_RUNTIME_ENTRY();
  EventState* const state = find_event(event);
  if (state == nullptr) return report(cudaErrorInvalidResourceHandle);
  const int device = hostgpu::current_device();
  if (state->device != device) return report(cudaErrorInvalidResourceHandle);
  on_stream(device, stream, [state] {
    Events& e = events();
    const char* point = nullptr;
    {
      const hostgpu::internal::InvisibleLock lock(e.mutex);
      point = &e.points.emplace_back(0);
      state->point = point;
    }
    hostgpu::internal::happens_before(point);
  });
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  HOSTGPU_RUNTIME_ENTRY();
  const EventState* const state = find_event(event);
  if (state == nullptr) return report(cudaErrorInvalidResourceHandle);
  if (flags != 0) return report(cudaErrorInvalidValue);
  // The point the event holds now: a later record does not change what this waits for.
  const char* const point = point_of(state);
  on_stream(hostgpu::current_device(), stream, [point] {
    if (point != nullptr) hostgpu::internal::happens_after(point);
  });
  return cudaSuccess;
}

// Waits first and reports a fault of the device after, as the synchronisations above.
cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  HOSTGPU_RUNTIME_ENTRY();
  const cudaError_t fault = hostgpu::internal::sticky_error(hostgpu::current_device());
  const EventState* const state = find_event(event);
  if (state == nullptr) return report(fault != cudaSuccess ? fault : cudaErrorInvalidResourceHandle);
  if (fault == cudaSuccess && hostgpu::internal::capture_forbids()) return report(cudaErrorStreamCaptureUnsupported);
  if (const char* point = point_of(state)) hostgpu::internal::happens_after(point);
  return report(fault);
}

// Complete as soon as recorded; a host thread that sees it complete is ordered after it.
cudaError_t cudaEventQuery(cudaEvent_t event) {
  HOSTGPU_RUNTIME_ENTRY();
  const EventState* const state = find_event(event);
  if (state == nullptr) return report(cudaErrorInvalidResourceHandle);
  if (const char* point = point_of(state)) hostgpu::internal::happens_after(point);
  return cudaSuccess;
}

}  // extern "C"

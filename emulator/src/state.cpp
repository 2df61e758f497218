// Process-wide emulator state (devices, launch log, pending error, counters, injections) under
// one mutex, and the per-host-thread current device and streams.
//
// A MODEL of the device and thread state the CUDA runtime API reference documents: a current
// device per host thread, a per-thread last error, errors that leave a device unusable until
// it is reset (sticky errors), and PyTorch's current stream per thread and device.
// A change needs that evidence (the documentation, or a run on a GPU): a test that turns green
// is not evidence that the model is right.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <hostgpu/control.h>
#include <hostgpu/device.h>

#include "internal.h"

namespace hostgpu {
namespace {

struct PendingInjection {
  Injection injection;
  int remaining;
};

struct State {
  std::mutex mutex;
  std::vector<int> multiprocessors = std::vector<int>(2, 132);
  std::vector<LaunchRecord> log;
  std::uint64_t log_serial_base = 0;  // serial number of log[0]
  std::map<std::string, std::int64_t> counters;
  std::map<std::string, std::deque<PendingInjection>> injections;
  cudaError_t pending = cudaSuccess;
  // Per device: the fault that made it unusable until reset(), or cudaSuccess.
  std::vector<cudaError_t> sticky = std::vector<cudaError_t>(2, cudaSuccess);
  std::string last_fault;
  // Launches run in an order drawn from this, combined with the launch's serial number.
  std::optional<std::uint64_t> schedule_seed;
  std::uint64_t launch_serial = 0;
  // Bumped by reset(); a host thread whose view is older starts afresh on device 0.
  std::atomic<std::uint64_t> generation{1};
  std::atomic<int> devices{2};
};

// Never destroyed: stand-ins may be called from other libraries' exit handlers.
State& state() {
  static State* s = new State();
  return *s;
}

constexpr int kMaxDevices = 64;

// Trivially destructible, so that stand-ins called from exit handlers, after this thread's
// thread_local objects were destroyed, still find it.
struct ThreadView {
  std::uint64_t generation = 0;
  int device = 0;
  std::array<std::int64_t, kMaxDevices> streams{};  // current stream id per device
  cudaError_t last_error = cudaSuccess;
};

ThreadView& thread_view() {
  thread_local ThreadView view;
  State& s = state();
  const std::uint64_t generation = s.generation.load(std::memory_order_acquire);
  if (view.generation != generation) {
    view.generation = generation;
    view.device = 0;
    view.streams.fill(0);
    view.last_error = cudaSuccess;
  }
  return view;
}

int checked_device(std::optional<int> device) {
  const int d = device.has_value() ? *device : current_device();
  if (d < 0 || d >= device_count())
    throw std::invalid_argument("device " + std::to_string(d) + " is not in [0, " +
                                std::to_string(device_count()) + ")");
  return d;
}

}  // namespace

void reset(int devices, int multiprocessors, std::optional<std::uint64_t> schedule_seed) {
  if (devices < 1 || devices > kMaxDevices) throw std::invalid_argument("devices must be in [1, 64]");
  if (multiprocessors < 1) throw std::invalid_argument("multiprocessors must be at least 1");
  // Like cudaDeviceReset, waits for all work first.
  internal::host_waits_for_all();
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  s.multiprocessors.assign(static_cast<std::size_t>(devices), multiprocessors);
  s.log_serial_base += s.log.size();
  s.log.clear();
  s.counters.clear();
  s.injections.clear();
  s.pending = cudaSuccess;
  s.sticky.assign(static_cast<std::size_t>(devices), cudaSuccess);
  s.last_fault.clear();
  s.schedule_seed = schedule_seed;
  s.launch_serial = 0;
  s.devices.store(devices, std::memory_order_release);
  s.generation.fetch_add(1, std::memory_order_acq_rel);
  set_approximate_math(ApproximateMath{});
  set_execution(Execution{});
  internal::reset_captures();
}

int device_count() { return state().devices.load(std::memory_order_acquire); }

void set_multiprocessors(int count, std::optional<int> device) {
  if (count < 1) throw std::invalid_argument("multiprocessor count must be at least 1");
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  if (device.has_value()) {
    if (*device < 0 || *device >= static_cast<int>(s.multiprocessors.size()))
      throw std::invalid_argument("device " + std::to_string(*device) + " is not in [0, " +
                                  std::to_string(s.multiprocessors.size()) + ")");
    s.multiprocessors[static_cast<std::size_t>(*device)] = count;
  } else {
    for (int& m : s.multiprocessors) m = count;
  }
}

int current_device() { return thread_view().device; }

cudaError_t set_current_device(int device) {
  if (device < 0 || device >= device_count()) return cudaErrorInvalidDevice;
  thread_view().device = device;
  return cudaSuccess;
}

std::int64_t current_stream_id(std::optional<int> device) {
  const int d = checked_device(device);
  return thread_view().streams.at(static_cast<std::size_t>(d));
}

void set_current_stream(std::int64_t stream, std::optional<int> device) {
  if (stream < 0) throw std::invalid_argument("stream ids are not negative");
  const int d = checked_device(device);
  thread_view().streams.at(static_cast<std::size_t>(d)) = stream;
}

cudaStream_t current_stream() {
  return reinterpret_cast<cudaStream_t>(static_cast<std::intptr_t>(current_stream_id()));
}

int multiprocessors(int device) {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  if (device < 0 || device >= static_cast<int>(s.multiprocessors.size()))
    throw std::invalid_argument("device " + std::to_string(device) + " is not in [0, " +
                                std::to_string(s.multiprocessors.size()) + ")");
  return s.multiprocessors[static_cast<std::size_t>(device)];
}

int multiprocessor_count() { return multiprocessors(current_device()); }

std::vector<LaunchRecord> launches() {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  return s.log;
}

void clear_launches() {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  s.log_serial_base += s.log.size();
  s.log.clear();
}

namespace {

cudaError_t sticky_locked(State& s, int device) {
  return device >= 0 && device < static_cast<int>(s.sticky.size()) ? s.sticky[static_cast<std::size_t>(device)]
                                                                   : cudaSuccess;
}

}  // namespace

cudaError_t take_pending_error() {
  const int device = current_device();
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  const cudaError_t pending = std::exchange(s.pending, cudaSuccess);
  const cudaError_t sticky = sticky_locked(s, device);
  return sticky != cudaSuccess ? sticky : pending;
}

cudaError_t peek_pending_error() {
  const int device = current_device();
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  const cudaError_t sticky = sticky_locked(s, device);
  return sticky != cudaSuccess ? sticky : s.pending;
}

void raise_pending_error(cudaError_t error) {
  if (error == cudaSuccess) return;
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  if (s.pending == cudaSuccess) s.pending = error;
}

cudaError_t thread_last_error() { return thread_view().last_error; }

void set_thread_last_error(cudaError_t error) { thread_view().last_error = error; }

std::string last_fault() {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  return s.last_fault;
}

std::map<std::string, std::int64_t> counters() {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  return s.counters;
}

void count_call(const char* function) {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  ++s.counters[function];
}

void inject(const std::string& function, int status, int times,
            std::map<std::string, std::int64_t> details) {
  if (times < 1) throw std::invalid_argument("times must be at least 1");
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  s.injections[function].push_back({Injection{status, std::move(details)}, times});
}

namespace {

// Runtime calls that answer from the process's or the thread's own state and so keep working
// on a device that has faulted.
bool needs_no_context(const char* function) {
  for (const char* name : {"cudaGetDeviceCount", "cudaGetDevice", "cudaSetDevice", "cudaDeviceGetAttribute"})
    if (std::strcmp(function, name) == 0) return true;
  return false;
}

// Synchronisation waits for the work first and reports the fault after it (runtime.cpp), as on
// a GPU: the host is ordered after a faulted kernel's work by synchronising, as after any other.
bool waits_before_reporting(const char* function) {
  for (const char* name : {"cudaDeviceSynchronize", "cudaStreamSynchronize", "cudaEventSynchronize"})
    if (std::strcmp(function, name) == 0) return true;
  return false;
}

}  // namespace

std::optional<Injection> enter_call(const char* function) {
  const int device = current_device();
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  ++s.counters[function];
  // After a fault every runtime call on the device reports it, as a GPU's context does.
  if (std::strncmp(function, "cuda", 4) == 0 && !needs_no_context(function) && !waits_before_reporting(function)) {
    if (const cudaError_t sticky = sticky_locked(s, device); sticky != cudaSuccess)
      return Injection{static_cast<int>(sticky), {}};
  }
  auto it = s.injections.find(function);
  if (it == s.injections.end() || it->second.empty()) return std::nullopt;
  PendingInjection& next = it->second.front();
  const auto skip = next.injection.details.find("skip");
  if (skip != next.injection.details.end() && skip->second > 0) {
    --skip->second;  // this call passes; a later one fails
    return std::nullopt;
  }
  Injection injection = next.injection;
  if (--next.remaining == 0) it->second.pop_front();
  return injection;
}

namespace internal {

void set_last_fault(std::string description) {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  s.last_fault = std::move(description);
}

std::uint64_t append_launch(LaunchRecord record) {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  s.log.push_back(std::move(record));
  return s.log_serial_base + s.log.size() - 1;
}

void record_traffic(std::uint64_t serial, std::uint64_t load_bytes, std::uint64_t store_bytes) {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  if (serial < s.log_serial_base || serial - s.log_serial_base >= s.log.size()) return;
  LaunchRecord& record = s.log[static_cast<std::size_t>(serial - s.log_serial_base)];
  record.global_load_bytes = load_bytes;
  record.global_store_bytes = store_bytes;
}

void set_launch_ptx_counts(std::uint64_t serial, std::map<std::string, std::int64_t> counts) {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  if (serial < s.log_serial_base || serial - s.log_serial_base >= s.log.size()) return;
  s.log[static_cast<std::size_t>(serial - s.log_serial_base)].ptx_counts = std::move(counts);
}

cudaError_t sticky_error(int device) {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  return sticky_locked(s, device);
}

void make_sticky(int device, cudaError_t error) {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  if (device >= 0 && device < static_cast<int>(s.sticky.size()) && s.sticky[static_cast<std::size_t>(device)] == cudaSuccess)
    s.sticky[static_cast<std::size_t>(device)] = error;
}

std::optional<std::uint64_t> launch_schedule_seed() {
  State& s = state();
  const hostgpu::internal::InvisibleLock lock(s.mutex);
  if (!s.schedule_seed.has_value()) return std::nullopt;
  // splitmix64 of seed and serial: neighbouring launches get unrelated orders.
  std::uint64_t z = *s.schedule_seed + 0x9e3779b97f4a7c15ull * ++s.launch_serial;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace internal
}  // namespace hostgpu

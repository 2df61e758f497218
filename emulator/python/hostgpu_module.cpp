// Python module `hostgpu`: the test-support view of the emulator. Tensors that report an
// emulated CUDA device over host memory, the device model, the launch log, the pending
// device error raised as PyTorch raises CUDA errors, call counters and injected failures.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <ATen/Tensor.h>
#include <ATen/ops/from_blob.h>
#include <c10/cuda/CUDAException.h>
#include <torch/csrc/utils/pybind.h>

#include <cuda_runtime_api.h>

#include <hostgpu/control.h>

namespace py = pybind11;

namespace {

// The range test runs on the 64-bit value, before the cast to int, so a huge index such as
// 4294967296 is refused instead of wrapping to 0. With two devices, 1 passes and 2 raises
// ValueError.
int checked_device(std::int64_t device) {
  const int count = hostgpu::device_count();
  if (device < 0 || device >= count)
    throw py::value_error("device " + std::to_string(device) + " is not in [0, " + std::to_string(count) + ")");
  return static_cast<int>(device);
}

// Passes "no device" through as nullopt, leaving its meaning to the callee: the stream functions
// take it as the current device, set_multiprocessors as every device.
std::optional<int> checked_device(std::optional<std::int64_t> device) {
  if (!device.has_value()) return std::nullopt;
  return checked_device(*device);
}

// A tensor on emulated cuda:<device> viewing `t`'s memory with its sizes, strides, dtype and
// storage offset. The result holds a reference to `t`, which keeps the memory alive. Nothing
// here may run a PyTorch operator on the result: those would look for a real GPU.
at::Tensor device_tensor(const at::Tensor& t, std::int64_t device) {
  const int index = checked_device(device);
  // defined() is tested first because an undefined tensor has no device to ask for.
  if (!t.defined() || !t.device().is_cpu()) throw py::value_error("device_tensor takes a CPU tensor");
  // The view is rebuilt from one storage pointer, sizes and strides, so layouts that need more
  // than these to be described are refused.
  if (t.is_sparse() || t.is_quantized() || t.is_nested()) throw py::value_error("device_tensor takes a strided tensor");
  // A heap copy of the tensor handle, not of its data. The deleter given to context() below frees
  // it when the view's storage goes, and that drops the reference to `t`.
  auto* keep_alive = new at::Tensor(t);
  // The start of the storage, not t.data_ptr(), which already includes the offset. For a float32
  // slice with offset 3, starting from data_ptr() and then applying storage_offset would land 12
  // bytes too far.
  void* storage_base = const_cast<void*>(t.storage().data());
  const at::Device target(at::kCUDA, static_cast<c10::DeviceIndex>(index));
  // target_device names the device outright, so PyTorch need not ask CUDA which device owns the
  // pointer; this is host memory, which a real runtime would not know.
  return at::for_blob(storage_base, t.sizes())
      .strides(t.strides())
      .storage_offset(t.storage_offset())
      .context(keep_alive, [](void* p) { delete static_cast<at::Tensor*>(p); })
      .options(at::TensorOptions().dtype(t.dtype()).device(target))
      .target_device(target)
      .make_tensor();
}

py::tuple dims(const dim3& d) { return py::make_tuple(d.x, d.y, d.z); }

// Builds new dicts from a copy of the log, so changing them in Python leaves the emulator's log as
// it was. The "arguments" and "ptx_counts" keys are present only under the conditions tested
// below, so readers must allow for their absence.
py::list launches(bool with_arguments) {
  py::list out;
  for (const hostgpu::LaunchRecord& r : hostgpu::launches()) {
    py::dict d;
    d["kernel"] = r.kernel;
    d["grid"] = dims(r.grid);
    d["block"] = dims(r.block);
    d["shared_bytes"] = r.shared_bytes;
    d["stream"] = r.stream;
    d["device"] = r.device;
    d["global_load_bytes"] = r.global_load_bytes;
    d["global_store_bytes"] = r.global_store_bytes;
    if (with_arguments) {
      py::list arguments;
      // Parameters are raw bytes and need not be valid UTF-8; appended as a plain std::string,
      // they would be decoded to str and could throw.
      for (const std::string& a : r.arguments) arguments.append(py::bytes(a));
      d["arguments"] = arguments;
    }
    if (!r.ptx_counts.empty()) {
      py::dict counts;
      for (const auto& [what, n] : r.ptx_counts) counts[py::str(what)] = n;
      if (const auto total = r.ptx_counts.find("global_rounds_total"); total != r.ptx_counts.end()) {
        // The first factor is made a double so that the whole product is computed in floating
        // point: a grid of 4194304 blocks of 1024 threads is 2^32 threads, which would wrap to 0
        // in 32-bit arithmetic.
        const double threads = static_cast<double>(r.grid.x) * r.grid.y * r.grid.z * r.block.x * r.block.y * r.block.z;
        // The mean is over all threads of the launch: a total of 96 rounds for 2 blocks of 16
        // threads gives 96 / 32 = 3.0. A launch with a zero dimension gets 0.0 instead of a
        // division by zero.
        counts["global_rounds_mean"] = threads > 0 ? static_cast<double>(total->second) / threads : 0.0;
      }
      d["ptx_counts"] = counts;
    }
    out.append(d);
  }
  return out;
}

// A failed status raised as PyTorch's CUDA check raises it. Its own clearing of the last error
// reaches the real runtime, so the emulator's is cleared here. Device-side assertion
// information stays out: asking for it makes PyTorch build its assertion registry, which
// queries the real CUDA runtime and, with no driver, throws "CUDA driver version is
// insufficient" in place of our error.
void cuda_check(cudaError_t error, const char* function, uint32_t line) {
  if (error == cudaSuccess) return;
  // Has to come before the check, which throws. It clears only the calling thread's last error,
  // not a pending device error.
  hostgpu::set_thread_last_error(cudaSuccess);
  c10::cuda::c10_cuda_check_implementation(static_cast<int32_t>(error), __FILE__, function, line,
                                           false);
}

// What torch.cuda.synchronize() would report: the pending device error as PyTorch's CUDA
// error, which then is no longer pending; while a stream captures, the capture error (and the
// capture is invalidated).
void synchronize() { cuda_check(cudaDeviceSynchronize(), "synchronize", __LINE__); }

// Unlike the optional overload of checked_device, this settles the default at once, for callees
// that take a plain index.
int device_or_current(std::optional<std::int64_t> device) {
  return device.has_value() ? checked_device(*device) : hostgpu::current_device();
}

// A captured graph, for Python.
struct Graph {
  std::shared_ptr<const hostgpu::Graph> graph;
};

void begin_capture(std::int64_t stream, std::optional<std::int64_t> device) {
  // Only negative ids are a ValueError here. Id 0, the default stream, goes on to the emulator,
  // whose refusal is raised as a CUDA error.
  if (stream < 0) throw py::value_error("stream ids are not negative");
  cuda_check(hostgpu::begin_capture(stream, device_or_current(device)), "begin_capture", __LINE__);
}

Graph end_capture(std::int64_t stream, std::optional<std::int64_t> device) {
  Graph out;
  // Throws on a failed status, so an invalidated capture raises before `out`, with its null
  // pointer, can be returned to Python.
  cuda_check(hostgpu::end_capture(stream, device_or_current(device), &out.graph), "end_capture",
             __LINE__);
  return out;
}

// PyTorch's Stream.wait_stream: `stream` waits, through an event, for the work enqueued on
// `waited` so far (both streams of one device, the current one by default).
void wait_stream(std::int64_t stream, std::int64_t waited, std::optional<std::int64_t> device) {
  if (stream < 0 || waited < 0) throw py::value_error("stream ids are not negative");
  // Events belong to the device that is current when they are made, so the thread is switched to
  // the wanted device for the calls below and switched back afterwards. A bad index throws while
  // the current device is still unchanged.
  const int previous = hostgpu::current_device();
  (void)hostgpu::set_current_device(device_or_current(device));
  // The id itself is the handle's value, not an address to follow; id 0 becomes the null handle,
  // which is CUDA's default stream.
  const auto handle = [](std::int64_t id) { return reinterpret_cast<cudaStream_t>(static_cast<std::intptr_t>(id)); };
  cudaEvent_t event = nullptr;
  // The event serves only to order work, so it records no timing. Each later step runs only if the
  // one before succeeded, which keeps the first failure in `status`.
  cudaError_t status = cudaEventCreateWithFlags(&event, cudaEventDisableTiming);
  if (status == cudaSuccess) status = cudaEventRecord(event, handle(waited));
  if (status == cudaSuccess) status = cudaStreamWaitEvent(handle(stream), event, 0);
  // CUDA lets an event be destroyed while a stream still waits on it, so the wait stays in force.
  // The result is dropped so that it cannot hide an earlier failure.
  if (event != nullptr) (void)cudaEventDestroy(event);
  (void)hostgpu::set_current_device(previous);
  // Raised last, because it throws: any earlier, the event would leak and the thread would stay on
  // the other device.
  cuda_check(status, "wait_stream", __LINE__);
}

void inject(const std::string& function, int status, int times, const py::kwargs& details) {
  std::map<std::string, std::int64_t> extras;
  // Keywords other than function, status and times land here, and each value must convert to an
  // integer. For example, inject("cudaMalloc", 2, skip=3) lets three calls pass and makes the
  // fourth return 2.
  for (const auto& item : details) extras[py::cast<std::string>(item.first)] = py::cast<std::int64_t>(item.second);
  if (times < 1) throw py::value_error("times must be at least 1");
  hostgpu::inject(function, status, times, std::move(extras));
}

// ---- approximate math: the model, or results perturbed within the documented error ----------

const std::map<std::string, hostgpu::ApproximateMath::Choice> kApproximateChoices = {
    {"model", hostgpu::ApproximateMath::Choice::Model},
    {"low", hostgpu::ApproximateMath::Choice::Low},
    {"high", hostgpu::ApproximateMath::Choice::High},
    {"scattered", hostgpu::ApproximateMath::Choice::Scattered},
};

hostgpu::ApproximateMath::Choice approximate_choice(const std::string& name) {
  const auto found = kApproximateChoices.find(name);
  if (found == kApproximateChoices.end())
    throw py::value_error("approximate math choice must be model, low, high or scattered, not " + name);
  return found->second;
}

// The inverse of approximate_choice, by a search through the same table, so a new choice needs
// only a new table entry to work both ways. "?" stands for a value absent from the table.
std::string approximate_choice_name(hostgpu::ApproximateMath::Choice choice) {
  for (const auto& [name, value] : kApproximateChoices)
    if (value == choice) return name;
  return "?";
}

}  // namespace

PYBIND11_MODULE(hostgpu, m) {
  m.doc() = "Test support for the emulated build: devices, streams, launches, faults.";

  m.def("device_tensor", &device_tensor, py::arg("t"), py::arg("device") = 0,
        "A tensor on emulated cuda:<device> sharing t's memory, sizes, strides, dtype and storage offset.");
  m.def(
      "reset",
      [](int devices, int multiprocessors, std::optional<std::int64_t> schedule_seed, const std::string& execute,
         const std::string& ptx_arch) {
        // All arguments are checked before anything changes, so a ValueError leaves the emulator's
        // state as it was.
        if (devices < 1 || devices > 64) throw py::value_error("devices must be in [1, 64]");
        if (multiprocessors < 1) throw py::value_error("multiprocessors must be at least 1");
        if (schedule_seed.has_value() && *schedule_seed < 0) throw py::value_error("schedule_seed must not be negative");
        if (execute != "native" && execute != "ptx") throw py::value_error("execute must be \"native\" or \"ptx\"");
        if (ptx_arch != "89" && ptx_arch != "90a") throw py::value_error("ptx_arch must be \"89\" or \"90a\"");
        // No seed and seed 0 differ: None keeps index order, while 0 is a seed like any other and
        // draws an order.
        std::optional<std::uint64_t> seed;
        if (schedule_seed.has_value()) seed = static_cast<std::uint64_t>(*schedule_seed);
        hostgpu::reset(devices, multiprocessors, seed);
        // Must follow reset(), which restores native execution; in the other order, execute="ptx"
        // would be lost.
        hostgpu::set_execution(hostgpu::Execution{execute == "ptx", ptx_arch});
      },
      py::arg("devices") = 2, py::arg("multiprocessors") = 132, py::arg("schedule_seed") = py::none(),
      py::arg("execute") = "native", py::arg("ptx_arch") = "90a",
      "Fresh emulator state: devices, multiprocessors, device 0 current, default streams, empty log, "
      "no pending error or faulted device, no injected failures. With schedule_seed, blocks and the "
      "threads of a block run in an order drawn from it; without, in index order. With execute=\"ptx\", "
      "launches run the PTX nvcc made for compute_<ptx_arch> (build/ptx), interpreted per thread, and "
      "each launch-log entry has ptx_counts.");
  m.def(
      "set_multiprocessors",
      [](int count, std::optional<std::int64_t> device) {
        if (count < 1) throw py::value_error("the multiprocessor count must be at least 1");
        hostgpu::set_multiprocessors(count, checked_device(device));
      },
      py::arg("n"), py::arg("device") = py::none(), "Multiprocessor count of one device, or of all.");
  m.def(
      "multiprocessors",
      [](std::optional<std::int64_t> device) {
        // Here None means the current device, whereas in set_multiprocessors it means all devices.
        return hostgpu::multiprocessors(device.has_value() ? checked_device(*device) : hostgpu::current_device());
      },
      py::arg("device") = py::none(), "Multiprocessor count of a device (default: the current one).");
  m.def("device_count", &hostgpu::device_count);
  m.def("current_device", &hostgpu::current_device, "The calling thread's current device.");
  m.def(
      "set_current_device", [](std::int64_t device) { (void)hostgpu::set_current_device(checked_device(device)); },
      py::arg("device"));
  m.def(
      "current_stream",
      [](std::optional<std::int64_t> device) { return hostgpu::current_stream_id(checked_device(device)); },
      py::arg("device") = py::none(), "The calling thread's current stream id of a device (0: default).");
  m.def(
      "set_current_stream",
      [](std::int64_t stream, std::optional<std::int64_t> device) {
        if (stream < 0) throw py::value_error("stream ids are not negative");
        hostgpu::set_current_stream(stream, checked_device(device));
      },
      py::arg("stream"), py::arg("device") = py::none());
  m.def("launches", &launches, py::kw_only(), py::arg("with_arguments") = false,
        "The launch log, one dict per launch; with_arguments=True adds each launch's parameter "
        "bytes (\"arguments\").");
  m.def("wait_stream", &wait_stream, py::arg("stream"), py::arg("waited"), py::arg("device") = py::none(),
        "As PyTorch's Stream.wait_stream: work enqueued on `stream` from now on comes after the "
        "work enqueued on `waited` so far (an event recorded on one, waited for by the other).");
  // Whether launches' traffic counts every global access (the sanitizer builds) or only the
  // frame's vector and read-only accesses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  m.attr("counts_every_access") = true;
#else
  m.attr("counts_every_access") = false;
#endif
  // No constructor is bound, so Python gets a Graph only from a successful end_capture; __len__
  // and replay rely on this when they dereference the pointer.
  py::class_<Graph>(m, "Graph", "Work recorded on a stream between begin_capture and end_capture.")
      .def("__len__", [](const Graph& g) { return hostgpu::graph_size(*g.graph); });
  m.def("begin_capture", &begin_capture, py::arg("stream"), py::arg("device") = py::none(),
        "Start capturing a stream of a device (default: the current one): work enqueued on it "
        "is recorded, not run.");
  m.def("end_capture", &end_capture, py::arg("stream"), py::arg("device") = py::none(),
        "End the capture and return the graph; raises PyTorch's CUDA error if the capture was "
        "invalidated.");
  m.def(
      "replay", [](const Graph& g) { hostgpu::replay(*g.graph); }, py::arg("graph"),
      "Run a graph's recorded work in order.");
  // Lists just the current buffer of each key. Once a larger workspace replaces one, the address
  // under the same key changes, while graphs recorded earlier go on using the old buffer.
  m.def(
      "blas_lt_workspaces",
      [] {
        py::dict out;
        for (const auto& [key, address] : hostgpu::blas_lt_workspaces())
          out[py::make_tuple(key.first, key.second)] = address;
        return out;
      },
      "The cuBLASLt workspaces handed out so far: address by (device, stream).");
  // The size set at start, 4194304 bytes; it does not follow set_blas_lt_workspace_size.
  m.attr("BLAS_LT_WORKSPACE_BYTES") = hostgpu::kBlasLtWorkspaceBytes;
  // As reset() does not undo this, a test that changes the size has to put the old one back
  // itself.
  m.def("set_blas_lt_workspace_size", &hostgpu::set_blas_lt_workspace_size, py::arg("bytes"),
        "Set the size of the cuBLASLt workspaces made from now on, as PyTorch's setting does "
        "(0: none); reset() leaves it alone.");
  m.def("blas_lt_workspace_size", &hostgpu::blas_lt_workspace_size,
        "The cuBLASLt workspace size set now.");
  m.def("blas_lt_handles", &hostgpu::blas_lt_handles,
        "cuBLASLt handles made so far by the per-thread, per-device model, by device.");
  m.def("allocated_bytes", &hostgpu::allocated_bytes,
        "Bytes allocated with cudaMalloc and not freed yet.");
  m.def("clear_launches", &hostgpu::clear_launches);
  m.def(
      "launch_name", [](const std::string& symbol) { return hostgpu::launch_name(symbol); }, py::arg("symbol"),
      "A kernel's name in the launch log from its symbol, mangled (PTX entries, SASS) or demangled.");
  m.def("synchronize", &synchronize, "Raise the pending device error, if any, as PyTorch's CUDA error.");
  m.def("counters", &hostgpu::counters, "Calls made to the runtime and cuBLASLt stand-ins, by function.");
  m.def("inject", &inject, py::arg("function"), py::arg("status"), py::arg("times") = 1,
        "Make the next `times` calls of a stand-in fail with `status`; keyword extras go with them.");
  m.def(
      "set_approximate_math",
      [](const std::string& rsqrt, const std::string& ex2, const std::string& rcp, std::uint64_t seed) {
        // Filled by position: the order must match the members of ApproximateMath, and as the
        // three choices share a type, a swap would compile unnoticed. An unknown name throws
        // before anything is set.
        hostgpu::set_approximate_math({approximate_choice(rsqrt), approximate_choice(ex2),
                                       approximate_choice(rcp), seed});
      },
      py::arg("rsqrt") = "model", py::arg("ex2") = "model", py::arg("rcp") = "model", py::arg("seed") = 0,
      "Results of rsqrtf and of tanhf's ex2 and rcp: the model (exact, rounded to nearest), or the "
      "lowest, highest or a scattered float within the instruction's documented error. reset() "
      "restores the model.");
  m.def("approximate_math", [] {
    // The keys equal the keyword names of set_approximate_math, so a saved dict can be passed back
    // with ** to restore the settings.
    const hostgpu::ApproximateMath a = hostgpu::approximate_math();
    py::dict d;
    d["rsqrt"] = approximate_choice_name(a.rsqrt);
    d["ex2"] = approximate_choice_name(a.ex2);
    d["rcp"] = approximate_choice_name(a.rcp);
    d["seed"] = a.seed;
    return d;
  });
  m.def("last_fault", &hostgpu::last_fault, "What the last fault or rejected launch was.");
  // Leaves a device error pending, as a faulting kernel would.
  m.def(
      "_raise_pending_error", [](int status) { hostgpu::raise_pending_error(static_cast<cudaError_t>(status)); },
      py::arg("status"));
  // Reaches the emulator through the runtime's C name, as operator modules do; a test checks
  // it is not PyTorch's CUDA runtime that answers.
  m.def("_runtime_device_count", [] {
    // Starts at -1, so a call that fails without writing a count is not mistaken for one that
    // found 0 devices. The status is returned, not raised, so the caller sees both.
    int count = -1;
    const cudaError_t error = cudaGetDeviceCount(&count);
    return py::make_tuple(static_cast<int>(error), count);
  });
}

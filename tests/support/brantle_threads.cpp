// Test support for the emulated build: brantle called the way a C++ program linking the library
// would call it (no interpreter lock, no Python): the exported host function from several
// threads at once, each with the current device and stream of the call it makes; and once,
// returning the kind of PyTorch's error a C++ caller catches, with its message.
//
// The host function is looked up by its mangled name in the brantle library Python has already
// loaded; the emulator's device and stream of each thread are set through libhostgpu, the same
// instance brantle uses.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <pybind11/stl.h>
#include <torch/csrc/utils/pybind.h>

#include <cuda_runtime.h>

#include <hostgpu/control.h>

namespace py = pybind11;

namespace {

using HostFunction = void (*)(at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&);

// velkor::fused_linear_bias_residual_cuda(at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&,
// at::Tensor&)
constexpr const char* kHostFunction =
    "_ZN6velkor31fused_linear_bias_residual_cudaERN2at6TensorES2_S2_S2_S2_";

template <typename Function>
Function resolve(const std::string& library, const char* name) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) throw std::runtime_error("brantle is not loaded from " + library);
  void* symbol = dlsym(handle, name);
  dlclose(handle);  // only drops the reference RTLD_NOLOAD took
  if (symbol == nullptr) throw std::runtime_error(std::string("no symbol ") + name);
  return reinterpret_cast<Function>(symbol);
}

// ("", "") on success, else the kind of PyTorch's error ("OutOfMemoryError" or "Error") and its
// message without the back-trace.
std::pair<std::string, std::string> call(const std::string& library, at::Tensor out,
                                         at::Tensor x, at::Tensor w, at::Tensor b,
                                         at::Tensor residual) {
  const auto function = resolve<HostFunction>(library, kHostFunction);
  try {
    function(out, x, w, b, residual);
  } catch (const c10::OutOfMemoryError& error) {
    return {"OutOfMemoryError", error.what_without_backtrace()};
  } catch (const c10::Error& error) {
    return {"Error", error.what_without_backtrace()};
  }
  return {"", ""};
}

// device, stream, out, x, w, b, residual, expected out (a CPU tensor)
using Call = std::tuple<int, int64_t, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor,
                        at::Tensor>;
// the calls one thread makes in turn
using Job = std::vector<Call>;

struct Outcome {
  std::vector<std::string> errors;  // the first few
  int64_t error_count = 0;
  int64_t mismatches = 0;
};

// One thread per job, started together; `iterations` times each takes its job's next call in
// turn, sets that call's device and stream, fills out with 0xff bytes, calls, and compares out
// with the expected bytes.
py::list run(const std::string& library, std::vector<Job> jobs, int iterations) {
  const auto function = resolve<HostFunction>(library, kHostFunction);
  std::vector<Outcome> outcomes(jobs.size());
  {
    py::gil_scoped_release release;
    std::latch start(static_cast<std::ptrdiff_t>(jobs.size()));
    std::vector<std::thread> threads;
    for (size_t j = 0; j < jobs.size(); ++j) {
      threads.emplace_back([&, j] {
        Outcome& outcome = outcomes[j];
        start.arrive_and_wait();
        for (int i = 0; i < iterations; ++i) {
          auto& [device, stream, out, x, w, b, residual, expected] = jobs[j][i % jobs[j].size()];
          (void)hostgpu::set_current_device(device);
          hostgpu::set_current_stream(stream, device);
          const size_t bytes = static_cast<size_t>(out.numel() * out.element_size());
          std::memset(out.data_ptr(), 0xff, bytes);  // emulated device memory is host memory
          try {
            function(out, x, w, b, residual);
          } catch (const c10::Error& error) {
            if (outcome.errors.size() < 3) outcome.errors.push_back(error.what_without_backtrace());
            ++outcome.error_count;
            continue;
          } catch (const std::exception& error) {
            if (outcome.errors.size() < 3) outcome.errors.push_back(error.what());
            ++outcome.error_count;
            continue;
          }
          if (std::memcmp(out.data_ptr(), expected.data_ptr(), bytes) != 0) ++outcome.mismatches;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  py::list report;
  for (const Outcome& outcome : outcomes) {
    py::dict entry;
    entry["errors"] = outcome.errors;
    entry["error_count"] = outcome.error_count;
    entry["mismatches"] = outcome.mismatches;
    report.append(entry);
  }
  return report;
}

}  // namespace

PYBIND11_MODULE(brantle_threads, m) {
  m.def("call", &call,
        "The host function once: (\"\", \"\") or the kind of PyTorch's error and its message.");
  m.def("run", &run, py::arg("library"), py::arg("jobs"), py::arg("iterations"),
        "Call brantle's host function from one native thread per job, each taking its job's "
        "calls in turn; per job, the errors and the calls whose out differed from the expected "
        "bytes.");
}

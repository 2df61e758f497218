// Test support for the emulated build: brantle called the way a C++ program linking the library
// would call it (no interpreter lock, no Python): the exported host function from several
// threads at once, each with the current device and stream of the call it makes; the host
// function and the matmul layer's lt_matmul once, returning the whole error text (which names
// the function that reported it, something Python's message leaves out).
//
// Functions are looked up by their mangled names in the brantle library Python has already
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
using LtMatmul = void (*)(const void*, const void*, const void*, void*, int32_t, int32_t, float,
                          float, int32_t, int32_t, int32_t, const void*, cudaStream_t, int32_t);

// velkor::fused_linear_bias_residual_cuda(at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&,
// at::Tensor&)
constexpr const char* kHostFunction =
    "_ZN6velkor31fused_linear_bias_residual_cudaERN2at6TensorES2_S2_S2_S2_";
// velkor::lt_matmul(const void*, const void*, const void*, void*, int, int, float, float, int,
// int, int, const void*, cudaStream_t, int)
constexpr const char* kLtMatmul = "_ZN6velkor9lt_matmulEPKvS1_S1_PviiffiiiS1_P11CUstream_sti";

template <typename Function>
Function resolve(const std::string& library, const char* name) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) throw std::runtime_error("brantle is not loaded from " + library);
  void* symbol = dlsym(handle, name);
  dlclose(handle);  // only drops the reference RTLD_NOLOAD took
  if (symbol == nullptr) throw std::runtime_error(std::string("no symbol ") + name);
  return reinterpret_cast<Function>(symbol);
}

// "" on success, else the whole text of PyTorch's error.
template <typename Call>
std::string error_text(Call call) {
  try {
    call();
  } catch (const c10::Error& error) {
    return error.what();
  }
  return "";
}

std::string call(const std::string& library, at::Tensor out, at::Tensor x, at::Tensor w,
                 at::Tensor b, at::Tensor residual) {
  const auto function = resolve<HostFunction>(library, kHostFunction);
  return error_text([&] { function(out, x, w, b, residual); });
}

// lt_matmul on `device`, made current for the call as the host function's device guard would.
std::string lt_matmul(const std::string& library, uintptr_t A, uintptr_t B, uintptr_t C,
                      uintptr_t D, int32_t m, int32_t n, float alpha, float beta, int32_t k,
                      int32_t dtype, int32_t epilogue, uintptr_t bias, int64_t stream,
                      int32_t device) {
  const auto function = resolve<LtMatmul>(library, kLtMatmul);
  const int previous = hostgpu::current_device();
  (void)hostgpu::set_current_device(device);
  const std::string text = error_text([&] {
    function(reinterpret_cast<const void*>(A), reinterpret_cast<const void*>(B),
             reinterpret_cast<const void*>(C), reinterpret_cast<void*>(D), m, n, alpha, beta, k,
             dtype, epilogue, reinterpret_cast<const void*>(bias),
             reinterpret_cast<cudaStream_t>(static_cast<intptr_t>(stream)), device);
  });
  (void)hostgpu::set_current_device(previous);
  return text;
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
  m.def("call", &call, "The host function once: \"\" or the whole error text.");
  m.def("lt_matmul", &lt_matmul, "lt_matmul once on a device: \"\" or the whole error text.");
  m.def("run", &run, py::arg("library"), py::arg("jobs"), py::arg("iterations"),
        "Call brantle's host function from one native thread per job, each taking its job's "
        "calls in turn; per job, the errors and the calls whose out differed from the expected "
        "bytes.");
}

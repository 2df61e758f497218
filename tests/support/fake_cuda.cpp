// Test support for the device build on a machine without a GPU: tensors that report a CUDA
// device but live in host memory. Only metadata is ever read from them (the input checks);
// a call that passes the checks stops at the device guard.
#include <cstdlib>

#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

namespace {

at::Tensor over_memory(void* data, at::IntArrayRef sizes, at::IntArrayRef strides,
                       at::ScalarType dtype, int device, std::function<void(void*)> deleter) {
  // A CUDA tensor to the dispatcher too, so that torch.ops calls reach the CUDA kernels.
  const at::Device target(at::kCUDA, static_cast<c10::DeviceIndex>(device));
  return at::for_blob(data, sizes)
      .strides(strides)
      .deleter(std::move(deleter))
      .options(at::TensorOptions().dtype(dtype).device(target))
      .target_device(target)
      .make_tensor();
}

// A CUDA-reporting view of `t`'s memory with `t`'s sizes, strides and dtype; keeps `t` alive.
at::Tensor wrap(const at::Tensor& t, int device) {
  auto* keep = new at::Tensor(t);
  return over_memory(t.data_ptr(), t.sizes(), t.strides(), t.scalar_type(), device,
                     [keep](void*) { delete keep; });
}

// A CUDA-reporting tensor of any size (e.g. more rows than memory holds) over a small buffer,
// for checks that must reject it before any data is touched.
at::Tensor unbacked(std::vector<int64_t> sizes, const at::Tensor& like, int device) {
  void* buffer = std::aligned_alloc(256, 256);
  return over_memory(buffer, sizes, c10::contiguous_strides(sizes), like.scalar_type(), device,
                     [](void* p) { std::free(p); });
}

}  // namespace

PYBIND11_MODULE(fake_cuda, m) {
  m.def("wrap", &wrap, pybind11::arg("t"), pybind11::arg("device") = 0);
  m.def("unbacked", &unbacked, pybind11::arg("sizes"), pybind11::arg("like"),
        pybind11::arg("device") = 0);
}

// PyTorch's scaled matmuls (aten::_scaled_mm, and aten::_scaled_mm_v2 behind
// torch.nn.functional.scaled_mm) on emulated device tensors. A MODEL of the GPU's: the call
// runs PyTorch's own CPU kernel over the host memory behind the tensors, at once, on the
// calling thread. The products and scaling are the same; the order of the float32 accumulation
// is the CPU kernel's (a GPU sums in tiles, and with use_fast_accum in a lower-precision
// accumulator), so results may differ from a GPU's in the last bits. The GPU kernels' own shape
// rules (K and N multiples of 16, output dtypes) are not modelled: callers check them.
//
// Header-only because it needs PyTorch, which the emulator library does not link; the emulated
// operator modules register it once per process as the first of them loads. Not part of the
// device build.
#pragma once

#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/stack.h>
#include <torch/library.h>

namespace hostgpu::scaled_mm {

// A CPU tensor over the same memory as `t` (sizes, strides, the same first element).
inline at::Tensor host_view(const at::Tensor& t) {
  return at::from_blob(t.data_ptr(), t.sizes(), t.strides(), t.options().device(at::kCPU));
}

// An emulated device tensor over a CPU result's memory, keeping the result alive.
inline at::Tensor device_view(const at::Tensor& host, const at::Device& device) {
  auto* keep_alive = new at::Tensor(host);
  return at::for_blob(host.data_ptr(), host.sizes())
      .strides(host.strides())
      .context(keep_alive, [](void* p) { delete static_cast<at::Tensor*>(p); })
      .options(host.options().device(device))
      .target_device(device)
      .make_tensor();
}

// Boxed CUDA kernel: every tensor argument (in lists too) becomes its host view, the operator
// runs on the CPU, and each returned tensor comes back as the device argument it aliases (an
// out= argument) or as a new device tensor over the result.
inline void run_on_host(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  const size_t count = op.schema().arguments().size();
  const size_t first = stack->size() - count;
  std::vector<at::Tensor> device_arguments;
  auto to_host = [&](const at::Tensor& t) {
    device_arguments.push_back(t);
    return host_view(t);
  };
  for (size_t i = first; i < stack->size(); ++i) {
    c10::IValue& value = (*stack)[i];
    if (value.isTensor() && value.toTensor().defined()) {
      value = to_host(value.toTensor());
    } else if (value.isTensorList()) {
      c10::List<at::Tensor> hosts;
      for (const at::Tensor& t : value.toTensorList()) hosts.push_back(to_host(t));
      value = hosts;
    }
  }
  TORCH_CHECK(!device_arguments.empty(), op.schema().name(), ": no tensor arguments");
  const at::Device device = device_arguments.front().device();
  for (const at::Tensor& t : device_arguments) {
    TORCH_CHECK(t.device() == device, "Expected all tensors to be on the same device, but found "
                "at least two devices, ", device, " and ", t.device(), "!");
  }
  op.redispatchBoxed(c10::DispatchKeySet(c10::DispatchKey::CPU), stack);
  for (size_t i = stack->size() - op.schema().returns().size(); i < stack->size(); ++i) {
    c10::IValue& value = (*stack)[i];
    if (!value.isTensor()) continue;
    const at::Tensor result = value.toTensor();
    at::Tensor aliased;
    for (const at::Tensor& t : device_arguments) {
      if (t.data_ptr() == result.data_ptr() && t.sizes() == result.sizes()) aliased = t;
    }
    value = aliased.defined() ? aliased : device_view(result, device);
  }
}

// Registers the model for PyTorch's CUDA dispatch key; PyTorch warns once that it replaces its
// own CUDA kernels, which need a GPU.
inline void register_model() {
  auto* library = new torch::Library(torch::Library::IMPL, "aten", c10::DispatchKey::CUDA,
                                     __FILE__, __LINE__);
  for (const char* name : {"_scaled_mm", "_scaled_mm.out", "_scaled_mm_v2", "_scaled_mm_v2.out"}) {
    library->impl(name, torch::CppFunction::makeFromBoxedFunction<&run_on_host>());
  }
}

}  // namespace hostgpu::scaled_mm

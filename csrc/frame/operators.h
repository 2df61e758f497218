// What the four modules share as PyTorch operators in namespace velkor: registration when
// Python imports a module, the guard that keeps the device and the emulated builds out of one
// process, the Autograd and ADInplaceOrView kernels of in-place operators, and what a module's
// check_inputs is asked to check.
//
// Each module registers its operators from its pybind11 module definition rather than from a
// static initializer (TORCH_LIBRARY_FRAGMENT): an exception thrown while a library loads ends
// the process, while one thrown from the module definition is an ImportError. A process that
// has loaded one build refuses the other this way. (A module of the same name is never defined
// twice: pybind11 hands back the module it already has under that name.)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/stack.h>
#include <c10/core/GradMode.h>
#include <c10/core/InferenceMode.h>
#include <c10/util/SmallVector.h>
#include <torch/csrc/autograd/variable.h>
#include <torch/csrc/utils/pybind.h>
#include <torch/library.h>

#ifdef VELKOR_EMULATED
#include <hostgpu/scaled_mm.h>
#endif

namespace velkor::frame {

#ifdef VELKOR_EMULATED
inline constexpr const char* BUILD = "emulated";
inline constexpr const char* OTHER_BUILD = "device";
#else
inline constexpr const char* BUILD = "device";
inline constexpr const char* OTHER_BUILD = "emulated";
#endif

// The process-wide record of which build registered velkor's operators: a schema-only operator
// velkor_build::<build>() in the one registry both builds share, PyTorch's dispatcher.
inline bool build_registered(const char* build) {
  return c10::Dispatcher::singleton()
      .findSchema({std::string("velkor_build::") + build, ""})
      .has_value();
}

// Defines the operators of pybind11 module `m` in namespace velkor through `define`, and
// gives `m` the attribute __build__, "device" or "emulated", so that tools ask the module which
// build it is. Throws ImportError, registering nothing, if this process has loaded the other
// build or another copy of an operator. The libraries stay registered until the process ends
// (they are never freed: extension modules are never unloaded, and nothing must deregister
// during interpreter exit).
inline void register_operators(pybind11::module_& m, void (*define)(torch::Library&),
                               const char* file, uint32_t line) {
  const std::string module = pybind11::str(m.attr("__name__"));
  if (build_registered(OTHER_BUILD)) {
    throw pybind11::import_error(
        std::string("cannot load the ") + BUILD + " build of " + module + ": this process has "
        "loaded velkor's " + OTHER_BUILD + " build, and the two register the same operators");
  }
  try {
    auto operators = std::make_unique<torch::Library>(torch::Library::FRAGMENT, "velkor",
                                                      std::nullopt, file, line);
    define(*operators);
    if (!build_registered(BUILD)) {
      auto marker = std::make_unique<torch::Library>(torch::Library::FRAGMENT, "velkor_build",
                                                     std::nullopt, file, line);
      marker->def(torch::schema((std::string(BUILD) + "() -> ()").c_str()));
      marker.release();
#ifdef VELKOR_EMULATED
      // The first module to load gives the process the emulator's model of PyTorch's scaled
      // matmul, which the FP8 linear layers run on.
      hostgpu::scaled_mm::register_model();
#endif
    }
    operators.release();
    m.attr("__build__") = BUILD;
  } catch (const c10::Error& error) {
    throw pybind11::import_error(std::string("cannot load ") + module + ": " +
                                 error.what_without_backtrace());
  }
}

// Who asks a module's check_inputs. A call on the device checks everything; the Meta kernel
// (torch.compile's fake tensors) has dtypes, strides and sizes, perhaps symbolic, but no
// memory, so the checks that need memory (devices, overlaps, alignment) are left out. One
// function for both keeps the messages, and their order, the same on both paths.
enum class Checks { device, meta };

// The operators follow ATen's split for in-place operators: an Autograd kernel that refuses
// gradients and goes on below autograd, and an ADInplaceOrView kernel that gives every argument
// the schema marks written a new version. Under torch.inference_mode() the Autograd keys are
// excluded but an ordinary tensor still reaches ADInplaceOrView, so its version still changes.

// Autograd kernel, boxed. The operators have no derivative: with grad mode on, an argument
// that requires grad is refused ("<argument> must not require grad").
inline void refuse_grad_kernel(const c10::OperatorHandle& op, c10::DispatchKeySet keys,
                               torch::jit::Stack* stack) {
  if (c10::GradMode::is_enabled()) {
    const auto& arguments = op.schema().arguments();
    const size_t first = stack->size() - arguments.size();
    for (size_t i = 0; i < arguments.size(); ++i) {
      const c10::IValue& value = (*stack)[first + i];
      TORCH_CHECK(!(value.isTensor() && value.toTensor().requires_grad()), arguments[i].name(),
                  " must not require grad");
    }
  }
  at::AutoDispatchBelowAutograd below_autograd;
  op.redispatchBoxed(keys & c10::after_autograd_keyset, stack);
}

// ADInplaceOrView kernel, boxed: bumps the version of every written argument once the call has
// written it. Outside inference mode an inference tensor has no version to bump and may not be
// written: it is refused, with PyTorch's message, before the call runs.
inline void bump_versions_kernel(const c10::OperatorHandle& op, c10::DispatchKeySet keys,
                                 torch::jit::Stack* stack) {
  const auto& arguments = op.schema().arguments();
  const size_t first = stack->size() - arguments.size();
  c10::SmallVector<at::Tensor, 2> written;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const c10::AliasInfo* alias = arguments[i].alias_info();
    const c10::IValue& value = (*stack)[first + i];
    if (alias == nullptr || !alias->isWrite() || !value.isTensor()) continue;
    const at::Tensor& tensor = value.toTensor();
    TORCH_CHECK(c10::InferenceMode::is_enabled() || !tensor.is_inference(),
                "Inplace update to inference tensor outside InferenceMode is not allowed."
                "You can make a clone to get a normal tensor before doing inplace update."
                "See https://github.com/pytorch/rfcs/pull/17 for more details.");
    written.push_back(tensor);
  }
  {
    at::AutoDispatchBelowADInplaceOrView below_views;
    op.redispatchBoxed(keys & c10::after_ADInplaceOrView_keyset, stack);
  }
  for (const at::Tensor& tensor : written) torch::autograd::impl::bump_version(tensor);
}

// Registers operator `name`'s Autograd and ADInplaceOrView kernels.
inline void impl_inplace_kernels(torch::Library& m, const char* name) {
  m.impl(name, torch::dispatch(c10::DispatchKey::Autograd,
                               torch::CppFunction::makeFromBoxedFunction<&refuse_grad_kernel>()));
  m.impl(name, torch::dispatch(c10::DispatchKey::ADInplaceOrView,
                               torch::CppFunction::makeFromBoxedFunction<&bump_versions_kernel>()));
}

}  // namespace velkor::frame

// From a pybind11 module definition: registers the module's operators and sets its __build__,
// or raises ImportError.
#define VELKOR_REGISTER_OPERATORS(m, define) \
  ::velkor::frame::register_operators((m), (define), __FILE__, __LINE__)

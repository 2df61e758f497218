// What the four modules share as PyTorch operators in namespace velkor: registration when
// Python imports a module, the guard that keeps the device and the emulated builds out of one
// process, and the Autograd kernel that refuses gradients.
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
#include <ATen/core/stack.h>
#include <c10/core/GradMode.h>
#include <c10/util/SmallVector.h>
#include <torch/csrc/autograd/variable.h>
#include <torch/csrc/utils/pybind.h>
#include <torch/library.h>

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

// Defines `module`'s operators in namespace velkor through `define`. Throws ImportError,
// registering nothing, if this process has loaded the other build or another copy of an
// operator. The libraries stay registered until the process ends (they are never freed:
// extension modules are never unloaded, and nothing must deregister during interpreter exit).
inline void register_operators(const char* module, void (*define)(torch::Library&),
                               const char* file, uint32_t line) {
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
    }
    operators.release();
  } catch (const c10::Error& error) {
    throw pybind11::import_error(std::string("cannot load ") + module + ": " +
                                 error.what_without_backtrace());
  }
}

// Autograd kernel of every velkor operator, boxed. The operators have no derivative: with grad
// mode on, an argument that requires grad is refused ("<argument> must not require grad").
// Otherwise the call goes on below autograd and, as PyTorch's in-place operators do, every
// argument the schema marks written gets a new version. ADInplaceOrView, which bumps versions
// for PyTorch's own operators, falls through for operators from outside, so it is skipped here
// and the versions are bumped by this kernel.
inline void refuse_grad_kernel(const c10::OperatorHandle& op, c10::DispatchKeySet keys,
                               torch::jit::Stack* stack) {
  const auto& arguments = op.schema().arguments();
  const size_t first = stack->size() - arguments.size();
  const bool grad_mode = c10::GradMode::is_enabled();
  c10::SmallVector<at::Tensor, 2> written;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const c10::IValue& value = (*stack)[first + i];
    if (!value.isTensor()) continue;
    const at::Tensor& tensor = value.toTensor();
    TORCH_CHECK(!(grad_mode && tensor.requires_grad()), arguments[i].name(),
                " must not require grad");
    const c10::AliasInfo* alias = arguments[i].alias_info();
    if (alias != nullptr && alias->isWrite()) written.push_back(tensor);
  }
  op.redispatchBoxed(keys & c10::after_ADInplaceOrView_keyset, stack);
  for (const at::Tensor& tensor : written) torch::autograd::impl::bump_version(tensor);
}

inline torch::CppFunction autograd_kernel() {
  return torch::dispatch(c10::DispatchKey::Autograd,
                         torch::CppFunction::makeFromBoxedFunction<&refuse_grad_kernel>());
}

}  // namespace velkor::frame

// From a pybind11 module definition: registers the module's operators or raises ImportError.
#define VELKOR_REGISTER_OPERATORS(module, define) \
  ::velkor::frame::register_operators((module), (define), __FILE__, __LINE__)

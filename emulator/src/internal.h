// Shared between the emulator's translation units; not part of its interface.
#pragma once

#include <string>

#include <hostgpu/control.h>

namespace hostgpu::internal {

// Replaces the description that last_fault() returns.
void set_last_fault(std::string description);
// Appends to the launch log.
void append_launch(LaunchRecord record);

}  // namespace hostgpu::internal

// The first statement of a runtime or library stand-in: counts the call under the function's
// own name and, when an injection is pending for it, returns the injected status.
#define HOSTGPU_STANDIN_ENTRY(status_type)                                          \
  if (auto injection_ = ::hostgpu::enter_call(__func__))                            \
  return static_cast<status_type>(injection_->status)

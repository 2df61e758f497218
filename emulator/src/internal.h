// Shared between the emulator's translation units; not part of its interface.
#pragma once

#include <functional>
#include <string>

#include <hostgpu/control.h>

namespace hostgpu::internal {

// Replaces the description that last_fault() returns.
void set_last_fault(std::string description);
// Appends to the launch log.
void append_launch(LaunchRecord record);

// Stream capture (capture.cpp). When `stream` of `device` captures, `work` is recorded to run
// at replay and the result is true; otherwise (and while a graph replays) false.
bool record_if_capturing(int device, cudaStream_t stream, std::function<void()> work);
// For a call that capture forbids: true, and every capture in progress invalidated, while any
// stream captures.
bool capture_forbids();
void reset_captures();

}  // namespace hostgpu::internal

// The first statement of a runtime or library stand-in: counts the call under the function's
// own name and, when an injection is pending for it, returns the injected status.
#define HOSTGPU_STANDIN_ENTRY(status_type)                                          \
  if (auto injection_ = ::hostgpu::enter_call(__func__))                            \
  return static_cast<status_type>(injection_->status)

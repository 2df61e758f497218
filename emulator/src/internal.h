// Shared between the emulator's translation units; not part of its interface.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <hostgpu/control.h>

namespace hostgpu::internal {

// Replaces the description that last_fault() returns.
void set_last_fault(std::string description);
// Appends to the launch log.
void append_launch(LaunchRecord record);

// Checks of the sanitizer builds (kernel_checks.cpp), called for every kernel access: a shared
// memory access outside every region, or a read of a byte no thread of the block has written,
// stops the thread with a fault; a write marks its bytes written.
void shared_access(const void* address, std::size_t bytes, bool write) noexcept;
// The addresses shared memory may have on any host thread (fixed for the process's lifetime).
std::pair<const void*, const void*> shared_range() noexcept;
// Records the fault and abandons the running simulated thread where it stands (for faults found
// where unwinding is impossible); outside a kernel, prints `what` and aborts the process.
[[noreturn]] void stop_thread(cudaError_t error, const char* what) noexcept;

}  // namespace hostgpu::internal

// The first statement of a runtime or library stand-in: counts the call under the function's
// own name and, when an injection is pending for it, returns the injected status.
#define HOSTGPU_STANDIN_ENTRY(status_type)                                          \
  if (auto injection_ = ::hostgpu::enter_call(__func__))                            \
  return static_cast<status_type>(injection_->status)

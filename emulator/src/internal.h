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

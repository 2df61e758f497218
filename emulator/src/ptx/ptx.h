// PTX execution mode: what the rest of the emulator sees of the PTX interpreter.
//
// In PTX mode (hostgpu::set_execution) a launch runs the PTX entry that nvcc made from the same
// kernel (build/ptx/<module>.<arch>.ptx) instead of the g++-compiled body: prepare() finds the
// entry by the launch-log name and binds the arguments, every simulated thread then calls
// run_thread(), and counts() reports what the launch executed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <hostgpu/device.h>

namespace hostgpu::ptx {

using Argument = KernelArgument;

class LaunchRun;
// Frees what prepare() returned (LaunchRun is incomplete outside the interpreter).
struct LaunchRunDeleter {
  void operator()(LaunchRun* run) const;
};
using LaunchRunPtr = std::unique_ptr<LaunchRun, LaunchRunDeleter>;

// In native mode: null. In PTX mode: the run of the entry whose name (template arguments
// included, namespaces not) is `kernel`. Throws std::runtime_error naming the kernel when the
// PTX has no such entry, the arguments do not match its parameters, or the entry uses an
// instruction, type or modifier the interpreter does not know (with its line).
LaunchRunPtr prepare(const char* kernel, const std::vector<Argument>& arguments, dim3 block);

// The body of every simulated thread of the launch (a void(void*) for the scheduler).
void run_thread(void* launch_run);

// Dynamic counts of the launch so far: instructions by class, global bytes, 32-byte sectors,
// and the dependent global round trips of its threads (the most any thread made, and their sum).
std::map<std::string, std::int64_t> counts(const LaunchRun& run);

}  // namespace hostgpu::ptx

// The emulator's state as tests and the runtime stand-ins see it: devices, current device
// and stream, the launch log, the pending device error and each thread's last error, call
// counters and injected faults, device memory held, PyTorch's cuBLASLt handles and workspaces
// (as the emulated build models them), and stream capture.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cuda_runtime.h>

struct cublasLtContext;  // cublasLtHandle_t points to one

namespace hostgpu {

struct LaunchRecord {
  std::string kernel;  // "fp8_e4m3fn_rowwise_quant_warp_kernel<8, 16>"
  dim3 grid, block;
  std::size_t shared_bytes;
  std::int64_t stream;  // 0 is the default stream
  int device;
  // Bytes the kernel's global loads and stores moved (count_global_access in device.h); filled
  // in when the launch has run.
  std::uint64_t global_load_bytes = 0;
  std::uint64_t global_store_bytes = 0;
  // In PTX mode: dynamic counts of the PTX the launch ran (instructions by class, global bytes,
  // warp-level global requests and the 32-byte sectors they touched, and each thread's dependent
  // global round trips: global_rounds_max over threads, global_rounds_total summed); empty
  // otherwise.
  std::map<std::string, std::int64_t> ptx_counts = {};
  // The kernel's parameters as passed, one byte string per parameter (empty where the launch
  // gave none): what a reader of the machine code needs to follow a thread of this launch.
  std::vector<std::string> arguments = {};
};

// Fresh state: `devices` devices of `multiprocessors` multiprocessors each, device 0 current,
// default streams, empty log and counters, no pending error or faulted device, no injected
// faults. With a `schedule_seed`, every launch runs its blocks, and the threads of a block
// between synchronisation points, in an order drawn from the seed; without, in index order.
void reset(int devices = 2, int multiprocessors = 132,
           std::optional<std::uint64_t> schedule_seed = std::nullopt);
int device_count();
void set_multiprocessors(int count, std::optional<int> device = std::nullopt);
// Multiprocessor count of `device`; std::invalid_argument if there is no such device.
int multiprocessors(int device);

// The calling thread's current device; cudaSetDevice's status for an invalid index.
int current_device();
cudaError_t set_current_device(int device);
// The calling thread's current stream of `device` (default: the current device), as an id.
std::int64_t current_stream_id(std::optional<int> device = std::nullopt);
void set_current_stream(std::int64_t stream, std::optional<int> device = std::nullopt);

// How launches run: the g++-compiled kernel bodies (native), or the PTX nvcc made from the same
// sources for compute capability `ptx_arch` ("89" or "90a"), interpreted per simulated thread,
// from build/ptx beside the emulator's build folder (or VELKOR_PTX_DIR). reset() restores native.
struct Execution {
  bool ptx = false;
  std::string ptx_arch = "90a";
};
// std::invalid_argument for another architecture.
void set_execution(const Execution& execution);
Execution execution();

std::vector<LaunchRecord> launches();
void clear_launches();
// The launch log's name of a kernel (template arguments kept; return type, parameters, namespaces
// and classes dropped) from its symbol, mangled as in PTX entries and SASS or demangled:
// "_Z36fp8_e4m3fn_rowwise_quant_warp_kernelILi8ELi16EEvPhPfPK13__nv_bfloat16ii" ->
// "fp8_e4m3fn_rowwise_quant_warp_kernel<8, 16>". A symbol that does not demangle comes back as is.
std::string launch_name(std::string_view symbol);

// Returns and clears the pending device error (cudaSuccess if none). After a fault the
// calling thread's current device reports that fault here until reset().
cudaError_t take_pending_error();
// The pending device error (or the current device's fault), left pending.
cudaError_t peek_pending_error();
// Sets the pending error unless one is pending already.
void raise_pending_error(cudaError_t error);

// The calling thread's last runtime error: every runtime stand-in call that fails sets it;
// cudaGetLastError returns and clears it (before looking at the pending device error),
// cudaPeekAtLastError returns it. Per host thread; reset() clears it on every thread.
cudaError_t thread_last_error();
void set_thread_last_error(cudaError_t error);

// What the last fault or rejected launch was, for people reading a failure ("" if none since
// the last reset): kernel, block, thread and the offence.
std::string last_fault();

// Counters of calls to the runtime and library stand-ins, by function name.
std::map<std::string, std::int64_t> counters();
void count_call(const char* function);

// Injected failures: the next `times` calls of `function` return `status`. `details` carries
// "skip" (let that many calls pass before the first failing one) and per-function extras (for
// the matmul heuristic: "returned", the algorithm count reported).
struct Injection {
  int status = 0;
  std::map<std::string, std::int64_t> details;
};
void inject(const std::string& function, int status, int times,
            std::map<std::string, std::int64_t> details = {});
// Counts the call and consumes one pending injection for `function`, if any.
std::optional<Injection> enter_call(const char* function);

// The approximate instructions' results (rsqrtf; ex2 and rcp inside tanhf): by default the
// exact value rounded to nearest (the model the references use); perturbed, the lowest or
// highest float within the instruction's documented error of the exact value, or one drawn
// from that range by hashing `seed` with the input. reset() restores the model.
struct ApproximateMath {
  enum class Choice { Model, Low, High, Scattered };
  Choice rsqrt = Choice::Model;
  Choice ex2 = Choice::Model;
  Choice rcp = Choice::Model;
  std::uint64_t seed = 0;
};
void set_approximate_math(const ApproximateMath& choices);
ApproximateMath approximate_math();

// Bytes allocated with cudaMalloc and not freed yet.
std::size_t allocated_bytes();

// PyTorch's cuBLASLt workspace of `stream` on the current device, as the emulated build models
// it: one buffer per (device, stream), made on first use (outside the runtime's cudaMalloc, as
// PyTorch's allocator may allocate during capture) of the size set then, and made anew, larger,
// when the size set later is larger; buffers are kept until the process exits, so that graphs
// recorded with them stay valid. `bytes` is what the returned buffer holds (at least the size
// set). A size of 0 with no buffer yet gives {nullptr, 0}. `data` is null with a non-zero
// `bytes` when the buffer cannot be allocated (or an injection for "getCUDABlasLtWorkspace"
// says so).
constexpr std::size_t kBlasLtWorkspaceBytes = std::size_t{4} << 20;  // the size set at start
struct BlasLtWorkspace {
  void* data;
  std::size_t bytes;
};
BlasLtWorkspace blas_lt_workspace(cudaStream_t stream);
// The size later workspaces get, as PyTorch's setting (CUBLASLT_WORKSPACE_SIZE) gives it.
// reset() leaves it alone.
void set_blas_lt_workspace_size(std::size_t bytes);
std::size_t blas_lt_workspace_size();

// The cuBLASLt workspaces handed out so far (blas_lt_workspace): the address of the current
// buffer of each (device, stream id).
std::map<std::pair<int, std::int64_t>, std::uintptr_t> blas_lt_workspaces();

// PyTorch's cuBLASLt handle of the calling thread for the current device, as the emulated build
// models it: made with cublasLtCreate on a thread's first use of a device and kept by the
// thread; when the thread ends its handles go back to a pool per device, from which other
// threads take them before making new ones. No handle is ever destroyed. Returns the status of
// cublasLtCreate (0 when the handle exists already).
int blas_lt_handle(cublasLtContext** handle);
// Handles made so far, by device (in use by a thread or in the pool).
std::map<int, std::int64_t> blas_lt_handles();

// ---- stream capture ------------------------------------------------------------------------
// While a stream captures, work enqueued on it (kernel launches, cuBLASLt matmuls) is recorded
// in a graph instead of run. Every capture is in CUDA's default (global) mode: while any
// stream captures, cudaMalloc, cudaFree and synchronisation fail with
// cudaErrorStreamCaptureUnsupported and invalidate every capture in progress. reset() drops
// the captures in progress; graphs already made stay replayable.
class Graph;
// cudaErrorStreamCaptureUnsupported for the default stream (0), cudaErrorIllegalState if the
// stream captures already, cudaErrorInvalidDevice for a device outside the model.
cudaError_t begin_capture(std::int64_t stream, int device);
// Ends the capture; cudaErrorIllegalState if the stream was not capturing,
// cudaErrorStreamCaptureInvalidated (and no graph) if a forbidden call invalidated it.
cudaError_t end_capture(std::int64_t stream, int device, std::shared_ptr<const Graph>* graph);
// Runs the recorded work in order, each piece on the device it was recorded for; the calling
// thread's current device is restored afterwards.
void replay(const Graph& graph);
// Pieces of work recorded in a graph.
std::size_t graph_size(const Graph& graph);

}  // namespace hostgpu

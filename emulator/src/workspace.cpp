// PyTorch's per-stream cuBLASLt workspaces, as the emulated build models them (control.h).
//
// A MODEL of PyTorch behaviour we do not run here (no GPU): at::cuda::getCUDABlasLtWorkspace()
// and getCUDABlasLtWorkspaceSize() in aten/src/ATen/cuda/CublasHandlePool.cpp of the pinned
// PyTorch release (one workspace per handle and stream, its size from CUBLASLT_WORKSPACE_SIZE
// or the default there), and PyTorch's "CUDA semantics" notes on cuBLAS workspaces.
// A change needs that evidence (the documentation, or a run on a GPU): a test that turns green
// is not evidence that the model is right.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <hostgpu/control.h>

namespace hostgpu {
namespace {

struct Workspaces {
  std::mutex mutex;
  std::map<std::pair<int, std::intptr_t>, void*> by_stream;  // (device, stream)
};

// Never destroyed, and neither are the buffers: a graph may still use one at exit.
Workspaces& workspaces() {
  static Workspaces* w = new Workspaces();
  return *w;
}

}  // namespace

BlasLtWorkspace blas_lt_workspace(cudaStream_t stream) {
  if (enter_call("getCUDABlasLtWorkspace")) return {nullptr, kBlasLtWorkspaceBytes};
  Workspaces& w = workspaces();
  std::lock_guard<std::mutex> lock(w.mutex);
  void*& slot = w.by_stream[{current_device(), reinterpret_cast<std::intptr_t>(stream)}];
  if (slot == nullptr && posix_memalign(&slot, 256, kBlasLtWorkspaceBytes) != 0) slot = nullptr;
  return {slot, kBlasLtWorkspaceBytes};
}

std::map<std::pair<int, std::int64_t>, std::uintptr_t> blas_lt_workspaces() {
  Workspaces& w = workspaces();
  std::lock_guard<std::mutex> lock(w.mutex);
  std::map<std::pair<int, std::int64_t>, std::uintptr_t> out;
  for (const auto& [key, data] : w.by_stream)
    if (data != nullptr) out[{key.first, key.second}] = reinterpret_cast<std::uintptr_t>(data);
  return out;
}

}  // namespace hostgpu

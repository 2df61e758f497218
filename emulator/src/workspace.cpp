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
#include <vector>

#include <cublasLt.h>

#include <hostgpu/control.h>

#include "internal.h"

namespace hostgpu {
namespace {

struct Workspace {
  void* data = nullptr;
  std::size_t bytes = 0;
};

struct Workspaces {
  std::mutex mutex;
  std::size_t size = kBlasLtWorkspaceBytes;            // the setting
  std::map<std::pair<int, std::intptr_t>, Workspace> by_stream;  // (device, stream)
};

// Never destroyed, and neither are the buffers: a graph may still use one at exit.
Workspaces& workspaces() {
  static Workspaces* w = new Workspaces();
  return *w;
}

// Handles no thread holds, by device; the count made, by device. Never destroyed.
struct HandlePool {
  std::mutex mutex;
  std::map<int, std::vector<cublasLtHandle_t>> free;
  std::map<int, std::int64_t> made;
};

HandlePool& handle_pool() {
  static HandlePool* pool = new HandlePool();
  return *pool;
}

// The handles a thread holds, one per device, handed back to the pool when the thread ends.
struct ThreadHandles {
  std::map<int, cublasLtHandle_t> by_device;
  ~ThreadHandles() {
    HandlePool& pool = handle_pool();
    const internal::InvisibleLock lock(pool.mutex);
    for (const auto& [device, handle] : by_device) pool.free[device].push_back(handle);
  }
};

}  // namespace

BlasLtWorkspace blas_lt_workspace(cudaStream_t stream) {
  Workspaces& w = workspaces();
  const internal::InvisibleLock lock(w.mutex);
  if (enter_call("getCUDABlasLtWorkspace")) return {nullptr, w.size};
  Workspace& slot = w.by_stream[{current_device(), reinterpret_cast<std::intptr_t>(stream)}];
  if (slot.bytes < w.size || (slot.data == nullptr && w.size > 0)) {
    void* data = nullptr;
    if (posix_memalign(&data, 256, w.size) != 0) return {nullptr, w.size};
    slot = {data, w.size};  // the smaller buffer stays allocated: a graph may use it
  }
  return {slot.data, slot.bytes};
}

void set_blas_lt_workspace_size(std::size_t bytes) {
  Workspaces& w = workspaces();
  const internal::InvisibleLock lock(w.mutex);
  w.size = bytes;
}

std::size_t blas_lt_workspace_size() {
  Workspaces& w = workspaces();
  const internal::InvisibleLock lock(w.mutex);
  return w.size;
}

std::map<std::pair<int, std::int64_t>, std::uintptr_t> blas_lt_workspaces() {
  Workspaces& w = workspaces();
  const internal::InvisibleLock lock(w.mutex);
  std::map<std::pair<int, std::int64_t>, std::uintptr_t> out;
  for (const auto& [key, workspace] : w.by_stream)
    if (workspace.data != nullptr)
      out[{key.first, key.second}] = reinterpret_cast<std::uintptr_t>(workspace.data);
  return out;
}

int blas_lt_handle(cublasLtContext** handle) {
  thread_local ThreadHandles mine;
  const int device = current_device();
  const auto held = mine.by_device.find(device);
  if (held != mine.by_device.end()) {
    *handle = held->second;
    return CUBLAS_STATUS_SUCCESS;
  }
  HandlePool& pool = handle_pool();
  {
    const internal::InvisibleLock lock(pool.mutex);
    std::vector<cublasLtHandle_t>& free = pool.free[device];
    if (!free.empty()) {
      *handle = mine.by_device[device] = free.back();
      free.pop_back();
      return CUBLAS_STATUS_SUCCESS;
    }
  }
  cublasLtHandle_t made = nullptr;
  const cublasStatus_t status = cublasLtCreate(&made);
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  {
    const internal::InvisibleLock lock(pool.mutex);
    ++pool.made[device];
  }
  *handle = mine.by_device[device] = made;
  return CUBLAS_STATUS_SUCCESS;
}

std::map<int, std::int64_t> blas_lt_handles() {
  HandlePool& pool = handle_pool();
  const internal::InvisibleLock lock(pool.mutex);
  return pool.made;
}

}  // namespace hostgpu

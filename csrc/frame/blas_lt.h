// PyTorch's cuBLASLt state, for a module that runs cuBLASLt matmuls (brantle): the handle of the
// calling thread for the current device, and the workspace of a stream with its size.
//
// Both are PyTorch's own, the ones its matmuls use. It keeps a handle per thread and device
// (from a pool: a thread that ends hands its handles back; none is destroyed while the process
// runs) and a workspace per handle and stream, of the size its setting asks for
// (CUBLASLT_WORKSPACE_SIZE, CUBLAS_WORKSPACE_CONFIG, or set at run time; 0 bytes is valid and
// leaves it null). It frees the workspace itself, takes it from the graph's private pool under
// capture, and raises its OutOfMemoryError when the memory cannot be had. The emulated build
// models the same: a handle per thread and device from a pool, a workspace per (device, stream)
// of a size tests may set (emulator/include/hostgpu/control.h).
#pragma once

#include <cstddef>

#include <frame/frame.h>

#include <cublasLt.h>

#ifndef VELKOR_EMULATED
#include <mutex>
#include <shared_mutex>

#include <ATen/cuda/CUDAContext.h>
#endif

namespace velkor::frame {

struct BlasLt {
  cublasLtHandle_t handle;
  void* workspace;         // null when workspace_bytes is 0
  size_t workspace_bytes;  // what the workspace holds, read with it
};

// The handle for the current device and the workspace of `stream` (a stream of the current
// device), read together once per call: the size is the one the workspace was made with.
#ifdef VELKOR_EMULATED
inline BlasLt blas_lt(cudaStream_t stream) {
  cublasLtHandle_t handle = nullptr;
  const int status = ::hostgpu::blas_lt_handle(&handle);
  TORCH_CHECK(status == CUBLAS_STATUS_SUCCESS, "cublasLt error: ", status);
  const ::hostgpu::BlasLtWorkspace workspace = ::hostgpu::blas_lt_workspace(stream);
  TORCH_CHECK_WITH(OutOfMemoryError, workspace.data != nullptr || workspace.bytes == 0,
                   "CUDA out of memory. Tried to allocate ", workspace.bytes,
                   " bytes for the cuBLASLt workspace");
  return {handle, workspace.data, workspace.bytes};
}
#else
namespace detail {

// The size PyTorch recorded for the workspace at `data` when it allocated it, which may be more
// than its setting asks for now (a lowered setting keeps the larger workspace), never less.
//
// Not at::cuda::getCUDABlasLtWorkspaceSize(): that is the setting (CUBLASLT_WORKSPACE_SIZE or
// the value set at run time), not the size of a workspace. setCUDABlasLtWorkspaceSize only
// stores the new value; the workspace grows to it at the stream's next getCUDABlasLtWorkspace.
// Another thread raising the setting between that call and ours would make the setting larger
// than the workspace in hand, and cuBLASLt would write past its end. The recorded size belongs
// to the workspace itself.
inline size_t recorded_bytes(const void* data) {
  for (at::cuda::WorkspaceMapWithMutex* workspaces :
       {&at::cuda::cublaslt_handle_stream_to_workspace(),
        &at::cuda::cublas_handle_stream_to_workspace()}) {
    std::shared_lock<std::shared_mutex> lock(workspaces->mutex);
    for (const auto& [key, workspace] : workspaces->map) {
      if (workspace.first.get() == data) return workspace.second;
    }
  }
  return 0;  // not found: use none of it
}

inline BlasLt current_blas_lt() {
  const cublasLtHandle_t handle = at::cuda::getCurrentCUDABlasLtHandle();
  void* const data = at::cuda::getCUDABlasLtWorkspace();  // made or grown to the setting
  return {handle, data, data == nullptr ? 0 : recorded_bytes(data)};
}

}  // namespace detail

inline BlasLt blas_lt(cudaStream_t stream) {
  const c10::cuda::CUDAStream current = c10::cuda::getCurrentCUDAStream();
  if (current.stream() == stream) return detail::current_blas_lt();
  c10::cuda::CUDAStreamGuard on_stream(
      c10::cuda::getStreamFromExternal(stream, current.device_index()));
  return detail::current_blas_lt();
}
#endif

}  // namespace velkor::frame

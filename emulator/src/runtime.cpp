// The CUDA runtime calls host code makes, on the CPU. Same C names and declarations as
// <cuda_runtime_api.h>; hostgpu.map versions them so modules bind here, not to the real
// runtime PyTorch loads.
//
// Each call is counted and may be made to fail by an injection. A failing call reports only
// through its return value: the pending device error holds faults of kernels and rejected
// launches, because PyTorch's error check clears "the last error" through the real runtime,
// which would leave an error parked here to surface again at an unrelated later call.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include <cuda_runtime_api.h>

#include <hostgpu/control.h>

#include "internal.h"

namespace {

// Device memory is host memory of exactly the requested size (AddressSanitizer sees any
// access past it), aligned like cudaMalloc's.
constexpr std::size_t kAllocationAlignment = 256;

struct Allocations {
  std::mutex mutex;
  std::map<void*, std::size_t> sizes;
};

Allocations& allocations() {
  static Allocations* a = new Allocations();
  return *a;
}

bool valid_device(int device) { return device >= 0 && device < hostgpu::device_count(); }

}  // namespace

extern "C" {

cudaError_t cudaGetLastError(void) {
  HOSTGPU_STANDIN_ENTRY(cudaError_t);
  return hostgpu::take_pending_error();
}

cudaError_t cudaPeekAtLastError(void) {
  HOSTGPU_STANDIN_ENTRY(cudaError_t);
  return hostgpu::peek_pending_error();
}

cudaError_t cudaGetDeviceCount(int* count) {
  HOSTGPU_STANDIN_ENTRY(cudaError_t);
  if (count == nullptr) return cudaErrorInvalidValue;
  *count = hostgpu::device_count();
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  HOSTGPU_STANDIN_ENTRY(cudaError_t);
  if (device == nullptr) return cudaErrorInvalidValue;
  *device = hostgpu::current_device();
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  HOSTGPU_STANDIN_ENTRY(cudaError_t);
  return hostgpu::set_current_device(device);
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
  HOSTGPU_STANDIN_ENTRY(cudaError_t);
  if (value == nullptr) return cudaErrorInvalidValue;
  if (!valid_device(device)) return cudaErrorInvalidDevice;
  // A compute capability 9.0 device; only the multiprocessor count is settable.
  switch (attr) {
    case cudaDevAttrMultiProcessorCount:
      *value = hostgpu::multiprocessors(device);
      return cudaSuccess;
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
    case cudaDevAttrMaxBlockDimX: *value = 1024; return cudaSuccess;
    case cudaDevAttrMaxBlockDimY: *value = 1024; return cudaSuccess;
    case cudaDevAttrMaxBlockDimZ: *value = 64; return cudaSuccess;
    case cudaDevAttrMaxGridDimX: *value = 2147483647; return cudaSuccess;
    case cudaDevAttrMaxGridDimY: *value = 65535; return cudaSuccess;
    case cudaDevAttrMaxGridDimZ: *value = 65535; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = 48 * 1024; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = 227 * 1024; return cudaSuccess;
    case cudaDevAttrWarpSize: *value = 32; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMajor: *value = 9; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMinor: *value = 0; return cudaSuccess;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = 2048; return cudaSuccess;
    case cudaDevAttrMaxRegistersPerBlock: *value = 65536; return cudaSuccess;
    default: return cudaErrorInvalidValue;
  }
}

cudaError_t cudaMalloc(void** pointer, size_t size) {
  HOSTGPU_STANDIN_ENTRY(cudaError_t);
  if (pointer == nullptr) return cudaErrorInvalidValue;
  if (size == 0) {
    *pointer = nullptr;
    return cudaSuccess;
  }
  void* memory = nullptr;
  if (posix_memalign(&memory, kAllocationAlignment, size) != 0) return cudaErrorMemoryAllocation;
  {
    Allocations& a = allocations();
    const hostgpu::internal::InvisibleLock lock(a.mutex);
    a.sizes.emplace(memory, size);
  }
  *pointer = memory;
  return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
  HOSTGPU_STANDIN_ENTRY(cudaError_t);
  if (pointer == nullptr) return cudaSuccess;
  {
    Allocations& a = allocations();
    const hostgpu::internal::InvisibleLock lock(a.mutex);
    auto it = a.sizes.find(pointer);
    if (it == a.sizes.end()) return cudaErrorInvalidValue;
    a.sizes.erase(it);
  }
  std::free(pointer);
  return cudaSuccess;
}

}  // extern "C"

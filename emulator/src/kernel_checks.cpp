// The sanitizer builds' checks of kernel memory accesses, linked into every binary that holds
// kernel code (hidden, so each binary's instrumented code binds to its own copy):
//
// - alignment: the code is compiled with UndefinedBehaviorSanitizer's alignment check and no
//   recovery; a load or store of a T at an address that is not a multiple of alignof(T)
//   reaches the handler below, which turns it into the device's misaligned-address fault
//   (outside a kernel it reports and aborts, as the sanitizer's own handler would);
// - shared memory: every load and store the compiler instruments (AddressSanitizer with
//   callbacks instead of inline checks, or ThreadSanitizer) passes here on its way to the
//   sanitizer, and the emulator checks those that reach a block's shared memory;
// - the read-only path: the same callbacks report every other store to the emulator, which
//   records what each launch writes, so that a read-only load of it faults (exec.cpp).
//
// The hooks are called where the compiler assumes nothing is thrown, so a fault found here
// stops the simulated thread in place (internal::stop_thread) instead of unwinding it.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <cuda_runtime.h>

#include <hostgpu/device.h>

#include "internal.h"

// Nothing here is instrumented itself: the hooks would call themselves.
#define HOSTGPU_UNCHECKED __attribute__((no_sanitize("address", "thread", "alignment")))
#define HOSTGPU_HOOK extern "C" __attribute__((visibility("hidden"), noinline)) HOSTGPU_UNCHECKED

namespace {

// Whether [address, address + bytes) may reach shared memory: one comparison for most accesses.
HOSTGPU_UNCHECKED inline bool may_be_shared(
    const void* address, std::size_t bytes) {
  static const auto range = hostgpu::internal::shared_range();
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  return a + bytes > reinterpret_cast<std::uintptr_t>(range.first) &&
         a < reinterpret_cast<std::uintptr_t>(range.second);
}

HOSTGPU_UNCHECKED inline void check_shared(
    const void* address, std::size_t bytes, bool write) {
  if (may_be_shared(address, bytes)) {
    if (const auto fault = hostgpu::internal::shared_access(address, bytes, write); fault.error != cudaSuccess)
      hostgpu::internal::stop_thread(fault.error, fault.what);
  } else if (write) {
    hostgpu::internal::global_write(address, bytes);  // for the read-only path's check
  }
}

// Every access these builds see counts towards the launch's traffic when it reaches global
// memory (the emulator leaves out stacks and shared memory); the frame's own counting is off.
HOSTGPU_UNCHECKED inline void count_access(const void* address, std::size_t bytes, bool write) {
  hostgpu::count_global_access(address, bytes, write);
}

}  // namespace


namespace {

// UndefinedBehaviorSanitizer's description of a checked access (its stable v1 interface).
struct SourceLocation {
  const char* file;
  std::uint32_t line;
  std::uint32_t column;
};

struct TypeDescriptor {
  std::uint16_t kind;
  std::uint16_t info;
  char name[1];
};

struct TypeMismatchData {
  SourceLocation location;
  const TypeDescriptor* type;
  unsigned char log_alignment;
  unsigned char check_kind;
};

HOSTGPU_UNCHECKED const char* access_name(unsigned char kind) {
  static const char* const names[] = {"load",          "store",           "reference binding", "member access",
                                      "member call",   "constructor call", "downcast",          "downcast",
                                      "upcast",        "virtual upcast",  "nonnull binding",   "dynamic operation"};
  return kind < sizeof names / sizeof names[0] ? names[kind] : "access";
}

[[noreturn]] HOSTGPU_UNCHECKED void misaligned(const TypeMismatchData* data, std::uintptr_t pointer) {
  char text[400];
  const std::uintptr_t alignment = std::uintptr_t{1} << data->log_alignment;
  std::snprintf(text, sizeof text, "misaligned %ju-byte %s of %s at %p (%s:%u:%u)",
                static_cast<std::uintmax_t>(alignment), access_name(data->check_kind), data->type->name,
                reinterpret_cast<void*>(pointer), data->location.file, data->location.line,
                data->location.column);
  hostgpu::internal::stop_thread(cudaErrorMisalignedAddress, text);
}

}  // namespace

HOSTGPU_HOOK void __ubsan_handle_type_mismatch_v1_abort(const TypeMismatchData* data, std::uintptr_t pointer) {
  misaligned(data, pointer);
}

HOSTGPU_HOOK void __ubsan_handle_type_mismatch_v1(const TypeMismatchData* data, std::uintptr_t pointer) {
  misaligned(data, pointer);
}

// ---- AddressSanitizer: the callbacks that replace its inline checks ----------------------------
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>

namespace {

HOSTGPU_UNCHECKED std::uintptr_t asan_shadow_offset() {
  std::size_t scale = 0, offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  if (scale != 3) {
    std::fprintf(stderr, "hostgpu: unexpected AddressSanitizer shadow scale %zu\n", scale);
    std::abort();
  }
  return offset;
}

// AddressSanitizer's own check, its fast path inline: both ends' granules fully addressable.
HOSTGPU_UNCHECKED inline void asan_access(
    void* address, std::size_t bytes, bool write, void* pc, void* frame) {
  check_shared(address, bytes, write);  // first: a fault beats a report
  count_access(address, bytes, write);
  static const std::uintptr_t shadow_offset = asan_shadow_offset();
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  const auto* first = reinterpret_cast<const signed char*>((a >> 3) + shadow_offset);
  const auto* last = reinterpret_cast<const signed char*>(((a + bytes - 1) >> 3) + shadow_offset);
  if (bytes <= 16 && *first == 0 && *last == 0) return;
  if (__asan_region_is_poisoned(address, bytes) != nullptr)
    __asan_report_error(pc, frame, frame, address, write ? 1 : 0, bytes);
}

}  // namespace

#define HOSTGPU_ASAN_HOOKS(n)                                                                              \
  HOSTGPU_HOOK void __asan_load##n(void* p) {                                                              \
    asan_access(p, n, false, __builtin_return_address(0), __builtin_frame_address(0));                     \
  }                                                                                                        \
  HOSTGPU_HOOK void __asan_store##n(void* p) {                                                             \
    asan_access(p, n, true, __builtin_return_address(0), __builtin_frame_address(0));                      \
  }
HOSTGPU_ASAN_HOOKS(1)
HOSTGPU_ASAN_HOOKS(2)
HOSTGPU_ASAN_HOOKS(4)
HOSTGPU_ASAN_HOOKS(8)
HOSTGPU_ASAN_HOOKS(16)
#undef HOSTGPU_ASAN_HOOKS

HOSTGPU_HOOK void __asan_loadN(void* p, std::size_t n) {
  asan_access(p, n, false, __builtin_return_address(0), __builtin_frame_address(0));
}
HOSTGPU_HOOK void __asan_storeN(void* p, std::size_t n) {
  asan_access(p, n, true, __builtin_return_address(0), __builtin_frame_address(0));
}
#endif

// ---- ThreadSanitizer: its access callbacks, passed on to the runtime ----------------------------
#if defined(__SANITIZE_THREAD__)
extern "C" {
#define HOSTGPU_TSAN_ENTRY(n)                 \
  void __tsan_read##n##_pc(void*, void*);     \
  void __tsan_write##n##_pc(void*, void*);
HOSTGPU_TSAN_ENTRY(1)
HOSTGPU_TSAN_ENTRY(2)
HOSTGPU_TSAN_ENTRY(4)
HOSTGPU_TSAN_ENTRY(8)
HOSTGPU_TSAN_ENTRY(16)
#undef HOSTGPU_TSAN_ENTRY
void __tsan_read_range_pc(void*, std::size_t, void*);
void __tsan_write_range_pc(void*, std::size_t, void*);
}

namespace {

// The runtime's own entry point of that name (ours is hidden from the dynamic linker).
template <typename F>
HOSTGPU_UNCHECKED F runtime_entry(const char* name) {
  void* entry = dlsym(RTLD_DEFAULT, name);
  if (entry == nullptr) {
    std::fprintf(stderr, "hostgpu: ThreadSanitizer has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(entry);
}

}  // namespace

#define HOSTGPU_TSAN_HOOKS(n)                                                                 \
  HOSTGPU_HOOK void __tsan_read##n(void* p) {                                                 \
    check_shared(p, n, false);                                                                \
    count_access(p, n, false);                                                                \
    __tsan_read##n##_pc(p, __builtin_return_address(0));                                      \
  }                                                                                           \
  HOSTGPU_HOOK void __tsan_write##n(void* p) {                                                \
    check_shared(p, n, true);                                                                 \
    count_access(p, n, true);                                                                 \
    __tsan_write##n##_pc(p, __builtin_return_address(0));                                     \
  }
HOSTGPU_TSAN_HOOKS(1)
HOSTGPU_TSAN_HOOKS(2)
HOSTGPU_TSAN_HOOKS(4)
HOSTGPU_TSAN_HOOKS(8)
HOSTGPU_TSAN_HOOKS(16)
#undef HOSTGPU_TSAN_HOOKS

#define HOSTGPU_TSAN_UNALIGNED_HOOKS(n)                                                       \
  HOSTGPU_HOOK void __tsan_unaligned_read##n(void* p) {                                       \
    static const auto entry = runtime_entry<void (*)(void*)>("__tsan_unaligned_read" #n);     \
    check_shared(p, n, false);                                                                \
    count_access(p, n, false);                                                                \
    entry(p);                                                                                 \
  }                                                                                           \
  HOSTGPU_HOOK void __tsan_unaligned_write##n(void* p) {                                      \
    static const auto entry = runtime_entry<void (*)(void*)>("__tsan_unaligned_write" #n);    \
    check_shared(p, n, true);                                                                 \
    count_access(p, n, true);                                                                 \
    entry(p);                                                                                 \
  }
HOSTGPU_TSAN_UNALIGNED_HOOKS(2)
HOSTGPU_TSAN_UNALIGNED_HOOKS(4)
HOSTGPU_TSAN_UNALIGNED_HOOKS(8)
HOSTGPU_TSAN_UNALIGNED_HOOKS(16)
#undef HOSTGPU_TSAN_UNALIGNED_HOOKS

HOSTGPU_HOOK void __tsan_read_range(void* p, std::size_t n) {
  check_shared(p, n, false);
  count_access(p, n, false);
  __tsan_read_range_pc(p, n, __builtin_return_address(0));
}
HOSTGPU_HOOK void __tsan_write_range(void* p, std::size_t n) {
  check_shared(p, n, true);
  count_access(p, n, true);
  __tsan_write_range_pc(p, n, __builtin_return_address(0));
}
#endif

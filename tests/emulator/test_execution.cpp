// Kernel execution: faults a sanitizer would report, launch validation, warp shuffles,
// barriers and shared memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <hostgpu/control.h>
#include <hostgpu/device.h>

#include "sanitizers.h"

namespace {

// Runs small kernels through hostgpu::launch and compares the error codes, last_fault() text,
// launch log and output globals with what a GPU would give. The fixture resets the emulator before
// each test, which clears sticky faults and puts the host thread back on device 0. Tables of cases
// feed the parameterised suites, and the remaining tests launch their kernels directly. Kernels
// report through globals of this file, which hostgpu::reset() does not touch, so a test that
// counts must zero its counter first.
class Execution : public ::testing::Test {
 protected:
  void SetUp() override { hostgpu::reset(); }
  // Takes only the process-wide pending error. A sticky fault survives this call and goes with the
  // reset() in the next SetUp.
  void TearDown() override { (void)hostgpu::take_pending_error(); }
};

// ---- faults ---------------------------------------------------------------------------------

template <typename V>
void load_kernel(const unsigned char* base, std::size_t offset, V* out) {
  *out = __ldg(reinterpret_cast<const V*>(base + offset));
}

template <typename V>
void store_kernel(unsigned char* base, std::size_t offset) {
  // Misalignment comes from the offset alone, since g_bytes is 64-byte aligned: a float4 at offset
  // 4 faults, at offset 32 it does not.
  hostgpu::store(reinterpret_cast<V*>(base + offset), V{});
}

// The exiting lane decides which of two faults is met. With lane 0 the shuffle names a lane that
// has already gone; with lane 31, lanes 0 to 30 (mask 0x7fffffff) are already waiting when it
// leaves.
void exit_then_shuffle_kernel(unsigned exiting_lane, float* out) {
  if (threadIdx.x == exiting_lane) return;
  out[threadIdx.x] = __shfl_sync(0xffffffffu, 1.0f * threadIdx.x, 0);
}

void shuffle_outside_mask_kernel(float* out) {
  // Lanes 16 to 31 leave, so the callers match the mask exactly and the source lane, 20, is the
  // only thing at fault.
  if (threadIdx.x >= 16) return;
  out[threadIdx.x] = __shfl_sync(0x0000ffffu, 1.0f, 20);
}

// Launched with 48 threads: the second warp has only lanes 0 to 15, so the full mask names 16
// lanes that do not exist.
void partial_warp_shuffle_kernel(float* out) {
  out[threadIdx.x] = __shfl_xor_sync(0xffffffffu, 1.0f * threadIdx.x, 1);
}

// Lane 3 waits at __syncwarp while the other 31 lanes wait at a shuffle whose mask includes it, so
// neither operation can complete.
void mixed_warp_operations_kernel(float* out) {
  if (threadIdx.x == 3)
    __syncwarp();
  else
    out[threadIdx.x] = __shfl_down_sync(0xffffffffu, 1.0f, 1);
}

void divergent_barrier_kernel() {
  // The branches look alike but must stay apart: the fault is that threads of one block wait at
  // two different __syncthreads calls. Merged into one call, this would be a valid barrier.
  if (threadIdx.x < 16)
    __syncthreads();
  else
    __syncthreads();
}

// Thread 0 waits at the block barrier while lane 1 waits for it at a shuffle.
void deadlock_kernel(float* out) {
  if (threadIdx.x == 0) __syncthreads();
  // Mask 0x3 holds lanes 0 and 1 only. The other threads do neither operation and exit, which
  // leaves just these two waiting for each other.
  if (threadIdx.x == 1) out[1] = __shfl_sync(0x3u, 1.0f, 0);
}

// Survives hostgpu::reset(), so tests zero it themselves. The Faults test relies on this: its
// count goes on from 32 to 64 across a reset.
std::atomic<long> g_threads_run{0};

void counting_kernel() { ++g_threads_run; }

struct FaultCase {
  const char* name;
  // Holds the whole launch, because the kernel is a template argument and its parameters differ
  // from case to case.
  std::function<void()> launch;
  cudaError_t expected;
  const char* description;  // part of last_fault()
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct. It must stay in the namespace of FaultCase.
std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

// The alignment makes an offset's remainder decide each case: 8 is misaligned for a 16-byte float4
// but fine for an 8-byte float2, while 12 is misaligned for both.
alignas(64) unsigned char g_bytes[256];
float g_out[1024];

void dynamic_shared_out_of_range_kernel() {
  constexpr hostgpu::dynamic_shared_array<float> shared{};
  shared[threadIdx.x] = 1.0f;  // 64 bytes for 32 threads: threads 16.. are out of range
}

// 40 KB of static and 16 KiB of dynamic shared memory: more than a block has.
void too_much_shared_kernel() {
  // 40000 + 16384 = 56384 bytes, against a limit of 49152. Either part alone would fit, so the
  // case shows that the two are added together.
  HOSTGPU_SHARED(unsigned char[40000], big);
  big[threadIdx.x] = 1;
}

// Launched with 64 threads and a limit of 40, so threads 0 to 39 of a block pass and 40 to 63
// would fail.
void assert_kernel(int limit) {
  if (!(static_cast<int>(threadIdx.x) < limit))
    hostgpu::device_assert_fail("threadIdx.x < limit", __FILE__, __LINE__);
}

// The launch arguments are grid, block, bytes of dynamic shared memory and stream; the kernel's
// own arguments follow in the second parentheses. Names become test names, so they must be unique
// and hold only letters, digits and underscores.
const FaultCase kFaultCases[] = {
    {"misaligned_16_byte_ldg", [] { hostgpu::launch<load_kernel<float4>>(1, 1, 0, nullptr)(g_bytes, 8, reinterpret_cast<float4*>(g_bytes + 128)); },
     cudaErrorMisalignedAddress, "misaligned 16-byte load"},
    {"misaligned_16_byte_store", [] { hostgpu::launch<store_kernel<float4>>(1, 32, 0, nullptr)(g_bytes, 4); },
     cudaErrorMisalignedAddress, "misaligned 16-byte store"},
    {"misaligned_8_byte_load", [] { hostgpu::launch<load_kernel<float2>>(1, 1, 0, nullptr)(g_bytes, 12, reinterpret_cast<float2*>(g_bytes + 128)); },
     cudaErrorMisalignedAddress, "misaligned 8-byte load"},
    {"shuffle_names_lane_that_exited_first", [] { hostgpu::launch<exit_then_shuffle_kernel>(1, 32, 0, nullptr)(0u, g_out); },
     cudaErrorIllegalInstruction, "names lane 0, which has exited"},
    {"lane_exits_while_others_wait_for_it", [] { hostgpu::launch<exit_then_shuffle_kernel>(1, 32, 0, nullptr)(31u, g_out); },
     cudaErrorIllegalInstruction, "lane 31 exited while lanes 0x7fffffff wait for it"},
    {"shuffle_source_outside_mask", [] { hostgpu::launch<shuffle_outside_mask_kernel>(1, 32, 0, nullptr)(g_out); },
     cudaErrorIllegalInstruction, "reads lane 20, which is not in mask"},
    {"full_mask_in_partial_warp", [] { hostgpu::launch<partial_warp_shuffle_kernel>(1, 48, 0, nullptr)(g_out); },
     cudaErrorIllegalInstruction, "names lanes this block does not have"},
    {"syncwarp_meets_shuffle", [] { hostgpu::launch<mixed_warp_operations_kernel>(1, 32, 0, nullptr)(g_out); },
     cudaErrorIllegalInstruction, "waiting at"},
    {"threads_at_different_barriers", [] { hostgpu::launch<divergent_barrier_kernel>(1, 64, 0, nullptr)(); },
     cudaErrorIllegalInstruction, "different __syncthreads"},
    {"barrier_and_shuffle_deadlock", [] { hostgpu::launch<deadlock_kernel>(1, 32, 0, nullptr)(g_out); },
     cudaErrorIllegalInstruction, "deadlock"},
    {"dynamic_shared_out_of_range", [] { hostgpu::launch<dynamic_shared_out_of_range_kernel>(1, 32, 64, nullptr)(); },
     cudaErrorIllegalAddress, "dynamic shared memory index out of range"},
    {"device_assertion", [] { hostgpu::launch<assert_kernel>(2, 64, 0, nullptr)(40); },
     cudaErrorAssert, "`threadIdx.x < limit` failed"},
    {"shared_memory_beyond_48_kib", [] { hostgpu::launch<too_much_shared_kernel>(1, 32, 16 * 1024, nullptr)(); },
     cudaErrorLaunchOutOfResources, "`big` (40000 bytes) exceeds the block's 48 KiB"},
};

class Faults : public Execution, public ::testing::WithParamInterface<FaultCase> {};

// A fault leaves its device unusable, as on a GPU: every later launch and runtime call on it
// reports the fault, until reset. Other devices, and calls that need no context, carry on.
TEST_P(Faults, StayWithTheirDeviceUntilReset) {
  const FaultCase& c = GetParam();
  // Created and recorded before the faulting launch, because afterwards creating an event would
  // itself report the fault. The synchronisation check further down needs a valid event.
  cudaEvent_t before = nullptr;
  ASSERT_EQ(cudaEventCreate(&before), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(before, nullptr), cudaSuccess);
  c.launch();
  EXPECT_EQ(hostgpu::launches().size(), 1u) << "a faulting launch is still a launch";
  EXPECT_NE(hostgpu::last_fault().find(c.description), std::string::npos) << hostgpu::last_fault();
  EXPECT_EQ(cudaPeekAtLastError(), c.expected);
  EXPECT_EQ(cudaGetLastError(), c.expected);
  // An ordinary pending error is exchanged for cudaSuccess by the first read. A sticky one takes
  // precedence in take_pending_error() and is left in place, so the second read sees it again.
  EXPECT_EQ(cudaGetLastError(), c.expected) << "reading the error does not clear it";
  void* memory = nullptr;
  EXPECT_EQ(cudaMalloc(&memory, 16), c.expected);
  // Freeing null normally succeeds and does nothing, so the error here can only come from the
  // device's sticky state.
  EXPECT_EQ(cudaFree(nullptr), c.expected);
  // Synchronisation waits for the work, then reports the fault.
  EXPECT_EQ(cudaDeviceSynchronize(), c.expected);
  EXPECT_EQ(cudaStreamSynchronize(nullptr), c.expected);
  EXPECT_EQ(cudaEventSynchronize(before), c.expected);
  g_threads_run = 0;
  hostgpu::launch<counting_kernel>(1, 32, 0, nullptr)();
  EXPECT_EQ(g_threads_run, 0) << "nothing runs on a faulted device";
  // Still one record: a launch refused because of an earlier fault is not logged, unlike the
  // launch that faulted.
  EXPECT_EQ(hostgpu::launches().size(), 1u);
  EXPECT_EQ(cudaGetLastError(), c.expected);
  int count = 0;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  // cudaSetDevice is among the calls that needs_no_context() lists, so it works while device 0 is
  // faulted. Sticky errors are kept per device, and device 1 has none.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "device 1 has not faulted";
  hostgpu::launch<counting_kernel>(1, 32, 0, nullptr)();
  EXPECT_EQ(g_threads_run, 32);

  // Also returns this thread to device 0, since reset() bumps the generation that thread_view()
  // compares. The launch below therefore runs on the very device that had faulted.
  hostgpu::reset();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  hostgpu::launch<counting_kernel>(1, 32, 0, nullptr)();
  EXPECT_EQ(g_threads_run, 64);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Execution, Faults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the sanitizer builds' checks of every access ----------------------------------------------

// Thread t reads its neighbour's element; nobody wrote the last one.
void unwritten_static_shared_kernel(float* out) {
  HOSTGPU_SHARED(float[64], partial);
  // Thread 63 writes nothing. Thread 62 then reads element 63 and faults, while thread 63 wraps
  // round to element 0, which was written.
  if (threadIdx.x < 63) partial[threadIdx.x] = 1.0f;
  __syncthreads();
  out[threadIdx.x] = partial[(threadIdx.x + 1) % 64];
}

// 32 threads write the first half of 64 floats and read the second.
void unwritten_dynamic_shared_kernel(float* out) {
  constexpr hostgpu::dynamic_shared_array<float> shared{};
  shared[threadIdx.x] = 1.0f;
  __syncthreads();
  // The launch provides 256 bytes, or 64 floats, so indices 32 to 63 are in range and the fault is
  // about unwritten memory, not about bounds.
  out[threadIdx.x] = shared[threadIdx.x + 32];
}

// Block 0 sets the value; block 1 only reads it.
int g_previous_block[2];
void previous_block_value_kernel(int* out) {
  HOSTGPU_SHARED(int, value);
  if (blockIdx.x == 0) value = 7;
  // Launched with two blocks of one thread. Sanitizer builds fault on block 1's read; other builds
  // store the fill pattern, which StaticSharedVariablesStartFreshInEveryBlock checks.
  out[blockIdx.x] = value;
}

void static_shared_out_of_range_kernel() {
  HOSTGPU_SHARED(int[32], partial);
  partial[threadIdx.x] = 1;  // 33 threads: thread 32 writes past the end
}

// Uses a plain dereference instead of hostgpu::store, so the case belongs to the table for builds
// that check every access.
void misaligned_scalar_store_kernel(unsigned char* base, int offset) {
  *reinterpret_cast<float*>(base + offset) = 1.0f;
}

// Thread 0 writes a word that thread 33 then reads after a barrier: through the read-only path
// (which may return the value from before the write on a GPU) or coherently (the twin).
unsigned g_words[64];

template <bool ReadOnly>
void read_after_write_kernel(unsigned* data) {
  if (threadIdx.x == 0) data[5] = 7;
  __syncthreads();
  // Thread 33 is in the second warp, and the barrier orders its read after the write. The access
  // path is thus the only difference between the faulting variant and its twin.
  if (threadIdx.x == 33) data[40] = ReadOnly ? __ldg(&data[5]) : hostgpu::load(&data[5]);
}

// Run only where kAccessesChecked is true. Several descriptions name the exact block and thread,
// so a change to an index or a thread count in a kernel above must be carried over here.
const FaultCase kCheckedFaultCases[] = {
    {"read_of_unwritten_static_shared", [] { hostgpu::launch<unwritten_static_shared_kernel>(1, 64, 0, nullptr)(g_out); },
     cudaErrorLaunchFailure, "thread (62, 0, 0): read of uninitialised shared memory: 4-byte load"},
    {"read_of_unwritten_dynamic_shared", [] { hostgpu::launch<unwritten_dynamic_shared_kernel>(1, 32, 256, nullptr)(g_out); },
     cudaErrorLaunchFailure, "of the dynamic shared memory, which no thread of the block has written"},
    {"read_of_previous_blocks_value", [] { hostgpu::launch<previous_block_value_kernel>(2, 1, 0, nullptr)(g_previous_block); },
     cudaErrorLaunchFailure, "block (1, 0, 0), thread (0, 0, 0): read of uninitialised shared memory"},
    {"static_shared_index_out_of_range", [] { hostgpu::launch<static_shared_out_of_range_kernel>(1, 33, 0, nullptr)(); },
     cudaErrorIllegalAddress, "thread (32, 0, 0): out-of-bounds shared memory store: 4 bytes at"},
    {"misaligned_scalar_store", [] { hostgpu::launch<misaligned_scalar_store_kernel>(1, 1, 0, nullptr)(g_bytes, 2); },
     cudaErrorMisalignedAddress, "misaligned 4-byte store of 'float'"},
    {"read_only_load_of_what_the_launch_wrote", [] { hostgpu::launch<read_after_write_kernel<true>>(1, 64, 0, nullptr)(g_words); },
     cudaErrorLaunchFailure,
     "kernel read_after_write_kernel<true>, block (0, 0, 0), thread (33, 0, 0): read-only load of a byte that "
     "thread (0, 0, 0) of block (0, 0, 0) wrote earlier in this launch"},
};

// Reading through the read-only path what nobody writes during the launch is what it is for,
// an earlier launch's output included.
void read_only_input_kernel(const unsigned* in, unsigned* out) {
  // Index over the whole grid: with blocks of 32, thread 8 of block 1 handles element 40.
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = __ldg(&in[i]) + 1;
}

TEST_F(Execution, CoherentLoadsAndReadOnlyInputsPassTheReadOnlyCheck) {
  std::vector<unsigned> out(64, 0u);
  hostgpu::launch<read_after_write_kernel<false>>(1, 64, 0, nullptr)(g_words);
  // Must follow the first launch, whose output it reads: g_words[40] is 7 by then, so out[40]
  // becomes 8. The read-only check concerns writes of the same launch only.
  hostgpu::launch<read_only_input_kernel>(2, 32, 0, nullptr)(g_words, out.data());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  EXPECT_EQ(g_words[40], 7u);
  EXPECT_EQ(out[40], 8u);
}

void barrier_kernel();  // below: every thread writes, then reads a neighbour's element

// A suite of its own, so that the checked table runs only the test below and not the one written
// for Faults.
class CheckedFaults : public Faults {};

TEST_P(CheckedFaults, BecomePendingErrorInTheSanitizerBuilds) {
  // GTEST_SKIP returns from the test, so builds without access checks never start these launches.
  if (!kAccessesChecked) GTEST_SKIP() << "only the sanitizer builds check every access";
  const FaultCase& c = GetParam();
  c.launch();
  EXPECT_EQ(cudaGetLastError(), c.expected);
  EXPECT_NE(hostgpu::last_fault().find(c.description), std::string::npos) << hostgpu::last_fault();
  // The thread stopped where it stood; once the faulted device is reset, the next launch runs
  // normally on the same stacks.
  hostgpu::reset();
  // A demanding follow-up: 512 threads that use static and dynamic shared memory and all switch at
  // a barrier.
  hostgpu::launch<barrier_kernel>(4, 128, 128 * sizeof(int), nullptr)();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << hostgpu::last_fault();
}

INSTANTIATE_TEST_SUITE_P(Execution, CheckedFaults, ::testing::ValuesIn(kCheckedFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

#if defined(__SANITIZE_ADDRESS__)
// The checks replace AddressSanitizer's inline checks by callbacks that still report.
void heap_overflow_kernel(int* data) { data[threadIdx.x] = 1; }

// A plain TEST without the fixture. The statement runs in a child process whose error output must
// match the pattern: thread 8 of 9 writes just past a vector of 8 ints.
TEST(ExecutionDeathTest, AddressSanitizerStillReportsKernelAccesses) {
  EXPECT_DEATH(
      {
        std::vector<int> data(8);
        hostgpu::launch<heap_overflow_kernel>(1, 9, 0, nullptr)(data.data());
      },
      "heap-buffer-overflow");
}
#endif

TEST_F(Execution, StaticSharedVariablesStartFreshInEveryBlock) {
  if (kAccessesChecked) GTEST_SKIP() << "the sanitizer builds fault on the read (CheckedFaults)";
  hostgpu::launch<previous_block_value_kernel>(2, 1, 0, nullptr)(g_previous_block);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  EXPECT_EQ(g_previous_block[0], 7);
  // Four bytes of 0xff make the int -1. A 7 here would mean that block 0's value had leaked into
  // block 1.
  EXPECT_EQ(g_previous_block[1], -1) << "unwritten shared bytes read as 0xff";
}

// Counterpart of the misaligned cases: offsets 16 and 32 suit a float4, and offset 8 suits a
// float2 although it faults for a float4.
TEST_F(Execution, AlignedVectorAccessesDoNotFault) {
  hostgpu::launch<load_kernel<float4>>(1, 1, 0, nullptr)(g_bytes, 16, reinterpret_cast<float4*>(g_bytes + 128));
  hostgpu::launch<store_kernel<float4>>(1, 1, 0, nullptr)(g_bytes, 32);
  hostgpu::launch<load_kernel<float2>>(1, 1, 0, nullptr)(g_bytes, 8, reinterpret_cast<float2*>(g_bytes + 128));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << hostgpu::last_fault();
}

TEST_F(Execution, FirstFaultIsTheOneReported) {
  hostgpu::launch<load_kernel<float4>>(1, 1, 0, nullptr)(g_bytes, 4, reinterpret_cast<float4*>(g_bytes + 128));
  // On a healthy device this would give cudaErrorIllegalInstruction, so the misaligned-address
  // error below shows that the first fault was kept.
  hostgpu::launch<divergent_barrier_kernel>(1, 64, 0, nullptr)();
  EXPECT_EQ(cudaGetLastError(), cudaErrorMisalignedAddress);
  EXPECT_EQ(hostgpu::launches().size(), 1u) << "the second launch did not run";
}

// A rejected launch configuration is an error of the call, not of the device.
TEST_F(Execution, RejectedLaunchIsNotSticky) {
  hostgpu::launch<counting_kernel>(1, 2048, 0, nullptr)();
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  // The first read took the pending error and no sticky error stands behind it, so the second
  // finds success.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// ---- containment: exceptions and aborted launches ----------------------------------------------

std::atomic<int> g_blocks_started{0};
std::atomic<int> g_destroyed{0};

// One lives on the stack of every kernel thread, so the count shows whether a thread's destructors
// ran, by normal return or by unwinding.
struct CountsDestruction {
  ~CountsDestruction() { ++g_destroyed; }
};

void throwing_kernel(int kind) {
  CountsDestruction guard;
  if (threadIdx.x == 0) ++g_blocks_started;
  // Gets all 64 threads past the construction of their guard before one throws; otherwise the
  // count of destroyed guards would not be exact.
  __syncthreads();
  if (blockIdx.x == 1 && threadIdx.x == 40) {
    if (kind == 0) throw std::runtime_error("boom in a kernel");
    // Not derived from std::exception, so there is no message to quote and the fault text says
    // "unknown type" instead.
    throw 42;
  }
  // Keeps the other threads of block 1 from finishing normally, so that their guards can be
  // destroyed only by unwinding.
  __syncthreads();
}

TEST_F(Execution, ExceptionInKernelIsContainedAndAbortsTheLaunch) {
  for (int kind : {0, 1}) {
    // Needed within the loop: the sticky fault of the first kind would otherwise stop the second
    // launch from running.
    hostgpu::reset();
    g_blocks_started = 0;
    g_destroyed = 0;
    hostgpu::launch<throwing_kernel>(4, 64, 0, nullptr)(kind);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_NE(hostgpu::last_fault().find(kind == 0 ? "boom in a kernel" : "unknown type"), std::string::npos)
        << hostgpu::last_fault();
    EXPECT_NE(hostgpu::last_fault().find("block (1, 0, 0), thread (40, 0, 0)"), std::string::npos)
        << hostgpu::last_fault();
    EXPECT_EQ(g_blocks_started, 2) << "no block runs after the fault";
    // Block 0 finished; in block 1 the thrower and the 63 threads waiting at the second
    // barrier unwound their stacks.
    EXPECT_EQ(g_destroyed, 128);
  }
  g_blocks_started = 0;
  hostgpu::reset();
  // With a single block the throwing condition, blockIdx.x == 1, is never met, so the same kernel
  // completes.
  hostgpu::launch<throwing_kernel>(1, 64, 0, nullptr)(0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "after a reset the next launch runs normally";
  EXPECT_EQ(g_blocks_started, 1);
}

// ---- launch configuration ------------------------------------------------------------------------

struct ConfigCase {
  const char* name;
  dim3 grid, block;
  std::size_t shared;
};

std::ostream& operator<<(std::ostream& os, const ConfigCase& c) { return os << c.name; }

class InvalidConfiguration : public Execution, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(InvalidConfiguration, IsRejectedWithoutRunningOrLogging) {
  const ConfigCase& c = GetParam();
  g_threads_run = 0;
  hostgpu::launch<counting_kernel>(c.grid, c.block, c.shared, nullptr)();
  EXPECT_EQ(g_threads_run, 0);
  // A rejected configuration leaves no record, whereas a launch that faults while running does.
  EXPECT_TRUE(hostgpu::launches().empty());
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Each case breaks one limit and keeps the rest. For example, 32x64 is within the limit of each
// dimension but makes 2048 threads, and a z of 65 is too large although the block has only 65
// threads.
INSTANTIATE_TEST_SUITE_P(
    Execution, InvalidConfiguration,
    ::testing::Values(ConfigCase{"zero_grid_x", dim3(0, 1, 1), dim3(32, 1, 1), 0},
                      ConfigCase{"zero_grid_z", dim3(1, 1, 0), dim3(32, 1, 1), 0},
                      ConfigCase{"zero_block_y", dim3(1, 1, 1), dim3(32, 0, 1), 0},
                      ConfigCase{"block_of_1025", dim3(1, 1, 1), dim3(1025, 1, 1), 0},
                      ConfigCase{"block_32x64", dim3(1, 1, 1), dim3(32, 64, 1), 0},
                      ConfigCase{"block_z_65", dim3(1, 1, 1), dim3(1, 1, 65), 0},
                      ConfigCase{"grid_x_2_pow_31", dim3(2147483648u, 1, 1), dim3(32, 1, 1), 0},
                      ConfigCase{"grid_y_65536", dim3(1, 65536, 1), dim3(32, 1, 1), 0},
                      ConfigCase{"shared_48KiB_plus_1", dim3(1, 1, 1), dim3(32, 1, 1), 48 * 1024 + 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Execution, ConfigurationAtTheLimitsRuns) {
  g_threads_run = 0;
  hostgpu::launch<counting_kernel>(dim3(2, 1, 1), dim3(1024, 1, 1), 48 * 1024, nullptr)();
  // The block is at its limit twice over: 2 * 8 * 64 = 1024 threads, with z at 64. Three such
  // blocks add 3072 to the 2048 of the first launch.
  hostgpu::launch<counting_kernel>(dim3(1, 1, 3), dim3(2, 8, 64), 0, nullptr)();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << hostgpu::last_fault();
  EXPECT_EQ(g_threads_run, 2048 + 3 * 1024);
}

// ---- warp shuffles ---------------------------------------------------------------------------------

struct ShuffleCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture. It is called inside the
  // kernel, where threadIdx is available.
  float (*shuffle)(float value);
  int (*source)(int lane);  // CUDA's documented source lane; -1: own value
};

std::ostream& operator<<(std::ostream& os, const ShuffleCase& c) { return os << c.name; }

float g_shuffled[32];
// Carries the case's shuffle into the kernel, which takes no arguments; it must be set before the
// launch.
float (*g_shuffle)(float);

// Lane n offers 100 + n, so each result tells which lane it came from, and lane 0 cannot be
// confused with a zeroed slot.
void shuffle_case_kernel() { g_shuffled[threadIdx.x] = g_shuffle(100.0f + threadIdx.x); }

// Widths split the warp into segments. In down_4_width_8, lane 9 reads lane 13, but lane 13 would
// leave its segment and keeps its own value. In index_19_width_16 the index wraps to 3, so lanes 0
// to 15 read lane 3 and the others lane 19.
const ShuffleCase kShuffleCases[] = {
    {"down_3", [](float v) { return __shfl_down_sync(0xffffffffu, v, 3); },
     [](int l) { return l + 3 < 32 ? l + 3 : -1; }},
    {"down_4_width_8", [](float v) { return __shfl_down_sync(0xffffffffu, v, 4, 8); },
     [](int l) { return l % 8 + 4 < 8 ? l + 4 : -1; }},
    {"up_2", [](float v) { return __shfl_up_sync(0xffffffffu, v, 2); },
     [](int l) { return l >= 2 ? l - 2 : -1; }},
    {"up_3_width_8", [](float v) { return __shfl_up_sync(0xffffffffu, v, 3, 8); },
     [](int l) { return l % 8 >= 3 ? l - 3 : -1; }},
    {"xor_5", [](float v) { return __shfl_xor_sync(0xffffffffu, v, 5); }, [](int l) { return l ^ 5; }},
    // A later segment is out of reach; an earlier one is not.
    {"xor_16_width_16", [](float v) { return __shfl_xor_sync(0xffffffffu, v, 16, 16); },
     [](int l) { return l >= 16 ? l ^ 16 : -1; }},
    {"index_3_width_16", [](float v) { return __shfl_sync(0xffffffffu, v, 3, 16); },
     [](int l) { return (l / 16) * 16 + 3; }},
    {"index_19_width_16", [](float v) { return __shfl_sync(0xffffffffu, v, 19, 16); },
     [](int l) { return (l / 16) * 16 + 3; }},
    {"index_per_lane", [](float v) { return __shfl_sync(0xffffffffu, v, 31 - static_cast<int>(threadIdx.x)); },
     [](int l) { return 31 - l; }},
};

class Shuffles : public Execution, public ::testing::WithParamInterface<ShuffleCase> {};

TEST_P(Shuffles, FollowCudaSemantics) {
  const ShuffleCase& c = GetParam();
  g_shuffle = c.shuffle;
  hostgpu::launch<shuffle_case_kernel>(1, 32, 0, nullptr)();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  for (int lane = 0; lane < 32; ++lane) {
    const int source = c.source(lane);
    EXPECT_EQ(g_shuffled[lane], 100.0f + (source < 0 ? lane : source)) << "lane " << lane;
  }
}

INSTANTIATE_TEST_SUITE_P(Execution, Shuffles, ::testing::ValuesIn(kShuffleCases),
                         [](const auto& info) { return std::string(info.param.name); });

float4 g_wide[32];

void wide_shuffle_kernel() {
  const float t = static_cast<float>(threadIdx.x);
  // The four components differ by quarters, so checking the first and the last shows that both
  // ends of the 16 bytes came from the same lane.
  g_wide[threadIdx.x] = __shfl_xor_sync(0xffffffffu, make_float4(t, t + 0.25f, t + 0.5f, t + 0.75f), 1);
}

TEST_F(Execution, SixteenByteShuffleMovesTheWholeValue) {
  hostgpu::launch<wide_shuffle_kernel>(1, 32, 0, nullptr)();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  for (int lane = 0; lane < 32; ++lane) {
    const float s = static_cast<float>(lane ^ 1);
    EXPECT_EQ(g_wide[lane].x, s);
    EXPECT_EQ(g_wide[lane].w, s + 0.75f);
  }
}

int g_half_sums[64];

// Two half-warps shuffle independently under their own masks, and lanes of a partial warp
// shuffle among themselves.
void independent_masks_kernel() {
  const unsigned lane = threadIdx.x % 32;
  // With 56 threads the second warp has 24 lanes, hence the mask 0x00ffffff. Exchanging with lane
  // ^ 4 never leaves any of the three groups: thread 37 is lane 5, pairs with thread 33 and ends
  // with 70.
  const unsigned mask = threadIdx.x >= 32 ? 0x00ffffffu : (lane < 16 ? 0x0000ffffu : 0xffff0000u);
  int v = static_cast<int>(threadIdx.x);
  v += __shfl_xor_sync(mask, v, 4);
  g_half_sums[threadIdx.x] = v;
}

TEST_F(Execution, DisjointMasksRendezvousSeparately) {
  hostgpu::launch<independent_masks_kernel>(1, 56, 0, nullptr)();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  for (int t = 0; t < 56; ++t) EXPECT_EQ(g_half_sums[t], t + (t ^ 4)) << "thread " << t;
}

// ---- barriers and shared memory ------------------------------------------------------------------

int g_neighbour[4][128];

void barrier_kernel() {
  HOSTGPU_SHARED(int[128], static_shared);
  constexpr hostgpu::dynamic_shared_array<int> dynamic_shared{};
  const unsigned t = threadIdx.x;
  // Block number and thread both enter the value, so data from another block or another neighbour
  // would give a different sum. In block 1, thread 5 reads 1006 and 1012 from thread 6 and stores
  // 2018.
  static_shared[t] = static_cast<int>(blockIdx.x * 1000 + t);
  dynamic_shared[t] = static_cast<int>(blockIdx.x * 1000 + 2 * t);
  __syncthreads();
  const unsigned next = (t + 1) % blockDim.x;
  g_neighbour[blockIdx.x][t] = static_shared[next] + dynamic_shared[next];
}

TEST_F(Execution, WritesBeforeABarrierAreSeenAfterItPerBlock) {
  hostgpu::launch<barrier_kernel>(4, 128, 128 * sizeof(int), nullptr)();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  for (int b = 0; b < 4; ++b)
    for (int t = 0; t < 128; ++t) {
      const int next = (t + 1) % 128;
      EXPECT_EQ(g_neighbour[b][t], 2 * (b * 1000) + 3 * next) << "block " << b << " thread " << t;
    }
}

int g_after_exit[64];

// Threads that have exited do not hold up a barrier.
void early_exit_barrier_kernel() {
  HOSTGPU_SHARED(int, value);
  // Threads 40 to 63 leave before the barrier; the 40 that remain must still be released and see
  // thread 0's write.
  if (threadIdx.x >= 40) return;
  if (threadIdx.x == 0) value = 7;
  __syncthreads();
  g_after_exit[threadIdx.x] = value;
}

TEST_F(Execution, BarrierCountsOnlyThreadsThatHaveNotExited) {
  // Clears results of an earlier run in the same process, which would otherwise satisfy the check
  // for 7.
  std::memset(g_after_exit, 0, sizeof g_after_exit);
  hostgpu::launch<early_exit_barrier_kernel>(1, 64, 0, nullptr)();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  for (int t = 0; t < 40; ++t) EXPECT_EQ(g_after_exit[t], 7);
}

uint3 g_coordinates[2 * 3 * 2][4 * 2 * 2];
dim3 g_dims[2];

void coordinates_kernel() {
  // Numbers blocks and threads with x running fastest, then y, then z. The test undoes this:
  // thread 13 of a 4x2x2 block is x = 1, y = 1, z = 1, since 1 + 4 * (1 + 2 * 1) = 13.
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  __syncthreads();  // coordinates survive switches
  g_coordinates[block][thread] = threadIdx;
  // One thread records the dimensions for the whole launch, so no two threads write the same
  // global.
  if (block == 0 && thread == 0) {
    g_dims[0] = gridDim;
    g_dims[1] = blockDim;
  }
}

TEST_F(Execution, CoordinatesAreTheRunningThreads) {
  hostgpu::launch<coordinates_kernel>(dim3(2, 3, 2), dim3(4, 2, 2), 0, nullptr)();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  EXPECT_EQ(g_dims[0].y, 3u);
  EXPECT_EQ(g_dims[1].x, 4u);
  for (unsigned b = 0; b < 12; ++b)
    for (unsigned t = 0; t < 16; ++t) {
      EXPECT_EQ(g_coordinates[b][t].x, t % 4);
      EXPECT_EQ(g_coordinates[b][t].y, (t / 4) % 2);
      EXPECT_EQ(g_coordinates[b][t].z, t / 8);
    }
}

}  // namespace

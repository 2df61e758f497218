// Runtime stand-ins and the device model, including what several host threads see.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <cuda_runtime_api.h>

#include <hostgpu/control.h>
#include <hostgpu/device.h>

namespace {

// Checks the emulated CUDA calls and the hostgpu controls around them: memory, errors, injected
// failures, devices, streams, the launch log, capture and replay. Each test starts from a reset,
// makes calls, and compares return codes and state. The current device, current stream and last
// error belong to the calling host thread, while the counters and the launch log collect calls
// from all threads. Kernel results are read only after the launching stream or device has been
// synchronized.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override { hostgpu::reset(); }
  void TearDown() override { (void)hostgpu::take_pending_error(); }
};

TEST_F(Runtime, MallocIsAlignedAndTrackedByFree) {
  void* a = nullptr;
  void* b = nullptr;
  // Measured as a baseline so that the checks do not assume an empty heap.
  const std::size_t held = hostgpu::allocated_bytes();
  ASSERT_EQ(cudaMalloc(&a, 100), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 1), cudaSuccess);
  // The requested sizes are counted, 100 + 1, not sizes rounded up to the 256-byte alignment.
  EXPECT_EQ(hostgpu::allocated_bytes(), held + 101);
  EXPECT_NE(a, b);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 256, 0u);
  static_cast<unsigned char*>(a)[99] = 1;  // the whole size is usable

  int on_stack = 0;
  EXPECT_EQ(cudaFree(&on_stack), cudaErrorInvalidValue);
  // Only the exact address that cudaMalloc returned can be freed, not one inside the block.
  EXPECT_EQ(cudaFree(static_cast<char*>(a) + 8), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue) << "a second free is refused";
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(hostgpu::allocated_bytes(), held);

  // Starts non-null so that the null written by a zero-byte allocation can be seen.
  void* empty = &on_stack;
  EXPECT_EQ(cudaMalloc(&empty, 0), cudaSuccess);
  EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(cudaMalloc(nullptr, 16), cudaErrorInvalidValue);
}

// As in the real runtime: a failing call sets the calling thread's last error, a successful
// one leaves it; cudaGetLastError returns and clears it, cudaPeekAtLastError only returns it.
TEST_F(Runtime, AFailingCallSetsTheThreadsLastError) {
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  // The successful cudaGetDevice in between must not have cleared the earlier failure. Peeking
  // twice shows that a peek does not clear it either.
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  // The new thread starts with no error, makes one of its own and clears it, and the main thread's
  // error must survive all of this.
  std::thread([] {
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "another thread's error";
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(16)), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  }).join();
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // An injected failure is recorded like a real one, and the next failure then replaces it.
  hostgpu::inject("cudaGetDevice", cudaErrorNoDevice, 1);
  EXPECT_EQ(cudaGetDevice(&device), cudaErrorNoDevice);
  EXPECT_EQ(cudaMalloc(nullptr, 16), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "the latest failure";

  // the thread's error comes first; a pending device error waits for the next query
  hostgpu::raise_pending_error(cudaErrorMisalignedAddress);
  // Two errors are now waiting. The thread's own is returned and cleared first, and only then does
  // the device error show.
  EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMisalignedAddress);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMisalignedAddress);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  hostgpu::reset();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reset clears it";
}

TEST_F(Runtime, InjectionsFailTheNextCallsAndCountersCountEveryCall) {
  // The count is the number of calls to fail: two allocations are refused and the third goes
  // through.
  hostgpu::inject("cudaMalloc", cudaErrorMemoryAllocation, 2);
  hostgpu::inject("cudaGetDevice", cudaErrorNoDevice, 1);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorMemoryAllocation);
  // A failed call leaves its output untouched, as the -1 in device shows again below.
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaErrorNoDevice);
  EXPECT_EQ(device, -1);
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);

  const auto counters = hostgpu::counters();
  // Failed calls count too: 2 refused allocations and 1 that succeeded.
  EXPECT_EQ(counters.at("cudaMalloc"), 3);
  EXPECT_EQ(counters.at("cudaFree"), 1);
  EXPECT_EQ(counters.at("cudaGetDevice"), 2);

  const auto injection = (hostgpu::inject("cublasLtMatmulAlgoGetHeuristic", 0, 1, {{"returned", 0}}),
                          hostgpu::enter_call("cublasLtMatmulAlgoGetHeuristic"));
  ASSERT_TRUE(injection.has_value());
  EXPECT_EQ(injection->details.at("returned"), 0);
  // The injection was good for one call, so the second gets none.
  EXPECT_FALSE(hostgpu::enter_call("cublasLtMatmulAlgoGetHeuristic").has_value());

  hostgpu::reset();
  EXPECT_TRUE(hostgpu::counters().empty());
  hostgpu::inject("cudaSetDevice", cudaErrorInvalidDevice, 1);
  hostgpu::reset();
  EXPECT_EQ(cudaSetDevice(1), cudaSuccess) << "reset drops injections";
}

TEST_F(Runtime, DevicesAndAttributes) {
  // Creates 3 devices with 100 multiprocessors each. The next line overrides device 2 alone, so a
  // query that ignored its device argument would show up.
  hostgpu::reset(3, 100);
  hostgpu::set_multiprocessors(58, 2);
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(cudaSetDevice(2), cudaSuccess);
  EXPECT_EQ(hostgpu::multiprocessor_count(), 58);
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  EXPECT_EQ(hostgpu::current_device(), 2) << "a refused switch keeps the device";

  int value = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
  EXPECT_EQ(value, 100);
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 2), cudaSuccess);
  EXPECT_EQ(value, 58);
  // Valid devices are 0 to 2, so an index equal to the count is already refused.
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 3), cudaErrorInvalidDevice);

  hostgpu::reset();
  EXPECT_EQ(hostgpu::current_device(), 0);
  // A plain reset also restores the default setup, in which device 1 exists and has 132
  // multiprocessors.
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 1), cudaSuccess);
  EXPECT_EQ(value, 132);
}

TEST_F(Runtime, CurrentDeviceAndStreamArePerHostThread) {
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  // Without a device argument the stream is set for the current device, here 1. The next line sets
  // device 0's stream without switching to it.
  hostgpu::set_current_stream(7);
  hostgpu::set_current_stream(9, 0);
  std::thread([] {
    EXPECT_EQ(hostgpu::current_device(), 0);
    EXPECT_EQ(hostgpu::current_stream_id(), 0);
    EXPECT_EQ(hostgpu::current_stream_id(1), 0);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    // Same device as the main thread but another stream, so a stream kept per device and not per
    // thread would turn the 7 below into a 3.
    hostgpu::set_current_stream(3);
  }).join();
  EXPECT_EQ(hostgpu::current_device(), 1);
  EXPECT_EQ(hostgpu::current_stream_id(), 7);
  EXPECT_EQ(hostgpu::current_stream_id(0), 9);
  // A stream handle is just the stream id cast to a pointer, which is how these tests build
  // handles themselves.
  EXPECT_EQ(hostgpu::current_stream(), reinterpret_cast<cudaStream_t>(7));

  // A reset from any thread gives every thread a fresh view.
  std::thread([] { hostgpu::reset(); }).join();
  EXPECT_EQ(hostgpu::current_device(), 0);
  EXPECT_EQ(hostgpu::current_stream_id(1), 0);
}

namespace velkor_like {
namespace {
// The body is empty, so the test can pass a null pointer. The int and bool arguments are there for
// the logged name.
template <int Rows, bool Reload>
void recorded_kernel(float*) {}
}  // namespace
}  // namespace velkor_like

TEST_F(Runtime, LaunchLogRecordsNameConfigurationStreamAndDevice) {
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  hostgpu::set_current_stream(5);
  hostgpu::launch<velkor_like::recorded_kernel<4, true>>(dim3(3, 2, 1), dim3(64, 2, 1), 256,
                                                         hostgpu::current_stream())(nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  const auto log = hostgpu::launches();
  ASSERT_EQ(log.size(), 1u);
  // The log drops the namespaces and prints template arguments as written in source, with true
  // rather than 1.
  EXPECT_EQ(log[0].kernel, "recorded_kernel<4, true>");
  EXPECT_EQ(log[0].grid.x, 3u);
  EXPECT_EQ(log[0].grid.y, 2u);
  EXPECT_EQ(log[0].block.y, 2u);
  EXPECT_EQ(log[0].shared_bytes, 256u);
  EXPECT_EQ(log[0].stream, 5);
  EXPECT_EQ(log[0].device, 1);
  hostgpu::clear_launches();
  EXPECT_TRUE(hostgpu::launches().empty());
}

// ---- stream capture ----------------------------------------------------------------------------

int g_captured[4];

void store_kernel(int* out, int value) { out[threadIdx.x] = value; }

TEST_F(Runtime, CaptureRecordsLaunchesWithTheirParametersAndReplayRunsThem) {
  // Zero is a value no launch here writes, so a slot still at 0 has not been touched.
  std::fill(std::begin(g_captured), std::end(g_captured), 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  hostgpu::set_current_stream(3);
  ASSERT_EQ(hostgpu::begin_capture(3, 1), cudaSuccess);
  int value = 5;
  // Stream 3 is capturing, so this launch goes into the graph and neither runs nor enters the log
  // yet.
  hostgpu::launch<store_kernel>(1, 4, 0, hostgpu::current_stream())(g_captured, value);
  value = 6;  // parameters were copied at the launch
  // Only 2 threads run, so slots 0 and 1 become 7 while slot 3 can change only if the captured
  // launch runs.
  hostgpu::launch<store_kernel>(1, 2, 0, reinterpret_cast<cudaStream_t>(4))(g_captured, 7);
  std::shared_ptr<const hostgpu::Graph> graph;
  ASSERT_EQ(hostgpu::end_capture(3, 1, &graph), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(4)), cudaSuccess);  // not while capturing
  EXPECT_EQ(g_captured[0], 7) << "another stream runs while one captures";
  EXPECT_EQ(g_captured[3], 0) << "the captured launch ran";
  ASSERT_EQ(hostgpu::graph_size(*graph), 1u);
  // Only the launch on stream 4 has been logged so far.
  EXPECT_EQ(hostgpu::launches().size(), 1u);

  // Moves away from the captured device so that the replay has to use the device stored in the
  // graph and then switch back.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  hostgpu::replay(*graph);
  EXPECT_EQ(hostgpu::current_device(), 0) << "replay restores the current device";
  // Stream ids belong to a device, so device 1 must be current again before its stream 3 is
  // synchronized.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(3)), cudaSuccess);
  // The replay writes 5, the value at the launch, although the variable has since become 6.
  EXPECT_EQ(g_captured[0], 5);
  EXPECT_EQ(g_captured[3], 5);
  const auto log = hostgpu::launches();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].kernel, "store_kernel");
  EXPECT_EQ(log[1].device, 1);
  EXPECT_EQ(log[1].stream, 3);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << hostgpu::last_fault();
}

TEST_F(Runtime, CaptureRefusesTheDefaultStreamAndSecondBegins) {
  std::shared_ptr<const hostgpu::Graph> graph;
  EXPECT_EQ(hostgpu::begin_capture(0, 0), cudaErrorStreamCaptureUnsupported);
  // Device 5 does not exist in the default setup. The next call ends a capture that was never
  // begun.
  EXPECT_EQ(hostgpu::begin_capture(2, 5), cudaErrorInvalidDevice);
  EXPECT_EQ(hostgpu::end_capture(2, 0, &graph), cudaErrorIllegalState);
  ASSERT_EQ(hostgpu::begin_capture(2, 0), cudaSuccess);
  EXPECT_EQ(hostgpu::begin_capture(2, 0), cudaErrorIllegalState);
  // Captures are keyed by stream and device together, so this one does not clash with the one on
  // device 0.
  EXPECT_EQ(hostgpu::begin_capture(2, 1), cudaSuccess) << "stream 2 of another device";
  hostgpu::reset();
  EXPECT_EQ(hostgpu::end_capture(2, 0, &graph), cudaErrorIllegalState) << "reset drops captures";
  EXPECT_EQ(graph, nullptr);
}

// Allocation, release and synchronisation fail while any stream captures, set the last error,
// and invalidate the capture; outside a capture they work again.
TEST_F(Runtime, CallsCaptureForbidsFailAndInvalidateIt) {
  void* memory = nullptr;
  ASSERT_EQ(cudaMalloc(&memory, 64), cudaSuccess);
  // The last entry synchronizes the very stream that is capturing. The others name no stream at
  // all and must still be refused.
  const std::function<cudaError_t()> forbidden[] = {
      [] { void* p = nullptr; return cudaMalloc(&p, 16); },
      [&] { return cudaFree(memory); },
      [] { return cudaDeviceSynchronize(); },
      [] { return cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(9)); },
  };
  // Every call gets a fresh capture because a refused call spoils the one it happens in.
  for (const auto& call : forbidden) {
    ASSERT_EQ(hostgpu::begin_capture(9, 1), cudaSuccess);
    EXPECT_EQ(call(), cudaErrorStreamCaptureUnsupported);
    // Reading the error also clears it, so the next round cannot pass on a leftover.
    EXPECT_EQ(cudaGetLastError(), cudaErrorStreamCaptureUnsupported);
    std::shared_ptr<const hostgpu::Graph> graph;
    EXPECT_EQ(hostgpu::end_capture(9, 1, &graph), cudaErrorStreamCaptureInvalidated);
    EXPECT_EQ(graph, nullptr);
  }
  // Succeeds because the refused free released nothing.
  EXPECT_EQ(cudaFree(memory), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// ---- several host threads launching at once --------------------------------------------------

int g_results[4][256];

// Sums one value per thread through shared memory. It relies on barriers, a shuffle and a separate
// shared array for each block, so interference between launches would change the result.
void block_sum_kernel(int thread_id, int round) {
  HOSTGPU_SHARED(int[256], partial);
  partial[threadIdx.x] = thread_id * 1000 + round + static_cast<int>(threadIdx.x);
  // Every slot must be written before another thread adds it.
  __syncthreads();
  // Each step folds the upper half onto the lower: 1, 2, 3, 4 becomes 4, 6 and then 10 in slot 0.
  // The block size must be a power of two, and the barrier in the loop completes one step before
  // the next reads it.
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride) partial[threadIdx.x] += partial[threadIdx.x + stride];
    __syncthreads();
  }
  int v = partial[0];
  v = __shfl_sync(0xffffffffu, v, 0);
  // All three blocks compute the same sum, and only block 0 writes it so that blocks do not write
  // the same slots.
  if (blockIdx.x == 0) g_results[thread_id][threadIdx.x] = v;
}

TEST_F(Runtime, HostThreadsLaunchConcurrentlyWithoutInterfering) {
  constexpr int kThreads = 4, kRounds = 30;
  // Atomic because all host threads add to it.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      (void)cudaSetDevice(t % 2);
      for (int round = 0; round < kRounds; ++round) {
        // Threads 0 and 2 share device 0 and threads 1 and 3 share device 1, all on stream 0, so
        // launches compete for a stream as well as run on different devices.
        hostgpu::launch<block_sum_kernel>(3, 256, 0, hostgpu::current_stream())(t, round);
        if (cudaStreamSynchronize(hostgpu::current_stream()) != cudaSuccess) ++mismatches;
        // The 256 thread indices add up to 32640. For t = 1 and round = 2 the sum is 256 * 1002 +
        // 32640 = 289152.
        const int expected = 256 * (t * 1000 + round) + 255 * 256 / 2;
        for (int i = 0; i < 256; ++i)
          if (g_results[t][i] != expected) ++mismatches;
      }
    });
  }
  // Joined before the checks, so the counts and the log are final.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << hostgpu::last_fault();
  const auto log = hostgpu::launches();
  EXPECT_EQ(log.size(), static_cast<std::size_t>(kThreads * kRounds));
  int on_device_1 = 0;
  // Devices are numbered 0 and 1 here, so adding them up counts the launches on device 1: 2
  // threads times 30 rounds, or 60.
  for (const auto& record : log) on_device_1 += record.device;
  EXPECT_EQ(on_device_1, kThreads / 2 * kRounds);
  EXPECT_EQ(hostgpu::counters().at("cudaSetDevice"), kThreads);
}

}  // namespace

// Schedules and races: seeded schedules permute the order of blocks and of the threads of a
// block without changing what correct kernels compute; kernels that race are caught, by
// ThreadSanitizer in its build and by their seed-dependent results in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cuda_runtime_api.h>

#include <hostgpu/control.h>
#include <hostgpu/device.h>

#include "sanitizers.h"

namespace {

class Schedules : public ::testing::Test {
 protected:
  void SetUp() override { hostgpu::reset(); }
  void TearDown() override { hostgpu::reset(); }
};

// ---- seeded schedules ------------------------------------------------------------------------

constexpr unsigned kBlocks = 6, kThreads = 96;
std::atomic<unsigned> g_ticket{0};
unsigned g_arrival[kBlocks][kThreads];

// Records the order in which threads start (each runs to the barrier once started).
void order_kernel() {
  g_arrival[blockIdx.x][threadIdx.x] = g_ticket++;
  __syncthreads();
}

std::vector<unsigned> schedule_of(std::optional<std::uint64_t> seed) {
  hostgpu::reset(2, 132, seed);
  g_ticket = 0;
  hostgpu::launch<order_kernel>(kBlocks, kThreads, 0, nullptr)();
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  return std::vector<unsigned>(&g_arrival[0][0], &g_arrival[0][0] + kBlocks * kThreads);
}

TEST_F(Schedules, WithoutASeedBlocksAndThreadsRunInIndexOrder) {
  const std::vector<unsigned> order = schedule_of(std::nullopt);
  for (unsigned i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST_F(Schedules, ASeedDrawsTheOrderOfBlocksAndThreadsReproducibly) {
  std::set<std::vector<unsigned>> seen{schedule_of(std::nullopt)};
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const std::vector<unsigned> order = schedule_of(seed);
    EXPECT_EQ(order, schedule_of(seed)) << "seed " << seed << " gives one schedule";
    EXPECT_TRUE(seen.insert(order).second) << "seed " << seed << " repeats another schedule";
    std::vector<unsigned> block_starts, first_block(order.begin(), order.begin() + kThreads);
    for (unsigned b = 0; b < kBlocks; ++b) block_starts.push_back(*std::min_element(&order[b * kThreads], &order[(b + 1) * kThreads]));
    EXPECT_FALSE(std::is_sorted(block_starts.begin(), block_starts.end())) << "seed " << seed;
    EXPECT_FALSE(std::is_sorted(first_block.begin(), first_block.end())) << "seed " << seed;
  }
}

// A correct kernel: a tree reduction in shared memory, then a warp reduction by shuffles.
constexpr unsigned kSumThreads = 256;
float g_sums[4][kSumThreads];

void correct_sum_kernel(const float* in) {
  HOSTGPU_SHARED(float[kSumThreads], partial);
  const unsigned t = threadIdx.x;
  partial[t] = in[blockIdx.x * kSumThreads + t];
  __syncthreads();
  for (unsigned stride = kSumThreads / 2; stride >= 32; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    __syncthreads();
  }
  float v = t < 32 ? partial[t] : 0.0f;
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
  g_sums[blockIdx.x][t] = v;
}

TEST_F(Schedules, CorrectKernelsGiveTheSameBitsUnderEverySeed) {
  std::vector<float> in(4 * kSumThreads);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 1.0f / static_cast<float>(i + 3);
  std::vector<unsigned char> first;
  for (int seed = -1; seed < 5; ++seed) {
    hostgpu::reset(2, 132, seed < 0 ? std::nullopt : std::optional<std::uint64_t>(seed));
    std::memset(g_sums, 0, sizeof g_sums);
    hostgpu::launch<correct_sum_kernel>(4, kSumThreads, 0, nullptr)(in.data());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
    const auto* bytes = reinterpret_cast<const unsigned char*>(g_sums);
    if (first.empty()) first.assign(bytes, bytes + sizeof g_sums);
    EXPECT_EQ(std::memcmp(first.data(), bytes, sizeof g_sums), 0) << "seed " << seed;
  }
}

// ---- racing kernels, each beside its correct twin --------------------------------------------

constexpr unsigned kRaceThreads = 64;
int g_race_out[kRaceThreads];

// Every thread reads what a thread of the other warp wrote; without the barrier that is a race.
template <bool Barrier>
void cross_warp_read_kernel() {
  __shared__ int value[kRaceThreads];
  const unsigned t = threadIdx.x;
  value[t] = static_cast<int>(t) + 1;
  if (Barrier) __syncthreads();
  g_race_out[t] = value[(t + 32) % kRaceThreads];
}

// A warp-synchronous reduction that reads its neighbour's slot while the neighbour overwrites
// it; the correct twin separates the read and the write with __syncwarp.
template <bool Barrier>
void reduction_war_kernel() {
  __shared__ int partial[kRaceThreads];
  const unsigned t = threadIdx.x;
  partial[t] = static_cast<int>(t) + 1;
  __syncthreads();
  if (t < 32) {
    for (unsigned offset = 16; offset > 0; offset /= 2) {
      const int other = partial[t + offset];
      if (Barrier) __syncwarp();
      partial[t] += other;
      if (Barrier) __syncwarp();
    }
  }
  __syncthreads();
  g_race_out[t] = partial[0];
}

// Two threads of different warps store to one byte of global memory; the twin orders them.
unsigned char g_byte;

template <bool Barrier>
void shared_byte_store_kernel() {
  const unsigned t = threadIdx.x;
  if (t == 3) g_byte = 3;
  if (Barrier) __syncthreads();
  if (t == 40) g_byte = 40;
}

struct RaceCase {
  const char* name;
  void (*racy)();
  void (*twin)();
  cudaError_t synchronised = cudaSuccess;  // what synchronising reports after them
};

std::ostream& operator<<(std::ostream& os, const RaceCase& c) { return os << c.name; }

const RaceCase kRaces[] = {
    {"cross_warp_read_without_barrier", [] { hostgpu::launch<cross_warp_read_kernel<false>>(1, kRaceThreads, 0, nullptr)(); },
     [] { hostgpu::launch<cross_warp_read_kernel<true>>(1, kRaceThreads, 0, nullptr)(); }},
    {"write_after_read_in_a_reduction", [] { hostgpu::launch<reduction_war_kernel<false>>(1, kRaceThreads, 0, nullptr)(); },
     [] { hostgpu::launch<reduction_war_kernel<true>>(1, kRaceThreads, 0, nullptr)(); }},
    {"two_threads_store_one_global_byte", [] { hostgpu::launch<shared_byte_store_kernel<false>>(1, kRaceThreads, 0, nullptr)(); },
     [] { hostgpu::launch<shared_byte_store_kernel<true>>(1, kRaceThreads, 0, nullptr)(); }},
};

// What a launch left behind, as bytes.
std::vector<unsigned char> outcome(void (*launch)(), std::optional<std::uint64_t> seed) {
  hostgpu::reset(2, 132, seed);
  std::memset(g_race_out, 0, sizeof g_race_out);
  g_byte = 0;
  launch();
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  std::vector<unsigned char> bytes(reinterpret_cast<const unsigned char*>(g_race_out),
                                   reinterpret_cast<const unsigned char*>(g_race_out) + sizeof g_race_out);
  bytes.push_back(g_byte);
  return bytes;
}

class Races : public Schedules, public ::testing::WithParamInterface<RaceCase> {};

// Seeds expose the race in any build: the racing kernel's result depends on the schedule,
// its twin's does not.
TEST_P(Races, ResultDependsOnTheScheduleUnlessOrdered) {
  const RaceCase& c = GetParam();
  std::set<std::vector<unsigned char>> racy, ordered;
  for (int seed = -1; seed < 8; ++seed) {
    const auto s = seed < 0 ? std::nullopt : std::optional<std::uint64_t>(seed);
    ordered.insert(outcome(c.twin, s));
    if (!kThreadSanitizer) {
      racy.insert(outcome(c.racy, s));
    }
  }
  EXPECT_EQ(ordered.size(), 1u);
  if (!kThreadSanitizer) {
    EXPECT_GT(racy.size(), 1u) << "no seed changed the racing kernel's result";
  }
}

// Runs `work` in a child process (a report fails the whole run) and expects ThreadSanitizer to
// report a data race there, or (`reported` false) nothing, once the host has synchronised (which
// reports `synchronised`).
void expect_race_report(void (*work)(), bool reported, cudaError_t synchronised = cudaSuccess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (reported) {
    EXPECT_EXIT(
        {
          hostgpu::reset();
          work();
          std::exit(0);
        },
        ::testing::ExitedWithCode(66), "WARNING: ThreadSanitizer: data race");
  } else {
    EXPECT_EXIT(
        {
          hostgpu::reset();
          work();
          std::exit(cudaDeviceSynchronize() == synchronised ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_P(Races, ThreadSanitizerReportsIt) {
  if (!kThreadSanitizer) GTEST_SKIP() << "needs the ThreadSanitizer build (build/emulated-tsan)";
  expect_race_report(GetParam().racy, true);
}

INSTANTIATE_TEST_SUITE_P(Schedules, Races, ::testing::ValuesIn(kRaces),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- streams -----------------------------------------------------------------------------------

float g_stream_buffer[256];

void fill_kernel(float value) { g_stream_buffer[threadIdx.x] = value; }

// Two host threads enqueue on `streams`: one stream orders their kernels, two streams do not.
void fill_from_two_threads(long first_stream, long second_stream) {
  std::thread a([=] { hostgpu::launch<fill_kernel>(1, 256, 0, reinterpret_cast<cudaStream_t>(first_stream))(1.0f); });
  std::thread b([=] { hostgpu::launch<fill_kernel>(1, 256, 0, reinterpret_cast<cudaStream_t>(second_stream))(2.0f); });
  a.join();
  b.join();
}

TEST_F(Schedules, OneStreamOrdersTheKernelsOfTwoHostThreads) {
  fill_from_two_threads(3, 3);
  EXPECT_EQ(cudaStreamSynchronize(reinterpret_cast<cudaStream_t>(3)), cudaSuccess);
  EXPECT_TRUE(g_stream_buffer[0] == 1.0f || g_stream_buffer[0] == 2.0f);
}

TEST_F(Schedules, ThreadSanitizerReportsKernelsOfTwoStreamsStoringOneBuffer) {
  if (!kThreadSanitizer) GTEST_SKIP() << "needs the ThreadSanitizer build (build/emulated-tsan)";
  expect_race_report([] { fill_from_two_threads(3, 4); }, true);
}

// ---- what orders work, and what does not ------------------------------------------------------
// Each probe beside its twin: the probe's accesses are ordered on no GPU (ThreadSanitizer must
// report them); the twin adds what orders them there (it must not). Kernels write through
// pointers, as real ones do: g++ leaves stores to a file-local array whose address is never
// taken out of ThreadSanitizer's view.

unsigned g_word[2];

// Two launches from one host thread, on two streams, store to one buffer; the twin orders the
// second stream after the first with an event, as PyTorch's Stream.wait_stream does.
template <bool Event>
void two_streams_one_buffer() {
  const auto first = reinterpret_cast<cudaStream_t>(3), second = reinterpret_cast<cudaStream_t>(4);
  hostgpu::launch<fill_kernel>(1, 256, 0, first)(1.0f);
  if (Event) {
    cudaEvent_t done = nullptr;
    EXPECT_EQ(cudaEventCreateWithFlags(&done, cudaEventDisableTiming), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(done, first), cudaSuccess);
    EXPECT_EQ(cudaStreamWaitEvent(second, done, 0), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
  }
  hostgpu::launch<fill_kernel>(1, 256, 0, second)(2.0f);
}

// The host reads what a kernel wrote; the twin synchronises with the stream first.
template <bool Synchronize>
void host_reads_kernel_output() {
  const auto stream = reinterpret_cast<cudaStream_t>(3);
  hostgpu::launch<fill_kernel>(1, 256, 0, stream)(1.0f);
  if (Synchronize) {
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  }
  EXPECT_EQ(g_stream_buffer[7], 1.0f);
}

// Thread 0 of each of two blocks stores to one global word; the twin, to a word per block.
template <bool Disjoint>
void blocks_store_kernel(unsigned* words) {
  if (threadIdx.x == 0) words[Disjoint ? blockIdx.x : 0] = blockIdx.x + 1;
}

// Lane 0 hands a shared value to lane 1 with a shuffle as its only "barrier"; the twin uses
// __syncwarp, which orders memory.
template <bool SyncWarp>
void shuffle_handover_kernel(unsigned* out) {
  HOSTGPU_SHARED(int, value);
  if (threadIdx.x == 0) value = 42;
  if (SyncWarp) {
    __syncwarp();
  } else {
    (void)__shfl_sync(0xffffffffu, 1, 0);
  }
  if (threadIdx.x == 1) *out = static_cast<unsigned>(value);
}

// Every thread reads its word of the input, then (once all have) thread 5 faults: by a device assertion (thrown),
// or (`Stopped`) by a shared store out of range, which the checks of the sanitizer builds find in
// compiled code and stop the thread where it stands. The host writes the input afterwards; the
// twin synchronises first, which waits for the work before it reports the fault.
unsigned g_fault_input[64], g_fault_output[64];

template <bool Stopped>
void reads_then_faults_kernel(const unsigned* in, unsigned* out) {
  out[threadIdx.x] = in[threadIdx.x];
  __syncthreads();
  if (threadIdx.x != 5) return;
  if (Stopped) {
    HOSTGPU_SHARED(unsigned[4], small);
    small[threadIdx.x] = 1;
  } else {
    hostgpu::device_assert_fail("threadIdx.x != 5", __FILE__, __LINE__);
  }
}

template <bool Stopped, bool Synchronize>
void host_writes_a_faulted_kernels_input() {
  const auto stream = reinterpret_cast<cudaStream_t>(3);
  hostgpu::launch<reads_then_faults_kernel<Stopped>>(1, 64, 0, stream)(g_fault_input, g_fault_output);
  if (Synchronize) (void)cudaStreamSynchronize(stream);
  g_fault_input[7] = 1;
}

const RaceCase kOrderings[] = {
    {"two_streams_of_one_host_thread", two_streams_one_buffer<false>, two_streams_one_buffer<true>},
    {"host_reads_without_synchronising", host_reads_kernel_output<false>, host_reads_kernel_output<true>},
    {"two_blocks_store_one_word", [] { hostgpu::launch<blocks_store_kernel<false>>(2, 32, 0, nullptr)(g_word); },
     [] { hostgpu::launch<blocks_store_kernel<true>>(2, 32, 0, nullptr)(g_word); }},
    {"shared_memory_handed_over_by_a_shuffle",
     [] { hostgpu::launch<shuffle_handover_kernel<false>>(1, 32, 0, nullptr)(g_word); },
     [] { hostgpu::launch<shuffle_handover_kernel<true>>(1, 32, 0, nullptr)(g_word); }},
    {"host_writes_the_input_of_an_asserting_kernel", host_writes_a_faulted_kernels_input<false, false>,
     host_writes_a_faulted_kernels_input<false, true>, cudaErrorAssert},
    {"host_writes_the_input_of_a_kernel_stopped_by_a_check", host_writes_a_faulted_kernels_input<true, false>,
     host_writes_a_faulted_kernels_input<true, true>, cudaErrorIllegalAddress},
};

class Orderings : public Schedules, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(Orderings, ThreadSanitizerReportsTheProbeAndNotItsTwin) {
  if (!kThreadSanitizer) GTEST_SKIP() << "needs the ThreadSanitizer build (build/emulated-tsan)";
  expect_race_report(GetParam().racy, true);
  expect_race_report(GetParam().twin, false, GetParam().synchronised);
}

INSTANTIATE_TEST_SUITE_P(Schedules, Orderings, ::testing::ValuesIn(kOrderings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

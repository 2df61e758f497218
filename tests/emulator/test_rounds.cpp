// The PTX interpreter's count of dependent global round trips, on small kernels written for it:
// loads issued back to back share a round; the first instruction that names a register a load
// has not filled yet waits for all of them, and the next load opens a new round. Each kernel
// takes (out, in, steps); `in` is a chain of addresses, each word holding the next word's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <cuda_runtime_api.h>

#include <hostgpu/control.h>
#include <hostgpu/device.h>

namespace {

// The text has no PTX header of its own, since SetUpTestSuite writes one in front of it. All
// entries take the same three parameters, so one argument list serves every case. An entry's name
// must match the kernel string of its rows in kRoundCases.
const char* kRoundKernels = R"(
// Four loads back to back (scalar, vector, read-only), then their sum: one round.
.visible .entry one_round(.param .u64 out, .param .u64 in, .param .u32 steps)
{
  .reg .b64 %rd<12>;
  ld.param.u64 %rd1, [out];
  ld.param.u64 %rd2, [in];
  ld.global.u64 %rd3, [%rd2];
  ld.global.v2.u64 {%rd4, %rd5}, [%rd2+16];
  ld.global.nc.u64 %rd6, [%rd2+32];
  add.s64 %rd7, %rd3, %rd4;
  add.s64 %rd7, %rd7, %rd5;
  add.s64 %rd7, %rd7, %rd6;
  st.global.u64 [%rd1], %rd7;
  ret;
}

// Between two loads, work that names neither load's register (arithmetic, a store, parameter
// and shared loads) does not wait, so both loads share the round; a load switched off by its
// guard opens none.
.visible .entry unrelated_work_keeps_the_round(.param .u64 out, .param .u64 in, .param .u32 steps)
{
  .reg .pred %p<2>;
  .reg .b32 %r<4>;
  .reg .b64 %rd<12>;
  .shared .align 8 .b8 staged[8];
  ld.param.u64 %rd1, [out];
  ld.param.u64 %rd2, [in];
  ld.global.u64 %rd3, [%rd2];
  ld.param.u32 %r1, [steps];
  mov.u32 %r2, staged;
  st.shared.u32 [%r2], %r1;
  ld.shared.u32 %r3, [%r2];
  add.s64 %rd4, %rd1, 8;
  st.global.u64 [%rd4], %rd2;
  ld.global.u64 %rd5, [%rd2+8];
  add.s64 %rd6, %rd3, %rd5;
  st.global.u64 [%rd1], %rd6;
  setp.eq.u32 %p1, %r3, 12345;
  @%p1 ld.global.u64 %rd7, [%rd2+16];
  ret;
}

// A batch of loads, a use, then a second batch independent of the first: two rounds.
.visible .entry batch_then_use(.param .u64 out, .param .u64 in, .param .u32 steps)
{
  .reg .b64 %rd<12>;
  ld.param.u64 %rd1, [out];
  ld.param.u64 %rd2, [in];
  ld.global.u64 %rd3, [%rd2];
  ld.global.u64 %rd4, [%rd2+8];
  add.s64 %rd5, %rd3, %rd4;
  ld.global.u64 %rd6, [%rd2+16];
  ld.global.u64 %rd7, [%rd2+24];
  add.s64 %rd8, %rd6, %rd7;
  add.s64 %rd8, %rd8, %rd5;
  st.global.u64 [%rd1], %rd8;
  ret;
}

// Loading into a register a load still fills waits too (in order, the second load cannot
// overtake the first): two rounds.
.visible .entry reloaded_register(.param .u64 out, .param .u64 in, .param .u32 steps)
{
  .reg .b64 %rd<6>;
  ld.param.u64 %rd1, [out];
  ld.param.u64 %rd2, [in];
  ld.global.u64 %rd3, [%rd2];
  ld.global.u64 %rd3, [%rd2+8];
  st.global.u64 [%rd1], %rd3;
  ret;
}

// cp.async copies into shared memory are global reads that open a round as loads do, and no
// register waits for them: a load issued after them shares their round; only the wait ends it,
// so the load after the wait opens a second round though it depends on nothing. The copied
// words are read back from shared memory (16 bytes through .cg, 8 through .ca).
.visible .entry async_copies(.param .u64 out, .param .u64 in, .param .u32 steps)
{
  .reg .b32 %r<4>;
  .reg .b64 %rd<12>;
  .shared .align 16 .b8 staged[32];
  ld.param.u64 %rd1, [out];
  ld.param.u64 %rd2, [in];
  mov.u32 %r1, staged;
  cp.async.cg.shared.global [%r1], [%rd2], 16;
  cp.async.ca.shared.global [%r1+16], [%rd2+16], 8;
  ld.global.u64 %rd3, [%rd2+32];
  cp.async.commit_group;
  cp.async.wait_group 0;
  ld.global.u64 %rd4, [%rd2+40];
  ld.shared.u64 %rd5, [%r1+8];
  ld.shared.u64 %rd6, [%r1+16];
  add.s64 %rd7, %rd3, %rd4;
  add.s64 %rd7, %rd7, %rd5;
  add.s64 %rd7, %rd7, %rd6;
  st.global.u64 [%rd1], %rd7;
  ret;
}

// Thread t follows the chain steps + t links: every load's address is the previous load's
// value, one round a link.
.visible .entry chase(.param .u64 out, .param .u64 in, .param .u32 steps)
{
  .reg .pred %p<2>;
  .reg .b32 %r<4>;
  .reg .b64 %rd<6>;
  ld.param.u64 %rd1, [out];
  ld.param.u64 %rd2, [in];
  ld.param.u32 %r1, [steps];
  mov.u32 %r2, %tid.x;
  add.s32 %r1, %r1, %r2;
  mul.wide.u32 %rd4, %r2, 8;
  add.s64 %rd5, %rd1, %rd4;
  setp.eq.s32 %p1, %r1, 0;
  @%p1 bra $L__done;
$L__link:
  ld.global.u64 %rd2, [%rd2];
  add.s32 %r1, %r1, -1;
  setp.ne.s32 %p1, %r1, 0;
  @%p1 bra $L__link;
$L__done:
  st.global.u64 [%rd5], %rd2;
  ret;
}
)";

// Only chase lets steps set its number of rounds. In unrelated_work_keeps_the_round it feeds the
// guard of the last load: with 0 the comparison to 12345 is false and the load stays off, while
// 12345 would switch it on after the sum has ended the first round, making two.
struct RoundCase {
  const char* kernel;
  unsigned threads;
  std::uint32_t steps;
  std::int64_t max, total;  // rounds: the most one thread made, and over all threads
};

// In the rows with one thread the maximum and the total are equal; only the last row tells them
// apart. For chase, steps + threads - 1 must stay at or below 63, the index of the chain's last
// word, because that word is zero and following it would load from address 0.
const RoundCase kRoundCases[] = {
    {"one_round", 1, 0, 1, 1},
    {"unrelated_work_keeps_the_round", 1, 0, 1, 1},
    {"batch_then_use", 1, 0, 2, 2},
    {"reloaded_register", 1, 0, 2, 2},
    {"async_copies", 1, 0, 2, 2},
    {"chase", 1, 0, 0, 0},      // no load, no round
    {"chase", 1, 5, 5, 5},      // a loop of dependent loads
    {"chase", 4, 2, 5, 2 + 3 + 4 + 5},  // per thread: the most, and the sum
};

// The PTX file and the environment variable are shared by the whole suite, while the emulator's
// state is set up anew around each test.
class Rounds : public ::testing::TestWithParam<RoundCase> {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time from writing or deleting each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() / ("velkor-rounds-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the variable points to its directory.
    std::ofstream(dir_ / "rounds.90a.ptx") << ".version 8.0\n.target sm_90a\n.address_size 64\n" << kRoundKernels;
    setenv("VELKOR_PTX_DIR", dir_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("VELKOR_PTX_DIR");
    std::filesystem::remove_all(dir_);
  }
  // The test expects exactly one launch in the log, so none may remain from an earlier test.
  void SetUp() override {
    hostgpu::reset();
    hostgpu::set_execution(hostgpu::Execution{true, "90a"});
  }
  void TearDown() override { hostgpu::reset(); }

  static inline std::filesystem::path dir_;
};

TEST_P(Rounds, CountDependentRoundTrips) {
  const RoundCase& c = GetParam();
  // A chain of addresses: chain[i] holds &chain[i + 1].
  auto chain = std::make_shared<std::vector<std::uint64_t>>(64);
  // Stopping one short leaves word 63 at zero, as it has no successor. Following k links from the
  // start gives the address of word k. The vector must not be resized afterwards, or the stored
  // addresses would dangle.
  for (std::size_t i = 0; i + 1 < chain->size(); ++i) (*chain)[i] = reinterpret_cast<std::uint64_t>(&(*chain)[i + 1]);
  auto out = std::make_shared<std::vector<std::uint64_t>>(64, 0);
  // The tuple holds raw addresses and does not own the two buffers, which stay alive through the
  // local pointers until the stream is synchronised.
  auto parameters = std::make_shared<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>>(
      reinterpret_cast<std::uint64_t>(out->data()), reinterpret_cast<std::uint64_t>(chain->data()), c.steps);
  // Each entry points into the tuple and gives a size in bytes; order and sizes must match the
  // kernels' .u64, .u64 and .u32 parameters.
  std::vector<hostgpu::KernelArgument> arguments = {{&std::get<0>(*parameters), 8},
                                                    {&std::get<1>(*parameters), 8},
                                                    {&std::get<2>(*parameters), 4}};
  // The callback aborts the process if it is ever called, so the case can pass only when the
  // launch gets its results without it.
  hostgpu::run_launch(c.kernel, dim3(1), dim3(c.threads), 0, nullptr, [](void*) { std::abort(); }, parameters,
                      std::move(arguments));
  // The output and the log are read only after this wait; a fault ends the test here, before it
  // compares results that mean nothing.
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess) << hostgpu::last_fault();

  const std::vector<hostgpu::LaunchRecord> log = hostgpu::launches();
  ASSERT_EQ(log.size(), 1u);
  const auto& counts = log[0].ptx_counts;
  // This stops the test before at() would throw on a missing key.
  ASSERT_TRUE(counts.contains("global_rounds_max") && counts.contains("global_rounds_total"));
  EXPECT_EQ(counts.at("global_rounds_max"), c.max);
  EXPECT_EQ(counts.at("global_rounds_total"), c.total);
  // The kernel adds words 4 and 5 from its direct loads to the shared words at offsets 8 and 16,
  // which are chain words 1 and 2. Word 0 is copied too but not summed.
  if (std::string(c.kernel) == "async_copies") {  // words 1 and 2 came through shared memory
    const auto& w = *chain;
    EXPECT_EQ((*out)[0], w[4] + w[5] + w[1] + w[2]);
  }
  if (std::string(c.kernel) == "chase") {  // the chain was followed as far as counted
    // Thread 3 with steps 2 makes five loads, from words 0 to 4, and stores the address of word 5.
    // With steps 0, thread 0 skips the loop and stores the address of word 0, which it was given.
    for (unsigned t = 0; t < c.threads; ++t)
      EXPECT_EQ((*out)[t], reinterpret_cast<std::uint64_t>(&(*chain)[c.steps + t])) << "thread " << t;
  }
}

// Test names must be unique within the suite; chase appears three times, so threads and steps join
// the name, as in chase_4_threads_2_steps. A new row needs a new combination of the three.
INSTANTIATE_TEST_SUITE_P(Ptx, Rounds, ::testing::ValuesIn(kRoundCases), [](const auto& info) {
  return std::string(info.param.kernel) + "_" + std::to_string(info.param.threads) + "_threads_" +
         std::to_string(info.param.steps) + "_steps";
});

}  // namespace

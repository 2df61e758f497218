// The cub::BlockReduce stand-in combines in CUB's exact order. An operator that is neither
// commutative nor associative (a * 3 + b on wrapping integers) pins every operand's position,
// and float data whose sum depends on the order checks the same thing for Sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <cub/block/block_reduce.cuh>
#include <hostgpu/control.h>

namespace {

// Runs block reductions through the emulated cub::BlockReduce and compares them exactly with a
// host model of the combining order. The value tests share one path: fill a global input array,
// launch a kernel in which each thread contributes one element, synchronize, then compare the
// global written by thread 0 with expected_reduction over the same input. The last test launches a
// block of the wrong size and expects a fault instead. The fixture resets the emulator before each
// test and takes any pending error afterwards, so one test's fault does not reach the next.
class Reduce : public ::testing::Test {
 protected:
  void SetUp() override { hostgpu::reset(); }
  void TearDown() override { (void)hostgpu::take_pending_error(); }
};

struct Skewed {
  // Order and grouping both show: (1, 2) gives 5 but (2, 1) gives 7, and 1, 2, 3 gives 18 folded
  // from the left but 12 from the right. Unsigned arithmetic keeps overflow well defined.
  std::uint32_t operator()(std::uint32_t a, std::uint32_t b) const { return a * 3u + b; }
};

// CUB's order, written out on the host: per warp, shuffle-down steps 1, 2, 4, 8, 16 with every
// lane reading its peer's value from before the step; lane i combines only if i + offset is a
// valid lane of its warp; thread 0 then folds warp aggregates left to right.
template <typename T, typename Op>
T expected_reduction(const std::vector<T>& in, int num_valid, Op op) {
  const int n = static_cast<int>(in.size());
  // A block smaller than 32 threads is a single short warp, so 16 threads take only steps 1, 2, 4
  // and 8.
  const int logical = n < 32 ? n : 32;
  // Rounds up so that a partial last warp counts: 48 threads make 2 warps, the second with 16
  // lanes.
  const int warps = (n + 31) / 32;
  std::vector<T> aggregates;
  for (int w = 0; w < warps; ++w) {
    const int first = w * logical;
    const int lanes = n - first < logical ? n - first : logical;
    // Goes negative for a warp wholly past num_valid, as with num_valid 1 and first 32. No lane
    // then combines, and the final fold skips that warp.
    int valid = num_valid - first;
    if (valid > lanes) valid = lanes;
    std::vector<T> x(in.begin() + first, in.begin() + first + lanes);
    for (int offset = 1; offset < logical; offset *= 2) {
      // The snapshot gives every lane its peer's value from before the step, whatever order the
      // loop visits the lanes in.
      const std::vector<T> before = x;
      // With Skewed and inputs 1, 2, 3, 4, step 1 leaves 5 in lane 0 and 13 in lane 2, and step 2
      // makes lane 0 28. A plain left fold would give 58.
      for (int lane = 0; lane < lanes; ++lane)
        if (lane + offset < valid) x[lane] = op(before[lane], before[lane + offset]);
    }
    aggregates.push_back(x[0]);
  }
  // Warp 0 is taken without a check, so the input must not be empty and num_valid must be at least
  // 1. Later warps join only if their first lane is valid: 40 of 48 still includes warp 1, which
  // starts at 32.
  T total = aggregates[0];
  for (int w = 1; w < warps; ++w)
    if (w * logical < num_valid) total = op(total, aggregates[w]);
  return total;
}

// Kernels run in the host process and read this array directly. It is sized for the largest case,
// 1024 threads.
std::uint32_t g_in[1024];
std::uint32_t g_result;

// Threads fixes the block size BlockReduce expects, while the launch sets the real one, so the two
// must agree. A negative num_valid selects the overload without a count.
template <int Threads>
void skewed_kernel(int num_valid) {
  using BlockReduce = cub::BlockReduce<std::uint32_t, Threads, cub::BLOCK_REDUCE_WARP_REDUCTIONS>;
  HOSTGPU_SHARED(typename BlockReduce::TempStorage, storage);
  const std::uint32_t v = g_in[threadIdx.x];
  const std::uint32_t r = num_valid < 0 ? BlockReduce(storage).Reduce(v, Skewed{})
                                        : BlockReduce(storage).Reduce(v, Skewed{}, num_valid);
  // CUB defines the reduced value for thread 0 only, so no other thread may publish its own.
  if (threadIdx.x == 0) g_result = r;
}

struct SkewedCase {
  int threads;
  int num_valid;  // -1: full tile
  // The thread count is a template argument, so each case carries a pointer to its own
  // instantiation.
  void (*launch)(int);
};

std::ostream& operator<<(std::ostream& os, const SkewedCase& c) {
  return os << c.threads << " threads, num_valid " << c.num_valid;
}

template <int Threads>
void launch_skewed(int num_valid) {
  hostgpu::launch<skewed_kernel<Threads>>(1, Threads, 0, nullptr)(num_valid);
}

class SkewedReduce : public Reduce, public ::testing::WithParamInterface<SkewedCase> {};

TEST_P(SkewedReduce, MatchesCubOrder) {
  const SkewedCase& c = GetParam();
  // The seed depends only on the case, so a failure repeats with the same data.
  std::mt19937 random(c.threads * 7919 + c.num_valid);
  std::vector<std::uint32_t> in(static_cast<std::size_t>(c.threads));
  for (auto& v : in) v = random();
  std::memcpy(g_in, in.data(), in.size() * sizeof(std::uint32_t));
  c.launch(c.num_valid);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  EXPECT_EQ(g_result, expected_reduction(in, c.num_valid < 0 ? c.threads : c.num_valid, Skewed{}));
}

// The sizes cover several whole warps, exactly one, less than one and a partial last one. The
// counts end inside a warp or after a single element.
INSTANTIATE_TEST_SUITE_P(Reduce, SkewedReduce,
                         ::testing::Values(SkewedCase{256, -1, launch_skewed<256>},
                                           SkewedCase{1024, -1, launch_skewed<1024>},
                                           SkewedCase{32, -1, launch_skewed<32>},
                                           SkewedCase{16, -1, launch_skewed<16>},
                                           SkewedCase{48, -1, launch_skewed<48>},   // partial last warp
                                           SkewedCase{256, 100, launch_skewed<256>},
                                           SkewedCase{256, 1, launch_skewed<256>},
                                           SkewedCase{48, 40, launch_skewed<48>}),
                         [](const auto& info) {
                           // Test names allow no minus sign, so -1 is spelled "full", as in
                           // 48_threads_full.
                           return std::to_string(info.param.threads) + "_threads_" +
                                  (info.param.num_valid < 0 ? std::string("full")
                                                            : std::to_string(info.param.num_valid) + "_valid");
                         });

float g_floats[256];
float g_float_result;

void float_sum_kernel() {
  using BlockReduce = cub::BlockReduce<float, 256, cub::BLOCK_REDUCE_WARP_REDUCTIONS>;
  HOSTGPU_SHARED(BlockReduce::TempStorage, storage);
  const float r = BlockReduce(storage).Sum(g_floats[threadIdx.x]);
  if (threadIdx.x == 0) g_float_result = r;
}

TEST_F(Reduce, FloatSumIsTheTreeOrderNotTheSequentialOne) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  std::vector<float> in(256);
  // Every third value is about 1e7 times larger and the signs alternate. Floats of that size are
  // spaced about 1 apart, so how much of the small values survives depends on the partial sum they
  // meet.
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = mantissa(random) * (i % 3 == 0 ? 1e7f : 1.0f) * (i % 2 ? -1.0f : 1.0f);
  std::memcpy(g_floats, in.data(), sizeof g_floats);
  const float expected = expected_reduction(in, 256, [](float a, float b) { return a + b; });
  float sequential = 0.0f;
  for (float v : in) sequential += v;
  ASSERT_NE(expected, sequential) << "data must make the order visible";

  hostgpu::launch<float_sum_kernel>(1, 256, 0, nullptr)();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();
  // Compares exactly, since a tolerance could hide a different order.
  EXPECT_EQ(g_float_result, expected);
}

struct SumSq {
  float sum, sumsq;
};
SumSq operator+(const SumSq& a, const SumSq& b) { return {a.sum + b.sum, a.sumsq + b.sumsq}; }

// Wider than one shuffle (16 bytes): travels in pieces.
struct Wide {
  std::uint32_t v[5];
};
// Deliberately not a plain sum: each member scales the left operand by 3, so swapped operands or a
// piece taken from another step would show in that member.
Wide operator+(const Wide& a, const Wide& b) {
  Wide r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] * 3u + b.v[i];
  return r;
}

SumSq g_pairs[128];
SumSq g_pair_result;
Wide g_wides[128];
Wide g_wide_result;

void struct_sum_kernel() {
  using PairReduce = cub::BlockReduce<SumSq, 128>;
  using WideReduce = cub::BlockReduce<Wide, 128>;
  // Each reduction has its own shared storage, as the two element types differ in size.
  HOSTGPU_SHARED(PairReduce::TempStorage, pair_storage);
  HOSTGPU_SHARED(WideReduce::TempStorage, wide_storage);
  const SumSq p = PairReduce(pair_storage).Sum(g_pairs[threadIdx.x]);
  const Wide w = WideReduce(wide_storage).Sum(g_wides[threadIdx.x]);
  if (threadIdx.x == 0) {
    g_pair_result = p;
    g_wide_result = w;
  }
}

TEST_F(Reduce, StructsReduceMemberwiseInTheSameOrder) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-1e4f, 1e4f);
  std::vector<SumSq> pairs(128);
  std::vector<Wide> wides(128);
  for (int i = 0; i < 128; ++i) {
    const float x = value(random);
    pairs[i] = {x, x * x};
    for (auto& v : wides[i].v) v = random();
  }
  std::memcpy(g_pairs, pairs.data(), sizeof g_pairs);
  std::memcpy(g_wides, wides.data(), sizeof g_wides);
  hostgpu::launch<struct_sum_kernel>(1, 128, 0, nullptr)();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostgpu::last_fault();

  const SumSq p = expected_reduction(pairs, 128, [](const SumSq& a, const SumSq& b) { return a + b; });
  EXPECT_EQ(g_pair_result.sum, p.sum);
  EXPECT_EQ(g_pair_result.sumsq, p.sumsq);
  const Wide w = expected_reduction(wides, 128, [](const Wide& a, const Wide& b) { return a + b; });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g_wide_result.v[i], w.v[i]) << "member " << i;
}

// The kernel is built for 256 threads but launched with 128. The fault text must name the CUB type
// so that the cause can be found.
TEST_F(Reduce, BlockOfAnotherSizeFaults) {
  hostgpu::launch<skewed_kernel<256>>(1, 128, 0, nullptr)(-1);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
  EXPECT_NE(hostgpu::last_fault().find("cub::BlockReduce"), std::string::npos) << hostgpu::last_fault();
}

}  // namespace

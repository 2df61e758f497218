// The approximate instructions' models: spot values, special cases, and the tanhf model's
// distance from the true tanh.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <hostgpu/device.h>

namespace {

std::uint32_t bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float from_bits(std::uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Distance in units in the last place between two finite floats of the same sign.
std::int64_t ulps(float a, float b) {
  return std::llabs(static_cast<std::int64_t>(bits(a)) - static_cast<std::int64_t>(bits(b)));
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Math, RsqrtfModel) {
  EXPECT_EQ(rsqrtf(4.0f), 0.5f);
  EXPECT_EQ(rsqrtf(2.0f), 0.70710677f);
  EXPECT_EQ(rsqrtf(3.0f), static_cast<float>(1.0 / std::sqrt(3.0)));
  EXPECT_EQ(rsqrtf(1e-40f), static_cast<float>(1.0 / std::sqrt(static_cast<double>(1e-40f))));  // subnormal
  EXPECT_EQ(rsqrtf(0.0f), kInf);
  EXPECT_EQ(rsqrtf(-0.0f), -kInf);
  EXPECT_EQ(rsqrtf(kInf), 0.0f);
  EXPECT_FALSE(std::signbit(rsqrtf(kInf)));
  EXPECT_TRUE(std::isnan(rsqrtf(-1.0f)));
  EXPECT_TRUE(std::isnan(rsqrtf(kNaN)));
}

// The device's max/min: a NaN, signalling or quiet, loses to a number (libm's fmaxf returns
// NaN for a signalling one); two NaNs give the canonical NaN; -0 is below +0.
TEST(Math, FmaxfFminfFollowTheDevice) {
  const float snan = from_bits(0x7f810000u);  // bf16 0x7F81 widened
  const float qnan = from_bits(0xffc00001u);
  for (float nan : {snan, qnan}) {
    EXPECT_EQ(hostgpu::fmaxf(kInf, nan), kInf);
    EXPECT_EQ(hostgpu::fmaxf(nan, -3.0f), -3.0f);
    EXPECT_EQ(hostgpu::fminf(nan, 448.0f), 448.0f);
    EXPECT_EQ(hostgpu::fminf(-kInf, nan), -kInf);
    EXPECT_EQ(bits(hostgpu::fmaxf(nan, snan)), 0x7fffffffu);
    EXPECT_EQ(bits(hostgpu::fminf(qnan, nan)), 0x7fffffffu);
  }
  EXPECT_EQ(bits(hostgpu::fmaxf(-0.0f, 0.0f)), bits(0.0f));
  EXPECT_EQ(bits(hostgpu::fmaxf(0.0f, -0.0f)), bits(0.0f));
  EXPECT_EQ(bits(hostgpu::fminf(0.0f, -0.0f)), bits(-0.0f));
  EXPECT_EQ(bits(hostgpu::fminf(-0.0f, 0.0f)), bits(-0.0f));
  EXPECT_EQ(hostgpu::fmaxf(2.0f, 3.0f), 3.0f);
  EXPECT_EQ(hostgpu::fminf(2.0f, 3.0f), 2.0f);
}

TEST(Math, TanhfSpotValuesAndSpecialCases) {
  EXPECT_NEAR(hostgpu::tanhf(1.0f), 0.7615942f, 1e-7f);
  EXPECT_NEAR(hostgpu::tanhf(2.0f), 0.9640276f, 1e-7f);
  EXPECT_NEAR(hostgpu::tanhf(-0.5f), -0.46211716f, 1e-7f);
  EXPECT_EQ(hostgpu::tanhf(9.010913848876953f), 1.0f);
  EXPECT_EQ(hostgpu::tanhf(-20.0f), -1.0f);
  EXPECT_EQ(hostgpu::tanhf(kInf), 1.0f);
  EXPECT_EQ(hostgpu::tanhf(-kInf), -1.0f);
  EXPECT_TRUE(std::isnan(hostgpu::tanhf(kNaN)));
  EXPECT_EQ(hostgpu::tanhf(1e-30f), 1e-30f);
  EXPECT_EQ(hostgpu::tanhf(0.0f), 0.0f);
}

// Every 97th float in [0, 12] and its negation: the model (exact exp2 and reciprocal) stays
// within 2 units in the last place of tanh rounded to float, on both sides of 0.6.
TEST(Math, TanhfModelWithinTwoUlpsOfTanh) {
  std::int64_t worst = 0;
  float worst_at = 0.0f;
  for (std::uint32_t b = bits(1e-6f); b <= bits(12.0f); b += 97) {
    for (float x : {from_bits(b), -from_bits(b)}) {
      const float model = hostgpu::tanhf(x);
      const float truth = static_cast<float>(std::tanh(static_cast<double>(x)));
      const std::int64_t d = ulps(model, truth);
      if (d > worst) {
        worst = d;
        worst_at = x;
      }
    }
  }
  EXPECT_LE(worst, 2) << "at x = " << worst_at;
}

}  // namespace

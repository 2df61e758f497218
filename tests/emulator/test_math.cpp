// The approximate instructions' models: spot values, special cases, and the tanhf model's
// distance from the true tanh.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <hostgpu/control.h>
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
  EXPECT_EQ(bits(hostgpu::tanhf(0.0f)), bits(0.0f));
  // The device fuses the small-argument product with a +0 addend: tanh(-0) keeps its sign.
  EXPECT_EQ(bits(hostgpu::tanhf(-0.0f)), bits(-0.0f));
  EXPECT_EQ(hostgpu::tanhf(-1e-30f), -1e-30f);
}

// Perturbed, each approximate result stays within its documented error of the exact value
// (rsqrt 2 ulp; tanh's ex2 2.5 and rcp 1.5 ulp, which move tanh by a few ulp at most), the
// low end below the model and the high end above; reset() restores the model.
TEST(Math, PerturbedResultsStayWithinTheDocumentedError) {
  using Choice = hostgpu::ApproximateMath::Choice;
  const float inputs[] = {1.0f, 2.0f, 3.0f, 0.3f, 7.5e-3f, 1e-40f, 123456.0f};
  for (Choice choice : {Choice::Low, Choice::High, Choice::Scattered}) {
    for (float x : inputs) {
      const float model = rsqrtf(x);
      hostgpu::set_approximate_math({choice, choice, choice, 42});
      const float perturbed = rsqrtf(x);
      const float tanh_perturbed = hostgpu::tanhf(x + 0.6f);
      hostgpu::reset();
      const double exact = 1.0 / std::sqrt(static_cast<double>(x));
      int exponent;
      std::frexp(exact, &exponent);
      EXPECT_LE(std::fabs(perturbed - exact), 2.0 * std::ldexp(1.0, exponent - 1 - 23)) << x;
      if (choice == Choice::Low) {
        EXPECT_LT(perturbed, model) << x;
      } else if (choice == Choice::High) {
        EXPECT_GT(perturbed, model) << x;
      }
      EXPECT_LE(ulps(tanh_perturbed, hostgpu::tanhf(x + 0.6f)), 8) << x;
      EXPECT_EQ(rsqrtf(x), model);
    }
  }
  hostgpu::set_approximate_math({Choice::Low, Choice::Low, Choice::Low, 0});
  EXPECT_EQ(rsqrtf(0.0f), kInf);  // special cases stay what they are
  EXPECT_EQ(rsqrtf(kInf), 0.0f);
  EXPECT_TRUE(std::isnan(rsqrtf(-1.0f)));
  EXPECT_EQ(hostgpu::tanhf(20.0f), 1.0f);
  hostgpu::reset();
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

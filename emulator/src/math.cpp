// The device's approximate instructions, as models a reference can reproduce exactly.
// Built with -ffp-contract=off: every fused operation below is an explicit fmaf.
#include <cmath>

#include <hostgpu/device.h>

namespace hostgpu {

// rsqrt.approx modelled as 1/sqrt(x) in double precision, rounded once to float. The double
// operations give the hardware's special cases: rsqrt(+0) = +inf, rsqrt(-0) = -inf,
// rsqrt(x < 0) = NaN, rsqrt(NaN) = NaN, rsqrt(+inf) = +0.
float rsqrtf(float x) noexcept {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
}

// tanhf as CUDA compiles it without fast-math, with ex2.approx and rcp.approx modelled as the
// correctly rounded exp2 and reciprocal:
//   |x| >= 0.6:  e = exp2(|x| * 2/ln2), the product rounded to float and exp2 rounded to float;
//                r = 1 - 2 * (1 / (e + 1)), each step in float; r = 1 for |x| >= 9.0109138;
//                result r with the sign of x.
//   otherwise (NaN included): the odd polynomial x + x^3 * p(x^2), Horner in fmaf.
float tanhf(float x) noexcept {
  constexpr float kTwoOverLn2 = 2.885390043258667f;
  constexpr float kSaturation = 9.010913848876953f;
  constexpr float c1 = -0.33332768082618713f;
  constexpr float c2 = 0.13315297663211823f;
  constexpr float c3 = -0.05230396240949631f;
  constexpr float c4 = 0.01573968306183815f;

  const float ax = std::fabs(x);
  if (ax >= 0.6f) {
    float r;
    if (ax >= kSaturation) {
      r = 1.0f;
    } else {
      const float product = ax * kTwoOverLn2;
      const float e = static_cast<float>(std::exp2(static_cast<double>(product)));
      const float d = e + 1.0f;
      const float q = 1.0f / d;
      r = 1.0f - 2.0f * q;
    }
    return std::copysign(r, x);
  }
  const float x2 = x * x;
  float p = std::fmaf(c4, x2, c3);
  p = std::fmaf(p, x2, c2);
  p = std::fmaf(p, x2, c1);
  p = p * x2;
  return std::fmaf(p, x, x);
}

}  // namespace hostgpu

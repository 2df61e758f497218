// The device's approximate instructions, as models a reference can reproduce exactly.
// Built with -ffp-contract=off: every fused operation below is an explicit fmaf.
//
// A MODEL of instructions we cannot run here: rsqrt.approx.f32, ex2.approx.ftz.f32 and
// rcp.approx.ftz.f32 as the PTX ISA documents them (their maximum errors), and tanhf as CUDA's
// math library builds it without fast-math (the CUDA Math API's documented error bounds).
// A change needs that evidence (the documentation, or a run on a GPU): a test that turns green
// is not evidence that the model is right.
//
// By default each approximate instruction returns the exact result rounded to nearest. A GPU
// may return any float within the instruction's documented error instead; the perturbation
// switch (set_approximate_math) makes the emulator do that, so that tests can show their
// GPU tolerances hold for every such result.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include <hostgpu/control.h>
#include <hostgpu/device.h>

#include "internal.h"

namespace hostgpu {
namespace {

std::mutex perturbation_mutex;
ApproximateMath perturbation;                 // guarded by perturbation_mutex
std::atomic<bool> perturbed{false};           // fast path: any choice other than Model

ApproximateMath current_perturbation() {
  const internal::InvisibleLock lock(perturbation_mutex);
  return perturbation;
}

std::uint32_t bits_of(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float float_of(std::uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Spacing of floats at |v|'s binade (subnormal spacing below the smallest normal).
double float_ulp(double v) {
  int exponent;
  std::frexp(v, &exponent);  // |v| = m * 2^exponent, m in [0.5, 1)
  return std::ldexp(1.0, std::max(exponent - 1, -126) - 23);
}

std::uint64_t mix(std::uint64_t h) {  // splitmix64's finaliser
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

// A result of an approximate instruction whose exact value is `exact` (positive and finite)
// and whose model is `model`: the model itself, or a float within `ulps` units in the last
// place of the exact value, as `choice` says.
float perturb(ApproximateMath::Choice choice, double exact, float model, double ulps,
              std::uint64_t seed, std::uint32_t salt, float input) {
  if (choice == ApproximateMath::Choice::Model || !(exact > 0.0) || std::isinf(exact)) return model;
  const double reach = ulps * float_ulp(exact);
  float low = static_cast<float>(exact - reach);
  if (low < exact - reach) low = std::nextafter(low, std::numeric_limits<float>::infinity());
  float high = static_cast<float>(exact + reach);
  if (high > exact + reach) high = std::nextafter(high, 0.0f);
  switch (choice) {
    case ApproximateMath::Choice::Low:
      return low;
    case ApproximateMath::Choice::High:
      return high;
    default: {
      const std::uint64_t h = mix(seed ^ mix((static_cast<std::uint64_t>(salt) << 32) | bits_of(input)));
      return float_of(bits_of(low) + static_cast<std::uint32_t>(h % (bits_of(high) - bits_of(low) + 1)));
    }
  }
}

// Documented error of each instruction, in units in the last place of the exact result.
constexpr double kRsqrtUlps = 2.0;  // rsqrtf: 2 ulp
constexpr double kEx2Ulps = 2.5;    // ex2.approx.f32: 2 ulp from the correctly rounded result
constexpr double kRcpUlps = 1.5;    // rcp.approx.f32: 1 ulp from the correctly rounded result

float approximate_ex2(float x) {
  const double exact = std::exp2(static_cast<double>(x));
  const float model = static_cast<float>(exact);
  if (!perturbed.load(std::memory_order_relaxed)) return model;
  const ApproximateMath p = current_perturbation();
  return perturb(p.ex2, exact, model, kEx2Ulps, p.seed, 2, x);
}

float approximate_rcp(float x) {
  const float model = 1.0f / x;
  if (!perturbed.load(std::memory_order_relaxed)) return model;
  const ApproximateMath p = current_perturbation();
  return perturb(p.rcp, 1.0 / static_cast<double>(x), model, kRcpUlps, p.seed, 3, x);
}

}  // namespace

// ex2.approx.f32 and rcp.approx.f32 by themselves, for the PTX interpreter.
float internal::approximate_ex2(float x) { return hostgpu::approximate_ex2(x); }
float internal::approximate_rcp(float x) { return hostgpu::approximate_rcp(x); }

void set_approximate_math(const ApproximateMath& choices) {
  const internal::InvisibleLock lock(perturbation_mutex);
  perturbation = choices;
  perturbed.store(choices.rsqrt != ApproximateMath::Choice::Model ||
                      choices.ex2 != ApproximateMath::Choice::Model ||
                      choices.rcp != ApproximateMath::Choice::Model,
                  std::memory_order_relaxed);
}

ApproximateMath approximate_math() { return current_perturbation(); }

// rsqrt.approx modelled as 1/sqrt(x) in double precision, rounded once to float. The double
// operations give the hardware's special cases: rsqrt(+0) = +inf, rsqrt(-0) = -inf,
// rsqrt(x < 0) = NaN, rsqrt(NaN) = NaN, rsqrt(+inf) = +0. (The device scales a subnormal
// argument by 2^24 and the result by 2^12 around the instruction: the same value.)
float rsqrtf(float x) noexcept {
  const double exact = 1.0 / std::sqrt(static_cast<double>(x));
  const float model = static_cast<float>(exact);
  if (!perturbed.load(std::memory_order_relaxed)) return model;
  const ApproximateMath p = current_perturbation();
  return perturb(p.rsqrt, exact, model, kRsqrtUlps, p.seed, 1, x);
}

// tanhf as CUDA compiles it without fast-math (read from the device build's SASS):
//   |x| >= 0.6:  e = ex2.approx(|x| * 2/ln2), d = e + 1, q = rcp.approx(d), r = fma(q, -2, 1),
//                r = 1 for |x| >= 9.0109138; the result is r with the sign bit of x.
//   otherwise (NaN included): x2 = x * x, p = Horner in fmaf, t = fma(p, x2, +0) (the device
//                fuses that product with a +0 addend, so t is +0 where p * x2 is -0), and
//                the result fma(t, x, x): tanh(-0) = -0.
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
      const float e = approximate_ex2(ax * kTwoOverLn2);
      const float q = approximate_rcp(e + 1.0f);
      r = std::fmaf(q, -2.0f, 1.0f);
    }
    return std::copysign(r, x);
  }
  const float x2 = x * x;
  float p = std::fmaf(c4, x2, c3);
  p = std::fmaf(p, x2, c2);
  p = std::fmaf(p, x2, c1);
  const float t = std::fmaf(p, x2, 0.0f);
  return std::fmaf(t, x, x);
}

}  // namespace hostgpu

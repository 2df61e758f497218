// The row-wise FP8 E4M3FN rule, in one place for every kernel that writes such codes: a row's
// scale is max(amax / 448, 1e-6), with amax the largest |x| of the row (NaN dropped, starting
// at 0); its codes are e4m3(clamp(x * (1 / scale), -448, 448)), the reciprocal rounded to float
// first and a NaN product clamped to -448 (fmaxf drops the NaN).
#pragma once

#include <frame/frame.h>

namespace velkor::e4m3 {

constexpr float MAX_VALUE = 448.0f;  // largest finite E4M3FN value
constexpr float MIN_SCALE = 1e-6f;   // floor of a row's scale

// scale = max(amax / 448, 1e-6)
__device__ __forceinline__ float row_scale(float amax) {
  return fmaxf(amax / MAX_VALUE, MIN_SCALE);
}

// The float32 reciprocal the codes are computed with: 1.0f / scale.
__device__ __forceinline__ float inverse_scale(float scale) { return 1.0f / scale; }

// Codes of two values (a in the low byte). The lower clamp is written out because it turns a
// NaN product into -448 (max.f32 drops the NaN); the upper one is the conversion's own
// saturation, which also takes +inf to 448.
__device__ __forceinline__ __nv_fp8x2_storage_t encode_pair(float a, float b, float inv_scale) {
  const float2 y = make_float2(fmaxf(a * inv_scale, -MAX_VALUE), fmaxf(b * inv_scale, -MAX_VALUE));
  return __nv_cvt_float2_to_fp8x2(y, __NV_SATFINITE, __NV_E4M3);
}

// Running |x| maximum over packed bf16 pairs (NaN dropped, as fmaxf drops it); start from zero.
// Exact, and equal to the float rule: every value is a bf16, widening keeps order, max.bf16x2
// drops a NaN operand like max.f32, and after abs there is no -0 to order against +0.
__device__ __forceinline__ __nv_bfloat162 abs_max_pair(__nv_bfloat162 running, __nv_bfloat162 x) {
  return __hmax2(running, __habs2(x));
}

// The float maximum of a running pair (both halves).
__device__ __forceinline__ float pair_max(__nv_bfloat162 running) {
  return fmaxf(__low2float(running), __high2float(running));
}

}  // namespace velkor::e4m3

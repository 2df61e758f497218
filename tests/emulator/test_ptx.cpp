// The PTX execution mode's interpreter, instruction by instruction: a table of cases whose
// expected bits are worked out from the PTX ISA's definitions (NaN and signed-zero rules,
// subnormals, rounding ties, saturation, the E4M3 and bf16 edges), shuffle lanes out of range,
// predicates; then the emulator's probes (races, unwritten and out-of-range shared memory,
// misaligned accesses, device assertions) written in PTX, which must be caught as in native code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <cuda_runtime_api.h>

#include <hostgpu/control.h>
#include <hostgpu/device.h>

#include "sanitizers.h"

namespace {

// One instruction (or a few) on operands %a, %b, %c loaded from memory, result %d stored.
struct InstructionCase {
  const char* name;
  const char* types;  // of d, a, b, c: "f32 f32 f32 f32"
  const char* code;
  std::uint64_t a, b, c;
  std::uint64_t expected;
};

const InstructionCase kCases[] = {
    // min/max: a NaN operand gives the other, two NaNs the canonical NaN, -0 < +0; .NaN propagates
    {"min_nan_first", "f32 f32 f32 f32", "min.f32 %d, %a, %b;", 0x7fc00000, 0x3f800000, 0, 0x3f800000},
    {"max_nan_second", "f32 f32 f32 f32", "max.f32 %d, %a, %b;", 0x3f800000, 0x7fc00000, 0, 0x3f800000},
    {"min_signalling_nan", "f32 f32 f32 f32", "min.f32 %d, %a, %b;", 0x7f800001, 0x40000000, 0, 0x40000000},
    {"max_two_nans", "f32 f32 f32 f32", "max.f32 %d, %a, %b;", 0x7f800001, 0xffc00000, 0, 0x7fffffff},
    {"min_signed_zeros", "f32 f32 f32 f32", "min.f32 %d, %a, %b;", 0x00000000, 0x80000000, 0, 0x80000000},
    {"max_signed_zeros", "f32 f32 f32 f32", "max.f32 %d, %a, %b;", 0x80000000, 0x00000000, 0, 0x00000000},
    {"max_nan_propagating", "f32 f32 f32 f32", "max.NaN.f32 %d, %a, %b;", 0x7fc00000, 0x3f800000, 0, 0x7fffffff},
    {"min_ftz_subnormals", "f32 f32 f32 f32", "min.ftz.f32 %d, %a, %b;", 0x80000001, 0x00000002, 0, 0x80000000},
    // rounding: ties to even, the directed modes, subnormal results kept unless .ftz
    {"add_tie_to_even_down", "f32 f32 f32 f32", "add.rn.f32 %d, %a, %b;", 0x3f800000, 0x33800000, 0, 0x3f800000},
    {"add_tie_to_even_up", "f32 f32 f32 f32", "add.rn.f32 %d, %a, %b;", 0x3f800000, 0x34400000, 0, 0x3f800002},
    {"add_toward_zero", "f32 f32 f32 f32", "add.rz.f32 %d, %a, %b;", 0x3f800000, 0x34400000, 0, 0x3f800001},
    {"add_toward_minus_infinity", "f32 f32 f32 f32", "add.rm.f32 %d, %a, %b;", 0xbf800000, 0xb4400000, 0, 0xbf800002},
    {"add_toward_plus_infinity", "f32 f32 f32 f32", "add.rp.f32 %d, %a, %b;", 0x3f800000, 0x33800000, 0, 0x3f800001},
    {"mul_subnormal_result", "f32 f32 f32 f32", "mul.rn.f32 %d, %a, %b;", 0x00800000, 0x3f000000, 0, 0x00400000},
    {"mul_ftz_flushes", "f32 f32 f32 f32", "mul.rn.ftz.f32 %d, %a, %b;", 0x00800000, 0x3f000000, 0, 0x00000000},
    {"mul_negative_zero_product", "f32 f32 f32 f32", "mul.rn.f32 %d, %a, %b;", 0x80000000, 0x3f800000, 0, 0x80000000},
    {"add_rm_exact_zero_is_negative", "f32 f32 f32 f32", "add.rm.f32 %d, %a, %b;", 0x3f800000, 0xbf800000, 0, 0x80000000},
    {"sub_exact_zero_is_positive", "f32 f32 f32 f32", "sub.rn.f32 %d, %a, %b;", 0x3f800000, 0x3f800000, 0, 0x00000000},
    {"fma_single_rounding", "f32 f32 f32 f32", "fma.rn.f32 %d, %a, %b, %c;", 0x3f800001, 0x3f800001, 0xbf800002, 0x28800000},
    {"div_rn", "f32 f32 f32 f32", "div.rn.f32 %d, %a, %b;", 0x3f800000, 0x40400000, 0, 0x3eaaaaab},
    {"rcp_rn", "f32 f32 f32 f32", "rcp.rn.f32 %d, %a;", 0x40400000, 0, 0, 0x3eaaaaab},
    {"rcp_rn_subnormal_input", "f32 f32 f32 f32", "rcp.rn.f32 %d, %a;", 0x00400000, 0, 0, 0x7f000000},
    {"sqrt_rn", "f32 f32 f32 f32", "sqrt.rn.f32 %d, %a;", 0x40000000, 0, 0, 0x3fb504f3},
    // sign operations touch the sign bit only, NaN included
    {"abs_of_negative_nan", "f32 f32 f32 f32", "abs.f32 %d, %a;", 0xffc00001, 0, 0, 0x7fc00001},
    {"neg_of_nan", "f32 f32 f32 f32", "neg.f32 %d, %a;", 0x7fc00001, 0, 0, 0xffc00001},
    {"neg_of_zero", "f32 f32 f32 f32", "neg.f32 %d, %a;", 0x00000000, 0, 0, 0x80000000},
    {"copysign_takes_a_sign", "f32 f32 f32 f32", "copysign.f32 %d, %a, %b;", 0xbf800000, 0x40000000, 0, 0xc0000000},
    // approximate instructions: the emulator's models
    {"ex2_approx", "f32 f32 f32 f32", "ex2.approx.ftz.f32 %d, %a;", 0x3f800000, 0, 0, 0x40000000},
    {"ex2_approx_ftz_result", "f32 f32 f32 f32", "ex2.approx.ftz.f32 %d, %a;", 0xc3000000, 0, 0, 0x00000000},
    {"rsqrt_approx", "f32 f32 f32 f32", "rsqrt.approx.f32 %d, %a;", 0x40800000, 0, 0, 0x3f000000},
    {"rcp_approx_ftz_subnormal", "f32 f32 f32 f32", "rcp.approx.ftz.f32 %d, %a;", 0x00000001, 0, 0, 0x7f800000},
    // f32 -> bf16: ties to even, NaN to the canonical 0x7FFF, overflow, .satfinite, subnormals
    {"bf16_tie_to_even_down", "b16 f32 f32 f32", "cvt.rn.bf16.f32 %d, %a;", 0x3f808000, 0, 0, 0x3f80},
    {"bf16_tie_to_even_up", "b16 f32 f32 f32", "cvt.rn.bf16.f32 %d, %a;", 0x3f818000, 0, 0, 0x3f82},
    {"bf16_above_tie", "b16 f32 f32 f32", "cvt.rn.bf16.f32 %d, %a;", 0x3f808001, 0, 0, 0x3f81},
    {"bf16_nan", "b16 f32 f32 f32", "cvt.rn.bf16.f32 %d, %a;", 0xff800001, 0, 0, 0x7fff},
    {"bf16_overflow", "b16 f32 f32 f32", "cvt.rn.bf16.f32 %d, %a;", 0x7f7fffff, 0, 0, 0x7f80},
    {"bf16_satfinite", "b16 f32 f32 f32", "cvt.rn.satfinite.bf16.f32 %d, %a;", 0xff800000, 0, 0, 0xff7f},
    {"bf16_subnormal_tie", "b16 f32 f32 f32", "cvt.rn.bf16.f32 %d, %a;", 0x00018000, 0, 0, 0x0002},
    {"bf16_toward_zero", "b16 f32 f32 f32", "cvt.rz.bf16.f32 %d, %a;", 0x3f80ffff, 0, 0, 0x3f80},
    {"bf16_pair_first_operand_high", "b32 f32 f32 f32", "cvt.rn.bf16x2.f32 %d, %a, %b;", 0x3f800000, 0xc0000000, 0, 0x3f80c000},
    {"bf16_widen_keeps_bits", "f32 b16 f32 f32", "cvt.f32.bf16 %d, %a;", 0x8001, 0, 0, 0x80010000},
    // f32 <-> f16
    {"f16_tie_to_infinity", "b16 f32 f32 f32", "cvt.rn.f16.f32 %d, %a;", 0x477ff000, 0, 0, 0x7c00},
    {"f16_largest", "b16 f32 f32 f32", "cvt.rn.f16.f32 %d, %a;", 0x477fef00, 0, 0, 0x7bff},
    {"f16_toward_zero_overflow", "b16 f32 f32 f32", "cvt.rz.f16.f32 %d, %a;", 0x477ff000, 0, 0, 0x7bff},
    {"f16_subnormal_tie_to_zero", "b16 f32 f32 f32", "cvt.rn.f16.f32 %d, %a;", 0x33000000, 0, 0, 0x0000},
    {"f16_subnormal_above_tie", "b16 f32 f32 f32", "cvt.rn.f16.f32 %d, %a;", 0x33000001, 0, 0, 0x0001},
    {"f16_widen_subnormal", "f32 b16 f32 f32", "cvt.f32.f16 %d, %a;", 0x0001, 0, 0, 0x33800000},
    // f32 pair -> E4M3 pair: first operand in the high byte, saturated to 448, NaN 0x7F
    {"e4m3_saturates", "b16 f32 f32 f32", "cvt.rn.satfinite.e4m3x2.f32 %d, %a, %b;", 0x43e00000, 0x43fa0000, 0, 0x7e7e},
    {"e4m3_nan_and_infinity", "b16 f32 f32 f32", "cvt.rn.satfinite.e4m3x2.f32 %d, %a, %b;", 0x7fc00000, 0xff800000, 0, 0x7ffe},
    {"e4m3_ties_to_even", "b16 f32 f32 f32", "cvt.rn.satfinite.e4m3x2.f32 %d, %a, %b;", 0x41880000, 0x3b400000, 0, 0x5802},
    {"e4m3_subnormal_tie_to_zero", "b16 f32 f32 f32", "cvt.rn.satfinite.e4m3x2.f32 %d, %a, %b;", 0x3a800000, 0x3b000000, 0, 0x0001},
    {"e4m3_negative_zero", "b16 f32 f32 f32", "cvt.rn.satfinite.e4m3x2.f32 %d, %a, %b;", 0x80000000, 0x3f800000, 0, 0x8038},
    // float <-> integer: rounding, saturation, NaN to 0
    {"f32_to_s32_toward_zero", "s32 f32 f32 f32", "cvt.rzi.s32.f32 %d, %a;", 0xc0200000, 0, 0, 0xfffffffe},
    {"f32_to_s32_tie_to_even", "s32 f32 f32 f32", "cvt.rni.s32.f32 %d, %a;", 0x40200000, 0, 0, 2},
    {"f32_to_s32_saturates", "s32 f32 f32 f32", "cvt.rzi.s32.f32 %d, %a;", 0x4f32d05e, 0, 0, 0x7fffffff},
    {"f32_to_s32_nan", "s32 f32 f32 f32", "cvt.rni.s32.f32 %d, %a;", 0x7fc00000, 0, 0, 0},
    {"f32_to_u32_negative", "u32 f32 f32 f32", "cvt.rzi.u32.f32 %d, %a;", 0xbf800000, 0, 0, 0},
    {"s32_to_f32_tie_to_even", "f32 s32 f32 f32", "cvt.rn.f32.s32 %d, %a;", 16777219, 0, 0, 0x4b800002},
    {"s32_to_f32_toward_zero", "f32 s32 f32 f32", "cvt.rz.f32.s32 %d, %a;", 16777219, 0, 0, 0x4b800001},
    {"s32_to_s64_sign_extends", "s64 s32 f32 f32", "cvt.s64.s32 %d, %a;", 0xfffffffe, 0, 0, 0xfffffffffffffffe},
    {"u32_to_u16_truncates", "u16 u32 f32 f32", "cvt.u16.u32 %d, %a;", 0x12345678, 0, 0, 0x5678},
    // integers: shifts past the width, high and wide products
    {"shr_signed_past_width", "s32 s32 u32 f32", "shr.s32 %d, %a, %b;", 0xfffffff8, 40, 0, 0xffffffff},
    {"shr_unsigned_past_width", "u32 u32 u32 f32", "shr.u32 %d, %a, %b;", 0x80000000, 32, 0, 0},
    {"shl_past_width", "b32 b32 u32 f32", "shl.b32 %d, %a, %b;", 1, 33, 0, 0},
    {"mul_hi_signed", "s32 s32 s32 f32", "mul.hi.s32 %d, %a, %b;", 0xfffffffe, 0x40000000, 0, 0xffffffff},
    {"mul_wide_signed", "s64 s32 s32 f32", "mul.wide.s32 %d, %a, %b;", 0xffffffff, 2, 0, 0xfffffffffffffffe},
    {"mul_wide_unsigned", "u64 u32 u32 f32", "mul.wide.u32 %d, %a, %b;", 0xffffffff, 2, 0, 0x1fffffffe},
    {"mul_hi_s64", "s64 s64 s64 f32", "mul.hi.s64 %d, %a, %b;", 0xffffffffffffffff, 0x10, 0, 0xffffffffffffffff},
    {"prmt_bytes", "b32 b32 b32 b32", "prmt.b32 %d, %a, %b, %c;", 0x33221100, 0x77665544, 0x5140, 0x55114400},
    {"prmt_sign_replicate", "b32 b32 b32 b32", "prmt.b32 %d, %a, %b, %c;", 0x000000f0, 0, 0x8880, 0xfffffff0},
    // paired 16-bit arithmetic, one rounding per lane
    {"mul_bf16x2", "b32 b32 b32 b32", "mul.rn.bf16x2 %d, %a, %b;", 0x3fc03f81, 0x3fc03f81, 0, 0x40103f82},
    {"fma_bf16x2_negative_zero_addend", "b32 b32 b32 b32", "fma.rn.bf16x2 %d, %a, %b, %c;", 0x80003f81, 0x3f803f81,
     0x80008000, 0x80003f82},
    {"mul_f16x2", "b32 b32 b32 b32", "mul.f16x2 %d, %a, %b;", 0x3c013c01, 0x3c013c01, 0, 0x3c023c02},
    // paired 16-bit maximum and minimum: a NaN operand loses (both NaN: the canonical NaN) unless
    // .NaN, -0 below +0; abs clears the sign bit only
    {"max_bf16x2_drops_nan", "b32 b32 b32 b32", "max.bf16x2 %d, %a, %b;", 0x3f807fc1, 0x40003f80, 0, 0x40003f80},
    {"max_bf16x2_zero_signs_and_both_nan", "b32 b32 b32 b32", "max.bf16x2 %d, %a, %b;", 0x8000ffc1, 0x00007f81, 0, 0x00007fff},
    {"max_nan_bf16x2_propagates", "b32 b32 b32 b32", "max.NaN.bf16x2 %d, %a, %b;", 0x3f807fc1, 0x40003f80, 0, 0x40007fff},
    {"min_bf16x2_zero_signs", "b32 b32 b32 b32", "min.bf16x2 %d, %a, %b;", 0xbf803f80, 0x80000000, 0, 0xbf800000},
    {"abs_bf16x2_clears_sign_only", "b32 b32 b32 b32", "abs.bf16x2 %d, %a;", 0xff818000, 0, 0, 0x7f810000},
    {"max_f16x2_drops_nan", "b32 b32 b32 b32", "max.f16x2 %d, %a, %b;", 0x7e003c00, 0xbc00bc00, 0, 0xbc003c00},
    // predicates: ordered and unordered comparisons, signed and unsigned, combined
    {"setp_lt_nan_is_false", "u32 f32 f32 f32", "setp.lt.f32 %p1, %a, %b; selp.u32 %d, 1, 0, %p1;", 0x7fc00000, 0x3f800000, 0, 0},
    {"setp_ltu_nan_is_true", "u32 f32 f32 f32", "setp.ltu.f32 %p1, %a, %b; selp.u32 %d, 1, 0, %p1;", 0x7fc00000, 0x3f800000, 0, 1},
    {"setp_ne_nan_is_false", "u32 f32 f32 f32", "setp.ne.f32 %p1, %a, %b; selp.u32 %d, 1, 0, %p1;", 0x7fc00000, 0x7fc00000, 0, 0},
    {"setp_signed_and_unsigned", "u32 s32 s32 f32",
     "setp.lt.s32 %p1, %a, %b; setp.lo.u32 %p2, %a, %b; selp.u32 %d, 2, 0, %p1; selp.u32 %a, 1, 0, %p2; or.b32 %d, %d, %a;",
     0xffffffff, 1, 0, 2},
    {"setp_with_or_and_two_destinations", "u32 f32 f32 f32",
     "setp.gt.f32 %p1, %a, %b; setp.eq.or.f32 %p2|%p3, %a, %b, %p1; selp.u32 %d, 2, 0, %p2; selp.u32 %a, 1, 0, %p3; "
     "or.b32 %d, %d, %a;",
     0x40000000, 0x3f800000, 0, 3},
    {"guarded_instruction_skipped", "u32 u32 u32 f32",
     "mov.u32 %d, 7; setp.eq.u32 %p1, %a, %b; @%p1 mov.u32 %d, 9; @!%p1 add.u32 %d, %d, 1;", 1, 2, 0, 8},
};

std::string kernel_text(const InstructionCase& c, const std::string& name) {
  std::string t[4];
  {
    std::string s = c.types;
    for (int i = 0, at = 0; i < 4; ++i) {
      const std::size_t space = s.find(' ', at);
      t[i] = s.substr(at, space - at);
      at = static_cast<int>(space) + 1;
    }
  }
  std::string k = ".visible .entry " + name + "(.param .u64 out, .param .u64 in)\n{\n";
  k += "  .reg .pred %p<4>;\n  .reg .b64 %rd<4>;\n";
  const char* names[] = {"%d", "%a", "%b", "%c"};
  for (int i = 0; i < 4; ++i) k += "  .reg ." + t[i] + " " + names[i] + ";\n";
  k += "  ld.param.u64 %rd1, [out];\n  ld.param.u64 %rd2, [in];\n";
  k += "  ld.global." + t[1] + " %a, [%rd2];\n  ld.global." + t[2] + " %b, [%rd2+8];\n  ld.global." + t[3] +
       " %c, [%rd2+16];\n";
  k += std::string("  ") + c.code + "\n";
  k += "  st.global." + t[0] + " [%rd1], %d;\n  ret;\n}\n";
  return k;
}

// Shuffles with sources out of range, and their validity predicate: each lane stores
// value | valid << 32.
const char* kShuffleKernels = R"(
.visible .entry shuffles(.param .u64 out)
{
  .reg .pred %p<2>;
  .reg .b32 %r<8>;
  .reg .b64 %rd<8>;
  ld.param.u64 %rd1, [out];
  mov.u32 %r1, %tid.x;
  mul.lo.u32 %r2, %r1, 10;
  shfl.sync.down.b32 %r3|%p1, %r2, 4, 31, -1;
  selp.u32 %r4, 1, 0, %p1;
  mul.wide.u32 %rd2, %r1, 8;
  add.s64 %rd3, %rd1, %rd2;
  st.global.v2.u32 [%rd3], {%r3, %r4};
  shfl.sync.up.b32 %r3|%p1, %r2, 3, 0, -1;
  selp.u32 %r4, 1, 0, %p1;
  st.global.v2.u32 [%rd3+256], {%r3, %r4};
  shfl.sync.idx.b32 %r3|%p1, %r2, 40, 31, -1;
  selp.u32 %r4, 1, 0, %p1;
  st.global.v2.u32 [%rd3+512], {%r3, %r4};
  shfl.sync.bfly.b32 %r3|%p1, %r2, 16, 4127, -1;
  selp.u32 %r4, 1, 0, %p1;
  st.global.v2.u32 [%rd3+768], {%r3, %r4};
  ret;
}
)";

// The probes: threads below `writers` write their slot of shared memory, then every thread
// reads the slot `offset` past its own, with (ordered) or without (a race) the barrier between.
const char* kProbeKernels = R"(
.visible .entry neighbour_read(.param .u64 out, .param .u32 barrier, .param .u32 offset, .param .u32 writers)
{
  .reg .pred %p<3>;
  .reg .b32 %r<12>;
  .reg .b64 %rd<4>;
  .shared .align 4 .b8 value[256];
  ld.param.u64 %rd1, [out];
  ld.param.u32 %r9, [barrier];
  ld.param.u32 %r10, [offset];
  ld.param.u32 %r11, [writers];
  mov.u32 %r1, %tid.x;
  add.u32 %r2, %r1, 1;
  shl.b32 %r3, %r1, 2;
  mov.u32 %r4, value;
  add.u32 %r5, %r4, %r3;
  setp.lt.u32 %p2, %r1, %r11;
  @%p2 st.shared.u32 [%r5], %r2;
  setp.ne.u32 %p1, %r9, 0;
  @%p1 bar.sync 0;
  add.u32 %r6, %r1, %r10;
  and.b32 %r6, %r6, 63;
  shl.b32 %r6, %r6, 2;
  add.u32 %r7, %r4, %r6;
  ld.shared.u32 %r8, [%r7];
  mul.wide.u32 %rd2, %r1, 4;
  add.s64 %rd3, %rd1, %rd2;
  st.global.u32 [%rd3], %r8;
  ret;
}

// Threads 3 and 40 (two warps) store to one global word; the barrier orders them. Thread 40
// first counts down `delay` (the race must not hang on how much the threads did before it).
.visible .entry global_store_race(.param .u64 out, .param .u32 barrier, .param .u32 delay)
{
  .reg .pred %p<5>;
  .reg .b32 %r<4>;
  .reg .b64 %rd<2>;
  ld.param.u64 %rd1, [out];
  ld.param.u32 %r2, [barrier];
  ld.param.u32 %r3, [delay];
  mov.u32 %r1, %tid.x;
  setp.eq.u32 %p1, %r1, 3;
  @%p1 st.global.u32 [%rd1], 3;
  setp.ne.u32 %p2, %r2, 0;
  @%p2 bar.sync 0;
  setp.eq.u32 %p3, %r1, 40;
  @!%p3 bra $L__done;
$L__wait:
  setp.eq.u32 %p4, %r3, 0;
  @%p4 bra $L__store;
  sub.u32 %r3, %r3, 1;
  bra $L__wait;
$L__store:
  st.global.u32 [%rd1], 40;
$L__done:
  ret;
}

.visible .entry shared_store_out_of_range()
{
  .reg .b32 %r<6>;
  .shared .align 4 .b8 partial[128];
  mov.u32 %r1, %tid.x;
  shl.b32 %r3, %r1, 2;
  mov.u32 %r4, partial;
  add.u32 %r5, %r4, %r3;
  st.shared.u32 [%r5], 1;
  ret;
}

// Threads of the first warp wait at one bar.sync, the others at another.
.visible .entry divergent_barriers()
{
  .reg .pred %p<2>;
  .reg .b32 %r<2>;
  mov.u32 %r1, %tid.x;
  setp.lt.u32 %p1, %r1, 32;
  @%p1 bra $L__low;
  bar.sync 0;
  ret;
$L__low:
  bar.sync 0;
  ret;
}

.visible .entry misaligned_load(.param .u64 base)
{
  .reg .b32 %r<2>;
  .reg .b64 %rd<3>;
  ld.param.u64 %rd1, [base];
  add.s64 %rd2, %rd1, 2;
  ld.global.u32 %r1, [%rd2];
  ret;
}

.global .align 1 .b8 $str[13] = {120, 32, 60, 32, 112, 111, 115, 105, 116, 105, 111, 110, 0};
.global .align 1 .b8 $str$1[8] = {107, 46, 99, 117, 0, 0, 0, 0};
.extern .func __assertfail
(
  .param .b64 __assertfail_param_0,
  .param .b64 __assertfail_param_1,
  .param .b32 __assertfail_param_2,
  .param .b64 __assertfail_param_3,
  .param .b64 __assertfail_param_4
)
;
.visible .entry asserts()
{
  .reg .b32 %r<2>;
  .reg .b64 %rd<6>;
  mov.u64 %rd1, $str;
  cvta.global.u64 %rd2, %rd1;
  mov.u64 %rd3, $str$1;
  cvta.global.u64 %rd4, %rd3;
  mov.u64 %rd5, 0;
  {
  .param .b64 param0;
  st.param.b64 [param0], %rd2;
  .param .b64 param1;
  st.param.b64 [param1], %rd4;
  .param .b32 param2;
  st.param.b32 [param2], 42;
  .param .b64 param3;
  st.param.b64 [param3], %rd5;
  .param .b64 param4;
  st.param.b64 [param4], 1;
  call.uni __assertfail, (param0, param1, param2, param3, param4);
  }
  trap;
}
)";

class Ptx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("velkor-ptx-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream f(dir_ / "cases.90a.ptx");
    f << ".version 8.0\n.target sm_90a\n.address_size 64\n\n";
    for (std::size_t i = 0; i < std::size(kCases); ++i) f << kernel_text(kCases[i], kCases[i].name) << "\n";
    f << kShuffleKernels << kProbeKernels;
    f.close();
    setenv("VELKOR_PTX_DIR", dir_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("VELKOR_PTX_DIR");
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { use_ptx(std::nullopt); }
  void TearDown() override { hostgpu::reset(); }

  static void use_ptx(std::optional<std::uint64_t> seed) {
    hostgpu::reset(2, 132, seed);
    hostgpu::set_execution(hostgpu::Execution{true, "90a"});
  }

  // Launches PTX entry `name`; the native body must never run.
  template <typename... Args>
  static void launch(const char* name, unsigned threads, Args... args) {
    auto parameters = std::make_shared<std::tuple<Args...>>(args...);
    std::vector<hostgpu::KernelArgument> arguments = std::apply(
        [](const auto&... a) { return std::vector<hostgpu::KernelArgument>{hostgpu::KernelArgument{&a, sizeof(a)}...}; },
        *parameters);
    hostgpu::run_launch(name, dim3(1), dim3(threads), 0, nullptr, [](void*) { std::abort(); }, parameters,
                        std::move(arguments));
    // The host reads what the launch wrote only after waiting for it (a fault stays sticky).
    (void)cudaStreamSynchronize(nullptr);
  }

  static inline std::filesystem::path dir_;
};

class Instructions : public Ptx, public ::testing::WithParamInterface<InstructionCase> {};

TEST_P(Instructions, GiveTheIsasResult) {
  const InstructionCase& c = GetParam();
  alignas(8) std::uint64_t in[3] = {c.a, c.b, c.c};
  alignas(8) std::uint64_t out = 0xdeadbeefdeadbeefull;
  launch(c.name, 1, reinterpret_cast<std::uint64_t>(&out), reinterpret_cast<std::uint64_t>(in));
  ASSERT_EQ(cudaGetLastError(), cudaSuccess) << hostgpu::last_fault();
  // Only the destination's bytes are stored.
  std::string types = c.types;
  const std::size_t bytes = types.rfind("16", 3) != std::string::npos ? 2 : types.rfind("64", 3) != std::string::npos ? 8 : 4;
  const std::uint64_t mask = bytes == 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
  EXPECT_EQ(out & mask, c.expected) << std::hex << "got 0x" << (out & mask) << ", want 0x" << c.expected;
  EXPECT_EQ(out & ~mask, 0xdeadbeefdeadbeefull & ~mask) << "bytes past the destination written";
}

INSTANTIATE_TEST_SUITE_P(Ptx, Instructions, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ptx, ShufflesKeepTheirOwnValueForSourcesOutOfRange) {
  alignas(8) std::uint32_t out[4][32][2] = {};
  launch("shuffles", 32, reinterpret_cast<std::uint64_t>(out));
  ASSERT_EQ(cudaGetLastError(), cudaSuccess) << hostgpu::last_fault();
  for (unsigned lane = 0; lane < 32; ++lane) {
    SCOPED_TRACE(lane);
    const bool down = lane + 4 < 32, up = lane >= 3, bfly = (lane ^ 16) < ((lane & 16) | 15);
    EXPECT_EQ(out[0][lane][0], 10 * (down ? lane + 4 : lane));
    EXPECT_EQ(out[0][lane][1], down ? 1u : 0u);
    EXPECT_EQ(out[1][lane][0], 10 * (up ? lane - 3 : lane));
    EXPECT_EQ(out[1][lane][1], up ? 1u : 0u);
    EXPECT_EQ(out[2][lane][0], 80u);  // idx takes the lane number's low five bits: 40 -> 8
    EXPECT_EQ(out[2][lane][1], 1u);
    // width 16: the lower half's sources lie past its segment's last lane, so those lanes keep
    // their own value; the ISA bounds the source by that last lane only, so the upper half
    // reads the lower
    EXPECT_EQ(out[3][lane][0], 10 * (bfly ? lane ^ 16 : lane));
    EXPECT_EQ(out[3][lane][1], bfly ? 1u : 0u);
  }
}

// The probes in PTX: the emulator's checks apply to interpreted accesses as to native ones.
// Seeds expose the race in the plain build; the checked builds catch it as a read of a slot
// not written yet (in index order, thread 0 reads thread 32's slot first).
TEST_F(Ptx, RaceDependsOnTheScheduleUnlessOrdered) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer reports the race instead (below)";
  std::set<std::vector<std::uint32_t>> racy, ordered;
  for (int seed = -1; seed < 8; ++seed) {
    for (const std::uint32_t barrier : {0u, 1u}) {
      use_ptx(seed < 0 ? std::nullopt : std::optional<std::uint64_t>(seed));
      std::vector<std::uint32_t> out(64, 0);
      launch("neighbour_read", 64, reinterpret_cast<std::uint64_t>(out.data()), barrier, 32u, 64u);
      const cudaError_t status = cudaGetLastError();
      if (!barrier && kAccessesChecked && seed < 0) {
        EXPECT_EQ(status, cudaErrorLaunchFailure);
        EXPECT_NE(hostgpu::last_fault().find("read of uninitialised shared memory"), std::string::npos)
            << hostgpu::last_fault();
        continue;
      }
      if (!barrier && kAccessesChecked) continue;  // faults or not, as the schedule has it
      ASSERT_EQ(status, cudaSuccess) << hostgpu::last_fault();
      (barrier ? ordered : racy).insert(out);
    }
  }
  EXPECT_EQ(ordered.size(), 1u);
  if (!kAccessesChecked) {
    EXPECT_GT(racy.size(), 1u) << "no seed changed the racing kernel's result";
  }
}

// (The shared-memory race above meets the unwritten-read check first in this build.)
// ThreadSanitizer keeps four access records per 8-byte word, and when none is free a new one
// replaces the record its thread's event count picks. The host fills all four first (four
// 2-byte writes), so each record a kernel thread adds replaces one: if a store were checked as
// several smaller accesses, thread 40's first bytes could replace thread 3's record before its
// last byte was checked against it, by its event count. The stored word sits at either half of
// the 8-byte word, and thread 40 waits a few steps first; with the barrier the same stores are
// ordered: no report, and thread 40's value stays.
std::uint64_t filled_word(std::uint16_t (&word)[4], unsigned half) {
  for (std::uint16_t& part : word) *static_cast<volatile std::uint16_t*>(&part) = 0;
  return reinterpret_cast<std::uint64_t>(&word[2 * half]);
}

TEST_F(Ptx, ThreadSanitizerReportsTheRace) {
  if (!kThreadSanitizer) GTEST_SKIP() << "needs the ThreadSanitizer build (build/emulated-tsan)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const unsigned half : {0u, 1u}) {
    for (const std::uint32_t delay : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "half " << half << ", delay " << delay);
      EXPECT_EXIT(
          {
            alignas(8) std::uint16_t word[4];
            launch("global_store_race", 64, filled_word(word, half), 0u, delay);
            std::exit(0);
          },
          ::testing::ExitedWithCode(66), "WARNING: ThreadSanitizer: data race");
    }
    EXPECT_EXIT(
        {
          alignas(8) std::uint16_t word[4];
          const std::uint64_t out = filled_word(word, half);
          launch("global_store_race", 64, out, 1u, 0u);
          std::uint32_t stored = 0;
          std::memcpy(&stored, reinterpret_cast<const void*>(out), 4);
          std::exit(cudaGetLastError() == cudaSuccess && stored == 40 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(Ptx, CheckedBuildsFaultOnUnwrittenAndOutOfRangeSharedMemory) {
  if (!kAccessesChecked) GTEST_SKIP() << "only the sanitizer builds check every access";
  std::vector<std::uint32_t> out(64, 0);
  launch("neighbour_read", 64, reinterpret_cast<std::uint64_t>(out.data()), 1u, 1u, 63u);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_NE(hostgpu::last_fault().find("thread (62, 0, 0): read of uninitialised shared memory: 4-byte load"),
            std::string::npos)
      << hostgpu::last_fault();
  use_ptx(std::nullopt);
  launch("shared_store_out_of_range", 33);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
  EXPECT_NE(hostgpu::last_fault().find("thread (32, 0, 0): out-of-bounds shared memory store: 4 bytes at"),
            std::string::npos)
      << hostgpu::last_fault();
}

// A check that fails in interpreted code throws as every interpreted fault does: the stopped
// thread's instructions still count (thread 32 stores out of range, after its arithmetic).
TEST_F(Ptx, CheckedBuildsCountTheInstructionsOfTheFaultingThread) {
  if (!kAccessesChecked) GTEST_SKIP() << "only the sanitizer builds check every access";
  launch("shared_store_out_of_range", 32);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess) << hostgpu::last_fault();
  const std::int64_t per_thread = hostgpu::launches().at(0).ptx_counts.at("arithmetic") / 32;
  ASSERT_GT(per_thread, 0);
  use_ptx(std::nullopt);
  launch("shared_store_out_of_range", 33);
  ASSERT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
  EXPECT_EQ(hostgpu::launches().at(0).ptx_counts.at("arithmetic"), 33 * per_thread);
}

TEST_F(Ptx, ThreadsAtDifferentBarSyncInstructionsFault) {
  launch("divergent_barriers", 64);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalInstruction);
  const std::string fault = hostgpu::last_fault();
  EXPECT_NE(fault.find("threads of one block wait at different bar.sync: "), std::string::npos) << fault;
  EXPECT_NE(fault.find("cases.90a.ptx:"), std::string::npos) << "names the PTX lines: " << fault;
}

TEST_F(Ptx, MisalignedAccessAndAssertionFaultAsNatively) {
  alignas(8) unsigned char bytes[16] = {};
  launch("misaligned_load", 1, reinterpret_cast<std::uint64_t>(bytes));
  EXPECT_EQ(cudaGetLastError(), cudaErrorMisalignedAddress);
  EXPECT_NE(hostgpu::last_fault().find("misaligned 4-byte load"), std::string::npos) << hostgpu::last_fault();
  use_ptx(std::nullopt);
  launch("asserts", 1);
  EXPECT_EQ(cudaGetLastError(), cudaErrorAssert);
  EXPECT_NE(hostgpu::last_fault().find("device-side assertion `x < position` failed at k.cu:42"), std::string::npos)
      << hostgpu::last_fault();
}

TEST_F(Ptx, UnknownKernelIsRefusedByName) {
  EXPECT_THROW(launch("no_such_kernel", 1), std::runtime_error);
}

// A module of other PTX, alone in its folder: foreign PTX (Triton's, hand-written) parses where
// it is valid and is refused with the parser's error, naming file and line, where it is not.
struct ModuleCase {
  const char* name;
  const char* text;      // after .version/.target/.address_size
  const char* refusal;   // part of the error, or nullptr where the module is valid
};

const ModuleCase kModules[] = {
    // performance-tuning directives take no ';': on their own line, or on the header's
    {"reqntid_on_its_own_line", ".visible .entry k(\n  .param .u64 k_param_0\n)\n.reqntid 1, 1, 1\n{\n  ret;\n}\n", nullptr},
    {"maxntid_and_minnctapersm_on_the_header", ".visible .entry k(.param .u64 p) .maxntid 128, 1, 1 .minnctapersm 2\n{\n  ret;\n}\n", nullptr},
    {"reqntid_in_the_body", ".visible .entry k(.param .u64 p)\n{\n  .reqntid 1\n  ret;\n}\n", nullptr},
    {"text_after_the_tuning_directive", ".visible .entry k()\n.reqntid 1, 1, 1 junk\n{\n  ret;\n}\n",
     "unexpected text between the entry's parameters and its body"},
    {"tuning_directive_with_a_dangling_comma", ".visible .entry k()\n.maxntid 128,\n{\n  ret;\n}\n",
     "unexpected text between the entry's parameters and its body"},
    {"entry_without_parameters", ".visible .entry k\n{\n  ret;\n}\n", "entry header without a parameter list"},
    {"closing_brace_without_opening", "}\n", "'}' without a matching '{'"},
    {"body_never_closed", ".visible .entry k()\n{\n  ret;\n", "'{' without a matching '}'"},
    {"register_outside_an_entry", ".reg .b32 %r<2>;\n", "register outside an entry's body"},
    {"instruction_outside_an_entry", "ret;\n", "instruction outside an entry"},
    {"label_outside_an_entry", "$L1:\n", "label outside an entry"},
    {"unknown_register_type", ".visible .entry k()\n{\n  .reg .q32 %r;\n  ret;\n}\n", "register type .q32"},
    {"unknown_parameter_type", ".visible .entry k(.param .q64 p)\n{\n  ret;\n}\n", "parameter type .q64"},
    {"branch_to_an_unknown_label", ".visible .entry k()\n{\n  bra $NOWHERE;\n}\n", "branch to unknown label"},
    {"entry_inside_an_entry", ".visible .entry k()\n{\n.visible .entry j()\n{\n  ret;\n}\n}\n",
     "entry inside another entry's body"},
};

class Modules : public Ptx, public ::testing::WithParamInterface<ModuleCase> {
 protected:
  void SetUp() override {
    own_ = dir_ / GetParam().name;
    std::filesystem::create_directories(own_);
    std::ofstream(own_ / "other.90a.ptx") << ".version 8.0\n.target sm_90a\n.address_size 64\n\n" << GetParam().text;
    setenv("VELKOR_PTX_DIR", own_.c_str(), 1);
    use_ptx(std::nullopt);
  }
  void TearDown() override {
    setenv("VELKOR_PTX_DIR", dir_.c_str(), 1);
    Ptx::TearDown();
  }
  std::filesystem::path own_;
};

TEST_P(Modules, ParseOrAreRefusedWithTheParsersError) {
  const ModuleCase& c = GetParam();
  if (c.refusal == nullptr) {
    launch("k", 1, std::uint64_t{0});
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << hostgpu::last_fault();
    return;
  }
  // twice: a module that fails to parse fails every launch, not just the first
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      launch("k", 1, std::uint64_t{0});
      ADD_FAILURE() << "attempt " << attempt << ": the module was accepted";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.refusal), std::string::npos) << what;
      EXPECT_NE(what.find("other.90a.ptx:"), std::string::npos) << "names the file and line: " << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ptx, Modules, ::testing::ValuesIn(kModules),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

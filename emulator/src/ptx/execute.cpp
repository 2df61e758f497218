// PTX execution: the instruction table (what the interpreter accepts), each instruction's
// semantics as the PTX ISA defines it, and the run of one simulated thread.
//
// Every thread interprets the entry on the emulator's own scheduler: bar.sync is the block
// barrier, shfl.sync the warp exchange, shared memory the block's arena (static variables
// placed as native code places them), global memory the tensors' memory; misaligned accesses,
// the sanitizer builds' shared-memory checks and __assertfail fault as native code does.
// Exact instructions are exact (round to nearest even unless the instruction says otherwise,
// subnormals kept unless .ftz); ex2.approx and rcp.approx are the emulator's models, rsqrt.approx
// its rsqrtf.
#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <unordered_map>

#include <hostgpu/control.h>
#include <hostgpu/device.h>

#include "../internal.h"
#include "program.h"
#include "ptx.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros under -fsanitize=address and -fsanitize=thread. The flag gates two
// places below: the shared_access call in locate, and in load_store the recording of global stores
// together with the check of .nc loads. In a plain build interpreted accesses skip these, but
// alignment and address range are still checked.
#define HOSTGPU_CHECKED_BUILD 1
#else
#define HOSTGPU_CHECKED_BUILD 0
#endif

namespace hostgpu {
namespace ptx {
namespace {

// ---- the instruction table ---------------------------------------------------------------------
// Which types and modifiers each instruction accepts; anything else refuses the entry.

bool is_float(Type t) { return t == Type::f32 || t == Type::f64; }
// The untyped b16, b32 and b64 count as integers, while the 8-bit types are left out. An
// instruction whose rule asks is_int therefore refuses u8 and s8, and the conversion rules name
// them separately. ld and st accept them because their rule lists what is excluded instead.
bool is_int(Type t) {
  switch (t) {
    case Type::b16: case Type::b32: case Type::b64: case Type::u16: case Type::u32: case Type::u64:
    case Type::s16: case Type::s32: case Type::s64: return true;
    default: return false;
  }
}
bool is_signed(Type t) { return t == Type::s8 || t == Type::s16 || t == Type::s32 || t == Type::s64; }
bool is_half(Type t) { return t == Type::f16 || t == Type::bf16; }
bool is_half2(Type t) { return t == Type::f16x2 || t == Type::bf16x2; }

// kRounding holds the rounding directions of a float result, kIntRounding those that round to an
// integral value. Rules that require a direction test the mask as well as calling only(), because
// only() by itself also accepts an instruction with no modifier at all.
constexpr std::uint32_t kRounding = kRn | kRz | kRm | kRp;
constexpr std::uint32_t kIntRounding = kRni | kRzi | kRmi | kRpi;

// "" if the interpreter runs `in`, else why not.
std::string refusal(const Instruction& in) {
  // The table works by allow-list: a rule names the modifiers it knows, and one stray bit refuses
  // the instruction. A modifier that the execution code ignores must stay out of the list here, or
  // the kernel would run with the wrong meaning instead of being refused by prepare.
  const std::uint32_t m = in.modifiers;
  // True when no bit outside `allowed` is set. With kRn | kFtz allowed, an instruction carrying
  // kRn passes and one carrying kRn | kSat does not; one carrying nothing passes too.
  auto only = [&](std::uint32_t allowed) { return (m & ~allowed) == 0; };
  const Type t = in.type;
  switch (in.op) {
    case Op::mov:
      return (is_int(t) || is_float(t) || t == Type::pred) && only(0) ? "" : "mov of this type";
    case Op::ld:
    case Op::st:
      if (in.space == Space::local || in.space == Space::constant) return "local or constant memory";
      if (in.op == Op::st && (m & kNc)) return "st.nc";
      return only(kNc) && t != Type::pred && t != Type::none && !is_half2(t) ? "" : "load or store of this type";
    case Op::cvta:
      return (in.space == Space::global || in.space == Space::shared) && (t == Type::u64 || t == Type::u32)
                 ? "" : "cvta of this space";
    case Op::cvt: {
      const Type d = t, s = in.source;
      // The order of the tests matters from here on: integer destinations are settled first, so
      // the later rules can assume a floating-point destination. convert branches in a similar
      // order, and a pair accepted here needs a matching branch there, since convert ends by
      // returning 0 for a pair it does not know.
      if (is_int(d) || d == Type::u8 || d == Type::s8) {
        // The two conditions together accept just an empty modifier set; naming kSat in the first
        // serves the text of the refusal. convert truncates or extends integers and has no
        // saturating path.
        if (is_int(s) || s == Type::u8 || s == Type::s8) return only(kSat) && !(m & kSat) ? "" : "saturating integer cvt";
        if (is_float(s)) return only(kIntRounding | kFtz | kSat) && (m & kIntRounding) ? "" : "cvt to integer without .rni/.rzi/.rmi/.rpi";
        return "cvt to integer from this type";
      }
      if (d == Type::f32 && (s == Type::bf16 || s == Type::f16)) return only(kFtz) ? "" : "modifier of a widening cvt";
      if ((d == Type::f32 || d == Type::f64) && (is_int(s) || s == Type::u8 || s == Type::s8))
        return only(kRn | kRz) && (m & (kRn | kRz)) ? "" : "int to float cvt without .rn/.rz";
      if (d == Type::f32 && s == Type::f32) return only(kIntRounding | kFtz | kSat) ? "" : "f32 to f32 cvt modifier";
      if (d == Type::f64 && s == Type::f32) return only(kFtz) ? "" : "f32 to f64 cvt modifier";
      if (d == Type::f32 && s == Type::f64) return only(kRn | kRz | kFtz) && (m & (kRn | kRz)) ? "" : "f64 to f32 cvt modifier";
      if ((d == Type::bf16 || d == Type::f16) && s == Type::f32)
        return only(kRn | kRz | kRelu | kSatfinite) && (m & (kRn | kRz)) ? "" : "cvt to 16-bit float modifier";
      if ((d == Type::bf16x2 || d == Type::f16x2) && s == Type::f32)
        return only(kRn | kRz | kRelu | kSatfinite) && (m & (kRn | kRz)) ? "" : "cvt to 16-bit float pair modifier";
      // Both .rn and .satfinite are demanded because to_fp8 rounds to nearest even and clamps to
      // the largest finite value without looking at either bit.
      if ((d == Type::e4m3x2 || d == Type::e5m2x2) && s == Type::f32)
        return only(kRn | kSatfinite | kRelu) && (m & kRn) && (m & kSatfinite) ? "" : "cvt to fp8 pair without .rn.satfinite";
      if (d == Type::f16x2 && (s == Type::e4m3x2 || s == Type::e5m2x2)) return only(kRn | kRelu) ? "" : "fp8 pair widening modifier";
      return "cvt between these types";
    }
    case Op::add:
    case Op::sub:
    case Op::mul:
      if (is_int(t)) {
        // Equality, not a mask test: exactly one of the three must be set, since integer() picks
        // wide, then high, then low and would silently prefer one of two.
        if (in.op == Op::mul) return (m == kLo || m == kHi || m == kWide) ? "" : "mul without .lo/.hi/.wide";
        return only(kSat) && !(m & kSat) ? "" : "saturating add";
      }
      if (t == Type::f32) return only(kRounding | kFtz) ? "" : "float add/mul modifier";
      if (t == Type::f64) return only(kRn) ? "" : "f64 add/mul modifier";
      if (is_half(t) || is_half2(t)) return only(kRn | kFtz) ? "" : "16-bit float add/mul modifier";
      return "add/sub/mul of this type";
    case Op::mad:
      return is_int(t) && (m == kLo || m == kHi || m == kWide) ? "" : "mad of this type";
    case Op::fma:
      // Unlike add and mul, which may omit the direction and then round to nearest, fma has to
      // name one.
      if (t == Type::f32) return only(kRounding | kFtz) && (m & kRounding) ? "" : "fma modifier";
      if (t == Type::f64) return m == kRn ? "" : "f64 fma modifier";
      if (is_half(t) || is_half2(t)) return only(kRn) && (m & kRn) ? "" : "16-bit fma modifier";
      return "fma of this type";
    case Op::div:
      if (is_int(t)) return only(0) ? "" : "integer div modifier";
      if (t == Type::f32 || t == Type::f64) return only(kRn | kFtz) && (m & kRn) ? "" : "div other than .rn";
      return "div of this type";
    case Op::rem:
      return is_int(t) && only(0) ? "" : "rem of this type";
    case Op::min:
    case Op::max:
      if (is_int(t)) return only(0) ? "" : "integer min/max modifier";
      if (t == Type::f32 || t == Type::f64) return only(kFtz | kNaN) ? "" : "min/max modifier";
      if (is_half(t) || is_half2(t)) return only(kNaN) ? "" : "16-bit min/max modifier";
      return "min/max of this type";
    case Op::abs:
    case Op::neg:
      if (is_int(t) && (is_signed(t))) return only(0) ? "" : "abs/neg modifier";
      if (t == Type::f32 || t == Type::f64) return only(kFtz) ? "" : "abs/neg modifier";
      if (in.op == Op::abs && (is_half(t) || is_half2(t))) return only(0) ? "" : "16-bit abs modifier";
      return "abs/neg of this type";
    case Op::copysign:
      return is_float(t) && only(0) ? "" : "copysign of this type";
    case Op::rcp:
    case Op::sqrt:
      // rcp.approx has a model to run. The sqrt branch of f32_op calls std::sqrt whatever the
      // modifiers say, so sqrt.approx is refused rather than given an exact result under an
      // approximate name.
      if (t == Type::f32 && (m & kApprox)) return in.op == Op::rcp && only(kApprox | kFtz) ? "" : "sqrt.approx";
      return is_float(t) && only(kRn | kFtz) && (m & kRn) ? "" : "rcp/sqrt other than .rn or rcp.approx";
    case Op::rsqrt:
    case Op::ex2:
      return t == Type::f32 && only(kApprox | kFtz) && (m & kApprox) ? "" : "rsqrt/ex2 other than .approx.f32";
    case Op::and_:
    case Op::or_:
    case Op::xor_:
    case Op::not_:
      return (is_int(t) || t == Type::pred) && only(0) ? "" : "logic of this type";
    case Op::shl:
    case Op::shr:
    case Op::popc:
    case Op::clz:
    case Op::brev:
    case Op::bfe:
      return is_int(t) && only(0) ? "" : "bit operation of this type";
    case Op::prmt:
      return t == Type::b32 && only(0) ? "" : "prmt mode";
    case Op::setp:
      return (is_int(t) || is_float(t)) && only(kFtz) ? "" : "setp of this type";
    case Op::selp:
      return (is_int(t) || is_float(t)) && only(0) ? "" : "selp of this type";
    case Op::bra:
      return only(kUni) ? "" : "bra modifier";
    case Op::ret:
    case Op::exit:
    case Op::trap:
    case Op::call:
    case Op::membar:
      return "";
    case Op::bar:
      // The operand must be the literal 0. A register is refused even if it would hold 0 at run
      // time, because this check runs before the launch and cannot know its value.
      if (in.operands.size() != 1 || in.operands[0].kind != Operand::kImm || in.operands[0].imm != 0)
        return "a barrier other than bar.sync 0 for the whole block";
      return "";
    case Op::shfl:
      return t == Type::b32 && only(0) ? "" : "shfl of this type";
    case Op::cp_async:
      if (in.async == AsyncStep::copy) {
        // The copy size must be an immediate so that it can be checked here. async_step relies on
        // it being 4, 8 or 16: it copies in steps of 4 bytes and takes the size as the required
        // alignment of both addresses.
        const bool sized = in.operands.size() == 3 && in.operands[2].kind == Operand::kImm &&
                           (in.operands[2].imm == 4 || in.operands[2].imm == 8 || in.operands[2].imm == 16);
        return sized && in.space == Space::global && only(0) && in.operands[0].kind == Operand::kAddress &&
                       in.operands[1].kind == Operand::kAddress
                   ? "" : "cp.async other than a 4-, 8- or 16-byte copy from global to shared memory";
      }
      if (in.async == AsyncStep::wait_group)
        return in.operands.size() == 1 && in.operands[0].kind == Operand::kImm ? "" : "cp.async.wait_group without a count";
      return in.operands.empty() ? "" : "cp.async step with operands";
  }
  return "unknown instruction";
}

// ---- values --------------------------------------------------------------------------------------

float as_f32(std::uint64_t v) { return std::bit_cast<float>(static_cast<std::uint32_t>(v)); }
double as_f64(std::uint64_t v) { return std::bit_cast<double>(v); }
// Goes through the 32-bit pattern, so the upper half of the 64-bit result is zero. Converting the
// float itself to an integer would change its value instead of keeping its bits.
std::uint64_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined in C++.
// mask_of(2) is (1 << 16) - 1 = 0xffff.
std::uint64_t mask_of(std::size_t bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

// Moves the value's sign bit up to bit 63, then shifts back arithmetically, which also discards
// whatever stood above the value. For v = 0xfe and 1 byte the shift is 56 and the result is -2.
std::int64_t sign_extend(std::uint64_t v, std::size_t bytes) {
  if (bytes >= 8) return static_cast<std::int64_t>(v);
  const unsigned shift = 64 - 8 * static_cast<unsigned>(bytes);
  return static_cast<std::int64_t>(v << shift) >> shift;
}

// The bound is the smallest normal float, 2^-126. Zero is excluded, and a NaN fails the
// comparison, so flush leaves both as they are; a flushed value keeps its sign, so -1e-39 becomes
// -0.
bool subnormal(float x) { return x != 0.0f && std::fabs(x) < 1.17549435e-38f; }
float flush(float x) { return subnormal(x) ? std::copysign(0.0f, x) : x; }

// float -> bf16 / f16, as cvt.{rn,rz}[.relu][.satfinite] define them: NaN is the canonical NaN
// 0x7FFF; .satfinite clamps infinities and overflow to the largest finite value.
std::uint16_t to_bf16(float x, std::uint32_t m) {
  // NaN is handled before .relu, so a NaN with its sign bit set gives 0x7fff and not 0. The sign
  // test reads the bit itself, so .relu also turns -0 into +0.
  std::uint32_t b = static_cast<std::uint32_t>(bits(x));
  if (x != x) return 0x7fff;
  if ((m & kRelu) && (b >> 31)) return 0;
  // Truncating the low 16 bits is .rz. Nearest even adds 0x7fff plus the lowest kept bit first:
  // the tie 0x3f808000 becomes 0x3f80ffff and gives 0x3f80, while the tie 0x3f818000 becomes
  // 0x3f820000 and gives 0x3f82. A carry may run into the exponent, as 0x7f7fffff gives 0x7f80,
  // infinity, which .satfinite then turns into 0x7f7f.
  std::uint32_t r;
  if (m & kRz) r = b >> 16;
  else r = (b + 0x7fffu + ((b >> 16) & 1u)) >> 16;
  if ((m & kSatfinite) && (r & 0x7fffu) >= 0x7f80u) r = (r & 0x8000u) | 0x7f7fu;
  return static_cast<std::uint16_t>(r);
}

std::uint16_t to_f16(float x, std::uint32_t m) {
  if (x != x) return 0x7fff;
  if ((m & kRelu) && std::signbit(x)) return 0;
  const _Float16 h = static_cast<_Float16>(x);  // round to nearest even
  // Decrementing the bits lowers the magnitude by one step for either sign, also down from
  // infinity. 65520 rounds to 0x7c00 (infinity) and with .rz becomes 0x7bff, which is 65504. An
  // infinite x stays infinite, because the rounded magnitude does not exceed it.
  std::uint16_t r = std::bit_cast<std::uint16_t>(h);
  // .rz: one step toward zero where rounding went away from it (sign-magnitude bits)
  if ((m & kRz) && std::fabs(static_cast<float>(h)) > std::fabs(x)) --r;
  // Applies to an infinite input as well as to overflow: 0x7c00 becomes 0x7bff and 0xfc00 becomes
  // 0xfbff.
  if ((m & kSatfinite) && (r & 0x7fffu) == 0x7c00u) r = static_cast<std::uint16_t>((r & 0x8000u) | 0x7bffu);
  return r;
}

float from_bf16(std::uint64_t v) { return std::bit_cast<float>(static_cast<std::uint32_t>(v & 0xffffu) << 16); }

// f16 -> f32 bit for bit: NaN payloads kept.
float from_f16(std::uint64_t v) {
  const std::uint32_t h = static_cast<std::uint32_t>(v & 0xffffu);
  // The significand is taken as an integer with the implicit bit at 2^10, so the scale is
  // 2^(exponent - 15 - 10). 0x3c00 has exponent 15 and gives 1024 * 2^-10 = 1. A subnormal has no
  // implicit bit and uses exponent 1: 0x0001 is 2^-24. The sign is attached as a bit at the end,
  // so -0 survives.
  const std::uint32_t sign = (h & 0x8000u) << 16, exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu;
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  const float magnitude = std::ldexp(static_cast<float>(exponent ? (mantissa | 0x400u) : mantissa),
                                     (exponent ? static_cast<int>(exponent) : 1) - 25);
  return std::bit_cast<float>(sign | static_cast<std::uint32_t>(bits(magnitude)));
}

// float -> E4M3 (bias 7, no infinities, S.1111.111 the NaN) or E5M2, round to nearest even,
// saturated to the largest finite value (.satfinite); NaN gives 0x7F (E4M3) or 0x7F (E5M2).
std::uint8_t to_fp8(float x, Type t, std::uint32_t m) {
  const bool e4m3 = t == Type::e4m3x2;
  const int mantissa_bits = e4m3 ? 3 : 2, bias = e4m3 ? 7 : 15;
  const double max_finite = e4m3 ? 448.0 : 57344.0;
  if (x != x) return 0x7f;
  const std::uint8_t sign = std::signbit(x) ? 0x80 : 0;
  if ((m & kRelu) && sign) return 0;
  double a = std::fabs(static_cast<double>(x));
  int exponent = 0;
  // frexp returns a fraction in [0.5, 1), hence the decrement to get the exponent of a leading 1.
  if (a != 0.0) std::frexp(a, &exponent), --exponent;  // a in [2^e, 2^(e+1))
  // Below the smallest normal exponent the spacing of values no longer shrinks, so the exponent is
  // held at 1 - bias and subnormal results round on the same grid as the smallest normals.
  const int e = std::max(exponent, 1 - bias);
  const double quantum = std::ldexp(1.0, e - mantissa_bits);
  // E4M3 of 0.3: the exponent is -2, the quantum 2^-5, and 0.3 / 0.03125 = 9.6 rounds to 10, so r
  // = 0.3125. Below, re = -2 and fraction = 10 - 8 = 2, which gives (5 << 3) | 2 = 0x2a.
  double r = std::nearbyint(a / quantum) * quantum;  // the default mode: to nearest even
  if (r > max_finite || std::isinf(a)) r = max_finite;
  if (r == 0.0) return sign;
  int re = 0;
  // The exponent is taken again from the rounded value, since rounding can carry into the next
  // binade. In E4M3 0.49 is 15.68 quanta, rounds to 16 and becomes 0.5, whose exponent is -1 and
  // no longer -2.
  std::frexp(r, &re), --re;
  // A subnormal's code is its count of the smallest steps, with a zero exponent field: for E4M3
  // the step is 2^-9, and 3 * 2^-9 is stored as 3.
  if (re < 1 - bias) return static_cast<std::uint8_t>(sign | static_cast<int>(r / std::ldexp(1.0, 1 - bias - mantissa_bits)));
  const int fraction = static_cast<int>(r / std::ldexp(1.0, re - mantissa_bits)) - (1 << mantissa_bits);
  return static_cast<std::uint8_t>(sign | ((re + bias) << mantissa_bits) | fraction);
}

// fp8 -> f16 (exact).
std::uint16_t fp8_to_f16(std::uint8_t v, Type t) {
  const bool e4m3 = t == Type::e4m3x2;
  const int mantissa_bits = e4m3 ? 3 : 2, bias = e4m3 ? 7 : 15;
  const bool sign = v & 0x80;
  const int exponent = (v & 0x7f) >> mantissa_bits, fraction = v & ((1 << mantissa_bits) - 1);
  // E4M3 has this one NaN pattern per sign, and both give the canonical f16 NaN. Other codes with
  // a full exponent field are ordinary numbers and go on to the arithmetic below.
  if (e4m3 && (v & 0x7f) == 0x7f) return 0x7fff;
  // E5M2 has the sign and exponent layout of f16, so moving the byte up by 8 bits keeps
  // infinities, the sign and the NaN's fraction bits.
  if (!e4m3 && exponent == 31) return static_cast<std::uint16_t>(v) << 8;
  const float value = exponent ? std::ldexp(1.0f + fraction / static_cast<float>(1 << mantissa_bits), exponent - bias)
                               : std::ldexp(static_cast<float>(fraction), 1 - bias - mantissa_bits);
  return to_f16(sign ? -value : value, kRn);
}

// min/max: one NaN operand gives the other operand, two give the canonical NaN; -0 < +0.
// With .NaN any NaN operand gives the canonical NaN.
float canonical_nan(float) { return std::bit_cast<float>(0x7fffffffu); }
// The argument's value is ignored; its type selects the overload, so that min_max can ask for the
// NaN of either width with one expression.
double canonical_nan(double) { return std::bit_cast<double>(0x7fffffffffffffffull); }

template <typename F>
F min_max(F a, F b, bool is_max, bool nan_propagates) {
  const bool na = a != a, nb = b != b;
  if (na || nb) return nan_propagates || (na && nb) ? canonical_nan(a) : na ? b : a;
  // Equal operands differ at most in the sign of zero. For min the negative one is wanted, for max
  // the positive one: min(+0, -0) sees a non-negative a and returns b, which is -0.
  if (a == b) return std::signbit(a) != is_max ? a : b;
  return (a > b) == is_max ? a : b;
}

// Both widths are compared as double, which represents each float exactly. `ne` is false when an
// operand is NaN although C++'s != is true, so the ordered and the unordered form have to stay
// separate cases.
bool compare_float(Compare c, double a, double b) {
  const bool unordered = a != a || b != b;
  switch (c) {
    case Compare::eq: return !unordered && a == b;
    case Compare::ne: return !unordered && a != b;
    case Compare::lt: return !unordered && a < b;
    case Compare::le: return !unordered && a <= b;
    case Compare::gt: return !unordered && a > b;
    case Compare::ge: return !unordered && a >= b;
    case Compare::equ: return unordered || a == b;
    case Compare::neu: return unordered || a != b;
    case Compare::ltu: return unordered || a < b;
    case Compare::leu: return unordered || a <= b;
    case Compare::gtu: return unordered || a > b;
    case Compare::geu: return unordered || a >= b;
    case Compare::num: return !unordered;
    case Compare::nan: return unordered;
    default: return false;
  }
}

// Signedness comes from I, which set_predicate chooses, so lt and lo can share a line here. A
// float-only comparison on integers falls to the default and is false.
template <typename I>
bool compare_int(Compare c, I a, I b) {
  switch (c) {
    case Compare::eq: return a == b;
    case Compare::ne: return a != b;
    case Compare::lt: case Compare::lo: return a < b;
    case Compare::le: case Compare::ls: return a <= b;
    case Compare::gt: case Compare::hi: return a > b;
    case Compare::ge: case Compare::hs: return a >= b;
    default: return false;
  }
}

}  // namespace

// ---- modules and the execution mode --------------------------------------------------------------

namespace {

// The mutex guards the other two members. set_mode, mode and prepare take it, and prepare keeps it
// while the PTX is parsed, so two first launches cannot load the same folder at once.
struct ModeState {
  std::mutex mutex;
  Execution execution;
  std::map<std::string, std::vector<std::unique_ptr<Module>>> modules;  // by folder and architecture
};

ModeState& mode_state() {
  static auto* s = new ModeState();  // never destroyed: launches may run from exit handlers
  return *s;
}

// build/ptx beside the folder of the emulator's library (build/emulated*/libhostgpu.so), or
// VELKOR_PTX_DIR.
std::filesystem::path ptx_dir() {
  // An empty variable counts as unset. Otherwise dladdr finds the file this function was loaded
  // from, and two steps up from it lead to the folder that holds ptx.
  if (const char* dir = std::getenv("VELKOR_PTX_DIR"); dir && *dir) return dir;
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&ptx_dir), &info) && info.dli_fname)
    return std::filesystem::path(info.dli_fname).parent_path().parent_path() / "ptx";
  // A last resort when the loader gives no file name; being relative, it depends on the working
  // directory.
  return "build/ptx";
}

// The caller holds s.mutex. A list is filled while empty and not changed afterwards, and the state
// is not destroyed, so the Module and Entry pointers that prepare hands to a launch stay valid
// after the lock is released. The folder is part of the key, so pointing the environment variable
// elsewhere loads a separate list.
const std::vector<std::unique_ptr<Module>>& modules_locked(ModeState& s, const std::string& arch) {
  const std::filesystem::path dir = ptx_dir();
  auto& list = s.modules[dir.string() + ":" + arch];
  if (list.empty()) {
    std::vector<std::filesystem::path> files;
    // With an error code a missing or unreadable folder does not throw from the iterator's
    // constructor; it yields no files and ends in the clearer message below.
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec))
      if (f.path().filename().string().ends_with("." + arch + ".ptx")) files.push_back(f.path());
    // Directory order is unspecified, and prepare takes the first entry that matches a kernel's
    // name; sorting makes that choice the same on each run.
    std::sort(files.begin(), files.end());
    if (files.empty()) throw std::runtime_error("PTX mode: no *." + arch + ".ptx in " + dir.string() + " (make ptx)");
    // Kept only once every file parsed: a file that fails fails every launch, not just the first.
    std::vector<std::unique_ptr<Module>> parsed;
    for (const auto& f : files) parsed.push_back(parse(f.string()));
    list = std::move(parsed);
  }
  return list;
}

}  // namespace

// ---- a launch -----------------------------------------------------------------------------------

struct Sectors {
  // Zero marks a record that has just been created; block_sectors then sets the count to the
  // block's size. When the last thread brings it back to zero the record is erased, so a record at
  // zero is not seen again.
  unsigned threads_left = 0;
  // (warp, instruction, occurrence) -> the 32-byte sectors its lanes touched
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> requests;
};

// What the threads of one launch share. prepare fills in the members that describe the launch
// before any thread starts, and threads then read them without a lock. The counts are collected
// per thread and added under the mutex when a Thread is destroyed; `blocks` is also updated under
// it on each counted global access.
class LaunchRun {
 public:
  const Module* module = nullptr;
  const Entry* entry = nullptr;
  std::vector<Argument> arguments;
  unsigned block_threads = 0;
  bool global_sectors = true;

  std::mutex mutex;  // the counts (invisible to ThreadSanitizer)
  // Indexed by the numeric value of Class, as in the table that counts() builds.
  std::int64_t classes[6] = {};
  std::int64_t load_bytes = 0, store_bytes = 0, requests = 0, sectors = 0;
  std::int64_t rounds_total = 0, rounds_max = 0;  // over threads (see wait_if_dependent)
  std::unordered_map<std::uint64_t, Sectors> blocks;
};

void LaunchRunDeleter::operator()(LaunchRun* run) const { delete run; }

namespace {

// The sector records of a block (the launch's mutex held).
Sectors& block_sectors(LaunchRun& run, std::uint64_t block) {
  // operator[] creates the record on a block's first use, whether that is a global access or the
  // end of a thread that made none.
  Sectors& b = run.blocks[block];
  if (b.threads_left == 0) b.threads_left = run.block_threads;
  return b;
}

// One simulated thread's state. Its buffers live on the thread's own stack (run_thread), so
// that a thread the sanitizer builds stop where it stands leaves nothing behind.
struct Thread {
  LaunchRun& run;
  const Entry& entry;
  const Module& module;
  // Registers are held as raw bits, one 64-bit slot each whatever their type. write() clears the
  // bits above a register's width, and predicates hold 0 or 1.
  std::uint64_t* r = nullptr;
  unsigned char* params = nullptr;    // call sequences' .param variables
  std::uint32_t* visits = nullptr;    // per instruction: executions so far (sector keys)
  unsigned char* in_flight = nullptr; // per register: a global load's destination not waited for
  std::int64_t classes[6] = {};
  std::int64_t load_bytes = 0, store_bytes = 0;
  std::int64_t rounds = 0;            // dependent global round trips
  bool round_open = false;            // loads issued since the last wait
  bool copies_pending = false;        // cp.async copies issued since the last cp.async wait
  std::uint64_t block_key = 0;
  unsigned warp = 0, lane = 0;

  // Leaves the buffers null and the warp, lane and block key at zero; run_thread must set them
  // before execute, and the block key also matters to the destructor.
  explicit Thread(LaunchRun& l) : run(l), entry(*l.entry), module(*l.module) {}

  const Symbol& symbol(int index) const { return *module.symbols[static_cast<std::size_t>(index)]; }

  ~Thread() {  // also when a fault unwinds the thread: its counts still count
    const internal::InvisibleLock lock(run.mutex);
    for (int i = 0; i < 6; ++i) run.classes[i] += classes[i];
    run.load_bytes += load_bytes;
    run.store_bytes += store_bytes;
    run.rounds_total += rounds;
    run.rounds_max = std::max(run.rounds_max, rounds);
    // The last thread of the block turns the collected sectors into totals. If the 32 lanes of a
    // warp each load 4 consecutive bytes from a 128-byte aligned address, one key holds 32
    // entries, of which 4 are distinct: one request and 4 sectors. Erasing the record afterwards
    // keeps memory bounded by the blocks still running.
    Sectors& b = block_sectors(run, block_key);
    if (--b.threads_left == 0) {
      for (auto& [key, s] : b.requests) {
        std::sort(s.begin(), s.end());
        run.sectors += std::unique(s.begin(), s.end()) - s.begin();
        ++run.requests;
      }
      run.blocks.erase(block_key);
    }
  }
};

// Adds the PTX line, its text and the entry's name to the message, so a fault can be traced to the
// source. It does not return, and callers rely on that: locate goes on as if its checks held, and
// the trap case has no break.
[[noreturn]] void fail(const Thread& t, const Instruction& in, cudaError_t error, const std::string& what) {
  const std::string text = what + " (PTX line " + std::to_string(in.line) + ": `" + in.text + "` of " +
                           t.entry.name + ")";
  fault(error, text.c_str());
}

std::uint64_t special(std::uint64_t id, const Thread& t) {
  switch (id) {
    case kTidX: return thread_index().x;
    case kTidY: return thread_index().y;
    case kTidZ: return thread_index().z;
    case kNtidX: return block_dim().x;
    case kNtidY: return block_dim().y;
    case kNtidZ: return block_dim().z;
    case kCtaidX: return block_index().x;
    case kCtaidY: return block_index().y;
    case kCtaidZ: return block_index().z;
    case kNctaidX: return grid_dim().x;
    case kNctaidY: return grid_dim().y;
    case kNctaidZ: return grid_dim().z;
    // Lane and warp size come from the interpreter, not from the runtime's index functions. The 32
    // must agree with the division in run_thread that sets t.lane.
    case kLaneid: return t.lane;
    case kWarpsize: return 32;
  }
  return 0;
}

// The value a symbol stands for: a global variable's address, a shared variable's address in the
// shared window (its offset from the block's shared memory).
std::uint64_t symbol_value(const Symbol& s) {
  switch (s.space) {
    case Space::shared: {
      // Dynamic shared memory begins at the base that the window is measured from, so its offset
      // is zero. locate and cvta add the same base to get back to a host address.
      if (s.dynamic) return 0;
      const auto* p = static_cast<unsigned char*>(static_shared(*s.site, s.bytes, s.alignment));
      return static_cast<std::uint64_t>(p - dynamic_shared_base());
    }
    default:
      return reinterpret_cast<std::uintptr_t>(s.storage.get());
  }
}

std::uint64_t read(const Operand& o, const Thread& t) {
  switch (o.kind) {
    // A negated operand is a predicate, so the logical not gives 0 or 1.
    case Operand::kReg: return o.negate ? !t.r[static_cast<std::size_t>(o.reg)] : t.r[static_cast<std::size_t>(o.reg)];
    case Operand::kImm: return o.imm;
    case Operand::kSpecial: return special(o.imm, t);
    case Operand::kSymbol: return symbol_value(t.symbol(o.symbol));
    default: return 0;
  }
}

void write(Thread& t, const Operand& o, std::uint64_t v) {
  if (o.kind != Operand::kReg) return;  // `_`
  // The mask follows the destination register's type, not the instruction's. Arithmetic may
  // therefore return surplus high bits: a 32-bit add of 0xffffffff and 1 yields 0x100000000, and a
  // 32-bit register receives 0. A .wide product keeps its full width because its destination is
  // declared wider.
  const Type rt = t.entry.registers[static_cast<std::size_t>(o.reg)];
  t.r[static_cast<std::size_t>(o.reg)] = rt == Type::pred ? (v & 1) : v & mask_of(type_bytes(rt));
}

}  // namespace

namespace {

// ---- memory -------------------------------------------------------------------------------------

struct Access {
  // The host address to access, already resolved and checked, and whether it lies outside shared
  // memory. Parameter space reports `global` as false, so that it stays out of the traffic and
  // round counts.
  unsigned char* host;
  bool global;
};

// `space`: the instruction's own, except for cp.async, which names two.
Access locate(Thread& t, const Instruction& in, const Operand& a, std::size_t bytes, bool store,
              Space space) {
  // The address is the immediate offset plus an optional register plus an optional symbol.
  // Parameter space is settled first, because its symbol names a buffer with a known size and not
  // an address.
  std::uint64_t address = a.imm;
  if (a.reg >= 0) address += t.r[static_cast<std::size_t>(a.reg)];
  if (space == Space::param) {
    if (a.symbol < 0) fail(t, in, cudaErrorIllegalAddress, "parameter access without a parameter");
    const Symbol& s = t.symbol(a.symbol);
    if (address + bytes > s.bytes) fail(t, in, cudaErrorIllegalAddress, "parameter access past its end");
    // A kernel parameter reads the launch's argument bytes, which the threads share, hence the
    // refusal to store. The other parameters belong to a call sequence and lie in this thread's
    // own buffer.
    if (s.param_index >= 0) {
      if (store) fail(t, in, cudaErrorIllegalInstruction, "store to a kernel parameter");
      const Argument& arg = t.run.arguments[static_cast<std::size_t>(s.param_index)];
      return {const_cast<unsigned char*>(static_cast<const unsigned char*>(arg.data)) + address, false};
    }
    return {t.params + s.param_offset + address, false};
  }
  if (a.symbol >= 0) address += symbol_value(t.symbol(a.symbol));
  // `bytes` is the whole access, so a vector must be aligned to its full size: a four-element load
  // of 32-bit values is 16 bytes, and at 0x1008 it faults because 0x1008 % 16 = 8. For shared
  // memory the test applies to the offset in the window.
  if (address % bytes != 0) {
    char text[120];
    std::snprintf(text, sizeof text, "misaligned %zu-byte %s at 0x%llx", bytes, store ? "store" : "load",
                  static_cast<unsigned long long>(address));
    fail(t, in, cudaErrorMisalignedAddress, text);
  }
  unsigned char* host = space == Space::shared ? dynamic_shared_base() + static_cast<std::uint32_t>(address)
                                                  : reinterpret_cast<unsigned char*>(address);
  // Where the address really lies is compared with the space the instruction names. An instruction
  // that names neither shared nor global memory may reach either, and the returned flag tells the
  // caller which one it was.
  const auto [lo, hi] = internal::shared_range();
  const bool shared = host >= static_cast<const unsigned char*>(lo) && host < static_cast<const unsigned char*>(hi);
  if (space == Space::shared && !shared) fail(t, in, cudaErrorIllegalAddress, "shared address out of range");
  if (space == Space::global && shared) fail(t, in, cudaErrorIllegalAddress, "global access to shared memory");
  if (host == nullptr) fail(t, in, cudaErrorIllegalAddress, "null address");
#if HOSTGPU_CHECKED_BUILD
  if (shared) {
    // Thrown as every interpreted fault, so that the thread's counts still count.
    if (const auto fault = internal::shared_access(host, bytes, store); fault.error != cudaSuccess)
      fail(t, in, fault.error, fault.what);
  }
#endif
  return {host, !shared};
}

Access locate(Thread& t, const Instruction& in, const Operand& a, std::size_t bytes, bool store) {
  return locate(t, in, a, bytes, store, in.space);
}

void count_global(Thread& t, std::size_t index, std::uint64_t address, std::size_t bytes, bool store) {
  (store ? t.store_bytes : t.load_bytes) += static_cast<std::int64_t>(bytes);
  // The launch's traffic counts, as native accesses feed them.
  hostgpu::count_global_access(reinterpret_cast<const void*>(address), bytes, store);
  // The warp takes the bits from 48 up, the instruction index those from 24, and the low 24 bits
  // hold how often this thread has executed the instruction. Lanes of one warp that run the same
  // loop in step thus produce equal keys and their accesses merge into one request, while the next
  // iteration gets a new key.
  const std::uint64_t key = (static_cast<std::uint64_t>(t.warp) << 48) | (static_cast<std::uint64_t>(index) << 24) |
                            (t.visits[index]++ & 0xffffffu);
  const internal::InvisibleLock lock(t.run.mutex);
  std::vector<std::uint64_t>& sectors = block_sectors(t.run, t.block_key).requests[key];
  // Records the sectors from the first to the last byte. Duplicates are left in and removed when
  // the block ends.
  for (std::uint64_t sector = address / 32; sector <= (address + bytes - 1) / 32; ++sector) sectors.push_back(sector);
}

// ---- round trips ---------------------------------------------------------------------------------
// A thread's dependent round trips to global memory, as an in-order core with a register
// scoreboard makes them: global loads issued back to back overlap in one round; the first
// instruction that names a register such a load has not filled yet (reading it, or writing it
// again) waits for every load outstanding, and the next load opens a new round. Shared and
// parameter loads, stores, and barriers neither open a round nor wait.

bool in_flight(const Thread& t, const Operand& o) {
  switch (o.kind) {
    case Operand::kReg: return t.in_flight[static_cast<std::size_t>(o.reg)] != 0;
    case Operand::kAddress: return o.reg >= 0 && t.in_flight[static_cast<std::size_t>(o.reg)] != 0;
    case Operand::kVector:
      return std::any_of(o.elements.begin(), o.elements.end(), [&](const Operand& e) { return in_flight(t, e); });
    default: return false;
  }
}

void wait_if_dependent(Thread& t, const Instruction& in) {
  // With no round open no register is marked, so the search through the operands can be skipped.
  if (!t.round_open) return;
  // The search covers destinations as well as sources, because overwriting a register that is
  // still being filled has to wait too. An address operand counts through its base register.
  const bool dependent = (in.guard >= 0 && t.in_flight[static_cast<std::size_t>(in.guard)] != 0) ||
                         std::any_of(in.operands.begin(), in.operands.end(), [&](const Operand& o) { return in_flight(t, o); });
  if (!dependent) return;
  // One dependence completes the whole round, so the marks of every register are cleared, not just
  // that of the one named.
  std::memset(t.in_flight, 0, t.entry.registers.size());
  t.round_open = false;
}

void issue_global_load(Thread& t, const Operand* destinations, unsigned count) {
  // Loads with no dependence between them share a round. For ld r1, ld r2, add r3 = r1 + r2, ld r4
  // the first two count once, the add closes the round, and the last load makes it two.
  if (!t.round_open) ++t.rounds;
  t.round_open = true;
  for (unsigned i = 0; i < count; ++i)
    if (destinations[i].kind == Operand::kReg) t.in_flight[static_cast<std::size_t>(destinations[i].reg)] = 1;
}

// Each element of global or shared memory moves as one access of its own width (aligned: locate
// checks it), never as a byte copy. ThreadSanitizer keeps four access records per 8 bytes and
// checks a copy of fewer than 8 bytes byte by byte, so one 4-byte copy fills a word's records
// and the next evicts whichever the thread's event count picks: whether a race between two
// threads' stores was seen then depended on how many events the interpreter made between them.
// Parameter space, which no other thread touches and a call sequence's buffer need not align,
// is copied.
using U16 [[gnu::may_alias]] = std::uint16_t;
using U32 [[gnu::may_alias]] = std::uint32_t;
using U64 [[gnu::may_alias]] = std::uint64_t;

// `copy` selects memcpy for parameter space, where the address may be unaligned for the type.
// Otherwise the result is zero-extended, and load_store applies the sign.
std::uint64_t load_element(const unsigned char* p, std::size_t size, bool copy) {
  if (copy) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, size);
    return v;
  }
  switch (size) {
    case 1: return *p;
    case 2: return *reinterpret_cast<const U16*>(p);
    case 4: return *reinterpret_cast<const U32*>(p);
    default: return *reinterpret_cast<const U64*>(p);
  }
}

void store_element(unsigned char* p, std::size_t size, std::uint64_t v, bool copy) {
  if (copy) {
    std::memcpy(p, &v, size);
    return;
  }
  switch (size) {
    case 1: *p = static_cast<unsigned char>(v); break;
    case 2: *reinterpret_cast<U16*>(p) = static_cast<std::uint16_t>(v); break;
    case 4: *reinterpret_cast<U32*>(p) = static_cast<std::uint32_t>(v); break;
    default: *reinterpret_cast<U64*>(p) = v; break;
  }
}

void load_store(Thread& t, const Instruction& in, std::size_t index) {
  const bool store = in.op == Op::st;
  // A store lists the address first and a load lists it second, so the two operands swap places.
  const Operand& address = in.operands[store ? 0 : 1];
  const Operand& value = in.operands[store ? 1 : 0];
  const std::size_t size = type_bytes(in.type);
  const std::size_t bytes = size * in.vector;
  const Access a = locate(t, in, address, bytes, store);
#if HOSTGPU_CHECKED_BUILD
  // As natively: stores are recorded for the read-only path's check, which ld.global.nc meets.
  if (a.global && store) internal::global_write(a.host, bytes);
  if (a.global && !store && (in.modifiers & kNc)) hostgpu::check_read_only(a.host, bytes);
#endif
  // A scalar is treated as a vector of one, so the loops below serve both forms.
  const Operand* elements = value.kind == Operand::kVector ? value.elements.data() : &value;
  if (store) {
    // Every value is read before the first element is written (a register may be both).
    std::uint64_t values[4] = {};
    for (unsigned i = 0; i < in.vector; ++i) values[i] = read(elements[i], t);
    for (unsigned i = 0; i < in.vector; ++i) store_element(a.host + i * size, size, values[i], in.space == Space::param);
  } else {
    // The elements are read into a local array first, and the address was resolved before that, so
    // a destination may also be the register that held the address. Signed types are extended to
    // 64 bits and then cut to the register: an s8 of 0x80 in a 32-bit register becomes 0xffffff80.
    std::uint64_t values[4] = {};
    for (unsigned i = 0; i < in.vector; ++i) values[i] = load_element(a.host + i * size, size, in.space == Space::param);
    for (unsigned i = 0; i < in.vector; ++i)
      write(t, elements[i], is_signed(in.type) ? static_cast<std::uint64_t>(sign_extend(values[i], size)) : values[i]);
  }
  // The counting comes after the access, so an access that locate refuses adds nothing. The round
  // is opened last and marks the destinations just written; execute has already closed an earlier
  // round that this instruction depended on.
  if (a.global) count_global(t, index, reinterpret_cast<std::uintptr_t>(a.host), bytes, store);
  if (a.global && !store) issue_global_load(t, elements, in.vector);
}

// cp.async.{ca,cg}.shared.global [shared], [global], 4|8|16: the copy is made at once, counted
// as a global load of its bytes, and opens a round as a load does; as no register receives it,
// only a wait ends that round: cp.async.wait_group or cp.async.wait_all, either taken as waiting
// for every copy in flight (a wait_group that leaves groups in flight can only end the round
// early, so rounds are never undercounted). commit_group closes a group and waits for nothing.
void async_step(Thread& t, const Instruction& in, std::size_t index) {
  if (in.async == AsyncStep::commit_group) return;
  if (in.async != AsyncStep::copy) {
    // Without a pending copy the wait must leave the round alone: it may consist of plain loads,
    // which a cp.async wait does not complete.
    if (t.copies_pending && t.round_open) {
      std::memset(t.in_flight, 0, t.entry.registers.size());
      t.round_open = false;
    }
    t.copies_pending = false;
    return;
  }
  const std::size_t bytes = in.operands[2].imm;
  // Both addresses are checked before a byte moves, so a fault in either leaves shared memory as
  // it was. The spaces are passed explicitly, since in.space holds just one of the two.
  const Access to = locate(t, in, in.operands[0], bytes, true, Space::shared);
  const Access from = locate(t, in, in.operands[1], bytes, false, Space::global);
  for (std::size_t k = 0; k < bytes; k += 4) store_element(to.host + k, 4, load_element(from.host + k, 4, false), false);
  count_global(t, index, reinterpret_cast<std::uintptr_t>(from.host), bytes, false);
  if (!t.round_open) ++t.rounds;
  t.round_open = true;
  t.copies_pending = true;
}

// ---- arithmetic ---------------------------------------------------------------------------------

std::uint64_t integer(const Instruction& in, std::uint64_t a, std::uint64_t b, std::uint64_t c, const Thread& t) {
  const std::size_t n = type_bytes(in.type);
  const bool sgn = is_signed(in.type);
  // Both views of the operands are prepared at the instruction's width, so stray high bits cannot
  // affect a comparison, a division or a right shift. Where the low bits come out the same for
  // signed and unsigned operands, as in add or mul.lo, the unsigned view is used and write() cuts
  // the result.
  const std::int64_t sa = sign_extend(a, n), sb = sign_extend(b, n);
  const std::uint64_t ua = a & mask_of(n), ub = b & mask_of(n);
  switch (in.op) {
    case Op::add: return ua + ub;
    case Op::sub: return ua - ub;
    case Op::mul:
    case Op::mad: {
      std::uint64_t product;
      if (in.modifiers & kWide) {
        product = sgn ? static_cast<std::uint64_t>(sa * sb) : ua * ub;
        if (in.op == Op::mad) product += c;
        return product;  // twice the width (n <= 4)
      }
      if (in.modifiers & kHi) {
        // At 8 bytes the product needs 128 bits. Narrower products fit in 64, and shifting by the
        // width leaves the upper half: for u32, 0x80000000 * 4 = 0x200000000, and the shift by 32
        // gives 2.
        if (n == 8) product = sgn ? static_cast<std::uint64_t>((static_cast<__int128>(sa) * sb) >> 64)
                                  : static_cast<std::uint64_t>((static_cast<unsigned __int128>(ua) * ub) >> 64);
        else product = sgn ? static_cast<std::uint64_t>((sa * sb) >> (8 * n)) : (ua * ub) >> (8 * n);
      } else {
        product = ua * ub;
      }
      return in.op == Op::mad ? product + c : product;
    }
    case Op::div:
    case Op::rem:
      if (ub == 0) return in.op == Op::div ? mask_of(n) : ua;  // the ISA leaves it unspecified
      if (sgn) {
        if (sb == -1) return in.op == Op::div ? static_cast<std::uint64_t>(-sa) : 0;
        return static_cast<std::uint64_t>(in.op == Op::div ? sa / sb : sa % sb);
      }
      return in.op == Op::div ? ua / ub : ua % ub;
    case Op::min: return sgn ? (sa < sb ? a : b) : (ua < ub ? a : b);
    case Op::max: return sgn ? (sa > sb ? a : b) : (ua > ub ? a : b);
    case Op::abs: return static_cast<std::uint64_t>(sa < 0 ? -sa : sa);
    case Op::neg: return static_cast<std::uint64_t>(-sa);
    case Op::and_: return a & b;
    case Op::or_: return a | b;
    case Op::xor_: return a ^ b;
    case Op::not_: return ~a;
    case Op::shl: {
      // The shift count is an unsigned 32-bit value. Counts at or above the width are answered
      // separately, because C++ leaves a shift by 64 or more undefined and a narrower operand has
      // to be empty already at its own width.
      const std::uint64_t s = b & 0xffffffffu;
      return s >= 8 * n ? 0 : ua << s;
    }
    case Op::shr: {
      const std::uint64_t s = b & 0xffffffffu;
      if (sgn) return static_cast<std::uint64_t>(s >= 8 * n ? (sa < 0 ? -1 : 0) : sa >> s);
      return s >= 8 * n ? 0 : ua >> s;
    }
    case Op::popc: return static_cast<std::uint64_t>(std::popcount(ua));
    // countl_zero counts in 64 bits, so the part above the type's width is taken off: for a 32-bit
    // 1 it gives 63 - 32 = 31, and for 0 it gives 64 - 32 = 32.
    case Op::clz: return static_cast<std::uint64_t>(std::countl_zero(ua) - (64 - 8 * static_cast<int>(n)));
    case Op::brev: {
      std::uint64_t r = 0;
      for (std::size_t i = 0; i < 8 * n; ++i) r |= ((ua >> i) & 1u) << (8 * n - 1 - i);
      return r;
    }
    case Op::bfe: {
      const unsigned width = 8 * static_cast<unsigned>(n);
      const unsigned pos = static_cast<unsigned>(b & 0xff), len = static_cast<unsigned>(c & 0xff);
      std::uint64_t r = 0;
      // The fill is the field's top bit, or the operand's top bit when the field runs past it. For
      // s32 with a = 0xf0, position 4 and length 4, that is bit 7, which is set, so the field 0xf
      // extends to -1. A length of zero gives 0.
      const bool fill = sgn && len > 0 && ((ua >> std::min(pos + len - 1, width - 1)) & 1u);
      for (unsigned i = 0; i < width; ++i) {
        const bool bit = i < len && pos + i < width ? ((ua >> (pos + i)) & 1u) : (sgn && fill);
        r |= static_cast<std::uint64_t>(bit) << i;
      }
      return r;
    }
    default: break;
  }
  (void)t;
  return 0;
}

// The float nearest p + q (exact as a pair; a product alone when `sum` is false) in the
// direction .rz, .rm or .rp names; .rn (or no mode): to nearest even.
float round_float(double p, double q, std::uint32_t m, bool sum = true) {
  double r = sum ? p + q : p, error = 0;
  if (sum && std::isfinite(r)) {
    // The two-sum recovers what the addition in double lost. For p = 1 and q = 2^-60, r is 1, back
    // is 0 and error is 2^-60, so r + error is again the exact sum; the directed modes below use
    // it.
    const double back = r - p;
    error = (p - (r - back)) + (q - back);
    if (r == 0 && error == 0 && (m & kRm) && p != 0) r = -0.0;  // x + (-x) rounds to -0 downward
  }
  float f = static_cast<float>(r);
  if (!(m & (kRz | kRm | kRp)) || r != r) return f;
  // Where f lies against the exact value r + error.
  const double d = static_cast<double>(f);
  // Compares f with r first and lets the sign of the error decide when they are equal. In the
  // example above f equals r but the error is positive, so f lies below the exact sum and .rp
  // moves it up to 1 + 2^-23, while .rm and .rz keep 1.
  const int above = d > r ? 1 : d < r ? -1 : error < 0 ? 1 : error > 0 ? -1 : 0;
  if (above == 0) return f;
  const bool toward_zero = m & kRz;
  if ((m & kRm) || (toward_zero && r + error > 0)) {
    if (above > 0) f = std::nextafter(f, -INFINITY);
  } else if (above < 0) {
    f = std::nextafter(f, INFINITY);
  }
  if (std::isinf(f) && !std::isinf(r)) {  // directed rounding saturates instead of overflowing
    const bool up = std::signbit(f) ? (m & kRm) : (m & kRp);
    if (!up) f = std::copysign(std::numeric_limits<float>::max(), f);
  }
  return f;
}

float f32_op(const Instruction& in, float a, float b, float c) {
  const bool ftz = in.modifiers & kFtz;
  // With .ftz subnormal inputs are flushed before the operation and a subnormal result after it,
  // each keeping its sign.
  if (ftz) a = flush(a), b = flush(b), c = flush(c);
  const std::uint32_t m = in.modifiers;
  const double x = a, y = b;  // sums and products of two floats are exact as double pairs
  float r = 0;
  switch (in.op) {
    case Op::add: r = round_float(x, y, m); break;
    case Op::sub: r = round_float(x, -y, m); break;
    case Op::mul: r = round_float(x * y, 0.0, m, false); break;
    case Op::fma: r = round_float(x * y, static_cast<double>(c), m); break;
    case Op::div: r = a / b; break;
    case Op::min: r = min_max(a, b, false, in.modifiers & kNaN); break;
    case Op::max: r = min_max(a, b, true, in.modifiers & kNaN); break;
    // abs and neg work on the sign bit alone, so a NaN keeps its payload and -0 is handled like
    // other values.
    case Op::abs: r = std::bit_cast<float>(static_cast<std::uint32_t>(bits(a)) & 0x7fffffffu); break;
    case Op::neg: r = std::bit_cast<float>(static_cast<std::uint32_t>(bits(a)) ^ 0x80000000u); break;
    // PTX takes the sign from the first source and the magnitude from the second, the reverse of
    // std::copysign's argument order.
    case Op::copysign: r = std::copysign(b, a); break;
    case Op::rcp: r = (in.modifiers & kApprox) ? internal::approximate_rcp(a) : 1.0f / a; break;
    case Op::sqrt: r = std::sqrt(a); break;
    case Op::rsqrt: r = rsqrtf(a); break;
    case Op::ex2: r = internal::approximate_ex2(a); break;
    default: break;
  }
  return ftz ? flush(r) : r;
}

// The plain host operators round to nearest even, the one direction refusal accepts for f64
// arithmetic. Modifiers matter here just for min and max.
double f64_op(const Instruction& in, double a, double b, double c) {
  switch (in.op) {
    case Op::add: return a + b;
    case Op::sub: return a - b;
    case Op::mul: return a * b;
    case Op::fma: return std::fma(a, b, c);
    case Op::div: return a / b;
    case Op::min: return min_max(a, b, false, in.modifiers & kNaN);
    case Op::max: return min_max(a, b, true, in.modifiers & kNaN);
    case Op::abs: return std::bit_cast<double>(bits(a) & 0x7fffffffffffffffull);
    case Op::neg: return std::bit_cast<double>(bits(a) ^ 0x8000000000000000ull);
    case Op::copysign: return std::copysign(b, a);
    case Op::rcp: return 1.0 / a;
    case Op::sqrt: return std::sqrt(a);
    default: return 0;
  }
}

// add/sub/mul/fma on one bf16 or f16 lane, rounded once to the type: products of two 16-bit
// floats are exact in double; a sum's rounding error is kept as a nudge (two-sum), and the
// float in between rounds to odd, so that the final rounding to the type sees every bit.
// min/max pick an operand (widened exactly, the f32 rule: a NaN operand loses unless .NaN; both
// NaN give the canonical NaN; -0 below +0) and abs clears the sign bit.
std::uint16_t half_op(const Instruction& in, Type t, std::uint16_t a, std::uint16_t b, std::uint16_t c) {
  const bool bf = t == Type::bf16 || t == Type::bf16x2;
  if (in.op == Op::abs) return static_cast<std::uint16_t>(a & 0x7fffu);
  if (in.op == Op::min || in.op == Op::max) {
    const float x = bf ? from_bf16(a) : from_f16(a), y = bf ? from_bf16(b) : from_f16(b);
    const float r = min_max(x, y, in.op == Op::max, in.modifiers & kNaN);
    if (r != r) return 0x7fff;
    // The chosen operand is returned in its original bits, found by comparing the widened values,
    // so no rounding back is involved.
    return bits(r) == bits(x) ? a : b;
  }
  auto widen = [&](std::uint16_t v) { return static_cast<double>(bf ? from_bf16(v) : from_f16(v)); };
  const double x = widen(a), y = widen(b), z = widen(c);
  double p = 0, q = 0;  // the exact result is p + q
  switch (in.op) {
    case Op::add: p = x, q = y; break;
    case Op::sub: p = x, q = -y; break;
    case Op::mul: p = x * y; break;
    case Op::fma: p = x * y, q = z; break;
    default: break;
  }
  double r = in.op == Op::mul ? p : p + q;  // (adding +0 would turn a -0 product into +0)
  if (in.op != Op::mul && std::isfinite(r)) {
    // If the sum was inexact, r moves one double toward the exact value. Its size no longer
    // matters, but r is now visibly off any float, so the next step notices that something was
    // lost.
    const double back = r - p, error = (p - (r - back)) + (q - back);
    if (error != 0) r = std::nextafter(r, error > 0 ? INFINITY : -INFINITY);
  }
  float f = static_cast<float>(r);
  // Round to odd: cut toward zero, then set the last bit if anything was lost. For the bf16 fma 9
  // * 29/256 + 2^-40 the float is 0x3f828000, exactly between two bf16 values, and a tie would
  // give 0x3f82. With the last bit set it is 0x3f828001 and rounds up to 0x3f83, as the exact sum
  // requires.
  if (std::isfinite(f) && static_cast<double>(f) != r) {
    if (std::fabs(static_cast<double>(f)) > std::fabs(r)) f = std::nextafter(f, 0.0f);
    f = std::bit_cast<float>(static_cast<std::uint32_t>(bits(f)) | 1u);
  }
  return bf ? to_bf16(f, kRn) : to_f16(f, kRn);
}

std::uint64_t convert(const Instruction& in, std::uint64_t a, std::uint64_t b, const Thread&) {
  const Type d = in.type, s = in.source;
  const std::uint32_t m = in.modifiers;
  const std::size_t dn = type_bytes(d), sn = type_bytes(s);
  if ((is_int(d) || d == Type::u8 || d == Type::s8) && (is_int(s) || s == Type::u8 || s == Type::s8)) {
    // The source's signedness decides how the value widens, the destination's width how it is cut.
    // From s8 0xff to u32 gives 0xffffffff, from u8 0xff to u32 gives 0xff.
    const std::uint64_t v = is_signed(s) ? static_cast<std::uint64_t>(sign_extend(a, sn)) : a & mask_of(sn);
    return is_signed(d) ? static_cast<std::uint64_t>(sign_extend(v, dn)) & mask_of(dn) : v & mask_of(dn);
  }
  if (is_int(d) || d == Type::u8 || d == Type::s8) {  // float -> integer, saturating, NaN -> 0
    double x = s == Type::f32 ? static_cast<double>((m & kFtz) ? flush(as_f32(a)) : as_f32(a)) : as_f64(a);
    if (x != x) return 0;
    // nearbyint under the default mode sends ties to even, so .rni turns 2.5 into 2 and 3.5 into
    // 4.
    x = (m & kRzi) ? std::trunc(x) : (m & kRmi) ? std::floor(x) : (m & kRpi) ? std::ceil(x) : std::nearbyint(x);
    if (is_signed(d)) {
      const double lo = -std::ldexp(1.0, 8 * static_cast<int>(dn) - 1), hi = -lo - 1;
      const std::int64_t v = x <= lo ? static_cast<std::int64_t>(lo) : x >= hi ? static_cast<std::int64_t>(hi) : static_cast<std::int64_t>(x);
      return static_cast<std::uint64_t>(v) & mask_of(dn);
    }
    // For u8 the limit is 255. For u64, 2^64 - 1 is not a double and the limit becomes 2^64, so
    // whatever passes the test below it fits the cast. Negative values give 0.
    const double hi = std::ldexp(1.0, 8 * static_cast<int>(dn)) - 1;
    return x <= 0 ? 0 : x >= hi ? mask_of(dn) : static_cast<std::uint64_t>(x);
  }
  if (d == Type::f32 && s == Type::bf16) return bits(from_bf16(a));
  if (d == Type::f32 && s == Type::f16) return bits((m & kFtz) ? flush(from_f16(a)) : from_f16(a));
  if (d == Type::f32 || d == Type::f64) {
    if (is_int(s) || s == Type::u8 || s == Type::s8) {
      const std::uint64_t v = is_signed(s) ? static_cast<std::uint64_t>(sign_extend(a, sn)) : a & mask_of(sn);
      if (d == Type::f64) return bits(is_signed(s) ? static_cast<double>(static_cast<std::int64_t>(v)) : static_cast<double>(v));
      // The cast rounds to nearest, and one step toward zero corrects it where it overshot.
      // 16777219 lies between the floats 16777218 and 16777220; the cast picks the latter and .rz
      // steps back to 16777218.
      if (m & kRz) {
        const long double exact = is_signed(s) ? static_cast<long double>(static_cast<std::int64_t>(v)) : static_cast<long double>(v);
        float f = static_cast<float>(exact);
        if (std::fabs(static_cast<long double>(f)) > std::fabs(exact)) f = std::nextafter(f, 0.0f);
        return bits(f);
      }
      return bits(is_signed(s) ? static_cast<float>(static_cast<std::int64_t>(v)) : static_cast<float>(v));
    }
    if (d == Type::f64) return bits(static_cast<double>((m & kFtz) ? flush(as_f32(a)) : as_f32(a)));
    if (s == Type::f64) {
      const double x = as_f64(a);
      float f = static_cast<float>(x);
      // The same correction also covers overflow: 1e39 becomes infinity in the cast and then the
      // largest finite float, while an infinite source stays infinite.
      if ((m & kRz) && std::fabs(static_cast<double>(f)) > std::fabs(x)) f = std::nextafter(f, 0.0f);
      return bits((m & kFtz) ? flush(f) : f);
    }
    float x = (m & kFtz) ? flush(as_f32(a)) : as_f32(a);  // f32 -> f32: round to integer
    if (m & kRni) x = std::nearbyint(x);
    else if (m & kRzi) x = std::trunc(x);
    else if (m & kRmi) x = std::floor(x);
    else if (m & kRpi) x = std::ceil(x);
    // NaN is replaced by 0 before the clamp, because std::clamp would return it unchanged.
    if (m & kSat) x = x != x ? 0.0f : std::clamp(x, 0.0f, 1.0f);
    return bits((m & kFtz) ? flush(x) : x);
  }
  if (d == Type::bf16) return to_bf16(as_f32(a), m);
  if (d == Type::f16) return to_f16(as_f32(a), m);
  // pairs: the first source goes to the upper half
  if (d == Type::bf16x2) return (std::uint64_t{to_bf16(as_f32(a), m)} << 16) | to_bf16(as_f32(b), m);
  if (d == Type::f16x2 && s == Type::f32) return (std::uint64_t{to_f16(as_f32(a), m)} << 16) | to_f16(as_f32(b), m);
  if (d == Type::e4m3x2 || d == Type::e5m2x2) return (std::uint64_t{to_fp8(as_f32(a), d, m)} << 8) | to_fp8(as_f32(b), d, m);
  if (d == Type::f16x2) {  // from an fp8 pair
    std::uint16_t hi = fp8_to_f16(static_cast<std::uint8_t>(a >> 8), s), lo = fp8_to_f16(static_cast<std::uint8_t>(a), s);
    if (m & kRelu) {
      // A negative half becomes +0 unless it is a NaN, that is, unless its magnitude bits exceed
      // those of infinity, 0x7c00.
      if (hi & 0x8000u) hi = (hi & 0x7fffu) > 0x7c00u ? hi : 0;
      if (lo & 0x8000u) lo = (lo & 0x7fffu) > 0x7c00u ? lo : 0;
    }
    return (std::uint64_t{hi} << 16) | lo;
  }
  return 0;
}

bool set_predicate(const Instruction& in, std::uint64_t a, std::uint64_t b) {
  const Type t = in.type;
  if (t == Type::f32) {
    float x = as_f32(a), y = as_f32(b);
    if (in.modifiers & kFtz) x = flush(x), y = flush(y);
    return compare_float(in.compare, x, y);
  }
  if (t == Type::f64) return compare_float(in.compare, as_f64(a), as_f64(b));
  const std::size_t n = type_bytes(t);
  // lo, ls, hi and hs compare as unsigned even on a signed type. For -1 and 1 as s32, lt is true,
  // while lo compares 0xffffffff with 1 and is false.
  const bool sgn = is_signed(t) && in.compare != Compare::lo && in.compare != Compare::ls &&
                   in.compare != Compare::hi && in.compare != Compare::hs;
  if (sgn) return compare_int(in.compare, sign_extend(a, n), sign_extend(b, n));
  return compare_int(in.compare, a & mask_of(n), b & mask_of(n));
}

// prmt.b32 (default mode): bytes of {b, a} picked by the selector's nibbles; bit 3 of a nibble
// replicates the picked byte's sign bit.
std::uint64_t permute(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  // Bytes 0 to 3 come from a and 4 to 7 from b. The selector 0x0123 reverses a's bytes: nibble 0
  // is 3, so the top byte lands lowest, and 0x11223344 becomes 0x44332211.
  const std::uint64_t source = (a & 0xffffffffu) | ((b & 0xffffffffu) << 32);
  std::uint64_t r = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned nibble = static_cast<unsigned>(c >> (4 * i)) & 0xfu;
    std::uint64_t byte = (source >> (8 * (nibble & 7u))) & 0xffu;
    if (nibble & 8u) byte = (byte & 0x80u) ? 0xffu : 0;
    r |= byte << (8 * i);
  }
  return r;
}

// ---- the thread ---------------------------------------------------------------------------------

void shuffle_step(Thread& t, const Instruction& in) {
  // shfl.sync.mode.b32 d[|p], a, b, c, membermask; c = (segment mask << 8) | clamp.
  const bool has_p = in.operands.size() == 6;
  const Operand& d = in.operands[0];
  const std::size_t k = has_p ? 2 : 1;
  // The sources are read into locals before the exchange, so the destination register may also be
  // a source, and the validity below still uses the original b and c.
  const std::uint32_t a = static_cast<std::uint32_t>(read(in.operands[k], t));
  const int b = static_cast<int>(read(in.operands[k + 1], t) & 31u);
  const std::uint32_t c = static_cast<std::uint32_t>(read(in.operands[k + 2], t));
  const unsigned mask = static_cast<unsigned>(read(in.operands[k + 3], t));
  const unsigned segmask = (c >> 8) & 31u;
  const int clamp = static_cast<int>(c & 31u);
  // The segment mask holds the lane bits that name the segment: 0 gives a width of 32, 24 gives 8
  // and 31 gives 1.
  const int width = 32 - static_cast<int>(segmask);
  // The bits outside the mask must form a run of ones from bit 0. For 24 they are 7, and 7 & 8 is
  // 0; for 20 they are 11, and 11 & 12 is not 0, so it faults.
  if (((~segmask & 31u) & ((~segmask & 31u) + 1)) != 0)
    fail(t, in, cudaErrorIllegalInstruction, "segment mask that is not a power-of-two width");
  // Indexed by the numeric value of in.mode, so the order must follow the declaration of
  // ShuffleMode.
  static constexpr ShuffleKind kinds[] = {ShuffleKind::index, ShuffleKind::up, ShuffleKind::down, ShuffleKind::bfly};
  std::uint32_t result = 0;
  shuffle(kinds[static_cast<int>(in.mode)], mask, &a, &result, 4, b, width, clamp);
  write(t, d, result);
  if (has_p) {
    // The ISA's validity: the source lane lies within [min_lane, max_lane] of the segment.
    const int lane = static_cast<int>(t.lane);
    // For shfl.up the clamp is the lower limit despite the name max_lane. With segment mask 24,
    // clamp 0, lane 10 and b = 3, min_lane and max_lane are both 8, and source lane 7 lies below
    // them, so the predicate is false.
    const int min_lane = lane & static_cast<int>(segmask), max_lane = min_lane | (clamp & ~static_cast<int>(segmask));
    int j = 0;
    bool valid = false;
    switch (in.mode) {
      case ShuffleMode::idx: j = min_lane | (b & ~static_cast<int>(segmask)); valid = j <= max_lane; break;
      case ShuffleMode::up: j = lane - b; valid = j >= max_lane; break;
      case ShuffleMode::down: j = lane + b; valid = j <= max_lane; break;
      case ShuffleMode::bfly: j = lane ^ b; valid = j <= max_lane; break;
    }
    write(t, in.operands[1], valid);
  }
}

void assert_fail(Thread& t, const Instruction& in) {
  // __assertfail(message, file, line, function, char size), each a call parameter.
  std::uint64_t values[5] = {};
  // Each parameter is copied from the thread's call buffer, at most 8 bytes of it, into a zeroed
  // slot, so a 4-byte line number arrives zero-extended. The first two values are used as host
  // pointers to the strings.
  for (std::size_t i = 0; i < in.operands.size() && i < 5; ++i) {
    const Symbol& s = t.symbol(in.operands[i].symbol);
    std::memcpy(&values[i], t.params + s.param_offset, std::min<std::size_t>(s.bytes, 8));
  }
  device_assert_fail(reinterpret_cast<const char*>(values[0]), reinterpret_cast<const char*>(values[1]),
                     static_cast<unsigned>(values[2]));
}

// Interprets the entry from its first instruction until ret or exit, or past the last instruction.
// There is no warp-level stepping: each thread follows its own branches and meets the others in
// barriers and shuffles. A fault leaves through fail.
void execute(Thread& t) {
  const std::vector<Instruction>& code = t.entry.code;
  std::size_t pc = 0;
  while (pc < code.size()) {
    const Instruction& in = code[pc];
    // pc advances before the instruction runs, so a branch simply overwrites it; index keeps the
    // instruction's own position for the sector key.
    const std::size_t index = pc++;
    // A guarded-off instruction is skipped before the round and class counts, so it neither ends a
    // round nor counts as executed.
    if (in.guard >= 0 && (t.r[static_cast<std::size_t>(in.guard)] != 0) == in.guard_negated) continue;
    wait_if_dependent(t, in);
    ++t.classes[static_cast<int>(in.klass)];
    const auto& o = in.operands;
    // A missing operand reads as 0, so instructions with one, two or three sources can share the
    // calls below.
    auto operand = [&](std::size_t i) { return i < o.size() ? read(o[i], t) : 0; };
    switch (in.op) {
      case Op::mov:
        if (o[0].kind == Operand::kVector) {  // unpack: mov.b32 {lo, hi}, %r
          const std::uint64_t v = operand(1);
          // The width is divided evenly: a 64-bit value into two registers gives parts of 32 bits,
          // the first element receiving the lowest.
          const std::size_t part = 8 * type_bytes(in.type) / o[0].elements.size();
          for (std::size_t i = 0; i < o[0].elements.size(); ++i) write(t, o[0].elements[i], (v >> (part * i)) & ((1ull << part) - 1));
        } else if (o[1].kind == Operand::kVector) {  // pack
          std::uint64_t v = 0;
          const std::size_t part = 8 * type_bytes(in.type) / o[1].elements.size();
          for (std::size_t i = 0; i < o[1].elements.size(); ++i) v |= (read(o[1].elements[i], t) & ((1ull << part) - 1)) << (part * i);
          write(t, o[0], v);
        } else {
          write(t, o[0], operand(1));
        }
        break;
      case Op::ld:
      case Op::st:
        load_store(t, in, index);
        break;
      case Op::cvta: {
        // For global memory an address has the same value in its own space and in generic form.
        // For shared memory the two differ by the base, and kWide marks the direction from generic
        // to shared, which subtracts it.
        const std::uint64_t a = operand(1);
        const auto base = reinterpret_cast<std::uintptr_t>(dynamic_shared_base());
        if (in.space == Space::global) write(t, o[0], a);
        else write(t, o[0], (in.modifiers & kWide) ? a - base : a + base);
        break;
      }
      case Op::cvt:
        write(t, o[0], convert(in, operand(1), operand(2), t));
        break;
      case Op::add: case Op::sub: case Op::mul: case Op::mad: case Op::fma: case Op::div: case Op::rem:
      case Op::min: case Op::max: case Op::abs: case Op::neg: case Op::copysign: case Op::rcp: case Op::sqrt:
      case Op::rsqrt: case Op::ex2: {
        const std::uint64_t a = operand(1), b = operand(2), c = operand(3);
        if (in.type == Type::f32) write(t, o[0], bits(f32_op(in, as_f32(a), as_f32(b), as_f32(c))));
        else if (in.type == Type::f64) write(t, o[0], bits(f64_op(in, as_f64(a), as_f64(b), as_f64(c))));
        else if (is_half(in.type)) write(t, o[0], half_op(in, in.type, static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(c)));
        else if (is_half2(in.type))
          write(t, o[0], half_op(in, in.type, static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(c)) |
                             (std::uint64_t{half_op(in, in.type, static_cast<std::uint16_t>(a >> 16), static_cast<std::uint16_t>(b >> 16), static_cast<std::uint16_t>(c >> 16))} << 16));
        else write(t, o[0], integer(in, a, b, c, t));
        break;
      }
      case Op::and_: case Op::or_: case Op::xor_: case Op::not_: case Op::shl: case Op::shr: case Op::popc:
      case Op::clz: case Op::brev: case Op::bfe:
        if (in.type == Type::pred) {
          const bool a = operand(1) != 0, b = operand(2) != 0;
          write(t, o[0], in.op == Op::and_ ? (a && b) : in.op == Op::or_ ? (a || b) : in.op == Op::xor_ ? (a != b) : !a);
        } else {
          write(t, o[0], integer(in, operand(1), operand(2), operand(3), t));
        }
        break;
      case Op::prmt:
        write(t, o[0], permute(operand(1), operand(2), operand(3)));
        break;
      case Op::setp: {
        // setp.cmp[.bool].type p[|q], a, b[, {!}c]
        const bool two = (o.size() == 4 && in.boolop == BoolOp::none) || o.size() == 5;
        // Three operands are p, a, b. Four are p|q, a, b without a boolean operator, or p, a, b, c
        // with one; five are p|q, a, b, c. That fixes where the sources start.
        const std::size_t k = two ? 2 : 1;
        bool p = set_predicate(in, operand(k), operand(k + 1));
        // q is the negated comparison combined with c, not the negation of p. For a true
        // comparison, .and and a false c, both p and q come out false, so the negation has to be
        // taken first.
        bool q = !p;
        if (in.boolop != BoolOp::none) {
          const bool c = operand(k + 2) != 0;
          auto combine = [&](bool x) { return in.boolop == BoolOp::and_ ? (x && c) : in.boolop == BoolOp::or_ ? (x || c) : (x != c); };
          p = combine(p);
          q = combine(q);
        }
        write(t, o[0], p);
        if (two) write(t, o[1], q);
        break;
      }
      case Op::selp:
        write(t, o[0], operand(3) ? operand(1) : operand(2));
        break;
      case Op::bra:
        pc = static_cast<std::size_t>(in.target);
        break;
      case Op::ret:
      case Op::exit:
        return;
      case Op::call:
        assert_fail(t, in);
        break;
      case Op::trap:
        fail(t, in, cudaErrorLaunchFailure, "trap");
      case Op::bar:
        // Its site is its PTX line, so that threads at two different bar.sync instructions
        // fault as at two __syncthreads (bar.sync is barrier.sync.aligned).
        internal::sync_block_at("bar.sync", t.module.path.c_str(), static_cast<unsigned>(in.line), 0);
        break;
      case Op::shfl:
        shuffle_step(t, in);
        break;
      case Op::membar:
        break;
      case Op::cp_async:
        async_step(t, in, index);
        break;
    }
  }
}

}  // namespace

// ---- the interface ------------------------------------------------------------------------------

void set_mode(const Execution& execution) {
  if (execution.ptx && execution.ptx_arch != "89" && execution.ptx_arch != "90a")
    throw std::invalid_argument("ptx_arch must be \"89\" or \"90a\", not \"" + execution.ptx_arch + "\"");
  // Taken after the check, so a rejected architecture leaves the earlier mode in force. An
  // architecture given while ptx is off is stored unchecked and goes unused by prepare.
  ModeState& s = mode_state();
  const internal::InvisibleLock lock(s.mutex);
  s.execution = execution;
}

Execution mode() {
  ModeState& s = mode_state();
  const internal::InvisibleLock lock(s.mutex);
  return s.execution;
}

LaunchRunPtr prepare(const char* kernel, const std::vector<Argument>& arguments, dim3 block) {
  ModeState& s = mode_state();
  const internal::InvisibleLock lock(s.mutex);
  // Null means that the mode is off and nothing was prepared; failures are reported by exceptions
  // instead.
  if (!s.execution.ptx) return nullptr;
  const auto& modules = modules_locked(s, s.execution.ptx_arch);
  const Entry* found = nullptr;
  const Module* module = nullptr;
  for (const auto& m : modules) {
    for (const auto& e : m->entries)
      if (e->name == kernel && found == nullptr) found = e.get(), module = m.get();
  }
  if (found == nullptr)
    throw std::runtime_error(std::string("PTX mode: no entry for kernel ") + kernel + " in the PTX of compute_" +
                             s.execution.ptx_arch);
  // The whole entry is examined before the launch, including code a run might not reach, and the
  // reasons are gathered into one message instead of stopping at the first.
  std::string problems;
  for (const std::string& u : found->unsupported) problems += "\n  " + u;
  for (const Instruction& in : found->code)
    if (const std::string why = refusal(in); !why.empty())
      problems += "\n  line " + std::to_string(in.line) + ": " + why + " in `" + in.text + "`";
  if (!problems.empty())
    throw std::runtime_error(std::string("PTX mode cannot run kernel ") + kernel + " (" + found->mangled + "):" + problems);
  // The sizes must match exactly because locate bounds a parameter access by the size the PTX
  // declares, not by the argument's. A shorter argument would be read past its end.
  if (arguments.size() != found->parameter_bytes.size())
    throw std::runtime_error(std::string("PTX mode: kernel ") + kernel + " takes " +
                             std::to_string(found->parameter_bytes.size()) + " parameters, given " +
                             std::to_string(arguments.size()));
  for (std::size_t i = 0; i < arguments.size(); ++i)
    if (arguments[i].bytes != found->parameter_bytes[i])
      throw std::runtime_error(std::string("PTX mode: parameter ") + std::to_string(i) + " of kernel " + kernel +
                               " is " + std::to_string(found->parameter_bytes[i]) + " bytes, the argument " +
                               std::to_string(arguments[i].bytes));
  LaunchRunPtr run(new LaunchRun());
  run->module = module;
  run->entry = found;
  // Threads read the argument bytes through these data pointers, so the memory behind them has to
  // outlive the launch.
  run->arguments = arguments;
  // Tells block_sectors how many threads must end before a block's sectors are totalled.
  run->block_threads = block.x * block.y * block.z;
  return run;
}

void run_thread(void* launch_run) {
  LaunchRun& run = *static_cast<LaunchRun*>(launch_run);
  Thread t(run);
  const uint3 tid = thread_index();
  const dim3 bd = block_dim();
  // x runs fastest. In a block of 8 by 8 by 1, thread (3, 5, 0) has the linear index 43 and is
  // lane 11 of warp 1.
  const unsigned linear = tid.x + bd.x * (tid.y + bd.y * tid.z);
  t.warp = linear / 32;
  t.lane = linear % 32;
  const uint3 b = block_index();
  const dim3 g = grid_dim();
  // Numbers the blocks uniquely within the grid; the 64-bit factors keep a large grid from
  // wrapping in 32 bits.
  t.block_key = b.x + std::uint64_t{g.x} * (b.y + std::uint64_t{g.y} * b.z);
  const std::size_t registers = run.entry->registers.size() * sizeof(std::uint64_t),
                    params = run.entry->local_param_bytes, visits = run.entry->code.size() * sizeof(std::uint32_t),
                    in_flight = run.entry->registers.size();
  // alloca memory lasts until this function returns, so it must be taken here and not in a helper.
  // The destructor of t runs at the end but does not touch the buffers.
  auto* buffer = static_cast<unsigned char*>(__builtin_alloca(registers + params + visits + in_flight + 16));
  std::memset(buffer, 0, registers + params + visits + in_flight + 16);
  // The parts go from the strictest alignment to the loosest: 8-byte registers, 4-byte visit
  // counts, then plain bytes. The parameter area may start on a 4-byte boundary, which is why
  // parameter accesses use memcpy.
  t.r = reinterpret_cast<std::uint64_t*>(buffer);
  t.visits = reinterpret_cast<std::uint32_t*>(buffer + registers);
  t.params = buffer + registers + visits;
  t.in_flight = t.params + params;
  execute(t);
}

std::map<std::string, std::int64_t> counts(const LaunchRun& run) {
  // The lock needs a mutable mutex; the counts themselves are just read. A thread adds its counts
  // when it ends, and requests and sectors follow with the last thread of a block, so the totals
  // are complete once the threads are done.
  LaunchRun& r = const_cast<LaunchRun&>(run);
  const internal::InvisibleLock lock(r.mutex);
  return {
      {"memory", r.classes[static_cast<int>(Class::memory)]},
      {"arithmetic", r.classes[static_cast<int>(Class::arithmetic)]},
      {"conversion", r.classes[static_cast<int>(Class::conversion)]},
      {"special_function", r.classes[static_cast<int>(Class::special)]},
      {"control", r.classes[static_cast<int>(Class::control)]},
      {"synchronisation", r.classes[static_cast<int>(Class::synchronisation)]},
      {"global_load_bytes", r.load_bytes},
      {"global_store_bytes", r.store_bytes},
      {"global_requests", r.requests},
      {"global_sectors", r.sectors},
      {"global_rounds_max", r.rounds_max},
      {"global_rounds_total", r.rounds_total},
  };
}

}  // namespace ptx

// Affects later launches: a launch already prepared keeps its own module and entry, and run_thread
// does not consult the mode.
void set_execution(const Execution& execution) { ptx::set_mode(execution); }
Execution execution() { return ptx::mode(); }

}  // namespace hostgpu

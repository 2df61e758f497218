// The interpreter's form of a PTX module: entries of decoded instructions over numbered
// registers. Shared by the parser (parse.cpp) and the execution (execute.cpp) only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <hostgpu/device.h>

namespace hostgpu::ptx {

enum class Type : std::uint8_t {
  none, pred, b8, b16, b32, b64, u8, u16, u32, u64, s8, s16, s32, s64,
  f16, f16x2, bf16, bf16x2, f32, f64, e4m3x2, e5m2x2,
};

enum class Space : std::uint8_t { generic, global, shared, param, local, constant };

// Every instruction kind the interpreter executes.
enum class Op : std::uint8_t {
  mov, ld, st, cvta, cvt,
  add, sub, mul, mad, fma, div, rem, min, max, abs, neg, copysign,
  rcp, sqrt, rsqrt, ex2,
  and_, or_, xor_, not_, shl, shr, prmt, bfe, popc, clz, brev,
  setp, selp,
  bra, ret, exit, call, trap,
  bar, shfl, membar,
  cp_async,  // cp.async: a copy from global to shared memory, a commit or a wait
};

// The class an instruction is counted under.
enum class Class : std::uint8_t { memory, arithmetic, conversion, special, control, synchronisation };

// Modifier bits.
enum Modifier : std::uint32_t {
  kRn = 1u << 0, kRz = 1u << 1, kRm = 1u << 2, kRp = 1u << 3,
  kRni = 1u << 4, kRzi = 1u << 5, kRmi = 1u << 6, kRpi = 1u << 7,
  kFtz = 1u << 8, kSat = 1u << 9, kSatfinite = 1u << 10, kApprox = 1u << 11, kFull = 1u << 12,
  kLo = 1u << 13, kHi = 1u << 14, kWide = 1u << 15, kNc = 1u << 16, kUni = 1u << 17, kNaN = 1u << 18,
  kRelu = 1u << 19,
};

enum class Compare : std::uint8_t {
  eq, ne, lt, le, gt, ge, lo, ls, hi, hs, equ, neu, ltu, leu, gtu, geu, num, nan,
};
enum class BoolOp : std::uint8_t { none, and_, or_, xor_ };
enum class ShuffleMode : std::uint8_t { idx, up, down, bfly };
enum class AsyncStep : std::uint8_t { copy, commit_group, wait_group, wait_all };

struct Operand {
  enum Kind : std::uint8_t { kNone, kReg, kImm, kSpecial, kSymbol, kAddress, kVector, kLabel, kSink };
  Kind kind = kNone;
  bool negate = false;   // !%p
  int reg = -1;          // reg; address base register (-1: none)
  std::uint64_t imm = 0; // imm bits; address offset; special register id; symbol index
  int symbol = -1;       // address: base symbol (-1: none)
  std::vector<Operand> elements;  // vector
};

// Special registers.
enum Special : std::uint64_t {
  kTidX, kTidY, kTidZ, kNtidX, kNtidY, kNtidZ, kCtaidX, kCtaidY, kCtaidZ, kNctaidX, kNctaidY,
  kNctaidZ, kLaneid, kWarpsize,
};

struct Instruction {
  Op op;
  Class klass;
  Type type = Type::none;   // the instruction's (destination) type
  Type source = Type::none; // cvt: the source type
  Space space = Space::generic;
  std::uint32_t modifiers = 0;
  std::uint8_t vector = 1;  // ld/st .v2/.v4
  Compare compare = Compare::eq;
  BoolOp boolop = BoolOp::none;
  ShuffleMode mode = ShuffleMode::idx;
  AsyncStep async = AsyncStep::copy;  // cp.async: which of its forms
  int guard = -1;           // predicate register, -1: always
  bool guard_negated = false;
  int target = -1;          // bra: instruction index
  std::vector<Operand> operands;
  int line = 0;             // in the .ptx file
  int source_line = 0;      // the kernel source's line (.loc), 0 if unknown
  std::string text;         // as written, for messages
};

// A variable in a state space (shared or global), or a kernel parameter.
struct Symbol {
  std::string name;
  Space space = Space::global;
  std::size_t bytes = 0, alignment = 1;
  int param_index = -1;            // parameters: which one
  std::size_t param_offset = 0;    // local .param variables of call sequences: offset in the thread's buffer
  bool dynamic = false;            // `.extern .shared` (the launch's dynamic shared memory)
  std::unique_ptr<SharedSite> site;  // shared variables: the emulator's placement key
  std::unique_ptr<unsigned char[]> storage;  // global variables (string constants and the like)
};

struct Entry {
  std::string mangled, name;  // name: as the launch log writes it
  std::vector<Instruction> code;
  std::vector<Type> registers;     // type of each numbered register
  std::vector<std::size_t> parameter_bytes;
  std::size_t local_param_bytes = 0;  // call sequences' .param variables
  std::vector<std::string> unsupported;  // "line N: why", found while decoding
};

struct Module {
  std::string path;
  std::vector<std::unique_ptr<Symbol>> symbols;  // module and entry scope alike
  std::vector<std::unique_ptr<Entry>> entries;
};

// Parses the file; std::runtime_error for a file it cannot read or a statement it cannot split.
std::unique_ptr<Module> parse(const std::string& path);

std::size_t type_bytes(Type t);

}  // namespace hostgpu::ptx

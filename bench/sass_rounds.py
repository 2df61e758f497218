"""Dependent global-memory rounds of one thread of a launch, counted on the machine code.

The SASS `cuobjdump -sass` prints is followed for one thread of a launch: the integer and
predicate instructions whose inputs are known (thread and block ids, launch dimensions, kernel
parameters, constants) are evaluated, so loop trip counts and parameter-dependent branches
resolve; what a load brings back, and floating point, stay unknown. Rounds come from each
instruction's control bits, not from register dependences: a global load is issued with a write
scoreboard; an instruction whose wait mask names a scoreboard a global load of round r is still
outstanding on cannot issue before that load returns, so every global load after it is in round
r + 1 or later. A global load joins the round in flight (round = 1 + the latest round waited on)
unless something before it waited on an outstanding load. The kernel's rounds are the highest
round of any of its global loads.

API
    listing(text) -> {(mangled, arch): Kernel}        parse `cuobjdump -sass` output
    disassemble(library_or_cubin, arch=None) -> {(mangled, arch): Kernel}
    Launch(grid, block, params, thread=(0, 0, 0), block_index=(0, 0, 0)); Launch.from_log(entry)
        takes the grid, block and parameter bytes of an emulated build's launch-log entry
        params: the parameter buffer as bytes, or a list of (kind, value) with kind one of
        "ptr" (value None picks an aligned address), "i64", "u64", "i32", "u32", "f32", "i16",
        "u16", "i8", "u8", each at its natural alignment; pack(params) gives the bytes.
    rounds(code, launch, kernel=None, arch=None) -> Rounds
        code: a Kernel, or SASS text (then `kernel` names the function, a substring of its
        mangled or demangled name, and `arch` picks the architecture when the text has several).
    Rounds: .max_rounds (int, or None when unknown), .unknown (None, or why the count is not
        known), .loads (per global load issued: Load(round, address, opcode, waited)),
        .per_round() ({round: [Load]}), .paths (paths followed), .notes (what was assumed).
    rounds_over_threads(code, launch, threads=None) -> {thread: Rounds} and spread(results) ->
        (lowest, highest) over a sample of threads (first and last lane of every warp of the
        first and the last block).

    .venv/bin/python bench/sass_rounds.py LIBRARY --kernel NAME --arch sm_89 --grid 4 \
        --block 32,8 --param ptr --param i64:1024 [--thread 0,0,0] [--block-index 0,0,0] [--all]

Control bits. Since Volta each instruction is 128 bits; cuobjdump prints them as two 64-bit
words, the second holding the control code in its top 23 bits (bits 105-127 of the
instruction). This reading relies on the layout published in the reverse-engineering write-ups
of Volta and Turing (Jia, Maggioni, Smith, Scarpazza, "Dissecting the NVIDIA Volta GPU
Architecture via Microbenchmarking", arXiv:1804.06826, section 2.1, and the Turing follow-up
arXiv:1903.07486), which hold for Ampere, Ada and Hopper code as well; from the low bit up:
    stall cycles 4 bits (41-44 of the second word), yield 1 (45), write scoreboard 3 (46-48;
    7 = none), read scoreboard 3 (49-51; 7 = none), wait mask 6 (52-57, one bit per scoreboard),
    operand reuse 4 (58-61).
Stall and yield only pace issue; they are decoded and reported (the issue cycles of a path)
but do not decide rounds.

What counts as a round, and what does not:
- LDG, LD (generic: may be global), ATOM/ATOMG (a value comes back) and LDL (local memory lives
  in device memory) start or join a round. LDGSTS (cp.async) does too: its data lands in shared
  memory, and the thread waits for it through LDGDEPBAR and DEPBAR.LE (scoreboard SB0 unless
  the LDGDEPBAR names another), which is where its round is waited on.
- STG, RED, STS and STL return nothing a thread waits for (their read scoreboards release
  source registers only); LDS, LDSM and SHFL are on-chip; LDC and ULDC read the constant cache
  (a launch's parameters are cached after the first warp's miss): none of these is a round.
- A waited scoreboard is cleared: the wait mask waits for every operation on it. DEPBAR.LE SBk,
  n waits until at most n operations on SBk are outstanding (the oldest complete first).

Paths: a branch (or an EXIT, or a guarded global load) whose predicate is not known is followed
both ways; a path that reaches a branch target or a BSYNC in a state met before (the same
known values, scoreboards and rounds) has that state's future and is followed no further. When the paths give
different counts the result is unknown (with the lowest and the highest in .unknown). A path
into BPT.TRAP or a call to an external function (the device-side assertion's) is a failure path
and is left out, with a note. BRA.DIV (taken only when the warp has diverged) is taken as not
taken: the thread's warp is assumed whole and converged at a warp-collective. The thread is
alone: shuffles, votes and shared memory give unknown values.
"""

import argparse
import dataclasses
import functools
import os
import pathlib
import re
import struct
import subprocess
import sys

# one reading of a listing's headers and operands for both readers of the SASS
from sass import _ARCH, _FUNCTION, split_operands

MASK = 0xFFFFFFFF
NO_SCOREBOARD = 7
# Kernel parameters in constant bank 0: from 0x160 up to sm_8x, from 0x210 on sm_90.
PARAMETER_BASE = {"sm_7": 0x160, "sm_8": 0x160, "sm_9": 0x210}
MAX_STEPS = 2_000_000  # instructions over all paths
MAX_PATHS = 512

# an instruction with its encoding's first word, then the line of the second (control) word
_INSTRUCTION = re.compile(
    r"^\s*/\*([0-9a-f]{4,})\*/\s+(?:(@!?U?P(?:[0-7]|T))\s+)?([A-Z][A-Z0-9_.]*)\s*(.*?)\s*;"
    r"\s*/\*\s*0x([0-9a-f]{16})\s*\*/")
_HIGH_WORD = re.compile(r"^\s*/\*\s*0x([0-9a-f]{16})\s*\*/\s*$")


@dataclasses.dataclass(frozen=True)
class Control:
    stall: int
    yield_: int
    write: int  # scoreboard the instruction's result releases, 7: none
    read: int  # scoreboard its source registers release, 7: none
    wait: int  # mask of scoreboards waited on before it issues
    reuse: int

    @classmethod
    def from_word(cls, high):
        code = high >> 41
        return cls(stall=code & 0xF, yield_=(code >> 4) & 1, write=(code >> 5) & 7,
                   read=(code >> 8) & 7, wait=(code >> 11) & 0x3F, reuse=(code >> 17) & 0xF)

    def word(self, high):
        """`high` with this control code in its top 23 bits."""
        code = (self.stall | self.yield_ << 4 | self.write << 5 | self.read << 8 | self.wait << 11
                | self.reuse << 17)
        return (high & ((1 << 41) - 1)) | code << 41


@dataclasses.dataclass(frozen=True)
class Op:
    address: int
    guard: str  # "" or "@P0", "@!UP1", ...
    opcode: str  # with modifiers
    operands: tuple
    control: Control

    @functools.cached_property
    def parts(self):
        return self.opcode.split(".")

    @functools.cached_property
    def base(self):
        return self.parts[0]

    def __str__(self):
        return f"{self.guard + ' ' if self.guard else ''}{self.opcode} {', '.join(self.operands)}"


@dataclasses.dataclass
class Kernel:
    name: str
    arch: str
    ops: list

    def index_of(self, address):
        return self._index[address]

    def __post_init__(self):
        self._index = {op.address: i for i, op in enumerate(self.ops)}


def listing(text):
    """{(mangled kernel, arch): Kernel} from `cuobjdump -sass` (or `nvdisasm -hex`-like) output
    with the encodings printed as comments."""
    kernels, arch, current, pending = {}, None, None, None
    for line in text.splitlines():
        m = _ARCH.match(line)
        if m:
            arch = m.group(1)
            continue
        m = _FUNCTION.match(line)
        if m:
            current = Kernel(m.group(1), arch, [])
            kernels[(m.group(1), arch)] = current
            continue
        m = _INSTRUCTION.match(line)
        if m and current is not None:
            pending = m.groups()
            continue
        m = _HIGH_WORD.match(line)
        if m and pending is not None:
            address, guard, opcode, operands, _low = pending
            current.ops.append(Op(int(address, 16), guard or "", opcode, split_operands(operands),
                                  Control.from_word(int(m.group(1), 16))))
            pending = None
    for kernel in kernels.values():
        kernel.__post_init__()
    return kernels


def tool(name):
    """The pinned CUDA binary utility `name` (cuobjdump, nvdisasm) from the Python environment."""
    import sysconfig

    site = pathlib.Path(sysconfig.get_paths()["platlib"])
    found = sorted(site.glob(f"nvidia/**/bin/{name}"))
    if not found:
        raise FileNotFoundError(f"{name}: not in {site}/nvidia (the nvidia-cuda-* wheels)")
    return found[0]


def disassemble(library, arch=None):
    """{(mangled kernel, arch): Kernel} of a built module or cubin."""
    cuobjdump = tool("cuobjdump")
    env = dict(os.environ, PATH=f"{cuobjdump.parent}{os.pathsep}{os.environ.get('PATH', '')}")
    command = [str(cuobjdump), "-sass"] + (["-arch", arch] if arch else []) + [str(library)]
    result = subprocess.run(command, capture_output=True, text=True, check=True, env=env)
    found = listing(result.stdout)
    if arch and any(a is None for _, a in found):  # a listing that names no architecture
        found = {(name, arch): dataclasses.replace(k, arch=arch) for (name, _), k in found.items()}
        for k in found.values():
            k.__post_init__()
    return found


# ---- launches ----------------------------------------------------------------------------------

_KINDS = {"ptr": "Q", "i64": "q", "u64": "Q", "i32": "i", "u32": "I", "f32": "f", "i16": "h",
          "u16": "H", "i8": "b", "u8": "B"}


def pack(params):
    """The parameter buffer of (kind, value) parameters, each at its natural alignment; a "ptr"
    of value None gets a distinct 4 KiB-aligned address."""
    buffer = b""
    for index, (kind, value) in enumerate(params):
        fmt = _KINDS[kind]
        size = struct.calcsize(fmt)
        buffer += b"\0" * (-len(buffer) % size)
        if kind == "ptr" and value is None:
            value = 0x7F0000000000 + index * 0x10000000
        buffer += struct.pack("<" + fmt, value)
    return buffer


@dataclasses.dataclass(frozen=True)
class Launch:
    grid: tuple
    block: tuple
    params: object = b""  # bytes, or [(kind, value)]
    thread: tuple = (0, 0, 0)
    block_index: tuple = (0, 0, 0)

    @classmethod
    def from_log(cls, entry, **where):
        """The launch of an emulated build's launch-log entry (``hostgpu.launches(
        with_arguments=True)``): its grid, block and parameter bytes, each parameter at its
        natural alignment (8 for larger ones)."""
        buffer = b""
        for argument in entry["arguments"]:
            if isinstance(argument, str):  # hex, as JSON keeps it
                argument = bytes.fromhex(argument)
            size = len(argument)
            align = size if size in (1, 2, 4, 8) else 8
            buffer += b"\0" * (-len(buffer) % align) + bytes(argument)
        return cls(tuple(entry["grid"]), tuple(entry["block"]), buffer, **where)

    def buffer(self):
        return self.params if isinstance(self.params, (bytes, bytearray)) else pack(self.params)


def _dims(value):
    value = tuple(value) if isinstance(value, (tuple, list)) else (value,)
    return value + (1,) * (3 - len(value))


# ---- one thread's state ------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Load:
    round: int
    address: int
    opcode: str
    waited: tuple  # (address of the instruction that waited, scoreboard) that set its round, or ()


@dataclasses.dataclass
class Rounds:
    max_rounds: object  # int, or None when unknown
    unknown: object  # None, or the reason
    loads: list
    paths: int
    notes: list
    issue_cycles: int = 0

    def per_round(self):
        out = {}
        for load in self.loads:
            out.setdefault(load.round, []).append(load)
        return out

    def describe(self):
        lines = [f"rounds: {self.max_rounds if self.unknown is None else 'unknown'}"
                 + (f" ({self.unknown})" if self.unknown else "")
                 + f"; {self.paths} path(s); {self.issue_cycles} issue cycles (stall counts)"]
        for r, loads in sorted(self.per_round().items()):
            first = loads[0]
            why = (f", after the wait at {first.waited[0]:#06x} on SB{first.waited[1]}"
                   if first.waited else "")
            lines.append(f"  round {r}: {len(loads)} load(s) at "
                         + " ".join(f"{x.address:#06x}" for x in loads[:12])
                         + (" ..." if len(loads) > 12 else "") + why)
        lines += [f"  note: {n}" for n in self.notes]
        return "\n".join(lines)


class Unknown(Exception):
    pass


class _State:
    __slots__ = ("pc", "regs", "partial", "preds", "calls", "floor", "boards", "group", "loads", "cycles",
                 "waited", "stores")

    def __init__(self):
        self.pc = 0
        self.regs = {}  # "R4", "UR6" -> int (absent: unknown)
        self.partial = {}  # registers with some bits known: name -> (known mask, bits)
        self.preds = {}  # "P0", "UP1" -> bool (absent: unknown)
        self.calls = ()
        self.floor = 0  # the latest round waited on
        self.waited = ()
        self.boards = ((),) * 6  # per scoreboard: rounds of the operations outstanding on it
        self.group = 0  # the latest round of the cp.async group not yet committed
        self.loads = []
        self.cycles = 0
        self.stores = 0  # global stores and atomics issued

    def copy(self):
        s = _State()
        s.pc, s.regs, s.preds, s.calls = self.pc, dict(self.regs), dict(self.preds), self.calls
        s.partial = dict(self.partial)
        s.floor, s.waited, s.boards, s.group = self.floor, self.waited, self.boards, self.group
        s.loads, s.cycles, s.stores = list(self.loads), self.cycles, self.stores
        return s

    def key(self):
        return (self.pc, self.calls, self.floor, self.boards, self.group,
                frozenset(self.regs.items()), frozenset(self.partial.items()),
                frozenset(self.preds.items()),
                max((x.round for x in self.loads), default=0), self.stores > 0)


_REGISTER = re.compile(r"^([-~!]?)\|?(U?R(?:\d+|Z))\|?((?:\.\w+)*)$")
_CONSTANT = re.compile(r"^([-~]?)\|?c\[(0x[0-9a-f]+)\]\[(?:(U?R\d+|URZ|RZ)(?:\s*\+\s*)?)?(-?0x[0-9a-f]+)?\]\|?((?:\.\w+)*)$")
_IMMEDIATE = re.compile(r"^(-?)(0x[0-9a-f]+|\d+)$")


class _Thread:
    """Evaluates one thread's instructions over a _State."""

    def __init__(self, kernel, launch):
        self.kernel = kernel
        self.grid, self.block = _dims(launch.grid), _dims(launch.block)
        self.tid, self.ctaid = _dims(launch.thread), _dims(launch.block_index)
        for name, index, dims in (("thread", self.tid, self.block), ("block_index", self.ctaid, self.grid)):
            if any(not 0 <= i < d for i, d in zip(index, dims)):
                raise ValueError(f"{name} {index} outside {dims}")
        arch = kernel.arch or "sm_89"
        self.parameter_base = PARAMETER_BASE.get(arch[:4], 0x210)
        self.bank = {}
        for offset, value in enumerate(self.block + self.grid):
            self.bank[4 * offset] = value
        for offset, byte in enumerate(launch.buffer()):
            self.bank.setdefault(("byte", self.parameter_base + offset), byte)
        self.parameter_bytes = len(launch.buffer())

    # -- operand values
    def constant(self, bank, offset, size=4):
        if bank != 0:
            return None
        if offset < 0x18 and size == 4 and offset % 4 == 0:
            return self.bank.get(offset)
        base = self.parameter_base
        if base <= offset and offset + size <= base + self.parameter_bytes:
            return int.from_bytes(bytes(self.bank[("byte", offset + k)] for k in range(size)), "little")
        return None

    def reg(self, s, name, pair=False):
        if name in ("RZ", "URZ"):
            return 0
        if pair:
            lo, hi = s.regs.get(name), s.regs.get(_next(name))
            return None if lo is None or hi is None else lo | hi << 32
        return s.regs.get(name)

    def value(self, s, operand, pair=False):
        """An operand's value (64 bits where pair), None when unknown."""
        kind, *rest = _decode(operand)
        if kind == "reg":
            sign, name = rest
            v = self.reg(s, name, pair)
            return None if v is None else _apply_sign(sign, v, pair)
        if kind == "imm":
            v = rest[0]
            return v & (2 ** 64 - 1 if pair else MASK)
        if kind == "const":
            sign, bank, index, base = rest
            if index:
                i = self.reg(s, index)
                if i is None:
                    return None
                base += i
            v = self.constant(bank, base, 8 if pair else 4)
            return None if v is None else _apply_sign(sign, v, pair)
        return None

    def pred(self, s, operand):
        operand = operand.strip()
        negate = operand.startswith("!")
        name = operand.lstrip("!")
        if name in ("PT", "UPT"):
            v = True
        else:
            v = s.preds.get(name)
        if v is None:
            return None
        return v != negate


@functools.lru_cache(maxsize=None)
def _decode(operand):
    """("reg", sign, name), ("imm", value), ("const", sign, bank, index register, offset) or
    ("other",) for an operand as printed."""
    operand = operand.strip()
    m = _REGISTER.match(operand)
    if m:
        return "reg", m.group(1), m.group(2)
    m = _IMMEDIATE.match(operand)
    if m:
        v = int(m.group(2), 0)
        return "imm", -v if m.group(1) else v
    m = _CONSTANT.match(operand)
    if m:
        sign, bank, index, offset, _ = m.groups()
        return "const", sign, int(bank, 0), index, int(offset, 0) if offset else 0
    return ("other",)


@functools.lru_cache(maxsize=None)
def _pred_operand(text):
    return re.fullmatch(r"!?U?P(?:[0-7]|T)", text.strip()) is not None


def _next(name):
    prefix = "UR" if name.startswith("UR") else "R"
    return f"{prefix}{int(name[len(prefix):]) + 1}"


def _apply_sign(sign, v, pair=False):
    mask = 2 ** 64 - 1 if pair else MASK
    if sign == "-":
        return -v & mask
    if sign == "~" or sign == "!":
        return ~v & mask
    return v


def _signed(v, bits=32):
    return v - (1 << bits) if v >> (bits - 1) & 1 else v


def _destinations(op):
    """Registers an instruction writes that this reader does not evaluate (to forget)."""
    if not op.operands:
        return []
    first = op.operands[0].strip()
    m = _REGISTER.match(first)
    if not m or m.group(2) in ("RZ", "URZ"):
        return []
    name = m.group(2)
    parts = op.opcode.split(".")
    count = 1
    if "128" in parts:
        count = 4
    elif "64" in parts or "WIDE" in parts or op.base in ("DADD", "DMUL", "DFMA", "CS2R", "F2F.F64"):
        count = 2
    names, current = [name], name
    for _ in range(count - 1):
        current = _next(current)
        names.append(current)
    return names


@functools.lru_cache(maxsize=None)
def _written_names(opcode, operands):
    op = Op(0, "", opcode, operands, None)
    regs = _destinations(op)
    if op.base == "IMAD" and "WIDE" not in op.parts and regs:
        regs = regs[:1]
    if regs and len(regs) == 1 and any(p in op.parts for p in ("WIDE", "64")):
        regs.append(_next(regs[0]))
    preds = [x.strip().lstrip("!") for x in operands if _pred_operand(x)]
    if op.base in ("R2P", "UR2P"):
        preds += [f"P{i}" for i in range(7)]
    return tuple(regs), tuple(preds)


def _written(op):
    """Registers and predicates an instruction may write (for one whose guard is unknown)."""
    return _written_names(op.opcode, op.operands)


_STORES = {"STG", "ST", "STS", "STL", "RED", "REDG", "BAR", "BRA", "EXIT", "BSSY", "BSYNC",
           "BREAK", "WARPSYNC", "NOP", "CALL", "RET", "DEPBAR", "LDGDEPBAR", "MEMBAR", "ERRBAR",
           "CCTL", "BPT", "ENDCOLLECTIVE", "YIELD", "FENCE", "ARRIVES", "SYNCS", "UCGABAR_ARV",
           "UCGABAR_WAIT", "ELECT"}
_GLOBAL_LOADS = {"LDG", "LD", "ATOM", "ATOMG", "LDL"}
_PREDICATE_WRITERS = {"ISETP", "FSETP", "HSETP2", "DSETP", "PLOP3", "VOTE", "VOTEU", "FCHK",
                      "R2P", "PSETP", "UISETP", "UPLOP3"}


def _compare(kind, a, b):
    return {"EQ": a == b, "NE": a != b, "LT": a < b, "LE": a <= b, "GT": a > b,
            "GE": a >= b}.get(kind)


def _combine(bop, x, y):
    if bop == "AND":
        return x and y
    if bop == "OR":
        return x or y
    return x != y


def _lut3(lut, a, b, c, mask=MASK):
    r = 0
    for i in range(8):
        if lut >> i & 1:
            r |= ((a if i & 4 else ~a) & (b if i & 2 else ~b) & (c if i & 1 else ~c)) & mask
    return r


class _Evaluator(_Thread):
    def set(self, s, name, v):
        if name in ("RZ", "URZ"):
            return
        s.partial.pop(name, None)
        if v is None:
            s.regs.pop(name, None)
        else:
            s.regs[name] = v & MASK

    def set_pair(self, s, name, v):
        if v is None:
            self.set(s, name, None)
            self.set(s, _next(name), None)
        else:
            self.set(s, name, v & MASK)
            self.set(s, _next(name), v >> 32 & MASK)

    def set_pred(self, s, name, v):
        name = name.strip()
        if name in ("PT", "UPT"):
            return
        if v is None:
            s.preds.pop(name, None)
        else:
            s.preds[name] = bool(v)

    def forget(self, s, op):
        for name in _destinations(op):
            self.set(s, name, None)
        if op.base.lstrip("U") in {x.lstrip("U") for x in _PREDICATE_WRITERS} or op.base in ("LOP3", "IADD3", "LEA", "ULOP3", "UIADD3", "ULEA"):
            for operand in op.operands:
                if _pred_operand(operand) and not operand.startswith("!"):
                    self.set_pred(s, operand, None)
                    break
        if op.base in ("ISETP", "FSETP", "UISETP", "DSETP", "HSETP2", "PLOP3", "UPLOP3"):
            for operand in op.operands[:2]:
                self.set_pred(s, operand, None)
        if op.base in ("R2P", "VOTE", "VOTEU", "FCHK"):
            for operand in op.operands:
                if _pred_operand(operand):
                    self.set_pred(s, operand, None)
            if op.base == "R2P":
                for i in range(7):
                    self.set_pred(s, f"P{i}", None)

    def execute(self, s, op):
        """Evaluates an instruction whose guard holds; unknown results are forgotten."""
        base = op.base
        opcode = op.opcode
        if base.startswith("U") and base not in ("UMOV",):
            core = base[1:]
        else:
            core = {"UMOV": "MOV"}.get(base, base)
        handler = getattr(self, "op_" + core, None)
        if handler is None or handler(s, op, op.parts) is False:
            self.forget(s, op)

    # -- handlers return False when they do not evaluate the instruction
    def op_MOV(self, s, op, parts):
        self.set(s, op.operands[0], self.value(s, op.operands[1]))

    def op_LDC(self, s, op, parts):
        if "64" in parts:
            self.set_pair(s, op.operands[0], self.value(s, op.operands[1], pair=True))
        elif any(p in parts for p in ("U8", "S8", "U16", "S16")):
            return False
        else:
            self.set(s, op.operands[0], self.value(s, op.operands[1]))

    def op_S2R(self, s, op, parts):
        special = op.operands[1]
        table = {"SR_TID.X": self.tid[0], "SR_TID.Y": self.tid[1], "SR_TID.Z": self.tid[2],
                 "SR_CTAID.X": self.ctaid[0], "SR_CTAID.Y": self.ctaid[1],
                 "SR_CTAID.Z": self.ctaid[2], "SR_LANEID": self._linear() % 32,
                 "SR_VIRTUALSMID": None}
        lane = self._linear() % 32
        table.update({"SR_LTMASK": (1 << lane) - 1, "SR_LEMASK": (1 << (lane + 1)) - 1,
                      "SR_EQMASK": 1 << lane, "SR_GTMASK": ~((1 << (lane + 1)) - 1) & MASK,
                      "SR_GEMASK": ~((1 << lane) - 1) & MASK})
        self.set(s, op.operands[0], table.get(special))

    def _linear(self):
        return self.tid[0] + self.block[0] * (self.tid[1] + self.block[1] * self.tid[2])

    def op_CS2R(self, s, op, parts):
        if op.operands[1] == "SRZ":
            (self.set_pair if "32" not in parts else self.set)(s, op.operands[0], 0)
        else:
            return False

    def op_R2UR(self, s, op, parts):
        self.set(s, op.operands[0], self.value(s, op.operands[1]))

    @staticmethod
    def _carry_form(op):
        """(destination, carry-out predicates, three sources, carry-in predicates) of an
        IMAD or IADD3."""
        o = list(op.operands)
        dest = o.pop(0)
        outs = []
        while o and _pred_operand(o[0]) and len(o) > 3:
            outs.append(o.pop(0))
        return dest, outs, o[:3], o[3:]

    def _carry_in(self, s, carries):
        """The sum of the carry-in predicates, None if any is unknown."""
        total = 0
        for c in carries:
            v = self.pred(s, c)
            if v is None:
                return None
            total += int(v)
        return total

    def _unknown(self, s, dest, outs, wide=False):
        (self.set_pair if wide else self.set)(s, dest, None)
        for p in outs:
            self.set_pred(s, p, None)

    def op_IMAD(self, s, op, parts):
        dest, outs, sources, carries = self._carry_form(op)
        wide = "WIDE" in parts
        carry_in = self._carry_in(s, carries) if "X" in parts else 0
        a, b = self.value(s, sources[0]), self.value(s, sources[1])
        c = self.value(s, sources[2], pair=wide)
        if "MOV" in parts:
            self.set(s, dest, c)
            return
        if None in (a, b, c, carry_in):
            self._unknown(s, dest, outs, wide)
            return
        if "U32" not in parts:
            a, b = _signed(a), _signed(b)
        if "HI" in parts:
            total = ((a * b) >> 32 & MASK) + c + carry_in
            width = 32
        else:
            total = (a * b) % (1 << 64 if wide else 1 << 32) + c + carry_in
            width = 64 if wide else 32
        if wide:
            self.set_pair(s, dest, total & (2 ** 64 - 1))
        else:
            self.set(s, dest, total)
        for p in outs:
            self.set_pred(s, p, total >> width != 0)

    def op_IMUL(self, s, op, parts):
        return False

    def op_VIADD(self, s, op, parts):
        a, b = self.value(s, op.operands[1]), self.value(s, op.operands[2])
        self.set(s, op.operands[0], None if None in (a, b) else a + b)

    def op_IADD3(self, s, op, parts):
        dest, outs, sources, carries = self._carry_form(op)
        extended = "X" in parts
        values = []
        for x in sources:
            x = x.strip()
            if _decode(x)[0] == "imm":  # an immediate is its bits, printed signed
                values.append(self.value(s, x))
            elif extended and x.startswith(("-", "~")):
                v = self.value(s, x.lstrip("-~"))
                values.append(None if v is None else ~v & MASK)
            elif x.startswith("-"):
                v = self.value(s, x[1:])
                values.append(None if v is None else (~v & MASK) + 1)
            else:
                values.append(self.value(s, x))
        carry_in = self._carry_in(s, carries) if extended else 0
        if None in values or carry_in is None:
            self._unknown(s, dest, outs)
            return
        total = sum(values) + carry_in
        self.set(s, dest, total)
        carry = total >> 32
        for k, p in enumerate(outs):
            self.set_pred(s, p, carry >= k + 1)

    def op_LEA(self, s, op, parts):
        o = list(op.operands)
        dest = o.pop(0)
        out = o.pop(0) if o and _pred_operand(o[0]) else None
        carry_in = self._carry_in(s, [o.pop()]) if "X" in parts else 0
        if "HI" in parts:
            if "SX32" in parts:  # the high word is a's sign
                a, b, shift = (self.value(s, x) for x in o[:3])
                c = None if a is None else (MASK if a >> 31 else 0)
            else:
                a, b, c, shift = (self.value(s, x) for x in o[:4])
            if None in (a, b, c, shift, carry_in):
                self._unknown(s, dest, [out] if out else [])
                return
            total = ((((c << 32) | a) << (shift & 63)) >> 32 & MASK) + b + carry_in
        else:
            a, b, shift = (self.value(s, x) for x in o[:3])
            if None in (a, b, shift, carry_in):
                self._unknown(s, dest, [out] if out else [])
                return
            total = ((a << (shift & 31)) & MASK) + b + carry_in
        self.set(s, dest, total)
        if out:
            self.set_pred(s, out, total >> 32 != 0)

    def op_SHF(self, s, op, parts):
        o = op.operands
        lo, shift, hi = (self.value(s, x) for x in o[1:4])
        if None in (lo, shift, hi):
            self.set(s, o[0], None)
            return
        wide = "U64" in parts or "S64" in parts
        arithmetic = "S32" in parts or "S64" in parts
        shift = min(shift & 0x7F if "W" not in parts else shift & 31, 32 if not wide else 64)
        value = (hi << 32) | lo
        if "L" in parts:
            shifted = value << shift
        else:
            if arithmetic:
                value = _signed(value, 64)
            shifted = value >> shift
        self.set(s, o[0], (shifted >> 32 if "HI" in parts else shifted) & MASK)

    def bits(self, s, operand):
        """(known mask, bits) of an operand: bit masks are built in registers one bit at a time."""
        v = self.value(s, operand)
        if v is not None:
            return MASK, v
        m = _REGISTER.match(operand.strip())
        if m and m.group(2) in s.partial:
            known, bits = s.partial[m.group(2)]
            if m.group(1) == "~" or m.group(1) == "!":
                return known, ~bits & known
            if not m.group(1):
                return known, bits
        return 0, 0

    def op_LOP3(self, s, op, parts):
        o = list(op.operands)
        out = None
        if _pred_operand(o[0]):
            out = o.pop(0)
        dest = o.pop(0)
        if o and _pred_operand(o[0]):
            out = o.pop(0)
        lut = self.value(s, o[3])
        inputs = [self.bits(s, x) for x in o[:3]]
        if lut is None:
            self.set(s, dest, None)
            if out:
                self.set_pred(s, out, None)
            return
        # every unknown bit of each input all 0 or all 1: a bit of the result that comes out the
        # same every way does not depend on them
        results = []
        for choice in range(8):
            a, b, c = ((bits | (~known & MASK if choice >> k & 1 else 0))
                       for k, (known, bits) in enumerate(inputs))
            results.append(_lut3(lut, a, b, c))
        agree = MASK
        for r in results[1:]:
            agree &= ~(r ^ results[0])
        r = results[0] & agree
        if agree == MASK:
            self.set(s, dest, r)
        else:
            self.set(s, dest, None)
            if agree and dest not in ("RZ", "URZ"):
                s.partial[dest] = (agree, r)
        if out:
            # the predicate input (!PT: false) is or-ed in: a 64-bit test is two LOP3s
            pin = self.pred(s, o[4]) if len(o) > 4 and _pred_operand(o[4]) else False
            nonzero = True if r else (False if agree == MASK else None)
            self.set_pred(s, out, True if nonzero or pin else (None if None in (nonzero, pin) else False))

    def op_PLOP3(self, s, op, parts):
        o = op.operands
        a, b, c = (self.pred(s, x) for x in o[2:5])
        lut = self.value(s, o[5])
        if None in (a, b, c, lut):
            self.set_pred(s, o[0], None)
            self.set_pred(s, o[1], None)
            return
        r = _lut3(lut, int(a), int(b), int(c), 1)
        self.set_pred(s, o[0], r)
        lut2 = self.value(s, o[6]) if len(o) > 6 else 0
        self.set_pred(s, o[1], _lut3(lut2, int(a), int(b), int(c), 1))

    def op_ISETP(self, s, op, parts):
        o = op.operands
        kind = next(p for p in parts if p in ("EQ", "NE", "LT", "LE", "GT", "GE"))
        bop = next((p for p in parts if p in ("AND", "OR", "XOR")), "AND")
        unsigned = "U32" in parts
        a, b = self.value(s, o[2]), self.value(s, o[3])
        c = self.pred(s, o[4])
        if "EX" in parts:
            low = self.pred(s, o[5])
            if None in (a, b, low):
                result = None
            else:
                if not unsigned:
                    a, b = _signed(a), _signed(b)
                if a == b:
                    result = {"EQ": low, "NE": low, "LT": low, "LE": low, "GT": low, "GE": low}[kind]
                else:
                    result = _compare(kind, a, b)
        else:
            if None in (a, b):
                result = None
            else:
                if not unsigned:
                    a, b = _signed(a), _signed(b)
                result = _compare(kind, a, b)
        if result is None or c is None:
            self.set_pred(s, o[0], None)
            self.set_pred(s, o[1], None)
            return
        self.set_pred(s, o[0], _combine(bop, result, c))
        self.set_pred(s, o[1], _combine(bop, not result, c))

    def op_SEL(self, s, op, parts):
        o = op.operands
        p = self.pred(s, o[3])
        if p is None:
            a, b = self.value(s, o[1]), self.value(s, o[2])
            self.set(s, o[0], a if a == b else None)
        else:
            self.set(s, o[0], self.value(s, o[1] if p else o[2]))

    def _minmax(self, s, op, parts):
        o = op.operands
        a, b, p = self.value(s, o[1]), self.value(s, o[2]), self.pred(s, o[3])
        if None in (a, b, p):
            self.set(s, o[0], None)
            return
        if "U32" not in parts:
            a, b = _signed(a), _signed(b)
        self.set(s, o[0], (min(a, b) if p else max(a, b)) & MASK)

    op_IMNMX = _minmax
    op_VIMNMX = _minmax

    def op_IABS(self, s, op, parts):
        a = self.value(s, op.operands[1])
        self.set(s, op.operands[0], None if a is None else abs(_signed(a)))

    def op_POPC(self, s, op, parts):
        a = self.value(s, op.operands[1])
        self.set(s, op.operands[0], None if a is None else bin(a).count("1"))

    def op_FLO(self, s, op, parts):
        a = self.value(s, op.operands[-1])
        if a is None or "U32" not in parts or "SH" in parts:
            return False
        self.set(s, op.operands[0], a.bit_length() - 1 if a else MASK)

    def op_PRMT(self, s, op, parts):
        o = op.operands
        a, sel, b = (self.value(s, x) for x in o[1:4])
        if None in (a, sel, b) or len(parts) > 1:
            return False
        source = (b << 32 | a).to_bytes(8, "little")
        out = 0
        for k in range(4):
            nibble = sel >> (4 * k) & 0xF
            byte = source[nibble & 7]
            if nibble & 8:
                byte = 0xFF if byte & 0x80 else 0
            out |= byte << (8 * k)
        self.set(s, o[0], out)

    def op_P2R(self, s, op, parts):
        o = op.operands
        if o[1] != "PR":
            return False
        base, mask = self.value(s, o[2]), self.value(s, o[3])
        if None in (base, mask):
            self.set(s, o[0], None)
            return
        out = base & ~mask & MASK
        for i in range(7):
            if mask >> i & 1:
                v = s.preds.get(f"P{i}")
                if v is None:
                    self.set(s, o[0], None)
                    return
                out |= int(v) << i
        self.set(s, o[0], out)

    def op_R2P(self, s, op, parts):
        o = op.operands
        if o[0] != "PR":
            return False
        v, mask = self.value(s, o[1]), self.value(s, o[2])
        shift = 8 if "B1" in parts else 16 if "B2" in parts else 24 if "B3" in parts else 0
        for i in range(7):
            if mask is None or mask >> i & 1:
                self.set_pred(s, f"P{i}", None if v is None else v >> (i + shift) & 1)

    def op_HFMA2(self, s, op, parts):
        """HFMA2 -RZ, RZ, hi, lo: how ptxas writes a 32-bit constant (two halves)."""
        o = op.operands
        if len(o) != 5 or o[1] != "-RZ" or o[2] != "RZ":
            return False
        try:
            hi, lo = (struct.unpack("<H", struct.pack("<e", float(x)))[0] for x in o[3:5])
        except (ValueError, OverflowError, struct.error):
            return False
        self.set(s, o[0], hi << 16 | lo)

    def op_SGXT(self, s, op, parts):
        a, bits = self.value(s, op.operands[1]), self.value(s, op.operands[2])
        if None in (a, bits):
            self.set(s, op.operands[0], None)
            return
        bits = max(1, min(bits, 32))
        v = a & ((1 << bits) - 1)
        if "U32" not in parts and v >> (bits - 1) & 1:
            v -= 1 << bits
        self.set(s, op.operands[0], v)

    def op_BMSK(self, s, op, parts):
        pos, width = self.value(s, op.operands[1]), self.value(s, op.operands[2])
        if None in (pos, width):
            self.set(s, op.operands[0], None)
            return
        self.set(s, op.operands[0], ((1 << min(width, 32)) - 1) << (pos & 31))


# ---- following the paths -----------------------------------------------------------------------

def _branch_target(op):
    for operand in reversed(op.operands):
        m = re.fullmatch(r"`?\(?(0x[0-9a-f]+)\)?", operand.strip())
        if m:
            return int(m.group(1), 16)
    return None


def _is_global_load(op):
    return op.base in _GLOBAL_LOADS or op.base == "LDGSTS"


def rounds(code, launch, kernel=None, arch=None):
    """Rounds of one thread of `launch` over `code` (a Kernel, or SASS text with `kernel` naming
    the function and `arch` the architecture)."""
    if isinstance(code, str):
        code = pick(listing(code), kernel, arch)
    machine = _Evaluator(code, launch)
    ops = code.ops
    start = _State()
    work, seen, finished, failures, notes = [start], set(), [], [], []
    steps, paths, forks, merged = 0, 1, {}, 0
    while work:
        s = work.pop()
        while True:
            if steps > MAX_STEPS:
                return Rounds(None, f"more than {MAX_STEPS} instructions followed", s.loads, paths, notes)
            if s.pc >= len(ops):
                finished.append(s)
                break
            op = ops[s.pc]
            steps += 1
            outcome = _step(machine, s, op, notes)
            if outcome is None:
                s.pc += 1
                if op.base == "BSYNC" and len(work) + paths > 1:
                    k = s.key()
                    if k in seen:
                        merged += 1
                        break
                    seen.add(k)
                continue
            kind, payload = outcome
            if kind == "end":
                finished.append(s)
                break
            if kind == "fail":
                failures.append((op, payload))
                break
            if kind == "jump":
                s.pc = payload
                # paths meet again at branch targets: a state met before has the same future
                k = s.key()
                if k in seen:
                    merged += 1
                    break
                seen.add(k)
                continue
            if kind == "fork":  # payload: [states]
                paths += len(payload) - 1
                forks[op.address] = forks.get(op.address, 0) + 1
                if paths > MAX_PATHS:
                    where = ", ".join(f"{a:#06x} {ops[code.index_of(a)]}" for a, _ in
                                      sorted(forks.items(), key=lambda kv: -kv[1])[:3])
                    return Rounds(None, f"more than {MAX_PATHS} paths (data-dependent branches: "
                                  f"{where})", s.loads, paths, notes)
                for other in payload[1:]:
                    k = other.key()
                    if k not in seen:
                        seen.add(k)
                        work.append(other)
                s = payload[0]
                continue
    for op, why in failures[:1]:
        notes.append(f"left out: {len(failures)} failure path(s), e.g. at {op.address:#06x} "
                     f"{op} ({why})")
    if not finished:
        return Rounds(None, "every path ends in a failure path", [], paths, notes)
    # A path on which the thread stores nothing, where another stores, is an early exit on
    # loaded data (an index out of range): not the path of a launch doing its work.
    idle = [f for f in finished if not f.stores]
    if idle and len(idle) < len(finished):
        notes.append(f"left out: {len(idle)} path(s) that exit on loaded data without storing")
        finished = [f for f in finished if f.stores]
    counts = sorted({max((x.round for x in f.loads), default=0) for f in finished})
    best = max(finished, key=lambda f: (max((x.round for x in f.loads), default=0), f.cycles))
    if len(counts) > 1:
        return Rounds(None, f"data-dependent branch decides: {counts[0]} to {counts[-1]} rounds",
                      best.loads, paths, notes, best.cycles)
    return Rounds(counts[0], None, best.loads, paths, notes, best.cycles)


def _wait(s, op, mask, limit=None, board=None):
    """Applies a wait: on every scoreboard of `mask` fully, or on `board` until at most `limit`
    operations remain outstanding."""
    boards = list(s.boards)
    targets = [(b, 0) for b in range(6) if mask >> b & 1]
    if board is not None:
        targets.append((board, limit))
    for b, keep in targets:
        queue = boards[b]
        done, boards[b] = queue[: max(0, len(queue) - keep)], queue[max(0, len(queue) - keep):]
        latest = max(done, default=0)
        if latest > s.floor:
            s.floor = latest
            s.waited = (op.address, b)
    s.boards = tuple(boards)


def _issue(s, board, round_):
    if board == NO_SCOREBOARD:
        return
    boards = list(s.boards)
    boards[board] = boards[board] + (round_,)
    s.boards = tuple(boards)


def _step(machine, s, op, notes):
    """One instruction. Returns None to go on, or (kind, payload)."""
    control = op.control
    _wait(s, op, control.wait)
    s.cycles += control.stall
    base = op.base
    if base == "DEPBAR":
        m = re.match(r"SB(\d)", op.operands[0]) if op.operands else None
        limit = machine.value(s, op.operands[1]) if len(op.operands) > 1 else 0
        if m:
            _wait(s, op, 0, limit or 0, int(m.group(1)))
        for extra in op.operands[2:]:
            for b in re.findall(r"\d", extra):
                _wait(s, op, 1 << int(b))
    guard = True
    if op.guard:
        guard = machine.pred(s, op.guard[1:])
    if guard is None:
        if base in ("BRA", "EXIT", "CALL", "RET", "BPT") or _is_global_load(op):
            taken, skipped = s.copy(), s
            taken.preds[op.guard[1:].lstrip("!")] = not op.guard[1:].startswith("!")
            skipped.preds[op.guard[1:].lstrip("!")] = op.guard[1:].startswith("!")
            skipped.pc += 1
            return "fork", [taken, skipped]
        # an instruction that may or may not run: keep what both outcomes agree on
        regs, preds = _written(op)
        before = [(n, s.regs.get(n), s.partial.get(n)) for n in regs]
        before_preds = [(n, s.preds.get(n)) for n in preds]
        machine.execute(s, op)
        for name, value, partial in before:
            if s.regs.get(name) != value or s.partial.get(name) != partial:
                s.regs.pop(name, None)
                s.partial.pop(name, None)
        for name, value in before_preds:
            if s.preds.get(name) != value:
                s.preds.pop(name, None)
        _issue(s, control.write, 0)
        return None
    if not guard:
        return None
    if _is_global_load(op):
        round_ = s.floor + 1
        s.loads.append(Load(round_, op.address, op.opcode, s.waited if s.floor else ()))
        if base in ("ATOM", "ATOMG"):
            s.stores += 1
        machine.forget(s, op)
        if base == "LDGSTS":
            s.group = max(s.group, round_)
            _issue(s, control.write, 0)
        else:
            _issue(s, control.write, round_)
        return None
    if base == "LDGDEPBAR":
        _issue(s, control.write if control.write != NO_SCOREBOARD else 0, s.group)
        s.group = 0
        return None
    if base == "BRA":
        if "DIV" in op.opcode.split("."):
            if "BRA.DIV: the warp is taken as converged (not taken)" not in notes:
                notes.append("BRA.DIV: the warp is taken as converged (not taken)")
            return None
        target = _branch_target(op)
        condition = [x for x in op.operands if _pred_operand(x)]
        if condition:
            c = machine.pred(s, condition[0])
            if c is None:
                taken, skipped = s.copy(), s
                name = condition[0].lstrip("!")
                taken.preds[name] = not condition[0].startswith("!")
                skipped.preds[name] = condition[0].startswith("!")
                taken.pc = machine.kernel.index_of(target)
                skipped.pc += 1
                return "fork", [taken, skipped]
            if not c:
                return None
        return "jump", machine.kernel.index_of(target)
    if base == "EXIT":
        return "end", None
    if base == "BPT":
        return "fail", "trap"
    if base == "CALL":
        if "ABS" in op.opcode.split("."):
            return "fail", "call to an external function"
        target = _branch_target(op)
        s.calls = s.calls + (s.pc + 1,)
        return "jump", machine.kernel.index_of(target)
    if base == "RET":
        if not s.calls:
            return "end", None
        back = s.calls[-1]
        s.calls = s.calls[:-1]
        return "jump", back
    if base in _STORES:
        if base in ("STG", "ST", "RED", "REDG"):
            s.stores += 1
        _issue(s, control.write, 0)
        return None
    machine.execute(s, op)
    _issue(s, control.write, 0)
    return None


# ---- many threads --------------------------------------------------------------------------------

def sample_threads(launch):
    """The first and the last lane of every warp of the first and the last block."""
    block, grid = _dims(launch.block), _dims(launch.grid)
    count = block[0] * block[1] * block[2]
    linear = sorted({i for w in range(0, count, 32) for i in (w, min(w + 31, count - 1))})
    last_block = (grid[0] - 1, grid[1] - 1, grid[2] - 1)
    out = []
    for b in sorted({(0, 0, 0), last_block}):
        for i in linear:
            out.append((b, (i % block[0], i // block[0] % block[1], i // (block[0] * block[1]))))
    return out


def rounds_over_threads(code, launch, threads=None, kernel=None, arch=None):
    """{(block_index, thread): Rounds} over `threads` (default: sample_threads)."""
    if isinstance(code, str):
        code = pick(listing(code), kernel, arch)
    return {(b, t): rounds(code, dataclasses.replace(launch, block_index=b, thread=t))
            for b, t in (threads or sample_threads(launch))}


def spread(results):
    """(lowest, highest) rounds over results, or None when any is unknown."""
    values = [r.max_rounds for r in results.values()]
    if any(v is None for v in values):
        return None
    return min(values), max(values)


def pick(kernels, name, arch=None):
    """The one Kernel of `kernels` whose mangled name contains `name` (or whose launch-log name
    equals it) for `arch`."""
    found = [k for (mangled, a), k in kernels.items()
             if (arch is None or a == arch) and (name is None or name in mangled)]
    if len(found) != 1:
        candidates = sorted({m for m, _ in kernels})
        raise KeyError(f"{len(found)} kernels match {name!r} ({arch}): {candidates[:8]}")
    return found[0]


def _triple(text):
    return tuple(int(x) for x in text.split(","))


def _param(text):
    kind, _, value = text.partition(":")
    if kind not in _KINDS:
        raise argparse.ArgumentTypeError(f"{kind}: one of {', '.join(_KINDS)}")
    if kind == "f32":
        return kind, float(value)
    return kind, int(value, 0) if value else (None if kind == "ptr" else 0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("code", type=pathlib.Path, help="a module, a cubin, or cuobjdump -sass text")
    parser.add_argument("--kernel", required=True, help="a substring of the mangled name")
    parser.add_argument("--arch", default=None, help="sm_89, sm_90a, ...")
    parser.add_argument("--grid", type=_triple, default=(1, 1, 1))
    parser.add_argument("--block", type=_triple, default=(32, 1, 1))
    parser.add_argument("--param", type=_param, action="append", default=[],
                        help="KIND[:VALUE] in order, e.g. ptr i64:1024 f32:1e-5")
    parser.add_argument("--thread", type=_triple, default=(0, 0, 0))
    parser.add_argument("--block-index", type=_triple, default=(0, 0, 0))
    parser.add_argument("--all", action="store_true", help="the sample of threads too")
    options = parser.parse_args(argv)
    if options.code.suffix in (".txt", ".sass"):
        kernels = listing(options.code.read_text())
    else:
        kernels = disassemble(options.code, options.arch)
    code = pick(kernels, options.kernel, options.arch)
    launch = Launch(options.grid, options.block, options.param, options.thread, options.block_index)
    print(f"{code.name} ({code.arch}), grid {_dims(launch.grid)}, block {_dims(launch.block)}, "
          f"thread {_dims(launch.thread)} of block {_dims(launch.block_index)}")
    print(rounds(code, launch).describe())
    if options.all:
        results = rounds_over_threads(code, launch)
        print(f"over {len(results)} threads: {spread(results) or 'unknown for some'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Dependent global-memory rounds of one thread, read off `cuobjdump -sass` with the control
bits of each instruction, in straight-line order: the upper bound test_device_code.py holds a
decode kernel to where bench/sass_rounds.py, which follows the thread's path and evaluates its
integer instructions, cannot decide (its evaluator meets an instruction it does not know, or its
paths through data-dependent branches multiply past its limit).

Control bits (sm_70 and later; the high 64-bit word of each 128-bit instruction, as cuobjdump
prints it on the line after the instruction): bits 41-44 stall cycles, 45 yield, 46-48 the
scoreboard the instruction's result sets (7: none), 49-51 the scoreboard set until its source
registers are read (7: none), 52-57 the mask of scoreboards it waits on before issue, 58-61
operand reuse. This layout was published by the microbenchmark studies of Volta and Turing
(Jia et al., "Dissecting the NVIDIA Volta GPU Architecture via Microbenchmarking", 2018) and
is what the assemblers written from them use; the hand-checked kernels in test_device_code.py
hold it to the machine code built here.

The reading follows instructions in program order along the converged path (the copies after
the body that a diverged warp takes at BRA.DIV are left out), every guarded instruction as if
its guard held and every forward branch as not taken, so each load is counted and the count
can only be too high; a backward branch (a loop) is taken the number of times the caller says,
once by default. Issue is in order: a load issued after a wait on a scoreboard whose producer
depended on round r belongs to round r + 1, whatever registers carry the dependence.
DEPBAR.LE SBk, n waits until at most n of SBk's operations are outstanding, the oldest first.
cp.async (LDGSTS) is a global read too; LDGDEPBAR closes a group of them, counted on the
scoreboard DEPBAR then names."""

import dataclasses
import re

_ARCH = re.compile(r"^\s*arch = (sm_\w+)")
_FUNCTION = re.compile(r"^\s*Function : (\S+)")
_INSTRUCTION = re.compile(
    r"^\s*/\*([0-9a-f]{4,})\*/\s+(?:(@!?U?P(?:[0-6]|T))\s+)?([A-Z][A-Z0-9_.]*)\s*(.*?)\s*;"
    r"\s*/\*\s*0x([0-9a-f]{16})\s*\*/")
_HIGH_WORD = re.compile(r"^\s*/\*\s*0x([0-9a-f]{16})\s*\*/\s*$")

NO_SCOREBOARD = 7
GLOBAL_READS = ("LDG", "LDGSTS")


@dataclasses.dataclass(frozen=True)
class Controlled:
    address: int
    guard: str
    opcode: str
    operands: str
    stall: int
    write_scoreboard: int
    read_scoreboard: int
    wait_mask: int

    @property
    def base(self):
        return self.opcode.split(".")[0]

    def __str__(self):
        return (f"{self.guard + ' ' if self.guard else ''}{self.opcode} {self.operands}"
                f"  [wr {self.write_scoreboard} rd {self.read_scoreboard} "
                f"wait {self.wait_mask:06b}]")


def controls(high):
    """(stall, write scoreboard, read scoreboard, wait mask) of a high instruction word."""
    bits = high >> 41
    return bits & 0xF, (bits >> 5) & 7, (bits >> 8) & 7, (bits >> 11) & 0x3F


def parse(text):
    """{(mangled kernel, arch): [Controlled]} from `cuobjdump -sass` output."""
    kernels, arch, current, pending = {}, None, None, None
    for line in text.splitlines():
        if m := _ARCH.match(line):
            arch = m.group(1)
        elif m := _FUNCTION.match(line):
            current = kernels.setdefault((m.group(1), arch), [])
        elif (m := _INSTRUCTION.match(line)) and current is not None:
            pending = m.groups()[:4]
        elif (m := _HIGH_WORD.match(line)) and pending is not None:
            address, guard, opcode, operands = pending
            current.append(Controlled(int(address, 16), guard or "", opcode, operands,
                                      *controls(int(m.group(1), 16))))
            pending = None
    return kernels


def _target(instruction):
    m = re.search(r"0x([0-9a-f]+)", instruction.operands)
    return int(m.group(1), 16) if m else None


def converged(code):
    """The instructions before the first fallback copy a BRA.DIV jumps to."""
    fallbacks = [_target(i) for i in code if i.opcode == "BRA.DIV"]
    end = min((t for t in fallbacks if t is not None), default=None)
    return [i for i in code if end is None or i.address < end]


@dataclasses.dataclass
class Reading:
    rounds: int  # dependent global rounds of the thread
    load_rounds: list  # (address, opcode, round) of every global read, in issue order


def rounds(code, trips=()):
    """Reading of one thread's path through `code`; trips[n] is the trip count of the loop
    closed by the n-th backward branch (0: stepped over), 1 where not given."""
    code = converged(code)
    index = {i.address: n for n, i in enumerate(code)}
    loops = {}  # position of a backward branch -> its ordinal
    for n, i in enumerate(code):
        t = _target(i) if i.base == "BRA" else None
        if t is not None and t <= i.address and t in index and i.guard:
            loops[n] = len(loops)
    remaining = {n: (trips[k] if k < len(trips) else 1) for n, k in loops.items()}
    # a loop taken no times is stepped over, from its first instruction past its branch
    skip = {index[_target(code[n])]: n + 1 for n, k in loops.items() if k < len(trips) and trips[k] == 0}
    outstanding = {k: [] for k in range(6)}  # scoreboard -> rounds its operations carry
    async_group = []  # rounds of cp.async reads not yet closed into a group
    current = 0  # the round whose data the thread has waited for
    reads = []
    n, steps = 0, 0
    while n < len(code):
        if n in skip:
            n = skip[n]
            continue
        steps += 1
        assert steps < 1_000_000, "runaway path"
        i = code[n]
        for k in range(6):
            if i.wait_mask >> k & 1 and outstanding[k]:
                current = max(current, *outstanding[k])
                outstanding[k] = []
        if i.base == "DEPBAR":
            m = re.search(r"SB(\d)\s*,\s*(0x[0-9a-f]+|\d+)", i.operands)
            if m:
                k, keep = int(m.group(1)), int(m.group(2), 0)
                done = outstanding[k][:len(outstanding[k]) - keep] if keep else outstanding[k]
                if done:
                    current = max(current, *done)
                outstanding[k] = outstanding[k][len(done):]
        if i.base in GLOBAL_READS:
            reads.append((i.address, i.opcode, current + 1))
        if i.base == "LDGSTS":
            async_group.append(current + 1)
        if i.base == "LDGDEPBAR":
            # the group completes when its slowest copy does; DEPBAR counts groups on SB0
            outstanding[0].append(max(async_group, default=current))
            async_group = []
        if i.write_scoreboard != NO_SCOREBOARD:
            outstanding[i.write_scoreboard].append(current + (i.base == "LDG"))
        if i.read_scoreboard != NO_SCOREBOARD:
            outstanding[i.read_scoreboard].append(current)
        if i.base == "EXIT" and not i.guard:
            break
        if n in loops and remaining[n] > 1:
            remaining[n] -= 1
            n = index[_target(i)]
            continue
        if n in loops:
            remaining[n] = trips[loops[n]] if loops[n] < len(trips) else 1
        n += 1
    return Reading(max((r for _, _, r in reads), default=0), reads)


"""The device build's machine code as cuobjdump prints it, parsed into kernels and
instructions, and the few questions the audit test and the bandwidth model ask of it."""

import dataclasses
import os
import pathlib
import re
import subprocess

# a module's listing says "arch = sm_90a"; a bare cubin's, "code for sm_90a"
_ARCH = re.compile(r"^\s*(?:arch = |code for )(sm_\w+)")
_FUNCTION = re.compile(r"^\s*Function : (\S+)")
_INSTRUCTION = re.compile(
    r"^\s*/\*([0-9a-f]{4,})\*/\s+(?:(@!?U?P(?:[0-6]|T))\s+)?([A-Z][A-Z0-9_.]*)\s*(.*?)\s*;")


@dataclasses.dataclass(frozen=True)
class Instruction:
    address: int
    guard: str  # "" or the predicate, e.g. "@!P0"
    opcode: str  # with modifiers: "LDG.E.128.CONSTANT"
    operands: tuple  # as printed: ("R4", "-R2", "RZ", "1")

    @property
    def base(self):
        return self.opcode.split(".")[0]

    def registers(self):
        """Registers named by each operand, without negation, absolute value or .reuse."""
        return [register_of(o) for o in self.operands]

    def __str__(self):
        return f"{self.guard + ' ' if self.guard else ''}{self.opcode} {', '.join(self.operands)}"


def register_of(operand):
    """'R12' for 'R12', '-R12', '|R12|', 'R12.reuse', 'R12.H0_H0'; None for anything else."""
    m = re.fullmatch(r"-?\|?(R\d+|RZ)\|?(?:\.\w+)*", operand.strip())
    return m.group(1) if m else None


def split_operands(text):
    """Operands separated by top-level commas (a memory operand [R2.64+0x10] and a register
    list {R4, R5} stay whole)."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[({":
            depth += 1
        elif ch in "])}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return tuple(parts)


def parse(text):
    """{(mangled kernel, arch): [Instruction]} from `cuobjdump -sass` output."""
    kernels, arch, current = {}, None, None
    for line in text.splitlines():
        m = _ARCH.match(line)
        if m:
            arch = m.group(1)
            continue
        m = _FUNCTION.match(line)
        if m:
            current = kernels.setdefault((m.group(1), arch), [])
            continue
        m = _INSTRUCTION.match(line)
        if m and current is not None:
            address, guard, opcode, operands = m.groups()
            current.append(Instruction(int(address, 16), guard or "", opcode,
                                       split_operands(operands)))
    return kernels


def disassemble(cuobjdump, library):
    """{(mangled kernel, arch): [Instruction]} of a built module. cuobjdump runs nvdisasm, which
    the pinned wheels put next to it."""
    env = dict(os.environ, PATH=f"{pathlib.Path(cuobjdump).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    result = subprocess.run([str(cuobjdump), "-sass", str(library)], capture_output=True,
                            text=True, check=True, env=env)
    return parse(result.stdout)


def global_accesses(code):
    """Opcodes of the global loads, copies into shared memory (cp.async) and stores
    ("LDG.E.128.CONSTANT", "LDGSTS.E.BYPASS.128", "STG.E.64", ...)."""
    return [i.opcode for i in code if i.base in ("LDG", "LDGSTS", "STG")]


def _writes(instruction):
    """The register an instruction writes (its first operand), None for stores and branches."""
    if instruction.base in ("STG", "STS", "STL", "ST", "RED", "BRA", "EXIT", "RET", "CALL", "BSYNC",
                            "BSSY", "BAR", "WARPSYNC") or not instruction.operands:
        return None
    return instruction.registers()[0]


def _reads(instruction):
    registers = instruction.registers()
    return registers if _writes(instruction) is None else registers[1:]


def first_reader(code, index, register, limit=64):
    """The first instruction after code[index] that reads `register` (None if it is written again
    or nothing reads it within `limit` instructions)."""
    for instruction in code[index + 1 : index + 1 + limit]:
        if register in _reads(instruction):
            return instruction
        if _writes(instruction) == register or (instruction.base in ("RET", "EXIT") and not instruction.guard):
            return None
    return None


def reciprocals(code):
    """Each MUFU.RCP of a register, classified by the first instruction that reads its estimate q
    of 1/d:
    "newton": an FFMA of q with d, or with -d, and 1 or -1: the residual of a Newton-Raphson
      step, the start of an IEEE division or reciprocal;
    "approximate": the FFMA q * -2 + 1 of tanh: the estimate used as it is;
    "other": anything else (a special-case path returning the estimate, say)."""
    found = []
    for index, instruction in enumerate(code):
        if instruction.opcode != "MUFU.RCP":
            continue
        estimate, divisor = instruction.registers()[:2]
        if divisor is None:
            continue
        negated = {divisor}
        for later in code[index + 1 : index + 64]:
            if later.opcode.startswith("FADD") and later.registers()[1:] == [divisor, "RZ"]:
                negated.add(later.registers()[0])
        reader = first_reader(code, index, estimate)
        kind = "other"
        if reader is not None and reader.base == "FFMA":
            factors, addend = reader.registers()[1:3], reader.operands[3]
            if set(factors) & negated and addend in ("1", "-1"):
                kind = "newton"
            elif factors[0] == estimate and reader.operands[2] == "-2":
                kind = "approximate"
        found.append((instruction, kind, reader))
    return found


def launch_name(symbol):
    """A kernel's name as the launch log writes it ("fp8_e4m3fn_rowwise_quant_warp_kernel<8, 16, 128>")
    from its symbol, mangled or demangled: the emulator's rule, read from the emulated build."""
    import sys

    folder = os.environ.get("VELKOR_EMULATED_DIR", str(pathlib.Path(__file__).resolve().parents[1] / "build" / "emulated"))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import torch  # noqa: F401  (loads the libraries hostgpu links against)
    import hostgpu

    return hostgpu.launch_name(symbol)


def load_width(opcode):
    """Bytes one global load moves per thread."""
    parts = opcode.split(".")
    for width, size in (("128", 16), ("64", 8), ("U16", 2), ("S16", 2), ("U8", 1), ("S8", 1)):
        if width in parts:
            return size
    return 4


def loads_in_flight(code):
    """The most bytes of global loads a thread has issued before it first uses any of their
    results (a barrier, branch or exit also ends a batch): its memory-level parallelism."""
    best = batch = 0
    pending = set()
    for instruction in code:
        if instruction.base == "LDGSTS":  # cp.async: into shared memory; DEPBAR waits for it
            batch += load_width(instruction.opcode)
            continue
        if instruction.base == "LDG":
            width = load_width(instruction.opcode)
            first = instruction.registers()[0]
            if first and first != "RZ":
                number = int(first[1:])
                pending.update(f"R{number + k}" for k in range(max(1, width // 4)))
            batch += width
            continue
        ends = instruction.base in ("BAR", "BRA", "EXIT", "RET", "CALL", "BSYNC", "WARPSYNC", "DEPBAR")
        if ends or pending & set(_reads(instruction)):
            best, batch = max(best, batch), 0
            pending.clear()
    return max(best, batch)


# ---- side by side with PyTorch's own LayerNorm forward kernel ---------------------------------

TORCH_LAYER_NORM = "vectorized_layer_norm_kernelIN3c108BFloat16EfLb0E"  # bf16, LayerNorm (not RMS)


def resource_usage(cuobjdump, library, arch):
    """{mangled kernel: {"registers", "local", "stack"}} from `cuobjdump -res-usage`."""
    result = subprocess.run([str(cuobjdump), "-res-usage", "-arch", arch, str(library)],
                            capture_output=True, text=True, check=True)
    found, current = {}, None
    for line in result.stdout.splitlines():
        m = re.match(r"\s*Function (\S+):", line)
        if m:
            current = m.group(1)
            continue
        m = re.search(r"REG:(\d+) STACK:(\d+) SHARED:\d+ LOCAL:(\d+)", line)
        if m and current:
            found[current] = dict(registers=int(m[1]), stack=int(m[2]), local=int(m[3]))
            current = None
    return found


def function_code(cuobjdump, library, arch, mangled):
    """[Instruction] of one kernel of one architecture."""
    env = dict(os.environ, PATH=f"{pathlib.Path(cuobjdump).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    result = subprocess.run([str(cuobjdump), "-sass", "-arch", arch, "-fun", mangled, str(library)],
                            capture_output=True, text=True, check=True, env=env)
    return next(iter(parse(result.stdout).values()), [])


def _loop_regions(code):
    """Index ranges [first, last] of the loops: the code between a backward branch and its
    target, overlapping ranges merged (a loop the compiler rotated or gave several back edges),
    outer loops kept whole (a row loop around unrolled passes is one iteration per row)."""
    spans = []
    for index, instruction in enumerate(code):
        if instruction.base != "BRA" or not instruction.operands:
            continue
        target = re.search(r"0x([0-9a-f]+)", instruction.operands[-1])
        if target and int(target.group(1), 16) < instruction.address:
            start = next(i for i, x in enumerate(code) if x.address >= int(target.group(1), 16))
            spans.append([start, index])
    merged = []
    for start, end in sorted(spans):
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return merged


def _elements(body, in_bytes, out_bytes):
    """Row elements one pass over `body` handles: what it stores, else what it loads."""
    stored = sum(load_width(i.opcode.replace("STG", "LDG")) for i in body if i.base == "STG")
    loaded = sum(load_width(i.opcode) for i in body if i.base == "LDG")
    return stored / out_bytes if stored else loaded / in_bytes


def instructions_per_element(code, in_bytes=2, out_bytes=2, loops=True):
    """Static instructions per row element a thread issues: each loop's instructions over the
    elements one iteration handles (what it stores, or, for a pass that stores nothing, what it
    loads: in_bytes and out_bytes are the sizes of an input and an output element), summed over
    the loading passes, the costliest of the storing loops (versions of one output pass), plus the
    code outside loops over the elements it handles where that is a pass of its own (more
    elements than an iteration of any loop: a pass unrolled), not set-up, reduction and a peeled
    first iteration. A kernel whose passes are unrolled (or a row loop around them) is counted
    once per row share, its set-up and reduction included. loops=False leaves the loops out: vornet's loops re-read
    rows longer than a thread keeps, and do not run for rows it keeps whole."""
    regions = _loop_regions(code)
    in_loops = {i for start, end in regions for i in range(start, end + 1)}
    bodies = [code[start : end + 1] for start, end in regions] if loops else []
    # A row is stored once: loops that store are versions of the output pass (one runs, the
    # costliest counts); loops that only load are passes of their own and add up.
    loading, storing, widest = 0.0, 0.0, 0.0
    for body in bodies:
        elements = _elements(body, in_bytes, out_bytes)
        if elements:
            if any(i.base == "STG" for i in body):
                storing = max(storing, len(body) / elements)
            else:
                loading += len(body) / elements
            widest = max(widest, elements)
    per_element = loading + storing
    rest = [x for i, x in enumerate(code) if i not in in_loops]
    elements = _elements(rest, in_bytes, out_bytes)
    if elements > widest:  # an unrolled pass, not set-up and a peeled iteration
        per_element += len(rest) / elements
    return per_element if per_element else float("nan")


def side_by_side(cuobjdump, ours, theirs):
    """Rows (who, kernel, arch, load widths, store widths, instructions per element, registers,
    local bytes) for our bf16 LayerNorm kernels (`ours`: ostwick's library) and PyTorch's bf16
    LayerNorm forward (`theirs`: libtorch_cuda.so; sm_90 is what an H100 runs, sm_86 what an
    L40S runs, PyTorch shipping no sm_89 code)."""
    rows = []
    for who, library, arches in (("ours", ours, ("sm_89", "sm_90a")),
                                 ("PyTorch", theirs, ("sm_86", "sm_90"))):
        for arch in arches:
            usage = resource_usage(cuobjdump, library, arch)
            for mangled, figures in sorted(usage.items(), key=lambda kv: launch_name(kv[0])):
                if who == "PyTorch" and TORCH_LAYER_NORM not in mangled:
                    continue
                # PyTorch's kernel writes bf16 rows; so do the kernels it is set beside (the
                # per-element count below takes two bytes stored per element)
                if who == "ours" and "_bf16_" not in launch_name(mangled):
                    continue
                code = function_code(cuobjdump, library, arch, mangled)
                accesses = global_accesses(code)
                name = launch_name(mangled) if who == "ours" else "vectorized_layer_norm_kernel<BFloat16, float>"
                rows.append((who, name, arch,
                             " ".join(sorted({o for o in accesses if o.startswith("LDG")})),
                             " ".join(sorted({o for o in accesses if o.startswith("STG")})),
                             instructions_per_element(code), figures["registers"],
                             figures["local"] + figures["stack"]))
    return rows


def main():
    import sysconfig

    site = pathlib.Path(sysconfig.get_paths()["platlib"])
    cuobjdump = next(site.glob("nvidia/**/bin/cuobjdump"), None)
    ours = next(site.glob("ostwick.cpython-312-*.so"), None)
    theirs = site / "torch" / "lib" / "libtorch_cuda.so"
    if cuobjdump is None or ours is None or not theirs.exists():
        print("side by side skipped: needs the pinned cuobjdump, the device build and PyTorch's "
              "libtorch_cuda.so")
        return 0
    print("LAYERNORM MACHINE CODE, OURS BESIDE PYTORCH'S (static, read with cuobjdump)")
    print(f"  {'':8} {'kernel':52} {'arch':7} {'global loads':36} {'global stores':22} "
          f"{'instr/elem':>10} {'regs':>5} {'local B':>7}")
    for who, name, arch, loads, stores, per_element, registers, local in side_by_side(cuobjdump, ours, theirs):
        print(f"  {who:8} {name:52} {arch:7} {loads:36} {stores:22} {per_element:10.1f} "
              f"{registers:5d} {local:7d}")
    print("\n  instr/elem: static SASS instructions per row element over both passes (loop bodies "
          "over the elements an iteration stores, or loads where it stores none; unrolled passes: "
          "their code over the elements they handle, set-up and reduction included). PyTorch "
          "ships sm_86 code for sm_89 devices.")
    fp8 = next(site.glob("vornet.cpython-312-*.so"), None)
    if fp8 is not None:
        print("\nVORNET MACHINE CODE (static; its loops re-read rows longer than a thread keeps and "
              "do not run at K <= 16384, so they are left out)")
        print(f"  {'kernel':56} {'arch':7} {'instr/elem':>10} {'regs':>5}")
        for arch in ("sm_89", "sm_90a"):
            usage = resource_usage(cuobjdump, fp8, arch)
            for mangled, figures in sorted(usage.items(), key=lambda kv: launch_name(kv[0])):
                code = function_code(cuobjdump, fp8, arch, mangled)
                per_element = instructions_per_element(code, out_bytes=1, loops=False)
                print(f"  {launch_name(mangled):56} {arch:7} {per_element:10.1f} {figures['registers']:5d}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

"""The device build's machine code, read back with the pinned cuobjdump, for every
architecture the build holds (sm_89 and sm_90a by default; VELKOR_CUDA_ARCHS chooses others):
no local memory; global loads and stores of the widths each kernel is designed for; no two
kernels compiled to the same code, and a reload-x kernel that loads x again with no more
registers than its twin; the approximate instructions where the design names them and nowhere
else (telling tanh's
approximate reciprocal from the start of an IEEE division by what follows it); the hardware's
saturating E4M3 conversion; paired fp16/bf16 multiplies; LayerNorm's FP8 kernels reading what
their bf16 twins read and storing codes and a scale, never the bf16 rows."""

import collections
import functools
import json
import math
import pathlib
import os
import re
import subprocess
import sys
import sysconfig

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import sass  # noqa: E402  (the bandwidth model reads the machine code with the same parser)
from velkor import operators  # noqa: E402

SITE = pathlib.Path(sysconfig.get_paths()["platlib"])
CUOBJDUMP = next(SITE.glob("nvidia/**/bin/cuobjdump"), None)
NVDISASM = next(SITE.glob("nvidia/**/bin/nvdisasm"), None)
pytestmark = pytest.mark.skipif(CUOBJDUMP is None or NVDISASM is None,
                                reason="cuobjdump and nvdisasm (pinned wheels) are not installed")
# every architecture the build asked for, as setup.py recorded it
ARCHES = tuple(json.loads((SITE / "velkor" / "build.json").read_text())["cubins"])

# vornet's VEC -> (global load opcodes, global store opcodes)
FP8_ACCESSES = {16: ({"LDG.E.128.CONSTANT"}, {"STG.E.128", "STG.E"}),
                8: ({"LDG.E.128.CONSTANT"}, {"STG.E.64", "STG.E"}),
                4: ({"LDG.E.64.CONSTANT"}, {"STG.E"})}
COPY = "LDGSTS.E.BYPASS.128"  # cp.async.cg of 16 bytes into shared memory
LN_LOADS = {"kernel": {"LDG.E.128.CONSTANT", COPY}, "warp_kernel": {COPY},
            "rows4_kernel": {"LDG.E.128.CONSTANT", COPY},
            "rows4_reloadx_kernel": {"LDG.E.128.CONSTANT"}}
# kernel (as the launch names it) -> (global load opcodes, global store opcodes)
ACCESSES = {
    # vornet: the warp kernel <8 rows, VEC, elements kept a lane>, the block kernel <VEC, kept>
    **{f"fp8_e4m3fn_rowwise_quant_warp_kernel<8, {vec}, {kept}>": FP8_ACCESSES[vec]
       for vec in FP8_ACCESSES for kept in (32, 64, 128)},
    **{f"fp8_e4m3fn_rowwise_quant_small_batch_kernel<{vec}, {kept}>": FP8_ACCESSES[vec]
       for vec in FP8_ACCESSES for kept in (16, 64, 128)},
    # x, weight and bias in 16-byte chunks, read through the read-only path or copied straight
    # into shared memory (cp.async: x in the block kernels, weight and bias in the four-row
    # kernels, all three in the warp kernels)
    **{f"layernorm_bias_bf16_vec8_{kind}<{size}>": (LN_LOADS[kind], {"STG.E.128"})
       for kind, size in [("kernel", 128), ("kernel", 256), ("kernel", 512), ("warp_kernel", 32),
                          ("rows4_kernel", 1152), ("rows4_reloadx_kernel", 1152),
                          ("rows4_kernel", 2048), ("rows4_reloadx_kernel", 2048)]},
    # a chunk's eight codes in one 8-byte store, the row's scale in one 4-byte store
    **{f"layernorm_bias_fp8_rowwise_vec8_{kind}<{size}>": (LN_LOADS[kind], {"STG.E.64", "STG.E"})
       for kind, size in [("kernel", 128), ("kernel", 256), ("kernel", 512), ("warp_kernel", 32),
                          ("rows4_kernel", 1152), ("rows4_kernel", 2048)]},
    # slices read and written as pairs or 16-byte chunks; gates and table values (16-bit) and
    # positions (64-bit) through the read-only path
    **{f"sarvic_apply_{t}{variant}_kernel": (
        {f"LDG.E{width}", "LDG.E.U16.CONSTANT", "LDG.E.64.CONSTANT"}, {f"STG.E{width}"})
       for t in ("fp16", "bf16") for variant, width in [("", ""), ("_halfwarp", ""),
                                                          ("_vec16", ".128")]},
}
MODULES = {"fp8": "vornet", "layernorm": "ostwick", "sarvic": "sarvic"}


REPORTS = pathlib.Path(__file__).resolve().parents[2] / "build" / "device"


@functools.cache
def resources(module):
    """{(kernel, arch): ptxas' figures} from the device build's report."""
    from measure import ptxas_resources

    text = (REPORTS / f"{module}.resource-usage.txt").read_text()
    return {(sass.launch_name(mangled), arch): usage
            for (mangled, arch), usage in ptxas_resources(text).items()}


@functools.cache
def machine_code(module):
    """{(kernel, arch): [Instruction]} of an installed module."""
    [library] = SITE.glob(f"{module}.cpython-312-*.so")
    return {(sass.launch_name(mangled), arch): instructions
            for (mangled, arch), instructions in sass.disassemble(CUOBJDUMP, library).items()}


# the manifest's modules with kernels of their own
ALL = pytest.mark.parametrize("module", [m.name for m in operators.MODULES if m.kernels])

GLOBAL_READS = ("LDG", "LDGSTS")  # loads into registers, and cp.async copies into shared memory


def global_reads(instructions):
    return sum(i.base in GLOBAL_READS for i in instructions)


def kernels_of(module):
    return [k for k in ACCESSES if MODULES[k.split("_")[0]] == module]


@ALL
def test_every_kernel_is_there_for_every_architecture(module):
    code = machine_code(module)
    assert sorted(code) == sorted((k, a) for k in kernels_of(module) for a in ARCHES)


@ALL
def test_no_local_memory(module):
    for (kernel, arch), instructions in machine_code(module).items():
        local = [str(i) for i in instructions if i.base in ("LDL", "STL")]
        assert not local, (kernel, arch, local)


@ALL
def test_global_accesses_have_the_designed_widths(module):
    for (kernel, arch), instructions in machine_code(module).items():
        opcodes = sass.global_accesses(instructions)
        loads = {o for o in opcodes if o.startswith("LDG")}
        stores = {o for o in opcodes if o.startswith("STG")}
        assert (loads, stores) == ACCESSES[kernel], (kernel, arch)


@ALL
def test_no_two_kernels_compile_to_the_same_code(module):
    """Kernels the design tells apart must not be one kernel under two names (ptxas merging
    the second read of a reload kernel into the first, say)."""
    for arch in ARCHES:
        seen = {}
        for (kernel, kernel_arch), instructions in machine_code(module).items():
            if kernel_arch != arch:
                continue
            body = tuple((i.guard, i.opcode, i.operands) for i in instructions)
            assert body not in seen, (arch, kernel, seen.get(body))
            seen[body] = kernel


@pytest.mark.parametrize("length", [1152, 2048])
def test_reload_kernels_load_x_again_with_no_more_registers(length):
    code, usage = machine_code("ostwick"), resources("ostwick")
    reload = f"layernorm_bias_bf16_vec8_rows4_reloadx_kernel<{length}>"
    keep = f"layernorm_bias_bf16_vec8_rows4_kernel<{length}>"
    lane_chunks = -(-length // 8 // 32)  # chunks of x a lane loads in each pass, at most
    for arch in ARCHES:
        loads = {k: sum(i.base == "LDG" for i in code[k, arch]) for k in (reload, keep)}
        assert loads[reload] >= loads[keep] + lane_chunks, (arch, loads)
        assert usage[reload, arch]["registers"] <= usage[keep, arch]["registers"], arch


def mufu(instructions, function):
    """MUFU.<function> instructions whose operand is a register (a constant operand, as in
    MUFU.RSQ R, -QNAN, is how a division's special-case path makes a NaN)."""
    return [i for i in instructions
            if i.opcode == f"MUFU.{function}" and sass.register_of(i.operands[1])]


def reciprocal_kinds(instructions):
    return collections.Counter(kind for _, kind, _ in sass.reciprocals(instructions))


def converged_path(instructions):
    """The code a converged warp runs: what comes before the copies the compiler appends after
    the body for a warp that reaches a shuffle diverged (the targets of BRA.DIV); in a loop
    they may repeat the rest of the row's code."""
    fallbacks = [int(i.operands[-1], 16) for i in instructions if i.opcode == "BRA.DIV"]
    return [i for i in instructions if i.address < min(fallbacks, default=math.inf)]


def test_layernorm_uses_the_approximate_rsqrt_and_ieee_divisions():
    for (kernel, arch), instructions in machine_code("ostwick").items():
        assert len(mufu(converged_path(instructions), "RSQ")) == 1, (kernel, arch)
        assert not mufu(instructions, "EX2"), (kernel, arch)
        kinds = reciprocal_kinds(instructions)
        assert kinds["approximate"] == 0, (kernel, arch, kinds)
        if "2048" not in kernel:  # rows of 2048 scale by 2^-11 and divide nothing
            assert kinds["newton"] >= 1, (kernel, arch, kinds)


def test_sarvic_tanh_uses_approximate_ex2_and_rcp_unrefined():
    for (kernel, arch), instructions in machine_code("sarvic").items():
        # one tanhf per gate: the Q gate and the V gate
        assert len(mufu(instructions, "EX2")) == 2, (kernel, arch)
        found = sass.reciprocals(instructions)
        assert [kind for _, kind, _ in found] == ["approximate"] * 2, (kernel, arch, found)
        assert not mufu(instructions, "RSQ"), (kernel, arch)
        # tanh's small-argument product p * x^2 is fused with a +0 addend (tanh(-0) = -0)
        plus_zero = [i for i in instructions if i.opcode == "FFMA" and i.operands[3] == "RZ"]
        assert len(plus_zero) == 2, (kernel, arch, [str(i) for i in plus_zero])


def test_sarvic_multiplies_pairs():
    for (kernel, arch), instructions in machine_code("sarvic").items():
        if "fp16" in kernel:
            pairs = [i for i in instructions if i.opcode == "HMUL2"]
            other = [i for i in instructions if "BF16" in i.opcode]
        else:  # sm_90a multiplies bf16 pairs; sm_89 fuses with a -0 addend, the same product
            pairs = [i for i in instructions if i.opcode == "HMUL2.BF16_V2"
                     or (i.opcode == "HFMA2.BF16_V2" and i.operands[3].startswith("-RZ"))]
            other = [i for i in instructions if i.opcode == "HMUL2"]
        assert len(pairs) >= 2 and not other, (kernel, arch)


def fp8_configuration(kernel):
    """(VEC, elements kept a thread, whether it reads rows longer than that again)."""
    vec, kept = map(int, re.findall(r"\d+", kernel.split("<")[1])[-2:])
    return vec, kept, "small_batch" in kernel and kept == 128


def test_fp8_uses_the_saturating_e4m3_conversion_and_ieee_divisions():
    """Two codes a conversion (the paired F2FP with two sources), one per kept element pair;
    the lower clamp only (-448, for a NaN product), the conversion saturating above."""
    for (kernel, arch), instructions in machine_code("vornet").items():
        vec, kept, reads_again = fp8_configuration(kernel)
        conversions = [i for i in instructions if i.opcode.startswith("F2FP")]
        assert conversions and all(i.opcode.startswith("F2FP.SATFINITE.E4M3.F32")
                                   for i in conversions), (kernel, arch)
        sources = [i.registers()[1:3] for i in conversions]
        assert all("RZ" not in pair and None not in pair for pair in sources), (kernel, arch)
        # every kept element converted (the compiler may duplicate a path), two to a conversion
        elements = kept + (vec if reads_again else 0)
        assert len(conversions) >= elements // 2, (kernel, arch, len(conversions))
        clamps = collections.Counter(i.operands[2] for i in instructions if i.base == "FMNMX")
        assert clamps["-448"] == 2 * len(conversions) and clamps["448"] == 0, (kernel, arch, clamps)
        kinds = reciprocal_kinds(instructions)
        assert kinds["newton"] >= 1 and kinds["approximate"] == 0, (kernel, arch, kinds)
        assert not mufu(instructions, "RSQ") and not mufu(instructions, "EX2"), (kernel, arch)


@pytest.mark.parametrize("output", ["bf16", "fp8_rowwise"])
def test_layernorm_warp_kernel_reads_the_row_before_its_first_reduction_only(output):
    """The small-batch kernel copies a lane's whole share of x, weight and bias into shared
    memory before the first shuffle of its reduction, and reads nothing from global memory after
    it: a second read of x (or, for codes, of the normalized row) would add reads there."""
    code = machine_code("ostwick")
    for arch in ARCHES:
        instructions = code[f"layernorm_bias_{output}_vec8_warp_kernel<32>", arch]
        first_shuffle = next(n for n, i in enumerate(instructions) if i.base == "SHFL")
        copies = [i for i in instructions[:first_shuffle] if i.base == "LDGSTS"]
        assert len(copies) >= 3, (arch, [str(i) for i in copies])
        assert global_reads(instructions[first_shuffle:]) == 0, arch


FP8_TWINS = {kernel: kernel.replace("fp8_rowwise", "bf16") for kernel in ACCESSES
             if kernel.startswith("layernorm_bias_fp8_rowwise")}


def test_layernorm_fp8_kernels_read_what_their_bf16_twins_read_and_never_store_bf16():
    """Each FP8 kernel has the global loads of the bf16 kernel of its case (x once, weight and
    bias), none more: the normalized row is kept on chip, not read back. It stores codes and
    the row's scale only (the widths above), converts to E4M3 with the saturating instruction
    only, at least one per pair of a chunk, and keeps LayerNorm's single MUFU.RSQ."""
    code = machine_code("ostwick")
    for fp8, twin in FP8_TWINS.items():
        for arch in ARCHES:
            loads = {k: global_reads(code[k, arch]) for k in (fp8, twin)}
            assert loads[fp8] == loads[twin], (fp8, arch, loads)
            e4m3 = [i for i in code[fp8, arch] if i.opcode.startswith("F2FP") and "E4M3" in i.opcode]
            assert len(e4m3) >= 4 and all(i.opcode.startswith("F2FP.SATFINITE.E4M3.F32")
                                          for i in e4m3), (fp8, arch)
            assert not [i for i in code[twin, arch] if "E4M3" in i.opcode], (twin, arch)
            assert len(mufu(converged_path(code[fp8, arch]), "RSQ")) == 1, (fp8, arch)


def test_fp8_takes_the_row_maximum_on_bf16_pairs_and_reads_x_once():
    """The first pass takes |x| maxima on packed bf16 pairs (HMNMX2 on sm_89, VHMNMX on sm_90a),
    not per element in float; every kept vector is requested before the first step of the row's
    reduction (a SHFL or BAR), and no global load follows it: rows of up to 32768 elements are
    read once. Only the block kernel that keeps 128 elements takes longer rows, and reads their
    rest again in loops."""
    for (kernel, arch), instructions in machine_code("vornet").items():
        vec, kept, reads_again = fp8_configuration(kernel)
        pair_maxima = [i for i in instructions if i.base in ("HMNMX2", "VHMNMX")]
        assert pair_maxima and all(i.opcode.endswith("BF16_V2") for i in pair_maxima), (kernel, arch)
        assert not [i for i in instructions if i.base == "FMNMX" and "|" in "".join(i.operands)], (kernel, arch)
        first = next(n for n, i in enumerate(instructions) if i.base in ("SHFL", "BAR"))
        before = sum(sass.load_width(i.opcode) for i in instructions[:first] if i.base == "LDG")
        assert before >= 2 * kept, (kernel, arch, before)  # (a path may be duplicated)
        after = [n for n, i in enumerate(instructions) if i.base == "LDG" and n > first]
        if not reads_again:
            assert not after, (kernel, arch, [str(instructions[n]) for n in after])
            continue
        loops = [(target, n) for n, i in enumerate(instructions)
                 if i.base == "BRA" and (target := _branch_target(instructions, i)) is not None
                 and target < n]
        assert after and all(any(lo <= n <= hi for lo, hi in loops) for n in after), (kernel, arch)


def _branch_target(instructions, branch):
    """Index of the instruction a BRA jumps to, None for an indirect one."""
    m = re.search(r"0x([0-9a-f]+)", branch.operands[-1]) if branch.operands else None
    if not m:
        return None
    address = int(m.group(1), 16)
    return next((n for n, i in enumerate(instructions) if i.address >= address), None)


# ---- the decode path's rounds, on the machine code ---------------------------------------------

import decode_launches  # noqa: E402
import sass_rounds  # noqa: E402  (bench/: one thread's path through the SASS, by control bits)


@functools.cache
def controlled_code(module):
    """{(kernel, arch): the SASS with control bits} of a module's library."""
    [library] = SITE.glob(f"{module}.cpython-312-*.so")
    return {(sass.launch_name(m), a): k for (m, a), k in sass_rounds.disassemble(library).items()}


def decode_rounds(launch, arch):
    """(the most rounds of the sampled threads, the fewest bytes one of them reads in its first
    round), followed path by path (a data-dependent branch, such as a position outside the
    table, counts its longest path). A count the follower cannot decide fails the check."""
    results = sass_rounds.rounds_over_threads(
        controlled_code(launch.module)[launch.kernel, arch],
        sass_rounds.Launch(launch.grid, launch.block, list(launch.params)))
    undecided = {r.unknown for r in results.values()
                 if r.unknown is not None and not r.unknown.startswith("data-dependent branch")}
    assert not undecided, (launch.kernel, arch, undecided)
    most = max(max((x.round for x in r.loads), default=0) for r in results.values())
    first = min(sum(sass.load_width(x.opcode) for x in r.loads if x.round == 1)
                for r in results.values())
    return most, first


@pytest.mark.parametrize("launch", [
    pytest.param(d, marks=[pytest.mark.xfail(reason=d.over_budget, strict=True)] if d.over_budget else [],
                 id=f"{d.kernel}-{d.shape}".replace(" ", ""))
    for d in decode_launches.decode_launches()])
def test_decode_kernels_within_their_round_budget(launch):
    """Each decode-path kernel, on every architecture built, at its decode shapes: within its
    budget of dependent global rounds, its first round carrying the thread's whole share of what
    the row reads before the first reduction."""
    for arch in ARCHES:
        rounds, first = decode_rounds(launch, arch)
        assert 1 <= rounds <= launch.budget, (arch, rounds)
        assert first >= launch.first_round_bytes, (arch, first)

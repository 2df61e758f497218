"""bench/sass_rounds.py, the round counter on the machine code: small kernels whose rounds are
counted by hand, compiled for both architectures; a wait mask changed by one scoreboard; the
control-bit layout read against the device build's own code."""

import dataclasses
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
import sass_rounds  # noqa: E402
from sass_rounds import Launch  # noqa: E402

ARCHES = ("sm_89", "sm_90a")
NVCC = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"

SOURCE = r"""
extern "C" __global__ void independent(float* out, const float* a, const float* b) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = a[i] + b[i];
}
extern "C" __global__ void chase(int* out, const int* next, long steps) {
  int p = threadIdx.x;
  for (long k = 0; k < steps; ++k) p = next[p];
  out[threadIdx.x] = p;
}
extern "C" __global__ void lanes(int* out, const int* index, const int* table) {
  int v = 0;
  if (threadIdx.x < 16) v = table[index[threadIdx.x]];
  out[threadIdx.x] = v;
}
extern "C" __global__ void staged(int* out, const int* a, const int* table) {
  __shared__ int s[32];
  const unsigned slot = static_cast<unsigned>(__cvta_generic_to_shared(&s[threadIdx.x]));
  asm volatile("cp.async.ca.shared.global [%0], [%1], 4;" ::"r"(slot), "l"(a + threadIdx.x));
  asm volatile("cp.async.commit_group;");
  asm volatile("cp.async.wait_group 0;" ::: "memory");
  __syncwarp();
  out[threadIdx.x] = table[s[threadIdx.x]];
}
extern "C" __global__ void decided_by_data(int* out, const int* flag, const int* index,
                                           const int* table) {
  const int i = threadIdx.x;
  out[i] = flag[i] > 0 ? table[index[i]] : 0;
}
"""


@pytest.fixture(scope="module", params=ARCHES)
def small(request):
    """{name: Kernel} of SOURCE for one architecture (compiled once, kept in build/)."""
    arch = request.param
    if not pathlib.Path(NVCC).exists():
        pytest.skip("needs nvcc to compile the small kernels")
    digest = hashlib.sha256(SOURCE.encode()).hexdigest()[:16]
    folder = ROOT / "build" / "sass-rounds-tests"
    cubin = folder / f"{digest}.{arch}.cubin"
    if not cubin.exists():
        folder.mkdir(parents=True, exist_ok=True)
        source = folder / f"{digest}.cu"
        source.write_text(SOURCE)
        partial = cubin.with_suffix(f".{os.getpid()}.tmp")
        with open("/tmp/velkor-heavy.lock", "a") as lock:
            import fcntl

            fcntl.flock(lock, fcntl.LOCK_EX)
            subprocess.run([NVCC, "-cubin", f"-arch={arch}", "-O3", "-o", str(partial), str(source)],
                           check=True, capture_output=True)
        partial.replace(cubin)
    kernels = sass_rounds.disassemble(cubin, arch)
    return {name: kernel for (name, _), kernel in kernels.items()}


def launch(*params, thread=(0, 0, 0), block=32):
    return Launch(grid=(1,), block=(block,), params=list(params), thread=thread)


PTR = ("ptr", None)

# (kernel, launch, rounds counted by hand)
HAND_COUNTED = [
    ("independent", launch(PTR, PTR, PTR), 1),  # a[i] and b[i] issued together
    ("chase", launch(PTR, PTR, ("i64", 0)), 0),
    ("chase", launch(PTR, PTR, ("i64", 1)), 1),
    ("chase", launch(PTR, PTR, ("i64", 3)), 3),  # the remainder loop
    ("chase", launch(PTR, PTR, ("i64", 37)), 37),  # unrolled by ptxas, remainder after
    ("lanes", launch(PTR, PTR, PTR, thread=(3, 0, 0)), 2),  # index, then table[index]
    ("lanes", launch(PTR, PTR, PTR, thread=(20, 0, 0)), 0),  # lanes from 16 load nothing
    # cp.async into shared memory, waited for by DEPBAR; then table[s[i]]
    ("staged", launch(PTR, PTR, PTR), 2),
]


@pytest.mark.parametrize("name,where,expected", HAND_COUNTED,
                         ids=[f"{n}-{i}" for i, (n, _, _) in enumerate(HAND_COUNTED)])
def test_hand_counted_kernels(small, name, where, expected):
    result = sass_rounds.rounds(small[name], where)
    assert result.unknown is None, result.describe()
    assert result.max_rounds == expected, result.describe()
    assert sorted(result.per_round()) == list(range(1, expected + 1))


def test_a_branch_on_loaded_data_that_decides_is_unknown(small):
    # flag[i] > 0 takes two more rounds (index, then table); else none: both paths store
    result = sass_rounds.rounds(small["decided_by_data"], launch(PTR, PTR, PTR, PTR))
    assert result.max_rounds is None
    assert "data-dependent branch decides: 1 to 3" in result.unknown


def test_a_bare_cubin_read_without_its_architecture_named(small):
    # the listing names it; without it sm_90's parameters (from 0x210, not 0x160) would read as
    # unknown, and the remainder loop's trip count with them
    arch = next(iter(small.values())).arch
    cubin = next((ROOT / "build" / "sass-rounds-tests").glob(f"*.{arch}.cubin"))
    kernels = {name: k for (name, _), k in sass_rounds.disassemble(cubin).items()}
    assert {k.arch for k in kernels.values()} == {arch}
    result = sass_rounds.rounds(kernels["chase"], launch(PTR, PTR, ("i64", 3)))
    assert (result.max_rounds, result.unknown) == (3, None), result.describe()


def listing_text(kernel):
    """A kernel's code back as cuobjdump prints it (address, instruction, the two words), with
    each instruction's control code in its second word."""
    lines = [f"\tarch = {kernel.arch}", f"\t\tFunction : {kernel.name}"]
    for op in kernel.ops:
        lines.append(f"        /*{op.address:04x}*/ {op.guard} {op.opcode} {', '.join(op.operands)} ; "
                     f"/* 0x0000000000000000 */")
        lines.append(f"                                        /* 0x{op.control.word(0):016x} */")
    return "\n".join(lines)


def with_one_more_wait(kernel, result):
    """`kernel` with the wait mask of one load of the last round widened by the write
    scoreboard of an earlier load of that round: the load then waits for it."""
    last = max(result.per_round())
    loads = result.per_round()[last]
    ops = {op.address: op for op in kernel.ops}
    for later in reversed(loads):
        for earlier in loads:
            board = ops[earlier.address].control.write
            if earlier.address < later.address and board != sass_rounds.NO_SCOREBOARD:
                op = ops[later.address]
                changed = dataclasses.replace(op, control=dataclasses.replace(
                    op.control, wait=op.control.wait | 1 << board))
                code = [changed if o.address == op.address else o for o in kernel.ops]
                return dataclasses.replace(kernel, ops=code), op.address
    raise AssertionError("no two loads of one round")


def test_one_more_wait_mask_bit_is_one_more_round(small):
    kernel = small["independent"]
    before = sass_rounds.rounds(kernel, launch(PTR, PTR, PTR))
    changed, _ = with_one_more_wait(kernel, before)
    # through the printed form: the control code is read back from the second word
    text = listing_text(changed)
    after = sass_rounds.rounds(text, launch(PTR, PTR, PTR), kernel="independent")
    assert (before.max_rounds, after.max_rounds) == (1, 2), after.describe()


# ---- on the device build -----------------------------------------------------------------------

def device_module(module):
    import sysconfig

    site = pathlib.Path(sysconfig.get_paths()["platlib"])
    found = next(site.glob(f"{module}.cpython-312-*.so"), None)
    if found is None:
        pytest.skip("needs the device build installed (make device)")
    return found


@pytest.fixture(scope="module")
def device_code():
    try:
        sass_rounds.tool("cuobjdump")
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    code = {}
    for module in ("ostwick", "vornet", "sarvic"):
        code.update(sass_rounds.disassemble(device_module(module)))
    return code


def _reads(op, register):
    return any(re.search(rf"(?<![\w]){register}(?![\d])", operand) for operand in op.operands[1:])


def test_every_global_load_is_waited_on_before_its_value_is_read(device_code):
    """The layout check: with the control code read as documented, every LDG names a write
    scoreboard, and the first instruction after it that reads its destination (straight-line
    code, up to the next branch) is at or after a wait on that scoreboard."""
    checked = 0
    for (name, arch), kernel in device_code.items():
        ops = kernel.ops
        for index, op in enumerate(ops):
            if op.base != "LDG":
                continue
            destination = op.operands[0]
            assert op.control.write != sass_rounds.NO_SCOREBOARD, f"{name} {arch} {op.address:#x}"
            waited = False
            for later in ops[index + 1:]:
                if later.control.wait >> op.control.write & 1:
                    waited = True
                    break
                if _reads(later, destination):
                    break
                if later.base in ("BRA", "EXIT", "RET", "CALL", "BSYNC"):
                    waited = None
                    break
            if waited is None:
                continue
            assert waited, f"{name} {arch}: {destination} of {op.address:#x} read before SB{op.control.write}"
            checked += 1
    assert checked > 500


def test_one_more_wait_on_a_device_kernel(device_code):
    """The negative control on a kernel of the build: vornet's warp kernel at K = 4096 (its
    lane's 16 loads of 16 bytes in one round; LayerNorm's warp kernel copies with cp.async,
    whose loads take no scoreboard of their own)."""
    [(name, kernel)] = [(n, k) for (n, a), k in device_code.items()
                        if "fp8_e4m3fn_rowwise_quant_warp_kernelILi8ELi16ELi128E" in n
                        and a == "sm_90a"]
    where = Launch((128,), (256,), [PTR, PTR, PTR, ("i64", 4096), ("i64", 1024)])
    before = sass_rounds.rounds(kernel, where)
    assert before.unknown is None, before.describe()
    changed, _ = with_one_more_wait(kernel, before)
    after = sass_rounds.rounds(changed, where)
    assert after.max_rounds == before.max_rounds + 1, after.describe()


def test_command_line_prints_the_rounds(small):
    arch = next(iter(small.values())).arch
    cubin = next((ROOT / "build" / "sass-rounds-tests").glob(f"*.{arch}.cubin"))
    out = subprocess.run([sys.executable, str(ROOT / "bench" / "sass_rounds.py"), str(cubin),
                          "--kernel", "chase", "--arch", arch, "--param", "ptr", "--param", "ptr",
                          "--param", "i64:5"], capture_output=True, text=True, check=True).stdout
    assert "rounds: 5;" in out
    assert "round 5: 1 load(s)" in out

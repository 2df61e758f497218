"""ostwick's kernels: ptxas resources and theoretical occupancy of each launch on sm_89 and
sm_90a, the bytes each call must move against the bytes it requests, and (on a GPU) achieved
bandwidth against torch.nn.functional.layer_norm on the same tensors.

Reads build/device/ostwick.resource-usage.txt (written by `make device`).

    .venv/bin/python bench/ostwick_bench.py [--report PATH] [--iterations 50]
"""

import argparse
import dataclasses
import math
import pathlib
import re

from measure import cuda_seconds, ptxas_resources

ROOT = pathlib.Path(__file__).resolve().parents[1]
REPORT = ROOT / "build" / "device" / "ostwick.resource-usage.txt"


@dataclasses.dataclass(frozen=True)
class Arch:
    name: str
    registers: int  # per multiprocessor
    max_warps: int
    max_threads: int
    max_blocks: int
    shared: int  # bytes usable per multiprocessor
    reserved_shared: int = 1024  # per block, kept by the system
    register_unit: int = 256  # registers are given to a warp in units of this many
    shared_unit: int = 128


ARCHES = {
    "sm_89": Arch("sm_89", 65536, 48, 1536, 24, 100 * 1024),
    "sm_90a": Arch("sm_90a", 65536, 64, 2048, 32, 228 * 1024),
}

WARP = "layernorm_bias_bf16_vec8_warp_kernel<32>"
# kernel -> (threads per block, rows per block, row lengths it serves, how often x is read)
LAUNCHES = {
    WARP: (32, 1, "any N, M <= 32", 2),
    "layernorm_bias_bf16_vec8_rows4_kernel<1152>": (128, 4, "1152", 1),
    "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<1152>": (128, 4, "1152", 2),
    "layernorm_bias_bf16_vec8_kernel<128>": (128, 1, "8..1536", 1),
    "layernorm_bias_bf16_vec8_rows4_kernel<2048>": (128, 4, "2048", 1),
    "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>": (128, 4, "2048", 2),
    "layernorm_bias_bf16_vec8_kernel<256>": (256, 1, "1544..3072", 1),
    "layernorm_bias_bf16_vec8_kernel<512>": (512, 1, "3080..8192", 1),
}
BLOCK_RANGES = {128: (8, 1536), 256: (1544, 3072), 512: (3080, 8192)}


def kernel_name(mangled):
    from sass import launch_name

    return launch_name(mangled)


def parse_report(text):
    """{(kernel, arch): dict(registers, spill_stores, spill_loads, stack, shared)}"""
    return {(kernel_name(mangled), arch): usage
            for (mangled, arch), usage in ptxas_resources(text).items()}


def blocks_per_sm(arch, threads, registers, shared_bytes):
    """Resident blocks per multiprocessor and the resource that limits them."""
    warps = math.ceil(threads / 32)
    per_warp = math.ceil(registers * 32 / arch.register_unit) * arch.register_unit
    by_registers = (arch.registers // per_warp) // warps if per_warp else arch.max_blocks
    per_block = shared_bytes + arch.reserved_shared
    per_block = math.ceil(per_block / arch.shared_unit) * arch.shared_unit
    limits = {  # on a tie the hardware's fixed limits are named first
        "warps": arch.max_warps // warps,
        "threads": arch.max_threads // threads,
        "blocks": arch.max_blocks,
        "shared": arch.shared // per_block,
        "registers": by_registers,
    }
    limiter = min(limits, key=limits.get)
    return limits[limiter], limiter


def print_resources(resources):
    print("ptxas resources per kernel (build/device/ostwick.resource-usage.txt)")
    print(f"{'kernel':54} {'arch':7} {'regs':>5} {'spill st/ld':>12} {'stack':>6} {'smem':>5}")
    for kernel in LAUNCHES:
        for arch in ARCHES:
            r = resources.get((kernel, arch))
            if r is None:
                print(f"{kernel:54} {arch:7} missing from the report")
                continue
            print(f"{kernel:54} {arch:7} {r['registers']:5d} "
                  f"{r['spill_stores']:5d}/{r['spill_loads']:<6d} {r['stack']:6d} {r['shared']:5d}")
    bad = [k for k, r in resources.items() if r["stack"] or r["spill_stores"] or r["spill_loads"]]
    print("spills or stack: " + (", ".join(f"{k} {a}" for k, a in bad) if bad else "none"))


def print_occupancy(resources):
    print("\ntheoretical occupancy per launch (resident warps / maximum warps per multiprocessor)")
    print(f"{'kernel':54} {'N':>10} {'dyn smem':>9} " + " ".join(f"{a:>22}" for a in ARCHES))
    for kernel, (threads, _, lengths, _) in LAUNCHES.items():
        shapes = [(lengths, 0)]
        if kernel.startswith("layernorm_bias_bf16_vec8_kernel<"):
            low, high = BLOCK_RANGES[threads]
            shapes = [(str(low), 2 * low), (str(high), 2 * high)]
        for n, dynamic in shapes:
            cells = []
            for name, arch in ARCHES.items():
                r = resources.get((kernel, name))
                if r is None:
                    cells.append(f"{'-':>22}")
                    continue
                shared = r["shared"] + dynamic
                blocks, limiter = blocks_per_sm(arch, threads, r["registers"], shared)
                occupancy = blocks * math.ceil(threads / 32) / arch.max_warps
                cells.append(f"{blocks:3d} blk {occupancy:5.0%} ({limiter:>9})")
            print(f"{kernel:54} {n:>10} {dynamic:9d} " + " ".join(cells))


SHAPES = [(16, 4096), (4096, 1152), (4096, 1536), (4096, 2048), (4096, 3072), (4096, 4096),
          (8192, 8192)]


def kernel_for(rows, cols, reload):
    if rows <= 32:
        return WARP
    if cols in (1152, 2048):
        kind = "rows4_reloadx" if reload else "rows4"
        return f"layernorm_bias_bf16_vec8_{kind}_kernel<{cols}>"
    threads = 128 if cols <= 1536 else 256 if cols <= 3072 else 512
    return f"layernorm_bias_bf16_vec8_kernel<{threads}>"


def compulsory_bytes(rows, cols):
    return 2 * rows * cols * 2 + 2 * cols * 2  # x in, out back, weight and bias once


def requested_bytes(rows, cols, kernel):
    """Bytes the kernel asks of global memory: x once or twice, weight and bias once per row (after
    the first row mostly cache hits), out once."""
    x_reads = LAUNCHES[kernel][3]
    return (x_reads + 1) * rows * cols * 2 + rows * 2 * cols * 2


def print_traffic():
    print("\nbytes per call: compulsory (x, weight, bias in, out back once) against requested")
    print(f"{'M x N':>12} {'function':9} {'kernel':54} {'compulsory':>11} {'requested':>11} "
          f"{'ratio':>6}")
    for rows, cols in SHAPES:
        for reload in (False, True):
            kernel = kernel_for(rows, cols, reload)
            need, asked = compulsory_bytes(rows, cols), requested_bytes(rows, cols, kernel)
            function = "reload" if reload else "standard"
            print(f"{f'{rows}x{cols}':>12} {function:9} {kernel:54} {need:11d} {asked:11d} "
                  f"{asked / need:6.2f}")


def print_bandwidth(iterations):
    import torch

    if not torch.cuda.is_available():
        print("\nno GPU: bandwidth against torch.nn.functional.layer_norm not measured")
        return
    import ostwick

    print(f"\nachieved bandwidth on {torch.cuda.get_device_name()} (compulsory bytes / time)")
    print(f"{'M x N':>12} {'standard':>14} {'reload':>14} {'torch':>14}")
    for rows, cols in SHAPES:
        x = torch.randn(rows, cols, device="cuda").bfloat16()
        weight = torch.randn(cols, device="cuda").bfloat16()
        bias = torch.randn(cols, device="cuda").bfloat16()
        out = torch.empty_like(x)
        need = compulsory_bytes(rows, cols)
        cells = []
        for call in (
            lambda: ostwick.layernorm_bias_cuda(out, x, weight, bias, 1e-5),
            lambda: ostwick.layernorm_bias_reload_cuda(out, x, weight, bias, 1e-5),
            lambda: torch.nn.functional.layer_norm(x, (cols,), weight, bias, 1e-5),
        ):
            seconds = cuda_seconds(call, iterations)
            cells.append(f"{need / seconds / 1e9:8.1f} GB/s")
        print(f"{f'{rows}x{cols}':>12} " + " ".join(f"{c:>14}" for c in cells))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--report", type=pathlib.Path, default=REPORT)
    parser.add_argument("--iterations", type=int, default=50)
    args = parser.parse_args()
    if args.report.exists():
        resources = parse_report(args.report.read_text())
        print_resources(resources)
        print_occupancy(resources)
    else:
        print(f"{args.report} not found: run `make device` first")
    print_traffic()
    print_bandwidth(args.iterations)


if __name__ == "__main__":
    main()

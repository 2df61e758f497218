"""ostwick's kernels: ptxas resources of each kernel on sm_89 and sm_90a; theoretical occupancy
and the bytes each launch moves against the bytes it must, from the byte ledger
(bench/bandwidth_model.py); and (on a GPU) achieved bandwidth against
torch.nn.functional.layer_norm on the same tensors.

Reads build/device/ostwick.resource-usage.txt (written by `make device`), and the ledger from
--ledger (what `bench/bandwidth_model.py --json-out` wrote) or else computes it.

    .venv/bin/python bench/ostwick_bench.py [--report PATH] [--ledger PATH] [--iterations 50]
"""

import argparse
import pathlib
import re
import sys

import bandwidth_model
import facts
from measure import cuda_seconds, ptxas_resources

ROOT = pathlib.Path(__file__).resolve().parents[1]
REPORT = ROOT / "build" / "device" / "ostwick.resource-usage.txt"


def kernel_name(mangled):
    from sass import launch_name

    return launch_name(mangled)


def parse_report(text):
    """{(kernel, arch): dict(registers, spill_stores, spill_loads, stack, shared)}"""
    return {(kernel_name(mangled), arch): usage
            for (mangled, arch), usage in ptxas_resources(text).items()}


def print_resources(resources):
    print("ptxas resources per kernel (build/device/ostwick.resource-usage.txt)")
    print(f"{'kernel':54} {'arch':7} {'regs':>5} {'spill st/ld':>12} {'stack':>6} {'smem':>5}")
    for kernel in dict.fromkeys(kernel for kernel, _ in resources):
        for arch in facts.ARCHES:
            r = resources.get((kernel, arch))
            if r is None:
                print(f"{kernel:54} {arch:7} missing from the report")
                continue
            print(f"{kernel:54} {arch:7} {r['registers']:5d} "
                  f"{r['spill_stores']:5d}/{r['spill_loads']:<6d} {r['stack']:6d} {r['shared']:5d}")
    bad = [k for k, r in resources.items() if r["stack"] or r["spill_stores"] or r["spill_loads"]]
    print("spills or stack: " + (", ".join(f"{k} {a}" for k, a in bad) if bad else "none"))


def print_ledger(rows):
    """Occupancy and bytes per launch, as the byte ledger has them: the largest row count of
    each row length, entry point and device, and the small-batch kernel once per device."""
    # the entry straight to FP8 has its own report: bench/layernorm_fp8_bench.py
    ostwick = [r for r in rows if r["module"] == "ostwick"
               and r["function"] != bandwidth_model.FUSED_FP8]
    largest, narrowest = max(r["M"] for r in ostwick), min(r["N"] for r in ostwick)
    print("\noccupancy and bytes per call from the byte ledger (bench/bandwidth_model.py, a model; "
          "loaded: the emulated build's counts)")
    print(f"{'gpu':9} {'kernel':54} {'entry':7} {'M':>6} {'N':>5} {'threads':>7} {'blk/SM':>6} "
          f"{'occupancy':>9} {'limiter':>9} {'compulsory MB':>13} {'loaded':>7} {'DRAM/comp':>10}")
    for r in ostwick:
        small_batch = r["M"] == facts.OSTWICK_SMALL_BATCH_ROWS and r["N"] == narrowest
        if r["M"] != largest and not (small_batch and "reload" not in r["function"]):
            continue
        arch = facts.ARCHES[next(d.arch for d in facts.DEVICES if d.name == r["gpu"])]
        occupancy = r["max_blocks_per_sm"] * r["threads_per_block"] // 32 / arch.max_warps
        entry = "reload" if "reload" in r["function"] else "std"
        dram = (f"{r['dram_bytes_low'] / r['compulsory_bytes']:.2f}-"
                f"{r['dram_bytes_high'] / r['compulsory_bytes']:.2f}")
        print(f"{r['gpu'].split()[0]:9} {r['kernel']:54} {entry:7} {r['M']:6d} {r['N']:5d} "
              f"{r['threads_per_block']:7d} {r['max_blocks_per_sm']:6d} {occupancy:9.0%} "
              f"{r['occupancy_limiter']:>9} {r['compulsory_bytes'] / 1e6:13.2f} "
              f"{r['loaded_bytes'] / r['compulsory_bytes']:7.2f} {dram:>10}")


SHAPES = [(16, 4096), (4096, 1152), (4096, 1536), (4096, 2048), (4096, 3072), (4096, 4096),
          (8192, 8192)]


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
        need = facts.compulsory_bytes("ostwick", rows, cols)
        cells = []
        for call in (
            lambda: ostwick.layernorm_bias_cuda(out, x, weight, bias, 1e-5),
            lambda: ostwick.layernorm_bias_reload_cuda(out, x, weight, bias, 1e-5),
            lambda: torch.nn.functional.layer_norm(x, (cols,), weight, bias, 1e-5),
        ):
            seconds = cuda_seconds(call, iterations)
            cells.append(f"{need / seconds / 1e9:8.1f} GB/s")
        print(f"{f'{rows}x{cols}':>12} " + " ".join(f"{c:>14}" for c in cells))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--report", type=pathlib.Path, default=REPORT)
    parser.add_argument("--ledger", type=pathlib.Path, default=None,
                        help="the ledger as bench/bandwidth_model.py --json-out wrote it")
    parser.add_argument("--iterations", type=int, default=50)
    args = parser.parse_args(argv)
    if args.report.exists():
        print_resources(parse_report(args.report.read_text()))
    else:
        print(f"{args.report} not found: run `make device` first")
    try:
        print_ledger(bandwidth_model.load(args.ledger))
    except SystemExit as reason:  # the ledger needs both builds
        print(f"\nno byte ledger: {reason}")
    print_bandwidth(args.iterations)
    return 0


if __name__ == "__main__":
    sys.exit(main())

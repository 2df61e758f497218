"""LayerNorm straight to FP8 (ostwick's layernorm_bias_fp8_rowwise) against what it replaces:
the ptxas resources of its kernels; occupancy, bytes and the modelled speed-up over the pair
(ostwick's standard entry, then vornet) from the byte ledger (bench/bandwidth_model.py, a model);
and, on a GPU, measured time per call of the fused entry, of the pair, and of PyTorch's own
path (``F.layer_norm``, then the row scale and the float8 conversion in PyTorch).

    .venv/bin/python bench/layernorm_fp8_bench.py [--report PATH] [--ledger PATH]
                                                  [--iterations 50]

Reads build/device/ostwick.resource-usage.txt (written by `make device`) and the ledger from
--ledger (what `bench/bandwidth_model.py --json-out` wrote) or else computes it. Without a GPU
the timings are skipped, with the reason printed. Figures are printed, never asserted.
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import bandwidth_model
import facts
from measure import cuda_median_seconds, ptxas_resources
from sass import launch_name

ROOT = pathlib.Path(__file__).resolve().parents[1]
REPORT = ROOT / "build" / "device" / "ostwick.resource-usage.txt"
L2_FLUSH_BYTES = 256 * 1024 * 1024  # operand copies rotated through: more than any L2 here

# (M, N): a decode batch (the small-batch kernel), then prefill and serving batches over every
# dispatch case of the LayerNorm entry
SHAPES = [(16, 4096), (4096, 1024), (4096, 1152), (4096, 1536), (4096, 2048), (4096, 3072),
          (4096, 4096), (8192, 8192), (32768, 4096)]


def print_resources(text):
    resources = {(launch_name(mangled), arch): usage
                 for (mangled, arch), usage in ptxas_resources(text).items()}
    fused = [kernel for kernel in dict.fromkeys(k for k, _ in resources) if "fp8" in kernel]
    print("ptxas resources of the fused kernels (build/device/ostwick.resource-usage.txt)")
    if not fused:
        print("  none in the report: build the device build of this source (make device)")
        return
    print(f"  {'kernel':60} {'arch':7} {'regs':>5} {'spill st/ld':>12} {'stack':>6} {'smem':>5}")
    for kernel in fused:
        for arch in facts.ARCHES:
            r = resources.get((kernel, arch))
            if r is None:
                print(f"  {kernel:60} {arch:7} missing from the report")
                continue
            print(f"  {kernel:60} {arch:7} {r['registers']:5d} "
                  f"{r['spill_stores']:5d}/{r['spill_loads']:<6d} {r['stack']:6d} {r['shared']:5d}")


def print_ledger(rows):
    """Each fused launch at the largest row count, and at 16 rows per multiprocessor (where the
    target is read), with its occupancy and the pair it replaces."""
    fused = [r for r in rows if r["function"] == bandwidth_model.FUSED_FP8]
    if not fused:
        print("\nno fused rows in the ledger")
        return
    largest = max(r["M"] for r in fused)
    sms = {d.name: d.multiprocessors for d in facts.DEVICES}
    print("\nthe fused launch from the byte ledger (a model; loaded: the emulated build's counts)")
    print(f"  {'gpu':9} {'kernel':60} {'M':>6} {'N':>5} {'threads':>7} {'blk/SM':>6} "
          f"{'occupancy':>9} {'limiter':>9} {'loaded':>7} {'DRAM/comp':>10} {'speed-up':>11}")
    for r in fused:
        if r["M"] not in (largest, 16 * sms[r["gpu"]]):
            continue
        arch = facts.ARCHES[next(d.arch for d in facts.DEVICES if d.name == r["gpu"])]
        occupancy = r["max_blocks_per_sm"] * r["threads_per_block"] // 32 / arch.max_warps
        dram = (f"{r['dram_bytes_low'] / r['compulsory_bytes']:.2f}-"
                f"{r['dram_bytes_high'] / r['compulsory_bytes']:.2f}")
        speedup = f"{r['pipeline_speedup'][0]:.2f}-{r['pipeline_speedup'][1]:.2f}x"
        print(f"  {r['gpu'].split()[0]:9} {r['kernel']:60} {r['M']:6d} {r['N']:5d} "
              f"{r['threads_per_block']:7d} {r['max_blocks_per_sm']:6d} {occupancy:9.0%} "
              f"{r['occupancy_limiter']:>9} {r['loaded_bytes'] / r['compulsory_bytes']:7.2f} "
              f"{dram:>10} {speedup:>11}")


def torch_path(x, weight, bias):
    """PyTorch alone: layer_norm, then the row scale and the float8 conversion."""
    import torch

    y = torch.nn.functional.layer_norm(x, x.shape[-1:], weight, bias, 1e-5)
    amax = y.abs().amax(dim=-1, keepdim=True).float()
    scales = torch.clamp_min(amax / 448.0, 1e-6)
    codes = (y.float() * (1.0 / scales)).clamp(-448.0, 448.0).to(torch.float8_e4m3fn)
    return codes, scales


def print_timings(iterations):
    import torch

    if not torch.cuda.is_available():
        print("\nno GPU (torch.cuda.is_available() is False): the fused entry, the pair and "
              "PyTorch's path not timed")
        return
    import ostwick
    import vornet

    print(f"\nmeasured on {torch.cuda.get_device_name()}: median time per call over "
          f"{iterations} calls, operands rotated through {L2_FLUSH_BYTES >> 20} MB so that x is "
          "read from DRAM; GB/s is the fused entry's compulsory bytes over each time")
    print(f"  {'M x N':>12} {'fused us':>9} {'GB/s':>7} {'pair us':>9} {'GB/s':>7} "
          f"{'torch us':>9} {'GB/s':>7} {'pair/fused':>10} {'torch/fused':>11}")
    for rows, cols in SHAPES:
        need = facts.compulsory_bytes("ostwick_fp8", rows, cols)
        copies = max(1, -(-L2_FLUSH_BYTES // (rows * cols * 2)))
        sets = []
        for _ in range(copies):
            x = torch.randn(rows, cols, device="cuda").bfloat16()
            sets.append((x, torch.empty(rows, cols, dtype=torch.uint8, device="cuda"),
                         torch.empty(rows, device="cuda"), torch.empty_like(x)))
        weight = torch.randn(cols, device="cuda").bfloat16()
        bias = torch.randn(cols, device="cuda").bfloat16()

        def fused(s):
            ostwick.layernorm_bias_fp8_rowwise_cuda(s[1], s[2], s[0], weight, bias, 1e-5)

        def pair(s):
            ostwick.layernorm_bias_cuda(s[3], s[0], weight, bias, 1e-5)
            vornet.fp8_e4m3fn_rowwise_quant_cuda(s[1], s[2], s[3])

        def pytorch(s):
            torch_path(s[0], weight, bias)

        seconds = [cuda_median_seconds(call, sets, iterations) for call in (fused, pair, pytorch)]
        cells = " ".join(f"{t * 1e6:9.1f} {need / t / 1e9:7.0f}" for t in seconds)
        print(f"  {f'{rows}x{cols}':>12} {cells} {seconds[1] / seconds[0]:10.2f} "
              f"{seconds[2] / seconds[0]:11.2f}")
        del sets
        torch.cuda.empty_cache()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--report", type=pathlib.Path, default=REPORT)
    parser.add_argument("--ledger", type=pathlib.Path, default=None,
                        help="the ledger as bench/bandwidth_model.py --json-out wrote it")
    parser.add_argument("--iterations", type=int, default=50)
    args = parser.parse_args(argv)
    if args.report.exists():
        print_resources(args.report.read_text())
    else:
        print(f"{args.report} not found: run `make device` first")
    try:
        print_ledger(bandwidth_model.load(args.ledger))
    except SystemExit as reason:  # the ledger needs both builds
        print(f"\nno byte ledger: {reason}")
    print_timings(args.iterations)
    return 0


if __name__ == "__main__":
    sys.exit(main())

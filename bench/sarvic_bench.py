"""sarvic: ptxas resources of the six kernels, bytes moved per call against the compulsory
minimum and against PyTorch's eager composition, and (on a GPU) time and bandwidth.

    .venv/bin/python bench/sarvic_bench.py [--iterations N]

Bytes are counted from the shapes, for element size 2:
- compulsory: Q and V read and written once, the gates, the positions and one table entry per
  head (K is never touched; bench/facts.py's rule); the kernel moves this much from memory (the
  scalars that every lane of a group re-reads come from cache; the byte ledger,
  bench/bandwidth_model.py, models sarvic's launches);
- eager: table[pos], tanh, add, and the two in-place multiplies, each op's inputs and outputs.
"""

import argparse
import pathlib
import sys

import torch

import facts
from measure import cuda_seconds, ptxas_resources

ROOT = pathlib.Path(__file__).resolve().parents[1]
REPORT = ROOT / "build" / "device" / "sarvic.resource-usage.txt"
ELEMENT = facts.BF16

# (label, B, S, H, head_dim): decoder-sized calls, decode steps and prefills
SHAPES = [
    ("decode 1 token, 32x128", 1, 1, 32, 128),
    ("decode 64 seqs, 32x128", 64, 1, 32, 128),
    ("prefill 2048, 32x128", 1, 2048, 32, 128),
    ("prefill 4096, 64x128", 1, 4096, 64, 128),
    ("prefill 8x512, 32x80", 8, 512, 32, 80),
    ("prefill 128, 32x80", 1, 128, 32, 80),
]


# ---- ptxas resources --------------------------------------------------------------------------


def resource_table(text):
    """[(kernel, arch, registers, spill stores, spill loads, stack bytes)] from ptxas' report."""
    from sass import launch_name

    return sorted(
        (launch_name(mangled), arch, r["registers"], r["spill_stores"], r["spill_loads"], r["stack"])
        for (mangled, arch), r in ptxas_resources(text).items())


def print_resources():
    print(f"ptxas resources ({REPORT.relative_to(ROOT)})")
    if not REPORT.exists():
        print("  no report: build the device build first (make device)\n")
        return
    rows = resource_table(REPORT.read_text())
    print(f"  {'kernel':36} {'arch':7} {'regs':>5} {'spill st':>9} {'spill ld':>9} {'stack':>6}")
    for kernel, arch, registers, stores, loads, stack in rows:
        print(f"  {kernel:36} {arch:7} {registers:5d} {stores:9d} {loads:9d} {stack:6d}")
    clean = all(r[3] == r[4] == r[5] == 0 for r in rows)
    print(f"  {len(rows)} kernel builds; spills and stack all zero: {clean}\n")


# ---- bytes moved ------------------------------------------------------------------------------


def compulsory_bytes(B, S, H, D):
    return facts.compulsory_bytes("sarvic", B * S, D, heads=H)


def eager_bytes(B, S, H, D):
    tokens, q_dim = B * S, H * D
    gather = tokens * 8 + tokens * H * ELEMENT + tokens * H * ELEMENT
    tanh = 2 * tokens * 2 * H * ELEMENT
    add = tokens * 2 * H * ELEMENT + tokens * H * ELEMENT + tokens * 2 * H * ELEMENT
    multiply = 2 * tokens * q_dim * ELEMENT + tokens * H * ELEMENT  # per slice
    return gather + tanh + add + 2 * multiply


def print_bytes():
    print("bytes moved per call (element size 2)")
    print(f"  {'shape':26} {'variant':9} {'compulsory':>12} {'eager':>12} {'eager/min':>9}")
    for label, B, S, H, D in SHAPES:
        need, eager = compulsory_bytes(B, S, H, D), eager_bytes(B, S, H, D)
        print(f"  {label:26} {facts.sarvic_variant(B * S, D):9} {need:12,d} {eager:12,d} {eager / need:9.2f}")
    print()


# ---- timing on a GPU --------------------------------------------------------------------------


def eager(qkv, tok, table, positions):
    B, S, C = qkv.shape
    H = table.shape[1]
    D = C // 3 // H
    a = table[positions]  # (B, S, H)
    factors = torch.tanh(tok).view(B, S, 2, H) + a.unsqueeze(2)
    heads = qkv.view(B, S, 3, H, D)
    heads[:, :, 0].mul_(factors[:, :, 0, :, None])
    heads[:, :, 2].mul_(factors[:, :, 1, :, None])


def print_timings(iterations):
    if not torch.cuda.is_available():
        print("no GPU (torch.cuda.is_available() is False): timings skipped")
        return
    import sarvic

    print(f"time per call on {torch.cuda.get_device_name()} ({iterations} iterations; GB/s of "
          "the compulsory bytes)")
    print(f"  {'shape':26} {'dtype':5} {'sarvic us':>10} {'GB/s':>7} {'eager us':>10} {'GB/s':>7} "
          f"{'speed-up':>8}")
    for label, B, S, H, D in SHAPES:
        for dtype in (torch.float16, torch.bfloat16):
            qkv = torch.randn(B, S, 3 * H * D, device="cuda").to(dtype)
            tok = torch.randn(B, S, 2 * H, device="cuda").to(dtype)
            table = torch.randn(4096, H, device="cuda").to(dtype)
            positions = torch.randint(0, 4096, (B, S), device="cuda")
            arguments = (qkv, tok, table, positions)
            ours = cuda_seconds(lambda: sarvic.sarvic_apply_cuda(*arguments), iterations)
            theirs = cuda_seconds(lambda: eager(*arguments), iterations)
            need = compulsory_bytes(B, S, H, D)
            name = "fp16" if dtype == torch.float16 else "bf16"
            print(f"  {label:26} {name:5} {ours * 1e6:10.2f} {need / ours / 1e9:7.1f} "
                  f"{theirs * 1e6:10.2f} {need / theirs / 1e9:7.1f} {theirs / ours:8.2f}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=200)
    options = parser.parse_args(argv)
    print_resources()
    print_bytes()
    print_timings(options.iterations)


if __name__ == "__main__":
    main(sys.argv[1:])

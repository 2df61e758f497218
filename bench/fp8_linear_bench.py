"""fp8_linear against bf16 F.linear on a GPU over serving shapes: time per call, TFLOP/s, and
the share of the row-wise quantization in fp8_linear's time. Figures printed, never asserted.

    .venv/bin/python bench/fp8_linear_bench.py [--iterations 50]

Needs a GPU with PyTorch's row-wise scaled matmul (compute capability 8.9 or 9.0); anywhere
else it says why it did not run and exits 0. Timings rotate several copies of the operands
so that the weights are read from DRAM, not from L2.
"""

from __future__ import annotations

import argparse
import sys

import torch

# (rows M: tokens in flight, K, N): decode and prefill batches over the projections of 7-8B and
# 70B-class models
ROWS = (1, 16, 128, 1024, 4096)
PROJECTIONS = ((4096, 4096), (4096, 14336), (14336, 4096), (8192, 8192), (8192, 28672))
L2_FLUSH_BYTES = 256 * 1024 * 1024


def why_not_runnable() -> str | None:
    if not torch.cuda.is_available():
        return "no GPU (torch.cuda.is_available() is False)"
    capability = torch.cuda.get_device_capability()
    if capability not in ((8, 9), (9, 0)):
        return (f"{torch.cuda.get_device_name()} is compute capability "
                f"{capability[0]}.{capability[1]}; the benchmark targets 8.9 and 9.0")
    return None


def time_ms(function, argument_sets, iterations):
    """Mean milliseconds a call, cycling through the argument sets (each larger than L2
    together), with CUDA events around the whole loop."""
    for arguments in argument_sets:
        function(*arguments)
    torch.cuda.synchronize()
    start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    start.record()
    for i in range(iterations):
        function(*argument_sets[i % len(argument_sets)])
    end.record()
    torch.cuda.synchronize()
    return start.elapsed_time(end) / iterations


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=50)
    args = parser.parse_args()
    reason = why_not_runnable()
    if reason:
        print(f"fp8_linear benchmark skipped: {reason}")
        return 0

    import velkor

    print(f"{torch.cuda.get_device_name()}, PyTorch {torch.__version__}")
    print(f"{'M':>5} {'K':>6} {'N':>6} {'bf16 ms':>9} {'fp8 ms':>9} {'bf16 TF/s':>10} "
          f"{'fp8 TF/s':>9} {'speed-up':>9} {'quant share':>12}")
    generator = torch.Generator(device="cuda").manual_seed(0)
    with torch.inference_mode():
        for k, n in PROJECTIONS:
            copies = max(2, L2_FLUSH_BYTES // (k * n) + 1)
            weights = [torch.randn(n, k, device="cuda", dtype=torch.bfloat16,
                                   generator=generator) for _ in range(min(copies, 8))]
            quantized = [velkor.quantize_weight_fp8(w) for w in weights]
            bias = torch.randn(n, device="cuda", dtype=torch.bfloat16, generator=generator)
            for m in ROWS:
                x = torch.randn(m, k, device="cuda", dtype=torch.bfloat16, generator=generator)
                bf16 = time_ms(torch.nn.functional.linear, [(x, w, bias) for w in weights],
                               args.iterations)
                fp8 = time_ms(velkor.fp8_linear, [(x, c, s, bias) for c, s in quantized],
                              args.iterations)
                quant = time_ms(velkor.quantize_fp8_rowwise, [(x,)], args.iterations)
                flops = 2 * m * k * n
                print(f"{m:5} {k:6} {n:6} {bf16:9.4f} {fp8:9.4f} {flops / bf16 / 1e9:10.1f} "
                      f"{flops / fp8 / 1e9:9.1f} {bf16 / fp8:9.2f} {quant / fp8:11.1%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Emulated time of a few real operator launches (CPU seconds per launch, not GPU figures).

Run after `make emulated`: .venv/bin/python bench/emulated_launches.py
"""

import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "build" / "emulated"))

import torch  # noqa: E402

import hostgpu  # noqa: E402


def timed(label, call, repeats=3):
    call()  # warm-up: fiber stacks, shared-memory buffers
    start = time.perf_counter()
    for _ in range(repeats):
        call()
    hostgpu.synchronize()
    seconds = (time.perf_counter() - start) / repeats
    launch = hostgpu.launches()[-1]
    print(f"{label:<44} {launch['kernel']:<52} grid {launch['grid'][0]:>6}  {seconds * 1e3:8.1f} ms")


def vornet_launches():
    import vornet

    for rows, cols in ((4096, 4096), (64, 4096)):
        x = torch.randn(rows, cols).to(torch.bfloat16)
        bits, scales = torch.empty(rows, cols, dtype=torch.uint8), torch.empty(rows)
        args = [hostgpu.device_tensor(t) for t in (bits, scales, x)]
        timed(f"vornet {rows} x {cols}", lambda: vornet.fp8_e4m3fn_rowwise_quant_cuda(*args))


def ostwick_launches():
    import ostwick

    for rows, cols in ((1024, 2048), (1024, 4096), (16, 8192)):
        x = torch.randn(rows, cols).to(torch.bfloat16)
        w, b = torch.randn(cols).to(torch.bfloat16), torch.randn(cols).to(torch.bfloat16)
        out = torch.empty_like(x)
        args = [hostgpu.device_tensor(t) for t in (out, x, w, b)]
        timed(f"ostwick {rows} x {cols}", lambda: ostwick.layernorm_bias_cuda(*args, 1e-5))


def sarvic_launches():
    import sarvic

    batch, tokens, heads, head_dim, positions = 4, 512, 32, 128, 4096
    qkv = torch.randn(batch, tokens, 3 * heads * head_dim).to(torch.bfloat16)
    gates = torch.randn(batch, tokens, 2 * heads).to(torch.bfloat16)
    table = torch.randn(positions, heads).to(torch.bfloat16)
    ids = torch.randint(0, positions, (batch, tokens))
    args = [hostgpu.device_tensor(t) for t in (qkv, gates, table, ids)]
    timed(f"sarvic {batch}x{tokens} tokens, {heads} heads of {head_dim}",
          lambda: sarvic.sarvic_apply_cuda(*args))


if __name__ == "__main__":
    hostgpu.reset()
    for run in (vornet_launches, ostwick_launches, sarvic_launches):
        try:
            run()
        except ImportError as error:
            print(f"skipped: {error}")

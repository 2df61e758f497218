"""Host cost of one call through PyTorch's dispatcher (torch.ops.velkor.*) against the direct
pybind11 call, on the emulated build (no GPU needed).

Every call gets empty tensors (no rows, no tokens), so that it runs the input checks and
returns before any launch: what is left is the cost of reaching the host function. brantle
has no early return; its empty call still plans and enqueues a matmul in the emulator's
cuBLASLt stand-in, which both ways pay alike. The figures are the best of several rounds.

Run after `make emulated`: .venv/bin/python bench/ops_overhead.py
"""

import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "build" / "emulated")]

import torch  # noqa: E402

import brantle  # noqa: E402
import hostgpu  # noqa: E402
import ostwick  # noqa: E402
import sarvic  # noqa: E402
import velkor  # noqa: E402
import vornet  # noqa: E402

CALLS = 20000
ROUNDS = 5


def device(*shape, dtype=torch.bfloat16):
    return hostgpu.device_tensor(torch.empty(*shape, dtype=dtype))


def microseconds(call):
    """Best mean time per call over ROUNDS rounds of CALLS calls, in microseconds."""
    for _ in range(100):
        call()
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(CALLS):
            call()
        best = min(best, (time.perf_counter() - start) / CALLS)
    hostgpu.synchronize()
    return best * 1e6


def cases():
    half = torch.float16
    quant = (device(0, 16, dtype=torch.uint8), device(0, dtype=torch.float32), device(0, 16))
    norm = (device(0, 64), device(0, 64), device(64), device(64), 1e-5)
    qkv = (device(1, 0, 24, dtype=half), device(1, 0, 4, dtype=half), device(5, 2, dtype=half),
           device(1, 0, dtype=torch.int64))
    linear = (device(0, 8, dtype=half), device(0, 16, dtype=half), device(8, 16, dtype=half),
              device(8, dtype=half), device(0, 8, dtype=half))
    ops = torch.ops.velkor
    return [
        ("fp8_e4m3fn_rowwise_quant", vornet.fp8_e4m3fn_rowwise_quant_cuda,
         ops.fp8_e4m3fn_rowwise_quant, quant),
        ("layernorm_bias", ostwick.layernorm_bias_cuda, ops.layernorm_bias, norm),
        ("layernorm_bias_reload", ostwick.layernorm_bias_reload_cuda, ops.layernorm_bias_reload,
         norm),
        ("sarvic_apply", sarvic.sarvic_apply_cuda, ops.sarvic_apply, qkv),
        ("fused_linear_bias_residual", brantle.fused_linear_bias_residual_cuda,
         ops.fused_linear_bias_residual, linear),
    ]


def main():
    hostgpu.reset()
    print(f"microseconds per call, best of {ROUNDS} rounds of {CALLS} calls")
    print(f"{'operator':<28} {'pybind11':>9} {'torch.ops':>10} {'.default':>9} {'added':>7}")
    for name, direct, packet, arguments in cases():
        direct_us = microseconds(lambda: direct(*arguments))
        packet_us = microseconds(lambda: packet(*arguments))
        overload_us = microseconds(lambda: packet.default(*arguments))
        print(f"{name:<28} {direct_us:9.2f} {packet_us:10.2f} {overload_us:9.2f} "
              f"{overload_us - direct_us:7.2f}")
    qkv = cases()[3][3]
    print(f"{'velkor.scale_qv_':<28} {'':>9} {microseconds(lambda: velkor.scale_qv_(*qkv)):10.2f}"
          "   (the Python function over torch.ops.velkor.sarvic_apply)")


if __name__ == "__main__":
    main()

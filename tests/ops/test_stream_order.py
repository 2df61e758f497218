"""Work on two streams is ordered by an event, not by the host thread that enqueued it.

PyTorch's side-stream pattern: a kernel on one stream writes a buffer that a kernel on another
stream then writes (or reads). Without `wait_stream` the two race on a GPU, even when one host
thread enqueued both in that order. The ThreadSanitizer build reports exactly that; these tests
show it does for the racing order (in a child process: a report fails the whole run) and does
not once the streams are ordered. The other builds run the ordered case for its results.
"""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[2]
FOLDER = os.environ.get("VELKOR_EMULATED_DIR", str(ROOT / "build" / "emulated"))
UNDER_THREAD_SANITIZER = pathlib.Path(FOLDER).name == "emulated-tsan"

# Two quantizations of one input into one pair of outputs, the first on stream 1, the second on
# stream 2; between them, `{order}`.
SIDE_STREAM = """
import sys
import torch
sys.path.insert(0, {folder!r})
import hostgpu
import vornet

hostgpu.reset()
x = torch.linspace(-3, 3, 64 * 256).reshape(64, 256).to(torch.bfloat16)
codes = torch.zeros(64, 256, dtype=torch.uint8)
scales = torch.zeros(64, dtype=torch.float32)
arguments = [hostgpu.device_tensor(t) for t in (codes, scales, x)]
hostgpu.set_current_stream(1)
vornet.fp8_e4m3fn_rowwise_quant_cuda(*arguments)
{order}
hostgpu.set_current_stream(2)
vornet.fp8_e4m3fn_rowwise_quant_cuda(*arguments)
hostgpu.synchronize()
"""


def run_side_stream(order):
    script = SIDE_STREAM.format(folder=FOLDER, order=order)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)


@pytest.mark.thread_sanitizer
def test_stream_order_a_side_stream_without_an_event_is_a_race():
    if not UNDER_THREAD_SANITIZER:
        pytest.skip("needs the ThreadSanitizer build (VELKOR_EMULATED_DIR=build/emulated-tsan)")
    result = run_side_stream(order="pass")
    assert result.returncode == 66, result.stderr[-4000:]
    assert "WARNING: ThreadSanitizer: data race" in result.stderr
    assert "fp8_e4m3fn_rowwise_quant" in result.stderr


@pytest.mark.thread_sanitizer
@pytest.mark.parametrize("order", ["wait_stream", "synchronize"])
def test_stream_order_wait_stream_or_a_synchronisation_orders_the_side_stream(gpu, emulated, order):
    """In this process: under ThreadSanitizer any report would fail the run."""
    import vornet

    x = torch.linspace(-3, 3, 64 * 256).reshape(64, 256).to(torch.bfloat16)
    outputs = [(torch.zeros(64, 256, dtype=torch.uint8), torch.zeros(64, dtype=torch.float32)) for _ in range(2)]
    shared, alone = [[gpu.put(t) for t in (codes, scales, x)] for codes, scales in outputs]
    emulated.set_current_stream(1)
    vornet.fp8_e4m3fn_rowwise_quant_cuda(*shared)
    if order == "wait_stream":
        emulated.wait_stream(2, 1)
    else:
        emulated.synchronize()
    emulated.set_current_stream(2)
    vornet.fp8_e4m3fn_rowwise_quant_cuda(*shared)
    vornet.fp8_e4m3fn_rowwise_quant_cuda(*alone)
    (codes, scales), (alone_codes, alone_scales) = [(gpu.get(c, hc), gpu.get(s, hs)) for (c, s, _), (hc, hs) in
                                                   zip((shared, alone), outputs)]
    assert np.array_equal(codes.numpy(), alone_codes.numpy())
    assert np.array_equal(scales.numpy(), alone_scales.numpy())
    assert [launch["stream"] for launch in emulated.launches()] == [1, 2, 2]

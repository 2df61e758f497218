"""Stream capture in the emulated build, as torch.cuda.graph uses it: each module's work
enqueued on a capturing stream is recorded, not run; replaying the graph computes what a direct
call computes, from the memory as it is at replay. brantle's first call on a capturing stream
(a new context, plan and workspace) and a brantle call on another device between capture and
replay, which rebuilds the context (run under AddressSanitizer by the test command)."""

import dataclasses
from typing import Callable

import numpy as np
import pytest
import torch

import brantle
import ostwick
import sarvic
import vornet

STREAM = 11  # the capturing stream; tests run on the default stream otherwise


def bf16_values(rng, shape):
    return torch.from_numpy(rng.standard_normal(shape).astype(np.float32)).to(torch.bfloat16)


@dataclasses.dataclass
class Case:
    """One module call: `make(rng)` gives its host tensors by name, `call(gpu, t)` runs it on
    device views of them, `written` names what it writes, `kernel` what the launch log shows."""

    make: Callable
    call: Callable
    written: tuple
    kernel: str


def vornet_tensors(rng):
    return {"codes": torch.zeros(6, 64, dtype=torch.uint8),
            "scales": torch.zeros(6, dtype=torch.float32),
            "x": bf16_values(rng, (6, 64))}


def ostwick_tensors(rng):
    return {"out": torch.zeros(5, 256, dtype=torch.bfloat16), "x": bf16_values(rng, (5, 256)),
            "weight": bf16_values(rng, (256,)), "bias": bf16_values(rng, (256,))}


def ostwick_fp8_tensors(rng):
    inputs = {name: t for name, t in ostwick_tensors(rng).items() if name != "out"}
    return {"codes": torch.zeros(5, 256, dtype=torch.uint8),
            "scales": torch.zeros(5, dtype=torch.float32), **inputs}


def sarvic_tensors(rng):
    batch, seq, heads, head_dim, positions = 2, 3, 4, 8, 16
    return {"qkv": bf16_values(rng, (batch, seq, 3 * heads * head_dim)),
            "tok": bf16_values(rng, (batch, seq, 2 * heads)),
            "table": bf16_values(rng, (positions, heads)),
            "positions": torch.from_numpy(rng.integers(0, positions, (batch, seq)))}


def brantle_tensors(rng):
    return {"out": torch.zeros(4, 24, dtype=torch.bfloat16), "x": bf16_values(rng, (4, 40)),
            "w": bf16_values(rng, (24, 40)), "b": bf16_values(rng, (24,)),
            "residual": bf16_values(rng, (4, 24))}


def on_device(gpu, tensors, names, device=0):
    return [gpu.put(tensors[name], device) for name in names]


CASES = {
    "vornet": Case(vornet_tensors,
                   lambda gpu, t: vornet.fp8_e4m3fn_rowwise_quant_cuda(
                       *on_device(gpu, t, ("codes", "scales", "x"))),
                   ("codes", "scales"), "fp8_e4m3fn_rowwise_quant_"),
    "ostwick": Case(ostwick_tensors,
                    lambda gpu, t: ostwick.layernorm_bias_cuda(
                        *on_device(gpu, t, ("out", "x", "weight", "bias")), 1e-5),
                    ("out",), "layernorm_bias_bf16"),
    "ostwick fp8": Case(ostwick_fp8_tensors,
                        lambda gpu, t: ostwick.layernorm_bias_fp8_rowwise_cuda(
                            *on_device(gpu, t, ("codes", "scales", "x", "weight", "bias")),
                            1e-5),
                        ("codes", "scales"), "layernorm_bias"),
    "sarvic": Case(sarvic_tensors,
                   lambda gpu, t: sarvic.sarvic_apply_cuda(
                       *on_device(gpu, t, ("qkv", "tok", "table", "positions"))),
                   ("qkv",), "sarvic_apply_bf16"),
    "brantle": Case(brantle_tensors,
                    lambda gpu, t: brantle.fused_linear_bias_residual_cuda(
                        *on_device(gpu, t, ("out", "x", "w", "b", "residual"))),
                    ("out",), "cublasLtMatmul"),
}


def copy(tensors):
    return {name: t.clone() for name, t in tensors.items()}


def same(a, b):
    return a.shape == b.shape and torch.equal(a.view(torch.uint8), b.view(torch.uint8))


def direct(gpu, case, tensors):
    """What a direct call writes, computed on a copy on the default stream."""
    result = copy(tensors)
    case.call(gpu, result)
    gpu.synchronize()
    return result


@pytest.mark.parametrize("module", CASES)
def test_captured_call_replays_what_a_direct_call_computes(gpu, emulated, module):
    case = CASES[module]
    rng = np.random.default_rng(7)
    tensors = case.make(rng)
    want = direct(gpu, case, tensors)
    before = copy(tensors)

    emulated.clear_launches()
    emulated.set_current_stream(STREAM)
    emulated.begin_capture(STREAM)
    case.call(gpu, tensors)
    graph = emulated.end_capture(STREAM)
    assert len(graph) == 1
    assert emulated.launches() == []
    assert all(same(tensors[name], before[name]) for name in tensors), "captured work ran"

    emulated.set_current_stream(0)
    emulated.replay(graph)
    gpu.synchronize()
    for name in case.written:
        assert same(tensors[name], want[name]), name
    (launch,) = emulated.launches()
    assert launch["kernel"].startswith(case.kernel)
    assert (launch["device"], launch["stream"]) == (0, STREAM)

    # the graph reads the memory as it is at replay: new inputs in place, outputs reset
    fresh = case.make(np.random.default_rng(8))
    for name, t in tensors.items():
        t.copy_(fresh[name])
    want = direct(gpu, case, tensors)
    emulated.replay(graph)
    gpu.synchronize()
    for name in case.written:
        assert same(tensors[name], want[name]), name


def brantle_on(gpu, tensors, device):
    brantle.fused_linear_bias_residual_cuda(
        *on_device(gpu, tensors, ("out", "x", "w", "b", "residual"), device))


def direct_brantle(gpu, tensors, device):
    result = copy(tensors)
    brantle_on(gpu, result, device)
    gpu.synchronize()
    return result


@pytest.mark.parametrize("device", [0, 1])
def test_brantle_first_call_on_a_capturing_stream(gpu, emulated, device):
    """The captured call builds the plan and gets the stream's workspace (and this thread's
    handle for the device, if it has none yet) while the stream captures; none of that may
    need a call that capture forbids, and no handle is destroyed."""
    brantle_on(gpu, brantle_tensors(np.random.default_rng(1)), 1 - device)
    tensors = brantle_tensors(np.random.default_rng(2))
    tensors["x"] = bf16_values(np.random.default_rng(3), (4, 37))  # a plan nobody made yet
    tensors["w"] = bf16_values(np.random.default_rng(4), (24, 37))
    original = copy(tensors)
    stream = 40 + device  # no workspace yet
    assert (device, stream) not in emulated.blas_lt_workspaces()

    before = emulated.counters()
    emulated.set_current_stream(stream, device)
    emulated.begin_capture(stream, device)
    brantle_on(gpu, tensors, device)
    graph = emulated.end_capture(stream, device)
    counts = emulated.counters()
    assert counts.get("cublasLtCreate", 0) <= before.get("cublasLtCreate", 0) + 1
    assert counts.get("cublasLtDestroy", 0) == before.get("cublasLtDestroy", 0)
    heuristics = "cublasLtMatmulAlgoGetHeuristic"
    assert counts[heuristics] == before.get(heuristics, 0) + 1
    assert (device, stream) in emulated.blas_lt_workspaces()
    assert torch.all(tensors["out"] == 0)

    emulated.replay(graph)
    gpu.synchronize()
    assert same(tensors["out"], direct_brantle(gpu, original, device)["out"])


def test_brantle_call_on_another_device_between_capture_and_replay(gpu, emulated):
    """A call on device 1 between capture and replay; the graph captured on device 0 still
    replays, touching only memory that is alive (AddressSanitizer would report otherwise)."""
    tensors = brantle_tensors(np.random.default_rng(5))
    want = direct_brantle(gpu, tensors, 0)
    emulated.set_current_stream(STREAM, 0)
    emulated.begin_capture(STREAM, 0)
    brantle_on(gpu, tensors, 0)
    graph = emulated.end_capture(STREAM, 0)
    emulated.set_current_stream(0, 0)

    on_other = brantle_tensors(np.random.default_rng(6))
    want_other = direct_brantle(gpu, on_other, 0)
    brantle_on(gpu, on_other, 1)
    for _ in range(2):
        emulated.replay(graph)
        gpu.synchronize()
        assert same(tensors["out"], want["out"])
    assert same(on_other["out"], want_other["out"])


def test_forbidden_call_during_capture_invalidates_it(gpu, emulated):
    """A synchronisation while the stream captures fails as CUDA's does, and so does the
    capture; the stream can capture again afterwards."""
    tensors = brantle_tensors(np.random.default_rng(9))
    emulated.set_current_stream(STREAM)
    emulated.begin_capture(STREAM)
    brantle_on(gpu, tensors, 0)
    with pytest.raises(torch.AcceleratorError, match="operation not permitted when stream is capturing"):
        emulated.synchronize()
    with pytest.raises(torch.AcceleratorError, match="operation failed due to a previous error during capture"):
        emulated.end_capture(STREAM)
    emulated.begin_capture(STREAM)
    brantle_on(gpu, tensors, 0)
    assert len(emulated.end_capture(STREAM)) == 1

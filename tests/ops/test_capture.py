"""Stream capture in the emulated build, as torch.cuda.graph uses it: each operator's work
enqueued on a capturing stream is recorded, not run; replaying the graph computes what a direct
call computes, from the memory as it is at replay. brantle's first call on a capturing stream
(a new context, plan and workspace) and a brantle call on another device between capture and
replay, which rebuilds the context (run under AddressSanitizer by the test command)."""

import sys

import numpy as np
import pytest
import torch

import brantle
import velkor  # noqa: F401  (loads every module of the manifest)
from velkor import operators

STREAM = 11  # the capturing stream; tests run on the default stream otherwise


def bf16_values(rng, shape):
    return torch.from_numpy(rng.standard_normal(shape).astype(np.float32)).to(torch.bfloat16)


def brantle_tensors(rng):
    return {"out": torch.zeros(4, 24, dtype=torch.bfloat16), "x": bf16_values(rng, (4, 40)),
            "w": bf16_values(rng, (24, 40)), "b": bf16_values(rng, (24,)),
            "residual": bf16_values(rng, (4, 24))}


def on_device(gpu, tensors, names, device=0):
    return [gpu.put(tensors[name], device) for name in names]


def copy(tensors):
    return {name: t.clone() for name, t in tensors.items()}


def same(a, b):
    return a.shape == b.shape and torch.equal(a.view(torch.uint8), b.view(torch.uint8))


def written(name):
    """The indices of the arguments the operator writes, as its schema marks them."""
    schema = getattr(torch.ops.velkor, name).default._schema
    return [i for i, a in enumerate(schema.arguments) if a.alias_info and a.alias_info.is_write]


def bound_call(gpu, name, arguments):
    """The operator's pybind11 function on device views of the host arguments."""
    op = operators.BY_NAME[name]
    function = getattr(sys.modules[op.module], op.binding)
    function(*[gpu.put(a) if isinstance(a, torch.Tensor) else a for a in arguments])


def direct(gpu, name, arguments):
    """What a direct call writes, computed on a copy on the default stream, and the kernels it
    launched."""
    result = [a.clone() if isinstance(a, torch.Tensor) else a for a in arguments]
    gpu.hostgpu.clear_launches()
    bound_call(gpu, name, result)
    gpu.synchronize()
    return result, [launch["kernel"] for launch in gpu.hostgpu.launches()]


@pytest.mark.parametrize("name", operators.NAMES)
def test_captured_call_replays_what_a_direct_call_computes(gpu, emulated, name):
    arguments = operators.example_arguments(operators.BY_NAME[name], seed=7)
    want, kernels = direct(gpu, name, arguments)
    before = [a.clone() if isinstance(a, torch.Tensor) else a for a in arguments]

    emulated.clear_launches()
    emulated.set_current_stream(STREAM)
    emulated.begin_capture(STREAM)
    bound_call(gpu, name, arguments)
    graph = emulated.end_capture(STREAM)
    assert len(graph) == 1
    assert emulated.launches() == []
    assert all(same(a, b) for a, b in zip(arguments, before) if isinstance(a, torch.Tensor)), \
        "captured work ran"

    emulated.set_current_stream(0)
    emulated.replay(graph)
    gpu.synchronize()
    for index in written(name):
        assert same(arguments[index], want[index]), index
    (launch,) = emulated.launches()
    assert [launch["kernel"]] == kernels  # the kernel the direct call chose
    assert (launch["device"], launch["stream"]) == (0, STREAM)

    # the graph reads the memory as it is at replay: new inputs in place, outputs reset
    fresh = operators.example_arguments(operators.BY_NAME[name], seed=8)
    for t, value in zip(arguments, fresh):
        if isinstance(t, torch.Tensor):
            t.copy_(value)
    want, _ = direct(gpu, name, arguments)
    emulated.replay(graph)
    gpu.synchronize()
    for index in written(name):
        assert same(arguments[index], want[index]), index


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

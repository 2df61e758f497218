"""What every operator and every velkor.nn module must be, run once over all of them: the
operators of the manifest (velkor.operators) as the dispatcher registers them (schemas and
tags, the same bytes as the pybind11 functions, the Meta kernels' checks, the same as the
device call's, limits included, on symbolic and unbacked sizes too, the Autograd kernel's
refusal, versions and refusals in every grad and inference mode as aten.add_'s, torch.compile
with a graph-recording backend, static, dynamic and unbacked, torch.library.opcheck through a
test-only CPU kernel, CUDA-graph capture on a GPU), the functional wrappers, one build per
process, the stubs; and every velkor.nn module under each of PyTorch's modes (harness.MODES).

Emulated device tensors cannot be cloned or allocated by PyTorch (that needs a driver), so
opcheck runs on CPU tensors through a CPU kernel registered here that hands them to the
emulated operator as device tensors over the same memory, and the functional wrappers'
allocations are redirected to host memory by a dispatch mode."""

import ast
import contextlib
import os
import pathlib
import re
import subprocess
import sys
from typing import Callable, NamedTuple

import pytest
import torch
from torch.utils import _pytree as pytree

import velkor
import velkor.nn
from harness import (DTENSOR, MODES, Placed, Recorder, bytes_equal, called_operators, fake,
                     graph_targets, host_arguments, host_copy, metadata, module_tensors, operator,
                     placed_module, to_meta)
from support import HostAllocations
from velkor import operators

ROOT = pathlib.Path(__file__).resolve().parents[2]
aten = torch.ops.aten
OPS = list(operators.NAMES)


def manifest(name):
    return operators.BY_NAME[name]


# ---- registration --------------------------------------------------------------------------------


def registered_operators():
    """{name: schema} of every operator registered in namespace velkor."""
    names = [name.split("::", 1)[1] for name in torch._C._dispatch_get_all_op_names()
             if name.startswith("velkor::")]
    return {name: str(operator(name)._schema) for name in names}


def test_the_registered_operators_are_the_manifests():
    """The dispatcher's velkor:: operators are exactly the manifest's, with its schemas."""
    assert registered_operators() == {op.name: op.schema for op in operators.OPERATORS}


def test_every_module_source_is_in_the_manifest():
    """setup.py builds the manifest's modules; the emulated build every csrc/*/kernel.cu."""
    assert sorted(path.parent.name for path in ROOT.glob("csrc/*/kernel.cu")) == sorted(
        module.name for module in operators.MODULES)


@pytest.mark.parametrize("name", OPS)
def test_schema_and_tags(name):
    op = operator(name)
    assert str(op._schema) == manifest(name).schema
    assert torch.Tag.pt2_compliant_tag in op.tags
    for key in ("CUDA", "Meta", "Autograd", "ADInplaceOrView"):
        assert torch._C._dispatch_has_kernel_for_dispatch_key(op.name(), key), key


@pytest.mark.parametrize("name", OPS)
def test_operator_writes_the_bytes_of_the_pybind11_function(gpu, name):
    module, function = manifest(name).module, manifest(name).binding
    through_op = Placed(gpu, host_arguments(name))
    direct = Placed(gpu, host_arguments(name))
    operator(name)(*through_op.device)
    getattr(sys.modules[module], function)(*direct.device)
    assert bytes_equal(through_op.results(), direct.results())
    assert not bytes_equal(through_op.results(), host_arguments(name)), "nothing was written"


def aliased_arguments(name, written, read):
    """(index of the written argument, index of the read one) of a pair the manifest says may
    be the same tensor."""
    names = operators.argument_names(manifest(name))
    return names.index(written), names.index(read)


# (operator, written argument, read argument): the pairs that may be one tensor
ALIASES = [(op.name, *pair) for op in operators.OPERATORS for pair in op.aliases]


@pytest.mark.parametrize("name,written,read", ALIASES)
def test_a_written_argument_may_be_the_read_one(gpu, name, written, read):
    out, into = aliased_arguments(name, written, read)
    host = host_arguments(name)
    expected = Placed(gpu, host_copy(host))
    operator(name)(*expected.device)
    host[out] = host[into]
    aliased = Placed(gpu, host)
    version = aliased.device[into]._version
    operator(name)(*aliased.device)
    assert torch.equal(aliased.results()[out], expected.results()[out])
    assert aliased.device[into]._version == version + 1  # written through the output


# ---- Autograd kernel -----------------------------------------------------------------------------

# every argument that can require grad (integer tensors cannot)
GRADABLE_ARGUMENTS = [(name, index, argument.name)
                      for name in OPS
                      for index, argument in enumerate(operator(name)._schema.arguments)
                      if isinstance(host_arguments(name)[index], torch.Tensor)
                      and host_arguments(name)[index].is_floating_point()]


@pytest.mark.parametrize("name,index,argument", GRADABLE_ARGUMENTS)
def test_autograd_refuses_an_argument_that_requires_grad(gpu, name, index, argument):
    host = host_arguments(name)
    placed = Placed(gpu, host_copy(host))
    arguments = list(placed.device)
    arguments[index] = placed.device[index].detach().requires_grad_()  # the same memory
    with pytest.raises(RuntimeError, match=rf"^{argument} must not require grad"):
        operator(name)(*arguments)
    assert bytes_equal(placed.results(), host), "refused, yet written"

    with torch.no_grad():  # no graph is recorded: nothing to refuse
        operator(name)(*arguments)
    assert not bytes_equal(placed.results(), host)


@pytest.mark.parametrize("name", OPS)
def test_versions_of_written_arguments_increase(gpu, name):
    placed = Placed(gpu, host_arguments(name))
    tensors = [(a, t) for a, t in zip(operator(name)._schema.arguments, placed.device)
               if isinstance(t, torch.Tensor)]
    before = [t._version for _, t in tensors]
    operator(name)(*placed.device)
    for (argument, tensor), version in zip(tensors, before):
        written = argument.alias_info is not None and argument.alias_info.is_write
        assert tensor._version == version + written, argument.name


GRAD_MODES = {"grad": contextlib.nullcontext, "no_grad": torch.no_grad,
              "inference_mode": torch.inference_mode}


def version(tensor):
    """The tensor's version, or None for an inference tensor, which keeps none."""
    try:
        return tensor._version
    except RuntimeError:
        return None


def outcome(call, written):
    """The first line of the error the call raised (None if none) and how the versions of the
    written tensors changed (None where a tensor keeps no version)."""
    before = [version(t) for t in written]
    try:
        call()
        error = None
    except RuntimeError as raised:
        error = str(raised).splitlines()[0]
    changes = {None if b is None or version(t) is None else version(t) - b
               for t, b in zip(written, before)}
    return error, changes


@pytest.mark.parametrize("inference_tensors", [False, True], ids=["ordinary", "inference-tensor"])
@pytest.mark.parametrize("mode", GRAD_MODES)
@pytest.mark.parametrize("name", OPS)
def test_versions_and_refusals_are_those_of_aten_add_(gpu, name, mode, inference_tensors):
    """Every operator, in every mode, with ordinary or inference tensors: the outcome and the
    version of what it writes are those of PyTorch's own in-place add. Where add_ raises after
    writing (an inference tensor outside inference mode), the operator raises before."""
    made_in = torch.inference_mode if inference_tensors else contextlib.nullcontext
    with made_in():
        reference = torch.zeros(3)
        placed = Placed(gpu, host_arguments(name))
    written = [t for a, t in zip(operator(name)._schema.arguments, placed.device)
               if a.alias_info is not None and a.alias_info.is_write]
    with GRAD_MODES[mode]():
        expected = outcome(lambda: reference.add_(1), [reference])
        got = outcome(lambda: operator(name)(*placed.device), written)
    assert got == expected
    unchanged = bytes_equal(placed.results(), host_arguments(name))
    assert unchanged == (got[0] is not None)


def test_a_tensor_saved_for_backward_and_overwritten_under_inference_mode_is_caught():
    """Autograd sees the write (on meta tensors: no data is needed for the version check)."""
    arguments = to_meta(host_arguments("layernorm_bias"))
    scale = torch.ones(64, device="meta", requires_grad=True)
    product = arguments[0] * scale  # saves out for backward
    with torch.inference_mode():
        operator("layernorm_bias")(*arguments)
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        product.sum().backward()


def test_the_base_of_a_written_view_gets_the_new_version():
    # on meta tensors: a view of an emulated device tensor is an operator that needs a driver
    whole = torch.zeros(2, 4, 64, dtype=torch.bfloat16, device="meta")
    version = whole._version
    operator("layernorm_bias")(whole[1], *to_meta(host_arguments("layernorm_bias")[1:]))
    assert whole._version == version + 1


# ---- Meta kernels --------------------------------------------------------------------------------


def replaced(arguments, index, tensor):
    arguments = list(arguments)
    arguments[index] = tensor
    return arguments


# (operator, argument index, replacement built from the valid argument): what the Meta kernel
# must refuse, with the message of the call on the device.
META_REFUSALS = [
    ("fp8_e4m3fn_rowwise_quant", 2, lambda t: t.float()),
    ("fp8_e4m3fn_rowwise_quant", 0, lambda t: t[:, :16]),
    ("fp8_e4m3fn_rowwise_quant", 1, lambda t: t[:2]),
    ("fp8_e4m3fn_rowwise_quant", 2, lambda t: t.t()),
    ("fp8_e4m3fn_rowwise_quant", 2, lambda t: t.reshape(-1)),
    ("layernorm_bias", 1, lambda t: t.half()),
    ("layernorm_bias", 2, lambda t: t[:32]),
    ("layernorm_bias", 0, lambda t: t[:3]),
    ("layernorm_bias_reload", 3, lambda t: t.reshape(8, 8)),
    ("layernorm_bias_fp8_rowwise", 0, lambda t: t.view(torch.int8)),
    ("layernorm_bias_fp8_rowwise", 1, lambda t: t[:3]),
    ("layernorm_bias_fp8_rowwise", 0, lambda t: t.t().contiguous()),
    ("layernorm_bias_fp8_rowwise", 2, lambda t: t.half()),
    ("layernorm_bias_fp8_rowwise", 0, lambda t: t[:3]),
    ("layernorm_bias_fp8_rowwise", 1, lambda t: t.double()),
    ("layernorm_bias_fp8_rowwise", 4, lambda t: t[:32]),
    ("sarvic_apply", 3, lambda t: t.int()),
    ("sarvic_apply", 0, lambda t: t[..., :23].contiguous()),
    ("sarvic_apply", 2, lambda t: t.repeat(1, 2)),
    ("sarvic_apply", 1, lambda t: t.float()),
    ("fused_linear_bias_residual", 2, lambda t: t[:, :8].contiguous()),
    ("fused_linear_bias_residual", 4, lambda t: t[:2]),
    ("fused_linear_bias_residual", 3, lambda t: t.float()),
    ("fused_linear_bias_residual", 1, lambda t: t.t()),
]


@pytest.mark.parametrize("name", OPS)
def test_meta_kernel_accepts_valid_arguments_without_data(name):
    arguments = to_meta(host_arguments(name))
    operator(name)(*arguments)


@pytest.mark.parametrize("name,index,change", META_REFUSALS)
def test_meta_kernel_refuses_as_the_device_call_does(gpu, name, index, change):
    host = host_arguments(name)
    bad = replaced(host, index, change(host[index]))
    with pytest.raises(RuntimeError) as on_device:
        operator(name)(*Placed(gpu, bad).device)
    with pytest.raises(RuntimeError) as on_meta:
        operator(name)(*to_meta(bad))
    message = str(on_device.value).splitlines()[0]
    assert str(on_meta.value).splitlines()[0] == message


class Huge:
    """A tensor of any size over no memory: on the device a CUDA tensor over a tiny buffer
    (test support fake_cuda; only its metadata may be read), on meta an empty_strided."""

    def __init__(self, shape, dtype):
        self.shape, self.dtype = shape, dtype


def fake_cuda():
    sys.path.insert(0, str(ROOT / "build" / "test-support"))
    try:
        import fake_cuda as module
    except ImportError as error:
        pytest.fail(f"test support missing (make build/test-support): {error}")
    return module


def on_device(gpu, arguments):
    real = iter(Placed(gpu, [a for a in arguments if not isinstance(a, Huge)]).device)
    return [fake_cuda().unbacked(list(a.shape), torch.empty(0, dtype=a.dtype), 0)
            if isinstance(a, Huge) else next(real) for a in arguments]


def on_meta(arguments):
    return [torch.empty(a.shape, dtype=a.dtype, device="meta") if isinstance(a, Huge)
            else to_meta([a])[0] for a in arguments]


def zeros(*shape, dtype=torch.float16):
    return torch.zeros(shape, dtype=dtype)


BIG = 2**31  # one more than 32-bit sizes hold
HEADS = 524281  # one more head than the grid holds
bf16, i64 = torch.bfloat16, torch.int64

# (operator, its arguments, the message both paths raise, or None: both accept): the limits,
# zero-sized dimensions and empty tensors, through the device call and the Meta kernel alike.
SIZE_CASES = [
    ("fp8_e4m3fn_rowwise_quant", [Huge((8 * BIG + 1, 4), torch.uint8), Huge((8 * BIG + 1,), torch.float32),
                                  Huge((8 * BIG + 1, 4), bf16)], "input must have at most 17179869176 rows"),
    ("fp8_e4m3fn_rowwise_quant", [zeros(0, 32, dtype=torch.uint8), zeros(0, dtype=torch.float32),
                                  zeros(0, 32, dtype=bf16)], None),
    ("fp8_e4m3fn_rowwise_quant", [zeros(2, 6, dtype=torch.uint8), zeros(2, dtype=torch.float32),
                                  zeros(2, 6, dtype=bf16)],
     "hidden dimension must be divisible by 4 for vectorized FP8 quantization"),
    ("layernorm_bias", [Huge((BIG, 8), bf16), Huge((BIG, 8), bf16), zeros(8, dtype=bf16),
                        zeros(8, dtype=bf16), 1e-5], "x must have at most 2147483647 rows"),
    ("layernorm_bias", [zeros(BIG, 0, dtype=bf16), zeros(BIG, 0, dtype=bf16), zeros(0, dtype=bf16),
                        zeros(0, dtype=bf16), 1e-5], None),
    ("layernorm_bias", [zeros(1, 8200, dtype=bf16), zeros(1, 8200, dtype=bf16),
                        zeros(8200, dtype=bf16), zeros(8200, dtype=bf16), 1e-5],
     "N too large for this kernel: 8200"),
    ("layernorm_bias_reload", [zeros(0, 16384, dtype=bf16), zeros(0, 16384, dtype=bf16),
                               zeros(16384, dtype=bf16), zeros(16384, dtype=bf16), 1e-5], None),
    ("layernorm_bias_fp8_rowwise", [Huge((BIG, 8), torch.uint8), Huge((BIG,), torch.float32),
                                    Huge((BIG, 8), bf16), zeros(8, dtype=bf16), zeros(8, dtype=bf16),
                                    1e-5], "x must have at most 2147483647 rows"),
    ("layernorm_bias_fp8_rowwise", [zeros(3, 0, dtype=torch.uint8), zeros(3, dtype=torch.float32),
                                    zeros(3, 0, dtype=bf16), zeros(0, dtype=bf16), zeros(0, dtype=bf16),
                                    1e-5], None),
    ("layernorm_bias_fp8_rowwise", [zeros(1, 8200, dtype=torch.uint8), zeros(1, dtype=torch.float32),
                                    zeros(1, 8200, dtype=bf16), zeros(8200, dtype=bf16),
                                    zeros(8200, dtype=bf16), 1e-5], "N too large for this kernel: 8200"),
    ("layernorm_bias_fp8_rowwise", [zeros(0, 16384, dtype=torch.uint8), zeros(0, dtype=torch.float32),
                                    zeros(0, 16384, dtype=bf16), zeros(16384, dtype=bf16),
                                    zeros(16384, dtype=bf16), 1e-5], None),
    ("sarvic_apply", [zeros(1, 1, 6 * HEADS), zeros(1, 1, 2 * HEADS), zeros(1, HEADS),
                      zeros(1, 1, dtype=i64)],
     "tok_qv_lin must have at most 524280 heads (last dim 1048560)"),
    ("sarvic_apply", [zeros(0, 1, 6 * HEADS), zeros(0, 1, 2 * HEADS), zeros(1, HEADS),
                      zeros(0, 1, dtype=i64)], None),
    ("sarvic_apply", [Huge((2, BIG // 2 + 1, 6), torch.float16), Huge((2, BIG // 2 + 1, 2), torch.float16),
                      zeros(1, 1), Huge((2, BIG // 2 + 1), i64)],
     "qkv_out must have at most 2147483647 tokens (B*S)"),
    ("sarvic_apply", [zeros(1, 2, 6), zeros(1, 2, 0), zeros(1, 0), zeros(1, 2, dtype=i64)],
     "tok_qv_lin last dim must be positive"),
    ("fused_linear_bias_residual", [zeros(BIG, 0), zeros(BIG, 0), zeros(0, 0), zeros(0),
                                    zeros(BIG, 0)], "x must have at most 2147483647 rows"),
    ("fused_linear_bias_residual", [zeros(0, 0), zeros(0, BIG), zeros(0, BIG), zeros(0),
                                    zeros(0, 0)], "x must have at most 2147483647 columns"),
    ("fused_linear_bias_residual", [Huge((1, BIG), torch.float16), zeros(1, 4), Huge((BIG, 4), torch.float16),
                                    Huge((BIG,), torch.float16), Huge((1, BIG), torch.float16)],
     "w must have at most 2147483647 rows"),
    ("fused_linear_bias_residual", [zeros(3, 0), zeros(3, 8), zeros(0, 8), zeros(0), zeros(3, 0)],
     None),  # out_dim = 0: nothing to compute
    ("fused_linear_bias_residual", [zeros(0, 5), zeros(0, 8), zeros(5, 8), zeros(5), zeros(0, 5)],
     None),
]


@pytest.mark.parametrize("name,arguments,message", SIZE_CASES,
                         ids=[f"{n}-{m or 'accepted'}" for n, _, m in SIZE_CASES])
def test_size_limits_and_empty_sizes_are_the_same_on_both_paths(gpu, name, arguments, message):
    for placed in (on_device(gpu, arguments), on_meta(arguments)):
        if message is None:
            assert operator(name)(*placed) is None
            continue
        with pytest.raises(RuntimeError) as raised:
            operator(name)(*placed)
        assert str(raised.value).splitlines()[0] == message
    if message is None:
        gpu.synchronize()


def batched(name):
    """The indices of the arguments whose first dimension is the batch (the manifest's)."""
    return {i for i, a in enumerate(manifest(name).arguments)
            if isinstance(a, operators.Tensor) and a.batched}


@pytest.mark.parametrize("name", OPS)
def test_meta_kernel_takes_an_unbacked_batch_without_guarding(name):
    """A batch size known only at run time (as from nonzero().size(0)): the checks become
    run-time assertions instead of guards on data-dependent sizes."""
    from torch._subclasses.fake_tensor import FakeTensorMode
    from torch.fx.experimental.symbolic_shapes import ShapeEnv

    shape_env = ShapeEnv()
    with FakeTensorMode(shape_env=shape_env):
        batch = shape_env.create_unbacked_symint()
        arguments = [torch.empty((batch, *a.shape[1:]), dtype=a.dtype) if i in batched(name)
                     else torch.empty(a.shape, dtype=a.dtype) if isinstance(a, torch.Tensor) else a
                     for i, a in enumerate(host_arguments(name))]
        operator(name)(*arguments)
    # what the checks could not decide is asserted when the graph runs
    assert any(shape_env.deferred_runtime_asserts.values())


# ---- torch.compile -------------------------------------------------------------------------------


# every_operator's calls: each operator on its own arguments, then each pair of arguments the
# manifest says may be one tensor, as one
CALLS = [(name, None) for name in OPS] + [(name, (written, read)) for name, written, read in ALIASES]


def tensor_count(name):
    return sum(isinstance(a, operators.Tensor) for a in manifest(name).arguments)


def call_arguments(tensors):
    """every_operator's tensors cut into the calls' argument lists, the manifest's scalars
    (constants of the traced code, as a caller's eps would be) in their places."""
    calls, given = [], iter(tensors)
    for name, alias in CALLS:
        arguments = [next(given) if isinstance(a, operators.Tensor) else a
                     for a in manifest(name).arguments]
        if alias:
            out, into = aliased_arguments(name, *alias)
            arguments[out] = arguments[into]
        calls.append(arguments)
    return calls


def every_operator(*tensors):
    for (name, _), arguments in zip(CALLS, call_arguments(tensors)):
        getattr(velkor.ops, name)(*arguments)


def every_operator_arguments(batch=None):
    """every_operator's tensors; with `batch`, that many rows in every batched one."""
    return [a for name, _ in CALLS for a in host_arguments(name, seed=batch or 0, batch=batch)
            if isinstance(a, torch.Tensor)]


def test_compile_fullgraph_keeps_every_operator(gpu):
    torch._dynamo.reset()
    recorder = Recorder(functionalize=True)
    compiled = torch.compile(every_operator, backend=recorder, fullgraph=True)
    eager = Placed(gpu, every_operator_arguments())
    every_operator(*eager.device)
    traced = Placed(gpu, every_operator_arguments())
    compiled(*traced.device)
    assert bytes_equal(traced.results(), eager.results())

    explanation = torch._dynamo.explain(every_operator)(*Placed(gpu, every_operator_arguments()).device)
    assert explanation.graph_break_count == 0 and explanation.graph_count == 1

    assert len(recorder.graphs) == 1
    assert called_operators(recorder.graphs[0]) == [f"velkor::{name}" for name, _ in CALLS]
    functionalized = [node for node in recorder.functional[0].graph.nodes
                      if node.target is torch.ops.higher_order.auto_functionalized_v2]
    assert [node.args[0] for node in functionalized] == [operator(name) for name, _ in CALLS]
    # where the written argument is the read one (out is residual), it is a view of a base
    # that is the read argument itself, so the call writes that argument's value, read as it
    # was before the call
    for node, (_, alias) in zip(functionalized, CALLS):
        if alias:
            assert node.kwargs["_all_bases"] == [node.kwargs[alias[1]]]
    if gpu.emulated:
        assert not torch.cuda.is_initialized()


# the positions of every_operator's batched tensors
BATCH_DIMS = [position for position, (name, index) in enumerate(
    (name, index) for name, _ in CALLS for index, a in enumerate(manifest(name).arguments)
    if isinstance(a, operators.Tensor)) if index in batched(name)]


@pytest.mark.parametrize("unbacked", [False, True], ids=["dynamic", "unbacked"])
def test_compile_dynamic_fullgraph_takes_any_batch(gpu, unbacked):
    """torch.compile(fullgraph=True, dynamic=True) traces every operator once for all batch
    sizes, also when the batch is unbacked (marked so, as a size from nonzero() would be)."""
    torch._dynamo.reset()
    recorder = Recorder(functionalize=True)
    compiled = torch.compile(every_operator, backend=recorder, fullgraph=True, dynamic=True)
    for batch in (6, 7):  # sizes no other dimension has (duck sizing would tie them)
        eager = Placed(gpu, every_operator_arguments(batch))
        every_operator(*eager.device)
        traced = Placed(gpu, every_operator_arguments(batch))
        if unbacked:
            for index in BATCH_DIMS:
                torch._dynamo.decorators.mark_unbacked(traced.device[index], 0)
        compiled(*traced.device)
        assert bytes_equal(traced.results(), eager.results())
    assert len(recorder.graphs) == 1


def every_function(x8, x, weight, bias, qkv, gates, table, positions, xl, w, b, residual):
    codes, scales = velkor.quantize_fp8_rowwise(x8)
    normalized = velkor.layer_norm(x, weight, bias, 1e-5, reload_x=True)
    ln_codes, ln_scales = velkor.layer_norm_fp8(x.view(2, 2, -1), weight, bias, 1e-5)
    velkor.scale_qv_(qkv, gates, table, positions)
    out = velkor.linear_bias_residual(xl, w, b, residual)
    return codes, scales, normalized, ln_codes, ln_scales, out


def test_compile_fullgraph_through_the_functions(gpu, functional):
    def arguments():
        quant = host_arguments("fp8_e4m3fn_rowwise_quant")
        norm = host_arguments("layernorm_bias")
        linear = host_arguments("fused_linear_bias_residual")
        return Placed(gpu, [quant[2], *norm[1:4], *host_arguments("sarvic_apply"), *linear[1:]])

    torch._dynamo.reset()
    recorder = Recorder(lambda: functional.mode, functionalize=True)
    eager_arguments, traced_arguments = arguments(), arguments()
    eager = functional(every_function, *eager_arguments.device)
    traced = torch.compile(every_function, backend=recorder, fullgraph=True)(
        *traced_arguments.device)
    assert bytes_equal([functional.read(t) for t in traced], [functional.read(t) for t in eager])
    assert bytes_equal(traced_arguments.results(), eager_arguments.results())  # qkv in place
    assert [n for n in called_operators(recorder.graphs[0]) if n.startswith("velkor::")] == [
        "velkor::fp8_e4m3fn_rowwise_quant", "velkor::layernorm_bias_reload",
        "velkor::layernorm_bias_fp8_rowwise", "velkor::sarvic_apply",
        "velkor::fused_linear_bias_residual"]
    functionalized = [node.args[0] for node in recorder.functional[0].graph.nodes
                      if node.target is torch.ops.higher_order.auto_functionalized_v2]
    assert len(functionalized) == 5
    if gpu.emulated:
        assert not torch.cuda.is_initialized()


# ---- opcheck -------------------------------------------------------------------------------------


@pytest.fixture
def cpu_kernels(emulated):
    """A test-only CPU kernel for every operator: the CPU tensors as emulated device tensors
    over the same memory, handed to the operator itself."""

    def kernel_of(op):
        def kernel(*arguments):
            devices = {}
            on_device = [devices.setdefault(id(a), emulated.device_tensor(a))
                         if isinstance(a, torch.Tensor) else a for a in arguments]
            op(*on_device)
            emulated.synchronize()
        return kernel

    library = torch.library.Library("velkor", "IMPL")
    for name in OPS:
        library.impl(name, kernel_of(operator(name)), "CPU")
    yield kernel_of
    library._destroy()


# every operator, and each pair of arguments that may be one tensor as one
OPCHECK_CASES = [(name, None) for name in OPS] + [(name, (w, r)) for name, w, r in ALIASES]
OPCHECK_IDS = [name + (f"-{alias[0]}-is-{alias[1]}" if alias else "")
               for name, alias in OPCHECK_CASES]


def opcheck_arguments(name, alias):
    arguments = host_arguments(name)
    if alias:
        out, into = aliased_arguments(name, *alias)
        arguments[out] = arguments[into]
    return arguments


@pytest.mark.parametrize("name,alias", OPCHECK_CASES, ids=OPCHECK_IDS)
def test_opcheck_every_test_utility(cpu_kernels, name, alias):
    arguments = opcheck_arguments(name, alias)
    torch.library.opcheck(operator(name), tuple(arguments), test_utils="ALL")
    # with an argument that requires grad: the check that an Autograd kernel exists
    graded = [a.detach().requires_grad_() if isinstance(a, torch.Tensor) and a.is_floating_point()
              else a for a in arguments]
    torch.library.opcheck(operator(name), tuple(graded), test_utils="test_autograd_registration")


def test_opcheck_catches_a_written_argument_the_schema_does_not_mark(cpu_kernels):
    library = torch.library.Library("velkor_test", "FRAGMENT")
    try:
        library.define("layernorm_unmarked(Tensor out, Tensor x, Tensor weight, Tensor bias, "
                       "float eps) -> ()")
        library.impl("layernorm_unmarked", cpu_kernels(operator("layernorm_bias")), "CPU")
        library._register_fake("layernorm_unmarked", lambda *arguments: None)
        unmarked = torch.ops.velkor_test.layernorm_unmarked.default
        arguments = tuple(host_arguments("layernorm_bias"))
        with pytest.raises(torch.testing._internal.optests.OpCheckError,
                           match="test_schema") as raised:
            torch.library.opcheck(unmarked, arguments, test_utils="test_schema")
        assert "not defined as mutable but was mutated" in str(raised.value.__cause__)
    finally:
        library._destroy()


# ---- functional API ------------------------------------------------------------------------------


class Functional:
    """Runs velkor's functions on the backend and reads what they return."""

    def __init__(self, gpu):
        self.gpu = gpu
        self.mode = HostAllocations(gpu.hostgpu) if gpu.emulated else contextlib.nullcontext()

    def __call__(self, function, *arguments, **keywords):
        with self.mode:
            return function(*arguments, **keywords)

    def read(self, tensor):
        if self.gpu.emulated:
            self.gpu.synchronize()
            return self.mode.hosts[tensor.data_ptr()]
        torch.cuda.synchronize()
        return tensor.cpu()


@pytest.fixture
def functional(gpu):
    return Functional(gpu)


def test_quantize_fp8_rowwise_matches_the_operator(gpu, functional):
    host = host_arguments("fp8_e4m3fn_rowwise_quant")
    placed = Placed(gpu, host)
    codes, scales = functional(velkor.quantize_fp8_rowwise, placed.device[2])
    assert codes.dtype == torch.float8_e4m3fn and codes.shape == (3, 32)
    assert scales.dtype == torch.float32 and scales.shape == (3,)
    operator("fp8_e4m3fn_rowwise_quant")(*placed.device)
    expected_codes, expected_scales, _ = placed.results()
    assert bytes_equal([functional.read(codes), functional.read(scales)],
                       [expected_codes, expected_scales])


@pytest.mark.parametrize("reload_x", [False, True])
def test_layer_norm_matches_the_operator(gpu, functional, reload_x):
    placed = Placed(gpu, host_arguments("layernorm_bias"))
    out = functional(velkor.layer_norm, *placed.device[1:4], 1e-5, reload_x=reload_x)
    operator("layernorm_bias_reload" if reload_x else "layernorm_bias")(*placed.device)
    assert bytes_equal([functional.read(out)], placed.results()[:1])


def test_layer_norm_passes_eps(gpu, functional):
    placed = Placed(gpu, host_arguments("layernorm_bias"))
    out = functional(velkor.layer_norm, *placed.device[1:4], 0.5)
    operator("layernorm_bias")(*placed.device[:4], 0.5)
    assert bytes_equal([functional.read(out)], placed.results()[:1])


@pytest.mark.parametrize("lead", [(4,), (2, 2), (1, 4, 1)])
@pytest.mark.parametrize("out_dtype", [torch.float8_e4m3fn, torch.uint8])
def test_layer_norm_fp8_matches_the_operator(gpu, functional, lead, out_dtype):
    placed = Placed(gpu, host_arguments("layernorm_bias_fp8_rowwise"))
    x, weight, bias = placed.device[2:5]
    codes, scales = functional(velkor.layer_norm_fp8, x.view(*lead, 64), weight, bias, 0.5,
                               out_dtype=out_dtype)
    assert (codes.shape, codes.dtype) == ((*lead, 64), out_dtype)
    assert (scales.shape, scales.dtype) == (lead, torch.float32)
    operator("layernorm_bias_fp8_rowwise")(*placed.device[:5], 0.5)
    expected_codes, expected_scales = placed.results()[:2]
    assert bytes_equal([functional.read(codes).reshape(4, 64), functional.read(scales).view(4)],
                       [expected_codes, expected_scales])


def test_layer_norm_fp8_of_no_rows_launches_nothing(gpu, functional):
    x = gpu.put(torch.zeros(0, 3, 64, dtype=torch.bfloat16))
    weight, bias = (gpu.put(torch.ones(64, dtype=torch.bfloat16)) for _ in range(2))
    if gpu.emulated:
        gpu.hostgpu.clear_launches()
    codes, scales = functional(velkor.layer_norm_fp8, x, weight, bias)
    assert codes.shape == (0, 3, 64) and scales.shape == (0, 3)
    if gpu.emulated:
        assert gpu.hostgpu.launches() == []


def test_scale_qv_is_in_place_and_matches_the_operator(gpu, functional):
    mine = Placed(gpu, host_arguments("sarvic_apply"))
    reference = Placed(gpu, host_arguments("sarvic_apply"))
    assert functional(velkor.scale_qv_, *mine.device) is mine.device[0]
    operator("sarvic_apply")(*reference.device)
    assert bytes_equal(mine.results(), reference.results())


@pytest.mark.parametrize("into_residual", [False, True])
def test_linear_bias_residual_matches_the_operator(gpu, functional, into_residual):
    reference = Placed(gpu, host_arguments("fused_linear_bias_residual"))
    operator("fused_linear_bias_residual")(*reference.device)
    mine = Placed(gpu, host_arguments("fused_linear_bias_residual"))
    x, w, b, residual = mine.device[1:]
    if into_residual:
        assert functional(velkor.linear_bias_residual, x, w, b, residual, out=residual) is residual
        assert bytes_equal([mine.results()[4]], reference.results()[:1])
    else:
        out = functional(velkor.linear_bias_residual, x, w, b, residual)
        assert out.shape == (3, 8) and out.dtype == torch.float16
        assert bytes_equal([functional.read(out)], reference.results()[:1])


def bad(name, index, change):
    arguments = host_arguments(name)
    arguments[index] = change(arguments[index])
    return arguments


# (function, its arguments from the operator's valid ones, the refusal): the functions refuse
# what the operators refuse, with their messages, whatever the allocation would have needed.
FUNCTIONAL_REFUSALS = [
    (velkor.quantize_fp8_rowwise, lambda: bad("fp8_e4m3fn_rowwise_quant", 2, lambda t: t.float())[2:],
     "input must be bfloat16"),
    (velkor.quantize_fp8_rowwise, lambda: bad("fp8_e4m3fn_rowwise_quant", 2, lambda t: t[0, 0])[2:],
     "input must be 2D [M, K]"),
    (velkor.quantize_fp8_rowwise, lambda: bad("fp8_e4m3fn_rowwise_quant", 2, lambda t: t.t())[2:],
     "input must be contiguous"),
    (velkor.quantize_fp8_rowwise, lambda: bad("fp8_e4m3fn_rowwise_quant", 2,
                                              lambda t: t[:, :6].contiguous())[2:],
     "hidden dimension must be divisible by 4"),
    (velkor.layer_norm, lambda: host_arguments("layernorm_bias")[1:] and
     bad("layernorm_bias", 1, lambda t: t.reshape(-1))[1:], "x must be 2D (M,N)"),
    (velkor.layer_norm, lambda: bad("layernorm_bias", 2, lambda t: t[:8])[1:],
     "weight must have shape (N,)"),
    (velkor.layer_norm, lambda: bad("layernorm_bias", 1, lambda t: t.half())[1:],
     "x must be bf16"),
    (velkor.layer_norm_fp8, lambda: bad("layernorm_bias_fp8_rowwise", 2, lambda t: t.half())[2:5],
     "x must be bf16"),
    (velkor.layer_norm_fp8, lambda: bad("layernorm_bias_fp8_rowwise", 2, lambda t: t.t())[2:5],
     "x must be contiguous"),
    (velkor.layer_norm_fp8, lambda: bad("layernorm_bias_fp8_rowwise", 3, lambda t: t[:8])[2:5],
     "weight must have shape (N,)"),
    (velkor.layer_norm_fp8, lambda: [torch.zeros(2, 8200, dtype=torch.bfloat16),
                                     torch.zeros(8200, dtype=torch.bfloat16),
                                     torch.zeros(8200, dtype=torch.bfloat16)],
     "N too large for this kernel: 8200"),
    (velkor.scale_qv_, lambda: bad("sarvic_apply", 3, lambda t: t.int()),
     "position_ids must be int64"),
    (velkor.linear_bias_residual, lambda: bad("fused_linear_bias_residual", 1, lambda t: t[0])[1:],
     "x must be 2D (M, in_dim)"),
    (velkor.linear_bias_residual, lambda: bad("fused_linear_bias_residual", 2, lambda t: t[0])[1:],
     "w must be 2D (out_dim, in_dim)"),
    (velkor.linear_bias_residual, lambda: bad("fused_linear_bias_residual", 4, lambda t: t[:2])[1:],
     "residual must have shape (M, out_dim)"),
    (velkor.linear_bias_residual, lambda: bad("fused_linear_bias_residual", 3,
                                              lambda t: t.bfloat16())[1:],
     "x and b must have same dtype"),
]


@pytest.mark.parametrize("function,arguments,message", FUNCTIONAL_REFUSALS,
                         ids=[f"{f.__name__}-{m}" for f, _, m in FUNCTIONAL_REFUSALS])
def test_functions_refuse_with_the_operators_messages(gpu, functional, function, arguments,
                                                      message):
    placed = Placed(gpu, arguments())
    with pytest.raises(RuntimeError) as raised:
        functional(function, *placed.device)
    assert str(raised.value).startswith(message), str(raised.value)


@pytest.mark.parametrize("function,arguments", [
    (velkor.quantize_fp8_rowwise, lambda: host_arguments("fp8_e4m3fn_rowwise_quant")[2:]),
    (velkor.layer_norm, lambda: host_arguments("layernorm_bias")[1:]),
    (velkor.layer_norm_fp8, lambda: host_arguments("layernorm_bias_fp8_rowwise")[2:]),
    (velkor.scale_qv_, lambda: host_arguments("sarvic_apply")),
    (velkor.linear_bias_residual, lambda: host_arguments("fused_linear_bias_residual")[1:]),
])
def test_functions_refuse_host_tensors_as_the_operators_do(function, arguments):
    with pytest.raises(NotImplementedError, match="with arguments from the 'CPU' backend"):
        function(*arguments())


# ---- one build per process -----------------------------------------------------------------------

SITE = pathlib.Path(torch.__file__).resolve().parents[1]
LOAD_FROM = """
import importlib.machinery, importlib.util, sys
import torch
def load(name, folder):
    path = next(__import__("pathlib").Path(folder).glob(name + ".cpython-312-*.so"))
    loader = importlib.machinery.ExtensionFileLoader(name, str(path))
    module_spec = importlib.util.spec_from_file_location(name, str(path), loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module
"""


def run_python(script):
    return subprocess.run([sys.executable, "-c", LOAD_FROM + script], capture_output=True,
                          text=True, timeout=300, cwd=ROOT)


def emulated_folder():
    return os.environ.get("VELKOR_EMULATED_DIR", str(ROOT / "build" / "emulated"))


@pytest.mark.parametrize("first,second", [("device", "emulated"), ("emulated", "device")])
def test_the_other_build_is_refused_with_an_import_error(first, second):
    folders = {"device": str(SITE), "emulated": emulated_folder()}
    script = f"""
vornet = load("vornet", {folders[first]!r})
try:
    load("ostwick", {folders[second]!r})
except ImportError as error:
    print("ImportError:", error)
# pybind11 hands back the module already loaded under a name: nothing registers twice
print(load("vornet", {folders[second]!r}) is vornet)
print(torch.ops.velkor.fp8_e4m3fn_rowwise_quant.default._schema)
print(hasattr(torch.ops.velkor, "layernorm_bias"))
print("alive")
"""
    result = run_python(script)
    refusal = (f"ImportError: cannot load the {second} build of ostwick: this process has loaded "
               f"velkor's {first} build, and the two register the same operators")
    assert result.stdout.splitlines() == [
        refusal, "True", manifest("fp8_e4m3fn_rowwise_quant").schema, "False", "alive"], (
        result.stdout + result.stderr)


def test_the_installed_package_loads_the_device_build():
    script = """
sys.path[:] = [p for p in sys.path if "build" not in p and not p.endswith("python")]
import velkor, vornet
print(pathlib.Path(velkor.__file__).parent.parent == pathlib.Path(vornet.__file__).parent)
print((pathlib.Path(velkor.__file__).parent / "py.typed").exists())
for name in %r:
    print(torch.ops.velkor_build.device.default is not None, getattr(velkor.ops, name).default._schema)
""" % (OPS,)
    result = run_python("import pathlib\n" + script)
    assert result.stdout.splitlines() == ["True", "True", *[f"True {manifest(n).schema}" for n in OPS]], (
        result.stdout + result.stderr)


# ---- stubs ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("module", [m.name for m in operators.MODULES])
def test_stubs_declare_what_the_module_binds(module):
    stub = ast.parse((ROOT / "python" / f"{module}-stubs" / "__init__.pyi").read_text())
    declared = {f.name: f for f in stub.body if isinstance(f, ast.FunctionDef)}
    bound = sys.modules.get(module) or __import__(module)
    functions = [n for n in dir(bound) if not n.startswith("__") and callable(getattr(bound, n))]
    assert sorted(declared) == sorted(functions) == sorted(
        op.binding for op in operators.operators_of(module))
    constants = {a.target.id: ast.unparse(a.annotation) for a in stub.body
                 if isinstance(a, ast.AnnAssign)}
    # the build the module says it is, declared as the literal it can be
    assert constants.pop("__build__") == "Literal['device', 'emulated']"
    assert bound.__build__ in ("device", "emulated")
    assert constants == {n: type(getattr(bound, n)).__name__ for n in dir(bound)
                         if not n.startswith("__") and not callable(getattr(bound, n))}
    for name, definition in declared.items():
        signature = getattr(bound, name).__doc__.splitlines()[0]
        parameters = re.findall(r"arg\d+: ([\w.]+)", signature)
        assert not definition.args.args and not definition.args.kwonlyargs, "positional-only"
        kinds = ["torch.Tensor" if p == "torch.Tensor" else "float" for p in parameters]
        annotated = ["torch.Tensor" if ast.unparse(a.annotation) == "torch.Tensor" else "float"
                     for a in definition.args.posonlyargs]
        assert annotated == kinds, (name, signature)
        assert ast.get_docstring(definition) == getattr(bound, name).__doc__.split("\n\n", 1)[1].strip()


# ---- velkor.nn modules under PyTorch's modes ----------------------------------------------------
# The matrix: every module of SUBJECTS under every mode of harness.MODES. A new mode is a row
# there; a new module an entry here (with the modes it does not run in, and why).


def bf16_rows(shape, seed):
    return torch.randn(shape, generator=torch.Generator().manual_seed(seed)).to(torch.bfloat16)


def layer_norms(width, dtype, fp8=False):
    """(torch.nn.LayerNorm, velkor.nn.LayerNorm or LayerNormFp8) with the same random
    parameters."""
    torch.manual_seed(0)
    theirs = torch.nn.LayerNorm(width, dtype=dtype)
    with torch.no_grad():
        for parameter in theirs.parameters():
            parameter.normal_()
    ours = (velkor.nn.LayerNormFp8 if fp8 else velkor.nn.LayerNorm)(width, dtype=dtype)
    ours.load_state_dict(theirs.state_dict())
    return theirs, ours


def fp8_linear_layer(seed):
    torch.manual_seed(seed)
    return velkor.nn.Fp8Linear.from_linear(torch.nn.Linear(64, 32, dtype=torch.bfloat16))


class Subject(NamedTuple):
    """A velkor.nn module as the mode matrix calls it."""

    build: Callable
    """build() -> (module, its input: a tensor or a pair, expected(mode): the output expected
    under a mode, reference: PyTorch's own module where the expected output is its, or
    None)."""
    skips: dict = {}
    """mode -> why the module does not run in it (tested where the module's own tests are)."""
    skips_under_fake: dict = {}
    """mode -> why it is not also run under fake tensors."""
    exported: frozenset = frozenset()
    """The velkor operators torch.export's graph of the module holds on device inputs."""


def layer_norm_subject(dtype):
    def build():
        # a width the kernel takes: under fake tensors on the device nothing may launch
        theirs, ours = layer_norms(1024, dtype)
        x = bf16_rows((4, 1024), seed=2).to(dtype)
        return ours, x, lambda mode: MODES[mode].call(theirs, x), theirs
    # the kernel takes bf16 rows: float32 ones are PyTorch's layer_norm, in the graph too
    exported = {"velkor_nn.layer_norm_into.default"} if dtype == torch.bfloat16 else set()
    return Subject(build, exported=frozenset(exported))


def layer_norm_fp8_subject():
    def build():
        theirs, ours = layer_norms(1024, torch.bfloat16, fp8=True)
        x = bf16_rows((4, 1024), seed=4)

        def expected(mode):
            with torch.no_grad():
                if mode == "autocast":  # PyTorch's layer_norm under autocast, quantized
                    with torch.autocast("cpu", dtype=torch.bfloat16):
                        return velkor._fp8.quantize_rows(theirs(x))
                return ours(x)
        return ours, x, expected, None
    return Subject(build, {"func.grad": "inference-only: refuses (test_nn)",
                           "jit.script": "not TorchScript: its forward calls a function of "
                                         "variable arguments"},
                   exported=frozenset({"velkor_nn.layer_norm_fp8_into.default"}))


def fp8_linear_subject(code_dtype=None):
    """Fp8Linear on a bf16 input, or (with `code_dtype`) on its pre-quantized pair: either way
    the bf16 input's result."""
    def build():
        module = fp8_linear_layer(seed=3)
        x = bf16_rows((2, 3, 64), seed=12)
        x[0, 1] = 0  # a row of zeros, and one below the scale floor (448e-6)
        x[0, 2] *= 1e-4 / x[0, 2].abs().max()
        with torch.no_grad():
            want = module(x)
        if code_dtype is None:
            # under autocast a float32 input is cast to bf16 first: the bf16 input's result
            return module, x, lambda mode: want, None
        codes, scales = velkor._fp8.quantize_rows(x)
        return module, (codes.view(code_dtype), scales), lambda mode: want, None
    skips = {"func.grad": "inference-only: refuses (test_fp8_linear)",
             "jit.script": "not TorchScript: its forward's annotation (a tensor or a pair, "
                           "PEP 604) is not a TorchScript type"}
    if code_dtype is not None:
        skips[DTENSOR] = "takes a pre-quantized pair of plain tensors only: refuses DTensors " \
                         "(test_dtensor)"
    # a pair is already quantized: the product is PyTorch's scaled matmul alone
    exported = {"velkor.fp8_e4m3fn_rowwise_quant.default"} if code_dtype is None else set()
    return Subject(build, skips, {"vmap": "PyTorch's scaled matmul has no batching rule: vmap "
                                          "runs it in a loop and warns"}, frozenset(exported))


SUBJECTS = {
    "LayerNorm float32": layer_norm_subject(torch.float32),
    "LayerNorm bfloat16": layer_norm_subject(torch.bfloat16),
    "LayerNormFp8": layer_norm_fp8_subject(),
    "Fp8Linear": fp8_linear_subject(),
    "Fp8Linear pair float8_e4m3fn": fp8_linear_subject(torch.float8_e4m3fn),
    "Fp8Linear pair uint8": fp8_linear_subject(torch.uint8),
}
MATRIX = [(subject, mode) for subject in SUBJECTS for mode in MODES]


def matrix_case(subject, mode):
    reason = SUBJECTS[subject].skips.get(mode)
    if reason:
        pytest.skip(f"{subject} under {mode}: {reason}")
    built = SUBJECTS[subject].build()
    if MODES[mode].pairs_only and isinstance(built[1], torch.Tensor):
        pytest.skip(f"{subject} takes a tensor: {mode} is a way of passing a pair")
    return built


def autocast_input(module, x):
    """Fp8Linear under autocast gets float32: autocast must make it the bf16 input's."""
    if isinstance(module, velkor.nn.Fp8Linear) and isinstance(x, torch.Tensor):
        return x.float()
    return x


@pytest.mark.parametrize("subject,mode", MATRIX)
def test_modules_under_modes_on_the_cpu(subject, mode):
    """Every module under every mode gives, bit for bit, what the mode's reference gives:
    PyTorch's own module under the same mode, or the module's plain call; under fake tensors
    (where the mode allows) the same metadata, with no warning."""
    module, x, expected, _ = matrix_case(subject, mode)
    if mode == "autocast":
        x = autocast_input(module, x)
    want = expected(mode)
    got = MODES[mode].call(module, x)
    assert metadata(got) == metadata(want)
    assert all(torch.equal(g.view(torch.uint8), w.view(torch.uint8)) and
               g.requires_grad == w.requires_grad
               for g, w in zip(pytree.tree_leaves(got), pytree.tree_leaves(want), strict=True))
    if MODES[mode].fakeable and mode not in SUBJECTS[subject].skips_under_fake:
        assert metadata(fake(MODES[mode].call, module, x, module_tensors(module))) == metadata(want)


@pytest.mark.parametrize("subject,mode", [(s, m) for s, m in MATRIX if MODES[m].fakeable])
def test_modules_under_fake_tensors_on_the_device_launch_nothing(gpu, subject, mode):
    """Fake tensors reporting the device: the metadata PyTorch's own module gives there (or
    the CPU's, on the device), no launch and no warning (no data pointer read), whatever the
    mode."""
    module, x, expected, reference = matrix_case(subject, mode)
    if mode in SUBJECTS[subject].skips_under_fake:
        pytest.skip(SUBJECTS[subject].skips_under_fake[mode])
    if mode == "func.grad":
        pytest.skip("the autograd engine asks the CUDA runtime for the device, even for fake "
                    "tensors; the decision is test_kernel_mode_reads_the_mode_not_the_memory's")
    if mode == "autocast":
        x = autocast_input(module, x)
    tensors = {name: gpu.put(t.detach()) for name, t in module_tensors(module).items()}
    placed = pytree.tree_map(gpu.put, x)
    if gpu.emulated:
        gpu.hostgpu.clear_launches()
    got = fake(MODES[mode].call, module, placed, tensors)
    if reference is None:
        want = expected(mode)
    else:
        want = fake(MODES[mode].call, reference, placed, tensors)
    assert [(shape, dtype, stride) for shape, dtype, _, stride in metadata(got)] == [
        (shape, dtype, stride) for shape, dtype, _, stride in metadata(want)]
    assert all(t.device.type == "cuda" for t in pytree.tree_leaves(got))
    if gpu.emulated:
        assert gpu.hostgpu.launches() == []


@pytest.mark.parametrize("subject", SUBJECTS)
def test_modules_exported_on_the_device_keep_velkors_operators(gpu, subject):
    """torch.export (non-strict, under no_grad) of a module with device state and input: the
    graph holds exactly the module's velkor operators, and still does after the decompositions
    an ahead-of-time compiler runs; tracing launches nothing."""
    module, x, _, _ = SUBJECTS[subject].build()
    module, x = placed_module(module, gpu.put), pytree.tree_map(gpu.put, x)
    if gpu.emulated:
        gpu.hostgpu.clear_launches()
    with torch.no_grad():
        program = torch.export.export(module, (x,), strict=False)
    for graph in (program, program.run_decompositions()):
        velkors = {target for target in graph_targets(graph) if target.startswith("velkor")}
        assert velkors == SUBJECTS[subject].exported
    if gpu.emulated:
        assert gpu.hostgpu.launches() == []


# ---- on a GPU only -------------------------------------------------------------------------------

@pytest.fixture
def real_gpu(gpu):
    if gpu.emulated:
        pytest.skip("needs a GPU and the device build: real CUDA tensors, streams, graphs, "
                    "and a compiler backend that allocates")
    return gpu


@pytest.mark.parametrize("name,alias", OPCHECK_CASES, ids=OPCHECK_IDS)
def test_opcheck_on_cuda_tensors(real_gpu, name, alias):
    arguments = [a.cuda() if isinstance(a, torch.Tensor) else a
                 for a in opcheck_arguments(name, alias)]
    torch.library.opcheck(operator(name), tuple(arguments), test_utils="ALL")


def test_compile_with_the_default_backend_matches_eager(real_gpu):
    torch._dynamo.reset()
    eager = [a.cuda() if isinstance(a, torch.Tensor) else a for a in every_operator_arguments()]
    compiled = [a.cuda() if isinstance(a, torch.Tensor) else a for a in every_operator_arguments()]
    every_operator(*eager)
    torch.compile(every_operator, fullgraph=True)(*compiled)
    torch.cuda.synchronize()
    assert bytes_equal([a.cpu() for a in compiled if isinstance(a, torch.Tensor)],
                       [a.cpu() for a in eager if isinstance(a, torch.Tensor)])


@pytest.mark.parametrize("name", OPS)
def test_cuda_graph_capture_and_replay(real_gpu, name):
    # A stream no call has used yet: the first call ever made on it is the captured one.
    reference = [a.cuda() if isinstance(a, torch.Tensor) else a for a in host_arguments(name)]
    operator(name)(*reference)
    captured = [a.cuda() if isinstance(a, torch.Tensor) else a for a in host_arguments(name)]
    inputs = [a.clone() if isinstance(a, torch.Tensor) else a for a in captured]
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph, stream=torch.cuda.Stream()):
        operator(name)(*captured)
    for _ in range(2):  # each replay reads the memory as it is then
        for tensor, value in zip(captured, inputs):
            if isinstance(tensor, torch.Tensor):
                tensor.copy_(value)
        graph.replay()
        torch.cuda.synchronize()
        assert bytes_equal([a.cpu() for a in captured if isinstance(a, torch.Tensor)],
                           [a.cpu() for a in reference if isinstance(a, torch.Tensor)])

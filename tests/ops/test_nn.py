"""velkor.nn: LayerNorm as a drop-in torch.nn.LayerNorm (the kernel where it applies, PyTorch's
layer_norm bit for bit elsewhere), state_dict compatibility, replace_layer_norms, torch.compile
and training through the fallback."""

import contextlib
import copy

import numpy as np
import pytest
import torch

import envelope
import velkor
import velkor.nn
from harness import MODES, Recorder, autocast, called_operators
from reference import layernorm as ref
from support import HostAllocations, bf16, from_bits

BF16_STEP = 2**-7  # one bf16 unit in the last place, relative


def bits(tensor):
    return tensor.contiguous().view(torch.int16).numpy().view(np.uint16)


def pair(normalized_shape, seed=0, **options):
    """(torch.nn.LayerNorm, velkor.nn.LayerNorm) with the same random parameters."""
    torch.manual_seed(seed)
    theirs = torch.nn.LayerNorm(normalized_shape, **options)
    with torch.no_grad():
        for parameter in theirs.parameters():
            parameter.normal_()
    ours = velkor.nn.LayerNorm(normalized_shape, **options)
    ours.load_state_dict(theirs.state_dict())
    return theirs, ours


def on_backend(gpu, module):
    """The module with its parameters on the backend's device 0 (not requiring grad)."""
    module = copy.deepcopy(module)
    for owner in module.modules():
        for name, parameter in list(owner.named_parameters(recurse=False)):
            setattr(owner, name, torch.nn.Parameter(gpu.put(parameter.detach()),
                                                    requires_grad=False))
    return module


def run(gpu, module, x):
    """module(x) with x on the backend, under inference mode; the output on the host."""
    allocations = HostAllocations(gpu.hostgpu) if gpu.emulated else contextlib.nullcontext()
    with torch.inference_mode(), allocations:
        out = module(gpu.put(x))
    if gpu.emulated:
        gpu.synchronize()
        return allocations.hosts[out.data_ptr()].view(out.shape)
    return gpu.get(out, None)


def activations(shape, seed=0):
    """Realistic rows: normal values around a mean of up to one standard deviation."""
    rng = np.random.default_rng(seed)
    values = rng.standard_normal(shape) + rng.uniform(-1, 1, (*shape[:-1], 1))
    return from_bits(bf16(values), torch.bfloat16)


@pytest.mark.parametrize("shape, kernel, eps", [
    ((2, 8, 1024), "layernorm_bias_bf16_vec8_warp_kernel<32>", 1e-5),
    ((4, 16, 2048), "layernorm_bias_bf16_vec8_rows4_kernel<2048>", 1e-5),
    ((40, 3072), "layernorm_bias_bf16_vec8_kernel<256>", 1e-3),
    ((5, 8192), "layernorm_bias_bf16_vec8_warp_kernel<32>", 1e-5),
])
def test_kernel_path_matches_torch_layer_norm_within_the_envelope(gpu, shape, kernel, eps):
    theirs, ours = pair(shape[-1], eps=eps, dtype=torch.bfloat16)
    x = activations(shape)
    if gpu.emulated:
        gpu.hostgpu.clear_launches()
    got = run(gpu, on_backend(gpu, ours), x)
    if gpu.emulated:
        assert [launch["kernel"] for launch in gpu.hostgpu.launches()] == [kernel]
    assert got.shape == x.shape and got.dtype == torch.bfloat16
    rows = x.view(-1, shape[-1])
    weight, bias = bits(ours.weight.detach()), bits(ours.bias.detach())
    envelope.assert_within(bits(got).reshape(rows.shape),
                           *ref.layernorm_ends(bits(rows).reshape(rows.shape), weight, bias, eps,
                                               kernel), "bf16")
    with torch.no_grad():
        want = theirs(x).float()
    allowed = BF16_STEP * want.abs().clamp_min(1)
    assert ((got.float() - want).abs() <= allowed).all(), (got.float() - want).abs().max()


# (what differs, constructor options, input shape, input dtype, how x is laid out)
FALLBACKS = {
    "float32": ((64,), {}, (4, 64), torch.float32, None),
    "float16": ((64,), {"dtype": torch.float16}, (4, 64), torch.float16, None),
    "wider than the kernels": ((8200,), {"dtype": torch.bfloat16}, (2, 8200), torch.bfloat16, None),
    "width not a multiple of 8": ((1020,), {"dtype": torch.bfloat16}, (3, 1020), torch.bfloat16,
                                  None),
    "no bias": ((64,), {"dtype": torch.bfloat16, "bias": False}, (4, 64), torch.bfloat16, None),
    "no weight or bias": ((64,), {"dtype": torch.bfloat16, "elementwise_affine": False}, (4, 64),
                          torch.bfloat16, None),
    "over two dimensions": ((4, 16), {"dtype": torch.bfloat16}, (3, 4, 16), torch.bfloat16, None),
    "not contiguous": ((64,), {"dtype": torch.bfloat16}, (4, 64), torch.bfloat16, "transposed"),
    "8 bytes off alignment": ((64,), {"dtype": torch.bfloat16}, (4, 64), torch.bfloat16, "offset"),
    "parameters need grad": ((64,), {"dtype": torch.bfloat16}, (4, 64), torch.bfloat16, "grad"),
}


def laid_out(x, layout):
    if layout == "transposed":
        return x.t().contiguous().t()
    if layout == "offset":
        storage = torch.empty(x.numel() + 4, dtype=x.dtype, device=x.device)
        return storage[4:].view(x.shape).copy_(x)
    return x


def same_bits(a, b):
    return a.shape == b.shape and torch.equal(a.contiguous().view(torch.uint8),
                                              b.contiguous().view(torch.uint8))


@pytest.mark.parametrize("case", FALLBACKS)
def test_falls_back_to_pytorch_bit_for_bit(gpu, case):
    normalized_shape, options, shape, dtype, layout = FALLBACKS[case]
    theirs, ours = pair(normalized_shape, **options)
    x = laid_out(torch.randn(shape, generator=torch.Generator().manual_seed(1)).to(dtype), layout)
    grad = contextlib.nullcontext() if layout == "grad" else torch.no_grad()
    with grad:  # on CPU first, where everything falls back
        assert same_bits(ours(x), theirs(x))
    if gpu.emulated:
        # PyTorch's own operator cannot run on emulated memory: the decision is what is left
        placed = on_backend(gpu, ours)
        placed.requires_grad_(layout == "grad")
        device_x = gpu.put(x)  # the same sizes, strides and offset
        with grad:
            assert not (velkor.nn.norm._kernel_applies(device_x, placed.weight, placed.bias,
                                                  placed.normalized_shape)
                        and velkor.nn.norm._aligned(device_x, placed.weight, placed.bias))
        return
    device = torch.device("cuda", 0)
    theirs, ours = theirs.to(device), ours.to(device)
    x = laid_out(x.to(device), layout)
    with grad:
        got, want = ours(x), theirs(x)
    assert same_bits(got.cpu(), want.cpu())
    assert got.requires_grad == want.requires_grad


def test_state_dict_round_trips_between_the_two_classes():
    theirs, ours = pair(256, eps=1e-6, dtype=torch.bfloat16)
    back = torch.nn.LayerNorm(256, eps=1e-6, dtype=torch.bfloat16)
    back.load_state_dict(ours.state_dict(), strict=True)
    assert list(ours.state_dict()) == list(theirs.state_dict()) == ["weight", "bias"]
    for name, value in theirs.state_dict().items():
        assert torch.equal(ours.state_dict()[name], value)
        assert torch.equal(back.state_dict()[name], value)
    assert ours.extra_repr() == theirs.extra_repr()
    no_bias = velkor.nn.LayerNorm(8, bias=False)
    assert list(no_bias.state_dict()) == list(torch.nn.LayerNorm(8, bias=False).state_dict())


class Block(torch.nn.Module):
    def __init__(self, width, shared):
        super().__init__()
        self.linear = torch.nn.Linear(width, width)
        self.norm = shared
        self.again = shared  # the same module twice


class OwnNorm(torch.nn.LayerNorm):
    """A user's subclass: left alone."""


def test_replace_layer_norms_swaps_every_one_in_place():
    width = 16
    shared = torch.nn.LayerNorm(width)
    model = torch.nn.Sequential(torch.nn.LayerNorm(width), Block(width, shared),
                                torch.nn.Sequential(torch.nn.LayerNorm(width)), OwnNorm(width))
    before = {name: module for name, module in model.named_modules()}
    parameters = {name: p for name, p in model.named_parameters()}
    state = {name: t.clone() for name, t in model.state_dict().items()}
    seen = []
    model[0].register_forward_hook(lambda module, inputs, output: seen.append(module))
    x = torch.randn(3, width)
    want = model[2](model[0](x))

    assert velkor.nn.replace_layer_norms(model) == 3
    assert velkor.nn.replace_layer_norms(model) == 0
    after = dict(model.named_modules())
    assert all(after[name] is module for name, module in before.items())
    assert {name: type(m) for name, m in after.items()
            if isinstance(m, torch.nn.LayerNorm)} == {
        "0": velkor.nn.LayerNorm, "1.norm": velkor.nn.LayerNorm,
        "2.0": velkor.nn.LayerNorm, "3": OwnNorm}
    assert all(p is parameters[name] for name, p in model.named_parameters())
    assert list(model.state_dict()) == list(state)
    assert torch.equal(model[2](model[0](x)), want) and seen == [model[0], model[0]]

    root = torch.nn.LayerNorm(width)
    assert velkor.nn.replace_layer_norms(root) == 1 and type(root) is velkor.nn.LayerNorm


class Small(torch.nn.Module):
    def __init__(self, width, dtype):
        super().__init__()
        self.norm = velkor.nn.LayerNorm(width, dtype=dtype)
        self.post = velkor.nn.LayerNorm(width, dtype=dtype)

    def forward(self, x):
        return self.post(self.norm(x))


def test_compiles_with_fullgraph_on_the_fallback():
    torch._dynamo.reset()
    model = Small(64, torch.float32)
    x = torch.randn(4, 64)
    compiled = torch.compile(model, fullgraph=True, backend="aot_eager")
    assert torch.equal(compiled(x), model(x))


def test_compiles_with_fullgraph_on_the_kernel(gpu):
    torch._dynamo.reset()
    width = 1024
    model = on_backend(gpu, Small(width, torch.bfloat16))
    x = activations((8, width))
    eager = run(gpu, model, x)
    if not gpu.emulated:
        compiled = torch.compile(model, fullgraph=True)
        assert np.array_equal(bits(run(gpu, compiled, x)), bits(eager))
        return
    allocations = HostAllocations(gpu.hostgpu)
    recorder = Recorder(lambda: allocations)  # Dynamo's graph as it is, allocating on the host
    compiled = torch.compile(model, fullgraph=True, backend=recorder)
    with torch.inference_mode():
        out = compiled(gpu.put(x))
    gpu.synchronize()
    assert np.array_equal(bits(allocations.hosts[out.data_ptr()]), bits(eager))
    # the kernel or PyTorch's layer_norm, chosen when the graph runs and addresses are known
    assert [n for n in called_operators(recorder.graphs[0]) if n.startswith("velkor")] == [
        "velkor_nn::layer_norm_into", "velkor_nn::layer_norm_into"]
    assert [launch["kernel"] for launch in gpu.hostgpu.launches()][-2:] == [
        "layernorm_bias_bf16_vec8_warp_kernel<32>"] * 2


def test_compiled_graph_falls_back_for_a_misaligned_input(gpu):
    if gpu.emulated:
        pytest.skip("PyTorch's layer_norm cannot run on emulated memory")
    torch._dynamo.reset()
    model = Small(1024, torch.bfloat16).cuda()
    x = laid_out(activations((8, 1024)).cuda(), "offset")
    with torch.inference_mode():
        want = model(x)  # PyTorch's layer_norm, then the kernel on its aligned output
        got = torch.compile(model, fullgraph=True)(x)
    assert same_bits(got.cpu(), want.cpu())


def test_trains_through_the_fallback():
    torch.manual_seed(0)
    theirs = torch.nn.Sequential(torch.nn.Linear(32, 32), torch.nn.LayerNorm(32),
                                 torch.nn.Linear(32, 1))
    ours = copy.deepcopy(theirs)
    assert velkor.nn.replace_layer_norms(ours) == 1
    x, y = torch.randn(64, 32), torch.randn(64, 1)
    losses = []
    for model in (theirs, ours):
        optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
        history = []
        for _ in range(5):
            optimizer.zero_grad()
            loss = torch.nn.functional.mse_loss(model(x), y)
            loss.backward()
            optimizer.step()
            history.append(loss.item())
        losses.append(history)
    assert losses[0] == losses[1]
    assert losses[1][-1] < losses[1][0]
    assert ours[1].weight.grad is not None
    for a, b in zip(theirs.parameters(), ours.parameters()):
        assert torch.equal(a, b)


# ---- PyTorch's modes and transforms ----------------------------------------------------------
# Every mode on the CPU and under fake tensors on the device: test_conformance's module matrix.
# Here: on the device, where the kernel may run.

# mode -> whether the kernel may run there on an input it takes (the parameters require grad,
# as a freshly built module's do)
KERNEL_RUNS = {"grad": False, "no_grad": True, "inference_mode": True, "inference tensor": True,
               "autocast": False, "vmap": False, "func.grad": False, "jit.script": True,
               "compile": True}


def same_metadata(a, b):
    return (a.shape, a.dtype, a.device, a.stride()) == (b.shape, b.dtype, b.device, b.stride())


@pytest.mark.parametrize("mode", KERNEL_RUNS)
def test_modes_give_what_torch_layer_norm_gives_on_the_device(gpu, mode):
    """On bf16 rows the kernel takes: the kernel where the mode allows it (within the envelope
    of PyTorch's result), PyTorch's layer_norm bit for bit elsewhere. The emulated device has
    no PyTorch operators of its own: there the kernel's results are compared with PyTorch's on
    the CPU, in the modes where the kernel runs."""
    width = 1024
    theirs, ours = pair(width, dtype=torch.bfloat16)
    x = activations((4, width))
    run, kernel = MODES[mode].call, KERNEL_RUNS[mode]
    if not gpu.emulated:
        device = torch.device("cuda", 0)
        theirs, ours, x = theirs.to(device), ours.to(device), x.to(device)
        got, want = run(ours, x), run(theirs, x)
        assert same_metadata(got, want)
        if kernel:
            allowed = BF16_STEP * want.float().abs().clamp_min(1)
            assert ((got.float() - want.float()).abs() <= allowed).all()
        else:
            assert same_bits(got.cpu(), want.cpu())
        return
    if not kernel:
        pytest.skip("PyTorch's layer_norm cannot run on emulated memory: the fallback's bits "
                    "are the CPU's (test_conformance)")
    if mode == "compile":
        pytest.skip("runs on the emulated device with a recording backend: "
                    "test_compiles_with_fullgraph_on_the_kernel")
    gpu.hostgpu.clear_launches()
    placed = on_backend(gpu, ours)
    if mode == "inference tensor":  # cloning needs the device's own copy
        with torch.inference_mode():
            device_x = gpu.put(x)
        assert device_x.is_inference()
        run = MODES["no_grad"].call
    else:
        device_x = gpu.put(x)
    with HostAllocations(gpu.hostgpu) as allocations:
        out = run(placed, device_x)
    gpu.synchronize()
    got = allocations.hosts[out.data_ptr()].view(out.shape)
    assert [launch["kernel"] for launch in gpu.hostgpu.launches()] == [
        "layernorm_bias_bf16_vec8_warp_kernel<32>"]
    with torch.no_grad():
        want = theirs(x)
    assert got.dtype == want.dtype and got.shape == want.shape
    allowed = BF16_STEP * want.float().abs().clamp_min(1)
    assert ((got.float() - want.float()).abs() <= allowed).all()


class Wrapped(torch.Tensor):
    """A tensor subclass that changes nothing."""


def test_kernel_mode_reads_the_mode_not_the_memory(emulated):
    """The decision itself on kernel-eligible device tensors, in the modes the table above can
    only run under fake tensors on the emulated device."""
    x = emulated.device_tensor(activations((4, 64)))
    weight = torch.nn.Parameter(emulated.device_tensor(torch.ones(64, dtype=torch.bfloat16)),
                                requires_grad=False)
    decide = lambda x: velkor.nn.kernel_mode(x, weight, None)  # noqa: E731  (no bias)
    seen = []
    assert decide(x) == velkor.nn.EAGER
    with autocast("cpu"):  # another device type's autocast leaves CUDA input alone
        assert decide(x) == velkor.nn.EAGER
    with autocast("cuda"):
        assert decide(x) == velkor.nn.FALLBACK
    torch.func.vmap(lambda row: seen.append(decide(row)) or row)(x)
    torch.func.grad(lambda t: seen.append(decide(t)) or t.sum())(torch.zeros(3))
    assert seen == [velkor.nn.FALLBACK] * 2
    assert decide(x.as_subclass(Wrapped)) == velkor.nn.FALLBACK
    from torch._subclasses.fake_tensor import FakeTensorMode
    with FakeTensorMode(allow_non_fake_inputs=True):  # a plain tensor, but a fake mode
        assert decide(x) == velkor.nn.FALLBACK
    compiled = torch.compile(lambda t: t + (velkor.nn.kernel_mode(t) == velkor.nn.COMPILED),
                             fullgraph=True, backend="eager")
    torch._dynamo.reset()
    assert compiled(torch.zeros(2)).tolist() == [1.0, 1.0]


# ---- LayerNormFp8 ------------------------------------------------------------------------------


def fp8_pair(normalized_shape, seed=0, **options):
    """(torch.nn.LayerNorm, velkor.nn.LayerNormFp8) with the same random parameters."""
    theirs, _ = pair(normalized_shape, seed, **options)
    ours = velkor.nn.LayerNormFp8(normalized_shape, **options)
    ours.load_state_dict(theirs.state_dict())
    return theirs, ours


def run_fp8(gpu, call, x):
    """call(x) on the backend under inference mode, returning (codes, scales): both on the
    host."""
    allocations = HostAllocations(gpu.hostgpu) if gpu.emulated else contextlib.nullcontext()
    with torch.inference_mode(), allocations:
        codes, scales = call(x)
    if gpu.emulated:
        gpu.synchronize()
        return tuple(allocations.hosts[t.data_ptr()].view(t.shape) for t in (codes, scales))
    return codes.cpu(), scales.cpu()


def composition(gpu, module, x):
    """The LayerNorm operator, then the row-wise quantizer, on the backend: what the fused
    path must equal bit for bit."""
    width = x.shape[-1]

    def two_steps(x):
        normalized = velkor.layer_norm(x.view(-1, width), module.weight, module.bias, module.eps)
        codes, scales = velkor.quantize_fp8_rowwise(normalized)
        return codes.view(x.shape), scales.view(x.shape[:-1])
    return run_fp8(gpu, two_steps, x)


def misplaced(gpu, t, layout):
    """t on the backend, transposed or 8 bytes off alignment (the same values)."""
    if layout == "offset":
        storage = torch.empty(t.numel() + 4, dtype=t.dtype)
        storage[4:].copy_(t.reshape(-1))
        if gpu.emulated:
            return gpu.put(storage[4:].view(t.shape))
        return gpu.put(storage)[4:].view(t.shape)
    if layout == "transposed":
        return gpu.put(t.transpose(-1, -2).contiguous().transpose(-1, -2))
    return gpu.put(t)


# (input shape, eps, how the input is laid out, how the weight is): the dispatch cases of the
# LayerNorm operator, and inputs the kernel takes only after a copy.
FP8_KERNEL_CASES = [
    ((2, 8, 1024), 1e-5, None, None),  # at most 32 rows
    ((40, 2048), 1e-5, None, None),  # four rows per block
    ((5, 8, 1152), 1e-5, "transposed", None),
    ((40, 3072), 1e-3, None, "offset"),  # one block per row
    ((36, 512), 1e-5, "offset", None),
    ((3, 2, 8192), 1e-5, None, None),
]


@pytest.mark.parametrize("shape, eps, x_layout, weight_layout", FP8_KERNEL_CASES)
def test_layer_norm_fp8_is_the_composition_bit_for_bit(gpu, shape, eps, x_layout,
                                                        weight_layout):
    _, ours = fp8_pair(shape[-1], eps=eps, dtype=torch.bfloat16)
    placed = on_backend(gpu, ours)
    x = activations(shape, seed=3)
    if weight_layout:
        placed.weight = torch.nn.Parameter(misplaced(gpu, ours.weight.detach(), weight_layout),
                                           requires_grad=False)
    device_x = misplaced(gpu, x, x_layout)
    if gpu.emulated:
        gpu.hostgpu.clear_launches()
    codes, scales = run_fp8(gpu, placed, device_x)
    if gpu.emulated:
        (launch,) = gpu.hostgpu.launches()  # one kernel; any copy ran before, on the host
        assert launch["kernel"].startswith("layernorm_bias")
    assert codes.shape == shape and codes.dtype == torch.float8_e4m3fn
    assert scales.shape == shape[:-1] and scales.dtype == torch.float32
    want_codes, want_scales = composition(gpu, on_backend(gpu, ours), gpu.put(x))
    assert same_bits(codes, want_codes) and same_bits(scales, want_scales)


def fp8_reference(rows):
    """The row-wise quantizer's codes and scales of bf16 rows, by the independent reference."""
    from reference import fp8 as ref_fp8

    flat = rows.reshape(-1, rows.shape[-1])
    codes, scales = ref_fp8.quantize_rows(bits(flat).reshape(flat.shape))
    return (torch.from_numpy(np.ascontiguousarray(codes)).view(torch.float8_e4m3fn)
            .view(rows.shape), torch.from_numpy(np.asarray(scales, np.float32)).view(rows.shape[:-1]))


@pytest.mark.parametrize("case", ["wider than the kernels", "width not a multiple of 8",
                                  "no bias", "no weight or bias", "over two dimensions",
                                  "not contiguous", "8 bytes off alignment"])
def test_layer_norm_fp8_falls_back_to_layer_norm_then_the_quantizer(case):
    """On the CPU everything falls back: torch.nn.LayerNorm's bf16 rows, quantized as the
    row-wise operator does it (by the independent reference) over the last dimension."""
    normalized_shape, options, shape, dtype, layout = FALLBACKS[case]
    theirs, ours = fp8_pair(normalized_shape, **options)
    x = laid_out(torch.randn(shape, generator=torch.Generator().manual_seed(1)).to(dtype), layout)
    with torch.no_grad():
        codes, scales = ours(x)
        want_codes, want_scales = fp8_reference(theirs(x))
    assert same_bits(codes, want_codes) and same_bits(scales, want_scales)


def test_layer_norm_fp8_state_is_layer_norms():
    theirs, ours = fp8_pair(256, eps=1e-6, dtype=torch.bfloat16)
    assert isinstance(ours, torch.nn.LayerNorm) and ours.extra_repr() == theirs.extra_repr()
    assert list(ours.state_dict()) == list(theirs.state_dict()) == ["weight", "bias"]
    back = velkor.nn.LayerNorm(256, eps=1e-6, dtype=torch.bfloat16)
    back.load_state_dict(ours.state_dict(), strict=True)
    for name, value in theirs.state_dict().items():
        assert torch.equal(ours.state_dict()[name], value)
        assert torch.equal(back.state_dict()[name], value)
    assert [p.requires_grad for p in ours.parameters()] == [False, False]
    model = torch.nn.Sequential(ours)
    assert velkor.nn.replace_layer_norms(model) == 0 and type(model[0]) is velkor.nn.LayerNormFp8


@pytest.mark.parametrize("run", [
    lambda module, x: module(x.requires_grad_()),
    lambda module, x: module.requires_grad_()(x),
    lambda module, x: torch.func.grad(lambda x: module(x)[1].sum())(x),
], ids=["input", "parameters", "func.grad"])
def test_layer_norm_fp8_refuses_what_needs_grad(run):
    _, ours = fp8_pair(64)
    with pytest.raises(RuntimeError, match="LayerNormFp8 is inference-only"):
        run(ours, torch.randn(4, 64))


def test_layer_norm_fp8_compiles_with_fullgraph_on_the_kernel(gpu):
    torch._dynamo.reset()
    width = 1024
    _, ours = fp8_pair(width, dtype=torch.bfloat16)
    model = on_backend(gpu, ours)
    x = activations((2, 4, width), seed=5)
    eager = run_fp8(gpu, model, gpu.put(x))
    if not gpu.emulated:
        compiled = run_fp8(gpu, torch.compile(model, fullgraph=True), gpu.put(x))
        assert all(same_bits(c, e) for c, e in zip(compiled, eager))
        return
    allocations = HostAllocations(gpu.hostgpu)
    recorder = Recorder(lambda: allocations)
    gpu.hostgpu.clear_launches()
    with torch.inference_mode():
        codes, scales = torch.compile(model, fullgraph=True, backend=recorder)(gpu.put(x))
    gpu.synchronize()
    got = [allocations.hosts[t.data_ptr()].view(t.shape) for t in (codes, scales)]
    assert all(same_bits(g, e) for g, e in zip(got, eager))
    assert [n for n in called_operators(recorder.graphs[0]) if n.startswith("velkor")] == [
        "velkor_nn::layer_norm_fp8_into"]
    assert len(gpu.hostgpu.launches()) == 1

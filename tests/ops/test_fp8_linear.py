"""FP8 linear layers: velkor.fp8_linear against an independent float64 reference within a
derived bound, against the CPU path bit for bit, its refusals, empty batches and leading
dimensions; quantize_fp8_rowwise's typed codes; Fp8Linear and quantize_linears; the emulator's
model of PyTorch's scaled matmul.

The error bound (``linear_bound``), per output element y = sum_k x_k w_k + b:

* Quantizing a bf16 value v with row scale s: the code is E4M3FN(v * (1/s)), |v/s| <= 448.
  E4M3FN has 3 fraction bits, so rounding to nearest errs by at most 2^-4 of the value in the
  normal range and by 2^-10 (half the subnormal step 2^-9) below 2^-6; the float32 reciprocal
  and product add at most 2 * 2^-24 relative. Dequantized, |code * s - v| <= e(v) with
  e(v) = (2^-4 + 2^-22) |v| + 2^-10 s. A row whose amax is below 448e-6 has s = 1e-6 and the
  same bound (its codes are the values times 1e6, flushed below 2^-10 * 1e-6 ~ 1e-9).
* Product: |x^ w^ - x w| <= e(x)(|w| + e(w)) + |x| e(w).
* Accumulation: PyTorch's matmul sums the K float32 products in some order (a GPU in another,
  in tiles); any order errs by at most gamma_K = K u / (1 - K u), u = 2^-24, of sum |x^ w^|;
  applying the two scales and adding the bias add three more roundings (3u, taken relative to
  the same sum plus |b|).
* The output is rounded to bf16: half a unit, 2^-8 of |y| (bounded by |ref| + the above).

So |got - ref| <= P + A + 2^-8 (|ref| + P + A), with P the sum of the product bounds and A the
accumulation term; the reference is the exact float64 x w^T + b of the unquantized bf16 values.
"""

import contextlib
import copy
import ctypes
import math

import numpy as np
import pytest
import torch

import velkor
import velkor.nn
from reference import fp8 as ref_fp8
from harness import Recorder
from support import HostAllocations, bf16, from_bits

U32 = 2.0**-24
U_FP8 = 2.0**-4
SUBNORMAL_HALF_STEP = 2.0**-10
U_BF16 = 2.0**-8


# ---- running on the backend --------------------------------------------------------------------


def host_copy(gpu, tensor):
    """A CPU copy of a contiguous backend tensor. On the emulated device its memory is host
    memory, read here through its address (the scaled matmul's output has no host tensor the
    test knows of)."""
    if not gpu.emulated:
        return tensor.cpu()
    gpu.synchronize()
    assert tensor.is_contiguous()
    nbytes = tensor.numel() * tensor.element_size()
    if nbytes == 0:
        return torch.empty(tensor.shape, dtype=tensor.dtype)
    raw = (ctypes.c_uint8 * nbytes).from_address(tensor.data_ptr())
    data = torch.frombuffer(bytearray(raw), dtype=torch.uint8)
    return data.view(tensor.dtype).view(tensor.shape).clone()


@contextlib.contextmanager
def allocating(gpu):
    """Inference mode, with allocations on an emulated device over host memory."""
    allocations = HostAllocations(gpu.hostgpu) if gpu.emulated else contextlib.nullcontext()
    with torch.inference_mode(), allocations:
        yield


def bf16_tensor(values):
    return from_bits(bf16(values), torch.bfloat16)


def activations(shape, seed):
    """Rows of normal values with a per-row magnitude spread over four decades, one row of
    zeros and one whose largest magnitude is below 448e-6 (the scale floor)."""
    rng = np.random.default_rng(seed)
    values = rng.standard_normal(shape) * 10.0 ** rng.uniform(-2, 2, (*shape[:-1], 1))
    flat = values.reshape(-1, shape[-1])
    if flat.shape[0] >= 3:
        flat[1] = 0.0
        flat[2] *= 1e-4 / np.abs(flat[2]).max()
    return bf16_tensor(values)


def weights(out_features, in_features, seed):
    rng = np.random.default_rng(seed)
    return bf16_tensor(rng.standard_normal((out_features, in_features)) / math.sqrt(in_features))


# ---- the reference and its bound ------------------------------------------------------------------


def dequantized(v):
    """float64 values of a bf16 tensor, and their row scales as the quantizer forms them."""
    values = v.double().numpy().reshape(-1, v.shape[-1])
    _, scales = ref_fp8.quantize_rows(v.reshape(-1, v.shape[-1]).view(torch.int16).numpy()
                                      .view(np.uint16))
    return values, scales.astype(np.float64)


def linear_bound(x, w, b):
    """(reference [M, N], bound [M, N]) in float64 for bf16 x [..., K], w [N, K], b [N]."""
    xv, xs = dequantized(x)
    wv, ws = dequantized(w)
    bias = np.zeros(w.shape[0]) if b is None else b.double().numpy()
    reference = xv @ wv.T + bias
    ex = (U_FP8 + 4 * U32) * np.abs(xv) + SUBNORMAL_HALF_STEP * xs[:, None]
    ew = (U_FP8 + 4 * U32) * np.abs(wv) + SUBNORMAL_HALF_STEP * ws[:, None]
    products = ex @ (np.abs(wv) + ew).T + np.abs(xv) @ ew.T
    k = x.shape[-1]
    gamma = k * U32 / (1 - k * U32)
    magnitudes = (np.abs(xv) + ex) @ (np.abs(wv) + ew).T
    accumulation = (gamma + 3 * U32) * (magnitudes + np.abs(bias))
    before_rounding = products + accumulation
    return reference, before_rounding + U_BF16 * (np.abs(reference) + before_rounding)


def cpu_path(x, codes_w, scales_w, b):
    """Fp8Linear's PyTorch-only forward for the same operands (bf16 on the CPU)."""
    return velkor.nn.linear._fp8_linear_torch(x, codes_w, scales_w, b)


# ---- fp8_linear --------------------------------------------------------------------------------

SHAPES = [
    # leading shape, K, N, bias
    ((5,), 64, 32, True),
    ((2, 3), 128, 48, False),
    ((1,), 16, 16, True),
    ((40,), 256, 64, True),
    ((), 32, 16, True),
]


@pytest.mark.parametrize("lead, k, n, with_bias", SHAPES)
def test_fp8_linear_within_bound_of_float64_and_equal_to_cpu_path(gpu, lead, k, n, with_bias):
    x = activations((*lead, k), seed=k + n)
    w = weights(n, k, seed=n)
    b = bf16_tensor(np.random.default_rng(n).standard_normal(n)) if with_bias else None
    codes_w, scales_w = velkor.quantize_weight_fp8(w)
    put = gpu.put
    with allocating(gpu):
        out = velkor.fp8_linear(put(x), put(codes_w), put(scales_w),
                                None if b is None else put(b))
    got = host_copy(gpu, out)
    assert got.shape == (*lead, n) and got.dtype == torch.bfloat16

    reference, bound = linear_bound(x, w, b)
    error = np.abs(got.double().numpy().reshape(-1, n) - reference)
    assert np.all(error <= bound), f"worst excess {np.max(error - bound)}"
    # the bound is not vacuous: leaving the bias out breaks it
    if b is not None:
        assert np.any(np.abs(got.double().numpy().reshape(-1, n) - (reference - b.double().numpy()))
                      > bound)
    if gpu.emulated:
        # the emulated matmul is PyTorch's CPU kernel, and the operator's codes are the CPU
        # path's, so the two agree bit for bit
        assert torch.equal(got, cpu_path(x, codes_w, scales_w, b))


@pytest.mark.parametrize("lead", [(0,), (2, 0), (0, 3)])
def test_fp8_linear_empty_batch(gpu, lead):
    codes_w, scales_w = velkor.quantize_weight_fp8(weights(16, 32, seed=0))
    if gpu.emulated:
        gpu.hostgpu.clear_launches()
    with allocating(gpu):
        out = velkor.fp8_linear(gpu.put(torch.zeros(*lead, 32, dtype=torch.bfloat16)),
                                gpu.put(codes_w), gpu.put(scales_w))
    assert out.shape == (*lead, 16) and out.dtype == torch.bfloat16
    if gpu.emulated:
        assert gpu.hostgpu.launches() == []


@pytest.mark.parametrize("code_dtype", [torch.float8_e4m3fn, torch.uint8])
def test_fp8_linear_takes_a_pre_quantized_pair(gpu, code_dtype):
    x = activations((3, 2, 64), seed=1)
    w = weights(32, 64, seed=2)
    codes_w, scales_w = velkor.quantize_weight_fp8(w)
    put = gpu.put
    with allocating(gpu):
        direct = velkor.fp8_linear(put(x), put(codes_w), put(scales_w))
        pair = velkor.quantize_fp8_rowwise(put(x), out_dtype=code_dtype)
        from_pair = velkor.fp8_linear(pair, put(codes_w), put(scales_w))
    assert torch.equal(host_copy(gpu, direct), host_copy(gpu, from_pair))


def refusal_cases():
    """(name, mutation of the valid arguments, exception, message part)."""
    def with_(**changes):
        return lambda args: {**args, **changes}

    def mutate(name, f):
        return lambda args: {**args, name: f(args[name])}

    return [
        ("x float32", mutate("x", lambda t: t.float()), TypeError, "x must be bfloat16"),
        ("weight bf16", mutate("w", lambda t: t.to(torch.bfloat16)), TypeError,
         "weight_fp8 must be torch.float8_e4m3fn"),
        ("weight 3D", mutate("w", lambda t: t.view(1, 32, 64)), ValueError,
         "weight_fp8 must be 2D"),
        ("weight transposed", mutate("w", lambda t: t.t().contiguous().t()), ValueError,
         "weight_fp8 must be contiguous"),
        ("scale float64", mutate("ws", lambda t: t.double()), TypeError,
         "weight_scale must be float32"),
        ("scale [N, 1]", mutate("ws", lambda t: t.view(32, 1)), ValueError,
         "weight_scale must be a contiguous float32 [N]"),
        ("K mismatch", mutate("x", lambda t: t[..., :48].contiguous()), ValueError,
         "x's last dimension (48) must be weight_fp8's K (64)"),
        ("K not multiple of 16", with_(x=torch.zeros(4, 40, dtype=torch.bfloat16),
                                       w=torch.zeros(32, 40, dtype=torch.float8_e4m3fn)),
         ValueError, "multiples of 16, not K=40, N=32"),
        ("N not multiple of 16", with_(w=torch.zeros(24, 64, dtype=torch.float8_e4m3fn),
                                       ws=torch.ones(24)),
         ValueError, "multiples of 16, not K=64, N=24"),
        ("bias float32", with_(b=torch.zeros(32)), TypeError, "bias must be torch.bfloat16"),
        ("bias [N + 1]", with_(b=torch.zeros(33, dtype=torch.bfloat16)), ValueError,
         "bias must be contiguous [N] = [32]"),
        ("out float32", with_(out_dtype=torch.float32), TypeError,
         "out_dtype must be torch.bfloat16 or torch.float16"),
        ("pair int8 codes", with_(x=(torch.zeros(4, 64, dtype=torch.int8), torch.ones(4))),
         TypeError, "pre-quantized codes must be"),
        ("pair scales [M, 1]", with_(x=(torch.zeros(4, 64, dtype=torch.float8_e4m3fn),
                                        torch.ones(4, 1))),
         ValueError, "must be [..., K] and [...]"),
        ("pair of three", with_(x=(torch.zeros(4, 64, dtype=torch.float8_e4m3fn),) * 3),
         ValueError, "a pair (codes, scales)"),
    ]


REFUSALS = refusal_cases()


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_fp8_linear_refuses_before_any_work(gpu, case):
    _, mutation, exception, message = case
    codes_w, scales_w = velkor.quantize_weight_fp8(weights(32, 64, seed=0))
    args = mutation(dict(x=torch.zeros(4, 64, dtype=torch.bfloat16), w=codes_w, ws=scales_w,
                         b=None, out_dtype=torch.bfloat16))

    def put(v):
        if isinstance(v, tuple):
            return tuple(put(t) for t in v)
        return None if v is None else gpu.put(v)

    if gpu.emulated:
        gpu.hostgpu.clear_launches()
    with allocating(gpu), pytest.raises(exception, match=None) as raised:
        velkor.fp8_linear(put(args["x"]), put(args["w"]), put(args["ws"]), put(args["b"]),
                          out_dtype=args["out_dtype"])
    assert message in str(raised.value)
    if gpu.emulated:
        assert gpu.hostgpu.launches() == []


def test_fp8_linear_refuses_cpu_and_mixed_devices(gpu):
    codes_w, scales_w = velkor.quantize_weight_fp8(weights(32, 64, seed=0))
    x = torch.zeros(4, 64, dtype=torch.bfloat16)
    with pytest.raises(ValueError, match="runs on CUDA tensors"):
        velkor.fp8_linear(x, codes_w, scales_w)
    if gpu.device_count() < 2:
        pytest.skip("needs two devices")
    with allocating(gpu), pytest.raises(ValueError, match="must be on one device"):
        velkor.fp8_linear(gpu.put(x), gpu.put(codes_w, 1), gpu.put(scales_w, 1))


# ---- quantize_fp8_rowwise's codes, and the PyTorch path's -------------------------------------


def special_rows():
    """bf16 rows with NaN, infinities, subnormals, a row below the scale floor, ties."""
    rng = np.random.default_rng(7)
    rows = rng.standard_normal((6, 32)).astype(np.float32)
    rows[0, 3] = np.nan
    rows[1, 5] = np.inf
    rows[1, 6] = -np.inf
    rows[2] *= 1e-6  # amax below 448e-6: scale 1e-6
    rows[3] = 0.0
    rows[4, :4] = [448.0, -448.0, 1e30, -3e-39]
    rows[5] *= 1e20
    return bf16_tensor(rows)


@pytest.mark.parametrize("lead", [(), (6,), (2, 3)])
def test_quantize_fp8_rowwise_typed_codes_and_leading_dimensions(gpu, lead):
    x = special_rows().reshape(*lead, -1) if lead else special_rows()[4]
    want_codes, want_scales = ref_fp8.quantize_rows(
        x.reshape(-1, x.shape[-1]).view(torch.int16).numpy().view(np.uint16))
    results = {}
    with allocating(gpu):
        for dtype in (torch.float8_e4m3fn, torch.uint8):
            codes, scales = velkor.quantize_fp8_rowwise(gpu.put(x), out_dtype=dtype)
            results[dtype] = host_copy(gpu, codes), host_copy(gpu, scales)
    for dtype, (codes, scales) in results.items():
        assert codes.dtype == dtype and codes.shape == x.shape and scales.shape == x.shape[:-1]
        np.testing.assert_array_equal(codes.view(torch.uint8).numpy().reshape(want_codes.shape),
                                      want_codes)
        np.testing.assert_array_equal(scales.numpy().reshape(-1).view(np.uint32),
                                      want_scales.view(np.uint32))


def test_quantize_fp8_rowwise_refuses_other_code_dtypes(gpu):
    with pytest.raises(TypeError, match="out_dtype must be torch.float8_e4m3fn or torch.uint8"):
        velkor.quantize_fp8_rowwise(gpu.put(torch.zeros(2, 16, dtype=torch.bfloat16)),
                                    out_dtype=torch.int8)


def test_pytorch_path_codes_match_the_reference_bit_for_bit():
    """The CPU path (Fp8Linear off the GPU, quantize_weight_fp8 of CPU weights) against the
    independent reference, on rows with every special case."""
    x = special_rows()
    codes, scales = velkor._fp8.quantize_rows(x)
    want_codes, want_scales = ref_fp8.quantize_rows(x.view(torch.int16).numpy().view(np.uint16))
    np.testing.assert_array_equal(codes.view(torch.uint8).numpy(), want_codes)
    np.testing.assert_array_equal(scales.numpy().view(np.uint32), want_scales.view(np.uint32))


def test_operator_meta_kernel_takes_float8_codes():
    from torch._subclasses.fake_tensor import FakeTensorMode

    with FakeTensorMode():
        x = torch.empty(4, 32, dtype=torch.bfloat16, device="cuda")
        scales = torch.empty(4, device="cuda")
        velkor.ops.fp8_e4m3fn_rowwise_quant(torch.empty(4, 32, dtype=torch.float8_e4m3fn,
                                                        device="cuda"), scales, x)
        with pytest.raises(RuntimeError, match="output_bits must be uint8 or float8_e4m3fn"):
            velkor.ops.fp8_e4m3fn_rowwise_quant(torch.empty(4, 32, dtype=torch.float8_e5m2,
                                                            device="cuda"), scales, x)


# ---- Fp8Linear and quantize_linears -------------------------------------------------------------


def linear(in_features, out_features, bias=True, seed=0, dtype=torch.bfloat16):
    torch.manual_seed(seed)
    return torch.nn.Linear(in_features, out_features, bias=bias, dtype=dtype)


def test_fp8_linear_module_state_dict_round_trip_and_no_grad():
    source = linear(64, 32)
    module = velkor.nn.Fp8Linear.from_linear(source)
    state = module.state_dict()
    assert set(state) == {"weight", "weight_scale", "bias"}
    assert state["weight"].dtype == torch.float8_e4m3fn and state["weight_scale"].shape == (32,)
    # parameters (FSDP2 shards them) that take no gradient
    assert {name for name, _ in module.named_parameters()} == set(state)
    assert not any(parameter.requires_grad for parameter in module.parameters())
    fresh = velkor.nn.Fp8Linear(64, 32)
    fresh.load_state_dict(state)
    x = activations((3, 64), seed=3)
    assert torch.equal(fresh(x), module(x))
    # dtype conversions of a whole model leave the codes and their scales alone
    converted = copy.deepcopy(module).to(torch.float16)
    assert converted.weight.dtype == torch.float8_e4m3fn and torch.equal(
        converted.weight_scale, module.weight_scale)
    assert converted.bias.dtype == torch.float16
    without_bias = velkor.nn.Fp8Linear.from_linear(linear(64, 32, bias=False))
    assert without_bias.bias is None and "bias" not in without_bias.state_dict()


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float32])
def test_fp8_linear_module_on_the_cpu_is_within_the_bound(dtype):
    source = linear(64, 48, seed=1, dtype=dtype)
    module = velkor.nn.Fp8Linear.from_linear(source)
    x = activations((2, 5, 64), seed=4)
    out = module(x.to(dtype))
    assert out.dtype == dtype and out.shape == (2, 5, 48)
    w = source.weight.detach().to(torch.bfloat16)
    if dtype == torch.bfloat16:
        reference, bound = linear_bound(x, w, source.bias.detach())
        error = np.abs(out.double().numpy().reshape(-1, 48) - reference)
        assert np.all(error <= bound)
    else:
        # float32 weights quantize from their float32 values: compare with float64 loosely,
        # at the size of FP8's error
        want = torch.nn.functional.linear(x.double(), source.weight.double(),
                                          source.bias.double())
        scale = x.double().abs().amax(-1, keepdim=True) * source.weight.double().abs().sum(1)
        assert torch.all((out.double() - want).abs() <= 2 * U_FP8 * scale + 1e-6)


def test_fp8_linear_module_on_the_device_matches_the_cpu(gpu):
    module = velkor.nn.Fp8Linear.from_linear(linear(64, 32, seed=2))
    x = activations((4, 64), seed=5)
    on_device = velkor.nn.Fp8Linear(64, 32, device="cpu")
    on_device.weight = gpu.put(module.weight)
    on_device.weight_scale = gpu.put(module.weight_scale)
    on_device.bias = gpu.put(module.bias)
    with allocating(gpu):
        out = on_device(gpu.put(x))
    got = host_copy(gpu, out)
    if gpu.emulated:
        assert torch.equal(got, module(x))
    else:
        reference, bound = linear_bound(x, linear(64, 32, seed=2).weight.detach(),
                                        module.bias)
        assert np.all(np.abs(got.double().numpy() - reference) <= bound)


class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.up = torch.nn.Linear(64, 128, dtype=torch.bfloat16)
        self.down = torch.nn.Linear(128, 64, dtype=torch.bfloat16)
        self.head = torch.nn.Linear(64, 10, dtype=torch.bfloat16)  # N not a multiple of 16
        self.norm = torch.nn.LayerNorm(64, dtype=torch.bfloat16)

    def forward(self, x):
        return self.head(self.norm(x + self.down(torch.relu(self.up(x)))))


class Shared(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.a = Block()
        self.b = self.a.up  # one layer under two names


@pytest.mark.parametrize("filter, want", [
    (None, {"up", "down"}),
    (lambda name, module: name != "down", {"up"}),
    (lambda name, module: module.out_features > 64, {"up"}),
    (lambda name, module: False, set()),
])
def test_quantize_linears_swaps_eligible_layers(filter, want):
    model = Block()
    changed = velkor.nn.quantize_linears(model, filter=filter)
    assert set(changed) == want
    for name in ("up", "down", "head"):
        layer = getattr(model, name)
        assert isinstance(layer, velkor.nn.Fp8Linear) == (name in want)
        if name in want:
            assert changed[name] is layer
    x = activations((3, 64), seed=6)
    assert model(x).shape == (3, 10)


def test_quantize_linears_replaces_a_shared_layer_once():
    model = Shared()
    changed = velkor.nn.quantize_linears(model)
    assert set(changed) == {"a.up", "a.down", "b"}
    assert model.a.up is model.b and changed["b"] is changed["a.up"]


def test_compiled_model_with_fp8_linear_has_no_graph_breaks():
    model = Block()
    velkor.nn.quantize_linears(model)
    x = activations((4, 64), seed=8)
    compiled = torch.compile(model, fullgraph=True, backend="aot_eager")
    with torch.no_grad():
        assert torch.equal(compiled(x), model(x))


def test_fp8_linear_compiles_on_the_device_without_graph_breaks(gpu):
    codes_w, scales_w = velkor.quantize_weight_fp8(weights(32, 64, seed=0))
    x = activations((2, 4, 64), seed=9)
    put = gpu.put
    recorder = Recorder(lambda: HostAllocations(gpu.hostgpu) if gpu.emulated
                        else contextlib.nullcontext())
    function = torch.compile(velkor.fp8_linear, fullgraph=True, backend=recorder)
    args = put(x), put(codes_w), put(scales_w)
    with torch.inference_mode():
        compiled = function(*args)
    with allocating(gpu):
        eager = velkor.fp8_linear(*args)
    assert len(recorder.graphs) == 1
    targets = {str(node.target) for node in recorder.graphs[0].graph.nodes}
    assert any("fp8_e4m3fn_rowwise_quant" in t for t in targets)
    assert any("_scaled_mm" in t for t in targets)
    assert torch.equal(host_copy(gpu, eager), host_copy(gpu, compiled))


def test_fp8_linear_in_cuda_graph(gpu):
    if gpu.emulated:
        pytest.skip("CUDA graph capture of PyTorch's scaled matmul needs a GPU")
    module = velkor.nn.Fp8Linear.from_linear(linear(64, 32)).cuda()
    x = activations((8, 64), seed=10).cuda()
    with torch.inference_mode():
        eager = module(x)
        stream = torch.cuda.Stream()
        with torch.cuda.stream(stream):
            module(x)  # warm-up on a side stream, as PyTorch recommends before capture
        torch.cuda.current_stream().wait_stream(stream)
        graph = torch.cuda.CUDAGraph()
        with torch.cuda.graph(graph):
            captured = module(x)
        graph.replay()
    torch.cuda.synchronize()
    assert torch.equal(captured, eager)


# ---- the emulator's scaled matmul ------------------------------------------------------------


def test_emulated_scaled_matmul_runs_pytorch_cpu_kernel(gpu, emulated):
    torch.manual_seed(0)
    a = torch.randn(8, 32).to(torch.float8_e4m3fn)
    b = torch.randn(16, 32).to(torch.float8_e4m3fn)
    sa, sb = torch.rand(8, 1) + 0.5, torch.rand(1, 16) + 0.5
    bias = torch.randn(16).to(torch.bfloat16)
    want = torch._scaled_mm(a, b.t(), sa, sb, bias=bias, out_dtype=torch.bfloat16)
    d = emulated.device_tensor
    got = torch._scaled_mm(d(a), d(b).t(), d(sa), d(sb), bias=d(bias), out_dtype=torch.bfloat16)
    assert got.device == torch.device("cuda", 0)
    F = torch.nn.functional
    via_functional = F.scaled_mm(d(a), d(b).t(), d(sa), F.ScalingType.RowWise, d(sb),
                                 F.ScalingType.RowWise, bias=d(bias),
                                 output_dtype=torch.bfloat16)
    assert torch.equal(host_copy(gpu, got), want)
    assert torch.equal(host_copy(gpu, via_functional), want)
    out = torch.empty(8, 16, dtype=torch.bfloat16)
    result = torch._scaled_mm(d(a), d(b).t(), d(sa), d(sb), out_dtype=torch.bfloat16,
                              out=d(out))
    assert result.data_ptr() == out.data_ptr()
    assert torch.equal(out, torch._scaled_mm(a, b.t(), sa, sb, out_dtype=torch.bfloat16))
    with pytest.raises(RuntimeError, match="same device"):
        torch._scaled_mm(d(a), d(b, 1).t(), d(sa), d(sb), out_dtype=torch.bfloat16)


# ---- Fp8Linear under PyTorch's modes -----------------------------------------------------------
# Every mode, on a tensor or a pre-quantized pair, on the CPU and under fake tensors on the
# device: test_conformance's module matrix. Here: what it refuses.


@pytest.mark.parametrize("run", [
    lambda module, x: module(x.requires_grad_()),
    lambda module, x: torch.func.grad(lambda x: module(x).float().sum())(x),
], ids=["grad", "func.grad"])
def test_fp8_linear_module_refuses_inputs_that_need_grad(run):
    module = velkor.nn.Fp8Linear.from_linear(linear(64, 32))
    with pytest.raises(RuntimeError, match="Fp8Linear is inference-only"):
        run(module, activations((4, 64), seed=13))


# ---- pre-quantized pairs: Fp8Linear, and LayerNorm straight to FP8 in front of it ---------------


def test_fp8_linear_module_takes_a_pre_quantized_pair_on_the_device(gpu):
    module = velkor.nn.Fp8Linear.from_linear(linear(64, 32, seed=5))
    on_device = velkor.nn.Fp8Linear(64, 32)
    for name, buffer in module.state_dict().items():
        setattr(on_device, name, gpu.put(buffer))
    x = gpu.put(activations((5, 64), seed=16))
    with allocating(gpu):
        want = on_device(x)
        pair = velkor.quantize_fp8_rowwise(x)
        if gpu.emulated:
            gpu.hostgpu.clear_launches()
        got = on_device(pair)
    assert torch.equal(host_copy(gpu, got), host_copy(gpu, want))
    if gpu.emulated:
        assert gpu.hostgpu.launches() == []  # no quantization: only PyTorch's scaled matmul


def pair_refusal_cases():
    codes = torch.zeros(4, 64, dtype=torch.float8_e4m3fn)
    return [
        ("int8 codes", (codes.view(torch.int8), torch.ones(4)), TypeError,
         "pre-quantized codes must be"),
        ("float64 scales", (codes, torch.ones(4, dtype=torch.float64)), TypeError,
         "pre-quantized scales must be float32"),
        ("scales [M, 1]", (codes, torch.ones(4, 1)), ValueError, r"must be \[..., K\] and"),
        ("K mismatch", (codes[:, :48], torch.ones(4)), ValueError,
         "input's last dimension must be 64"),
        ("three tensors", (codes, torch.ones(4), torch.ones(4)), ValueError,
         "a pre-quantized pair"),
        ("scales need grad", (codes, torch.ones(4, requires_grad=True)), RuntimeError,
         "Fp8Linear is inference-only"),
    ]


PAIR_REFUSALS = pair_refusal_cases()


@pytest.mark.parametrize("case", PAIR_REFUSALS, ids=[c[0] for c in PAIR_REFUSALS])
def test_fp8_linear_module_refuses_a_malformed_pair(case):
    _, pair, exception, message = case
    module = velkor.nn.Fp8Linear.from_linear(linear(64, 32))
    with pytest.raises(exception, match=message):
        module(pair)


def norm_and_linear(width=128, out_features=64, seed=6):
    """torch.nn.LayerNorm and torch.nn.Linear (bf16) with random parameters."""
    torch.manual_seed(seed)
    norm = torch.nn.LayerNorm(width, dtype=torch.bfloat16)
    with torch.no_grad():
        norm.weight.normal_(1.0, 0.5)
        norm.bias.normal_(0.0, 0.5)
    return norm, linear(width, out_features, seed=seed)


def placed_parameters(gpu, module):
    for owner in module.modules():
        for name, parameter in list(owner.named_parameters(recurse=False)):
            setattr(owner, name, torch.nn.Parameter(gpu.put(parameter.detach()),
                                                    requires_grad=False))
        for name, buffer in list(owner.named_buffers(recurse=False)):
            if buffer is not None:
                setattr(owner, name, gpu.put(buffer))
    return module


@pytest.mark.parametrize("lead", [(6,), (2, 3), (40,)])
def test_fp8_linear_of_layer_norm_fp8_is_the_two_step_path_bit_for_bit(gpu, lead):
    """fp8_linear(layer_norm_fp8(h, ...), W, s_W), no bf16 in between, against
    fp8_linear(layer_norm(h, ...), W, s_W); and the modules wired the same way."""
    norm, dense = norm_and_linear()
    h = activations((*lead, 128), seed=17)
    codes_w, scales_w = velkor.quantize_weight_fp8(dense.weight.detach())
    put = gpu.put
    weight, bias, x = put(norm.weight.detach()), put(norm.bias.detach()), put(h)
    dense_bias = put(dense.bias.detach())
    if gpu.emulated:
        gpu.hostgpu.clear_launches()
    with allocating(gpu):
        fused = velkor.fp8_linear(velkor.layer_norm_fp8(x, weight, bias), put(codes_w),
                                  put(scales_w), dense_bias)
    if gpu.emulated:  # one launch, no bf16 rows and no quantizer; the matmul is PyTorch's
        assert [launch["kernel"].startswith("layernorm_bias_fp8_rowwise")
                for launch in gpu.hostgpu.launches()] == [True]
    with allocating(gpu):
        normalized = velkor.layer_norm(x.view(-1, 128), weight, bias).view(x.shape)
        two_steps = velkor.fp8_linear(normalized, put(codes_w), put(scales_w), dense_bias)
    assert fused.shape == (*lead, 64)
    assert torch.equal(host_copy(gpu, fused), host_copy(gpu, two_steps))

    up = velkor.nn.Fp8Linear.from_linear(dense)
    fp8_norm = velkor.nn.LayerNormFp8(128, dtype=torch.bfloat16)
    fp8_norm.load_state_dict(norm.state_dict())
    bf16_norm = velkor.nn.LayerNorm(128, dtype=torch.bfloat16)
    bf16_norm.load_state_dict(norm.state_dict())
    fused_layer = placed_parameters(gpu, torch.nn.Sequential(fp8_norm, copy.deepcopy(up)))
    bf16_layer = placed_parameters(gpu, torch.nn.Sequential(bf16_norm, copy.deepcopy(up)))
    with allocating(gpu):
        got, want = fused_layer(x), bf16_layer(x)
    assert torch.equal(host_copy(gpu, got), host_copy(gpu, want))
    assert torch.equal(host_copy(gpu, got), host_copy(gpu, fused))


def test_layer_norm_fp8_then_fp8_linear_on_the_cpu_is_layer_norm_then_fp8_linear():
    """Where everything falls back: torch.nn.LayerNorm's rows quantized by Fp8Linear itself,
    bit for bit, eager and compiled."""
    norm, dense = norm_and_linear()
    fp8_norm = velkor.nn.LayerNormFp8(128, dtype=torch.bfloat16)
    fp8_norm.load_state_dict(norm.state_dict())
    up = velkor.nn.Fp8Linear.from_linear(dense)
    h = activations((2, 5, 128), seed=18)
    fused = torch.nn.Sequential(fp8_norm, up)
    with torch.no_grad():
        want = up(norm(h))
        assert torch.equal(fused(h), want)
        torch._dynamo.reset()
        assert torch.equal(torch.compile(fused, fullgraph=True, backend="aot_eager")(h), want)

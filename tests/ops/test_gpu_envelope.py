"""The GPU-mode comparisons hold for every result the approximate instructions may give, and
still catch arithmetic faults.

On the emulator, rsqrtf and tanhf's ex2 and rcp are perturbed to the low end, the high end
or scattered points of their documented error (hostgpu.set_approximate_math): the kernels'
outputs then differ from the model, and the GPU-mode assertion accepts them. The same
assertion rejects outputs with a fault a kernel could have: the mean one unit off, the
variance's fused multiply-add split in two, statistics taken from the neighbouring row; in
sarvic, tanh's last fused multiply-add split in two, tanh(-0) given as +0, the table row of
the next position. The inputs make the outputs sensitive: rows with a large mean and a bias
that cancels x̂·w, table values that cancel tanh.
"""

import numpy as np
import pytest
import torch

import envelope
import ostwick
import sarvic
from reference import layernorm as ref_layernorm
from reference import sarvic as ref_sarvic
from reference import tanh_model
from reference.fma import fmaf
from support import bf16, from_bits

F32 = np.float32
EPS = 1e-5
EVERY = ("low", "high", "scattered")

# (rsqrt, ex2, rcp, seed): all at one end; tanh at its lowest (ex2 low, rcp high) and
# highest; scattered with three seeds
PERTURBATIONS = [
    ("low", "low", "low", 0),
    ("high", "high", "high", 0),
    ("model", "low", "high", 0),
    ("model", "high", "low", 0),
    ("scattered", "scattered", "scattered", 1),
    ("scattered", "scattered", "scattered", 2),
    ("scattered", "scattered", "scattered", 3),
]
PERTURBATION_IDS = ["-".join(map(str, p)) for p in PERTURBATIONS]


def perturb(emulated, rsqrt, ex2, rcp, seed):
    emulated.set_approximate_math(rsqrt=rsqrt, ex2=ex2, rcp=rcp, seed=seed)


# ---- LayerNorm ------------------------------------------------------------------------------

# kernel, M, N: a warp per row, four rows per block (both statistics), a block per row
LAYERNORM_CASES = [
    ("layernorm_bias_bf16_vec8_warp_kernel<32>", 8, 1544),
    ("layernorm_bias_bf16_vec8_rows4_kernel<1152>", 40, 1152),
    ("layernorm_bias_bf16_vec8_rows4_kernel<2048>", 40, 2048),
    ("layernorm_bias_bf16_vec8_kernel<256>", 40, 3072),
]
LAYERNORM_IDS = [kernel.split("vec8_")[1] for kernel, _, _ in LAYERNORM_CASES]


def sensitive_layernorm_inputs(kernel, rows, cols, seed=7):
    """Rows with a mean 64 times their spread (so that mean^2 and the mean's last bit matter),
    each a power-of-two multiple of row 0, and a bias that cancels row 0's x̂·w (so that the
    last bits of inv_std matter)."""
    rng = np.random.default_rng(seed)
    base = ref_layernorm.widen_bf16(bf16(64 + rng.standard_normal((1, cols))))
    x = bf16(base * 2.0 ** (np.arange(rows)[:, None] % 16 - 8))
    weight = bf16(rng.standard_normal(cols))
    family = ref_layernorm.FAMILIES[kernel]
    S, Q = ref_layernorm.row_totals(base, family)
    mean, inv_std = ref_layernorm.row_statistics(S, Q, cols, EPS, family.statistics)
    xhat = ((base - mean[:, None]) * inv_std[:, None]).astype(F32)
    bias = bf16(-(xhat[0] * ref_layernorm.widen_bf16(weight)))
    return x, weight, bias


def run_layernorm(emulated, x, weight, bias):
    out = torch.zeros(x.shape, dtype=torch.bfloat16)
    inputs = [emulated.device_tensor(from_bits(t, torch.bfloat16)) for t in (x, weight, bias)]
    ostwick.layernorm_bias_cuda(emulated.device_tensor(out), *inputs, EPS)
    emulated.synchronize()
    return out.view(torch.int16).numpy().view(np.uint16)


def faulty_layernorm(x, weight, bias, kernel, fault):
    """The kernel's result with one arithmetic fault, built from the reference's steps."""
    ref = ref_layernorm
    family = ref.FAMILIES[kernel]
    values = ref.widen_bf16(x)
    rows, n = values.shape
    S, Q = ref.row_totals(values, family)
    mean, inv_std = ref.row_statistics(S, Q, n, EPS, family.statistics)
    if fault == "mean one unit high":
        mean = np.nextafter(mean, F32(np.inf))
    elif fault == "variance without fma":  # round(mean * mean) first
        ex2 = (Q / F32(n)).astype(F32)
        var = np.fmax((ex2 - (mean * mean).astype(F32)).astype(F32), F32(0))
        inv_std = ref.rsqrtf((var + F32(EPS)).astype(F32))
    elif fault == "statistics of the row before":
        mean, inv_std = np.roll(mean, 1), np.roll(inv_std, 1)
    return ref.normalize(values, mean, inv_std, ref.widen_bf16(weight), ref.widen_bf16(bias))


@pytest.mark.parametrize("kernel, rows, cols", LAYERNORM_CASES, ids=LAYERNORM_IDS)
@pytest.mark.parametrize("rsqrt, ex2, rcp, seed", PERTURBATIONS, ids=PERTURBATION_IDS)
def test_layernorm_within_envelope_for_every_perturbation(gpu, emulated, kernel, rows, cols,
                                                          rsqrt, ex2, rcp, seed):
    x, weight, bias = sensitive_layernorm_inputs(kernel, rows, cols)
    perturb(emulated, rsqrt, ex2, rcp, seed)
    got = run_layernorm(emulated, x, weight, bias)
    assert [e["kernel"] for e in emulated.launches()] == [kernel]
    low, high = ref_layernorm.layernorm_ends(x, weight, bias, EPS, kernel)
    envelope.assert_within(got, low, high, "bf16")
    model = ref_layernorm.layernorm(x, weight, bias, EPS, kernel)
    if rsqrt in ("low", "high"):
        changed = np.count_nonzero(got != model)
        assert changed > 0, "the perturbation changed nothing: the proof would be empty"


LAYERNORM_FAULTS = ["mean one unit high", "variance without fma", "statistics of the row before"]


@pytest.mark.parametrize("kernel, rows, cols", LAYERNORM_CASES, ids=LAYERNORM_IDS)
@pytest.mark.parametrize("fault", LAYERNORM_FAULTS)
def test_layernorm_envelope_rejects_arithmetic_faults(kernel, rows, cols, fault):
    if fault == "variance without fma" and ref_layernorm.FAMILIES[kernel].statistics == "pow2":
        pytest.skip("rows of 2048 round mean * mean by design; Q * 2^-11 is exact")
    x, weight, bias = sensitive_layernorm_inputs(kernel, rows, cols)
    low, high = ref_layernorm.layernorm_ends(x, weight, bias, EPS, kernel)
    envelope.assert_within(ref_layernorm.layernorm(x, weight, bias, EPS, kernel), low, high,
                           "bf16")
    with pytest.raises(AssertionError, match="outside the GPU envelope"):
        envelope.assert_within(faulty_layernorm(x, weight, bias, kernel, fault), low, high,
                               "bf16")


# ---- sarvic -----------------------------------------------------------------------------------

HEADS = 64


def sensitive_sarvic_problem(element):
    """Every gate value of T whose tanh goes through the exponential (|g| in [0.6, 9.01)) or
    the polynomial, each paired with the table value -T(tanh(g)), so that the factor keeps
    tanh's last bits; elements of 1.0 return the factors. Head 0 of token 0 has gate -0 and
    table value -0: its factor is -0, and its elements of 1.0 become -0."""
    dtype = ref_sarvic.ELEMENT_TYPES[element]
    bits = np.arange(1 << 16, dtype=np.uint32).astype(np.uint16)
    gates = bits[np.abs(ref_sarvic.widen(bits, dtype)) < 9.0109]
    gates = np.concatenate([[0x8000], gates])
    tokens = -(-len(gates) // HEADS)
    gates = np.resize(gates, tokens * HEADS).reshape(tokens, HEADS)
    table = ref_sarvic.to_element(-tanh_model.tanhf(ref_sarvic.widen(gates, dtype)), dtype)
    table[0, 0] = 0x8000
    qkv = ref_sarvic.to_element(np.ones((tokens, 3 * HEADS * 2), F32), dtype)
    tok = np.concatenate([gates, gates], axis=1)  # Q gates, then the same as V gates
    return qkv, tok, table, np.arange(tokens)


def run_sarvic(emulated, element, qkv, tok, table, positions):
    dtype = {"fp16": torch.float16, "bf16": torch.bfloat16}[element]
    out = from_bits(qkv.copy(), dtype).view(qkv.shape[0], 1, qkv.shape[1])
    tokens = qkv.shape[0]
    arguments = [out, from_bits(tok, dtype).view(tokens, 1, -1), from_bits(table, dtype),
                 torch.from_numpy(positions.astype(np.int64)).view(tokens, 1)]
    sarvic.sarvic_apply_cuda(*[emulated.device_tensor(a) for a in arguments])
    emulated.synchronize()
    return out.view(torch.int16).numpy().view(np.uint16).reshape(qkv.shape)


def tanh_without_last_fma(g):
    """tanhf with its final fma(t, x, x) split into a rounded product and a sum."""
    g = np.asarray(g, dtype=F32)
    with np.errstate(invalid="ignore", over="ignore"):
        x2 = (g * g).astype(F32)
        p = fmaf(tanh_model.C4, x2, tanh_model.C3)
        p = fmaf(p, x2, tanh_model.C2)
        p = fmaf(p, x2, tanh_model.C1)
        t = fmaf(p, x2, F32(0))
        split = ((t * g).astype(F32) + g).astype(F32)
    return np.where(np.abs(g) < F32(0.6), split, tanh_model.tanhf(g))


def tanh_with_positive_zero(g):
    g = np.asarray(g, dtype=F32)
    return np.where(g == 0, F32(0), tanh_model.tanhf(g))


SARVIC_FAULTS = {
    "tanh's last fma split": lambda p, e: ref_sarvic.sarvic_apply(*p, e, tanh_without_last_fma),
    "tanh(-0) as +0": lambda p, e: ref_sarvic.sarvic_apply(*p, e, tanh_with_positive_zero),
    "table row of the next position": lambda p, e: ref_sarvic.sarvic_apply(
        *p[:3], (p[3] + 1) % len(p[3]), e),
}


@pytest.mark.parametrize("element", ["fp16", "bf16"])
@pytest.mark.parametrize("rsqrt, ex2, rcp, seed", PERTURBATIONS, ids=PERTURBATION_IDS)
def test_sarvic_within_envelope_for_every_perturbation(gpu, emulated, element, rsqrt, ex2, rcp,
                                                       seed):
    problem = sensitive_sarvic_problem(element)
    perturb(emulated, rsqrt, ex2, rcp, seed)
    got = run_sarvic(emulated, element, *problem)
    envelope.assert_within(got, *ref_sarvic.sarvic_apply_ends(*problem, element), element,
                           "qkv_out")
    if ex2 != "model":
        model = ref_sarvic.sarvic_apply(*problem, element)
        assert np.count_nonzero(got != model) > 0, "the perturbation changed nothing"


@pytest.mark.parametrize("element", ["fp16", "bf16"])
@pytest.mark.parametrize("fault", list(SARVIC_FAULTS))
def test_sarvic_envelope_rejects_arithmetic_faults(element, fault):
    problem = sensitive_sarvic_problem(element)
    low, high = ref_sarvic.sarvic_apply_ends(*problem, element)
    envelope.assert_within(ref_sarvic.sarvic_apply(*problem, element), low, high, element)
    with pytest.raises(AssertionError, match="outside the GPU envelope"):
        envelope.assert_within(SARVIC_FAULTS[fault](problem, element), low, high, element)


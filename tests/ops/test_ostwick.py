"""ostwick against the reference model, bit for bit: every dispatch case and each of the eight
kernels, both functions, random shapes and values, constant, alternating and NaN rows, eps at
zero and below, the bytes around out, device and stream, a failing launch check. The FP8 entry
against the composition of the two references (LayerNorm, then vornet's row-wise quantizer):
every case of the same table, its traffic, zero, non-finite and saturating rows, refusals."""

import numpy as np
import pytest
import torch
from hypothesis import given
from hypothesis import strategies as st

import envelope
import ostwick
from reference import fp8 as fp8_ref
from reference import layernorm as ref
from reference.rsqrt_model import rsqrtf
from support import bf16, fixture_settings, from_bits, place, random_bf16_bits

FUNCTIONS = {"standard": ostwick.layernorm_bias_cuda, "reload": ostwick.layernorm_bias_reload_cuda}
EPS = 1e-5
GUARD = 64  # elements kept around out (a multiple of 8: out stays 16-byte aligned)
SENTINEL = 0x7FA1  # a NaN payload the kernels never write (their NaN is 0x7FFF)
NAN_BITS = 0x7FFF

WARP = "layernorm_bias_bf16_vec8_warp_kernel<32>"
ROWS4 = "layernorm_bias_bf16_vec8_rows4_kernel<{}>"
ROWS4_RELOAD = "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<{}>"
BLOCK = "layernorm_bias_bf16_vec8_kernel<{}>"

# ---- running the operator ---------------------------------------------------------------------


def run(gpu, function, x, weight, bias, eps=EPS, device=0):
    """Normalize bf16 x (bit patterns [M, N]) on the backend into an out that sits GUARD
    elements into a sentinel-filled buffer; the elements around out must come back untouched.
    Returns out's bit patterns."""
    rows, cols = x.shape
    storage = torch.full((2 * GUARD + rows * cols,), SENTINEL, dtype=torch.int16)
    storage = storage.view(torch.bfloat16)
    if gpu.emulated:
        gpu.hostgpu.clear_launches()
        out = gpu.put(storage[GUARD : GUARD + rows * cols].view(rows, cols), device)
        read = lambda: gpu.get(out, storage)  # noqa: E731
    else:
        whole = gpu.put(storage, device)
        out = whole[GUARD : GUARD + rows * cols].view(rows, cols)
        read = lambda: gpu.get(whole, storage)  # noqa: E731
    inputs = [gpu.put(from_bits(t, torch.bfloat16), device) for t in (x, weight, bias)]
    assert function(out, *inputs, eps) is None
    result = read().view(torch.int16).numpy().view(np.uint16)
    assert np.all(result[:GUARD] == SENTINEL), "elements before out written"
    assert np.all(result[GUARD + rows * cols :] == SENTINEL), "elements after out written"
    return result[GUARD : GUARD + rows * cols].reshape(rows, cols)


def expected_kernel(rows, cols, reload):
    if rows <= 32:
        return WARP
    if cols in (1152, 2048):
        return (ROWS4_RELOAD if reload else ROWS4).format(cols)
    return BLOCK.format(128 if cols <= 1536 else 256 if cols <= 3072 else 512)


def expect_kernel(gpu, kernel):
    """On the emulator, the call just made launched `kernel`."""
    if gpu.emulated:
        assert [entry["kernel"] for entry in gpu.hostgpu.launches()] == [kernel]


def assert_matches_reference(gpu, got, x, weight, bias, eps, kernel, want=None):
    """Bit for bit against the model (or `want`, the same values worked out by the test) where
    rsqrtf is the model's; on a GPU, or with the emulator's rsqrtf perturbed, within the
    envelope: between the reference's outputs with rsqrtf at either end of its documented
    error."""
    if gpu.exact:
        expected = ref.layernorm(x, weight, bias, eps, kernel) if want is None else want
        np.testing.assert_array_equal(got, expected)
        return
    envelope.assert_within(got, *ref.layernorm_ends(x, weight, bias, eps, kernel), "bf16")


def check(gpu, function_name, x, weight, bias, eps=EPS, kernel=None):
    """Run and compare with the reference of the kernel that must have run; returns out."""
    rows, cols = x.shape
    kernel = kernel or expected_kernel(rows, cols, function_name == "reload")
    got = run(gpu, FUNCTIONS[function_name], x, weight, bias, eps)
    expect_kernel(gpu, kernel)
    assert_matches_reference(gpu, got, x, weight, bias, eps, kernel)
    return got


# ---- input values -----------------------------------------------------------------------------


def activations(rng, rows, cols):
    """Rows of normal values, each with its own scale (2^-8 to 2^8) and mean (up to 4 scales)."""
    scale = 2.0 ** rng.integers(-8, 9, (rows, 1))
    mean = rng.uniform(-4, 4, (rows, 1)) * scale
    return bf16(mean + scale * rng.standard_normal((rows, cols)))


def parameters(rng, cols):
    return bf16(rng.standard_normal(cols)), bf16(rng.standard_normal(cols))


SPECIAL_BITS = np.array(
    [0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC0, 0xFFC1, 0x0001, 0x807F, 0x0080, 0x7F7F, 0xFF7F,
     0x3F80, 0x5F80, 0x1F80],
    dtype=np.uint16,
)  # zeros, infinities, NaNs, subnormals, smallest normal, largest finite, 1, 2^64, 2^-64


def random_bits(rng, rows, cols, special_fraction):
    """bf16 bit patterns from a random exponent window per row (subnormal to huge, so that sums
    of squares overflow or underflow), with some special values mixed in."""
    return random_bf16_bits(rng, rows, cols, special_fraction, SPECIAL_BITS, window=12)


# ---- the reference's own arithmetic -----------------------------------------------------------


def test_reference_fma_is_exact():
    """The vectorized fmaf agrees with libm's, also where evaluating in float64 and then rounding
    to float32 would round twice: (1 + 2^-12)^2 + 2^-60 lies just above a float32 midpoint."""
    rng = np.random.default_rng(0)
    count = 20000
    a, b, c = (
        (rng.standard_normal(count) * 2.0 ** rng.integers(-140, 60, count)).astype(np.float32)
        for _ in range(3)
    )
    near = np.float32(1 + 2**-12)
    a = np.concatenate([a, [near, near, np.float32(3.4e38)]]).astype(np.float32)
    b = np.concatenate([b, [near, near, np.float32(1.0)]]).astype(np.float32)
    c = np.concatenate([c, [2**-60, -(2**-60), np.float32(3.4e38)]]).astype(np.float32)
    want = np.array([ref.libm_fmaf(*t) for t in zip(a, b, c)], dtype=np.float32)
    np.testing.assert_array_equal(ref.fmaf(a, b, c).view(np.uint32), want.view(np.uint32))
    assert ref.fmaf(near, near, np.float32(2**-60)) == np.float32(1 + 2**-11 + 2**-23)


# ---- dispatch and every kernel ------------------------------------------------------------------

# M, N, function, kernel, grid, block, dynamic shared bytes
DISPATCH = [
    (1, 8, "standard", WARP, 1, 32, 0),
    (32, 8, "reload", WARP, 32, 32, 0),
    (32, 1152, "standard", WARP, 32, 32, 0),
    (32, 1152, "reload", WARP, 32, 32, 0),
    (32, 2048, "reload", WARP, 32, 32, 0),
    (32, 1544, "standard", WARP, 32, 32, 0),
    (32, 8192, "standard", WARP, 32, 32, 0),
    (33, 8, "standard", BLOCK.format(128), 33, 128, 16),
    (33, 1152, "standard", ROWS4.format(1152), 9, 128, 0),
    (33, 1152, "reload", ROWS4_RELOAD.format(1152), 9, 128, 0),
    (64, 1152, "standard", ROWS4.format(1152), 16, 128, 0),
    (35, 1152, "reload", ROWS4_RELOAD.format(1152), 9, 128, 0),
    (33, 1536, "standard", BLOCK.format(128), 33, 128, 3072),
    (33, 1536, "reload", BLOCK.format(128), 33, 128, 3072),
    (33, 1544, "standard", BLOCK.format(256), 33, 256, 3088),
    (33, 2048, "standard", ROWS4.format(2048), 9, 128, 0),
    (33, 2048, "reload", ROWS4_RELOAD.format(2048), 9, 128, 0),
    (62, 2048, "standard", ROWS4.format(2048), 16, 128, 0),
    (34, 2048, "reload", ROWS4_RELOAD.format(2048), 9, 128, 0),
    (33, 3072, "standard", BLOCK.format(256), 33, 256, 6144),
    (33, 3080, "standard", BLOCK.format(512), 33, 512, 6160),
    (33, 8192, "standard", BLOCK.format(512), 33, 512, 16384),
    (40, 8192, "reload", BLOCK.format(512), 40, 512, 16384),
]


@pytest.mark.ptx
@pytest.mark.thread_sanitizer
@pytest.mark.parametrize(
    "rows, cols, function, kernel, grid, block, shared",
    DISPATCH,
    ids=[f"M{d[0]}-N{d[1]}-{d[2]}" for d in DISPATCH],
)
def test_each_case_runs_its_kernel_and_matches_reference(
    gpu, rows, cols, function, kernel, grid, block, shared
):
    rng = np.random.default_rng(rows * cols)
    x = activations(rng, rows, cols)
    weight, bias = parameters(rng, cols)
    if gpu.emulated:
        gpu.hostgpu.set_current_stream(5)
    got = run(gpu, FUNCTIONS[function], x, weight, bias)
    if gpu.emulated:
        # x read once where the kernel keeps the row on chip (registers or shared memory),
        # twice by the reload kernels; weight and bias once per row; out written
        x_reads = 2 if kernel == ROWS4_RELOAD.format(cols) else 1
        assert gpu.hostgpu.launches() == [
            {"kernel": kernel, "grid": (grid, 1, 1), "block": (block, 1, 1),
             "shared_bytes": shared, "stream": 5, "device": 0,
             "global_load_bytes": (x_reads + 2) * rows * cols * 2,
             "global_store_bytes": rows * cols * 2}
        ]
    assert_matches_reference(gpu, got, x, weight, bias, EPS, kernel)


def random_inputs(seed, rows, cols, values):
    """x, weight, bias: realistic activations, any finite bf16 ("wide"), or with special
    values in x and in the weight ("special")."""
    rng = np.random.default_rng(seed)
    if values == "activations":
        x = activations(rng, rows, cols)
    else:
        x = random_bits(rng, rows, cols, 0.0 if values == "wide" else 0.02)
    weight, bias = parameters(rng, cols)
    if values == "special":
        weight = random_bits(rng, 1, cols, 0.05)[0]
    return x, weight, bias


@fixture_settings
@given(
    rows=st.integers(1, 40),
    cols=st.one_of(
        st.sampled_from([8, 16, 248, 256, 264, 1144, 1152, 1160, 1536, 1544, 2040, 2048, 2056,
                         3072, 3080]),
        st.integers(1, 400).map(lambda v: 8 * v),
    ),
    values=st.sampled_from(["activations", "wide", "special"]),
    eps=st.sampled_from([1e-5, 1e-12, 0.5, 0.0]),
    seed=st.integers(0, 2**32 - 1),
)
def test_random_inputs_match_reference(gpu, rows, cols, values, eps, seed):
    x, weight, bias = random_inputs(seed, rows, cols, values)
    for function in FUNCTIONS:
        check(gpu, function, x, weight, bias, eps)


@fixture_settings
@given(
    cols=st.sampled_from([1152, 2048]),
    rows=st.integers(33, 44),
    values=st.sampled_from(["activations", "wide", "special"]),
    seed=st.integers(0, 2**32 - 1),
)
def test_reload_x_gives_the_same_bits(gpu, cols, rows, values, seed):
    x, weight, bias = random_inputs(seed, rows, cols, values)
    standard = run(gpu, FUNCTIONS["standard"], x, weight, bias)
    reload = run(gpu, FUNCTIONS["reload"], x, weight, bias)
    np.testing.assert_array_equal(reload, standard)


# A reload-x kernel's rows in flight, the bytes read between a row's two reads, stay within
# this much per multiprocessor (well inside any of our GPUs' L2); its blocks loop over the rest.
RELOAD_ROW_BYTES_PER_SM = 96 * 1024


@pytest.mark.parametrize("cols", [1152, 2048])
def test_reload_kernels_cap_their_rows_in_flight_and_loop_over_the_rest(gpu, cols):
    """More rows than the capped grid holds (emulator: one multiprocessor; GPU: its own count):
    every block takes several rows, the last ones a partial round, with the same bits."""
    if gpu.emulated:
        gpu.hostgpu.set_multiprocessors(1)
        sms = 1
    else:
        sms = torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    capped_rows = sms * RELOAD_ROW_BYTES_PER_SM // (2 * cols)
    rows = 2 * capped_rows + 7
    rng = np.random.default_rng(cols)
    x = activations(rng, rows, cols)
    weight, bias = parameters(rng, cols)
    got = check(gpu, "reload", x, weight, bias)
    if gpu.emulated:
        [launch] = gpu.hostgpu.launches()
        grid_rows = 4 * launch["grid"][0]
        assert grid_rows * 2 * cols <= sms * RELOAD_ROW_BYTES_PER_SM
        assert grid_rows > capped_rows - 4  # capped, not starved: the budget's whole blocks
        assert launch["global_load_bytes"] == 4 * rows * cols * 2  # x twice, weight and bias
    np.testing.assert_array_equal(got, run(gpu, FUNCTIONS["standard"], x, weight, bias))


def test_repeated_calls_give_identical_bits(gpu):
    rng = np.random.default_rng(3)
    x = activations(rng, 36, 3072)
    weight, bias = parameters(rng, 3072)
    first = run(gpu, FUNCTIONS["standard"], x, weight, bias)
    np.testing.assert_array_equal(run(gpu, FUNCTIONS["standard"], x, weight, bias), first)


# ---- special rows -------------------------------------------------------------------------------

# (M, N): one shape per kernel family
FAMILY_SHAPES = [(3, 8), (5, 8192), (36, 1152), (36, 2048), (36, 8), (36, 1536), (36, 3072),
                 (36, 4096)]
SHAPE_IDS = [f"M{m}-N{n}" for m, n in FAMILY_SHAPES]
CONSTANTS = [1.0, -3.5, 0.3, 2.0**100, -(2.0**-126), 2.0**-133, 0.0, -0.0, 1e-3]


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("rows, cols", FAMILY_SHAPES, ids=SHAPE_IDS)
def test_constant_rows_give_the_bias(gpu, rows, cols, function):
    """mean is the constant exactly, so d = 0 and every output is the bias (a zero bias may
    come out with either sign)."""
    rng = np.random.default_rng(cols)
    x = np.repeat(bf16([CONSTANTS[r % len(CONSTANTS)] for r in range(rows)])[:, None], cols, 1)
    weight, bias = parameters(rng, cols)
    bias[: cols // 4] = 0x0000  # some zero bias
    got = check(gpu, function, x, weight, bias)
    values = ref.widen_bf16(got)
    np.testing.assert_array_equal(values, np.broadcast_to(ref.widen_bf16(bias), values.shape))


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("rows, cols", FAMILY_SHAPES, ids=SHAPE_IDS)
def test_rows_of_ones_with_zero_eps_are_nan(gpu, rows, cols, function):
    """Variance exactly 0 and eps = 0: inv_std is infinite and 0 * inf is NaN everywhere."""
    rng = np.random.default_rng(cols + 1)
    x = np.full((rows, cols), bf16(1.0), dtype=np.uint16)
    weight, bias = parameters(rng, cols)
    got = check(gpu, function, x, weight, bias, eps=0.0)
    np.testing.assert_array_equal(got, NAN_BITS)


@pytest.mark.parametrize("eps", [1e-5, 0.1, 0.0, 3.0])
@pytest.mark.parametrize("rows, cols", FAMILY_SHAPES, ids=SHAPE_IDS)
def test_alternating_rows(gpu, rows, cols, eps):
    """Rows of -1, +1: S = 0 and Q = N in any order, mean 0 and variance 1, so each output is
    bf16(fmaf(+-rsqrtf(1 + eps), w, b))."""
    rng = np.random.default_rng(cols + 2)
    signs = np.where(np.arange(cols) % 2 == 0, -1.0, 1.0)
    signs = np.where(np.arange(rows)[:, None] % 2 == 0, signs, -signs)
    x = bf16(signs)
    weight, bias = parameters(rng, cols)
    inv_std = rsqrtf(np.float32(1.0) + np.float32(eps))
    xhat = np.where(signs > 0, inv_std, -inv_std).astype(np.float32)
    want = ref.round_to_bf16_bits(ref.fmaf(xhat, ref.widen_bf16(weight), ref.widen_bf16(bias)))
    for function in FUNCTIONS:
        got = check(gpu, function, x, weight, bias, eps)
        kernel = expected_kernel(rows, cols, function == "reload")
        assert_matches_reference(gpu, got, x, weight, bias, eps, kernel, want)


def test_output_ties_round_to_even(gpu):
    """With rows of -1, +1 and eps = 0, inv_std is 1 and y = bias -+ weight exactly; 1 + 2^-8 and
    1 + 3 * 2^-8 lie halfway between bf16 neighbours and go to the even one."""
    x = np.tile(bf16([-1.0, 1.0]), (2, 4))
    weight = np.tile(bf16([2.0**-8, 2.0**-8, 3 * 2.0**-8, 3 * 2.0**-8]), 2)
    bias = np.full(8, bf16(1.0), dtype=np.uint16)
    got = run(gpu, FUNCTIONS["standard"], x, weight, bias, 0.0)
    want = np.tile(bf16([1 - 2.0**-8, 1.0, 1 - 3 * 2.0**-8, 1 + 2.0**-6]), (2, 2))
    assert_matches_reference(gpu, got, x, weight, bias, 0.0, WARP, want)


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("rows, cols", FAMILY_SHAPES, ids=SHAPE_IDS)
def test_a_nan_spoils_only_its_row(gpu, rows, cols, function):
    rng = np.random.default_rng(cols + 3)
    x = activations(rng, rows, cols)
    spoiled = np.arange(rows) % 3 == 1
    for r in np.flatnonzero(spoiled):
        x[r, rng.integers(cols)] = rng.choice([0x7FC0, 0xFFC1, 0x7F81])
    x[0, -1] = 0x7F80  # an infinity is no NaN in the sum: the reference decides that row
    weight, bias = parameters(rng, cols)
    got = check(gpu, function, x, weight, bias)
    np.testing.assert_array_equal(got[spoiled], NAN_BITS)
    assert np.all((got[~spoiled][1:] & 0x7FFF) <= 0x7F80), "NaN outside the spoiled rows"


@pytest.mark.parametrize("eps", [0.0, -0.0, -1e-5, -4.0, 1e-50, 1e30, 1e39])
@pytest.mark.parametrize("rows, cols", FAMILY_SHAPES, ids=SHAPE_IDS)
def test_eps_zero_negative_and_extreme(gpu, rows, cols, eps):
    """eps is narrowed to float32 (1e-50 to 0, 1e39 to inf) and never checked: var + eps < 0
    gives a row of NaN."""
    rng = np.random.default_rng(cols + 4)
    x = activations(rng, rows, cols)
    x[::4] = bf16(2.5)  # constant rows: variance 0
    x[1::4] = bf16(np.where(np.arange(cols) % 2 == 0, -1.0, 1.0))  # variance 1
    weight, bias = parameters(rng, cols)
    for function in FUNCTIONS:
        got = check(gpu, function, x, weight, bias, eps)
        if eps < 0:
            np.testing.assert_array_equal(got[::4], NAN_BITS)
        if eps <= -1:
            np.testing.assert_array_equal(got[1::4], NAN_BITS)


@pytest.mark.parametrize("rows, cols", FAMILY_SHAPES, ids=SHAPE_IDS)
def test_tiny_rows_keep_subnormal_statistics(gpu, rows, cols):
    """Values near 2^-70: their squares, the sum of squares and the variance are subnormal
    float32. Kept, not flushed to zero, they give a finite inv_std even with eps = 0."""
    rng = np.random.default_rng(cols + 5)
    x = bf16(2.0**-70 * rng.standard_normal((rows, cols)))
    weight, bias = parameters(rng, cols)
    for function in FUNCTIONS:
        got = check(gpu, function, x, weight, bias, eps=0.0)
        assert np.all((got & 0x7FFF) < 0x7F80), "inf or NaN: the variance was flushed to zero"


# ---- device, stream, failures -----------------------------------------------------------------


def test_runs_on_the_device_of_x_and_its_current_stream(emulated, gpu):
    emulated.set_current_stream(3, device=0)
    emulated.set_current_stream(7, device=1)
    rng = np.random.default_rng(8)
    for rows, cols, function in ((4, 64, "standard"), (40, 2048, "reload"), (40, 640, "reload")):
        x = activations(rng, rows, cols)
        weight, bias = parameters(rng, cols)
        got = run(gpu, FUNCTIONS[function], x, weight, bias, device=1)
        kernel = expected_kernel(rows, cols, function == "reload")
        assert [(e["kernel"], e["device"], e["stream"]) for e in emulated.launches()] == [
            (kernel, 1, 7)
        ]
        assert emulated.current_device() == 0
        assert_matches_reference(gpu, got, x, weight, bias, EPS, kernel)


def test_runs_on_a_second_gpu(gpu):
    if gpu.emulated or gpu.device_count() < 2:
        pytest.skip("needs two GPUs")
    torch.cuda.set_device(0)
    rng = np.random.default_rng(9)
    x = activations(rng, 40, 2048)
    weight, bias = parameters(rng, 2048)
    got = run(gpu, FUNCTIONS["standard"], x, weight, bias, device=1)
    assert_matches_reference(gpu, got, x, weight, bias, EPS, ROWS4.format(2048))
    assert torch.cuda.current_device() == 0


@pytest.mark.parametrize("rows, cols", [(0, 16), (4, 0), (0, 16384)])
def test_empty_input_launches_nothing(emulated, gpu, rows, cols):
    got = run(gpu, FUNCTIONS["standard"], np.zeros((rows, cols), np.uint16),
              np.zeros(cols, np.uint16), np.zeros(cols, np.uint16))
    assert got.size == 0
    assert emulated.launches() == []


@pytest.mark.parametrize(
    "cols, out_offset, message",
    [
        (8200, 0, "N too large for this kernel: 8200"),
        (12, 0, "N must be a multiple of 8 for vec8"),
        (16, 4, "out must be 16-byte aligned"),
    ],
)
def test_rejected_call_launches_nothing_and_keeps_the_device(emulated, gpu, cols, out_offset,
                                                             message):
    rows = 40
    x = np.zeros((rows, cols), np.uint16)
    weight = bias = np.zeros(cols, np.uint16)
    out = torch.zeros(out_offset + rows * cols, dtype=torch.bfloat16)
    arguments = [gpu.put(out[out_offset:].view(rows, cols), 1)]
    arguments += [gpu.put(from_bits(t, torch.bfloat16), 1) for t in (x, weight, bias)]
    with pytest.raises(RuntimeError, match=message) as raised:
        FUNCTIONS["reload"](*arguments, EPS)
    assert not isinstance(raised.value, torch.AcceleratorError)
    assert emulated.launches() == []
    assert emulated.current_device() == 0


def test_failing_launch_check_raises_and_restores_the_device(emulated, gpu):
    rng = np.random.default_rng(10)
    x = activations(rng, 4, 16)
    weight, bias = parameters(rng, 16)
    emulated.inject("cudaGetLastError", 700)  # cudaErrorIllegalAddress
    with pytest.raises(torch.AcceleratorError, match="CUDA error"):
        run(gpu, FUNCTIONS["standard"], x, weight, bias, device=1)
    assert emulated.current_device() == 0
    assert [e["kernel"] for e in emulated.launches()] == [WARP]


# ---- straight to FP8 ----------------------------------------------------------------------------

CODE_SENTINEL = 0x7F  # an E4M3FN NaN: the codes are clamped, never NaN
SCALE_SENTINEL = 0x7FA1A1A1  # a float32 NaN: a scale is never NaN
NEG_MAX_CODE = 0xFE  # -448, the code of a NaN product


def fp8_kernel(kernel):
    """The FP8 kernel of the case whose bf16 kernel is `kernel`."""
    return kernel.replace("layernorm_bias_bf16_vec8", "layernorm_bias_fp8_rowwise_vec8")


def run_fp8(gpu, x, weight, bias, eps=EPS, device=0, codes_dtype=torch.uint8):
    """Codes (uint8 [M, N]) and scales (float32 [M]) of bf16 x, written into sentinel-filled
    buffers GUARD elements in; the elements around them must come back untouched."""
    rows, cols = x.shape
    code_storage = torch.full((2 * GUARD + rows * cols,), CODE_SENTINEL, dtype=torch.uint8)
    scale_storage = torch.full((2 * GUARD + rows,), SCALE_SENTINEL, dtype=torch.int32)
    codes, read_codes = place(gpu, code_storage.view(codes_dtype), (rows, cols), GUARD, device)
    scales, read_scales = place(gpu, scale_storage.view(torch.float32), (rows,), GUARD, device)
    inputs = [gpu.put(from_bits(t, torch.bfloat16), device) for t in (x, weight, bias)]
    if gpu.emulated:
        gpu.hostgpu.clear_launches()
    assert ostwick.layernorm_bias_fp8_rowwise_cuda(codes, scales, *inputs, eps) is None
    code_bits = read_codes().view(torch.uint8).numpy()
    scale_bits = read_scales().view(torch.int32).numpy().view(np.uint32)
    for name, bits, sentinel, size in (("codes", code_bits, CODE_SENTINEL, rows * cols),
                                       ("scales", scale_bits, SCALE_SENTINEL, rows)):
        assert np.all(bits[:GUARD] == sentinel), f"elements before {name} written"
        assert np.all(bits[GUARD + size :] == sentinel), f"elements after {name} written"
    return (code_bits[GUARD : GUARD + rows * cols].reshape(rows, cols),
            scale_bits[GUARD : GUARD + rows].view(np.float32))


def composition(gpu, x, weight, bias, eps):
    """The pair the FP8 entry replaces: the reference LayerNorm of the case's kernel, then the
    reference quantizer, where the emulator's rsqrtf is the model's; elsewhere (a GPU, perturbed
    math) the two kernels themselves, whose bits the entry must give."""
    rows, cols = x.shape
    if gpu.exact:
        kernel = expected_kernel(rows, cols, False)
        return fp8_ref.quantize_rows(ref.layernorm(x, weight, bias, eps, kernel))
    import vornet

    y = run(gpu, FUNCTIONS["standard"], x, weight, bias, eps)
    host_codes = torch.zeros(rows, cols, dtype=torch.uint8)
    host_scales = torch.zeros(rows, dtype=torch.float32)
    codes, scales = gpu.put(host_codes), gpu.put(host_scales)
    vornet.fp8_e4m3fn_rowwise_quant_cuda(codes, scales, gpu.put(from_bits(y, torch.bfloat16)))
    return gpu.get(codes, host_codes).numpy(), gpu.get(scales, host_scales).numpy()


def check_fp8(gpu, x, weight, bias, eps=EPS, codes_dtype=torch.uint8):
    """Run the FP8 entry and compare with the composition bit for bit; returns (codes, scales)."""
    want_codes, want_scales = composition(gpu, x, weight, bias, eps)
    if gpu.emulated:
        gpu.hostgpu.clear_launches()  # the composition may have run the two kernels
    got_codes, got_scales = run_fp8(gpu, x, weight, bias, eps, codes_dtype=codes_dtype)
    rows, cols = x.shape
    expect_kernel(gpu, fp8_kernel(expected_kernel(rows, cols, False)))
    np.testing.assert_array_equal(got_scales.view(np.uint32), want_scales.view(np.uint32))
    np.testing.assert_array_equal(got_codes, want_codes)
    return got_codes, got_scales


FP8_DISPATCH = [case for case in DISPATCH if case[2] == "standard"]


@pytest.mark.ptx
@pytest.mark.thread_sanitizer
@pytest.mark.parametrize(
    "rows, cols, kernel, grid, block, shared",
    [(m, n, fp8_kernel(k), g, b, s) for m, n, _, k, g, b, s in FP8_DISPATCH],
    ids=[f"M{d[0]}-N{d[1]}" for d in FP8_DISPATCH],
)
def test_fp8_each_case_runs_its_kernel_reads_x_once_and_matches_composition(
    gpu, rows, cols, kernel, grid, block, shared
):
    rng = np.random.default_rng(rows * cols)
    x = activations(rng, rows, cols)
    weight, bias = parameters(rng, cols)
    if gpu.emulated:
        gpu.hostgpu.set_current_stream(5)
    check_fp8(gpu, x, weight, bias)
    if gpu.emulated:
        # x, weight and bias read once per row; one code a value and one scale a row written
        # (the native count sees vector accesses only, not the scalar scale): the normalized
        # rows never leave the chip
        scale_bytes = 4 * rows if gpu.hostgpu.counts_every_access else 0
        assert gpu.hostgpu.launches() == [
            {"kernel": kernel, "grid": (grid, 1, 1), "block": (block, 1, 1),
             "shared_bytes": shared, "stream": 5, "device": 0,
             "global_load_bytes": 3 * rows * cols * 2,
             "global_store_bytes": rows * cols + scale_bytes}
        ]


@fixture_settings
@given(
    rows=st.integers(1, 40),
    cols=st.one_of(
        st.sampled_from([8, 16, 1144, 1152, 1160, 1536, 1544, 2040, 2048, 2056, 3072, 3080]),
        st.integers(1, 400).map(lambda v: 8 * v),
    ),
    values=st.sampled_from(["activations", "wide", "special"]),
    eps=st.sampled_from([1e-5, 1e-12, 0.5, 0.0]),
    codes_dtype=st.sampled_from([torch.uint8, torch.float8_e4m3fn]),
    seed=st.integers(0, 2**32 - 1),
)
def test_fp8_random_inputs_match_composition(gpu, rows, cols, values, eps, codes_dtype, seed):
    x, weight, bias = random_inputs(seed, rows, cols, values)
    check_fp8(gpu, x, weight, bias, eps, codes_dtype)


@pytest.mark.parametrize("rows, cols", FAMILY_SHAPES, ids=SHAPE_IDS)
def test_fp8_zero_nan_and_infinite_rows(gpu, rows, cols):
    """Row 0: constant x and a zero bias give y = 0 (either sign), scale 1e-6 and zero codes.
    Rows 1 mod 3: a NaN in x makes the whole row NaN, dropped from the maximum: scale 1e-6, every
    code -448. Row 2: an infinity in x; the composition decides."""
    rng = np.random.default_rng(cols + 6)
    x = activations(rng, rows, cols)
    weight, bias = parameters(rng, cols)
    bias[:] = 0x0000
    x[0] = bf16(3.0)
    nan_rows = np.arange(rows) % 3 == 1
    x[nan_rows, rng.integers(cols)] = 0x7FC0
    x[2, 0] = 0x7F80
    codes, scales = check_fp8(gpu, x, weight, bias)
    np.testing.assert_array_equal(codes[0] & 0x7F, 0)
    np.testing.assert_array_equal(scales[[0, *np.flatnonzero(nan_rows)]], np.float32(1e-6))
    np.testing.assert_array_equal(codes[nan_rows], NEG_MAX_CODE)


@pytest.mark.parametrize("rows, cols", FAMILY_SHAPES, ids=SHAPE_IDS)
def test_fp8_extreme_weights_saturate(gpu, rows, cols):
    """Rows of -1, +1 (xhat = +-rsqrtf(1 + eps)). With weight and bias the largest finite bf16
    on columns 0 and 1 of every four, y overflows to +inf where xhat > 0, in every row: the
    scale is inf and its reciprocal 0, so inf * 0 gives NaN, coded -448, and every finite y
    codes as a zero. With weights of 2^120 everywhere y stays finite near the top of float32:
    the scale is finite and the largest |y| of each row codes as +-448."""
    rng = np.random.default_rng(cols + 7)
    signs = np.where(np.arange(cols) % 2 == 0, -1.0, 1.0)
    signs = np.where(np.arange(rows)[:, None] % 2 == 0, signs, -signs)
    x = bf16(signs)
    weight, bias = parameters(rng, cols)
    huge = np.arange(cols) % 4 < 2
    weight[huge] = bias[huge] = 0x7F7F
    codes, scales = check_fp8(gpu, x, weight, bias)
    infinite = huge & (signs > 0)
    assert np.all(infinite.any(axis=1))
    np.testing.assert_array_equal(scales, np.float32(np.inf))
    np.testing.assert_array_equal(codes[infinite], NEG_MAX_CODE)
    np.testing.assert_array_equal(codes[~infinite] & 0x7F, 0)

    weight[:] = bf16(2.0**120)
    bias[huge] = 0x0000
    codes, scales = check_fp8(gpu, x, weight, bias)
    assert np.all(np.isfinite(scales))
    np.testing.assert_array_equal(np.max(codes & 0x7F, axis=1), 0x7E)  # |code| 448 in every row


@pytest.mark.parametrize("rows, cols", [(0, 16), (4, 0), (0, 16384)])
def test_fp8_empty_input_launches_nothing(emulated, gpu, rows, cols):
    codes, scales = run_fp8(gpu, np.zeros((rows, cols), np.uint16), np.zeros(cols, np.uint16),
                            np.zeros(cols, np.uint16))
    assert codes.size == 0
    np.testing.assert_array_equal(scales.view(np.uint32), SCALE_SENTINEL)  # M = 4, N = 0
    assert emulated.launches() == []


def fp8_arguments(rows, cols, codes=None, scales=None):
    """Host tensors (codes, scales, x, weight, bias), codes and scales sentinel-filled."""
    rng = np.random.default_rng(11)
    x = from_bits(activations(rng, rows, cols), torch.bfloat16)
    weight, bias = (from_bits(t, torch.bfloat16) for t in parameters(rng, cols))
    if codes is None:
        codes = torch.full((rows, cols), CODE_SENTINEL, dtype=torch.uint8)
    if scales is None:
        scales = torch.full((rows,), SCALE_SENTINEL, dtype=torch.int32).view(torch.float32)
    return [codes, scales, x, weight, bias]


def sentinel_codes(size, dtype=torch.uint8):
    return torch.full((size,), CODE_SENTINEL, dtype=torch.uint8).view(dtype)


def sentinel_scales(size, dtype=torch.float32):
    return torch.full((size * dtype.itemsize // 4,), SCALE_SENTINEL, dtype=torch.int32).view(dtype)


# (what the call gets wrong, its arguments (40 rows of N), message)
FP8_REFUSALS = [
    ("codes int8", lambda: fp8_arguments(40, 64, codes=sentinel_codes(2560, torch.int8).view(40, 64)),
     "codes must be uint8 or float8_e4m3fn"),
    ("codes bf16", lambda: fp8_arguments(40, 64, codes=sentinel_codes(5120, torch.bfloat16).view(40, 64)),
     "codes must be uint8 or float8_e4m3fn"),
    ("scales float64", lambda: fp8_arguments(40, 64, scales=sentinel_scales(40, torch.float64)),
     "scales must be float32"),
    ("scales 2D", lambda: fp8_arguments(40, 64, scales=sentinel_scales(40).view(40, 1)),
     r"scales must be 1D \[M\]"),
    ("scales short", lambda: fp8_arguments(40, 64, scales=sentinel_scales(39)),
     "scales must have length M"),
    ("codes transposed", lambda: fp8_arguments(40, 64, codes=sentinel_codes(2560).view(64, 40)),
     "codes must match x shape"),
    ("codes strided", lambda: fp8_arguments(40, 64, codes=sentinel_codes(5120).view(40, 128)[:, ::2]),
     "codes must be contiguous"),
    ("codes misaligned", lambda: fp8_arguments(40, 64, codes=sentinel_codes(2564)[4:].view(40, 64)),
     "codes must be 8-byte aligned"),
    ("N too large", lambda: fp8_arguments(40, 8200), "N too large for this kernel: 8200"),
    ("N not a multiple of 8", lambda: fp8_arguments(40, 12), "N must be a multiple of 8 for vec8"),
]


@pytest.mark.parametrize("arguments, message", [c[1:] for c in FP8_REFUSALS],
                         ids=[c[0] for c in FP8_REFUSALS])
def test_fp8_refused_call_writes_and_launches_nothing(emulated, gpu, arguments, message):
    host = arguments()
    device = [gpu.put(t, 1) for t in host]
    with pytest.raises(RuntimeError, match=message) as raised:
        ostwick.layernorm_bias_fp8_rowwise_cuda(*device, EPS)
    assert not isinstance(raised.value, torch.AcceleratorError)
    assert emulated.launches() == []
    assert emulated.current_device() == 0
    gpu.synchronize()
    assert torch.all(host[0].view(torch.uint8) == CODE_SENTINEL)
    assert torch.all(host[1].view(torch.int32) == SCALE_SENTINEL)


def test_fp8_scales_overlapping_codes_are_refused(emulated, gpu):
    """A scales tensor that shares codes' memory would be written by both; nothing is."""
    storage = sentinel_codes(40 * 64)
    codes = storage.view(40, 64)
    scales = storage[: 40 * 4].view(torch.float32)
    device = [gpu.put(t) for t in fp8_arguments(40, 64, codes=codes, scales=scales)]
    with pytest.raises(RuntimeError, match="scales must not overlap codes"):
        ostwick.layernorm_bias_fp8_rowwise_cuda(*device, EPS)
    assert emulated.launches() == []
    assert torch.all(storage == CODE_SENTINEL)


def test_fp8_runs_on_the_device_of_x_and_its_current_stream(emulated, gpu):
    emulated.set_current_stream(3, device=0)
    emulated.set_current_stream(7, device=1)
    rng = np.random.default_rng(12)
    for rows, cols in ((4, 64), (40, 2048), (40, 640)):
        x = activations(rng, rows, cols)
        weight, bias = parameters(rng, cols)
        run_fp8(gpu, x, weight, bias, device=1)
        kernel = fp8_kernel(expected_kernel(rows, cols, False))
        assert [(e["kernel"], e["device"], e["stream"]) for e in emulated.launches()] == [
            (kernel, 1, 7)
        ]
        assert emulated.current_device() == 0

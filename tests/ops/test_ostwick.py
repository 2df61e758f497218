"""ostwick against the reference model, bit for bit: every dispatch case and each of the eight
kernels, both functions, random shapes and values, constant, alternating and NaN rows, eps at
zero and below, the bytes around out, device and stream, a failing launch check."""

import numpy as np
import pytest
import torch
from hypothesis import given
from hypothesis import strategies as st

import envelope
import ostwick
from reference import layernorm as ref
from reference.rsqrt_model import rsqrtf
from support import bf16, fixture_settings, from_bits, random_bf16_bits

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

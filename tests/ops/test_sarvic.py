"""sarvic against the reference model, bit for bit: every variant and element type over random
geometries, the bytes it must leave alone, the dispatch table, the worked example, special
values, positions outside the table, device and stream."""

import dataclasses

import numpy as np
import pytest
import torch
from hypothesis import given
from hypothesis import strategies as st

import envelope
import sarvic
from reference import sarvic as ref
from support import fixture_settings, from_bits, place

apply = sarvic.sarvic_apply_cuda

TORCH_TYPES = {"fp16": torch.float16, "bf16": torch.bfloat16}
GUARD = 32  # elements (64 bytes) kept around qkv_out to catch stray writes
HEADS_PER_BLOCK = {"": 8, "_halfwarp": 16, "_vec16": 32}

# zeros, infinities, NaNs with payloads, subnormals, largest finite, 1.0
SPECIAL_BITS = {
    "fp16": [0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0x7D01, 0xFE55, 0x0001, 0x83FF, 0x7BFF,
             0xFBFF, 0x3C00],
    "bf16": [0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC0, 0x7F81, 0xFFA5, 0x0001, 0x807F, 0x7F7F,
             0xFF7F, 0x3F80],
}

def bits_of(values, element):
    return ref.to_element(np.asarray(values, dtype=np.float32), ref.ELEMENT_TYPES[element])


def value_of(bits, element):
    return ref.widen(bits, ref.ELEMENT_TYPES[element])


def kernel_name(element, variant):
    return f"sarvic_apply_{element}{variant}_kernel"


@dataclasses.dataclass
class Problem:
    """One call's inputs as bit patterns: qkv (tokens, C), tok_qv_lin (tokens, 2H),
    tau_pos_table (P, H), positions (tokens,); `batch` splits the tokens into (B, S)."""

    element: str
    qkv: np.ndarray
    tok: np.ndarray
    table: np.ndarray
    positions: np.ndarray
    batch: int = 1

    @property
    def heads(self):
        return self.tok.shape[1] // 2

    @property
    def head_dim(self):
        return self.qkv.shape[1] // 3 // self.heads

    def expected(self):
        return ref.sarvic_apply(self.qkv, self.tok, self.table, self.positions, self.element)

    def envelope(self):
        """qkv_out with tanhf at the low and at the high end of its documented error."""
        return ref.sarvic_apply_ends(self.qkv, self.tok, self.table, self.positions,
                                     self.element)


# ---- running the operator ---------------------------------------------------------------------


def as_torch(bits, element):
    return from_bits(bits, TORCH_TYPES[element])


def prepare(gpu, problem, qkv_offset=0, input_offset=0, table_guard_rows=0, device=0):
    """The problem's arguments on the backend, and a reader of qkv_out's bits that also checks
    that no element around qkv_out changed. qkv_out starts `qkv_offset` elements past a
    64-byte boundary, tok_qv_lin and tau_pos_table `input_offset` elements into their buffers;
    the table is a view with `table_guard_rows` rows of 1e4 on either side."""
    tokens, C = problem.qkv.shape
    shape = (problem.batch, tokens // problem.batch)
    start = GUARD + qkv_offset
    rng = np.random.default_rng(C)
    surrounding = rng.integers(0, 1 << 16, start + tokens * C + GUARD, dtype=np.uint16)
    surrounding[start:start + tokens * C] = problem.qkv.ravel()
    qkv_storage = as_torch(surrounding.copy(), problem.element)  # keeps `surrounding` intact
    qkv, read_qkv = place(gpu, qkv_storage, shape + (C,), start, device)

    tok_storage = as_torch(np.concatenate([np.zeros(input_offset, np.uint16), problem.tok.ravel()]),
                           problem.element)
    tok, _ = place(gpu, tok_storage, shape + (2 * problem.heads,), input_offset, device)

    P = problem.table.shape[0]
    guard_row = bits_of(np.full(problem.heads, 1e4), problem.element)
    table_bits = np.concatenate(
        [np.zeros(input_offset, np.uint16)]
        + [guard_row] * table_guard_rows + [problem.table.ravel()] + [guard_row] * table_guard_rows)
    table_storage = as_torch(table_bits, problem.element)
    table, _ = place(gpu, table_storage, (P, problem.heads),
                     input_offset + table_guard_rows * problem.heads, device)

    positions, _ = place(gpu, torch.from_numpy(problem.positions.astype(np.int64)), shape, 0,
                         device)

    def read():
        whole = read_qkv().view(torch.int16).numpy().view(np.uint16)
        np.testing.assert_array_equal(whole[:start], surrounding[:start],
                                      err_msg="elements before qkv_out changed")
        np.testing.assert_array_equal(whole[start + tokens * C:], surrounding[start + tokens * C:],
                                      err_msg="elements after qkv_out changed")
        return whole[start:start + tokens * C].reshape(tokens, C)

    return (qkv, tok, table, positions), read


def call(gpu, problem, **placement):
    """Run sarvic on the problem (placed as `prepare` says); returns the reader of qkv_out."""
    arguments, read = prepare(gpu, problem, **placement)
    assert apply(*arguments) is None
    return read


def assert_bits_equal(got, want, problem):
    if np.array_equal(got, want):
        return
    bad = np.argwhere(got != want)
    t, c = bad[0]
    raise AssertionError(
        f"{len(bad)} elements differ; first at token {t}, column {c} (head_dim "
        f"{problem.head_dim}): got {got[t, c]:#06x}, want {want[t, c]:#06x}, "
        f"input {problem.qkv[t, c]:#06x}")


def assert_matches_reference(gpu, got, problem):
    """Bit for bit against the model where tanhf's approximate exponential and reciprocal are
    the model's; on a GPU, or with the emulator's perturbed, within the envelope: between the
    reference's results with tanhf at either end of the error those instructions may add."""
    if gpu.exact:
        assert_bits_equal(got, problem.expected(), problem)
        return
    envelope.assert_within(got, *problem.envelope(), problem.element, "qkv_out")


def expect_launch(gpu, kernel, grid):
    if gpu.emulated:
        log = gpu.launches()
        assert [(e["kernel"], e["grid"]) for e in log] == [(kernel, grid)]
        assert log[0]["block"] == (256, 1, 1) and log[0]["shared_bytes"] == 0
        gpu.hostgpu.clear_launches()


# ---- input values -----------------------------------------------------------------------------


def random_values(rng, element, shape, scale, special_fraction):
    """Bit patterns of uniform values in (-scale, scale), some replaced by special values."""
    bits = bits_of(rng.uniform(-scale, scale, shape), element)
    special = rng.random(shape) < special_fraction
    bits[special] = rng.choice(SPECIAL_BITS[element], int(special.sum()))
    return bits


def random_problem(rng, element, tokens, heads, head_dim, P, special_fraction):
    C = 3 * heads * head_dim
    qkv = rng.integers(0, 1 << 16, (tokens, C), dtype=np.uint16)  # every pattern: NaN payloads,
    qkv[:, C // 3:C // 3 + 2] = (0x8000, SPECIAL_BITS[element][5])  # -0.0, subnormals, ...
    scale = rng.choice([0.5, 1.0, 4.0, 12.0])  # tanh's polynomial, exponential, saturation
    tok = random_values(rng, element, (tokens, 2 * heads), scale, special_fraction)
    table = random_values(rng, element, (P, heads), 2.0, special_fraction)
    positions = rng.integers(0, P, tokens)
    batch = next(b for b in (3, 2, 1) if tokens % b == 0)
    return Problem(element, qkv, tok, table, positions, batch)


# ---- every variant against the reference ------------------------------------------------------

PAIR_HEAD_DIMS = st.one_of(
    st.sampled_from([2, 4, 30, 32, 34, 62, 66, 80, 96, 130]),  # around 16 and 32 pairs
    st.integers(1, 100).map(lambda k: 2 * k),
).filter(lambda d: d % 64 != 0)
VEC16_HEAD_DIMS = st.sampled_from([64, 128, 192])
FEW_TOKENS = st.one_of(st.integers(1, 6), st.sampled_from([254, 255]))
MANY_TOKENS = st.sampled_from([256, 257, 300])

# (variant launched, head dims, token counts, qkv_out offset in elements)
VARIANTS = {
    "basic": ("", PAIR_HEAD_DIMS, FEW_TOKENS, 0),
    "halfwarp": ("_halfwarp", PAIR_HEAD_DIMS, MANY_TOKENS, 0),
    "vec16": ("_vec16", VEC16_HEAD_DIMS, st.one_of(FEW_TOKENS, MANY_TOKENS), 0),
    # vec16 heads in a qkv_out 4 or 12 bytes past a 16-byte boundary: the token rule decides
    "vec16-4-aligned-basic": ("", VEC16_HEAD_DIMS, FEW_TOKENS, 2),
    "vec16-12-aligned-halfwarp": ("_halfwarp", VEC16_HEAD_DIMS, MANY_TOKENS, 6),
}
ELEMENT_BUDGET = 400_000  # qkv elements per example, to keep the emulator quick


@pytest.mark.parametrize("element", ["fp16", "bf16"])
@pytest.mark.parametrize("case", list(VARIANTS))
@fixture_settings
@given(data=st.data(), heads=st.integers(1, 40), P=st.integers(1, 9),
       input_offset=st.integers(0, 3), special_fraction=st.sampled_from([0.0, 0.05, 0.3]),
       seed=st.integers(0, 2**32 - 1))
def test_matches_reference(gpu, case, element, data, heads, P, input_offset, special_fraction,
                           seed):
    variant, head_dims, token_counts, qkv_offset = VARIANTS[case]
    head_dim = data.draw(head_dims, "head_dim")
    tokens = data.draw(token_counts, "tokens")
    heads = max(1, min(heads, ELEMENT_BUDGET // (3 * head_dim * tokens)))
    problem = random_problem(np.random.default_rng(seed), element, tokens, heads, head_dim, P,
                             special_fraction)
    read = call(gpu, problem, qkv_offset=qkv_offset, input_offset=input_offset)
    assert_matches_reference(gpu, read(), problem)
    per_block = HEADS_PER_BLOCK[variant]
    expect_launch(gpu, kernel_name(element, variant),
                  (tokens, (heads + per_block - 1) // per_block, 1))


# ---- dispatch ---------------------------------------------------------------------------------


@pytest.mark.ptx
@pytest.mark.thread_sanitizer
@pytest.mark.parametrize("element", ["fp16", "bf16"])
@pytest.mark.parametrize(
    "batch, seq, heads, head_dim, qkv_offset, variant, grid_y",
    [
        (2, 3, 2, 4, 0, "", 1),  # qkv_out (2, 3, 24), 2 heads of 4: grid (6, 1, 1)
        (1, 3, 9, 4, 0, "", 2),
        (1, 255, 9, 80, 0, "", 2),
        (1, 256, 9, 80, 0, "_halfwarp", 1),
        (2, 128, 17, 2, 0, "_halfwarp", 2),
        (1, 3, 32, 64, 0, "_vec16", 1),
        (1, 3, 33, 64, 0, "_vec16", 2),
        (1, 256, 2, 128, 0, "_vec16", 1),  # the token count plays no part
        (1, 1, 1, 192, 8, "_vec16", 1),  # 16 bytes past the boundary
        (1, 255, 1, 64, 2, "", 1),  # 4 bytes: pairs only
        (1, 256, 1, 64, 4, "_halfwarp", 1),  # 8 bytes
        (1, 2, 3, 66, 0, "", 1),  # 33 pairs: lane 0 takes a second pair
    ],
)
def test_dispatch(gpu, element, batch, seq, heads, head_dim, qkv_offset, variant, grid_y):
    tokens = batch * seq
    problem = random_problem(np.random.default_rng(tokens + heads), element, tokens, heads,
                             head_dim, 4, 0.0)
    problem.batch = batch
    read = call(gpu, problem, qkv_offset=qkv_offset)
    expect_launch(gpu, kernel_name(element, variant), (tokens, grid_y, 1))
    assert_matches_reference(gpu, read(), problem)


def test_runs_on_the_tensors_device_and_current_stream(gpu, emulated):
    """Tensors on device 1 while device 0 is current: the launch goes to device 1's current
    stream and device 0 stays current."""
    stream = 7
    emulated.set_current_stream(stream, 1)
    emulated.clear_launches()
    problem = random_problem(np.random.default_rng(1), "bf16", 4, 3, 8, 2, 0.0)
    read = call(gpu, problem, device=1)
    assert_matches_reference(gpu, read(), problem)
    [launch] = emulated.launches()
    assert (launch["device"], launch["stream"]) == (1, stream)
    assert emulated.current_device() == 0


# ---- the worked example -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "element, factors, element_16",
    [
        ("fp16", (0.5, 0.51171875, 1.4638671875, -1.01171875), 4.390625),
        ("bf16", (0.5, 0.51171875, 1.4609375, -1.0078125), None),
    ],
)
def test_worked_example(gpu, element, factors, element_16):
    """H = 2, head_dim 4, position 3 with table row (0.5, -0.25), gates (0, 1 | 2, -1). Q and V
    elements of 1.0 come back as the factors; K (NaN payloads, -0.0) is untouched."""
    table = np.zeros((4, 2), np.float32)
    table[3] = (0.5, -0.25)
    k_bits = np.array([SPECIAL_BITS[element][i] for i in (4, 5, 6, 1, 0, 2, 3, 7)], np.uint16)
    qkv = bits_of(np.ones((1, 24)), element)
    qkv[0, 8:16] = k_bits
    qkv[0, 16] = bits_of(3.0, element)
    problem = Problem(element, qkv, bits_of([[0.0, 1.0, 2.0, -1.0]], element),
                      bits_of(table, element), np.array([3]))
    got = call(gpu, problem)()[0]

    q0, q1, v0, v1 = factors
    values = value_of(got, element)
    np.testing.assert_array_equal(values[:8], [q0] * 4 + [q1] * 4)
    np.testing.assert_array_equal(got[8:16], k_bits)
    np.testing.assert_array_equal(values[17:], [v0] * 3 + [v1] * 4)
    if element_16 is not None:
        assert values[16] == element_16
    assert_matches_reference(gpu, got[None], problem)


# ---- special values ---------------------------------------------------------------------------

INF, NAN = float("inf"), float("nan")
ELEMENTS = [2.0, -1.0, 0.0, -0.0, INF, 3.0]


@pytest.mark.parametrize("element", ["fp16", "bf16"])
@pytest.mark.parametrize(
    "a, q_gate, v_gate, q_factor, v_factor",
    [
        (0.25, INF, -INF, 1.25, -0.75),  # tanh(+-inf) = +-1
        (0.25, 0.0, NAN, 0.25, NAN),  # a NaN gate: that slice only
        (NAN, 0.0, 1.0, NAN, NAN),  # a NaN table value: both slices
        (INF, -INF, 0.0, INF, INF),
        (-INF, INF, NAN, -INF, NAN),
        (1.0, 0.0, -0.0, 1.0, 1.0),  # tanh(0) = 0: finite elements keep their values
        (-0.0, 20.0, -20.0, 1.0, -1.0),  # saturated tanh
        (-0.0, -0.0, 0.0, -0.0, 0.0),  # tanh(-0) = -0 on the device, so -0 + tanh(-0) = -0
    ],
)
def test_special_values(gpu, element, a, q_gate, v_gate, q_factor, v_factor):
    """One head of six elements per slice: x times the factor, in T."""
    qkv = bits_of(np.tile(ELEMENTS, 3)[None], element)
    problem = Problem(element, qkv, bits_of([[q_gate, v_gate]], element), bits_of([[a]], element),
                      np.array([0]))
    got_bits = call(gpu, problem)()[0]
    got = value_of(got_bits, element)
    with np.errstate(invalid="ignore"):
        want_q = value_of(bits_of(np.float32(q_factor) * np.float32(ELEMENTS), element), element)
        want_v = value_of(bits_of(np.float32(v_factor) * np.float32(ELEMENTS), element), element)
    np.testing.assert_array_equal(got[:6], want_q)
    np.testing.assert_array_equal(got[12:], want_v)
    np.testing.assert_array_equal(np.signbit(got[:6]), np.signbit(want_q))
    np.testing.assert_array_equal(np.signbit(got[12:]), np.signbit(want_v))
    assert_matches_reference(gpu, got_bits[None], problem)


def test_nan_results_are_canonical(gpu):
    """A NaN product is the GPU's canonical NaN 0x7FFF, whatever the input's payload or sign."""
    k = [0x7D01, 0x8000, 0x7C00, 0xFE55]
    qkv = np.array([[0x7D01, 0xFE55, 0x7C00, 0x0000] + k + [0x7E00, 0xFC01, 0x3C00, 0x8000]],
                   np.uint16)
    problem = Problem("fp16", qkv, bits_of([[0.0, NAN]], "fp16"), bits_of([[INF]], "fp16"),
                      np.array([0]))  # Q factor inf, V factor NaN
    got = call(gpu, problem)()[0]
    np.testing.assert_array_equal(got, [0x7FFF, 0x7FFF, 0x7C00, 0x7FFF] + k + [0x7FFF] * 4)


@pytest.mark.parametrize("element", ["fp16", "bf16"])
def test_every_gate_value(gpu, element):
    """Every bit pattern as a gate, through both tanh branches and saturation; Q and V
    elements of 1.0 come back as the factors."""
    gates = np.arange(1 << 16, dtype=np.uint32).astype(np.uint16)
    tokens, heads = 256, 128
    table = bits_of(np.linspace(-1.5, 1.5, 7 * heads).reshape(7, heads), element)
    problem = Problem(element, bits_of(np.ones((tokens, 3 * heads * 2)), element),
                      gates.reshape(tokens, 2 * heads), table,
                      np.arange(tokens) % 7, batch=2)
    assert_matches_reference(gpu, call(gpu, problem)(), problem)


# ---- positions outside the table --------------------------------------------------------------


@pytest.mark.ptx
@pytest.mark.parametrize("element", ["fp16", "bf16"])
@pytest.mark.parametrize(
    "tokens, head_dim",
    [(3, 4), (256, 4), (3, 64)],
    ids=["basic", "halfwarp", "vec16"],
)
@pytest.mark.parametrize(
    "P, bad",
    [(4, -1), (4, 4), (4, 2**62), (4, -(2**63)), (1, 1), (0, 0)],
    ids=["minus-1", "P", "far-above", "int64-min", "past-one-row", "no-rows"],
)
def test_position_outside_the_table(emulated, gpu, element, tokens, head_dim, P, bad):
    """A device-side assertion, raised by the launch check; the token's slices stay as they
    were and no row around the table view is read (its guard rows would scale them)."""
    problem = random_problem(np.random.default_rng(tokens), element, tokens, 2, head_dim,
                             max(P, 1), 0.0)
    problem.table = problem.table[:P]
    problem.positions = problem.positions % max(P, 1)
    problem.positions[1] = bad
    arguments, read = prepare(gpu, problem, table_guard_rows=2)
    with pytest.raises(torch.AcceleratorError, match="device-side assert"):
        apply(*arguments)
    # As on a GPU, the device is unusable from then on: every later call reports the fault.
    launched = len(emulated.launches())
    with pytest.raises(torch.AcceleratorError, match="device-side assert"):
        apply(*arguments)
    assert len(emulated.launches()) == launched, "a faulted device ran a kernel"
    emulated.reset()

    got = read()
    np.testing.assert_array_equal(got[1], problem.qkv[1], err_msg="bad token's row changed")
    q_dim = problem.qkv.shape[1] // 3
    np.testing.assert_array_equal(got[:, q_dim:2 * q_dim], problem.qkv[:, q_dim:2 * q_dim])
    if P == 0:
        np.testing.assert_array_equal(got, problem.qkv)

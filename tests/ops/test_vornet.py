"""vornet against the reference model, bit for bit: random and special rows through every
kernel, the dispatch rule, output bounds, unaligned views, device and stream."""

import pathlib
import sys

import numpy as np
import pytest
import torch
from hypothesis import given
from hypothesis import strategies as st

import vornet
from reference import fp8
from support import bf16, fixture_settings, place, random_bf16_bits

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from facts import VORNET_SMALL_BATCH_ROWS_PER_SM  # noqa: E402  (the threshold's one copy for tools)

quantize_cuda = vornet.fp8_e4m3fn_rowwise_quant_cuda

GUARD = 64  # bytes kept around every output to catch stray writes
CODE_SENTINEL = 0xA5
SCALE_SENTINEL = -123.25
MIN_SCALE_BITS = np.float32(1e-6).view(np.uint32)

# ---- running the operator ---------------------------------------------------------------------


def run(gpu, bits, input_offset=0, output_offset=0, device=0):
    """Quantize the bf16 matrix given by its bit patterns on the backend. The input starts
    `input_offset` elements and the codes `output_offset` bytes into their buffers; the bytes
    around both outputs must come back untouched. Returns (codes, scales) as NumPy arrays."""
    rows, cols = bits.shape
    x = torch.zeros(input_offset + rows * cols, dtype=torch.bfloat16)
    x[input_offset:] = torch.from_numpy(bits.astype(np.uint16).view(np.int16).ravel()).view(
        torch.bfloat16
    )
    codes_at = GUARD + output_offset
    codes = torch.full((codes_at + rows * cols + GUARD,), CODE_SENTINEL, dtype=torch.uint8)
    scales_at = GUARD // 4
    scales = torch.full((scales_at + rows + GUARD // 4,), SCALE_SENTINEL, dtype=torch.float32)

    if gpu.emulated:
        gpu.hostgpu.clear_launches()
    x_dev, _ = place(gpu, x, (rows, cols), input_offset, device)
    codes_dev, read_codes = place(gpu, codes, (rows, cols), codes_at, device)
    scales_dev, read_scales = place(gpu, scales, (rows,), scales_at, device)
    assert quantize_cuda(codes_dev, scales_dev, x_dev) is None

    codes = read_codes().numpy()
    scales = read_scales().numpy()
    codes_end, scales_end = codes_at + rows * cols, scales_at + rows
    assert np.all(codes[:codes_at] == CODE_SENTINEL), "bytes before output_bits written"
    assert np.all(codes[codes_end:] == CODE_SENTINEL), "bytes after output_bits written"
    assert np.all(scales[:scales_at] == SCALE_SENTINEL), "floats before output_scale written"
    assert np.all(scales[scales_end:] == SCALE_SENTINEL), "floats after output_scale written"
    return codes[codes_at : codes_at + rows * cols].reshape(rows, cols), scales[scales_at:][:rows]


def assert_matches_reference(bits, codes, scales):
    want_codes, want_scales = fp8.quantize_rows(bits.astype(np.uint16))
    np.testing.assert_array_equal(scales.view(np.uint32), want_scales.view(np.uint32))
    np.testing.assert_array_equal(codes, want_codes)


FAMILIES = {
    "small": "fp8_e4m3fn_rowwise_quant_small_batch_kernel<{vec}, {kept}>",
    "warp": "fp8_e4m3fn_rowwise_quant_warp_kernel<8, {vec}, {kept}>",
}
# elements a thread keeps between the passes: the fewest that hold its share of a row of K
# (at least a vector), else the most
KEPT_CHOICES = {"small": (256, (16, 64, 128)), "warp": (32, (32, 64, 128))}


def kernel_name(family, vec, cols):
    threads, choices = KEPT_CHOICES[family]
    kept = next((k for k in choices if k >= vec and cols <= threads * k), choices[-1])
    return FAMILIES[family].format(vec=vec, kept=kept)


def use_family(gpu, family, rows):
    """Rows to use so that `family` runs: in the emulator by setting the multiprocessor count
    (1 for the warp kernel, 132 for the small-batch kernel); on a GPU by the row count."""
    if gpu.emulated:
        sms = 1 if family == "warp" else 132
        gpu.hostgpu.set_multiprocessors(sms)
    else:
        sms = torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    threshold = VORNET_SMALL_BATCH_ROWS_PER_SM * sms
    if family == "warp":
        return rows + -(-threshold // 8) * 8  # whole blocks of eight rows past the threshold
    assert rows < threshold
    return rows


def expect_kernel(gpu, family, vec, cols):
    """On the emulator, the call just made launched this kernel."""
    if gpu.emulated:
        log = gpu.hostgpu.launches()
        assert [entry["kernel"] for entry in log] == [kernel_name(family, vec, cols)]


# ---- input values -----------------------------------------------------------------------------

POS_INF, NEG_INF, NAN, NEG_NAN = 0x7F80, 0xFF80, 0x7FC0, 0xFFC1
# zeros, infinities, quiet and signalling NaNs, subnormals, the smallest normal, +-448, the
# largest finite values, 1.0
SPECIAL_BITS = np.array(
    [0x0000, 0x8000, POS_INF, NEG_INF, NAN, NEG_NAN, 0x7F81, 0x0001, 0x807F, 0x0080,
     0x43E0, 0xC3E0, 0x7F7F, 0xFF7F, 0x3F80],
    dtype=np.uint16,
)


def random_bits(rng, rows, cols, special_fraction):
    """bf16 bit patterns, row by row from a random exponent window (so that rows span
    anything from subnormals to the largest finite values), with some special values mixed in."""
    return random_bf16_bits(rng, rows, cols, special_fraction, SPECIAL_BITS, window=24)


def cols_for(vec, vectors):
    """A row length whose widest dividing vector is exactly `vec`."""
    if vec == 16:
        return 16 * vectors
    return vec * (2 * vectors - 1)


def widen(bits):
    return (np.asarray(bits, dtype=np.uint32) << 16).view(np.float32)


# ---- the reference's own rounding -------------------------------------------------------------


def e4m3fn_magnitudes():
    """Finite E4M3FN magnitudes by code 0x00..0x7E, decoded from the bit layout."""
    codes = np.arange(0x7F)
    exponent, mantissa = codes >> 3, codes & 7
    return np.where(
        exponent == 0, mantissa * 2.0**-9, (1 + mantissa / 8) * 2.0 ** (exponent - 7.0)
    )


def nearest_even_codes(y):
    """E4M3FN codes of float32 values in [-448, 448]: nearest magnitude, ties to the even code."""
    magnitudes = e4m3fn_magnitudes()
    a = np.abs(y.astype(np.float64))
    upper = np.minimum(np.searchsorted(magnitudes, a), 0x7E)
    lower = np.maximum(upper - 1, 0)
    below, above = a - magnitudes[lower], magnitudes[upper] - a
    pick_upper = (above < below) | ((above == below) & (upper % 2 == 0)) | (above == 0)
    code = np.where(pick_upper, upper, lower)
    return (code | np.where(np.signbit(y), 0x80, 0)).astype(np.uint8)


def test_reference_rounds_to_nearest_even_at_every_boundary():
    magnitudes = e4m3fn_magnitudes().astype(np.float32)
    midpoints = ((magnitudes[:-1].astype(np.float64) + magnitudes[1:]) / 2).astype(np.float32)
    points = np.concatenate([magnitudes, midpoints, [np.float32(1e-30)]])
    points = np.concatenate(
        [points, np.nextafter(points, np.float32(0)), np.nextafter(points, np.float32(448))]
    )
    points = np.concatenate([points, -points])
    np.testing.assert_array_equal(fp8.encode_e4m3fn(points), nearest_even_codes(points))


# ---- results against the reference ------------------------------------------------------------


@pytest.mark.parametrize("family", ["small", "warp"])
@pytest.mark.parametrize("vec", [16, 8, 4])
@fixture_settings
@given(
    rows=st.integers(1, 24),
    vectors=st.one_of(st.integers(1, 12), st.integers(30, 300)),
    special_fraction=st.sampled_from([0.0, 0.02, 0.3]),
    seed=st.integers(0, 2**32 - 1),
)
def test_random_rows_match_reference(gpu, family, vec, rows, vectors, special_fraction, seed):
    rows = use_family(gpu, family, rows)
    if family == "warp":
        vectors = min(vectors, 48)  # past 32 vectors a lane takes a second one
    bits = random_bits(np.random.default_rng(seed), rows, cols_for(vec, vectors), special_fraction)
    codes, scales = run(gpu, bits)
    expect_kernel(gpu, family, vec, bits.shape[1])
    assert_matches_reference(bits, codes, scales)


# family, vec, K: rows a warp (128 elements a lane) or a block (128 a thread) keeps in registers
# between the passes, at their longest and beyond, where the rest of the row is read again
LONG_ROWS = [
    ("warp", 16, 4096),
    ("warp", 4, 4092),
    ("small", 16, 16384),
    ("small", 8, 16376),
    ("small", 4, 16380),
    ("small", 16, 16400),
    ("small", 4, 16388),
    ("small", 16, 20480),
    ("small", 16, 32768),
    ("small", 16, 32784),
    ("small", 4, 32772),
    ("small", 16, 40960),
]


@pytest.mark.parametrize("family, vec, cols", LONG_ROWS, ids=[f"{f}-{v}-K{c}" for f, v, c in LONG_ROWS])
def test_long_rows_are_read_once_while_they_fit(gpu, family, vec, cols):
    rows = use_family(gpu, family, 3)
    bits = random_bits(np.random.default_rng(cols), rows, cols, 0.01)
    codes, scales = run(gpu, bits)
    expect_kernel(gpu, family, vec, cols)
    assert_matches_reference(bits, codes, scales)
    if gpu.emulated:
        [launch] = gpu.hostgpu.launches()
        read_again = max(0, cols - 32768)  # elements past what the block keeps
        assert launch["global_load_bytes"] == 2 * rows * (cols + read_again)


def threshold_pair():
    """The largest bf16 magnitude whose scale is raised to MIN_SCALE, and the next one up."""
    candidates = np.arange(0x3900, 0x3A00, dtype=np.uint16)
    scales = widen(candidates) / np.float32(448)
    first = int(np.argmax(scales >= np.float32(1e-6)))
    return int(candidates[first - 1]), int(candidates[first])


BELOW, ABOVE = threshold_pair()
# name -> row values (bf16 bits), repeated to the row length
SPECIAL_ROWS = {
    "zeros": bf16([0.0]),
    "signed-zeros": bf16([0.0, -0.0, -0.0, 0.0]),
    "max-448": bf16([448.0, -3.0, 0.0625, -448.0, 17.0, -0.0, 300.0, 1e-3]),
    "below-min-scale": np.array([BELOW, BELOW | 0x8000, 0x3800, 0x0001], dtype=np.uint16),
    "above-min-scale": np.array([ABOVE | 0x8000, ABOVE, BELOW, 0x3800], dtype=np.uint16),
    "nan": np.array([NAN, 0x3F80, NEG_NAN, 0xC000, 0x7F81, 0x0000], dtype=np.uint16),
    "all-nan": np.array([NAN, NEG_NAN], dtype=np.uint16),
    "inf": np.array([POS_INF, 0x3F80, 0xBF80, NAN, NEG_INF, 0x0000, 0x8000, 0x7F7F], np.uint16),
    "subnormals": np.array([0x0001, 0x8001, 0x007F, 0x807F, 0x0040, 0x0000], dtype=np.uint16),
    "large": bf16([3.0e38, -1.0e38, 1.0, -2.5e37]),
}


def special_matrix(rows, cols):
    """Every special row, then again, until `rows` rows: row r is pattern r % n, rotated by r
    so that the largest element sits in a different lane each time."""
    names = list(SPECIAL_ROWS)
    bits = np.empty((rows, cols), dtype=np.uint16)
    for r in range(rows):
        pattern = SPECIAL_ROWS[names[r % len(names)]]
        bits[r] = np.roll(np.resize(pattern, cols), r)
    return names, bits


def check_special_row(name, row, codes, scale):
    """What each special row must give, stated without the reference."""
    x = widen(row)
    finite = np.isfinite(x)
    scale_bits = np.float32(scale).view(np.uint32)
    if name in ("zeros", "signed-zeros", "all-nan", "subnormals", "below-min-scale"):
        assert scale_bits == MIN_SCALE_BITS
    if name in ("zeros", "signed-zeros", "subnormals"):  # exact widening, and still 0x00 / 0x80
        np.testing.assert_array_equal(codes, np.where(np.signbit(x), 0x80, 0x00))
    if name == "below-min-scale":  # multiplied by 1e6 before conversion
        y = np.clip(x * np.float32(1e6), -448, 448)
        np.testing.assert_array_equal(codes, nearest_even_codes(y))
    if name == "max-448":
        assert scale == 1.0
        np.testing.assert_array_equal(codes, nearest_even_codes(x))
    if name in ("max-448", "above-min-scale", "large", "nan"):
        amax = np.abs(x[~np.isnan(x)]).max()  # np.nanmax trips over signalling NaNs
        assert scale_bits == (amax / np.float32(448)).view(np.uint32)
        largest = np.abs(x) == amax
        np.testing.assert_array_equal(codes[largest], np.where(x[largest] > 0, 0x7E, 0xFE))
    if name in ("nan", "all-nan", "inf"):
        np.testing.assert_array_equal(codes[np.isnan(x)], 0xFE)
    if name == "inf":
        assert scale == np.inf
        np.testing.assert_array_equal(codes[~finite], 0xFE)
        np.testing.assert_array_equal(codes[finite], np.where(np.signbit(x[finite]), 0x80, 0x00))


# family, vec, K: the shortest and the longest row of every kept-elements choice (kernel_name),
# and a row of each that leaves lanes or threads without a vector
KEPT_ROWS = [
    ("warp", 16, 16), ("warp", 16, 1024), ("warp", 4, 1028), ("warp", 16, 2048),
    ("warp", 8, 2056), ("warp", 4, 4092), ("warp", 16, 4096),
    ("small", 16, 16), ("small", 8, 4088), ("small", 16, 4096), ("small", 4, 4100),
    ("small", 16, 16384), ("small", 8, 16392), ("small", 16, 32768), ("small", 8, 32776),
]


@pytest.mark.ptx
@pytest.mark.parametrize("family, vec, cols", KEPT_ROWS, ids=[f"{f}-{v}-K{c}" for f, v, c in KEPT_ROWS])
def test_every_kept_elements_choice_matches_reference(gpu, family, vec, cols):
    """Random and special rows (NaN, infinities, -0, saturating, all-zero, below the scale
    floor) through every kept-elements choice, the last block or warp of eight part full."""
    rows = use_family(gpu, family, len(SPECIAL_ROWS) + 3)
    names, special = special_matrix(len(SPECIAL_ROWS), cols)
    bits = np.concatenate([special, random_bits(np.random.default_rng(cols), rows - len(names), cols, 0.02)])
    codes, scales = run(gpu, bits)
    expect_kernel(gpu, family, vec, cols)
    for r, name in enumerate(names):
        check_special_row(name, bits[r], codes[r], scales[r])
    assert_matches_reference(bits, codes, scales)


@pytest.mark.parametrize("family", ["small", "warp"])
@pytest.mark.parametrize("vec, cols", [(16, 48), (8, 24), (4, 20), (4, 1172)])
def test_special_rows(gpu, family, vec, cols):
    rows = use_family(gpu, family, 2 * len(SPECIAL_ROWS) - 1)
    names, bits = special_matrix(rows, cols)
    codes, scales = run(gpu, bits)
    expect_kernel(gpu, family, vec, cols)
    for r in range(rows):
        check_special_row(names[r % len(names)], bits[r], codes[r], scales[r])
    assert_matches_reference(bits, codes, scales)


# (input element offset, output byte offset) -> VEC, for rows of 32 elements
UNALIGNED_VIEWS = [
    ((0, 0), 16),
    ((4, 0), 4),  # input 8-byte aligned only
    ((8, 8), 8),  # input 16-byte aligned, output 8-byte aligned
    ((0, 4), 4),  # output 4-byte aligned only
    ((8, 12), 4),
    ((12, 0), 4),
]


@pytest.mark.parametrize("family", ["small", "warp"])
def test_unaligned_views_fall_back_to_narrower_vectors(gpu, family):
    rows = use_family(gpu, family, 5)
    bits = random_bits(np.random.default_rng(7), rows, 32, 0.05)
    results = []
    for (input_offset, output_offset), vec in UNALIGNED_VIEWS:
        results.append(run(gpu, bits, input_offset, output_offset))
        expect_kernel(gpu, family, vec, 32)
    for codes, scales in results:
        assert_matches_reference(bits, codes, scales)


@pytest.mark.ptx
@pytest.mark.thread_sanitizer
def test_families_and_vector_widths_give_identical_bytes(emulated, gpu):
    """The same input through all six kernels (family by multiprocessor count, width by
    alignment) gives the same bytes and scales."""
    bits = random_bits(np.random.default_rng(11), 21, 64, 0.05)
    results = {}
    for family, sms in (("small", 132), ("warp", 1)):
        emulated.set_multiprocessors(sms)
        for (input_offset, output_offset), vec in ((0, 0), 16), ((8, 8), 8), ((4, 0), 4):
            codes, scales = run(gpu, bits, input_offset, output_offset)
            expect_kernel(gpu, family, vec, 64)
            results[family, vec] = codes.tobytes() + scales.tobytes()
    assert len(results) == 6 and len(set(results.values())) == 1
    assert_matches_reference(bits, *run(gpu, bits))


# ---- dispatch -----------------------------------------------------------------------------------

W = "fp8_e4m3fn_rowwise_quant_warp_kernel<8, {}, {}>"
B = "fp8_e4m3fn_rowwise_quant_small_batch_kernel<{}, {}>"
DISPATCH = [
    # multiprocessors, M, K, kernel, grid: a block per row below five rows per multiprocessor
    (1, 4, 16, B.format(16, 16), 4),
    (1, 5, 16, W.format(16, 32), 1),
    (1, 9, 16, W.format(16, 32), 2),
    (3, 14, 8, B.format(8, 16), 14),
    (3, 15, 8, W.format(8, 32), 2),
    (3, 17, 8, W.format(8, 32), 3),
    (132, 659, 4, B.format(4, 16), 659),
    (132, 660, 4, W.format(4, 32), 83),
    (132, 2111, 4, W.format(4, 32), 264),  # the old threshold: no change of kernel there
    (132, 1, 4, B.format(4, 16), 1),
    (132, 2, 20, B.format(4, 16), 2),
    (132, 2, 36, B.format(4, 16), 2),
    (132, 2, 8, B.format(8, 16), 2),
    (132, 2, 24, B.format(8, 16), 2),
    (132, 2, 40, B.format(8, 16), 2),
    (132, 2, 32, B.format(16, 16), 2),
    # elements kept a thread: the fewest that hold its share of the row
    (132, 3, 4096, B.format(16, 16), 3),
    (132, 3, 4100, B.format(4, 64), 3),
    (132, 3, 16384, B.format(16, 64), 3),
    (1, 16, 1024, W.format(16, 32), 2),
    (1, 16, 1028, W.format(4, 64), 2),
    (1, 16, 2048, W.format(16, 64), 2),
    (1, 16, 2056, W.format(8, 128), 2),
    (1, 16, 4096, W.format(16, 128), 2),
    # rows longer than a warp keeps in registers get a block each, however many there are
    (1, 16, 4112, B.format(16, 64), 16),
    (1, 17, 4104, B.format(8, 64), 17),
    (1, 16, 4100, B.format(4, 64), 16),
    # rows of up to 32768 (FC2 inputs at hidden 8192) are still kept whole
    (132, 2, 16400, B.format(16, 128), 2),
    (132, 2, 32768, B.format(16, 128), 2),
]


@pytest.mark.ptx
@pytest.mark.thread_sanitizer
@pytest.mark.parametrize(
    "sms, rows, cols, kernel, grid",
    [pytest.param(*d, id=f"S{d[0]}-M{d[1]}-K{d[2]}", marks=[pytest.mark.long_grid] if d[4] > 1000 else [])
     for d in DISPATCH],
)
def test_dispatch(emulated, gpu, sms, rows, cols, kernel, grid):
    emulated.set_multiprocessors(sms)
    emulated.set_current_stream(5)
    bits = random_bits(np.random.default_rng(rows * cols), rows, cols, 0.01)
    codes, scales = run(gpu, bits)
    assert emulated.launches() == [
        {"kernel": kernel, "grid": (grid, 1, 1), "block": (256, 1, 1), "shared_bytes": 0,
         "stream": 5, "device": 0, "global_load_bytes": rows * cols * 2,
         "global_store_bytes": rows * cols + (4 * rows if emulated.counts_every_access else 0)}
    ]
    assert_matches_reference(bits, codes, scales)


@pytest.mark.parametrize("last_block_rows", [1, 5, 7])
@pytest.mark.parametrize("vec, cols", [(16, 16), (8, 8), (4, 4), (4, 12)])
def test_warp_path_writes_nothing_past_the_last_row(gpu, last_block_rows, vec, cols):
    """The last block holds fewer than eight rows; its surplus warps touch nothing (run()
    checks the bytes after both outputs)."""
    rows = use_family(gpu, "warp", 8 + last_block_rows)
    bits = random_bits(np.random.default_rng(rows), rows, cols, 0.05)
    codes, scales = run(gpu, bits)
    expect_kernel(gpu, "warp", vec, cols)
    assert_matches_reference(bits, codes, scales)


# ---- device, stream, empty input, failures ----------------------------------------------------


def test_runs_on_the_input_device_and_its_current_stream(emulated, gpu):
    emulated.set_current_stream(3, device=0)
    emulated.set_current_stream(7, device=1)
    assert emulated.current_device() == 0
    bits = random_bits(np.random.default_rng(3), 4, 16, 0.05)
    codes, scales = run(gpu, bits, device=1)
    assert [(e["device"], e["stream"]) for e in emulated.launches()] == [(1, 7)]
    assert emulated.current_device() == 0
    assert_matches_reference(bits, codes, scales)


def test_runs_on_a_second_gpu(gpu):
    if gpu.emulated or gpu.device_count() < 2:
        pytest.skip("needs two GPUs")
    torch.cuda.set_device(0)
    bits = random_bits(np.random.default_rng(5), 4, 16, 0.05)
    assert_matches_reference(bits, *run(gpu, bits, device=1))
    assert torch.cuda.current_device() == 0


@pytest.mark.parametrize("rows, cols", [(0, 16), (4, 0), (0, 0)])
def test_empty_input_launches_nothing(emulated, gpu, rows, cols):
    codes, scales = run(gpu, np.zeros((rows, cols), dtype=np.uint16))
    assert emulated.launches() == []
    assert scales.size == rows and np.all(scales == SCALE_SENTINEL)  # scales left as they were


@pytest.mark.parametrize(
    "cols, input_offset, output_offset, message",
    [
        (6, 0, 0, "hidden dimension must be divisible by 4"),
        (16, 1, 0, "input must be 8-byte aligned"),
        (16, 0, 2, "output_bits must be 4-byte aligned"),
    ],
)
def test_rejected_call_launches_nothing_and_keeps_the_device(
    emulated, gpu, cols, input_offset, output_offset, message
):
    bits = np.full((4, cols), 0x3F80, dtype=np.uint16)
    with pytest.raises(RuntimeError, match=message) as raised:
        run(gpu, bits, input_offset, output_offset, device=1)
    assert not isinstance(raised.value, torch.AcceleratorError)
    assert emulated.launches() == []
    assert emulated.current_device() == 0


def test_output_scale_at_an_odd_address_is_refused(emulated, gpu):
    """A float32 view of a byte buffer at an address = 1 (mod 4), as torch.frombuffer makes
    it: the kernels would store the scales through it, a misaligned-address fault on a GPU."""
    rows, cols = 4, 16
    buffer = bytearray(4 * rows + 4)
    start = (1 - torch.frombuffer(buffer, dtype=torch.uint8).data_ptr()) % 4
    scale = torch.frombuffer(buffer, dtype=torch.float32, offset=start, count=rows)
    assert scale.data_ptr() % 4 == 1
    codes = torch.zeros(rows, cols, dtype=torch.uint8)
    x = torch.ones(rows, cols, dtype=torch.bfloat16)
    with pytest.raises(RuntimeError, match="output_scale must be 4-byte aligned"):
        quantize_cuda(gpu.put(codes), gpu.put(scale), gpu.put(x))
    assert emulated.launches() == []
    assert buffer == bytearray(len(buffer))


def test_float8_output_holds_the_same_bytes_as_uint8(gpu):
    """output_bits may be typed torch.float8_e4m3fn: the same codes, byte for byte."""
    rng = np.random.default_rng(11)
    bits = bf16(rng.standard_normal((5, 48)) * 10.0 ** rng.uniform(-3, 3, (5, 1)))
    x = torch.from_numpy(bits.view(np.int16)).view(torch.bfloat16)
    results = []
    for dtype in (torch.uint8, torch.float8_e4m3fn):
        codes, scales = torch.empty(5, 48, dtype=dtype), torch.empty(5)
        placed = [gpu.put(t) for t in (codes, scales, x)]
        quantize_cuda(*placed)
        results.append((gpu.get(placed[0], codes).view(torch.uint8), gpu.get(placed[1], scales)))
    assert torch.equal(results[0][0], results[1][0]) and torch.equal(results[0][1], results[1][1])
    assert_matches_reference(bits, results[1][0].numpy(), results[1][1].numpy())

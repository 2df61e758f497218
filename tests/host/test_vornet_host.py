"""vornet's host side in the device build: binding errors, the input checks in their order,
the extra checks (devices, size, overlap, alignment), the empty-input return and a valid call
reaching the device."""

import pytest
import torch

import vornet
from argcases import (Arg, add_dimension, build, build_with_hosts, expect_check_alone,
                      expect_check_before_later_ones, in_pool, not_contiguous, set_)
from conftest import expect_check_failure, expect_device_reached, unbacked

quantize = vornet.fp8_e4m3fn_rowwise_quant_cuda
NAMES = ("output_bits", "output_scale", "input")  # call order
M, K = 4, 16
INT32_MAX = 2**31 - 1
ROWS_LIMIT = 8 * INT32_MAX


def valid():
    return {
        "output_bits": Arg(torch.uint8, (M, K)),
        "output_scale": Arg(torch.float32, (M,)),
        "input": Arg(torch.bfloat16, (M, K)),
    }


def call_arguments(case):
    return build(case, NAMES)


def read_back(argument, host):
    """The current contents of an argument (its host memory without a GPU)."""
    if torch.cuda.is_available():
        return argument.cpu()
    return host.clone()


# ---- the documented checks ----------------------------------------------------------------


def widen_bits(case):
    bits = case["output_bits"]
    bits.sizes = (bits.sizes[0], bits.sizes[1] + 1) + bits.sizes[2:]


def lengthen_scale(case):
    case["output_scale"].sizes = (case["input"].sizes[0] + 1,) + case["output_scale"].sizes[1:]


def single_column(name):
    """Size 1 in dimension 1, stride 3: contiguity ignores that stride, the last-dim check not."""

    def mutate(case):
        for n in ("input", "output_bits"):
            case[n].sizes = (M, 1)
        case[name].layout = "odd-last"

    return mutate


def odd_last_stride(name, other):
    """No rows and stride 3 in dimension 1: contiguous, but not in the last dimension. The
    other 2-D tensor and the scales follow to zero rows so that the shape checks pass."""

    def mutate(case):
        arg = case[name]
        arg.sizes = (0,) + arg.sizes[1:]
        arg.layout = "odd-last"
        if case[other].sizes != arg.sizes:
            case[other].sizes = arg.sizes
        scale = case["output_scale"]
        if scale.sizes[0] != 0:
            scale.sizes = (0,) + scale.sizes[1:]

    return mutate


def hidden_six(case):
    for name in ("input", "output_bits"):
        arg = case[name]
        arg.sizes = (arg.sizes[0], 6) + arg.sizes[2:]


CHECKS = [
    ("input must be CUDA", set_("input", device=None)),
    ("output_bits must be CUDA", set_("output_bits", device=None)),
    ("output_scale must be CUDA", set_("output_scale", device=None)),
    ("input must be bfloat16", set_("input", dtype=torch.float16)),
    ("output_bits must be uint8 or float8_e4m3fn", set_("output_bits", dtype=torch.int8)),
    ("output_scale must be float32", set_("output_scale", dtype=torch.float64)),
    ("input must be contiguous", not_contiguous("input")),
    ("output_bits must be contiguous", not_contiguous("output_bits")),
    ("output_scale must be contiguous", not_contiguous("output_scale")),
    ("input must be 2D [M, K]", add_dimension("input")),
    ("output_bits must be 2D [M, K]", add_dimension("output_bits")),
    ("output_scale must be 1D [M]", add_dimension("output_scale")),
    ("output_bits must match input shape", widen_bits),
    ("output_scale must have length M", lengthen_scale),
    # The last-dim checks refuse only a non-empty single column (size 1, stride 3), which no
    # later mutation composes with: they are held by the single-column cases below.
    ("hidden dimension must be divisible by 4 for vectorized FP8 quantization", hidden_six),
]
CHECK_IDS = [f"{k + 1}-{message.split(' must')[0]}" for k, (message, _) in enumerate(CHECKS)]


@pytest.mark.parametrize("k", range(len(CHECKS)), ids=CHECK_IDS)
def test_each_check_fails_alone(k):
    expect_check_alone(quantize, CHECKS, k, valid(), call_arguments)


@pytest.mark.parametrize("k", range(len(CHECKS)), ids=CHECK_IDS)
def test_each_check_precedes_the_later_ones(k):
    expect_check_before_later_ones(quantize, CHECKS, k, valid(), call_arguments)


def sizes(input_sizes, scale_length):
    def mutate(case):
        case["input"].sizes = case["output_bits"].sizes = input_sizes
        case["output_scale"].sizes = (scale_length,)

    return mutate


@pytest.mark.parametrize(
    "mutate, message",
    [
        (set_("input", strides=(1, M)), "input must be contiguous"),
        (set_("output_bits", strides=(1, M)), "output_bits must be contiguous"),
        (set_("output_scale", sizes=(M, 1)), "output_scale must be 1D [M]"),
        (set_("output_bits", sizes=(M, K + 1)), "output_bits must match input shape"),
        (set_("output_bits", sizes=(M + 1, K)), "output_bits must match input shape"),
        (set_("output_scale", sizes=(M + 1,)), "output_scale must have length M"),
        (set_("output_scale", sizes=(M - 1,)), "output_scale must have length M"),
        (set_("output_scale", sizes=(0,)), "output_scale must have length M"),
        (single_column("input"), "input must be contiguous in the last dim"),
        (single_column("output_bits"), "output_bits must be contiguous in the last dim"),
        (sizes((M, 6), M), CHECKS[-1][0]),
        (sizes((0, 6), 0), CHECKS[-1][0]),
        (sizes((1, 2), 1), CHECKS[-1][0]),
        (sizes((M, 1), M), CHECKS[-1][0]),
    ],
    ids=[
        "transposed-input",
        "transposed-bits",
        "scale-Mx1",
        "bits-K+1",
        "bits-M+1",
        "scale-M+1",
        "scale-M-1",
        "scale-0",
        "single-column-input",
        "single-column-bits",
        "K6",
        "empty-K6",
        "K2",
        "K1",
    ],
)
def test_check_edge_cases(mutate, message):
    """Transposed input fails as not contiguous, not at the last-dimension check; the checks
    run before the empty-input return."""
    case = valid()
    mutate(case)
    expect_check_failure(quantize, call_arguments(case), message)


# ---- checks beyond the documented ones ----------------------------------------------------

INPUT_BYTES = 2 * M * K  # input's bytes; output_bits has M * K bytes

EXTRA_CHECKS = [
    ("bits-device", set_("output_bits", device=1), "output_bits must be on input's device"),
    ("scale-device", set_("output_scale", device=1), "output_scale must be on input's device"),
    ("input-device", set_("input", device=1), "output_bits must be on input's device"),
    (
        "bits-in-input",
        in_pool({"input": 0, "output_bits": INPUT_BYTES - 1}),
        "output_bits must not overlap input",
    ),
    (
        "input-in-bits",
        in_pool({"output_bits": 0, "input": (M * K - 2) // 2}),
        "output_bits must not overlap input",
    ),
    (
        "scale-in-input",
        in_pool({"input": 0, "output_scale": (INPUT_BYTES - 4) // 4}),
        "output_scale must not overlap input",
    ),
    (
        "scale-in-bits",
        in_pool(
            {"input": 0, "output_bits": INPUT_BYTES, "output_scale": (INPUT_BYTES + M * K - 4) // 4}
        ),
        "output_scale must not overlap output_bits",
    ),
    ("input-2-bytes", set_("input", offset=1), "input must be 8-byte aligned"),
    ("input-4-bytes", set_("input", offset=2), "input must be 8-byte aligned"),
    ("input-6-bytes", set_("input", offset=3), "input must be 8-byte aligned"),
    ("bits-1-byte", set_("output_bits", offset=1), "output_bits must be 4-byte aligned"),
    ("bits-2-bytes", set_("output_bits", offset=2), "output_bits must be 4-byte aligned"),
    ("scale-1-byte", set_("output_scale", byte_offset=1), "output_scale must be 4-byte aligned"),
    ("scale-2-bytes", set_("output_scale", byte_offset=2), "output_scale must be 4-byte aligned"),
    (
        "both-misaligned",
        lambda case: [set_("input", offset=1)(case), set_("output_bits", offset=1)(case)],
        "input must be 8-byte aligned",
    ),
    (
        "bits-at-input-start",
        in_pool({"input": 0, "output_bits": 1}),
        "output_bits must not overlap input",
    ),
    (
        "input-at-bits-start",
        in_pool({"output_bits": 0, "input": 1}),
        "output_bits must not overlap input",
    ),
    (
        "scale-at-input-start",
        in_pool({"input": 0, "output_scale": 1}),
        "output_scale must not overlap input",
    ),
    (
        "overlap-before-alignment",
        in_pool({"input": 0, "output_bits": INPUT_BYTES - 3}),
        "output_bits must not overlap input",
    ),
]


@pytest.mark.parametrize(
    "mutate, message", [c[1:] for c in EXTRA_CHECKS], ids=[c[0] for c in EXTRA_CHECKS]
)
def test_extra_checks(mutate, message):
    case = valid()
    mutate(case)
    expect_check_failure(quantize, call_arguments(case), message)


# overlaps at the far end of input vanish once K shrinks to 6; the others hold for any K
FAR_END = ("bits-in-input", "input-in-bits", "scale-in-input", "scale-in-bits")
STILL_FAILING_WITH_K6 = [c for c in EXTRA_CHECKS if c[0] not in FAR_END]


@pytest.mark.parametrize(
    "mutate", [c[1] for c in STILL_FAILING_WITH_K6], ids=[c[0] for c in STILL_FAILING_WITH_K6]
)
def test_documented_checks_come_before_extra_checks(mutate):
    case = valid()
    mutate(case)
    CHECKS[-1][1](case)  # K = 6
    expect_check_failure(quantize, call_arguments(case), CHECKS[-1][0])


def huge_call(rows, columns):
    quantize(
        unbacked((rows, columns), torch.uint8),
        unbacked((rows,), torch.float32),
        unbacked((rows, columns), torch.bfloat16),
    )


# rows of at most 4096 elements share blocks, eight to a block; longer rows get a block each
@pytest.mark.parametrize(
    "rows, columns, message",
    [
        (ROWS_LIMIT + 1, 4, f"input must have at most {ROWS_LIMIT} rows"),
        (ROWS_LIMIT + 1, 4100, f"input must have at most {ROWS_LIMIT} rows"),
        (INT32_MAX + 1, 4100, "input must have at most 2147483647 rows of more than 4096 elements"),
        (2**32 + 3, 4104, "input must have at most 2147483647 rows of more than 4096 elements"),
    ],
    ids=["warp-grid", "warp-grid-long-rows", "block-grid", "block-grid-wrapping-to-3"],
)
def test_rows_beyond_the_grid_are_rejected(rows, columns, message):
    expect_check_failure(huge_call, (rows, columns), message)


@pytest.mark.parametrize("rows, columns", [(ROWS_LIMIT, 4096), (INT32_MAX, 4100)],
                         ids=["warp-grid", "block-grid"])
def test_largest_grids_pass_the_row_checks(rows, columns):
    # the tiny buffers under these sizes overlap, so a later check fails instead
    with pytest.raises(RuntimeError) as raised:
        huge_call(rows, columns)
    assert "must have at most" not in str(raised.value), str(raised.value)


# ---- binding, empty input, valid calls ------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda a: quantize(a[0], a[1], input=a[2]),
        lambda a: quantize(output_bits=a[0], output_scale=a[1], input=a[2]),
        lambda a: quantize(a[0], a[1], [[0.0] * K] * M),
        lambda a: quantize([0] * M * K, a[1], a[2]),
        lambda a: quantize(a[0], a[1]),
        lambda a: quantize(a[0], a[1], a[2], a[2]),
    ],
    ids=["keyword", "keywords", "list-input", "list-output", "too-few", "too-many"],
)
def test_binding_rejects_bad_arguments(call):
    with pytest.raises(TypeError, match="fp8_e4m3fn_rowwise_quant_cuda"):
        call(call_arguments(valid()))


@pytest.mark.parametrize(
    "rows, columns, input_offset",
    [(0, K, 0), (M, 0, 0), (0, 0, 0), (M, 0, 1), (0, 4, 3), (0, K, "odd-last")],
    ids=["M0", "K0", "both0", "K0-misaligned", "M0-misaligned", "M0-odd-last-stride"],
)
def test_empty_input_returns_without_touching_outputs(rows, columns, input_offset):
    case = valid()
    if input_offset == "odd-last":
        # an empty tensor's strides say nothing (torch.from_numpy of an empty array gives
        # zeros): PyTorch calls it contiguous, and so does the entry
        odd_last_stride("input", "output_bits")(case)
        odd_last_stride("output_bits", "input")(case)
        input_offset = 0
    case["input"].sizes = case["output_bits"].sizes = (rows, columns)
    case["input"].offset = input_offset
    case["output_scale"].sizes = (rows,)
    case["output_scale"].fill = 7.5
    arguments, hosts = build_with_hosts(case, NAMES)
    before = [read_back(a, h) for a, h in zip(arguments, hosts)]
    assert quantize(*arguments) is None
    for argument, host, old in zip(arguments, hosts, before):
        assert torch.equal(read_back(argument, host), old)


@pytest.mark.parametrize(
    "mutate",
    [
        lambda case: None,
        lambda case: [set_(n, device=1)(case) for n in case],
        set_("input", offset=4),  # 8-byte aligned only: the narrowest vectors
        set_("output_bits", offset=4),
        set_("output_bits", offset=8),
        in_pool(
            {"input": 0, "output_bits": INPUT_BYTES, "output_scale": (INPUT_BYTES + M * K) // 4}
        ),
        in_pool({"output_bits": 0, "input": M * K // 2}),
        lambda case: [set_(n, sizes=(1, 4))(case) for n in ("input", "output_bits")]
        + [set_("output_scale", sizes=(1,))(case)],
    ],
    ids=[
        "plain",
        "device-1",
        "input-8-aligned",
        "bits-4-aligned",
        "bits-8-aligned",
        "adjacent",
        "adjacent-reversed",
        "1x4",
    ],
)
def test_valid_call_reaches_the_device(mutate):
    case = valid()
    mutate(case)
    expect_device_reached(quantize, call_arguments(case))

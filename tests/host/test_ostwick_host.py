"""ostwick's host side in the device build: binding errors, the 24 input checks in their order,
the extra checks (devices, row count, overlap), the empty-input return before the size limit,
the size limit itself and valid calls reaching the device."""

import numpy as np
import pytest
import torch

import ostwick
from argcases import (Arg, add_dimension, build, expect_check_alone, expect_check_before_later_ones,
                      in_pool, not_contiguous, set_)
from conftest import expect_check_failure, expect_device_reached, unbacked

FUNCTIONS = [ostwick.layernorm_bias_cuda, ostwick.layernorm_bias_reload_cuda]
FUNCTION_IDS = ["standard", "reload"]
NAMES = ("out", "x", "weight", "bias")  # call order
M, N = 4, 16
EPS = 1e-5
INT32_MAX = 2**31 - 1


def valid():
    return {
        "out": Arg(torch.bfloat16, (M, N)),
        "x": Arg(torch.bfloat16, (M, N)),
        "weight": Arg(torch.bfloat16, (N,)),
        "bias": Arg(torch.bfloat16, (N,)),
    }


def call_arguments(case, eps=EPS):
    return build(case, NAMES) + [eps]


# ---- the documented checks ----------------------------------------------------------------


def grow(name, rows=0, length=0):
    """out gets `rows` more rows, a vector `length` more elements than x's N."""

    def mutate(case):
        arg = case[name]
        if name == "out":
            arg.sizes = (arg.sizes[0] + rows,) + arg.sizes[1:]
        else:
            arg.sizes = (case["x"].sizes[1] + length,) + arg.sizes[1:]

    return mutate


def columns(n):
    def mutate(case):
        for name in ("x", "out"):
            case[name].sizes = (case[name].sizes[0], n) + case[name].sizes[2:]
        for name in ("weight", "bias"):
            case[name].sizes = (n,) + case[name].sizes[1:]

    return mutate


CHECKS = [
    ("x must be a CUDA tensor", set_("x", device=None)),
    ("out must be a CUDA tensor", set_("out", device=None)),
    ("weight must be a CUDA tensor", set_("weight", device=None)),
    ("bias must be a CUDA tensor", set_("bias", device=None)),
    ("x must be bf16", set_("x", dtype=torch.float16)),
    ("out must be bf16", set_("out", dtype=torch.float32)),
    ("weight must be bf16", set_("weight", dtype=torch.float16)),
    ("bias must be bf16", set_("bias", dtype=torch.float32)),
    ("x must be contiguous", not_contiguous("x")),
    ("out must be contiguous", not_contiguous("out")),
    ("weight must be contiguous", not_contiguous("weight")),
    ("bias must be contiguous", not_contiguous("bias")),
    ("x must be 2D (M,N)", add_dimension("x")),
    ("out must be 2D (M,N)", add_dimension("out")),
    ("weight must be 1D (N,)", add_dimension("weight")),
    ("bias must be 1D (N,)", add_dimension("bias")),
    ("out must match x shape", grow("out", rows=1)),
    ("weight must have shape (N,)", grow("weight", length=8)),
    ("bias must have shape (N,)", grow("bias", length=8)),
    ("N must be a multiple of 8 for vec8", columns(12)),
    ("x must be 16-byte aligned", set_("x", offset=1)),
    ("out must be 16-byte aligned", set_("out", offset=1)),
    ("weight must be 16-byte aligned", set_("weight", offset=1)),
    ("bias must be 16-byte aligned", set_("bias", offset=1)),
]
CHECK_IDS = [f"{k + 1}-{message.replace(' ', '-')}" for k, (message, _) in enumerate(CHECKS)]


@pytest.mark.parametrize("k", range(len(CHECKS)), ids=CHECK_IDS)
def test_each_check_fails_alone(k):
    expect_check_alone(ostwick.layernorm_bias_cuda, CHECKS, k, valid(), call_arguments)


@pytest.mark.parametrize("function", FUNCTIONS, ids=FUNCTION_IDS)
@pytest.mark.parametrize("k", range(len(CHECKS)), ids=CHECK_IDS)
def test_each_check_precedes_the_later_ones(k, function):
    expect_check_before_later_ones(function, CHECKS, k, valid(), call_arguments)


@pytest.mark.parametrize(
    "mutate, message",
    [
        (set_("x", strides=(1, M)), "x must be contiguous"),
        (set_("out", strides=(1, M)), "out must be contiguous"),
        (set_("weight", sizes=(N, 1)), "weight must be 1D (N,)"),
        (set_("weight", sizes=()), "weight must be 1D (N,)"),
        (set_("out", sizes=(M, N + 8)), "out must match x shape"),
        (set_("out", sizes=(M - 1, N)), "out must match x shape"),
        (set_("bias", sizes=(N + 8,)), "bias must have shape (N,)"),
        (set_("weight", sizes=(N - 8,)), "weight must have shape (N,)"),
        (columns(4), "N must be a multiple of 8 for vec8"),
        (columns(8200 + 4), "N must be a multiple of 8 for vec8"),
        (lambda case: [columns(12)(case), set_("x", sizes=(0, 12))(case),
                       set_("out", sizes=(0, 12))(case)], "N must be a multiple of 8 for vec8"),
        (set_("x", offset=4), "x must be 16-byte aligned"),  # 8 bytes
        (set_("out", offset=2), "out must be 16-byte aligned"),
    ],
    ids=[
        "transposed-x",
        "transposed-out",
        "weight-Nx1",
        "weight-scalar",
        "out-wider",
        "out-fewer-rows",
        "bias-N+8",
        "weight-N-8",
        "N4",
        "N8204",
        "empty-N12",
        "x-8-bytes",
        "out-4-bytes",
    ],
)
def test_check_edge_cases(mutate, message):
    """Transposed inputs fail as not contiguous; empty inputs still pass every check first."""
    case = valid()
    mutate(case)
    expect_check_failure(ostwick.layernorm_bias_cuda, call_arguments(case), message)


# ---- checks beyond the documented ones ----------------------------------------------------

ROW = N  # elements; whole rows keep every tensor 16-byte aligned

EXTRA_CHECKS = [
    ("out-device", set_("out", device=1), "out must be on x's device"),
    ("weight-device", set_("weight", device=1), "weight must be on x's device"),
    ("bias-device", set_("bias", device=1), "bias must be on x's device"),
    ("x-device", set_("x", device=1), "out must be on x's device"),
    ("in-place", in_pool({"x": 0, "out": 0}), "out must not overlap x"),
    ("out-tail-in-x", in_pool({"x": 0, "out": (M - 1) * ROW}), "out must not overlap x"),
    ("x-tail-in-out", in_pool({"out": 0, "x": (M - 1) * ROW + 8}), "out must not overlap x"),
    ("weight-in-out", in_pool({"out": 0, "weight": ROW}), "out must not overlap weight"),
    ("bias-in-out", in_pool({"out": 0, "bias": (M - 1) * ROW}), "out must not overlap bias"),
    ("out-over-bias", in_pool({"bias": 0, "out": 8}), "out must not overlap bias"),
]


@pytest.mark.parametrize(
    "mutate, message", [c[1:] for c in EXTRA_CHECKS], ids=[c[0] for c in EXTRA_CHECKS]
)
def test_extra_checks(mutate, message):
    case = valid()
    mutate(case)
    expect_check_failure(ostwick.layernorm_bias_cuda, call_arguments(case), message)


@pytest.mark.parametrize(
    "mutate", [c[1] for c in EXTRA_CHECKS], ids=[c[0] for c in EXTRA_CHECKS]
)
def test_documented_checks_come_before_extra_checks(mutate):
    case = valid()
    mutate(case)
    set_("bias", offset=8 + 1)(case)  # also misaligned: the last documented check
    expect_check_failure(ostwick.layernorm_bias_cuda, call_arguments(case), CHECKS[-1][0])


def rows_call(rows, n=8):
    """Arguments of any size over one tiny buffer (metadata only), laid out one after another
    in the address space as if it were real, so that they do not overlap."""
    matrix = rows * n
    flat = unbacked((2 * matrix + 2 * n,), torch.bfloat16)
    return [
        flat.as_strided((rows, n), (n, 1), 0),
        flat.as_strided((rows, n), (n, 1), matrix),
        flat.as_strided((n,), (1,), 2 * matrix),
        flat.as_strided((n,), (1,), 2 * matrix + n),
        EPS,
    ]


def test_more_rows_than_an_int_are_rejected():
    expect_check_failure(
        ostwick.layernorm_bias_cuda, rows_call(INT32_MAX + 1), "x must have at most 2147483647 rows"
    )


@pytest.mark.skipif(torch.cuda.is_available(), reason="the tensors only pretend to be on a GPU")
def test_largest_row_count_passes():
    expect_device_reached(ostwick.layernorm_bias_reload_cuda, rows_call(INT32_MAX, n=2048))


def test_empty_x_with_any_row_count_returns():
    assert ostwick.layernorm_bias_cuda(*rows_call(INT32_MAX + 1, n=0)) is None


# ---- the size limit and the empty return ---------------------------------------------------


@pytest.mark.parametrize("function", FUNCTIONS, ids=FUNCTION_IDS)
@pytest.mark.parametrize("n", [8200, 16384])
def test_rows_longer_than_8192_are_rejected(function, n):
    with pytest.raises(RuntimeError) as raised:
        function(*rows_call(M, n))
    text = str(raised.value)
    assert not isinstance(raised.value, torch.AcceleratorError), text
    assert text.startswith(f"N too large for this kernel: {n}"), text
    assert not text[len(f"N too large for this kernel: {n}"):][:1].isdigit(), text


@pytest.mark.parametrize(
    "rows, n", [(0, 16384), (0, N), (M, 0), (0, 0)], ids=["0x16384", "M0", "N0", "both0"]
)
@pytest.mark.parametrize("function", FUNCTIONS, ids=FUNCTION_IDS)
def test_empty_input_returns_before_the_size_limit(function, rows, n):
    case = valid()
    for name in ("x", "out"):
        case[name].sizes = (rows, n)
    for name in ("weight", "bias"):
        case[name].sizes = (n,)
    device_before = torch.cuda.current_device() if torch.cuda.is_available() else None
    assert function(*call_arguments(case)) is None
    if device_before is not None:
        assert torch.cuda.current_device() == device_before


def test_size_limit_comes_after_the_checks():
    case = valid()
    columns(8200)(case)
    set_("bias", offset=1)(case)
    expect_check_failure(ostwick.layernorm_bias_cuda, call_arguments(case), CHECKS[-1][0])


# ---- binding, valid calls --------------------------------------------------------------------


class Floaty:
    def __float__(self):
        return 1e-5


@pytest.mark.parametrize(
    "call",
    [
        lambda f, a: f(a[0], a[1], a[2], a[3], eps=EPS),
        lambda f, a: f(out=a[0], x=a[1], weight=a[2], bias=a[3], eps=EPS),
        lambda f, a: f(a[0], [[0.0] * N] * M, a[2], a[3], EPS),
        lambda f, a: f(a[0], a[1], a[2], [0.0] * N, EPS),
        lambda f, a: f(a[0], a[1], a[2], a[3]),
        lambda f, a: f(a[0], a[1], a[2], a[3], EPS, EPS),
        lambda f, a: f(a[0], a[1], a[2], a[3], "1e-5"),
        lambda f, a: f(a[0], a[1], a[2], a[3], None),
        lambda f, a: f(a[0], a[1], a[2], a[3], object()),
        lambda f, a: f(a[0], a[1], a[2], a[3], a[3]),
    ],
    ids=[
        "keyword-eps",
        "keywords",
        "list-x",
        "list-bias",
        "too-few",
        "too-many",
        "eps-str",
        "eps-none",
        "eps-object",
        "eps-tensor",
    ],
)
@pytest.mark.parametrize("function", FUNCTIONS, ids=FUNCTION_IDS)
def test_binding_rejects_bad_arguments(function, call):
    arguments = build(valid(), NAMES)
    with pytest.raises(TypeError, match=function.__name__):
        call(function, arguments)


@pytest.mark.parametrize(
    "mutate, eps",
    [
        (lambda case: None, EPS),
        (lambda case: None, 0),  # an int converts to float
        (lambda case: None, np.float32(1e-5)),
        (lambda case: None, Floaty()),
        (lambda case: None, -1.0),  # eps is not range-checked
        (lambda case: [set_(n, device=1)(case) for n in case], EPS),
        (set_("x", offset=ROW), EPS),  # a view starting one row later stays aligned
        (in_pool({"x": 0, "out": M * ROW}), EPS),  # adjacent, not overlapping
        (in_pool({"out": 0, "x": M * ROW, "weight": 2 * M * ROW, "bias": 2 * M * ROW}), EPS),
        (columns(8), EPS),
        (columns(1152), EPS),
        (columns(2048), EPS),
        (columns(8192), EPS),
        (lambda case: [set_(n, sizes=(40, 2048))(case) for n in ("x", "out")]
         + [columns(2048)(case)], EPS),
    ],
    ids=[
        "plain",
        "eps-int",
        "eps-numpy",
        "eps-__float__",
        "eps-negative",
        "device-1",
        "x-one-row-in",
        "adjacent",
        "weight-is-bias",
        "N8",
        "N1152",
        "N2048",
        "N8192",
        "rows4",
    ],
)
@pytest.mark.parametrize("function", FUNCTIONS, ids=FUNCTION_IDS)
def test_valid_call_reaches_the_device(function, mutate, eps):
    case = valid()
    mutate(case)
    expect_device_reached(function, call_arguments(case, eps))


# ---- straight to FP8 -----------------------------------------------------------------------------

FP8 = ostwick.layernorm_bias_fp8_rowwise_cuda
FP8_NAMES = ("codes", "scales", "x", "weight", "bias")  # call order


def fp8_valid():
    return {
        "codes": Arg(torch.uint8, (M, N)),
        "scales": Arg(torch.float32, (M,)),
        "x": Arg(torch.bfloat16, (M, N)),
        "weight": Arg(torch.bfloat16, (N,)),
        "bias": Arg(torch.bfloat16, (N,)),
    }


def fp8_arguments(case, eps=EPS):
    return build(case, FP8_NAMES) + [eps]


def fp8_grow(name, more):
    """codes or scales get `more` rows; weight or bias `more` elements beyond x's N."""

    def mutate(case):
        arg = case[name]
        first = arg.sizes[0] if name in ("codes", "scales") else case["x"].sizes[1]
        arg.sizes = (first + more,) + arg.sizes[1:]

    return mutate


def fp8_columns(n):
    def mutate(case):
        for name in ("x", "codes"):
            case[name].sizes = (case[name].sizes[0], n) + case[name].sizes[2:]
        for name in ("weight", "bias"):
            case[name].sizes = (n,) + case[name].sizes[1:]

    return mutate


# The LayerNorm entry's checks with codes in out's place, and the quantizer's own for the codes'
# dtype and the scales, in the order they run.
FP8_CHECKS = [
    ("x must be a CUDA tensor", set_("x", device=None)),
    ("codes must be a CUDA tensor", set_("codes", device=None)),
    ("scales must be a CUDA tensor", set_("scales", device=None)),
    ("weight must be a CUDA tensor", set_("weight", device=None)),
    ("bias must be a CUDA tensor", set_("bias", device=None)),
    ("x must be bf16", set_("x", dtype=torch.float16)),
    ("codes must be uint8 or float8_e4m3fn", set_("codes", dtype=torch.int8)),
    ("scales must be float32", set_("scales", dtype=torch.float64)),
    ("weight must be bf16", set_("weight", dtype=torch.float16)),
    ("bias must be bf16", set_("bias", dtype=torch.float32)),
    ("x must be contiguous", not_contiguous("x")),
    ("codes must be contiguous", not_contiguous("codes")),
    ("scales must be contiguous", not_contiguous("scales")),
    ("weight must be contiguous", not_contiguous("weight")),
    ("bias must be contiguous", not_contiguous("bias")),
    ("x must be 2D (M,N)", add_dimension("x")),
    ("codes must be 2D [M, N]", add_dimension("codes")),
    ("scales must be 1D [M]", add_dimension("scales")),
    ("weight must be 1D (N,)", add_dimension("weight")),
    ("bias must be 1D (N,)", add_dimension("bias")),
    ("codes must match x shape", fp8_grow("codes", 1)),
    ("scales must have length M", fp8_grow("scales", 1)),
    ("weight must have shape (N,)", fp8_grow("weight", 8)),
    ("bias must have shape (N,)", fp8_grow("bias", 8)),
    ("N must be a multiple of 8 for vec8", fp8_columns(12)),
    ("x must be 16-byte aligned", set_("x", offset=1)),
    ("codes must be 8-byte aligned", set_("codes", offset=4)),
    ("scales must be 4-byte aligned", set_("scales", byte_offset=2)),
    ("weight must be 16-byte aligned", set_("weight", offset=1)),
    ("bias must be 16-byte aligned", set_("bias", offset=1)),
]
FP8_CHECK_IDS = [f"{k + 1}-{message.replace(' ', '-')}" for k, (message, _) in enumerate(FP8_CHECKS)]


@pytest.mark.parametrize("k", range(len(FP8_CHECKS)), ids=FP8_CHECK_IDS)
def test_fp8_each_check_fails_alone_and_precedes_the_later_ones(k):
    expect_check_alone(FP8, FP8_CHECKS, k, fp8_valid(), fp8_arguments)
    expect_check_before_later_ones(FP8, FP8_CHECKS, k, fp8_valid(), fp8_arguments)


FP8_EXTRA_CHECKS = [
    ("codes-device", set_("codes", device=1), "codes must be on x's device"),
    ("scales-device", set_("scales", device=1), "scales must be on x's device"),
    ("bias-device", set_("bias", device=1), "bias must be on x's device"),
    ("codes-over-x", in_pool({"x": 0, "codes": 8}), "codes must not overlap x"),
    ("codes-over-weight", in_pool({"weight": 0, "codes": 16}), "codes must not overlap weight"),
    ("codes-over-bias", in_pool({"bias": 0, "codes": 8}), "codes must not overlap bias"),
    ("scales-in-x", in_pool({"x": 0, "scales": 4}), "scales must not overlap x"),
    ("scales-in-weight", in_pool({"weight": 0, "scales": 2}), "scales must not overlap weight"),
    ("scales-in-bias", in_pool({"bias": 0, "scales": 2}), "scales must not overlap bias"),
    ("scales-in-codes", in_pool({"codes": 0, "scales": (M - 1) * N // 4}),
     "scales must not overlap codes"),
]


@pytest.mark.parametrize(
    "mutate, message", [c[1:] for c in FP8_EXTRA_CHECKS], ids=[c[0] for c in FP8_EXTRA_CHECKS]
)
def test_fp8_extra_checks_come_after_the_documented_ones(mutate, message):
    case = fp8_valid()
    mutate(case)
    expect_check_failure(FP8, fp8_arguments(case), message)
    set_("bias", offset=8 + 1)(case)
    expect_check_failure(FP8, fp8_arguments(case), FP8_CHECKS[-1][0])


def fp8_rows_call(rows, n=8):
    """As rows_call, for the FP8 entry (codes and scales over buffers of their own: only checks
    before the overlap checks can be asked this way)."""
    matrix = rows * n
    flat = unbacked((2 * matrix + 2 * n,), torch.bfloat16)
    codes = unbacked((matrix + 8,), torch.uint8)
    scales = unbacked((rows + 1,), torch.float32)
    return [
        codes.as_strided((rows, n), (n, 1), 0),
        scales.as_strided((rows,), (1,), 0),
        flat.as_strided((rows, n), (n, 1), matrix),
        flat.as_strided((n,), (1,), 2 * matrix),
        flat.as_strided((n,), (1,), 2 * matrix + n),
        EPS,
    ]


def test_fp8_row_limit_and_empty_return():
    expect_check_failure(FP8, fp8_rows_call(INT32_MAX + 1), "x must have at most 2147483647 rows")
    assert FP8(*fp8_rows_call(INT32_MAX + 1, n=0)) is None
    case = fp8_valid()
    fp8_columns(8200)(case)
    expect_check_failure(FP8, fp8_arguments(case), "N too large for this kernel: 8200")


@pytest.mark.parametrize(
    "mutate",
    [
        lambda case: None,
        set_("codes", dtype=torch.float8_e4m3fn),
        lambda case: [set_(n, device=1)(case) for n in case],
        set_("codes", offset=8),  # 8-byte aligned is enough for codes
        in_pool({"codes": 0, "scales": M * N // 4}),  # adjacent, not overlapping
        fp8_columns(1152),
        fp8_columns(8192),
        lambda case: [set_(n, sizes=(40, 2048))(case) for n in ("x", "codes")]
        + [set_("scales", sizes=(40,))(case), fp8_columns(2048)(case)],
    ],
    ids=["plain", "float8-codes", "device-1", "codes-8-bytes", "adjacent", "N1152", "N8192",
         "rows4"],
)
def test_fp8_valid_call_reaches_the_device(mutate):
    case = fp8_valid()
    mutate(case)
    expect_device_reached(FP8, fp8_arguments(case))


@pytest.mark.parametrize(
    "call",
    [
        lambda a: FP8(*a[:5]),
        lambda a: FP8(*a[:5], EPS, EPS),
        lambda a: FP8(*a[:5], "1e-5"),
        lambda a: FP8(a[0], [0.0] * M, *a[2:5], EPS),
    ],
    ids=["too-few", "too-many", "eps-str", "list-scales"],
)
def test_fp8_binding_rejects_bad_arguments(call):
    with pytest.raises(TypeError, match=FP8.__name__):
        call(build(fp8_valid(), FP8_NAMES))

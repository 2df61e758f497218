"""brantle's host side in the device build: binding errors, the 24 input checks in their order,
the extra checks (devices, 32-bit sizes, overlaps, alignment) and valid calls reaching the device."""

import pathlib
import subprocess

import pytest
import torch

import brantle
from argcases import (Arg, add_dimension, build, expect_check_alone, expect_check_before_later_ones,
                      in_pool, not_contiguous, other_dtype, set_)
from conftest import cuda, expect_check_failure, expect_device_reached, unbacked

fused = brantle.fused_linear_bias_residual_cuda
M, IN, OUT = 4, 8, 6
INT32_MAX = 2**31 - 1
CALL_ORDER = ("out", "x", "w", "b", "residual")


def valid(dtype=torch.bfloat16):
    return {
        "out": Arg(dtype, (M, OUT)),
        "x": Arg(dtype, (M, IN)),
        "w": Arg(dtype, (OUT, IN)),
        "b": Arg(dtype, (OUT,)),
        "residual": Arg(dtype, (M, OUT)),
    }


def call_arguments(case):
    return build(case, CALL_ORDER)


# ---- the documented checks ----------------------------------------------------------------


def all_float32(case):
    for arg in case.values():
        arg.dtype = torch.float32


CHECKS = [
    ("x must be CUDA", set_("x", device=None)),
    ("w must be CUDA", set_("w", device=None)),
    ("b must be CUDA", set_("b", device=None)),
    ("residual must be CUDA", set_("residual", device=None)),
    ("out must be CUDA", set_("out", device=None)),
    ("x must be 2D (M, in_dim)", add_dimension("x")),
    ("w must be 2D (out_dim, in_dim)", add_dimension("w")),
    ("b must be 1D (out_dim,)", add_dimension("b")),
    ("residual must be 2D (M, out_dim)", add_dimension("residual")),
    ("out must be 2D (M, out_dim)", add_dimension("out")),
    ("x must be contiguous", not_contiguous("x")),
    ("w must be contiguous", not_contiguous("w")),
    ("b must be contiguous", not_contiguous("b")),
    ("residual must be contiguous", not_contiguous("residual")),
    ("out must be contiguous", not_contiguous("out")),
    ("x and w must have same dtype", other_dtype("w", "x")),
    ("x and b must have same dtype", other_dtype("b", "x")),
    ("x and residual must have same dtype", other_dtype("residual", "x")),
    ("x and out must have same dtype", other_dtype("out", "x")),
    ("Only float16/bfloat16 are supported", all_float32),
    ("w must have shape (out_dim, in_dim)", set_("w", sizes=(OUT, IN + 1))),
    ("b must have shape (out_dim,)", set_("b", sizes=(OUT + 1,))),
    ("out must have shape (M, out_dim)", set_("out", sizes=(M + 1, OUT))),
    ("residual must have shape (M, out_dim)", set_("residual", sizes=(M, OUT + 1))),
]
CHECK_IDS = [f"{k + 1}-{message.split(' must')[0].replace(' ', '-')}" for k, (message, _) in enumerate(CHECKS)]


@pytest.mark.parametrize("k", range(len(CHECKS)), ids=CHECK_IDS)
def test_each_check_fails_alone(k):
    expect_check_alone(fused, CHECKS, k, valid(), call_arguments)


@pytest.mark.parametrize("k", range(len(CHECKS)), ids=CHECK_IDS)
def test_each_check_precedes_the_later_ones(k):
    expect_check_before_later_ones(fused, CHECKS, k, valid(), call_arguments)


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda c: [set_(n, device=None)(c) for n in ("x", "w")], "x must be CUDA"),
        (lambda c: [set_(n, device=None)(c) for n in ("w", "b", "residual", "out")], "w must be CUDA"),
        (lambda c: [add_dimension("x")(c), not_contiguous("x")(c), all_float32(c)],
         "x must be 2D (M, in_dim)"),
        (set_("w", sizes=(IN, OUT), layout="contiguous"), "w must have shape (out_dim, in_dim)"),
        (lambda c: [set_(n, dtype=torch.float16)(c) for n in ("x",)], "x and w must have same dtype"),
        (lambda c: [set_(n, dtype=torch.float64)(c) for n in c], "Only float16/bfloat16 are supported"),
        (lambda c: [set_(n, dtype=torch.int16)(c) for n in c], "Only float16/bfloat16 are supported"),
        (set_("out", sizes=(M, OUT + 1)), "out must have shape (M, out_dim)"),
        (lambda c: [set_("out", sizes=(M, OUT + 1))(c), set_("residual", sizes=(M + 1, OUT))(c)],
         "out must have shape (M, out_dim)"),
        (set_("residual", sizes=(M + 1, OUT)), "residual must have shape (M, out_dim)"),
        (set_("b", sizes=(OUT - 1,)), "b must have shape (out_dim,)"),
    ],
    ids=["cpu-x-and-w", "cpu-all-but-x", "3d-strided-float32-x", "w-transposed-shape",
         "fp16-x-bf16-rest", "float64", "int16", "out-cols", "out-and-residual", "residual-rows",
         "b-short"],
)
def test_check_edge_cases(mutate, message):
    case = valid()
    mutate(case)
    expect_check_failure(fused, call_arguments(case), message)


def test_transposed_view_of_w_is_not_contiguous():
    case = valid()
    arguments = call_arguments(case)
    storage = cuda(torch.zeros(IN, OUT, dtype=torch.bfloat16))
    arguments[2] = storage.t()  # (OUT, IN), strides (1, OUT)
    expect_check_failure(fused, arguments, "w must be contiguous")


def test_the_device_test_ignores_the_index():
    """Every tensor on device 1: the CUDA checks pass (and the call reaches the device)."""
    case = valid()
    for arg in case.values():
        arg.device = 1
    expect_device_reached(fused, call_arguments(case))


# ---- checks beyond the documented ones ----------------------------------------------------

EXTRA_CHECKS = [
    ("w-device", set_("w", device=1), "w must be on x's device"),
    ("b-device", set_("b", device=1), "b must be on x's device"),
    ("residual-device", set_("residual", device=1), "residual must be on x's device"),
    ("out-device", set_("out", device=1), "out must be on x's device"),
    ("x-device", set_("x", device=1), "w must be on x's device"),
    ("out-in-x", in_pool({"x": 0, "out": M * IN - 1}), "out must not overlap x"),
    ("x-in-out", in_pool({"out": 0, "x": M * OUT - 1}), "out must not overlap x"),
    ("out-in-w", in_pool({"w": 0, "out": OUT * IN - 1}), "out must not overlap w"),
    ("out-on-b", in_pool({"b": 0, "out": OUT - 1}), "out must not overlap b"),
    ("b-in-out", in_pool({"out": 0, "b": M * OUT - 1}), "out must not overlap b"),
    ("out-shifted-residual", in_pool({"residual": 0, "out": 1}), "out must not overlap residual"),
    ("residual-shifted-out", in_pool({"out": 0, "residual": M * OUT - 1}), "out must not overlap residual"),
    ("x-1-byte", set_("x", byte_offset=1), "x must be 2-byte aligned"),
    ("w-1-byte", set_("w", byte_offset=1), "w must be 2-byte aligned"),
    ("b-1-byte", set_("b", byte_offset=1), "b must be 2-byte aligned"),
    ("residual-1-byte", set_("residual", byte_offset=1), "residual must be 2-byte aligned"),
    ("out-1-byte", set_("out", byte_offset=1), "out must be 2-byte aligned"),
    (
        "device-before-overlap",
        lambda c: [in_pool({"x": 0, "out": 1})(c), set_("w", device=1)(c)],
        "w must be on x's device",
    ),
]


@pytest.mark.parametrize("mutate, message", [c[1:] for c in EXTRA_CHECKS], ids=[c[0] for c in EXTRA_CHECKS])
def test_extra_checks(mutate, message):
    case = valid()
    mutate(case)
    expect_check_failure(fused, call_arguments(case), message)


@pytest.mark.parametrize("mutate", [c[1] for c in EXTRA_CHECKS], ids=[c[0] for c in EXTRA_CHECKS])
def test_documented_checks_come_before_extra_checks(mutate):
    case = valid()
    mutate(case)
    CHECKS[-1][1](case)  # residual of the wrong shape
    expect_check_failure(fused, call_arguments(case), CHECKS[-1][0])


def huge(m, in_dim, out_dim):
    """Arguments of any size over tiny buffers, in call order."""
    dtype = torch.float16
    return [
        unbacked((m, out_dim), dtype),
        unbacked((m, in_dim), dtype),
        unbacked((out_dim, in_dim), dtype),
        unbacked((out_dim,), dtype),
        unbacked((m, out_dim), dtype),
    ]


@pytest.mark.parametrize(
    "sizes, message",
    [
        ((INT32_MAX + 1, IN, OUT), "x must have at most 2147483647 rows"),
        ((M, INT32_MAX + 1, OUT), "x must have at most 2147483647 columns"),
        ((M, IN, INT32_MAX + 1), "w must have at most 2147483647 rows"),
        ((2**32 + M, IN, OUT), "x must have at most 2147483647 rows"),
    ],
    ids=["M", "in_dim", "out_dim", "M-wrapping-to-4"],
)
def test_sizes_beyond_32_bits_are_rejected(sizes, message):
    expect_check_failure(fused, huge(*sizes), message)


@pytest.mark.parametrize("sizes", [(INT32_MAX, 1, 1), (1, INT32_MAX, 1), (1, 1, INT32_MAX)],
                         ids=["M", "in_dim", "out_dim"])
def test_largest_32_bit_sizes_pass_the_size_checks(sizes):
    # the tiny buffers under these sizes overlap, so a later check fails instead
    with pytest.raises(RuntimeError) as raised:
        fused(*huge(*sizes))
    assert "must have at most" not in str(raised.value), str(raised.value)


# ---- binding and valid calls ---------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda a: fused(a[0], a[1], a[2], a[3], residual=a[4]),
        lambda a: fused(out=a[0], x=a[1], w=a[2], b=a[3], residual=a[4]),
        lambda a: fused(a[0], [[0.0] * IN] * M, a[2], a[3], a[4]),
        lambda a: fused(a[0], a[1], a[2], [0.0] * OUT, a[4]),
        lambda a: fused(a[0], a[1], a[2], a[3]),
        lambda a: fused(*a, a[4]),
    ],
    ids=["keyword", "keywords", "list-x", "list-b", "too-few", "too-many"],
)
def test_binding_rejects_bad_arguments(call):
    with pytest.raises(TypeError, match="fused_linear_bias_residual_cuda"):
        call(call_arguments(valid()))


def with_sizes(m, in_dim, out_dim):
    def mutate(case):
        case["x"].sizes = (m, in_dim)
        case["w"].sizes = (out_dim, in_dim)
        case["b"].sizes = (out_dim,)
        case["out"].sizes = case["residual"].sizes = (m, out_dim)

    return mutate


@pytest.mark.parametrize(
    "dtype, mutate",
    [
        (torch.bfloat16, lambda c: None),
        (torch.float16, lambda c: None),
        (torch.bfloat16, lambda c: [set_(n, device=1)(c) for n in c]),
        (torch.float16, in_pool({"x": 0, "w": M * IN, "b": M * IN + OUT * IN})),  # inputs adjacent
        (torch.bfloat16, set_("x", offset=8)),  # 16 bytes into its storage
        (torch.bfloat16, with_sizes(M, 0, OUT)),
        (torch.bfloat16, with_sizes(1, 1, 1)),
    ],
    ids=["bf16", "fp16", "device-1", "inputs-adjacent", "x-offset-16-bytes", "in_dim0", "1x1x1"],
)
def test_valid_call_reaches_the_device(dtype, mutate):
    case = valid(dtype)
    mutate(case)
    expect_device_reached(fused, call_arguments(case))


@pytest.mark.parametrize("m, out_dim", [(0, OUT), (0, 0), (M, 0)], ids=["M0", "both0", "out_dim0"])
def test_empty_out_returns_after_the_checks(m, out_dim):
    """Nothing to write: the call returns without touching the device, even without a GPU (an
    empty bias has no data address, which is never needed)."""
    case = valid()
    with_sizes(m, IN, out_dim)(case)
    assert fused(*call_arguments(case)) is None
    # the checks still run first
    set_("w", sizes=(out_dim, IN + 1))(case)
    expect_check_failure(fused, call_arguments(case), "w must have shape (out_dim, in_dim)")


def test_out_may_be_residual():
    arguments = call_arguments(valid())
    arguments[4] = arguments[0]
    expect_device_reached(fused, arguments)


def test_device_build_uses_pytorchs_handle_and_workspace():
    """The handle and the workspace are PyTorch's: the library never calls the runtime's
    allocator and never creates or destroys a cuBLASLt handle."""
    listing = subprocess.run(["nm", "-D", "--undefined-only", pathlib.Path(brantle.__file__)],
                             capture_output=True, text=True, check=True).stdout
    imported = {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()}
    assert not imported & {"cudaMalloc", "cudaFree", "cudaMallocAsync", "cudaFreeAsync",
                           "cublasLtCreate", "cublasLtDestroy"}
    assert {"_ZN2at4cuda22getCUDABlasLtWorkspaceEv",
            "_ZN2at4cuda26getCurrentCUDABlasLtHandleEv"} <= imported

"""sarvic's host side in the device build: binding errors, the input checks in their order,
the extra checks (heads, devices, token count, overlap, alignment), the empty-input return
and valid calls reaching the device."""

import pytest
import torch

import sarvic
from argcases import (Arg, add_dimension, build, expect_check_alone, expect_check_before_later_ones,
                      in_pool_bytes, other_dtype, set_)
from conftest import cuda, expect_check_failure, expect_device_reached, unbacked

apply = sarvic.sarvic_apply_cuda
B, S, H, D, P = 2, 3, 2, 4, 5  # C = 24, tok_qv_lin last dim 4
NAMES = ("qkv_out", "tok_qv_lin", "tau_pos_table", "position_ids")


def valid(dtype=torch.float16):
    return {
        "qkv_out": Arg(dtype, (B, S, 3 * H * D)),
        "tok_qv_lin": Arg(dtype, (B, S, 2 * H)),
        "tau_pos_table": Arg(dtype, (P, H)),
        "position_ids": Arg(torch.int64, (B, S)),
    }


def call_arguments(case):
    return build(case, NAMES)


# ---- the documented checks, and the heads check that guards the division by n_heads -------


def rows_not_contiguous(name):
    """Rows one element longer than their data, so that the last dimension stays contiguous. An
    empty tensor is always contiguous: it gets two in every dimension."""

    def mutate(case):
        arg = case[name]
        if 0 in arg.sizes:
            arg.sizes = tuple(max(n, 2) for n in arg.sizes)
        arg.layout = "padded-rows"

    return mutate


def longer_sequence(name):
    def mutate(case):
        sizes = case[name].sizes
        case[name].sizes = (sizes[0], sizes[1] + 1) + sizes[2:]

    return mutate


def last_dims(qkv=None, tok=None, table=None):
    """Set C (qkv_out's last dimension), tok_qv_lin's last dimension and tau_pos_table's
    column count."""

    def mutate(case):
        for name, size in (("qkv_out", qkv), ("tok_qv_lin", tok)):
            if size is not None:
                case[name].sizes = case[name].sizes[:2] + (size,) + case[name].sizes[3:]
        if table is not None:
            sizes = case["tau_pos_table"].sizes
            case["tau_pos_table"].sizes = (sizes[0], table) + sizes[2:]

    return mutate


def dtypes(**by_name):
    def mutate(case):
        for name, dtype in by_name.items():
            case[name].dtype = dtype

    return mutate


F32 = torch.float32
CHECKS = [
    ("qkv_out must be CUDA", set_("qkv_out", device=None)),
    ("tok_qv_lin must be CUDA", set_("tok_qv_lin", device=None)),
    ("tau_pos_table must be CUDA", set_("tau_pos_table", device=None)),
    ("position_ids must be CUDA", set_("position_ids", device=None)),
    ("qkv_out must be contiguous", rows_not_contiguous("qkv_out")),
    ("tok_qv_lin must be contiguous", rows_not_contiguous("tok_qv_lin")),
    ("tau_pos_table must be contiguous", rows_not_contiguous("tau_pos_table")),
    ("position_ids must be contiguous", rows_not_contiguous("position_ids")),
    ("qkv_out must be rank-3 (B,S,C)", add_dimension("qkv_out")),
    ("tok_qv_lin must be rank-3 (B,S,2H)", add_dimension("tok_qv_lin")),
    ("tau_pos_table must be rank-2 (P,H)", add_dimension("tau_pos_table")),
    ("position_ids must be rank-2 (B,S)", add_dimension("position_ids")),
    ("qkv_out and tok_qv_lin must match in (B,S)", longer_sequence("tok_qv_lin")),
    ("qkv_out and position_ids must match in (B,S)", longer_sequence("position_ids")),
    ("qkv_out/tok_qv_lin/tau_pos_table must have the same dtype",
     other_dtype("tok_qv_lin", "qkv_out")),
    ("qkv_out must be fp16 or bf16", dtypes(qkv_out=F32, tok_qv_lin=F32, tau_pos_table=F32)),
    ("position_ids must be int64", dtypes(position_ids=torch.int32)),
    ("qkv_out last dim must be divisible by 3 (no GQA)", last_dims(qkv=20)),
    ("tok_qv_lin last dim must be divisible by 2", last_dims(tok=5)),
    ("tok_qv_lin last dim must be positive", last_dims(tok=0)),
    ("q_dim must be divisible by n_heads", last_dims(qkv=30, tok=8)),
    ("head_dim must be even", last_dims(qkv=18, tok=4)),
    ("tau_pos_table second dim must match n_heads", last_dims(table=3)),
    # extra checks, after the documented ones
    ("tok_qv_lin must be on qkv_out's device", set_("tok_qv_lin", device=1)),
    ("tau_pos_table must be on qkv_out's device", set_("tau_pos_table", device=1)),
    ("position_ids must be on qkv_out's device", set_("position_ids", device=1)),
    ("qkv_out must be 4-byte aligned", set_("qkv_out", byte_offset=2)),
    ("tok_qv_lin must be 2-byte aligned", set_("tok_qv_lin", byte_offset=1)),
    ("tau_pos_table must be 2-byte aligned", set_("tau_pos_table", byte_offset=1)),
    ("position_ids must be 8-byte aligned", set_("position_ids", byte_offset=4)),
]
CHECK_IDS = [f"{k + 1}-{message.split(' must')[0]}" for k, (message, _) in enumerate(CHECKS)]


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
@pytest.mark.parametrize("k", range(len(CHECKS)), ids=CHECK_IDS)
def test_each_check_fails_alone(k, dtype):
    expect_check_alone(apply, CHECKS, k, valid(dtype), call_arguments)


@pytest.mark.parametrize("k", range(len(CHECKS)), ids=CHECK_IDS)
def test_each_check_precedes_the_later_ones(k):
    expect_check_before_later_ones(apply, CHECKS, k, valid(), call_arguments)


@pytest.mark.parametrize(
    "mutate, message",
    [
        # one example of each kind
        (lambda case: [set_(n, device=None)(case) for n in NAMES]
         + [rows_not_contiguous("qkv_out")(case), add_dimension("qkv_out")(case)],
         "qkv_out must be CUDA"),
        (last_dims(qkv=18, tok=4), "head_dim must be even"),
        (last_dims(qkv=30, tok=8), "q_dim must be divisible by n_heads"),
        (set_("tok_qv_lin", sizes=(B + 1, S, 2 * H)), "qkv_out and tok_qv_lin must match in (B,S)"),
        (set_("position_ids", sizes=(B, S - 1)), "qkv_out and position_ids must match in (B,S)"),
        (dtypes(tau_pos_table=torch.bfloat16), CHECKS[14][0]),
        (dtypes(qkv_out=torch.bfloat16, tok_qv_lin=torch.bfloat16), CHECKS[14][0]),
        (dtypes(qkv_out=torch.bfloat16), CHECKS[14][0]),
        (dtypes(position_ids=torch.float16), "position_ids must be int64"),
        (dtypes(qkv_out=torch.float64, tok_qv_lin=torch.float64, tau_pos_table=torch.float64),
         "qkv_out must be fp16 or bf16"),
        # position_ids takes no part in the dtype comparison
        (dtypes(position_ids=torch.float16, qkv_out=F32, tok_qv_lin=F32, tau_pos_table=F32),
         "qkv_out must be fp16 or bf16"),
        # no heads is rejected even where nothing would be launched
        (lambda case: [set_("qkv_out", sizes=(0, S, 24))(case),
                       set_("tok_qv_lin", sizes=(0, S, 0))(case),
                       set_("position_ids", sizes=(0, S))(case)],
         "tok_qv_lin last dim must be positive"),
        (last_dims(qkv=0, tok=0), "tok_qv_lin last dim must be positive"),
        (set_("tau_pos_table", sizes=(P, 1)), "tau_pos_table second dim must match n_heads"),
        (set_("qkv_out", device=1), "tok_qv_lin must be on qkv_out's device"),
        (set_("qkv_out", byte_offset=6), "qkv_out must be 4-byte aligned"),
        (set_("qkv_out", byte_offset=1), "qkv_out must be 4-byte aligned"),
        (set_("position_ids", byte_offset=1), "position_ids must be 8-byte aligned"),
    ],
    ids=["all-wrong", "head-dim-3", "q-dim-10-by-4", "batch-mismatch", "positions-shorter",
         "table-dtype", "positions-agree-not-table", "qkv-dtype", "positions-fp16", "float64",
         "positions-ignored-in-dtype-check", "no-heads-empty", "no-heads-C0", "table-one-column",
         "qkv-on-other-device", "qkv-6-bytes", "qkv-1-byte", "positions-1-byte"],
)
def test_check_edge_cases(mutate, message):
    case = valid()
    mutate(case)
    expect_check_failure(apply, call_arguments(case), message)


QKV_BYTES = B * S * 3 * H * D * 2


@pytest.mark.parametrize(
    "mutate, message",
    [
        (in_pool_bytes({"qkv_out": 0, "tok_qv_lin": 16 * 2}),
         "qkv_out must not overlap tok_qv_lin"),
        (in_pool_bytes({"tok_qv_lin": 0, "qkv_out": 8}), "qkv_out must not overlap tok_qv_lin"),
        (in_pool_bytes({"qkv_out": 0, "tau_pos_table": QKV_BYTES - 2}),
         "qkv_out must not overlap tau_pos_table"),
        (in_pool_bytes({"qkv_out": 0, "position_ids": QKV_BYTES - 8}),
         "qkv_out must not overlap position_ids"),
        (in_pool_bytes({"position_ids": 0, "qkv_out": B * S * 8 - 4}),
         "qkv_out must not overlap position_ids"),
        # overlap is reported before misalignment
        (in_pool_bytes({"qkv_out": 2, "tok_qv_lin": 4}), "qkv_out must not overlap tok_qv_lin"),
    ],
    ids=["gates-in-K", "qkv-in-gates", "table-at-end", "positions-at-end", "qkv-in-positions",
         "overlap-before-alignment"],
)
def test_overlapping_arguments_are_rejected(mutate, message):
    case = valid()
    mutate(case)
    expect_check_failure(apply, call_arguments(case), message)


def test_tokens_beyond_the_grid_are_rejected():
    limit = 2**31 - 1

    def call(batch, sequence):
        apply(unbacked((batch, sequence, 6), torch.float16),
              unbacked((batch, sequence, 2), torch.float16),
              cuda(torch.zeros(1, 1, dtype=torch.float16)),
              unbacked((batch, sequence), torch.int64))

    with pytest.raises(RuntimeError) as raised:
        call(2, 2**30)
    assert str(raised.value).startswith(f"qkv_out must have at most {limit} tokens")
    # the largest grid that fits passes this check (and fails a later one: the tiny buffers
    # under these sizes overlap)
    with pytest.raises(RuntimeError) as raised:
        call(1, limit)
    assert not str(raised.value).startswith("qkv_out must have at most")


def test_heads_beyond_the_grid_are_rejected():
    """The grid's y extent covers the heads, eight per block at the fewest: at most 65535 blocks."""
    limit = 65535 * 8

    def call(heads):
        apply(unbacked((1, 1, 3 * 2 * heads), torch.float16),
              unbacked((1, 1, 2 * heads), torch.float16),
              unbacked((1, heads), torch.float16),
              unbacked((1, 1), torch.int64))

    with pytest.raises(RuntimeError) as raised:
        call(limit + 1)
    assert str(raised.value).startswith(f"tok_qv_lin must have at most {limit} heads")
    # the largest grid that fits passes this check (and fails a later one: the tiny buffers
    # under these sizes overlap)
    with pytest.raises(RuntimeError) as raised:
        call(limit)
    assert not str(raised.value).startswith("tok_qv_lin must have at most")


# ---- binding, empty input, valid calls --------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda a: apply(a[0], a[1], a[2], position_ids=a[3]),
        lambda a: apply(*a[:3], [[0] * S] * B),
        lambda a: apply([0.0] * 24, *a[1:]),
        lambda a: apply(*a[:3]),
        lambda a: apply(*a, a[3]),
    ],
    ids=["keyword", "list-positions", "list-qkv", "too-few", "too-many"],
)
def test_binding_rejects_bad_arguments(call):
    with pytest.raises(TypeError, match="sarvic_apply_cuda"):
        call(call_arguments(valid()))


@pytest.mark.parametrize(
    "mutate",
    [
        lambda case: [set_(n, sizes=(0,) + case[n].sizes[1:])(case)
                      for n in ("qkv_out", "tok_qv_lin", "position_ids")],
        lambda case: [set_(n, sizes=(B, 0) + case[n].sizes[2:])(case)
                      for n in ("qkv_out", "tok_qv_lin", "position_ids")],
        last_dims(qkv=0),
        lambda case: [last_dims(qkv=0)(case), set_("qkv_out", byte_offset=2)(case)],
        lambda case: [last_dims(qkv=0)(case), set_("tau_pos_table", sizes=(0, H))(case)],
    ],
    ids=["B0", "S0", "C0", "C0-misaligned", "C0-no-table-rows"],
)
def test_empty_input_returns_none(mutate):
    """The checks pass and nothing is launched: without a GPU, reaching the device guard would
    raise. An empty qkv_out has no data whose alignment could matter."""
    case = valid()
    mutate(case)
    assert apply(*call_arguments(case)) is None


@pytest.mark.parametrize(
    "mutate",
    [
        lambda case: None,
        dtypes(qkv_out=torch.bfloat16, tok_qv_lin=torch.bfloat16, tau_pos_table=torch.bfloat16),
        lambda case: [set_(n, device=1)(case) for n in NAMES],
        set_("tau_pos_table", sizes=(0, H)),  # P is never checked; the kernel guards positions
        set_("tau_pos_table", sizes=(1, H)),
        # vec16-sized heads in a qkv_out that is 4- but not 16-byte aligned take a pair kernel
        lambda case: [last_dims(qkv=3 * H * 64)(case), set_("qkv_out", byte_offset=4)(case)],
        set_("qkv_out", byte_offset=4),
        in_pool_bytes({"qkv_out": 0, "tok_qv_lin": QKV_BYTES, "position_ids": QKV_BYTES + 64,
                 "tau_pos_table": QKV_BYTES + 112}),
        in_pool_bytes({"tok_qv_lin": 0, "tau_pos_table": B * S * 2 * H * 2,
                 "qkv_out": B * S * 2 * H * 2 + P * H * 2}),
    ],
    ids=["fp16", "bf16", "device-1", "no-table-rows", "one-table-row", "vec16-heads-4-aligned",
         "4-aligned", "adjacent-after", "adjacent-before"],
)
def test_valid_call_reaches_the_device(mutate):
    case = valid()
    mutate(case)
    expect_device_reached(apply, call_arguments(case))

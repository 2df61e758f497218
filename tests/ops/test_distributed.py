"""velkor.nn under PyTorch's distributed engine: tensor parallelism (velkor.nn.parallel's styles,
in both orders with quantize_linears), sequence parallelism, FSDP2 (both orders), run by 2 and
4 processes on the gloo backend over the CPU (tests/ops/distributed_ranks.py is one rank),
against the same model in one process:

- column-wise sharded FP8 layers, the sequence-parallel LayerNorm and FSDP2 do the same
  arithmetic as one process, so their outputs are its outputs bit for bit;
- a row-wise sharded FP8 layer quantizes each rank's K-slice of a token by itself and sums the
  ranks' bf16 partial products: its output is within ``row_wise_bound`` of the exact product;
- each rank keeps its shard of the codes and scales (bytes per rank);
- on the emulated build, each rank's sharded modules, given DTensors whose local shards are
  device tensors, launch velkor's kernels on them. That shows the kernel path survives
  DTensors in every rank; the collectives between ranks run on CPU tensors through gloo here,
  so NCCL on device tensors is left to ``test_on_several_gpus``.
"""

import os
import pathlib
import socket
import subprocess
import sys
import time

import ml_dtypes
import numpy as np
import pytest
import torch
from reference import fp8 as ref_fp8

pytestmark = pytest.mark.distributed

RANKS = pathlib.Path(__file__).with_name("distributed_ranks.py")
LAUNCH_TIMEOUT = 90  # seconds for all ranks of one run, start to end

U32, U_FP8, SUBNORMAL_HALF_STEP, U_BF16 = 2.0**-24, 2.0**-4, 2.0**-10, 2.0**-8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launch(world, out, backend):
    """Runs the ranks to the end and returns what each saw. A rank that fails ends the others
    (they would wait for it in a collective until the process group's timeout), and so does the
    run's own timeout."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               OMP_NUM_THREADS="1")
    port = free_port()
    logs = [out / f"rank{rank}.log" for rank in range(world)]
    ranks = []
    try:
        for rank in range(world):
            with open(logs[rank], "w") as log:
                ranks.append(subprocess.Popen(
                    [sys.executable, str(RANKS), str(rank), str(world), str(port), str(out),
                     backend], env=env, stdout=log, stderr=subprocess.STDOUT))
        deadline = time.monotonic() + LAUNCH_TIMEOUT
        while time.monotonic() < deadline and any(p.poll() is None for p in ranks) \
                and not any(p.poll() for p in ranks):
            time.sleep(0.05)
    finally:
        for process in ranks:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=10)
    codes = [process.returncode for process in ranks]
    if any(codes):
        # the rank that failed by itself (the others were killed: -9), else the first
        rank = next((r for r, code in enumerate(codes) if code > 0),
                    next(r for r, code in enumerate(codes) if code))
        pytest.fail(f"ranks of {world} ended with {codes}; rank {rank}'s log:\n"
                    f"{logs[rank].read_text()[-4000:]}")
    return [torch.load(out / f"rank{rank}.pt", weights_only=False) for rank in range(world)]


@pytest.fixture(scope="module", params=[2, 4], ids=lambda n: f"{n} ranks")
def run(request, tmp_path_factory):
    world = request.param
    emulated = request.config.getoption("--backend") != "cuda" and \
        os.environ.get("VELKOR_BACKEND", "emulated" if not torch.cuda.is_available() else
                       "cuda") == "emulated"
    out = tmp_path_factory.mktemp(f"ranks{world}")
    return world, launch(world, out, "emulated" if emulated else "cpu")


def row_wise_bound(x, w, b, ranks):
    """(exact [M, N], bound [M, N]) in float64 for y = x w^T + b with bf16 x [..., K], w [N, K],
    b [N], the K-slices of x and w on ``ranks`` ranks. The single-process bound of
    test_fp8_linear (quantization, products, float32 accumulation) holds for each slice with
    the whole row's scale, which is at least the slice's; each rank's partial sum is rounded
    to bf16 and the ranks' sums add in bf16, ``ranks`` roundings of at most 2^-8 of the sum of
    magnitudes each (one more for the terms of second order)."""
    xv = x.double().numpy().reshape(-1, x.shape[-1])
    wv = w.double().numpy()
    bias = b.double().numpy()

    def scales(v):
        return np.maximum(np.abs(v).max(axis=1) / 448.0, 1e-6) * (1 + 2.0**-20)
    ex = (U_FP8 + 4 * U32) * np.abs(xv) + SUBNORMAL_HALF_STEP * scales(xv)[:, None]
    ew = (U_FP8 + 4 * U32) * np.abs(wv) + SUBNORMAL_HALF_STEP * scales(wv)[:, None]
    products = ex @ (np.abs(wv) + ew).T + np.abs(xv) @ ew.T
    k = x.shape[-1]
    magnitudes = (np.abs(xv) + ex) @ (np.abs(wv) + ew).T + np.abs(bias)
    accumulation = (k * U32 / (1 - k * U32) + 3 * U32) * magnitudes
    exact = xv @ wv.T + bias
    return exact, products + accumulation + (ranks + 1) * U_BF16 * (magnitudes + products)


def dequantized_rows(v):
    """float64 values of the E4M3FN codes of bf16 rows [M, K] (the independent reference
    quantizer), times their row scales."""
    codes, scales = ref_fp8.quantize_rows(v.contiguous().view(torch.int16).numpy()
                                          .view(np.uint16))
    values = codes.view(ml_dtypes.float8_e4m3fn).astype(np.float64)
    return values * scales.astype(np.float64)[:, None]


def row_wise_sum(x, w, b, ranks):
    """(y [M, N], bound [M, N]) in float64: the exact sum over ``ranks`` K-slices of each
    slice's dequantized product, each rank quantizing its slice of x by itself (w's codes are
    the whole weight's), plus b; and how far the computed result may be from it: float32
    accumulation of each slice, each rank's partial rounded to bf16 (rank 0's with b), the
    ranks' partials added in bf16 in some order (each addition one more rounding, of at most
    the sum of the partials' magnitudes)."""
    xv = x.reshape(-1, x.shape[-1])
    wq = dequantized_rows(w)
    total = np.zeros((xv.shape[0], w.shape[0]))
    partials = np.zeros_like(total)
    accumulation = np.zeros_like(total)
    k = x.shape[-1] // ranks
    for rank, columns in enumerate(torch.arange(x.shape[-1]).chunk(ranks)):
        xq = dequantized_rows(xv[:, columns])
        part = xq @ wq[:, columns.numpy()].T + (b.double().numpy() if rank == 0 else 0.0)
        total += part
        partials += np.abs(part)
        accumulation += (k * U32 / (1 - k * U32) + 3 * U32) * (np.abs(xq) @ np.abs(
            wq[:, columns.numpy()]).T + (np.abs(b.double().numpy()) if rank == 0 else 0.0))
    slack = partials + accumulation
    return total, accumulation + U_BF16 * (slack + (ranks - 1) * slack * (1 + U_BF16))


EXACT = {  # scenario -> the one-process result it equals bit for bit
    "colwise, quantize, then parallelize": "up",
    "colwise, parallelize, then quantize": "up",
    "sequence-parallel norm": "norm",
    "norm over rows split across ranks": "norm",
    "whole layer after the sequence-parallel norm": "up",
    "fsdp, quantize then shard": "block",
    "fsdp, shard then quantize": "block",
}
SAME_AS = {  # scenario -> another it equals bit for bit
    "colwise+rowwise, quantize, then parallelize, inference mode":
        "colwise+rowwise, quantize, then parallelize",
    "colwise+rowwise, parallelize, then quantize, inference mode":
        "colwise+rowwise, parallelize, then quantize",
}
BOUNDED = ["colwise+rowwise, quantize, then parallelize",
           "colwise+rowwise, parallelize, then quantize", "sequence-parallel block"]


@pytest.mark.parametrize("scenario", list(EXACT) + list(SAME_AS) + BOUNDED)
def test_sharded_model_against_one_process(run, scenario):
    world, ranks = run
    for rank, saw in enumerate(ranks):
        reference, (got, _) = saw["reference"], saw["seen"][scenario]
        if scenario in SAME_AS:
            assert torch.equal(got, saw["seen"][SAME_AS[scenario]][0]), (rank, scenario)
            continue
        if scenario in EXACT:
            assert torch.equal(got, reference[EXACT[scenario]]), (rank, scenario)
            continue
        exact, bound = row_wise_bound(reference["hidden"], reference["down weight"],
                                      reference["down bias"], world)
        error = np.abs(got.double().numpy().reshape(exact.shape) - exact)
        assert (error <= bound).all(), (rank, float((error / bound).max()))
        # each rank quantized its own slice of each token, and the bias was added once
        computed, tight = row_wise_sum(reference["hidden"], reference["down weight"],
                                       reference["down bias"], world)
        slip = np.abs(got.double().numpy().reshape(computed.shape) - computed)
        assert (slip <= tight).all(), (rank, float((slip / tight).max()))
        assert torch.equal(got, ranks[0]["seen"][scenario][0]), "ranks disagree"


SHARDED = {  # scenario -> the state tensors each rank holds 1/world of (the rest whole)
    "colwise+rowwise, quantize, then parallelize": {"up.weight", "up.weight_scale", "up.bias",
                                                    "down.weight"},
    "colwise+rowwise, parallelize, then quantize": {"up.weight", "up.weight_scale", "up.bias",
                                                    "down.weight"},
    "fsdp, quantize then shard": "all",
    "fsdp, shard then quantize": "all",
}


@pytest.mark.parametrize("scenario", SHARDED)
def test_each_rank_holds_its_shard_of_the_fp8_state(run, scenario):
    world, ranks = run
    whole = ranks[0]["reference"]["sizes"]
    for saw in ranks:
        held = saw["seen"][scenario][1]
        assert set(held) == set(whole)
        sharded = set(whole) if SHARDED[scenario] == "all" else SHARDED[scenario]
        assert held == {name: size // world if name in sharded else size
                        for name, size in whole.items()}


@pytest.mark.parametrize("style, features", [("ColwiseParallel", "out_features"),
                                             ("RowwiseParallel", "in_features")])
def test_styles_refuse_shards_the_scaled_matmul_cannot_take(run, style, features):
    world, ranks = run
    for saw in ranks:
        assert f"{features} (48) must be a multiple of 16 x {world} ranks" in \
            saw["seen"][f"refused {style}"]


def test_each_rank_launches_the_kernels_on_its_device_shards(run):
    world, ranks = run
    if ranks[0]["kernels"] is None:
        pytest.skip("the launch log exists only in the emulated build")
    for rank, saw in enumerate(ranks):
        for module, (kernels, got, on_cpu) in saw["kernels"].items():
            want = "layernorm_bias" if module == "norm" else "fp8_e4m3fn_rowwise_quant"
            assert len(kernels) == 1 and kernels[0].startswith(want), (rank, module, kernels)
            # the local product of the shards, as the CPU shards give it
            assert torch.equal(got, on_cpu), (rank, module)


@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs two GPUs (NCCL collectives "
                    "on device tensors, the kernels under real sharding)")
def test_on_several_gpus(tmp_path):
    ranks = launch(2, tmp_path, "nccl")
    for saw in ranks:
        for scenario, key in EXACT.items():
            assert torch.equal(saw["seen"][scenario][0].cpu(), saw["reference"][key].cpu())

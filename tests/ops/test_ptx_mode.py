"""The PTX execution mode against the native emulation, bit for bit: every kernel variant of
vornet, ostwick (both outputs) and sarvic run both ways (the g++-compiled body, then nvcc's PTX for compute_89
and compute_90a, interpreted), with the same outputs, the same untouched guards (each module's
`run` checks them), the same launches and the same faults. The whole operator suites also run in
PTX mode (`make test-ptx`, VELKOR_EXECUTE=ptx:<arch>)."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import torch

import test_ostwick as ostwick_suite
import test_sarvic as sarvic_suite
import test_vornet as vornet_suite

ARCHES = ["89", "90a"]
ROOT = pathlib.Path(__file__).resolve().parents[2]

# These tests switch between the modes themselves; a whole run already in PTX mode would make
# the native side interpreted too.
pytestmark = pytest.mark.skipif(os.environ.get("VELKOR_EXECUTE", "native") != "native",
                                reason="compares the native emulation with PTX mode itself")


@pytest.fixture
def modes(emulated):
    """Runs `case(gpu)` natively and in PTX mode for each architecture; returns the results and
    launch logs (kernel, grid, block, shared bytes) of each run."""

    def both(gpu, case, setup=lambda: None):
        results = {}
        for mode, arch in [("native", "90a")] + [("ptx", a) for a in ARCHES]:
            emulated.reset(execute=mode, ptx_arch=arch)
            setup()
            emulated.clear_launches()
            got = case(gpu)
            log = emulated.launches()
            assert all(("ptx_counts" in entry) == (mode == "ptx") for entry in log)
            results[mode, arch] = got, [(e["kernel"], e["grid"], e["block"], e["shared_bytes"]) for e in log]
        native = results["native", "90a"]
        for arch in ARCHES:
            got = results["ptx", arch]
            assert got[1] == native[1], f"compute_{arch}: other launches"
            parts = lambda r: r if isinstance(r, tuple) else (r,)  # noqa: E731
            for a, b in zip(parts(got[0]), parts(native[0]), strict=True):
                np.testing.assert_array_equal(a, b, err_msg=f"compute_{arch}")
        return native[0]

    return both


VORNET = [case for case in vornet_suite.DISPATCH if case[1] * case[2] < 20000]


@pytest.mark.parametrize("sms, rows, cols, kernel, grid", VORNET, ids=[c[3] for c in VORNET])
def test_vornet(gpu, emulated, modes, sms, rows, cols, kernel, grid):
    bits = vornet_suite.random_bits(np.random.default_rng(rows * cols), rows, cols, 0.05)
    codes, scales = modes(gpu, lambda g: vornet_suite.run(g, bits), lambda: emulated.set_multiprocessors(sms))
    vornet_suite.assert_matches_reference(bits, codes, scales)


# One case per kernel, and the warp kernel both ways.
OSTWICK = [case for case in ostwick_suite.DISPATCH
           if (case[0], case[1], case[2]) in {(1, 8, "standard"), (32, 1152, "reload"), (32, 1544, "standard"),
                                               (32, 8192, "standard"), (33, 8, "standard"),
                                               (33, 1152, "standard"), (35, 1152, "reload"),
                                               (33, 1544, "standard"), (62, 2048, "standard"),
                                               (34, 2048, "reload"), (33, 3080, "standard")}]


@pytest.mark.parametrize("rows, cols, function, kernel, grid, block, shared", OSTWICK,
                         ids=[f"M{c[0]}-N{c[1]}-{c[2]}" for c in OSTWICK])
def test_ostwick(gpu, modes, rows, cols, function, kernel, grid, block, shared):
    rng = np.random.default_rng(rows * cols)
    x = ostwick_suite.random_bits(rng, rows, cols, 0.02)
    weight, bias = ostwick_suite.parameters(rng, cols)
    modes(gpu, lambda g: ostwick_suite.run(g, ostwick_suite.FUNCTIONS[function], x, weight, bias))


# (M, N, the most dependent round trips a row of the small-batch kernel may take): its x,
# weight and bias copied into shared memory at once, one round at every N.
WARP_ROUNDS = [(1, 8, 1), (2, 1544, 1), (32, 4096, 1), (2, 4104, 1), (32, 8192, 1)]


@pytest.mark.parametrize("arch", ARCHES)
@pytest.mark.parametrize("rows, cols, bound", WARP_ROUNDS)
def test_ostwick_warp_kernel_round_trips(gpu, emulated, arch, rows, cols, bound):
    """The launch log's rounds for the small-batch LayerNorm, as the PTX of each architecture
    makes them: one a row for every N up to 8192, with the result unchanged."""
    emulated.reset(execute="ptx", ptx_arch=arch)
    rng = np.random.default_rng(cols)
    x = ostwick_suite.activations(rng, rows, cols)
    weight, bias = ostwick_suite.parameters(rng, cols)
    got = ostwick_suite.run(gpu, ostwick_suite.FUNCTIONS["standard"], x, weight, bias)
    [entry] = emulated.launches()
    assert entry["kernel"] == ostwick_suite.WARP
    counts = entry["ptx_counts"]
    assert 1 <= counts["global_rounds_max"] <= bound, counts
    assert counts["global_rounds_mean"] <= counts["global_rounds_max"]
    ostwick_suite.assert_matches_reference(gpu, got, x, weight, bias, ostwick_suite.EPS, ostwick_suite.WARP)


# (kernel name prefix, multiprocessors, M, K): both vornet kernels keep their row in registers
# up to these K, so that every thread loads its x in one round and never waits for memory again.
VORNET_ROUNDS = [
    ("fp8_e4m3fn_rowwise_quant_warp_kernel<", 1, 24, 1024),
    ("fp8_e4m3fn_rowwise_quant_warp_kernel<", 1, 24, 4096),
    ("fp8_e4m3fn_rowwise_quant_small_batch_kernel<", 1, 2, 4096),
    ("fp8_e4m3fn_rowwise_quant_small_batch_kernel<", 1, 2, 16384),
    ("fp8_e4m3fn_rowwise_quant_small_batch_kernel<", 1, 17, 16384),  # rows too long for a warp
    ("fp8_e4m3fn_rowwise_quant_small_batch_kernel<", 1, 2, 32768),  # FC2 input at hidden 8192
]


@pytest.mark.parametrize("arch", ARCHES)
@pytest.mark.parametrize("prefix, sms, rows, cols", VORNET_ROUNDS)
def test_vornet_round_trips(gpu, emulated, arch, prefix, sms, rows, cols):
    """One round of x loads a thread, on the PTX of each architecture, with the result unchanged."""
    emulated.reset(execute="ptx", ptx_arch=arch)
    emulated.set_multiprocessors(sms)
    bits = vornet_suite.random_bits(np.random.default_rng(cols + rows), rows, cols, 0.01)
    codes, scales = vornet_suite.run(gpu, bits)
    [entry] = emulated.launches()
    assert entry["kernel"].startswith(prefix), entry["kernel"]
    counts = entry["ptx_counts"]
    assert counts["global_rounds_max"] == 1, counts
    assert counts["global_load_bytes"] == 2 * rows * cols  # x once: the round holds the whole row
    vornet_suite.assert_matches_reference(bits, codes, scales)


# One case per FP8 kernel; x and the weight with zeros, infinities and NaNs mixed in.
OSTWICK_FP8 = [case for case in ostwick_suite.FP8_DISPATCH
               if (case[0], case[1]) in {(1, 8), (32, 8192), (33, 8), (33, 1152), (33, 1544),
                                         (62, 2048), (33, 3080)}]


@pytest.mark.parametrize("rows, cols", [c[:2] for c in OSTWICK_FP8],
                         ids=[f"M{c[0]}-N{c[1]}" for c in OSTWICK_FP8])
def test_ostwick_fp8(gpu, modes, rows, cols):
    rng = np.random.default_rng(rows * cols + 1)
    x = ostwick_suite.random_bits(rng, rows, cols, 0.02)
    weight, bias = ostwick_suite.parameters(rng, cols)
    weight = ostwick_suite.random_bits(rng, 1, cols, 0.05)[0]
    modes(gpu, lambda g: ostwick_suite.run_fp8(g, x, weight, bias))


SARVIC = [
    # element, tokens, heads, head_dim, qkv_offset (elements): every variant and layout
    ("fp16", 6, 2, 4, 0), ("bf16", 3, 9, 4, 0), ("bf16", 256, 3, 80, 0), ("fp16", 256, 17, 2, 0),
    ("fp16", 3, 33, 64, 0), ("bf16", 1, 1, 192, 8), ("bf16", 255, 1, 64, 2), ("fp16", 2, 3, 66, 0),
]


@pytest.mark.parametrize("element, tokens, heads, head_dim, qkv_offset", SARVIC)
def test_sarvic(gpu, modes, element, tokens, heads, head_dim, qkv_offset):
    problem = sarvic_suite.random_problem(np.random.default_rng(tokens * heads), element, tokens, heads,
                                         head_dim, 4, 0.05)
    modes(gpu, lambda g: sarvic_suite.call(g, problem, qkv_offset=qkv_offset)())


def test_sarvic_position_outside_the_table_faults_alike(gpu, emulated, modes):
    """The device-side assertion comes through __assertfail in PTX mode, with the same error and
    the same slices left unscaled."""
    problem = sarvic_suite.random_problem(np.random.default_rng(5), "bf16", 4, 2, 8, 3, 0.0)
    problem.positions[2] = 3  # one past the table

    def case(g):
        arguments, read = sarvic_suite.prepare(g, problem)
        with pytest.raises(torch.AcceleratorError, match="device-side assert"):
            sarvic_suite.apply(*arguments)
        fault = emulated.last_fault()
        emulated.reset()
        return fault.split(": device-side assertion ")[1].split(" failed")[0], read()

    modes(gpu, case)


def test_counts_in_ptx_mode(gpu, emulated):
    """The launch log's PTX counts: instructions by class, and global traffic that matches the
    bytes the kernel must move."""
    emulated.reset(execute="ptx", ptx_arch="90a")
    emulated.set_multiprocessors(1)
    rows, cols = 24, 64
    bits = vornet_suite.random_bits(np.random.default_rng(1), rows, cols, 0.0)
    vornet_suite.run(gpu, bits)
    [entry] = emulated.launches()
    counts = entry["ptx_counts"]
    assert set(counts) == {"memory", "arithmetic", "conversion", "special_function", "control",
                           "synchronisation", "global_load_bytes", "global_store_bytes",
                           "global_requests", "global_sectors", "global_rounds_max",
                           "global_rounds_total", "global_rounds_mean"}
    assert counts["global_store_bytes"] == rows * cols + 4 * rows  # codes and scales, once
    assert counts["global_load_bytes"] == 2 * rows * cols  # the bf16 input, read once
    assert counts["global_sectors"] * 32 >= counts["global_load_bytes"] + counts["global_store_bytes"]
    assert counts["conversion"] >= rows * cols  # at least one per element


def test_unknown_instruction_stops_the_launch_naming_it(gpu, emulated, tmp_path, monkeypatch):
    """An instruction the interpreter does not know refuses the launch with its kernel and line."""
    source = ROOT / "build" / "ptx" / "vornet.90a.ptx"
    text = source.read_text().replace("abs.bf16x2", "abs.frobnicate.bf16x2")
    (tmp_path / "vornet.90a.ptx").write_text(text)
    monkeypatch.setenv("VELKOR_PTX_DIR", str(tmp_path))
    emulated.reset(execute="ptx", ptx_arch="90a")
    bits = vornet_suite.random_bits(np.random.default_rng(1), 4, 16, 0.0)
    with pytest.raises(RuntimeError, match=r"(?s)PTX mode cannot run kernel fp8_e4m3fn_rowwise_quant_small_batch_kernel"
                                           r"<\d+, \d+>.*line \d+: unknown modifier .frobnicate of abs"):
        vornet_suite.run(gpu, bits)



def test_negative_control_a_truncating_bf16_conversion_fails_the_suite(tmp_path):
    """The PTX suite can fail: with every cvt.rn.bf16.f32 of ostwick's PTX turned into the
    truncating cvt.rz.bf16.f32 (a mis-modelled rounding), its dispatch cases fail in PTX mode."""
    for path in (ROOT / "build" / "ptx").glob("*.90a.ptx"):
        text = path.read_text()
        if path.name.startswith("ostwick."):
            assert "cvt.rn.bf16.f32" in text
            text = text.replace("cvt.rn.bf16.f32", "cvt.rz.bf16.f32")
        (tmp_path / path.name).write_text(text)
    env = {**os.environ, "VELKOR_BACKEND": "emulated", "VELKOR_EXECUTE": "ptx:90a", "VELKOR_PTX_DIR": str(tmp_path)}
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "tests/ops/test_ostwick.py", "-q", "-p", "no:cacheprovider",
         "-k", "each_case_runs and (M1-N8-standard or M33-N8-standard or M33-N1152-standard)"],
        cwd=ROOT, env=env, capture_output=True, text=True)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "3 failed" in result.stdout, result.stdout

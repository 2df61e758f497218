"""The benchmark pipeline (CSV and PNG plots of GB/s against size), the device table, the byte
ledger and the reports that read it, and the SASS side-by-side, run where there is no GPU: the
plots from the emulated build's timings, labelled as such."""

import csv
import itertools
import json
import os
import pathlib
import subprocess
import sys
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
import bandwidth  # noqa: E402
import bandwidth_model  # noqa: E402
import facts  # noqa: E402

OPERATORS = ["vornet", "ostwick", "ostwick-reload", "sarvic", "brantle"]
SHAPES = {"vornet": 2 * 2, "ostwick": 2 * 3, "ostwick-reload": 2 * 3, "sarvic": 2, "brantle": 2}

# The model and the side-by-side read the machine code of the GPUs they describe; a build for
# other architectures (VELKOR_CUDA_ARCHS) has none to read.
BUILD = pathlib.Path(sysconfig.get_paths()["platlib"]) / "velkor" / "build.json"
CUBINS = set(json.loads(BUILD.read_text())["cubins"]) if BUILD.exists() else set()
needs_both_cubins = pytest.mark.skipif(
    not {"sm_89", "sm_90a"} <= CUBINS,
    reason=f"the installed device build holds {sorted(CUBINS)}, not sm_89 and sm_90a")


def test_emulated_timings_give_labelled_csv_and_one_plot_per_operator(tmp_path):
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "bandwidth.py"), "--emulated",
                             "--iterations", "2", "--out", str(tmp_path)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    rows = list(csv.DictReader((tmp_path / "bandwidth.csv").open()))
    assert {(r["operator"], r["implementation"] == "ours") for r in rows} == \
        {(o, mine) for o in OPERATORS for mine in (True, False)}
    for operator, shapes in SHAPES.items():
        assert len({r["shape"] for r in rows if r["operator"] == operator}) == shapes, operator
    assert len(rows) == 2 * sum(SHAPES.values())
    for r in rows:
        assert "emulated build on the CPU" in r["timing"] and "not GPU speed" in r["timing"]
        assert float(r["gb_per_s"]) > 0 and int(r["compulsory_bytes"]) > 0
        # the ledger models GPUs only: no prediction next to CPU timings
        assert r["predicted_gb_per_s_low"] == r["predicted_gb_per_s_high"] == ""
    for operator in OPERATORS:
        png = (tmp_path / f"{operator}.png").read_bytes()
        assert png.startswith(b"\x89PNG\r\n\x1a\n") and len(png) > 10_000, operator
    assert "not GPU speed" in result.stdout


def test_plot_draws_the_dram_peak_of_a_known_device(tmp_path, monkeypatch):
    import matplotlib.pyplot as plt

    rows = [dict(operator="ostwick", implementation=name, compulsory_bytes=size, gb_per_s=gbps,
                 predicted_gb_per_s_low="2000.0" if name == "ours" else "",
                 predicted_gb_per_s_high="3082.0" if name == "ours" else "")
            for name in ("ours", "torch.nn.functional.layer_norm")
            for size, gbps in ((1e6, 900.0), (1e8, 2900.0))]
    drawn, ranges = [], []
    monkeypatch.setattr(plt.Axes, "axhline", lambda self, y, **kw: drawn.append((y, kw["label"])))
    original = plt.Axes.vlines
    monkeypatch.setattr(plt.Axes, "vlines", lambda self, x, low, high, **kw: (
        ranges.append((list(x), list(low), list(high))), original(self, x, low, high, **kw))[1])
    name = "NVIDIA H100 80GB HBM3"
    [path] = bandwidth.plot(rows, tmp_path, name, "CUDA events", facts.find_device(name))
    assert path.read_bytes().startswith(b"\x89PNG")
    assert drawn == [(3350, "DRAM peak 3350 GB/s")]
    assert ranges == [([1e6, 1e8], [2000.0, 2000.0], [3082.0, 3082.0])]  # ours only


@pytest.mark.parametrize("name,capability,multiprocessors,expected", [
    ("NVIDIA H100 80GB HBM3", (9, 0), 132, "H100 SXM"),
    ("NVIDIA H100 80GB HBM3", None, None, "H100 SXM"),
    ("NVIDIA H100 PCIe", (9, 0), 114, "H100 PCIe"),
    ("NVIDIA H100 PCIe", (9, 0), 132, None),  # the name and the properties disagree
    ("NVIDIA H100", (9, 0), 132, None),  # a word of a name is not a name
    ("NVIDIA H100 NVL", (9, 0), 132, None),  # an SXM's properties, another GPU
    ("nvidia l40s", None, None, "L40S"),
    ("NVIDIA L4", (8, 9), 58, "L4"),
    ("NVIDIA GeForce RTX 4090", (8, 9), 128, "RTX 4090"),
    ("NVIDIA A100-SXM4-80GB", (8, 0), 108, None),
])
def test_devices_are_matched_by_full_name_and_properties(name, capability, multiprocessors,
                                                         expected):
    device = facts.find_device(name, capability, multiprocessors)
    assert (device and device.name) == expected


def test_only_a_device_the_ledger_models_gets_its_predictions(tmp_path):
    """An H100 PCIe (2.0 TB/s) is not drawn against the H100 SXM model; the SXM's predictions
    come from the ledger file of the run, scaled by the SXM's own peak."""
    row = dict(module="ostwick", function="layernorm_bias_cuda", M=4096, N=2048, gpu="H100 SXM",
               fraction_of_peak_low=0.5, fraction_of_peak_high=0.75)
    path = tmp_path / "ledger.json"
    path.write_text(json.dumps([row, dict(row, gpu="L40S", fraction_of_peak_low=0.1)]))
    sxm, pcie = facts.find_device("NVIDIA H100 80GB HBM3"), facts.find_device("NVIDIA H100 PCIe")
    assert bandwidth.predictions(sxm, path) == {
        ("ostwick", "layernorm_bias_cuda", 4096, 2048): (1675.0, 2512.5)}
    assert bandwidth.predictions(pcie, tmp_path / "never-read.json") == {}
    assert bandwidth.predictions(None, tmp_path / "never-read.json") == {}


THRESHOLD_PROBE = r"""
import json, sys, torch
import hostgpu, ostwick, sarvic, vornet
d, bf16 = hostgpu.device_tensor, torch.bfloat16
def kernel(module, rows, cols, heads=32, sms=2):
    hostgpu.reset(multiprocessors=sms)
    if module == "vornet":
        vornet.fp8_e4m3fn_rowwise_quant_cuda(d(torch.empty(rows, cols, dtype=torch.uint8)),
                                             d(torch.empty(rows)), d(torch.zeros(rows, cols, dtype=bf16)))
    elif module == "ostwick":
        w = d(torch.ones(cols, dtype=bf16))
        ostwick.layernorm_bias_cuda(d(torch.empty(rows, cols, dtype=bf16)),
                                    d(torch.zeros(rows, cols, dtype=bf16)), w, w, 1e-5)
    else:
        sarvic.sarvic_apply_cuda(d(torch.zeros(1, rows, 3 * heads * cols, dtype=bf16)),
                                 d(torch.zeros(1, rows, 2 * heads, dtype=bf16)),
                                 d(torch.zeros(4, heads, dtype=bf16)),
                                 d(torch.zeros(1, rows, dtype=torch.int64)))
    hostgpu.synchronize()
    [launch] = hostgpu.launches()
    return launch["kernel"]
print(json.dumps([[kernel(*case) for case in pair] for pair in json.loads(sys.argv[1])]))
"""


def test_dispatch_thresholds_are_where_the_build_changes_kernel():
    """bench/facts.py's copies of the dispatch thresholds: the emulated build takes one kernel
    on one side of each and another on the other side."""
    per_sm = facts.VORNET_SMALL_BATCH_ROWS_PER_SM
    small, tokens = facts.OSTWICK_SMALL_BATCH_ROWS, facts.SARVIC_HALFWARP_TOKENS
    pairs = [
        [("vornet", 2 * per_sm - 1, 1024), ("vornet", 2 * per_sm, 1024)],  # on 2 SMs
        [("ostwick", small, 1024), ("ostwick", small + 1, 1024)],
        [("sarvic", tokens - 1, 80, 1), ("sarvic", tokens, 80, 1)],
        [("sarvic", 1, facts.SARVIC_VEC16_HEAD_DIM + 8), ("sarvic", 1, facts.SARVIC_VEC16_HEAD_DIM)],
    ]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "build" / "emulated"),
                                                       str(ROOT / "python")]))
    result = subprocess.run([sys.executable, "-c", THRESHOLD_PROBE, json.dumps(pairs)], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    for (below, above), pair in zip(json.loads(result.stdout), pairs):
        assert below != above, pair
    variants = [facts.sarvic_variant(t, D) for t, D in ((tokens - 1, 80), (tokens, 80), (1, 64))]
    assert variants == ["basic", "halfwarp", "vec16"]


@pytest.fixture(scope="module")
def model_run(tmp_path_factory):
    """One run of the model: (its printed table, the ledger file it wrote)."""
    path = tmp_path_factory.mktemp("ledger") / "ledger.json"
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "bandwidth_model.py"),
                             "--json-out", str(path)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    return result.stdout, path


@needs_both_cubins
def test_bandwidth_model_prints_both_devices_and_labels_itself(model_run):
    printed, _ = model_run
    assert "a model, not a measurement" in printed
    for expected in ("H100 SXM: sm_90a, DRAM peak 3350 GB/s (ceiling 92%), 132 SMs, effective L2 25-50 MB",
                     "L40S: sm_89, DRAM peak 864 GB/s (ceiling 92%), 142 SMs, effective L2 48-96 MB",
                     "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>",
                     "fp8_e4m3fn_rowwise_quant_warp_kernel<8, 16, 128>", "sarvic_apply_bf16_vec16_kernel",
                     "sarvic_apply_bf16_halfwarp_kernel", "1 rnd, floor 1.50-2.00 us", "2 rnd, floor 2.00-3.00 us",
                     "launch overhead"):
        assert expected in printed


@needs_both_cubins
def test_ledger_reads_each_byte_once_and_keeps_enough_in_flight(model_run):
    """What the kernels are built for, as the model sees them: every kernel of vornet, of both
    LayerNorm entries and of sarvic moves at most 10 % more DRAM bytes than it must at the small
    end of the L2 (the reload-x kernels by capping their rows in flight), and every launch of at
    least 16 rows per multiprocessor keeps enough bytes in flight at 650 ns. A launch too small
    to stream has a floor from its round trips as the PTX interpreter counts them (and so does
    every launch of at most PTX_ROUNDS_MAX_ROWS rows): vornet's one (the row in registers), the
    LayerNorm warp kernel's at most three for every N up to 8192 (under 3 us at 650 ns on both
    GPUs), sarvic's two at least (the position, then the table entry at it); larger small
    launches counted at the probe's rows. And no vornet call is modelled more than 1 % slower
    than a call with more rows of the same K: the dispatch threshold leaves no cliff (the
    model puts M = 659 at 0.3 % over M = 660 on the H100 at K = 2048, on either side of it)."""
    rows = json.loads(model_run[1].read_text())
    multiprocessors = {"H100 SXM": 132, "L40S": 142}
    fields = {"kernel", "M", "gpu", "compulsory_bytes", "dram_bytes_low", "dram_bytes_high",
              "fraction_of_peak_low", "fraction_of_peak_high"}
    assert all(fields <= set(r) and ("K" in r) + ("N" in r) + ("D" in r) == 1 for r in rows)
    assert {r["gpu"] for r in rows} == set(multiprocessors)
    assert {r["module"] for r in rows} == {"vornet", "ostwick", "sarvic"}
    assert {r.get("K") for r in rows if r["module"] == "vornet"} == {1024, 2048, 4096, 8192, 16384}
    assert {r["kernel"] for r in rows if r["module"] == "sarvic"} == {
        f"sarvic_apply_bf16_{v}kernel" for v in ("", "halfwarp_", "vec16_")}
    for r in rows:
        assert r["dram_bytes_high"] <= 1.10 * r["compulsory_bytes"], r
        if r["module"] == "vornet":  # the input once, from the emulator's counts
            assert r["loaded_bytes"] == 2 * r["M"] * r["K"], r
        if r["M"] >= 16 * multiprocessors[r["gpu"]]:
            assert r["meets_little_at_650ns"] and r["latency_floor_us"] is None, r
            assert 0 < r["fraction_of_peak_low"] <= r["fraction_of_peak_high"] <= 0.92, r
        if r["M"] == 1:
            assert r["latency_floor_us"] is not None and r["fraction_of_peak_low"] is None, r
        if r["M"] > bandwidth_model.PTX_ROUNDS_MAX_ROWS and r["fraction_of_peak_low"] is not None:
            assert r["latency_floor_us"] is None and r["rounds"] is None, r
        else:  # counted at its own M, or, too small to stream, at the probe's rows
            floor = r["latency_floor_by_latency_us"]
            assert r["latency_floor_us"] == [floor["500"], floor["1000"]], r
            assert floor["500"] < floor["650"] < floor["800"] < floor["1000"], r
            if r["module"] == "vornet":  # the row in registers: x in one round
                assert r["rounds"] == 1, r
            if r["module"] == "sarvic":  # at least the position, then the table entry at it
                assert r["rounds"] >= 2, r
            # the floor takes the machine code's count, the PTX's beside it, marked where they differ
            assert r["sass_rounds"] is not None and r["rounds"] == r["sass_rounds"], r
            assert r["rounds_differ"] == (r["sass_rounds"] != r["ptx_rounds"]), r
            assert floor["650"] == round((r["rounds"] * 650 + bandwidth_model.LAUNCH_OVERHEAD_NS) / 1e3, 3), r
            overheads = r["latency_floor_by_overhead_us"]
            assert [float(o) for o in overheads] == list(bandwidth_model.LAUNCH_OVERHEADS_NS), r
            assert overheads[str(bandwidth_model.LAUNCH_OVERHEAD_NS)] == floor["650"], r
            assert all(round(overheads[str(o)] - overheads["500"], 3) == round((o - 500) / 1e3, 3)
                       for o in bandwidth_model.LAUNCH_OVERHEADS_NS), r
            if r["module"] == "ostwick" and r["M"] <= facts.OSTWICK_SMALL_BATCH_ROWS:
                assert r["kernel"] == ("layernorm_bias_fp8_rowwise_vec8_warp_kernel<32>"
                                       if r["function"] == FUSED else
                                       "layernorm_bias_bf16_vec8_warp_kernel<32>"), r
                # the PTX issues every x chunk of a lane at once: at most three rounds a row
                assert 1 <= r["ptx_rounds"] <= 3, r
    warp = {(r["gpu"], r["N"]) for r in rows if r["kernel"] == "layernorm_bias_bf16_vec8_warp_kernel<32>"}
    assert warp == {(g, n) for g in multiprocessors for n in bandwidth_model.OSTWICK_N}
    for gpu in multiprocessors:
        for k in {r["K"] for r in rows if r["module"] == "vornet"}:
            calls = sorted((r["M"], bandwidth_model.modelled_ns(r)) for r in rows
                           if r["module"] == "vornet" and r["gpu"] == gpu and r["K"] == k)
            for end in (0, 1):  # the fast and the slow end of the model
                for (m, t), (more, t_more) in itertools.combinations(calls, 2):
                    assert t[end] <= t_more[end] * 1.01, (gpu, k, m, t, more, t_more)


@needs_both_cubins
def test_ledger_prints_the_decode_table_and_the_overhead_sweep(model_run):
    printed, path = model_run
    rows = json.loads(path.read_text())
    assert "DECODE LAUNCHES (M <= 32)" in printed
    assert "| kernel | entry | N, K or D | rounds (SASS) | floor at 0.5 us | floor at 1 us | " \
           "floor at 2 us | floor at 4 us |" in printed
    decode = [r for r in rows if r["M"] <= bandwidth_model.DECODE_ROWS and r["rounds"] is not None]
    assert decode
    for line in bandwidth_model.decode_table(rows)[2:]:
        assert line in printed
        assert line.endswith("| **yes** |") == any(
            r["rounds_differ"] for r in decode if f"`{r['kernel']}` | {bandwidth_model._entry(r)} | "
            f"{bandwidth_model.width(r)} |" in line), line
    assert "the fused launch is modelled faster at every overhead of the sweep" in printed or \
        "the order flips for" in printed


@needs_both_cubins
def test_documented_ledger_figures_are_the_ledgers(model_run):
    """docs/performance.md's marked sections are what the ledger writes (regenerate them with
    bench/bandwidth_model.py --doc docs/performance.md)."""
    _, path = model_run
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "bandwidth_model.py"), "--ledger",
                             str(path), "--doc", str(ROOT / "docs" / "performance.md"), "--check"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


def test_latency_probe_builds_and_measures_only_on_a_gpu():
    """bench/latency_probe.cu (pointer chase, graph of empty kernels) compiles here; the probe
    itself refuses without a device, and its driver says what it did not measure."""
    import latency_probe

    try:
        latency_probe.nvcc()
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "latency_probe.py")],
                            capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stderr
    assert "latency probe built: build/latency-probe/latency_probe" in result.stdout
    if not latency_probe.gpu_available():
        assert "nothing measured, no GPU" in result.stdout
        probe = subprocess.run([str(latency_probe.BINARY)], capture_output=True, text=True, timeout=60)
        assert (probe.returncode, probe.stderr.strip()) == (latency_probe.NO_DEVICE, "no CUDA device")


@needs_both_cubins
def test_measured_latency_and_launch_gap_feed_the_decode_floors(model_run, tmp_path):
    """What make gpu-check measures goes to the ledger: the decode floors of the GPU measured,
    at its DRAM latency and launch gap, from the ledger's SASS rounds."""
    _, path = model_run
    measured = tmp_path / "latency.json"
    measured.write_text(json.dumps({"device": "NVIDIA H100 80GB HBM3", "dram_latency_ns": 700.0,
                                    "graph_launch_gap_ns": 900.0, "eager_launch_gap_ns": 3000.0}))
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "bandwidth_model.py"), "--ledger",
                             str(path), "--measured", str(measured)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("DECODE FLOORS AT THE MEASURED LATENCY AND LAUNCH GAP")[1].splitlines()
    table = [line.strip() for line in lines if line.strip().startswith("| H100 |") or
             line.strip().startswith("| L40S |")]
    assert table and all(line.startswith("| H100 |") for line in table)
    rows = [r for r in json.loads(path.read_text()) if r["gpu"] == "H100 SXM" and r["M"] <= 32
            and r["rounds"] is not None]
    for r in rows:
        expected = (f"`{r['kernel']}` | {bandwidth_model._entry(r)} | {bandwidth_model.width(r)} | "
                    f"{r['rounds']} | {(r['rounds'] * 700 + 900) / 1e3:.2f} us | "
                    f"{(r['rounds'] * 700 + 3000) / 1e3:.2f} us |")
        assert any(expected in line for line in table), expected


@needs_both_cubins
def test_ostwick_bench_reports_occupancy_and_bytes_from_the_ledger_file(model_run):
    _, path = model_run
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "ostwick_bench.py"),
                             "--ledger", str(path)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    rows = json.loads(path.read_text())
    lines = result.stdout.splitlines()
    assert "spills or stack: none" in lines
    for r in rows:
        if r["module"] == "ostwick" and r["M"] == 65536 and r["function"] != FUSED:
            # each printed as the ledger has it (the fused entry: layernorm_fp8_bench's)
            entry = "reload" if "reload" in r["function"] else "std"
            ratio = f"{r['loaded_bytes'] / r['compulsory_bytes']:7.2f}"
            assert any(line.split()[:5] == [r["gpu"].split()[0], r["kernel"], entry, "65536",
                                            str(r["N"])] and ratio in line for line in lines), r
    assert "no GPU" in result.stdout


FUSED = "layernorm_bias_fp8_rowwise_cuda"


@needs_both_cubins
def test_ledger_fused_entry_moves_its_compulsory_bytes_and_beats_the_pair(model_run):
    """LayerNorm straight to FP8, as the model sees it: every dispatch case on both GPUs, x
    loaded once (the emulator's counts: the row, plus weight and bias per row), a modelled
    speed-up over the pair it replaces (the standard entry, then vornet) at both ends of the
    model, and from 16 rows per multiprocessor on at most 5 % more DRAM bytes than it must and
    less than half the pair's."""
    rows = json.loads(model_run[1].read_text())
    multiprocessors = {"H100 SXM": 132, "L40S": 142}
    fused = [r for r in rows if r["function"] == FUSED]
    assert {(r["gpu"], r["N"]) for r in fused} == {
        (gpu, n) for gpu in multiprocessors for n in (1024, 1152, 1536, 2048, 3072, 4096, 8192)}
    for r in fused:
        m, n = r["M"], r["N"]
        assert r["compulsory_bytes"] == facts.compulsory_bytes("ostwick_fp8", m, n) == \
            3 * m * n + 4 * m + 4 * n, r
        assert r["loaded_bytes"] <= 2 * m * n + m * 4 * n, r  # x once; weight, bias per row
        assert r["pipeline_kernels"][1].startswith("fp8_e4m3fn_rowwise_quant"), r
        assert 1 < r["pipeline_speedup"][0] <= r["pipeline_speedup"][1], r
        if m <= bandwidth_model.DECODE_ROWS:  # the gain at every launch overhead of the sweep
            by_overhead = r["pipeline_speedup_by_overhead"]
            assert [float(o) for o in by_overhead] == list(bandwidth_model.LAUNCH_OVERHEADS_NS), r
            assert by_overhead[str(bandwidth_model.LAUNCH_OVERHEAD_NS)] == r["pipeline_speedup"], r
        if m >= 16 * multiprocessors[r["gpu"]]:
            assert r["dram_bytes_high"] <= 1.05 * r["compulsory_bytes"], r
            assert r["pipeline_dram_bytes_high"] > 2 * r["dram_bytes_high"], r


@needs_both_cubins
def test_layernorm_fp8_bench_reports_the_fused_kernels_and_times_or_says_why_not(model_run):
    _, path = model_run
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "layernorm_fp8_bench.py"),
                             "--ledger", str(path)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    rows = [r for r in json.loads(path.read_text()) if r["function"] == FUSED]
    for r in rows:
        if r["M"] == 65536:
            assert any(line.split()[:4] == [r["gpu"].split()[0], r["kernel"], "65536", str(r["N"])]
                       for line in result.stdout.splitlines()), r
    assert "missing from the report" not in result.stdout
    assert ("no GPU (torch.cuda.is_available() is False)" in result.stdout) != (
        "measured on" in result.stdout)


@needs_both_cubins
def test_sass_side_by_side_prints_our_kernels_next_to_pytorchs():
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "sass.py")],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    ours = [line for line in lines if line.strip().startswith("ours")]
    assert len(ours) == 16 and all("LDG.E.128.CONSTANT" in line or "LDGSTS.E.BYPASS.128" in line
                                   for line in ours)
    assert any(line.strip().startswith("PyTorch") for line in lines), result.stdout


def _code(lines):
    """Instructions at addresses 0x10 apart from (opcode, operands) pairs."""
    import sass

    return [sass.Instruction(16 * n, "", opcode, tuple(operands)) for n, (opcode, operands) in enumerate(lines)]


def _filler(count):
    return [("FFMA", ("R1", "R2", "R3", "R4"))] * count


def test_instructions_per_element_counts_a_row_loop_once_per_row_share():
    """A row loop around an unrolled pass whose back edges overlap (two BRAs to different
    targets) is one loop: its instructions over the elements it stores. Set-up and a peeled load
    outside it do not count; an unrolled pass outside loops does."""
    import sass

    row_loop = _code(_filler(4) + [("LDG.E.128.CONSTANT", ("R4", "[R2.64]"))] + _filler(3)
                     + [("LDG.E.128.CONSTANT", ("R8", "[R2.64+0x10]"))] + _filler(50)
                     + [("STG.E.128", ("[R6.64]", "R8")), ("STG.E.128", ("[R6.64+0x10]", "R8"))]
                     + _filler(20) + [("BRA", ("0x50",))] + _filler(18) + [("BRA", ("0x40",)),
                                                                            ("EXIT", ())])
    # from 0x40 (instruction 4) to the second BRA (instruction 100): 97 instructions, 16
    # elements stored (32 one-byte codes)
    assert sass.instructions_per_element(row_loop) == 97 / 16
    assert sass.instructions_per_element(row_loop, out_bytes=1) == 97 / 32
    # an unrolled first pass of 8 chunks before a loop that stores 8 elements an iteration
    unrolled = _code([("LDG.E.128.CONSTANT", (f"R{4 * k}", "[R2.64]")) for k in range(8)] + _filler(56)
                     + [("STG.E.128", ("[R6.64]", "R8"))] + _filler(14) + [("BRA", ("0x400",)), ("EXIT", ())])
    assert sass.instructions_per_element(unrolled) == 16 / 8 + 65 / 64
    assert sass.instructions_per_element(unrolled, loops=False) == 65 / 64
    # a loading pass, then two versions of the output pass: the pass and the costlier version
    versions = _code([("LDG.E.64.CONSTANT", ("R4", "[R2.64]"))] + _filler(11) + [("BRA", ("0x0",))]
                     + [("LDG.E.64.CONSTANT", ("R4", "[R2.64]")), ("STG.E.64", ("[R6.64]", "R4"))]
                     + _filler(6) + [("BRA", ("0xd0",))]
                     + [("LDG.E.64.CONSTANT", ("R4", "[R2.64]")), ("STG.E.64", ("[R6.64]", "R4"))]
                     + _filler(10) + [("BRA", ("0x160",)), ("EXIT", ())])
    assert sass.instructions_per_element(versions) == 13 / 4 + 13 / 4

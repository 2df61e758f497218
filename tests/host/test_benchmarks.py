"""The benchmark pipeline (CSV and PNG plots of GB/s against size), the byte ledger and the
SASS side-by-side, run where there is no GPU: the plots from the emulated build's timings,
labelled as such."""

import csv
import json
import pathlib
import subprocess
import sys
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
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
    sys.path.insert(0, str(ROOT / "bench"))
    import bandwidth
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
    [path] = bandwidth.plot(rows, tmp_path, "NVIDIA H100 80GB HBM3", "CUDA events")
    assert path.read_bytes().startswith(b"\x89PNG")
    assert drawn == [(3350, "DRAM peak 3350 GB/s")]
    assert ranges == [([1e6, 1e8], [2000.0, 2000.0], [3082.0, 3082.0])]  # ours only
    assert bandwidth.peak_of("NVIDIA L40S") == 864


@needs_both_cubins
def test_bandwidth_model_prints_both_devices_and_labels_itself():
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "bandwidth_model.py")],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "a model, not a measurement" in result.stdout
    for expected in ("H100 SXM: sm_90a, DRAM peak 3350 GB/s (ceiling 92%), 132 SMs, effective L2 25-50 MB",
                     "L40S: sm_89, DRAM peak 864 GB/s (ceiling 92%), 142 SMs, effective L2 48-96 MB",
                     "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>",
                     "fp8_e4m3fn_rowwise_quant_warp_kernel<8, 16>", "floor 0.5-1.0 us"):
        assert expected in result.stdout


def ledger():
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "bandwidth_model.py"), "--json"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@needs_both_cubins
def test_ledger_reads_each_byte_once_and_keeps_enough_in_flight():
    """What the kernels are built for, as the model sees them: every kernel of vornet and of
    both LayerNorm entries moves at most 10 % more DRAM bytes than it must at the small end of
    the L2 (the reload-x kernels by capping their rows in flight), and every launch of at least
    16 rows per multiprocessor keeps enough bytes in flight at 650 ns."""
    rows = ledger()
    multiprocessors = {"H100 SXM": 132, "L40S": 142}
    fields = {"kernel", "M", "gpu", "compulsory_bytes", "dram_bytes_low", "dram_bytes_high",
              "fraction_of_peak_low", "fraction_of_peak_high"}
    assert all(fields <= set(r) and ("K" in r) != ("N" in r) for r in rows)
    assert {r["gpu"] for r in rows} == set(multiprocessors)
    assert {r.get("K") for r in rows if r["module"] == "vornet"} == {1024, 2048, 4096, 8192, 16384}
    for r in rows:
        assert r["dram_bytes_high"] <= 1.10 * r["compulsory_bytes"], r
        if r["module"] == "vornet":  # the input once, from the emulator's counts
            assert r["loaded_bytes"] == 2 * r["M"] * r["K"], r
        if r["M"] >= 16 * multiprocessors[r["gpu"]]:
            assert r["meets_little_at_650ns"] and r["latency_floor_us"] is None, r
            assert 0 < r["fraction_of_peak_low"] <= r["fraction_of_peak_high"] <= 0.92, r
        if r["M"] == 1:
            assert r["latency_floor_us"] is not None and r["fraction_of_peak_low"] is None, r


@needs_both_cubins
def test_sass_side_by_side_prints_our_kernels_next_to_pytorchs():
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "sass.py")],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    ours = [line for line in lines if line.strip().startswith("ours")]
    assert len(ours) == 16 and all("LDG.E.128.CONSTANT" in line for line in ours)
    assert any(line.strip().startswith("PyTorch") for line in lines), result.stdout

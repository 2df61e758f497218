"""The benchmark pipeline (CSV and PNG plots of GB/s against size) and the bandwidth model,
run where there is no GPU: the plots from the emulated build's timings, labelled as such."""

import csv
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
OPERATORS = ["vornet", "ostwick", "sarvic", "brantle"]


def test_emulated_timings_give_labelled_csv_and_one_plot_per_operator(tmp_path):
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "bandwidth.py"), "--emulated",
                             "--iterations", "2", "--out", str(tmp_path)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    rows = list(csv.DictReader((tmp_path / "bandwidth.csv").open()))
    assert {(r["operator"], r["implementation"] == "ours") for r in rows} == \
        {(o, mine) for o in OPERATORS for mine in (True, False)}
    assert len(rows) == len(OPERATORS) * 2 * 2  # two sizes each
    for r in rows:
        assert "emulated build on the CPU" in r["timing"] and "not GPU speed" in r["timing"]
        assert float(r["gb_per_s"]) > 0 and int(r["compulsory_bytes"]) > 0
    for operator in OPERATORS:
        png = (tmp_path / f"{operator}.png").read_bytes()
        assert png.startswith(b"\x89PNG\r\n\x1a\n") and len(png) > 10_000, operator
    assert "not GPU speed" in result.stdout


def test_plot_draws_the_dram_peak_of_a_known_device(tmp_path, monkeypatch):
    sys.path.insert(0, str(ROOT / "bench"))
    import bandwidth
    import matplotlib.pyplot as plt

    rows = [dict(operator="ostwick", implementation=name, compulsory_bytes=size, gb_per_s=gbps)
            for name in ("ours", "torch.nn.functional.layer_norm")
            for size, gbps in ((1e6, 900.0), (1e8, 2900.0))]
    drawn = []
    monkeypatch.setattr(plt.Axes, "axhline", lambda self, y, **kw: drawn.append((y, kw["label"])))
    [path] = bandwidth.plot(rows, tmp_path, "NVIDIA H100 80GB HBM3", "CUDA events")
    assert path.read_bytes().startswith(b"\x89PNG")
    assert drawn == [(3350, "DRAM peak 3350 GB/s")]
    assert bandwidth.peak_of("NVIDIA L40S") == 864


def test_bandwidth_model_prints_both_devices_and_labels_itself():
    result = subprocess.run([sys.executable, str(ROOT / "bench" / "bandwidth_model.py")],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "a model, not a measurement" in result.stdout
    for expected in ("H100 SXM: sm_90a, DRAM peak 3350 GB/s, 132 SMs, assumed load latency",
                     "L40S: sm_89, DRAM peak 864 GB/s, 142 SMs, assumed load latency",
                     "layernorm_bias_bf16_vec8_rows4_kernel<2048>", "sarvic_apply_bf16_vec16_kernel",
                     "fp8_e4m3fn_rowwise_quant_warp_kernel<8, 16>"):
        assert expected in result.stdout

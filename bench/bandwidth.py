"""GB/s against size for every operator next to its PyTorch counterpart, written as CSV and as
one PNG plot per operator with the device's DRAM peak drawn in.

    .venv/bin/python bench/bandwidth.py [--out build/bench] [--iterations 50]
    .venv/bin/python bench/bandwidth.py --emulated     # no GPU: the emulated build on the CPU

GB/s is the operator's compulsory bytes (every input read once, every output written once)
over the time of one call. On a GPU both sides are timed with CUDA events. With --emulated the
operators run on the emulated build and the counterparts on PyTorch's CPU backend, timed by the
wall clock: those figures exercise this script and its plots and say nothing about GPU speed;
every row and every plot says so.
"""

import argparse
import csv
import dataclasses
import pathlib
import sys
import time

import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from measure import cuda_seconds  # noqa: E402

# DRAM bandwidth by device name (the first key contained in torch's name), GB/s
PEAKS = {"H100 SXM": 3350, "H100 80GB HBM3": 3350, "H100 PCIe": 2000, "H100": 3350,
         "L40S": 864, "RTX 4090": 1008, "L4": 300}
EMULATED_LABEL = "emulated build on the CPU (wall clock): not GPU speed"


@dataclasses.dataclass
class Case:
    operator: str
    counterpart: str
    shape: str
    compulsory: int  # bytes
    ours: object  # callable
    theirs: object


class Backend:
    """Where tensors live and how calls are timed."""

    def __init__(self, emulated, iterations):
        self.emulated, self.iterations = emulated, iterations
        if emulated:
            sys.path.insert(0, str(ROOT / "build" / "emulated"))
            import hostgpu

            self.hostgpu = hostgpu
            hostgpu.reset()
            self.device_name, self.timing = "the CPU (no GPU)", EMULATED_LABEL
        else:
            self.device_name, self.timing = torch.cuda.get_device_name(), "CUDA events"

    def tensor(self, values):
        """(what the operator gets, what the counterpart gets) for a CPU tensor."""
        if self.emulated:
            return self.hostgpu.device_tensor(values), values
        on_gpu = values.cuda()
        return on_gpu, on_gpu

    def seconds(self, call):
        if not self.emulated:
            return cuda_seconds(call, self.iterations)
        call()
        start = time.perf_counter()
        repeats = max(1, self.iterations // 10)
        for _ in range(repeats):
            call()
        if hasattr(self, "hostgpu"):
            self.hostgpu.synchronize()
        return (time.perf_counter() - start) / repeats


def fp8_counterpart(x, codes, scales):
    amax = x.abs().amax(dim=1).float()
    scales.copy_((amax / 448.0).clamp_min(1e-6))
    y = (x.float() / scales[:, None]).clamp(-448.0, 448.0)
    codes.copy_(y.to(torch.float8_e4m3fn).view(torch.uint8))


def sarvic_counterpart(qkv, tok, table, positions):
    B, S, C = qkv.shape
    H = table.shape[1]
    D = C // 3 // H
    factors = torch.tanh(tok).view(B, S, 2, H) + table[positions].unsqueeze(2)
    heads = qkv.view(B, S, 3, H, D)
    heads[:, :, 0].mul_(factors[:, :, 0, :, None])
    heads[:, :, 2].mul_(factors[:, :, 1, :, None])


def cases(backend, rows_list):
    """Each operator over growing row (token) counts, at a typical width."""
    import brantle
    import ostwick
    import sarvic
    import vornet

    bf16 = torch.bfloat16
    for rows in rows_list:
        K = 4096
        x = backend.tensor(torch.randn(rows, K).to(bf16))
        codes = backend.tensor(torch.zeros(rows, K, dtype=torch.uint8))
        scales = backend.tensor(torch.zeros(rows))
        yield Case("vornet", "eager amax + divide + to(float8_e4m3fn)", f"{rows}x{K}",
                   rows * K * 3 + rows * 4,
                   lambda c=codes, s=scales, x=x: vornet.fp8_e4m3fn_rowwise_quant_cuda(c[0], s[0], x[0]),
                   lambda c=codes, s=scales, x=x: fp8_counterpart(x[1], c[1], s[1]))

        N = 2048
        x = backend.tensor(torch.randn(rows, N).to(bf16))
        w, b = (backend.tensor(torch.randn(N).to(bf16)) for _ in range(2))
        out = backend.tensor(torch.empty(rows, N, dtype=bf16))
        yield Case("ostwick", "torch.nn.functional.layer_norm", f"{rows}x{N}",
                   2 * rows * N * 2 + 2 * N * 2,
                   lambda o=out, x=x, w=w, b=b: ostwick.layernorm_bias_cuda(o[0], x[0], w[0], b[0], 1e-5),
                   lambda x=x, w=w, b=b: torch.nn.functional.layer_norm(x[1], (N,), w[1], b[1], 1e-5))

        H, D = 32, 128
        qkv = backend.tensor(torch.randn(1, rows, 3 * H * D).to(bf16))
        tok = backend.tensor(torch.randn(1, rows, 2 * H).to(bf16))
        table = backend.tensor(torch.randn(4096, H).to(bf16))
        positions = backend.tensor(torch.randint(0, 4096, (1, rows)))
        yield Case("sarvic", "eager gather + tanh + add + two mul_", f"{rows} tokens, {H}x{D}",
                   4 * rows * H * D * 2 + rows * 2 * H * 2 + rows * 8 + rows * H * 2,
                   lambda q=qkv, t=tok, a=table, p=positions: sarvic.sarvic_apply_cuda(q[0], t[0], a[0], p[0]),
                   lambda q=qkv, t=tok, a=table, p=positions: sarvic_counterpart(q[1], t[1], a[1], p[1]))

        IN, OUT = 1024, 1024
        x = backend.tensor(torch.randn(rows, IN).to(bf16))
        w = backend.tensor(torch.randn(OUT, IN).to(bf16))
        b = backend.tensor(torch.randn(OUT).to(bf16))
        residual = backend.tensor(torch.randn(rows, OUT).to(bf16))
        out = backend.tensor(torch.empty(rows, OUT, dtype=bf16))
        yield Case("brantle", "torch.addmm + add_", f"{rows}x{IN} -> {OUT}",
                   (rows * IN + OUT * IN + OUT + 2 * rows * OUT) * 2,
                   lambda o=out, x=x, w=w, b=b, r=residual:
                       brantle.fused_linear_bias_residual_cuda(o[0], x[0], w[0], b[0], r[0]),
                   lambda o=out, x=x, w=w, b=b, r=residual:
                       torch.addmm(b[1], x[1], w[1].t(), out=o[1]).add_(r[1]))


def peak_of(device_name):
    for key, value in PEAKS.items():
        if key in device_name:
            return value
    return None


def measure(backend, rows_list):
    rows = []
    for case in cases(backend, rows_list):
        for implementation, call in (("ours", case.ours), (case.counterpart, case.theirs)):
            seconds = backend.seconds(call)
            rows.append(dict(operator=case.operator, implementation=implementation,
                             shape=case.shape, compulsory_bytes=case.compulsory,
                             seconds=f"{seconds:.9f}",
                             gb_per_s=f"{case.compulsory / seconds / 1e9:.3f}",
                             device=backend.device_name, timing=backend.timing))
    return rows


def write_csv(rows, path):
    with path.open("w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)


def plot(rows, folder, device_name, timing):
    """One PNG per operator: GB/s against compulsory bytes, ours and the counterpart, and the
    device's DRAM peak where it is known."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    peak = peak_of(device_name)
    written = []
    for operator in dict.fromkeys(r["operator"] for r in rows):
        mine = [r for r in rows if r["operator"] == operator]
        figure, axes = plt.subplots(figsize=(7, 4.5))
        for implementation in dict.fromkeys(r["implementation"] for r in mine):
            series = [r for r in mine if r["implementation"] == implementation]
            axes.plot([r["compulsory_bytes"] for r in series],
                      [float(r["gb_per_s"]) for r in series], marker="o",
                      label=f"{operator}" if implementation == "ours" else implementation)
        if peak is not None:
            axes.axhline(peak, color="black", linestyle="--", label=f"DRAM peak {peak} GB/s")
        axes.set_xscale("log")
        axes.set_xlabel("compulsory bytes per call")
        axes.set_ylabel("GB/s (compulsory bytes / time)")
        title = f"{operator} on {device_name}"
        if timing == EMULATED_LABEL:
            title += f"\n{EMULATED_LABEL}"
        axes.set_title(title)
        axes.legend()
        axes.grid(True, which="both", alpha=0.3)
        path = folder / f"{operator}.png"
        figure.tight_layout()
        figure.savefig(path, dpi=100)
        plt.close(figure)
        written.append(path)
    return written


def print_model():
    """The bandwidth model first: what each kernel's bytes in flight allow."""
    import bandwidth_model

    try:
        bandwidth_model.main([])
    except SystemExit as reason:  # no device build here
        print(f"bandwidth model not printed: {reason}")
    print()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "build" / "bench")
    parser.add_argument("--iterations", type=int, default=50)
    parser.add_argument("--emulated", action="store_true",
                        help="time the emulated build on the CPU (exercises the pipeline only)")
    options = parser.parse_args(argv)
    print_model()
    if not options.emulated and not torch.cuda.is_available():
        print("no GPU (torch.cuda.is_available() is False): nothing measured; "
              "--emulated exercises the script on the emulated build")
        return 0
    backend = Backend(options.emulated, options.iterations)
    rows_list = [8, 32] if options.emulated else [64, 256, 1024, 4096, 16384]
    rows = measure(backend, rows_list)
    options.out.mkdir(parents=True, exist_ok=True)
    csv_path = options.out / "bandwidth.csv"
    write_csv(rows, csv_path)
    plots = plot(rows, options.out, backend.device_name, backend.timing)
    print(f"{'operator':8} {'implementation':42} {'shape':28} {'GB/s':>9}   ({backend.timing})")
    for r in rows:
        print(f"{r['operator']:8} {r['implementation']:42} {r['shape']:28} {r['gb_per_s']:>9}")
    print(f"wrote {csv_path} and {', '.join(str(p) for p in plots)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

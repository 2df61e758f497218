"""GB/s against size for every operator next to its PyTorch counterpart, written as CSV and as
one PNG plot per operator with the device's DRAM peak and the byte ledger's prediction drawn in.

    .venv/bin/python bench/bandwidth.py [--out build/bench] [--iterations 50] [--ledger PATH]
    .venv/bin/python bench/bandwidth.py --emulated     # no GPU: the emulated build on the CPU

GB/s is the operator's compulsory bytes (every input read once, every output written once)
over the median time of one call. On a GPU, DRAM is what is timed, not the L2: every call reads
the next of a rotation of input sets that together exceed twice the L2, and each call is timed
on its own with CUDA events, after warm-up; the device's name and clocks are logged with the
figures. vornet and ostwick run the ledger's shapes (bench/bandwidth_model.py), ostwick through
both entry points, and sarvic the ledger's 32 heads of 128; on a GPU the ledger models
(bench/facts.py matches it by its properties) the CSV and the plots give the ledger's predicted
range next to each measurement. The ledger is read from --ledger (the JSON
`bench/bandwidth_model.py --json-out` wrote in the same run) or else computed once. With --emulated the operators run on the emulated build and the counterparts on
PyTorch's CPU backend, timed by the wall clock: those figures exercise this script and its
plots and say nothing about GPU speed; every row and every plot says so.
"""

import argparse
import csv
import dataclasses
import math
import pathlib
import statistics
import subprocess
import sys
import time

import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import bandwidth_model  # noqa: E402
import facts  # noqa: E402
from measure import cuda_median_seconds  # noqa: E402
from sarvic_bench import eager as sarvic_counterpart  # noqa: E402

EMULATED_LABEL = "emulated build on the CPU (wall clock): not GPU speed"


@dataclasses.dataclass
class Case:
    operator: str
    counterpart: str
    shape: str
    compulsory: int  # bytes
    ours: object  # callable of one input set
    theirs: object
    inputs: list  # the rotation of input sets (one, where a set alone exceeds twice the L2)
    ledger_key: tuple = None  # (module, function, M, K, N or D) in the byte ledger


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
            self.rotation_bytes, self.clocks, self.device = 0, "n/a", None
        else:
            self.device_name = torch.cuda.get_device_name()
            self.device = facts.current_device()
            self.timing = "CUDA events, median per call, inputs rotated past 2x L2"
            self.rotation_bytes = 2 * torch.cuda.get_device_properties(0).L2_cache_size
            self.clocks = clocks()

    def sets(self, make, set_bytes):
        """Input sets made by make(), enough of them that a rotation exceeds twice the L2."""
        count = 1 if set_bytes >= self.rotation_bytes else math.ceil(self.rotation_bytes / set_bytes) + 1
        return [make() for _ in range(count)]

    def tensor(self, values):
        """(what the operator gets, what the counterpart gets) for a CPU tensor."""
        if self.emulated:
            return self.hostgpu.device_tensor(values), values
        on_gpu = values.cuda()
        return on_gpu, on_gpu

    def seconds(self, call, inputs):
        """Median seconds of one call, each call on the next input set of the rotation."""
        if not self.emulated:
            return cuda_median_seconds(call, inputs, self.iterations)
        call(inputs[0])
        times = []
        for i in range(max(1, self.iterations // 10)):
            start = time.perf_counter()
            call(inputs[i % len(inputs)])
            self.hostgpu.synchronize()
            times.append(time.perf_counter() - start)
        return statistics.median(times)


def clocks():
    """SM and memory clocks as nvidia-smi reports them, for the record."""
    try:
        result = subprocess.run(["nvidia-smi", "--query-gpu=clocks.sm,clocks.mem,clocks.max.sm",
                                 "--format=csv,noheader", "-i", str(torch.cuda.current_device())],
                                capture_output=True, text=True, timeout=30)
        return result.stdout.strip() or "unknown"
    except (OSError, subprocess.TimeoutExpired):
        return "unknown (no nvidia-smi)"


def fp8_counterpart(x, codes, scales):
    amax = x.abs().amax(dim=1).float()
    scales.copy_((amax / 448.0).clamp_min(1e-6))
    y = (x.float() / scales[:, None]).clamp(-448.0, 448.0)
    codes.copy_(y.to(torch.float8_e4m3fn).view(torch.uint8))


def cases(backend, rows_list, vornet_k, ostwick_n):
    """Each operator over growing row (token) counts: vornet and ostwick at the ledger's widths,
    sarvic and brantle at a typical one."""
    import brantle
    import ostwick
    import sarvic
    import vornet

    bf16 = torch.bfloat16
    t = backend.tensor
    for rows in rows_list:
        for K in vornet_k:
            make = lambda K=K: (t(torch.randn(rows, K).to(bf16)),  # noqa: E731
                                t(torch.zeros(rows, K, dtype=torch.uint8)), t(torch.zeros(rows)))
            yield Case("vornet", "eager amax + divide + to(float8_e4m3fn)", f"{rows}x{K}",
                       facts.compulsory_bytes("vornet", rows, K),
                       lambda s: vornet.fp8_e4m3fn_rowwise_quant_cuda(s[1][0], s[2][0], s[0][0]),
                       lambda s: fp8_counterpart(s[0][1], s[1][1], s[2][1]),
                       backend.sets(make, rows * K * 3), ("vornet", "", rows, K))

        for N in ostwick_n:
            make = lambda N=N: (t(torch.randn(rows, N).to(bf16)), t(torch.randn(N).to(bf16)),  # noqa: E731
                                t(torch.randn(N).to(bf16)), t(torch.empty(rows, N, dtype=bf16)))
            sets = backend.sets(make, rows * N * 4)
            for function in ("layernorm_bias_cuda", "layernorm_bias_reload_cuda"):
                entry = getattr(ostwick, function)
                yield Case("ostwick" if function == "layernorm_bias_cuda" else "ostwick-reload",
                           "torch.nn.functional.layer_norm", f"{rows}x{N}",
                           facts.compulsory_bytes("ostwick", rows, N),
                           lambda s, e=entry: e(s[3][0], s[0][0], s[1][0], s[2][0], 1e-5),
                           lambda s, N=N: torch.nn.functional.layer_norm(s[0][1], (N,), s[1][1],
                                                                         s[2][1], 1e-5),
                           sets, ("ostwick", function, rows, N))

        H, D = bandwidth_model.SARVIC_HEADS, bandwidth_model.SARVIC_HEAD_DIM[0]

        def make_sarvic():
            return (t(torch.randn(1, rows, 3 * H * D).to(bf16)), t(torch.randn(1, rows, 2 * H).to(bf16)),
                    t(torch.randn(4096, H).to(bf16)), t(torch.randint(0, 4096, (1, rows))))
        yield Case("sarvic", "eager gather + tanh + add + two mul_", f"{rows} tokens, {H}x{D}",
                   facts.compulsory_bytes("sarvic", rows, D, heads=H),
                   lambda s: sarvic.sarvic_apply_cuda(*(x[0] for x in s)),
                   lambda s: sarvic_counterpart(*(x[1] for x in s)),
                   backend.sets(make_sarvic, rows * H * D * 6), ("sarvic", "", rows, D))

        IN, OUT = 1024, 1024

        def make_brantle():
            return (t(torch.empty(rows, OUT, dtype=bf16)), t(torch.randn(rows, IN).to(bf16)),
                    t(torch.randn(OUT, IN).to(bf16)), t(torch.randn(OUT).to(bf16)),
                    t(torch.randn(rows, OUT).to(bf16)))
        yield Case("brantle", "torch.addmm + add_", f"{rows}x{IN} -> {OUT}",
                   facts.compulsory_bytes("brantle", rows, IN, out_features=OUT),
                   lambda s: brantle.fused_linear_bias_residual_cuda(*(x[0] for x in s)),
                   lambda s: torch.addmm(s[3][1], s[1][1], s[2][1].t(), out=s[0][1]).add_(s[4][1]),
                   backend.sets(make_brantle, (rows * IN + OUT * IN + 2 * rows * OUT) * 2))


def predictions(device, ledger_path=None):
    """{(module, function, M, K, N or D): (low, high) GB/s} from the byte ledger for a device
    the ledger models; {} for any other (an unknown GPU, one the table has no model of, the CPU),
    without computing the ledger."""
    if device is None or device not in bandwidth_model.DEVICES:
        return {}
    found = {}
    for r in bandwidth_model.load(ledger_path):
        if r["gpu"] != device.name or r["fraction_of_peak_low"] is None:
            continue
        key = (r["module"], r["function"] or "", r["M"], bandwidth_model.width(r))
        found[key] = (r["fraction_of_peak_low"] * device.peak_gbps,
                      r["fraction_of_peak_high"] * device.peak_gbps)
    return found


def measure(backend, rows_list, vornet_k, ostwick_n, ledger_path=None):
    predicted = predictions(backend.device, ledger_path)
    rows = []
    for case in cases(backend, rows_list, vornet_k, ostwick_n):
        low, high = predicted.get(case.ledger_key, ("", ""))
        for implementation, call in (("ours", case.ours), (case.counterpart, case.theirs)):
            seconds = backend.seconds(call, case.inputs)
            mine = implementation == "ours"
            rows.append(dict(operator=case.operator, implementation=implementation,
                             shape=case.shape, compulsory_bytes=case.compulsory,
                             seconds=f"{seconds:.9f}",
                             gb_per_s=f"{case.compulsory / seconds / 1e9:.3f}",
                             predicted_gb_per_s_low=f"{low:.1f}" if mine and low != "" else "",
                             predicted_gb_per_s_high=f"{high:.1f}" if mine and high != "" else "",
                             input_sets=len(case.inputs), device=backend.device_name,
                             clocks=backend.clocks, timing=backend.timing))
    return rows


def write_csv(rows, path):
    with path.open("w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)


def plot(rows, folder, device_name, timing, device=None):
    """One PNG per operator: GB/s against compulsory bytes, ours and the counterpart, and the
    DRAM peak of the device (a bench/facts.py entry) where it is known."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    peak = device.peak_gbps if device else None
    written = []
    for operator in dict.fromkeys(r["operator"] for r in rows):
        mine = [r for r in rows if r["operator"] == operator]
        figure, axes = plt.subplots(figsize=(7, 4.5))
        for implementation in dict.fromkeys(r["implementation"] for r in mine):
            series = [r for r in mine if r["implementation"] == implementation]
            axes.plot([r["compulsory_bytes"] for r in series],
                      [float(r["gb_per_s"]) for r in series], marker="o",
                      label=f"{operator}" if implementation == "ours" else implementation)
            predicted = [r for r in series if r.get("predicted_gb_per_s_low")]
            if predicted:
                axes.vlines([r["compulsory_bytes"] for r in predicted],
                            [float(r["predicted_gb_per_s_low"]) for r in predicted],
                            [float(r["predicted_gb_per_s_high"]) for r in predicted],
                            color="grey", linewidth=4, alpha=0.5,
                            label="byte ledger's prediction (a model)")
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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "build" / "bench")
    parser.add_argument("--iterations", type=int, default=50)
    parser.add_argument("--emulated", action="store_true",
                        help="time the emulated build on the CPU (exercises the pipeline only)")
    parser.add_argument("--ledger", type=pathlib.Path, default=None,
                        help="the ledger as bench/bandwidth_model.py --json-out wrote it")
    options = parser.parse_args(argv)
    if not options.emulated and not torch.cuda.is_available():
        print("no GPU (torch.cuda.is_available() is False): nothing measured; "
              "--emulated exercises the script on the emulated build")
        return 0
    backend = Backend(options.emulated, options.iterations)
    if options.emulated:  # a few small shapes: the pipeline, not speed
        rows_list, vornet_k, ostwick_n = [8, 40], (1024, 8192), (1152, 2048, 4096)
    else:
        rows_list = [1, 16, 256, 1024, 4096, 16384, 65536]
        vornet_k, ostwick_n = bandwidth_model.VORNET_K, bandwidth_model.OSTWICK_N
    if backend.device is None:
        known = "not in bench/facts.py"
    elif backend.device in bandwidth_model.DEVICES:
        known = f"the ledger's {backend.device.name}"
    else:
        known = f"{backend.device.name}, which the ledger does not model"
    print(f"device: {backend.device_name} ({known}); clocks (SM, memory, max SM): "
          f"{backend.clocks}; timing: {backend.timing}")
    rows = measure(backend, rows_list, vornet_k, ostwick_n, options.ledger)
    options.out.mkdir(parents=True, exist_ok=True)
    csv_path = options.out / "bandwidth.csv"
    write_csv(rows, csv_path)
    plots = plot(rows, options.out, backend.device_name, backend.timing, backend.device)
    print(f"{'operator':16} {'implementation':42} {'shape':28} {'GB/s':>9} {'predicted':>15}   "
          f"({backend.timing})")
    for r in rows:
        predicted = (f"{r['predicted_gb_per_s_low']}-{r['predicted_gb_per_s_high']}"
                     if r["predicted_gb_per_s_low"] else "")
        print(f"{r['operator']:16} {r['implementation']:42} {r['shape']:28} {r['gb_per_s']:>9} "
              f"{predicted:>15}")
    print(f"wrote {csv_path} and {', '.join(str(p) for p in plots)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

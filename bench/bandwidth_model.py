"""A byte ledger and bandwidth model (a model, not a measurement) for vornet and ostwick: per
kernel and shape, the bytes a call must move, the bytes its kernel loads, the DRAM bytes those
become against the L2, and the share of the DRAM peak the bytes it keeps in flight allow.

    .venv/bin/python bench/bandwidth_model.py [--json] [--emulated-dir build/emulated]
                                              [--device-dir DIR]

Per kernel and shape (M rows of K or N elements, on an H100 SXM and an L40S):

- compulsory bytes: every input byte read once, every output byte written once (vornet: bf16
  input, FP8 codes, float32 scales; ostwick: bf16 x and out, weight and bias once).
- loaded bytes: what the kernel's global loads move, from the emulated build's launch log
  (global_load_bytes), measured on a few rows that take the same kernel and scaled to M: every
  row of these kernels loads the same bytes.
- DRAM bytes: compulsory bytes, plus the row bytes loaded again (loaded minus compulsory row
  bytes minus the weight and bias every row loads) that miss the L2. weight and bias stay in L2.
  A re-read of a row byte misses when its reuse distance exceeds the effective L2. The reuse
  distance is the input bytes of every row in flight: each resident row reads its own row while
  a row waits for its second read, R x row bytes, with R = min(M, resident rows) from the
  occupancy (ptxas' registers and shared memory of the device build, the launch geometry, and
  a grid the launch caps per multiprocessor, its blocks looping over the rows beyond). The
  effective L2 is a range (H100: 25-50 MB, its two partitions; L40S: 48-96 MB): the smaller
  size gives dram_bytes_high, the larger dram_bytes_low.
- bytes in flight in the DRAM-bound phase: per thread, the global loads the kernel's machine code
  issues before the row's first reduction step (a SHFL or BAR: pass 1, which reads the row),
  capped by the thread's share of the row; times the resident threads of the active
  multiprocessors.
- Little's law: the fraction of the nominal DRAM peak P those bytes sustain at latency L is
  min(0.92, in flight / (P x L)), 0.92 being what a streaming copy reaches; L swept over
  500-1000 ns. The fraction of the peak in compulsory bytes is that times compulsory / DRAM
  bytes: fraction_of_peak_low takes 1000 ns and the high DRAM figure, _high 500 ns and the low.
- small launches: where the launch moves less than P x 650 ns, it never streams; its time is
  bound by its dependent trips to memory (one per pass that loads from global memory), so the
  ledger gives that floor in microseconds (at 500-1000 ns a trip) instead of a percentage.

The point is to single out a kernel that moves more bytes than it must or keeps too few in
flight; the benchmarks (bench/bandwidth.py) measure what the kernels reach on a GPU.
"""

import argparse
import dataclasses
import json
import math
import os
import pathlib
import subprocess
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import sass  # noqa: E402
from measure import ptxas_resources  # noqa: E402
from ostwick_bench import ARCHES, blocks_per_sm  # noqa: E402

STREAMING_CEILING = 0.92  # of the nominal peak, what a streaming copy reaches
LATENCIES_NS = (500, 650, 800, 1000)
LITTLE_CHECK_NS = 650
MB = 1e6


@dataclasses.dataclass(frozen=True)
class Device:
    name: str
    arch: str
    peak_gbps: float
    multiprocessors: int
    l2_mb: tuple  # effective L2, (low, high)


DEVICES = [Device("H100 SXM", "sm_90a", 3350, 132, (25, 50)),
           Device("L40S", "sm_89", 864, 142, (48, 96))]

VORNET_K = (1024, 2048, 4096, 8192, 16384)
# one row length per dispatch case of ostwick, both entry points
OSTWICK_N = (1024, 1152, 1536, 2048, 3072, 4096, 8192)


def row_counts(device):
    sms = device.multiprocessors
    return sorted({1, 16, 32, 33, 256, 1024, 16 * sms - 1, 16 * sms, 4096, 8192, 16384, 65536})


# ---- what the emulated build says a kernel loads ----------------------------------------------

PROBE = r"""
import json, sys, torch
import hostgpu, vornet, ostwick
out = []
for module, function, rows, cols, sms in json.loads(sys.argv[1]):
    hostgpu.reset(multiprocessors=sms)
    d = hostgpu.device_tensor
    x = d(torch.randn(rows, cols).to(torch.bfloat16))
    if module == "vornet":
        vornet.fp8_e4m3fn_rowwise_quant_cuda(d(torch.empty(rows, cols, dtype=torch.uint8)),
                                             d(torch.empty(rows)), x)
    else:
        w, b = (d(torch.randn(cols).to(torch.bfloat16)) for _ in range(2))
        getattr(ostwick, function)(d(torch.empty(rows, cols, dtype=torch.bfloat16)), x, w, b, 1e-5)
    hostgpu.synchronize()
    [launch] = hostgpu.launches()
    out.append(launch)
print(json.dumps(out))
"""


def probe_rows(module, M, sms):
    """A few rows (and a multiprocessor count) that make the emulated build pick the kernel
    that M rows pick on a device of `sms` multiprocessors."""
    if module == "vornet":
        return (16, 2) if M < 16 * sms else (16, 1)  # 16 rows: below or at 16 per SM
    return (M, sms) if M <= 32 else (40, sms)


# Rows for a probe on one multiprocessor: more than the blocks any multiprocessor can hold (32)
# take, so that a launch whose grid is capped per multiprocessor shows its cap.
CAP_PROBE_ROWS = 4 * 32 + 4


def cap_probe(shape):
    """The probe (rows, sms) that shows a grid cap, for launches whose blocks may loop over
    rows (ostwick's, beyond the small-batch kernel); None for the others."""
    return (CAP_PROBE_ROWS, 1) if shape.module == "ostwick" and shape.M > 32 else None


def probe(emulated_dir, requests):
    """{request: launch-log entry} for (module, function, rows, cols, sms) requests, run in a
    child process on the emulated build in emulated_dir."""
    requests = sorted(set(requests))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(emulated_dir), str(ROOT / "python")]))
    result = subprocess.run([sys.executable, "-c", PROBE, json.dumps(requests)], env=env,
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        sys.exit(f"emulated build in {emulated_dir} did not run the probe:\n{result.stderr}")
    return dict(zip(requests, json.loads(result.stdout)))


# ---- what the device build says about resources and loads in flight ---------------------------

def dram_phase_bytes(code):
    """Bytes of global loads a thread issues before the row's first reduction step."""
    for index, instruction in enumerate(code):
        if instruction.base in ("SHFL", "BAR"):
            return sass.loads_in_flight(code[:index])
    return sass.loads_in_flight(code)


def machine_code(device_dir):
    """{(kernel, arch): bytes in flight per thread} and {(kernel, arch): ptxas' resources}."""
    site = pathlib.Path(sysconfig.get_paths()["platlib"])
    cuobjdump = next(site.glob("nvidia/**/bin/cuobjdump"), None)
    in_flight, resources = {}, {}
    for module in ("vornet", "ostwick"):
        report = (device_dir or ROOT / "build" / "device") / f"{module}.resource-usage.txt"
        library = next((device_dir or site).glob(f"{module}.cpython-312-*.so"), None)
        if not report.exists() or library is None or cuobjdump is None:
            sys.exit(f"{module}: needs the device build (make device) and the pinned cuobjdump")
        for (mangled, arch), usage in ptxas_resources(report.read_text()).items():
            resources[(sass.launch_name(mangled), arch)] = usage
        for (mangled, arch), code in sass.disassemble(cuobjdump, library).items():
            in_flight[(sass.launch_name(mangled), arch)] = dram_phase_bytes(code)
    return in_flight, resources


# ---- the ledger --------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Shape:
    module: str
    function: str  # ostwick's entry point; "" for vornet
    M: int
    cols: int

    def compulsory(self):
        """(total, row input bytes, bytes every row loads besides its own)."""
        if self.module == "vornet":
            return 3 * self.M * self.cols + 4 * self.M, 2 * self.cols, 0
        return 4 * self.M * self.cols + 4 * self.cols, 2 * self.cols, 4 * self.cols


def shapes(device):
    for M in row_counts(device):
        for K in VORNET_K:
            yield Shape("vornet", "", M, K)
        for N in OSTWICK_N:
            for function in ("layernorm_bias_cuda", "layernorm_bias_reload_cuda"):
                yield Shape("ostwick", function, M, N)


def ledger_row(device, shape, launch, probe_rows_used, cap_launch, in_flight, resources):
    kernel = launch["kernel"]
    usage = resources[(kernel, device.arch)]
    threads = launch["block"][0]
    rows_per_block = 1 if launch["grid"][0] == probe_rows_used else probe_rows_used // launch["grid"][0]
    blocks = math.ceil(shape.M / rows_per_block)
    if cap_launch and cap_launch["grid"][0] < math.ceil(CAP_PROBE_ROWS / rows_per_block):
        blocks = min(blocks, cap_launch["grid"][0] * device.multiprocessors)
    per_sm, limiter = blocks_per_sm(ARCHES[device.arch], threads, usage["registers"],
                                    usage["shared"] + launch["shared_bytes"])
    resident_blocks = min(per_sm, math.ceil(blocks / device.multiprocessors))
    active_sms = min(device.multiprocessors, blocks)
    resident_rows = min(shape.M, active_sms * resident_blocks * rows_per_block)

    compulsory, row_input, shared_per_row = shape.compulsory()
    loaded_per_row = launch["global_load_bytes"] / probe_rows_used
    loaded = round(loaded_per_row * shape.M)
    reread_per_row = max(0.0, loaded_per_row - row_input - shared_per_row)
    reuse = resident_rows * row_input
    dram = {}
    for l2 in device.l2_mb:
        missed = reread_per_row * shape.M if reuse > l2 * MB else 0
        dram[l2] = compulsory + missed
    dram_low, dram_high = dram[device.l2_mb[1]], dram[device.l2_mb[0]]

    threads_per_row = threads // rows_per_block
    per_thread = min(in_flight[(kernel, device.arch)], math.ceil(row_input / threads_per_row))
    bytes_in_flight = active_sms * resident_blocks * threads * per_thread
    peak = device.peak_gbps  # GB/s = bytes/ns

    def streaming(latency):
        return min(STREAMING_CEILING, bytes_in_flight / (peak * latency))

    trips = 2 if reread_per_row > 0 else 1
    small = dram_high < peak * LITTLE_CHECK_NS
    return dict(
        kernel=kernel, module=shape.module, function=shape.function or None, M=shape.M,
        **({"K": shape.cols} if shape.module == "vornet" else {"N": shape.cols}),
        gpu=device.name, compulsory_bytes=compulsory, loaded_bytes=loaded,
        dram_bytes_low=round(dram_low), dram_bytes_high=round(dram_high),
        reuse_distance_bytes=reuse, resident_rows=resident_rows,
        blocks_per_sm=resident_blocks, occupancy_limiter=limiter if resident_blocks == per_sm else "grid",
        bytes_in_flight=bytes_in_flight,
        meets_little_at_650ns=bytes_in_flight >= STREAMING_CEILING * peak * LITTLE_CHECK_NS,
        fraction_by_latency={str(L): round(streaming(L) * compulsory / dram_high, 4)
                             for L in LATENCIES_NS},
        fraction_of_peak_low=None if small else round(streaming(max(LATENCIES_NS)) * compulsory / dram_high, 4),
        fraction_of_peak_high=None if small else round(streaming(min(LATENCIES_NS)) * compulsory / dram_low, 4),
        latency_floor_us=[trips * min(LATENCIES_NS) / 1e3, trips * max(LATENCIES_NS) / 1e3] if small else None,
    )


def ledger(emulated_dir, device_dir):
    in_flight, resources = machine_code(device_dir)
    wanted = {}
    for device in DEVICES:
        for shape in shapes(device):
            rows, sms = probe_rows(shape.module, shape.M, device.multiprocessors)
            wanted[(device.name, shape)] = (shape.module, shape.function, rows, shape.cols, sms)
            cap = cap_probe(shape)
            if cap:
                wanted[(device.name, shape, "cap")] = (shape.module, shape.function, cap[0],
                                                       shape.cols, cap[1])
    launches = probe(emulated_dir, wanted.values())
    rows = []
    for device in DEVICES:
        for shape in shapes(device):
            request = wanted[(device.name, shape)]
            cap_request = wanted.get((device.name, shape, "cap"))
            rows.append(ledger_row(device, shape, launches[request], request[2],
                                   launches[cap_request] if cap_request else None, in_flight,
                                   resources))
    return rows


def print_table(rows):
    print("BYTE LEDGER AND BANDWIDTH MODEL (a model, not a measurement)")
    for d in DEVICES:
        print(f"  {d.name}: {d.arch}, DRAM peak {d.peak_gbps:.0f} GB/s (ceiling "
              f"{STREAMING_CEILING:.0%}), {d.multiprocessors} SMs, effective L2 "
              f"{d.l2_mb[0]}-{d.l2_mb[1]} MB, latency {LATENCIES_NS[0]}-{LATENCIES_NS[-1]} ns: "
              f"{d.peak_gbps * LITTLE_CHECK_NS / MB:.2f} MB in flight needed at {LITTLE_CHECK_NS} ns")
    header = (f"  {'gpu':8} {'kernel':54} {'entry':7} {'M':>6} {'K/N':>6} {'compulsory MB':>13} "
              f"{'loaded':>7} {'DRAM/comp':>10} {'reuse MB':>9} {'blk/SM':>6} {'in flight MB':>12} "
              f"{'LL@650':>6} {'% of peak (or floor)':>21}")
    print()
    print(header)
    for r in rows:
        entry = "" if r["module"] == "vornet" else ("reload" if "reload" in r["function"] else "std")
        ratio = f"{r['dram_bytes_low'] / r['compulsory_bytes']:.2f}-{r['dram_bytes_high'] / r['compulsory_bytes']:.2f}"
        if r["latency_floor_us"]:
            speed = f"floor {r['latency_floor_us'][0]:.1f}-{r['latency_floor_us'][1]:.1f} us"
        else:
            speed = f"{r['fraction_of_peak_low']:.0%}-{r['fraction_of_peak_high']:.0%}"
        print(f"  {r['gpu'].split()[0]:8} {r['kernel']:54} {entry:7} {r['M']:6d} "
              f"{r.get('K', r.get('N')):6d} {r['compulsory_bytes'] / MB:13.2f} "
              f"{r['loaded_bytes'] / r['compulsory_bytes']:7.2f} {ratio:>10} "
              f"{r['reuse_distance_bytes'] / MB:9.1f} {r['blocks_per_sm']:6d} "
              f"{r['bytes_in_flight'] / MB:12.2f} {'yes' if r['meets_little_at_650ns'] else 'no':>6} "
              f"{speed:>21}")
    print("\n  loaded: the kernel's global loads / compulsory bytes (emulator counts); DRAM/comp: "
          "modelled DRAM bytes / compulsory at the large and the small effective L2; reuse: "
          "input bytes of the rows in flight between two reads of a row byte; LL@650: bytes in "
          "flight sustain the streaming ceiling at 650 ns; % of peak: compulsory bytes per second "
          "over the nominal peak, at 1000 ns and the small L2 to 500 ns and the large L2.")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", action="store_true", help="print the ledger as JSON")
    parser.add_argument("--emulated-dir", type=pathlib.Path, default=ROOT / "build" / "emulated",
                        help="the emulated build whose launch log counts the loads")
    parser.add_argument("--device-dir", type=pathlib.Path, default=None,
                        help="a folder with <module>.cpython-312-*.so and <module>."
                             "resource-usage.txt of a device build (default: the installed one)")
    options = parser.parse_args(argv)
    rows = ledger(options.emulated_dir, options.device_dir)
    if options.json:
        json.dump(rows, sys.stdout, indent=1)
        print()
    else:
        print_table(rows)
        print_ptx_counts()
    return 0


def print_ptx_counts(path=ROOT / "build" / "ptx" / "counts.json"):
    """The PTX's dynamic counts (bench/ptx_counts.py), where they were made: counts of the PTX
    nvcc makes, interpreted by the emulator, not of the SASS."""
    if not path.exists():
        print("\n  (no PTX counts: bench/ptx_counts.py writes them)")
        return
    print("\n  PTX dynamic counts (counts of the PTX, not of the SASS; bench/ptx_counts.py):")
    print(f"  {'launch':24} {'kernel':50} {'arch':>5} {'load MB':>8} {'store MB':>8} {'sect/req':>8} "
          f"{'instr/B':>8}")
    for r in json.loads(path.read_text()):
        moved = r["global_load_bytes"] + r["global_store_bytes"]
        instructions = sum(r[c] for c in ("memory", "arithmetic", "conversion", "special_function",
                                          "control", "synchronisation"))
        print(f"  {r['label']:24} {r['kernel']:50} {r['arch']:>5} {r['global_load_bytes'] / 1e6:8.2f} "
              f"{r['global_store_bytes'] / 1e6:8.2f} {r['global_sectors'] / max(1, r['global_requests']):8.2f} "
              f"{instructions / max(1, moved):8.2f}")


if __name__ == "__main__":
    sys.exit(main())

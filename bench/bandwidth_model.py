"""A bandwidth model (a model, not a measurement): how much of the DRAM peak Little's law lets
each kernel reach, from the bytes it keeps in flight.

    .venv/bin/python bench/bandwidth_model.py [--latency-ns H100=650,L40S=650]

To stream at the peak P with a load latency L, a device must keep P * L bytes in flight. A
kernel keeps, per multiprocessor, (resident threads) * (bytes of global loads one thread issues
before it first needs their data). Resident threads come from the occupancy of the launch
(ptxas' registers and shared memory from build/device, the launch geometry, and no more blocks
than the grid has per multiprocessor); bytes per thread are read from the kernel's machine code
(the longest run of global loads before a use of their results; a branch ends a run, so this is
a lower bound). The fraction of the peak allowed is min(1, in flight / (P * L)). Latency is an
assumption, stated in the output: DRAM latency under load, above the idle figure (several
hundred ns) that pointer-chasing reports. The point of the model is to single out a kernel that
cannot keep enough bytes in flight; the benchmarks measure what the kernels reach.

brantle's matmul is cuBLASLt's, not ours, and is not modelled.
"""

import argparse
import dataclasses
import json
import math
import pathlib
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import sass  # noqa: E402
from measure import ptxas_resources  # noqa: E402
from ostwick_bench import ARCHES, blocks_per_sm  # noqa: E402


@dataclasses.dataclass(frozen=True)
class Device:
    name: str
    arch: str
    peak_gbps: float
    multiprocessors: int
    latency_ns: float  # assumed DRAM load latency under load


DEVICES = [Device("H100 SXM", "sm_90a", 3350, 132, 650), Device("L40S", "sm_89", 864, 142, 650)]


@dataclasses.dataclass(frozen=True)
class Launch:
    label: str
    module: str
    kernel: str
    blocks: int
    threads: int
    dynamic_shared: int
    compulsory: int  # bytes


def launches(device):
    """A few sizes per kernel family, with the geometry each module's dispatch picks."""
    out = []
    for M, K in ((64, 4096), (16384, 4096)):
        small = M < 16 * device.multiprocessors  # vornet: small batches get a block per row
        kernel = ("fp8_e4m3fn_rowwise_quant_small_batch_kernel<16>" if small
                  else "fp8_e4m3fn_rowwise_quant_warp_kernel<8, 16>")
        out.append(Launch(f"vornet {M}x{K}", "vornet", kernel, M if small else M // 8, 256, 0,
                          3 * M * K + 4 * M))
    for M, N in ((16, 4096), (256, 2048), (16384, 2048), (16384, 1152), (16384, 4096)):
        if M <= 32:
            kernel, blocks, threads, dynamic = "layernorm_bias_bf16_vec8_warp_kernel<32>", M, 32, 0
        elif N in (1152, 2048):
            kernel, blocks, threads, dynamic = (f"layernorm_bias_bf16_vec8_rows4_kernel<{N}>",
                                                -(-M // 4), 128, 0)
        else:
            threads = 128 if N <= 1536 else 256 if N <= 3072 else 512
            kernel, blocks, dynamic = f"layernorm_bias_bf16_vec8_kernel<{threads}>", M, 2 * N
        out.append(Launch(f"ostwick {M}x{N}", "ostwick", kernel, blocks, threads, dynamic,
                          4 * M * N + 4 * N))
    for tokens, H, D in ((1, 32, 128), (4096, 32, 128), (4096, 32, 80), (64, 32, 80)):
        variant = "_vec16" if D % 64 == 0 else "_halfwarp" if tokens >= 256 else ""
        per_block = {"": 8, "_halfwarp": 16, "_vec16": 32}[variant]
        out.append(Launch(f"sarvic {tokens} tok {H}x{D}", "sarvic",
                          f"sarvic_apply_bf16{variant}_kernel", tokens * -(-H // per_block), 256,
                          0, 8 * tokens * H * D + 6 * tokens * H + 8 * tokens))
    return out


def machine_code():
    """{(module, kernel, arch): bytes in flight per thread} and {(kernel, arch): resources}."""
    site = pathlib.Path(sysconfig.get_paths()["platlib"])
    cuobjdump = next(site.glob("nvidia/**/bin/cuobjdump"), None)
    in_flight, resources = {}, {}
    for module in ("vornet", "ostwick", "sarvic"):
        report = ROOT / "build" / "device" / f"{module}.resource-usage.txt"
        library = next(site.glob(f"{module}.cpython-312-*.so"), None)
        if not report.exists() or library is None or cuobjdump is None:
            sys.exit(f"{module}: needs the device build (make device) and the pinned cuobjdump")
        for (mangled, arch), usage in ptxas_resources(report.read_text()).items():
            resources[(sass.launch_name(mangled), arch)] = usage
        for (mangled, arch), code in sass.disassemble(cuobjdump, library).items():
            in_flight[(sass.launch_name(mangled), arch)] = sass.loads_in_flight(code)
    return in_flight, resources


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--latency-ns", default="",
                        help="override latencies, e.g. H100=800,L40S=700 (first word of the name)")
    options = parser.parse_args(argv)
    overrides = dict(item.split("=") for item in options.latency_ns.split(",") if item)
    devices = [dataclasses.replace(d, latency_ns=float(overrides.get(d.name.split()[0],
                                                                     d.latency_ns)))
               for d in DEVICES]
    in_flight, resources = machine_code()

    print("BANDWIDTH MODEL (Little's law; a model, not a measurement)")
    for d in devices:
        need = d.peak_gbps * d.latency_ns  # bytes (GB/s * ns)
        print(f"  {d.name}: {d.arch}, DRAM peak {d.peak_gbps:.0f} GB/s, {d.multiprocessors} SMs, "
              f"assumed load latency {d.latency_ns:.0f} ns -> {need / 1e6:.2f} MB in flight "
              f"needed, {need / d.multiprocessors / 1024:.1f} KiB per SM")
    print(f"\n  {'launch':24} {'kernel':50} {'device':9} {'MB':>8} {'blk/SM':>14} "
          f"{'B/thread':>8} {'KiB/SM':>7} {'% peak':>7}")
    for d in devices:
        arch = ARCHES[d.arch]
        for launch in launches(d):
            usage = resources[(launch.kernel, d.arch)]
            per_sm, limiter = blocks_per_sm(arch, launch.threads, usage["registers"],
                                            usage["shared"] + launch.dynamic_shared)
            resident = min(per_sm, math.ceil(launch.blocks / d.multiprocessors))
            if resident < per_sm:
                limiter = "grid"
            per_thread = in_flight[(launch.kernel, d.arch)]
            active_sms = min(d.multiprocessors, launch.blocks)
            bytes_per_sm = resident * launch.threads * per_thread
            allowed = min(1.0, active_sms * bytes_per_sm / (d.peak_gbps * d.latency_ns))
            print(f"  {launch.label:24} {launch.kernel:50} {d.name:9} "
                  f"{launch.compulsory / 1e6:8.2f} {resident:4d} ({limiter:>9}) {per_thread:8d} "
                  f"{bytes_per_sm / 1024:7.1f} {allowed:7.0%}")
    print("\n  B/thread: global-load bytes a thread has in flight (from the SASS); KiB/SM: "
          "resident threads times that; % peak: the share of the DRAM peak that this many bytes "
          "in flight sustains at the assumed latency (upper bound: DRAM only, no launch or tail "
          "effects).")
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

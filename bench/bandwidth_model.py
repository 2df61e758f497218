"""A byte ledger and bandwidth model (a model, not a measurement) for vornet, ostwick and sarvic:
per kernel and shape, the bytes a call must move, the bytes its kernel loads, the DRAM bytes those
become against the L2, and the share of the DRAM peak the bytes it keeps in flight allow.

    .venv/bin/python bench/bandwidth_model.py [--json] [--json-out PATH]
                                              [--emulated-dir build/emulated] [--device-dir DIR]

Per kernel and shape (M rows of K or N elements; for sarvic M tokens of 32 heads of D elements;
on the modelled devices of bench/facts.py, an H100 SXM and an L40S):

- compulsory bytes: every input byte read once, every output byte written once (the rule is
  bench/facts.py's compulsory_bytes).
- loaded bytes: what the kernel's global loads move, from the emulated build's launch log
  (global_load_bytes), measured on a few rows that take the same kernel and scaled to M: every
  row of these kernels loads the same bytes.
- DRAM bytes: compulsory bytes, plus the row bytes loaded again (loaded minus compulsory row
  bytes minus the weight and bias every row loads) that miss the L2. weight and bias stay in L2.
  A re-read of a row byte misses when its reuse distance exceeds the effective L2. The reuse
  distance is the input bytes of every row in flight: each resident row reads its own row while
  a row waits for its second read, R x row bytes, with R = min(M, resident rows) from the
  occupancy (ptxas' registers and shared memory of the device build, the launch geometry, and
  a grid the launch caps per multiprocessor, its blocks looping over the rows beyond). sarvic
  reads each byte once; the lanes of a head re-read its position, gates and table entry
  together, so their reuse distance is one token. The
  effective L2 is a range (H100: 25-50 MB, its two partitions; L40S: 48-96 MB): the smaller
  size gives dram_bytes_high, the larger dram_bytes_low.
- bytes in flight in the DRAM-bound phase: per thread, the global loads the kernel's machine code
  issues before the row's first reduction step (a SHFL or BAR: pass 1, which reads the row;
  sarvic, which reduces nothing, its largest batch of loads), capped by the thread's share of
  the row; times the resident threads of the active
  multiprocessors.
- Little's law: the fraction of the nominal DRAM peak P those bytes sustain at latency L is
  min(0.92, in flight / (P x L)), 0.92 being what a streaming copy reaches; L swept over
  500-1000 ns. The fraction of the peak in compulsory bytes is that times compulsory / DRAM
  bytes: fraction_of_peak_low takes 1000 ns and the high DRAM figure, _high 500 ns and the low.
- small launches: where the launch moves less than P x 650 ns, it never streams; its time is
  bound by its dependent round trips to memory, so the ledger gives a floor in microseconds
  instead of a percentage (a model): rounds x L + the launch overhead, L swept over
  500-1000 ns. The rounds are counted, not estimated: the launch runs on the emulator's PTX
  interpreter, on the PTX of the device's architecture (build/ptx), and the most dependent
  global round trips any of its threads made (ptx_counts' global_rounds_max) are the
  launch's. Loads issued back to back share a round; an instruction that needs a value still
  in flight starts the next. Launches of at most PTX_ROUNDS_MAX_ROWS rows run at their own M;
  larger ones at the probe's rows, which take the same kernel (a thread's rounds do not depend
  on how many rows there are), since interpreting them whole would take minutes. Launches of
  at most PTX_ROUNDS_MAX_ROWS rows that do stream get their rounds and floor too (in the JSON;
  the table gives them their share of the peak).
- a launch's modelled time (modelled_ns): the launch overhead plus its compulsory bytes at its
  share of the peak, never below its floor; a small launch's is its floor.

Other scripts read the ledger of one run (--json-out) instead of computing it again: load().

The point is to single out a kernel that moves more bytes than it must or keeps too few in
flight; the benchmarks (bench/bandwidth.py) measure what the kernels reach on a GPU.
"""

import argparse
import dataclasses
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import facts  # noqa: E402
import sass  # noqa: E402
import sass_rounds  # noqa: E402
from facts import ARCHES, blocks_per_sm  # noqa: E402
from measure import ptxas_resources  # noqa: E402

STREAMING_CEILING = 0.92  # of the nominal peak, what a streaming copy reaches
LATENCIES_NS = (500, 650, 800, 1000)
LITTLE_CHECK_NS = 650
# Assumed, not measured: what a launch adds to a small kernel's round trips on the device (its
# start and its end, back to back with the stream's other launches, as in a CUDA graph). The
# host's cost of a launch call is not in it.
LAUNCH_OVERHEAD_NS = 1000
# What rests on that assumption: the decode floors and the fused entry's gain over the pair,
# again at these overheads (back-to-back launches in a CUDA graph are put at 0.6-1.3 us in
# published measurements; an eager launch from Python costs 2.6 us or more).
LAUNCH_OVERHEADS_NS = (500, 1000, 2000, 4000)
DECODE_ROWS = 32  # the decode shapes: at most this many rows
# Small launches of at most this many rows run on the PTX interpreter for their round trips.
PTX_ROUNDS_MAX_ROWS = 64
MB = 1e6


DEVICES = facts.MODELLED

VORNET_K = (1024, 2048, 4096, 8192, 16384)
# one row length per dispatch case of ostwick, every entry point
OSTWICK_N = (1024, 1152, 1536, 2048, 3072, 4096, 8192)
# ostwick's entry from bf16 rows straight to FP8 codes and row scales; its ledger rows also
# carry the pair it replaces (the standard entry, then vornet over its output) as a pipeline
FUSED_FP8 = "layernorm_bias_fp8_rowwise_cuda"
# sarvic: a decoder's 32 heads; head_dim 128 takes the 16-byte chunks, 80 the 32-bit pairs
SARVIC_HEADS = 32
SARVIC_HEAD_DIM = (128, 80)


def row_counts(device):
    sms = device.multiprocessors
    vornet = facts.VORNET_SMALL_BATCH_ROWS_PER_SM * sms  # either side of its dispatch threshold
    return sorted({1, 16, 32, 33, 256, 1024, vornet - 1, vornet, 16 * sms - 1, 16 * sms, 4096,
                   8192, 16384, 65536})


# ---- what the emulated build says a kernel loads ----------------------------------------------

PROBE = r"""
import json, sys, torch
import hostgpu, vornet, ostwick, sarvic
out = []
for module, function, rows, cols, heads, sms, ptx_arch in json.loads(sys.argv[1]):
    if ptx_arch:
        hostgpu.reset(multiprocessors=sms, execute="ptx", ptx_arch=ptx_arch)
    else:
        hostgpu.reset(multiprocessors=sms)
    d = hostgpu.device_tensor
    if module == "sarvic":
        sarvic.sarvic_apply_cuda(d(torch.randn(1, rows, 3 * heads * cols).to(torch.bfloat16)),
                                 d(torch.randn(1, rows, 2 * heads).to(torch.bfloat16)),
                                 d(torch.randn(64, heads).to(torch.bfloat16)),
                                 d(torch.randint(0, 64, (1, rows))))
    elif function == "layernorm_bias_fp8_rowwise_cuda":
        x = d(torch.randn(rows, cols).to(torch.bfloat16))
        w, b = (d(torch.randn(cols).to(torch.bfloat16)) for _ in range(2))
        ostwick.layernorm_bias_fp8_rowwise_cuda(d(torch.empty(rows, cols, dtype=torch.uint8)),
                                                d(torch.empty(rows)), x, w, b, 1e-5)
    elif module == "vornet":
        x = d(torch.randn(rows, cols).to(torch.bfloat16))
        vornet.fp8_e4m3fn_rowwise_quant_cuda(d(torch.empty(rows, cols, dtype=torch.uint8)),
                                             d(torch.empty(rows)), x)
    else:
        x = d(torch.randn(rows, cols).to(torch.bfloat16))
        w, b = (d(torch.randn(cols).to(torch.bfloat16)) for _ in range(2))
        getattr(ostwick, function)(d(torch.empty(rows, cols, dtype=torch.bfloat16)), x, w, b, 1e-5)
    hostgpu.synchronize()
    [launch] = hostgpu.launches(with_arguments=True)
    launch["arguments"] = [a.hex() for a in launch["arguments"]]
    out.append(launch)
print(json.dumps(out))
"""


def probe_rows(shape, sms):
    """A few rows (and a multiprocessor count) that make the emulated build pick the kernel
    that the shape's M rows pick on a device of `sms` multiprocessors."""
    if shape.module == "vornet":
        # whole blocks of eight rows, below or at the threshold per SM
        per_sm = facts.VORNET_SMALL_BATCH_ROWS_PER_SM
        rows = 8 * per_sm
        return (rows, 9) if shape.M < per_sm * sms else (rows, 1)
    if shape.module == "sarvic":
        if facts.sarvic_variant(shape.M, shape.cols) == "halfwarp":
            return facts.SARVIC_HALFWARP_TOKENS, sms
        return min(shape.M, 16), sms
    small = facts.OSTWICK_SMALL_BATCH_ROWS
    return (shape.M, sms) if shape.M <= small else (small + 8, sms)


# Rows for a probe on one multiprocessor: more than the blocks any multiprocessor can hold (32)
# take, so that a launch whose grid is capped per multiprocessor shows its cap.
CAP_PROBE_ROWS = 4 * 32 + 4


def cap_probe(shape):
    """The probe (rows, sms) that shows a grid cap, for launches whose blocks may loop over
    rows (ostwick's, beyond the small-batch kernel); None for the others."""
    if shape.module == "ostwick" and shape.M > facts.OSTWICK_SMALL_BATCH_ROWS:
        return CAP_PROBE_ROWS, 1
    return None


def probe(emulated_dir, requests):
    """{request: launch-log entry} for (module, function, rows, cols, heads, sms, ptx_arch)
    requests, run in a child process on the emulated build in emulated_dir; natively where
    ptx_arch is "", else on the PTX interpreter (the launch-log entry has ptx_counts)."""
    if not requests:
        return {}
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
    """{(kernel, arch): bytes in flight per thread}, {(kernel, arch): ptxas' resources} and
    {(kernel, arch): sass_rounds.Kernel}, the machine code the rounds are counted on."""
    site = pathlib.Path(sysconfig.get_paths()["platlib"])
    cuobjdump = next(site.glob("nvidia/**/bin/cuobjdump"), None)
    in_flight, resources, kernels = {}, {}, {}
    for module in ("vornet", "ostwick", "sarvic"):
        report = (device_dir or ROOT / "build" / "device") / f"{module}.resource-usage.txt"
        library = next((device_dir or site).glob(f"{module}.cpython-312-*.so"), None)
        if not report.exists() or library is None or cuobjdump is None:
            sys.exit(f"{module}: needs the device build (make device) and the pinned cuobjdump")
        for (mangled, arch), usage in ptxas_resources(report.read_text()).items():
            resources[(sass.launch_name(mangled), arch)] = usage
        env = dict(os.environ, PATH=f"{pathlib.Path(cuobjdump).parent}{os.pathsep}{os.environ.get('PATH', '')}")
        text = subprocess.run([str(cuobjdump), "-sass", str(library)], capture_output=True,
                              text=True, check=True, env=env).stdout
        for (mangled, arch), code in sass.parse(text).items():
            in_flight[(sass.launch_name(mangled), arch)] = dram_phase_bytes(code)
        for (mangled, arch), code in sass_rounds.listing(text).items():
            kernels[(sass.launch_name(mangled), arch)] = code
    return in_flight, resources, kernels


# ---- the ledger --------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Shape:
    module: str
    function: str  # ostwick's entry point; "" for the others
    M: int  # rows; tokens for sarvic
    cols: int  # vornet's K, ostwick's N, sarvic's head_dim
    heads: int = 0  # sarvic only

    def compulsory(self):
        """(total, row input bytes, bytes every row loads besides its own)."""
        rule = "ostwick_fp8" if self.function == FUSED_FP8 else self.module
        total = facts.compulsory_bytes(rule, self.M, self.cols, heads=self.heads)
        row = facts.row_input_bytes(self.module, self.cols, heads=self.heads)
        return total, row, 2 * self.cols * facts.BF16 if self.module == "ostwick" else 0

    def width(self):
        """The shape's column field in the ledger: K, N or D (with H)."""
        if self.module == "vornet":
            return {"K": self.cols}
        if self.module == "ostwick":
            return {"N": self.cols}
        return {"H": self.heads, "D": self.cols}


def shapes(device):
    for M in row_counts(device):
        for K in VORNET_K:
            yield Shape("vornet", "", M, K)
        for N in OSTWICK_N:
            for function in ("layernorm_bias_cuda", "layernorm_bias_reload_cuda", FUSED_FP8):
                yield Shape("ostwick", function, M, N)
        for D in SARVIC_HEAD_DIM:
            yield Shape("sarvic", "", M, D, SARVIC_HEADS)


def ledger_row(device, shape, launch, probe_rows_used, cap_launch, in_flight, resources):
    kernel = launch["kernel"]
    usage = resources[(kernel, device.arch)]
    threads = launch["block"][0]
    blocks_per_row = launch["grid"][1]  # sarvic: a token's heads over several blocks
    rows_per_block = 1 if launch["grid"][0] == probe_rows_used else probe_rows_used // launch["grid"][0]
    blocks = math.ceil(shape.M / rows_per_block) * blocks_per_row
    if cap_launch and cap_launch["grid"][0] < math.ceil(CAP_PROBE_ROWS / rows_per_block):
        blocks = min(blocks, cap_launch["grid"][0] * device.multiprocessors)
    per_sm, limiter = blocks_per_sm(ARCHES[device.arch], threads, usage["registers"],
                                    usage["shared"] + launch["shared_bytes"])
    resident_blocks = min(per_sm, math.ceil(blocks / device.multiprocessors))
    active_sms = min(device.multiprocessors, blocks)
    resident_rows = min(shape.M, active_sms * resident_blocks * rows_per_block // blocks_per_row)

    compulsory, row_input, shared_per_row = shape.compulsory()
    loaded_per_row = launch["global_load_bytes"] / probe_rows_used
    loaded = round(loaded_per_row * shape.M)
    reread_per_row = max(0.0, loaded_per_row - row_input - shared_per_row)
    # rows whose bytes pass through the L2 between two reads of a row byte
    between_reads = 1 if shape.module == "sarvic" else resident_rows
    reuse = between_reads * row_input
    dram = {}
    for l2 in device.l2_mb:
        missed = reread_per_row * shape.M if reuse > l2 * MB else 0
        dram[l2] = compulsory + missed
    dram_low, dram_high = dram[device.l2_mb[1]], dram[device.l2_mb[0]]

    threads_per_row = threads * blocks_per_row // rows_per_block
    per_thread = min(in_flight[(kernel, device.arch)], math.ceil(row_input / threads_per_row))
    bytes_in_flight = active_sms * resident_blocks * threads * per_thread
    peak = device.peak_gbps  # GB/s = bytes/ns

    def streaming(latency):
        return min(STREAMING_CEILING, bytes_in_flight / (peak * latency))

    small = dram_high < peak * LITTLE_CHECK_NS
    return dict(
        kernel=kernel, module=shape.module, function=shape.function or None, M=shape.M,
        **shape.width(), gpu=device.name, arch=device.arch, threads_per_block=threads,
        registers=usage["registers"], occupancy=round(resident_blocks * threads / ARCHES[device.arch].max_threads, 4),
        compulsory_bytes=compulsory, loaded_bytes=loaded,
        dram_bytes_low=round(dram_low), dram_bytes_high=round(dram_high),
        reuse_distance_bytes=reuse, resident_rows=resident_rows,
        blocks_per_sm=resident_blocks, max_blocks_per_sm=per_sm, occupancy_limiter=limiter if resident_blocks == per_sm else "grid",
        bytes_in_flight=bytes_in_flight,
        meets_little_at_650ns=bytes_in_flight >= STREAMING_CEILING * peak * LITTLE_CHECK_NS,
        fraction_by_latency={str(L): round(streaming(L) * compulsory / dram_high, 4)
                             for L in LATENCIES_NS},
        fraction_of_peak_low=None if small else round(streaming(max(LATENCIES_NS)) * compulsory / dram_high, 4),
        fraction_of_peak_high=None if small else round(streaming(min(LATENCIES_NS)) * compulsory / dram_low, 4),
        # a small launch's floor: filled in by latency_floor once its rounds are counted
        rounds=None, sass_rounds=None, ptx_rounds=None, rounds_differ=None,
        latency_floor_us=None, latency_floor_by_latency_us=None, latency_floor_by_overhead_us=None,
        latency_floor_note="streams: bound by its bytes, not its round trips" if not small else None,
    )


def ptx_arch(device):
    """The PTX the device's architecture runs (build/ptx/<module>.<arch>.ptx)."""
    return device.arch.removeprefix("sm_")


def floor_us(rounds, latency_ns, overhead_ns=LAUNCH_OVERHEAD_NS):
    return round((rounds * latency_ns + overhead_ns) / 1e3, 3)


def ledger_threads(where):
    """The threads whose rounds are counted on the machine code: the first and the last of
    the first and of the last block."""
    block, grid = sass_rounds._dims(where.block), sass_rounds._dims(where.grid)
    last_thread = (block[0] - 1, block[1] - 1, block[2] - 1)
    last_block = (grid[0] - 1, grid[1] - 1, grid[2] - 1)
    return sorted({(b, t) for b in ((0, 0, 0), last_block) for t in ((0, 0, 0), last_thread)})


_SASS_CACHE = {}


def count_sass_rounds(launch, kernels, arch):
    """(rounds, None) of a launch on the device's machine code, the most over ledger_threads;
    (None, why) where the count is unknown. Launches that differ only in where their tensors
    are (pointer parameters, to 256 bytes) share a count."""
    kernel = kernels.get((launch["kernel"], arch))
    if kernel is None:
        return None, f"no {arch} code for {launch['kernel']}"
    arguments = [bytes.fromhex(a) if isinstance(a, str) else a for a in launch["arguments"]]
    arguments = tuple(a if len(a) != 8 or int.from_bytes(a, "little") < 1 << 40
                      else (int.from_bytes(a, "little") % 256).to_bytes(8, "little")
                      for a in arguments)
    key = (launch["kernel"], arch, tuple(launch["grid"]), tuple(launch["block"]), arguments)
    if key not in _SASS_CACHE:
        where = sass_rounds.Launch.from_log(launch)
        found, why = 0, None
        for block_index, thread in ledger_threads(where):
            result = sass_rounds.rounds(kernel, dataclasses.replace(where, block_index=block_index,
                                                                     thread=thread))
            if result.unknown:
                found, why = None, f"thread {thread} of block {block_index}: {result.unknown}"
                break
            found = max(found, result.max_rounds)
        _SASS_CACHE[key] = (found, why)
    return _SASS_CACHE[key]


def latency_floor(launch, kernels, arch):
    """A small launch's floor (a model): the most dependent round trips a thread of the launch
    makes, counted on the device's machine code (sass_rounds, over ledger_threads), times each
    latency of the sweep, plus the launch overhead; the PTX interpreter's count (the most over
    every thread) beside it. The PTX count where the machine code's is unknown. None with a
    note where the PTX run took another kernel."""
    if launch["kernel"] != launch["ledger_kernel"]:
        return dict(latency_floor_note=f"no PTX count: the PTX run took {launch['kernel']}")
    ptx = launch["ptx_counts"]["global_rounds_max"]
    machine, why = count_sass_rounds(launch, kernels, arch)
    rounds = ptx if machine is None else machine
    source = f"PTX, compute_{launch['ptx_arch']} (SASS unknown: {why})" if machine is None else f"SASS, {arch}"
    by_latency = {str(L): floor_us(rounds, L) for L in LATENCIES_NS}
    return dict(rounds=rounds, sass_rounds=machine, ptx_rounds=ptx,
                rounds_differ=machine is not None and machine != ptx,
                latency_floor_us=[by_latency[str(min(LATENCIES_NS))], by_latency[str(max(LATENCIES_NS))]],
                latency_floor_by_latency_us=by_latency,
                latency_floor_by_overhead_us={str(o): floor_us(rounds, LITTLE_CHECK_NS, o)
                                              for o in LAUNCH_OVERHEADS_NS},
                latency_floor_note=f"model: {rounds} rounds ({source}) x latency "
                                   f"+ {LAUNCH_OVERHEAD_NS} ns launch overhead")


def add_latency_floors(emulated_dir, counted, kernels):
    """Every launch of at most PTX_ROUNDS_MAX_ROWS rows, and every launch too small to stream,
    gets its floor: the launch runs on the PTX interpreter, at its own M up to that many rows,
    else at the probe's rows."""
    small = {}
    for index, (row, shape, device) in enumerate(counted):
        if row["fraction_of_peak_low"] is None or shape.M <= PTX_ROUNDS_MAX_ROWS:
            rows, sms = ((shape.M, device.multiprocessors) if shape.M <= PTX_ROUNDS_MAX_ROWS
                         else probe_rows(shape, device.multiprocessors))
            small[index] = (shape.module, shape.function, rows, shape.cols, shape.heads, sms,
                            ptx_arch(device))
    launches = probe(emulated_dir, list(small.values()))
    for index, request in small.items():
        row = counted[index][0]
        launch = dict(launches[request], ptx_arch=request[-1], ledger_kernel=row["kernel"])
        floor = latency_floor(launch, kernels, counted[index][2].arch)
        if row["fraction_of_peak_low"] is not None:
            floor["latency_floor_note"] += "; the launch streams: its bytes bound it first"
        row.update(floor)


def ledger(emulated_dir, device_dir):
    in_flight, resources, kernels = machine_code(device_dir)
    wanted = {}
    for device in DEVICES:
        for shape in shapes(device):
            rows, sms = probe_rows(shape, device.multiprocessors)
            wanted[(device.name, shape)] = (shape.module, shape.function, rows, shape.cols,
                                            shape.heads, sms, "")
            cap = cap_probe(shape)
            if cap:
                wanted[(device.name, shape, "cap")] = (shape.module, shape.function, cap[0],
                                                       shape.cols, shape.heads, cap[1], "")
        for shape in quantizer_shapes(device):
            rows, sms = probe_rows(shape, device.multiprocessors)
            wanted[(device.name, shape)] = (shape.module, "", rows, shape.cols, 0, sms, "")
    launches = probe(emulated_dir, wanted.values())
    rows, quantizer, counted = [], {}, []
    for device in DEVICES:
        for shape in shapes(device):
            request = wanted[(device.name, shape)]
            cap_request = wanted.get((device.name, shape, "cap"))
            rows.append(ledger_row(device, shape, launches[request], request[2],
                                   launches[cap_request] if cap_request else None, in_flight,
                                   resources))
            counted.append((rows[-1], shape, device))
        for shape in quantizer_shapes(device):
            request = wanted[(device.name, shape)]
            row = ledger_row(device, shape, launches[request], request[2], None, in_flight, resources)
            quantizer[(device.name, shape.M, shape.cols)] = row
            counted.append((row, shape, device))
    add_latency_floors(emulated_dir, counted, kernels)
    add_pipelines(rows, quantizer)
    return rows


# ---- the pipeline the fused entry replaces -------------------------------------------------------

def quantizer_shapes(device):
    """vornet over the standard LayerNorm entry's output, for every fused shape."""
    for M in row_counts(device):
        for N in OSTWICK_N:
            yield Shape("vornet", "", M, N)


def modelled_ns(row, overhead_ns=LAUNCH_OVERHEAD_NS):
    """(low, high) modelled time of one launch in ns: its latency floor where it is too small
    to stream, else the launch overhead plus its compulsory bytes at the fraction of the peak
    the model gives it, never below its floor where that was counted; None for a small launch
    whose round trips were not counted (its PTX run took another kernel). overhead_ns: the
    launch overhead assumed."""
    floor = None
    if row["rounds"] is not None:
        floor = (floor_us(row["rounds"], min(LATENCIES_NS), overhead_ns),
                 floor_us(row["rounds"], max(LATENCIES_NS), overhead_ns))
    if row["fraction_of_peak_low"] is None:
        return None if floor is None else (floor[0] * 1e3, floor[1] * 1e3)
    peak = next(d.peak_gbps for d in DEVICES if d.name == row["gpu"])  # bytes per ns
    low = overhead_ns + row["compulsory_bytes"] / (row["fraction_of_peak_high"] * peak)
    high = overhead_ns + row["compulsory_bytes"] / (row["fraction_of_peak_low"] * peak)
    if floor is not None:
        low, high = max(low, floor[0] * 1e3), max(high, floor[1] * 1e3)
    return low, high


def add_pipelines(rows, quantizer):
    """Gives every fused row the pair it replaces: ostwick's standard entry writing bf16 rows,
    then vornet quantizing them (two launches, 7 bytes an element through DRAM against 3). The
    speed-up is the pair's modelled time over the fused launch's: at the fast end (500 ns, the
    large L2) and at the slow end (1000 ns, the small L2) of both."""
    standard = {(r["gpu"], r["M"], r["N"]): r for r in rows
                if r["module"] == "ostwick" and r["function"] == "layernorm_bias_cuda"}
    for r in rows:
        if r["function"] != FUSED_FP8:
            continue
        key = (r["gpu"], r["M"], r["N"])
        pair = (standard[key], quantizer[key])
        r.update(
            pipeline_kernels=[p["kernel"] for p in pair],
            pipeline_compulsory_bytes=sum(p["compulsory_bytes"] for p in pair),
            pipeline_dram_bytes_low=sum(p["dram_bytes_low"] for p in pair),
            pipeline_dram_bytes_high=sum(p["dram_bytes_high"] for p in pair),
            modelled_ns=None, pipeline_modelled_ns=None, pipeline_speedup=None,
        )
        by_overhead = {}
        for overhead in LAUNCH_OVERHEADS_NS:
            times = [modelled_ns(x, overhead) for x in (r, *pair)]
            if None not in times:
                fused_time, *pair_times = times
                by_overhead[str(overhead)] = sorted(
                    [round(sum(t[0] for t in pair_times) / fused_time[0], 3),
                     round(sum(t[1] for t in pair_times) / fused_time[1], 3)])
        r["pipeline_speedup_by_overhead"] = by_overhead or None
        times = [modelled_ns(x) for x in (r, *pair)]
        if None in times:
            continue  # a small launch whose round trips were not counted has no time
        (fused_low, fused_high), *pair_times = times
        pair_low = sum(t[0] for t in pair_times)
        pair_high = sum(t[1] for t in pair_times)
        r.update(
            modelled_ns=[round(fused_low, 1), round(fused_high, 1)],
            pipeline_modelled_ns=[round(pair_low, 1), round(pair_high, 1)],
            pipeline_speedup=sorted([round(pair_low / fused_low, 3),
                                     round(pair_high / fused_high, 3)]),
        )


def print_pipelines(rows):
    fused = [r for r in rows if r["function"] == FUSED_FP8]
    if not fused:
        return
    print("\n  LayerNorm straight to FP8 against the pair it replaces (ostwick's standard entry, "
          "then vornet), a model:")
    print(f"  {'gpu':8} {'fused kernel':54} {'M':>6} {'N':>5} {'DRAM/comp':>10} "
          f"{'pair DRAM/fused':>15} {'fused us':>13} {'pair us':>13} {'speed-up':>11}")
    for r in fused:
        ratio = f"{r['dram_bytes_low'] / r['compulsory_bytes']:.2f}-{r['dram_bytes_high'] / r['compulsory_bytes']:.2f}"
        moved = r["pipeline_dram_bytes_high"] / r["dram_bytes_high"]
        if r["pipeline_speedup"] is None:
            fused_us = pair_us = speedup = "not counted"
        else:
            fused_us = f"{r['modelled_ns'][0] / 1e3:.1f}-{r['modelled_ns'][1] / 1e3:.1f}"
            pair_us = f"{r['pipeline_modelled_ns'][0] / 1e3:.1f}-{r['pipeline_modelled_ns'][1] / 1e3:.1f}"
            speedup = f"{r['pipeline_speedup'][0]:.2f}-{r['pipeline_speedup'][1]:.2f}x"
        print(f"  {r['gpu'].split()[0]:8} {r['kernel']:54} {r['M']:6d} {r['N']:5d} {ratio:>10} "
              f"{moved:15.2f} {fused_us:>13} {pair_us:>13} {speedup:>11}")
    print("\n  DRAM/comp: the fused launch's modelled DRAM bytes over its compulsory bytes (read x, "
          "write codes and scales); pair DRAM/fused: the pair's DRAM bytes over the fused "
          "launch's (small L2); us: modelled time, a launch's latency floor where it is too small "
          "to stream, else the launch overhead plus its compulsory bytes at its modelled "
          "fraction of the peak, never below its floor; speed-up: "
          "the pair's time over the fused one's, at both ends.")


def width(row):
    """A ledger row's K, N or D."""
    return row.get("K") or row.get("N") or row["D"]


def print_table(rows):
    print("BYTE LEDGER AND BANDWIDTH MODEL (a model, not a measurement)")
    for d in DEVICES:
        print(f"  {d.name}: {d.arch}, DRAM peak {d.peak_gbps:.0f} GB/s (ceiling "
              f"{STREAMING_CEILING:.0%}), {d.multiprocessors} SMs, effective L2 "
              f"{d.l2_mb[0]}-{d.l2_mb[1]} MB, latency {LATENCIES_NS[0]}-{LATENCIES_NS[-1]} ns: "
              f"{d.peak_gbps * LITTLE_CHECK_NS / MB:.2f} MB in flight needed at {LITTLE_CHECK_NS} ns")
    header = (f"  {'gpu':8} {'kernel':54} {'entry':7} {'M':>6} {'K/N/D':>6} {'compulsory MB':>13} "
              f"{'loaded':>7} {'DRAM/comp':>10} {'reuse MB':>9} {'blk/SM':>6} {'in flight MB':>12} "
              f"{'LL@650':>6} {'% of peak (or floor)':>27}")
    print()
    print(header)
    for r in rows:
        entry = "" if r["module"] != "ostwick" else ("reload" if "reload" in r["function"] else
                                                     "fp8" if r["function"] == FUSED_FP8 else "std")
        ratio = f"{r['dram_bytes_low'] / r['compulsory_bytes']:.2f}-{r['dram_bytes_high'] / r['compulsory_bytes']:.2f}"
        if r["latency_floor_us"] and r["fraction_of_peak_low"] is None:
            speed = f"{r['rounds']} rnd, floor {r['latency_floor_us'][0]:.2f}-{r['latency_floor_us'][1]:.2f} us"
        elif r["fraction_of_peak_low"] is None:
            speed = "floor not counted"
        else:
            speed = f"{r['fraction_of_peak_low']:.0%}-{r['fraction_of_peak_high']:.0%}"
        print(f"  {r['gpu'].split()[0]:8} {r['kernel']:54} {entry:7} {r['M']:6d} "
              f"{width(r):6d} {r['compulsory_bytes'] / MB:13.2f} "
              f"{r['loaded_bytes'] / r['compulsory_bytes']:7.2f} {ratio:>10} "
              f"{r['reuse_distance_bytes'] / MB:9.1f} {r['blocks_per_sm']:6d} "
              f"{r['bytes_in_flight'] / MB:12.2f} {'yes' if r['meets_little_at_650ns'] else 'no':>6} "
              f"{speed:>27}")
    print("\n  loaded: the kernel's global loads / compulsory bytes (emulator counts); DRAM/comp: "
          "modelled DRAM bytes / compulsory at the large and the small effective L2; reuse: "
          "input bytes of the rows in flight between two reads of a row byte; LL@650: bytes in "
          "flight sustain the streaming ceiling at 650 ns; % of peak: compulsory bytes per second "
          "over the nominal peak, at 1000 ns and the small L2 to 500 ns and the large L2; "
          f"floor (launches too small to stream, a model): rnd, the most dependent round trips a "
          f"thread of the launch makes (counted on the PTX interpreter), x {LATENCIES_NS[0]}-"
          f"{LATENCIES_NS[-1]} ns + {LAUNCH_OVERHEAD_NS} ns launch overhead; above "
          f"{PTX_ROUNDS_MAX_ROWS} rows counted at the probe's rows.")
    print_pipelines(rows)
    print_decode(rows)


# ---- the decode table, the launch-overhead sweep and the figures the documentation takes ------

def _entry(r):
    if r["module"] != "ostwick":
        return ""
    return "reload" if "reload" in r["function"] else "fp8" if r["function"] == FUSED_FP8 else "std"


def _gpu_short(name):
    return name.split()[0]


def _decode_groups(rows):
    """{(module, kernel, entry, width): {gpu: [rows of M <= DECODE_ROWS]}} of counted launches."""
    groups = {}
    for r in rows:
        if r["M"] <= DECODE_ROWS and r["rounds"] is not None:
            key = (r["module"], r["kernel"], _entry(r), width(r))
            groups.setdefault(key, {}).setdefault(r["gpu"], []).append(r)
    return groups


def _span(values):
    values = sorted(set(values))
    return str(values[0]) if len(values) == 1 else f"{values[0]}-{values[-1]}"


def decode_table(rows):
    """Markdown lines: every decode launch (M <= DECODE_ROWS) with its rounds on the machine
    code (SASS) and on the PTX, marked where they differ, and its floor at 650 ns."""
    gpus = [d.name for d in DEVICES]
    out = ["| kernel | entry | N, K or D | M | " + " | ".join(
        f"{_gpu_short(g)} ({next(d.arch for d in DEVICES if d.name == g)}): SASS / PTX rounds, floor at 650 ns"
        for g in gpus) + " | differ |", "|---|---|---|---|" + "---|" * len(gpus) + "---|"]
    for (module, kernel, entry, w), by_gpu in sorted(_decode_groups(rows).items()):
        cells, differ = [], False
        for g in gpus:
            found = by_gpu.get(g, [])
            if not found:
                cells.append("-")
                continue
            machine = _span(r["sass_rounds"] if r["sass_rounds"] is not None else "?" for r in found) \
                if all(r["sass_rounds"] is not None for r in found) else "unknown"
            ptx = _span(r["ptx_rounds"] for r in found)
            floor = _span(f"{r['latency_floor_by_latency_us'][str(LITTLE_CHECK_NS)]:.2f}" for r in found)
            cells.append(f"{machine} / {ptx}, {floor} us")
            differ = differ or any(r["rounds_differ"] for r in found)
        ms = sorted({r["M"] for found in by_gpu.values() for r in found})
        out.append(f"| `{kernel}` | {entry} | {w} | {', '.join(map(str, ms))} | " + " | ".join(cells)
                   + f" | {'**yes**' if differ else 'no'} |")
    return out


def overhead_sweep(rows):
    """Markdown lines: the decode floors at 650 ns at every launch overhead of the sweep, and
    the fused entry's modelled gain over the pair at M <= DECODE_ROWS at each."""
    out = ["| kernel | entry | N, K or D | rounds (SASS) | " + " | ".join(
        f"floor at {o / 1e3:g} us" for o in LAUNCH_OVERHEADS_NS) + " |",
           "|---|---|---|---|" + "---|" * len(LAUNCH_OVERHEADS_NS)]
    for (module, kernel, entry, w), by_gpu in sorted(_decode_groups(rows).items()):
        found = [r for rs in by_gpu.values() for r in rs]
        cells = [_span(f"{r['latency_floor_by_overhead_us'][str(o)]:.2f}" for r in found) + " us"
                 for o in LAUNCH_OVERHEADS_NS]
        out.append(f"| `{kernel}` | {entry} | {w} | {_span(r['rounds'] for r in found)} | "
                   + " | ".join(cells) + " |")
    fused = [r for r in rows if r["function"] == FUSED_FP8 and r["M"] <= DECODE_ROWS
             and r.get("pipeline_speedup_by_overhead")]
    out += ["", "| LayerNorm to FP8, fused against the pair, M <= "
            f"{DECODE_ROWS} | " + " | ".join(f"gain at {o / 1e3:g} us" for o in LAUNCH_OVERHEADS_NS) + " |",
            "|---|" + "---|" * len(LAUNCH_OVERHEADS_NS)]
    for gpu in [d.name for d in DEVICES]:
        mine = [r for r in fused if r["gpu"] == gpu]
        for n in sorted({r["N"] for r in mine}):
            at = [r for r in mine if r["N"] == n]
            cells = []
            for o in LAUNCH_OVERHEADS_NS:
                gains = [g for r in at for g in r["pipeline_speedup_by_overhead"][str(o)]]
                cells.append(f"{min(gains):.2f}-{max(gains):.2f}x")
            out.append(f"| {_gpu_short(gpu)}, N = {n} | " + " | ".join(cells) + " |")
    out += ["", *overhead_verdicts(rows)]
    return out


def overhead_verdicts(rows):
    """Sentences on which comparisons the assumed launch overhead changes."""
    fused = [r for r in rows if r["function"] == FUSED_FP8 and r["M"] <= DECODE_ROWS
             and r.get("pipeline_speedup_by_overhead")]
    if not fused:
        return []
    def gains(o):
        return [g for r in fused for g in r["pipeline_speedup_by_overhead"][str(o)]]
    lo, hi = LAUNCH_OVERHEADS_NS[0], LAUNCH_OVERHEADS_NS[-1]
    flips = sorted({(_gpu_short(r["gpu"]), r["N"]) for r in fused
                    if min(min(v) for v in r["pipeline_speedup_by_overhead"].values()) < 1
                    < max(max(v) for v in r["pipeline_speedup_by_overhead"].values())})
    falls = max(gains(hi)) < max(gains(lo))
    lines = [f"- The fused LayerNorm-to-FP8 launch against the pair at M <= {DECODE_ROWS}: "
             f"{min(gains(lo)):.2f}-{max(gains(lo)):.2f}x at {lo / 1e3:g} us a launch, "
             f"{min(gains(hi)):.2f}-{max(gains(hi)):.2f}x at {hi / 1e3:g} us: the gain "
             + ("falls as the overhead grows (toward 2x, two launches against one, as the "
                "overhead outweighs the rounds)" if falls else "grows with the overhead (the pair "
                "pays it twice)") + "; "
             + ("the order flips for " + ", ".join(f"{g} N = {n}" for g, n in flips) if flips else
                "the fused launch is modelled faster at every overhead of the sweep") + "."]
    shares = {}
    for o in (lo, hi):
        shares[o] = [o / 1e3 / r["latency_floor_by_overhead_us"][str(o)] for r in rows
                     if r["M"] <= DECODE_ROWS and r["latency_floor_by_overhead_us"]]
    if shares[lo]:
        lines.append(f"- The overhead's share of a decode floor at {LITTLE_CHECK_NS} ns: "
                     f"{min(shares[lo]):.0%}-{max(shares[lo]):.0%} at {lo / 1e3:g} us, "
                     f"{min(shares[hi]):.0%}-{max(shares[hi]):.0%} at {hi / 1e3:g} us. Two single "
                     "launches compared keep their order at every overhead (each pays it once); "
                     "only their ratio moves.")
    return lines


def fused_figures(rows):
    """Markdown lines: the fused entry's modelled DRAM bytes and speed-up over the pair."""
    fused = [r for r in rows if r["function"] == FUSED_FP8 and r["pipeline_speedup"]]
    if not fused:
        return []
    sms = {d.name: d.multiprocessors for d in DEVICES}
    large = [r for r in fused if r["M"] >= 16 * sms[r["gpu"]]]
    biggest = max(r["M"] for r in fused)
    ratio_large = [r["pipeline_dram_bytes_high"] / r["dram_bytes_high"] for r in fused if r["M"] == biggest]
    ratio_one = [r["pipeline_dram_bytes_high"] / r["dram_bytes_high"] for r in fused if r["M"] == 1]
    gains = [g for r in large for g in r["pipeline_speedup"]]
    best = max(large, key=lambda r: r["pipeline_speedup"][1])
    small = [r for r in fused if r["fraction_of_peak_low"] is None]
    small_gains = [g for r in small for g in r["pipeline_speedup"]]
    out = [f"- **DRAM bytes**: the pair moves {_span(f'{x:.2f}' for x in ratio_large)} times as many DRAM "
           f"bytes as the fused launch at M = {biggest} (7 bytes an element against 3), "
           f"{_span(f'{x:.2f}' for x in ratio_one)} at M = 1, where weight and bias weigh.",
           f"- **Speed-up of the pipeline, modelled**: {min(gains):.2f}-{max(gains):.2f}x at 16 rows per "
           f"multiprocessor and beyond for every N on both GPUs (the most, {best['pipeline_speedup'][1]:.2f}x, "
           f"on an {best['gpu']} at N = {best['N']}, M = {best['M']})"
           + (f"; {min(small_gains):.2f}-{max(small_gains):.2f}x for launches too small to stream "
              f"(M <= {max(r['M'] for r in small)}), from their rounds on the machine code"
              if small_gains else "") + "."]
    return out


def fused_registers(rows):
    """Markdown lines: the fused kernels' registers and occupancy."""
    fused = [r for r in rows if r["function"] == FUSED_FP8]
    gpus = [d for d in DEVICES]
    out = ["| fused kernel | N | registers " + " / ".join(sorted({d.arch for d in gpus})) + " | "
           + " | ".join(f"{_gpu_short(d.name)}: blocks/SM, occupancy, limiter at the most rows" for d in gpus) + " |",
           "|---|---|---|" + "---|" * len(gpus)]
    for kernel in sorted({r["kernel"] for r in fused}):
        mine = [r for r in fused if r["kernel"] == kernel]
        registers = " / ".join(str(next(r["registers"] for r in mine if r["arch"] == arch))
                               for arch in sorted({d.arch for d in gpus}) if any(r["arch"] == arch for r in mine))
        cells = []
        for d in gpus:
            at = [r for r in mine if r["gpu"] == d.name]
            if not at:
                cells.append("-")
                continue
            r = max(at, key=lambda x: x["M"])
            if r["occupancy_limiter"] == "grid":
                cells.append(f"M <= {r['M']}: {r['blocks_per_sm']}, {r['occupancy']:.0%}, grid")
            else:
                cells.append(f"{r['blocks_per_sm']}, {r['occupancy']:.0%}, {r['occupancy_limiter']}")
        out.append(f"| `{kernel}` | {', '.join(str(n) for n in sorted({r['N'] for r in mine}))} | "
                   f"{registers} | " + " | ".join(cells) + " |")
    return out


DOC_SECTIONS = {"decode": decode_table, "overhead": overhead_sweep, "fused": fused_figures,
                "fused-registers": fused_registers}


def render_doc(text, rows):
    """`text` with every section between <!-- ledger:NAME --> and <!-- /ledger:NAME --> written
    from the ledger (DOC_SECTIONS[NAME])."""
    for name, render in DOC_SECTIONS.items():
        pattern = re.compile(rf"(<!-- ledger:{name} -->\n).*?(<!-- /ledger:{name} -->)", re.S)
        body = "\n".join(render(rows)) + "\n"
        text, count = pattern.subn(lambda m: m.group(1) + body + m.group(2), text)
        if count != 1:
            sys.exit(f"{name}: {count} marked sections (want one)")
    return text


def measured_floors(rows, measured):
    """Markdown lines: the decode floors at a GPU's measured DRAM latency and launch gap
    (bench/latency_probe.py's JSON), for the modelled device it is, else for both."""
    device = facts.find_device(measured["device"])
    names = [device.name] if device else [d.name for d in DEVICES]
    latency, graph, eager = (measured[k] for k in ("dram_latency_ns", "graph_launch_gap_ns",
                                                   "eager_launch_gap_ns"))
    out = [f"{measured['device']}: DRAM latency {latency:.0f} ns, launch gap {graph:.0f} ns in a "
           f"graph, {eager:.0f} ns eager" + ("" if device else " (not a modelled GPU: both shown)"),
           "| gpu | kernel | entry | N, K or D | rounds (SASS) | floor, graph | floor, eager |",
           "|---|---|---|---|---|---|---|"]
    for (module, kernel, entry, w), by_gpu in sorted(_decode_groups(rows).items()):
        for name in names:
            for rounds in sorted({r["rounds"] for r in by_gpu.get(name, [])}):
                out.append(f"| {_gpu_short(name)} | `{kernel}` | {entry} | {w} | {rounds} | "
                           f"{(rounds * latency + graph) / 1e3:.2f} us | {(rounds * latency + eager) / 1e3:.2f} us |")
    return out


def print_decode(rows):
    print(f"\n  DECODE LAUNCHES (M <= {DECODE_ROWS}): dependent rounds counted on the machine code "
          "(SASS, one thread's path followed for the first and last thread of the first and last "
          "block) and on the PTX (the interpreter, every thread), marked where they differ; the "
          "floor takes the SASS count:")
    for line in decode_table(rows):
        print("  " + line)
    print(f"\n  LAUNCH OVERHEAD, AN ASSUMPTION ({LAUNCH_OVERHEAD_NS} ns above): the decode floors at "
          f"{LITTLE_CHECK_NS} ns and the fused entry's gain at each overhead of the sweep:")
    for line in overhead_sweep(rows):
        print("  " + line)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", action="store_true", help="print the ledger as JSON")
    parser.add_argument("--json-out", type=pathlib.Path, default=None,
                        help="also write the ledger as JSON to this file, for the other scripts")
    parser.add_argument("--emulated-dir", type=pathlib.Path, default=ROOT / "build" / "emulated",
                        help="the emulated build whose launch log counts the loads")
    parser.add_argument("--device-dir", type=pathlib.Path, default=None,
                        help="a folder with <module>.cpython-312-*.so and <module>."
                             "resource-usage.txt of a device build (default: the installed one)")
    parser.add_argument("--ledger", type=pathlib.Path, default=None,
                        help="read the ledger from this file (--json-out) instead of computing it")
    parser.add_argument("--measured", type=pathlib.Path, default=None,
                        help="bench/latency_probe.py's JSON: also print the decode floors at "
                             "the measured DRAM latency and launch gap")
    parser.add_argument("--doc", type=pathlib.Path, default=None,
                        help="write the ledger's marked sections of this Markdown file")
    parser.add_argument("--check", action="store_true",
                        help="with --doc: change nothing, fail if the file differs from the ledger")
    options = parser.parse_args(argv)
    rows = load(options.ledger) if options.ledger else ledger(options.emulated_dir, options.device_dir)
    if options.doc:
        text = options.doc.read_text()
        wanted = render_doc(text, rows)
        if options.check:
            if wanted != text:
                import difflib

                sys.stdout.writelines(difflib.unified_diff(text.splitlines(True), wanted.splitlines(True),
                                                           str(options.doc), "from the ledger"))
                return 1
            print(f"{options.doc}: the ledger's sections are up to date")
            return 0
        options.doc.write_text(wanted)
        print(f"{options.doc}: the ledger's sections written")
        return 0
    if options.json_out:
        options.json_out.write_text(json.dumps(rows, indent=1) + "\n")
    if options.json:
        json.dump(rows, sys.stdout, indent=1)
        print()
    else:
        print_table(rows)
    if options.measured:
        print("\n  DECODE FLOORS AT THE MEASURED LATENCY AND LAUNCH GAP (bench/latency_probe.py):")
        for line in measured_floors(rows, json.loads(options.measured.read_text())):
            print("  " + line)
    return 0


def load(path=None):
    """The ledger: from a file --json-out wrote in this run, else computed from the builds."""
    if path is not None:
        return json.loads(pathlib.Path(path).read_text())
    return ledger(ROOT / "build" / "emulated", None)


if __name__ == "__main__":
    sys.exit(main())

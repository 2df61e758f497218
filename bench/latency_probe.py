"""The DRAM latency and the launch gap of the GPU here, measured (bench/latency_probe.cu): a
pointer chase through a buffer many times the L2, and a chain of empty kernels in a CUDA graph
(eager launches beside it). The ledger's latency floors assume both (bench/bandwidth_model.py
--measured FILE prints the decode floors at these figures).

    .venv/bin/python bench/latency_probe.py [--json-out build/gpu-check/latency.json] [--build-only]

Builds the probe with nvcc into build/latency-probe/ (again when its source changed); without
a GPU it builds it, says why it measured nothing, and succeeds.
"""

import argparse
import fcntl
import json
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
SOURCE = ROOT / "bench" / "latency_probe.cu"
BINARY = ROOT / "build" / "latency-probe" / "latency_probe"
# the two architectures the project builds for, and PTX any newer GPU can run
GENCODE = ["-gencode", "arch=compute_89,code=sm_89", "-gencode", "arch=compute_90a,code=sm_90a",
           "-gencode", "arch=compute_89,code=compute_89"]
NO_DEVICE = 2  # the probe's exit status without a CUDA device


def nvcc():
    found = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"
    if not pathlib.Path(found).exists():
        raise FileNotFoundError("nvcc not found (the CUDA toolkit builds the probe)")
    return found


def build():
    """The probe's executable, built under the machine's heavy-build lock when stale."""
    if BINARY.exists() and BINARY.stat().st_mtime >= SOURCE.stat().st_mtime:
        return BINARY
    BINARY.parent.mkdir(parents=True, exist_ok=True)
    partial = BINARY.with_suffix(".partial")
    with open("/tmp/velkor-heavy.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        subprocess.run([nvcc(), "-O3", "-std=c++17", *GENCODE, "-o", str(partial), str(SOURCE)],
                       check=True)
    partial.replace(BINARY)
    return BINARY


def gpu_available():
    try:
        import torch
    except ImportError:
        return False
    return torch.cuda.is_available()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json-out", type=pathlib.Path, default=None)
    parser.add_argument("--build-only", action="store_true")
    options = parser.parse_args(argv)
    binary = build()
    print(f"latency probe built: {binary.relative_to(ROOT)}")
    if options.build_only:
        return 0
    if not gpu_available():
        print("latency probe: nothing measured, no GPU (torch.cuda.is_available() is False); the "
              "ledger keeps its assumed latency sweep and launch overhead")
        return 0
    result = subprocess.run([str(binary)], capture_output=True, text=True, timeout=600)
    if result.returncode == NO_DEVICE:
        print(f"latency probe: nothing measured, {result.stderr.strip()}")
        return 0
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        return result.returncode
    measured = json.loads(result.stdout)
    print(f"{measured['device']}: DRAM latency {measured['dram_latency_ns']:.0f} ns a dependent load "
          f"(pointer chase over {measured['chase_mib']} MiB); launch gap "
          f"{measured['graph_launch_gap_ns']:.0f} ns in a CUDA graph, "
          f"{measured['eager_launch_gap_ns']:.0f} ns eager")
    if options.json_out:
        options.json_out.parent.mkdir(parents=True, exist_ok=True)
        options.json_out.write_text(json.dumps(measured, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

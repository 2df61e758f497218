"""How many compilers a build may run at once: one per core, but no more than the memory
available holds at a compiler's peak. `make` takes its -j from here (unless given one) and the
device build its MAX_JOBS (unless set); setup.py falls back to it when pip runs it directly.

`python scripts/build_jobs.py` prints make's -j and the device build's MAX_JOBS."""

import os
from pathlib import Path

# A compiler's peak resident memory, measured on the module sources with PyTorch's headers:
# g++ ~1.6 GB (plain, AddressSanitizer, ThreadSanitizer alike), nvcc ~2.1 GB for both
# architectures. Every job is counted at the larger, so that any mix of them fits.
JOB_MEMORY = 2 * 2**30
# Left to what runs beside the compilers: make, pip, the linker, the page cache of the headers.
RESERVE = 2 * 10**9


def available_memory(meminfo=Path("/proc/meminfo"), cgroup=Path("/sys/fs/cgroup")):
    """Bytes a build can use: the kernel's MemAvailable, or less under a cgroup (v2) limit, as
    in a CI container whose /proc/meminfo shows the host's memory."""
    fields = dict(line.split(":", 1) for line in meminfo.read_text().splitlines() if ":" in line)
    available = int(fields["MemAvailable"].split()[0]) * 1024
    try:
        limit = (cgroup / "memory.max").read_text().strip()
        used = int((cgroup / "memory.current").read_text())
    except (OSError, ValueError):
        return available
    return available if limit == "max" else min(available, int(limit) - used)


def cores():
    """The cores this process may run on (taskset and cpusets narrow them), not the machine's."""
    return len(os.sched_getaffinity(0))


def build_jobs(cores=None, memory=None):
    """min(cores, (memory - RESERVE) / JOB_MEMORY), and at least one."""
    cores = globals()["cores"]() if cores is None else cores
    memory = available_memory() if memory is None else memory
    return max(1, min(cores, (memory - RESERVE) // JOB_MEMORY))


def device_jobs(jobs, modules):
    """The device build's MAX_JOBS out of `jobs`: one nvcc per module at most, and half of the
    jobs at most, so that the emulated builds keep the other half."""
    return max(1, min(modules, jobs // 2))


def make_jobs(jobs, device):
    """make's -j: the device build is one of make's jobs but runs `device` compilers, so make
    runs that many fewer beside it, and no more than `jobs` compilers run at once."""
    return max(1, jobs - device + 1)


if __name__ == "__main__":
    # "<make's -j> <the device build's MAX_JOBS>"; a MAX_JOBS already set is the device's.
    jobs = build_jobs()
    modules = len(list(Path(__file__).resolve().parents[1].glob("csrc/*/kernel.cu")))
    given = os.environ.get("MAX_JOBS")
    if given and not (given.isdecimal() and int(given) > 0):
        raise SystemExit(f"MAX_JOBS must be a positive number, not {given!r}")
    device = int(given) if given else device_jobs(jobs, modules)
    print(make_jobs(jobs, device), device)

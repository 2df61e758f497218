"""What the benchmarks share: ptxas' resource report of the device build, and GPU timing."""

import re
import statistics

STACK_AND_SPILLS = re.compile(
    r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")


def ptxas_resources(text):
    """{(mangled kernel, arch): dict(registers, shared, stack, spill_stores, spill_loads)}
    from ptxas' report (nvcc --resource-usage), in report order."""
    resources, current = {}, None
    for line in text.splitlines():
        entry = re.search(r"Compiling entry function '([^']+)' for '(sm_\w+)'", line)
        if entry:
            current = entry.groups()
            resources[current] = {"shared": 0}
            continue
        if current is None:
            continue
        frame = STACK_AND_SPILLS.search(line)
        if frame:
            resources[current].update(stack=int(frame[1]), spill_stores=int(frame[2]),
                                      spill_loads=int(frame[3]))
        used = re.search(r"Used (\d+) registers", line)
        if used:
            resources[current]["registers"] = int(used[1])
            shared = re.search(r"(\d+) bytes smem", line)
            if shared:
                resources[current]["shared"] = int(shared[1])
    return resources


def cuda_seconds(call, repeats, warmup=3):
    """Seconds per call on the current CUDA stream, by CUDA events, after `warmup` calls."""
    import torch

    for _ in range(warmup):
        call()
    start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    start.record()
    for _ in range(repeats):
        call()
    end.record()
    torch.cuda.synchronize()
    return start.elapsed_time(end) / 1e3 / repeats


def cuda_median_seconds(call, inputs, repeats, warmup=3):
    """Median seconds of one call by CUDA events around each call, cycling through `inputs`:
    input sets that together exceed twice the L2 make every call read DRAM, not the L2."""
    import torch

    for i in range(warmup):
        call(inputs[i % len(inputs)])
    events = [(torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True))
              for _ in range(repeats)]
    for i, (start, end) in enumerate(events):
        start.record()
        call(inputs[i % len(inputs)])
        end.record()
    torch.cuda.synchronize()
    return statistics.median(start.elapsed_time(end) for start, end in events) / 1e3

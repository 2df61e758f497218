"""What the benchmarks know about GPUs and about the operators' calls, in one place: the device
table, the multiprocessor limits behind occupancy, the bytes a call must move, and the dispatch
thresholds the ledger needs to pick a probe that takes the same kernel as a large call.

Figures of devices are their vendors' nominal ones; the effective L2 is a range (an H100's L2
is two partitions, a multiprocessor reaching one first). A device is matched by its full name
and, where they are known, its compute capability and multiprocessor count must agree: an H100
PCIe (114 multiprocessors, 2.0 TB/s) is never taken for an H100 SXM (132, 3.35 TB/s), and a GPU
the table does not name (an H100 NVL has an SXM's 132 multiprocessors and another bandwidth) is
not taken for one it does.
"""

import dataclasses
import math

# ---- the devices -------------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Device:
    name: str
    arch: str  # the cubin that runs on it
    capability: tuple  # (major, minor)
    multiprocessors: int
    peak_gbps: float  # nominal DRAM bandwidth
    names: tuple  # full names as torch.cuda.get_device_name() gives them, without "NVIDIA "
    l2_mb: tuple = None  # effective L2 (low, high); devices without one are not modelled


DEVICES = (
    Device("H100 SXM", "sm_90a", (9, 0), 132, 3350, ("H100 80GB HBM3", "H100 SXM5 80GB"), (25, 50)),
    Device("H100 PCIe", "sm_90a", (9, 0), 114, 2000, ("H100 PCIe",)),
    Device("L40S", "sm_89", (8, 9), 142, 864, ("L40S",), (48, 96)),
    Device("RTX 4090", "sm_89", (8, 9), 128, 1008, ("GeForce RTX 4090",)),
    Device("L4", "sm_89", (8, 9), 58, 300, ("L4",)),
)

MODELLED = tuple(d for d in DEVICES if d.l2_mb)  # the byte ledger's devices


def find_device(name, capability=None, multiprocessors=None):
    """The table's entry for a GPU of this full name (exactly, case aside, with or without
    "NVIDIA "), whose compute capability and multiprocessor count, where given, agree with the
    entry; None for any other GPU."""
    bare = name.strip().lower().removeprefix("nvidia ").strip()
    for device in DEVICES:
        if bare not in (n.lower() for n in device.names):
            continue
        if capability is not None and tuple(capability) != device.capability:
            return None
        if multiprocessors is not None and multiprocessors != device.multiprocessors:
            return None
        return device
    return None


def current_device():
    """The table's entry for torch's current CUDA device, or None."""
    import torch

    properties = torch.cuda.get_device_properties(torch.cuda.current_device())
    return find_device(properties.name, (properties.major, properties.minor),
                       properties.multi_processor_count)


# ---- multiprocessor limits and occupancy -------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Arch:
    name: str
    registers: int  # per multiprocessor
    max_warps: int
    max_threads: int
    max_blocks: int
    shared: int  # bytes usable per multiprocessor
    reserved_shared: int = 1024  # per block, kept by the system
    register_unit: int = 256  # registers are given to a warp in units of this many
    shared_unit: int = 128


ARCHES = {
    "sm_89": Arch("sm_89", 65536, 48, 1536, 24, 100 * 1024),
    "sm_90a": Arch("sm_90a", 65536, 64, 2048, 32, 228 * 1024),
}


def blocks_per_sm(arch, threads, registers, shared_bytes):
    """Resident blocks per multiprocessor and the resource that limits them."""
    warps = math.ceil(threads / 32)
    per_warp = math.ceil(registers * 32 / arch.register_unit) * arch.register_unit
    by_registers = (arch.registers // per_warp) // warps if per_warp else arch.max_blocks
    per_block = shared_bytes + arch.reserved_shared
    per_block = math.ceil(per_block / arch.shared_unit) * arch.shared_unit
    limits = {  # on a tie the hardware's fixed limits are named first
        "warps": arch.max_warps // warps,
        "threads": arch.max_threads // threads,
        "blocks": arch.max_blocks,
        "shared": arch.shared // per_block,
        "registers": by_registers,
    }
    limiter = min(limits, key=limits.get)
    return limits[limiter], limiter


# ---- compulsory bytes: every input byte read once, every output byte written once --------------

BF16 = 2


def compulsory_bytes(module, rows, cols, heads=None, out_features=None):
    """The bytes a call must move. rows: M (tokens for sarvic); cols: vornet's K, ostwick's N
    (ostwick_fp8: the fused LayerNorm-to-FP8 entry's), sarvic's head_dim, brantle's
    in_features."""
    if module == "vornet":  # bf16 in, one FP8 code out per element, a float32 scale per row
        return rows * cols * (BF16 + 1) + rows * 4
    if module == "ostwick":  # x in and out back, weight and bias once
        return 2 * rows * cols * BF16 + 2 * cols * BF16
    if module == "ostwick_fp8":  # x in, one FP8 code out per element and a float32 scale per
        # row, weight and bias once: LayerNorm straight to FP8
        return rows * cols * (BF16 + 1) + rows * 4 + 2 * cols * BF16
    if module == "sarvic":  # Q and V in and back, two gates, a position and a table entry per head
        return rows * (4 * heads * cols * BF16 + 2 * heads * BF16 + 8 + heads * BF16)
    if module == "brantle":  # x, w and b in; residual in and out back
        return (rows * cols + out_features * cols + out_features + 2 * rows * out_features) * BF16
    raise ValueError(f"no compulsory-bytes rule for {module}")


def row_input_bytes(module, cols, heads=None):
    """What one row (a token for sarvic) of the call reads from its own input."""
    if module == "sarvic":
        return 2 * heads * cols * BF16 + 2 * heads * BF16 + 8 + heads * BF16
    return cols * BF16


# ---- dispatch thresholds (the kernels' own; tests/host/test_benchmarks.py holds these copies to
# the emulated build, which changes kernel exactly there) -----------------------------------------

VORNET_SMALL_BATCH_ROWS_PER_SM = 5  # fewer rows per multiprocessor: a block per row
OSTWICK_SMALL_BATCH_ROWS = 32  # at most this many rows: a warp per row, the row kept in shared memory
SARVIC_HALFWARP_TOKENS = 256  # from this many tokens on, half a warp per head
SARVIC_VEC16_HEAD_DIM = 64  # head_dim a multiple of this (and 16-byte aligned): 16-byte chunks


def sarvic_variant(tokens, head_dim):
    if head_dim % SARVIC_VEC16_HEAD_DIM == 0:
        return "vec16"
    return "halfwarp" if tokens >= SARVIC_HALFWARP_TOKENS else "basic"

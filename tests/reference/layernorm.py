"""LayerNorm with weight and bias over the rows of a bf16 matrix, modelled in float32 step by
step so that results can be compared bit for bit, plus a float64 LayerNorm for accuracy.

Per row (x, weight, bias widened exactly from bf16; n = N as float32):

  accumulation  every thread of the row's kernel walks its chunks of 8 elements (chunk c goes to
                thread c mod T, in increasing c), elements 0..7 in order:
                    sum = sum + v;  sumsq = fmaf(v, v, sumsq)          (from +0, +0)
  reduction     "warp":  warp_reduce_sum: offsets 16, 8, 4, 2, 1; v = v + shfl_down(v), a lane
                         whose source lies past lane 31 receiving its own value; lane 0's total
                "block": CUB's warp reductions: in each warp offsets 1, 2, 4, 8, 16, a lane adding
                         its peer only when the peer is within the warp; then warp totals folded
                         left to right from warp 0 (sum and sumsq alike, field by field)
  statistics    "div":   mean = S / n; ex2 = Q / n; var = fmaf(-mean, mean, ex2)
                "pow2":  (rows of 2048 with the length fixed) mean = S * 2^-11;
                         var = fmaf(Q, 2^-11, -float32(mean * mean))
                var = fmax(var, 0) (NaN becomes 0); inv_std = rsqrtf(var + float32(eps))
  normalization d = x - mean; xhat = d * inv_std; y = fmaf(xhat, w, b);
                out = bf16(y) rounded to nearest even, NaN as 0x7FFF

Every float32 operation rounds once (numpy float32 arithmetic); fmaf is an exact fused
multiply-add (reference.fma); rsqrtf follows the emulator's model (reference.rsqrt_model) or,
for a GPU's envelope, an end of the instruction's documented error (reference.approx).

`layernorm_ends` gives, per element, the outputs with inv_std at the low and at the high end
of that error. Each output is monotonic in inv_std (d * inv_std, then fma with w, then bf16
rounding, each monotonic), so every result a GPU may produce lies between the two.
"""

import dataclasses

import numpy as np

from reference import approx
from reference.fma import fmaf, libm_fmaf  # noqa: F401  (tests use both)
from reference.rsqrt_model import rsqrtf

F32 = np.float32
F64 = np.float64
CHUNK = 8
WARP = 32

def bf16_bits(x):
    """The raw 16-bit patterns of bf16 data: a torch bf16 tensor, ml_dtypes bf16 or uint16."""
    if hasattr(x, "view") and hasattr(x, "numpy") and not isinstance(x, np.ndarray):
        import torch

        return x.detach().cpu().contiguous().view(torch.int16).numpy().view(np.uint16)
    x = np.asarray(x)
    if x.dtype == np.uint16:
        return x
    if x.dtype.name == "bfloat16":
        return x.view(np.uint16)
    raise TypeError(f"expected bf16 data, got {x.dtype}")


def widen_bf16(x):
    """Exact widening: the bf16 bits become the upper half of a float32."""
    return (bf16_bits(x).astype(np.uint32) << 16).view(F32)


def round_to_bf16_bits(y):
    """float32 -> bf16 bit patterns, round to nearest even; every NaN becomes 0x7FFF."""
    bits = np.asarray(y, dtype=F32).view(np.uint32)
    lsb = (bits >> 16) & 1
    rounded = ((bits + np.uint32(0x7FFF) + lsb) >> 16).astype(np.uint16)
    return np.where(np.isnan(y), np.uint16(0x7FFF), rounded)


# ---- the kernel families ---------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Family:
    threads: int  # threads sharing one row; chunk c goes to thread c mod threads
    reduction: str  # "warp" or "block"
    statistics: str  # "div" or "pow2"
    length: int | None = None  # row length fixed at compile time (None: N)


FAMILIES = {
    "layernorm_bias_bf16_vec8_warp_kernel<32>": Family(32, "warp", "div"),
    "layernorm_bias_bf16_vec8_rows4_kernel<1152>": Family(32, "warp", "div", 1152),
    "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<1152>": Family(32, "warp", "div", 1152),
    "layernorm_bias_bf16_vec8_rows4_kernel<2048>": Family(32, "warp", "pow2", 2048),
    "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>": Family(32, "warp", "pow2", 2048),
    "layernorm_bias_bf16_vec8_kernel<128>": Family(128, "block", "div"),
    "layernorm_bias_bf16_vec8_kernel<256>": Family(256, "block", "div"),
    "layernorm_bias_bf16_vec8_kernel<512>": Family(512, "block", "div"),
}


def thread_partials(values, threads):
    """Per-thread (sum, sumsq), each float32 [M, threads], of a float32 matrix [M, N]."""
    rows, n = values.shape
    chunks = n // CHUNK
    per_thread = -(-chunks // threads)
    # Missing chunks are zeros: adding +0 to a sum that starts at +0 changes nothing.
    padded = np.zeros((rows, per_thread * threads, CHUNK), dtype=F32)
    padded[:, :chunks] = values.reshape(rows, chunks, CHUNK)
    padded = padded.reshape(rows, per_thread, threads, CHUNK)
    total = np.zeros((rows, threads), dtype=F32)
    squares = np.zeros((rows, threads), dtype=F32)
    with np.errstate(over="ignore", invalid="ignore"):
        for k in range(per_thread):
            for e in range(CHUNK):
                v = padded[:, k, :, e]
                total = (total + v).astype(F32)
                squares = fmaf(v, v, squares)
    return total, squares


def warp_reduce_sum(lanes):
    """[..., 32] float32 -> [..., 32] after the shuffle-down tree 16, 8, 4, 2, 1 (lane 0 holds
    the total). A lane whose source lies past lane 31 gets its own value back and adds it."""
    lane = np.arange(WARP)
    v = np.asarray(lanes, dtype=F32)
    with np.errstate(over="ignore", invalid="ignore"):
        for offset in (16, 8, 4, 2, 1):
            source = lane + offset
            received = np.where(source < WARP, v[..., np.minimum(source, WARP - 1)], v)
            v = (v + received).astype(F32)
    return v


def cub_block_sum(threads_values):
    """[M, T] float32 -> [M]: CUB's warp-reductions block sum, as thread 0 sees it."""
    rows, threads = threads_values.shape
    v = threads_values.reshape(rows, threads // WARP, WARP).astype(F32)
    lane = np.arange(WARP)
    with np.errstate(over="ignore", invalid="ignore"):
        for offset in (1, 2, 4, 8, 16):
            source = lane + offset
            peer = v[..., np.minimum(source, WARP - 1)]
            v = np.where(source < WARP, (v + peer).astype(F32), v)
        total = v[:, 0, 0]
        for w in range(1, threads // WARP):
            total = (total + v[:, w, 0]).astype(F32)
    return total


def row_totals(values, family):
    """(S, Q) float32 [M] of a float32 matrix, in the family's summation order."""
    total, squares = thread_partials(values, family.threads)
    if family.reduction == "warp":
        return warp_reduce_sum(total)[:, 0], warp_reduce_sum(squares)[:, 0]
    return cub_block_sum(total), cub_block_sum(squares)


def row_statistics(S, Q, n, eps, statistics="div", rsqrt=rsqrtf):
    """(mean, inv_std) float32 [M] from the row totals; `rsqrt` stands for the device's
    approximate reciprocal square root (the model, or an end of its error)."""
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        eps = F32(eps)  # round to nearest even, as the call narrows it
        if statistics == "pow2":
            scale = F32(2.0**-11)
            mean = (S * scale).astype(F32)
            var = fmaf(Q, scale, -(mean * mean).astype(F32))
        else:
            n = F32(n)
            mean = (S / n).astype(F32)
            ex2 = (Q / n).astype(F32)
            var = fmaf(-mean, mean, ex2)
        var = np.fmax(var, F32(0.0))
        inv_std = rsqrt((var + eps).astype(F32))
    return mean, inv_std


def normalize(values, mean, inv_std, weight, bias):
    """bf16 bits [M, N] of the normalized rows."""
    with np.errstate(over="ignore", invalid="ignore"):
        d = (values - mean[:, None]).astype(F32)
        xhat = (d * inv_std[:, None]).astype(F32)
        y = fmaf(xhat, weight[None, :], bias[None, :])
    return round_to_bf16_bits(y)


def layernorm(x, weight, bias, eps, kernel, rsqrt=rsqrtf):
    """bf16 bits (uint16 [M, N]) that `kernel` (a name of FAMILIES) writes for bf16 x [M, N],
    weight [N], bias [N] and eps (a Python float, narrowed to float32 as the call does), with
    `rsqrt` as the device's rsqrtf."""
    family = FAMILIES[kernel]
    values = widen_bf16(x)
    rows, n = values.shape
    if n % CHUNK:
        raise ValueError("N must be a multiple of 8")
    if family.length is not None and n != family.length:
        raise ValueError(f"{kernel} handles rows of {family.length} only")
    S, Q = row_totals(values, family)
    mean, inv_std = row_statistics(S, Q, n, eps, family.statistics, rsqrt)
    return normalize(values, mean, inv_std, widen_bf16(weight), widen_bf16(bias))


def layernorm_float64(x, weight, bias, eps):
    """Exact-as-possible LayerNorm in float64 (two-pass variance) of the same bf16 inputs."""
    values = widen_bf16(x).astype(F64)
    mean = values.mean(axis=1, keepdims=True)
    var = ((values - mean) ** 2).mean(axis=1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        xhat = (values - mean) / np.sqrt(var + F64(eps))
    return xhat * widen_bf16(weight).astype(F64) + widen_bf16(bias).astype(F64)


def layernorm_ends(x, weight, bias, eps, kernel):
    """(bf16 bits with rsqrtf at the low end of its error, bits with it at the high end)."""
    return tuple(layernorm(x, weight, bias, eps, kernel, rsqrt=end("rsqrt"))
                 for end in (approx.low_end, approx.high_end))

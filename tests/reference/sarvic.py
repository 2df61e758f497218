"""Reference model of sarvic: in-place scaling of the Q and V slices of a packed QKV row.

For token t (flat over B, S), head h, H heads of D elements (q_dim = H * D, C = 3 * q_dim):

    a  = float32(tau_pos_table[position_ids[t], h])
    fq = T(a + tanhf(float32(tok_qv_lin[t, h])))          one float32 addition, then T, nearest even
    fv = T(a + tanhf(float32(tok_qv_lin[t, H + h])))
    qkv[t, h*D : (h+1)*D]                  *= fq          each product rounded once to T
    qkv[t, 2*q_dim + h*D : 2*q_dim + (h+1)*D] *= fv

K (elements q_dim to 2 * q_dim) is left as it is. T is fp16 or bf16; a NaN result of a
conversion or a product is the canonical NaN 0x7FFF, as the GPU (and CUDA's host
conversions) produce it. A product is formed as the float32 product of the two widened
values, rounded to T: exact for fp16; for bf16 exact except where the product lies below
bf16's smallest normal by more than 8 binades.

tanhf is the device's (reference.tanh_model); `sarvic_apply_ends` evaluates the model with
tanhf at both ends of the error its approximate exponential and reciprocal may add.
"""

import ml_dtypes
import numpy as np

from reference.tanh_model import tanhf, tanhf_ends

F32 = np.float32
CANONICAL_NAN = np.uint16(0x7FFF)
ELEMENT_TYPES = {"fp16": np.dtype(np.float16), "bf16": np.dtype(ml_dtypes.bfloat16)}


def to_element(values, dtype):
    """float32 -> fp16/bf16 bit patterns (uint16), nearest even, NaN canonical."""
    values = np.asarray(values, dtype=F32)
    with np.errstate(over="ignore", invalid="ignore"):
        bits = values.astype(dtype).view(np.uint16).copy()
    bits[np.isnan(values)] = CANONICAL_NAN
    return bits


def widen(bits, dtype):
    """fp16/bf16 bit patterns -> float32 values (exact)."""
    return np.asarray(bits, dtype=np.uint16).view(dtype).astype(F32)


def factors(tok_qv_lin_bits, table_bits, positions, dtype, tanh=tanhf):
    """Q and V factors, each (tokens, H) bit patterns of T, with `tanh` as the device's tanhf.
    Positions must index the table."""
    tokens, two_h = tok_qv_lin_bits.shape
    heads = two_h // 2
    positions = np.asarray(positions, dtype=np.int64)
    assert positions.shape == (tokens,)
    assert np.all((positions >= 0) & (positions < table_bits.shape[0])), "position outside table"
    a = widen(table_bits[positions], dtype)  # (tokens, H)
    gates = tanh(widen(tok_qv_lin_bits, dtype))
    with np.errstate(invalid="ignore"):
        q = to_element(a + gates[:, :heads], dtype)
        v = to_element(a + gates[:, heads:], dtype)
    return q, v


def multiply(x_bits, factor_bits, dtype):
    """Elementwise x * factor in T, as bit patterns."""
    with np.errstate(invalid="ignore", over="ignore"):
        return to_element(widen(x_bits, dtype) * widen(factor_bits, dtype), dtype)


def sarvic_apply(qkv_bits, tok_qv_lin_bits, table_bits, positions, element_type, tanh=tanhf):
    """The new qkv_out as uint16 bit patterns of shape (tokens, C).

    qkv_bits (tokens, C), tok_qv_lin_bits (tokens, 2H), table_bits (P, H): uint16 bit
    patterns of `element_type` ("fp16" or "bf16"); positions (tokens,) int64 in [0, P).
    `tanh` stands for the device's tanhf (the model, or an end of its error)."""
    dtype = ELEMENT_TYPES[element_type]
    qkv_bits = np.asarray(qkv_bits, dtype=np.uint16)
    tokens, C = qkv_bits.shape
    heads = tok_qv_lin_bits.shape[1] // 2
    q_dim = C // 3
    head_dim = q_dim // heads
    fq, fv = factors(np.asarray(tok_qv_lin_bits, np.uint16), np.asarray(table_bits, np.uint16),
                     positions, dtype, tanh)
    out = qkv_bits.copy()
    for start, f in ((0, fq), (2 * q_dim, fv)):
        block = out[:, start : start + q_dim].reshape(tokens, heads, head_dim)
        scaled = multiply(block, np.repeat(f[:, :, None], head_dim, axis=2), dtype)
        out[:, start : start + q_dim] = scaled.reshape(tokens, q_dim)
    return out


def sarvic_apply_ends(qkv_bits, tok_qv_lin_bits, table_bits, positions, element_type):
    """(qkv_out with tanhf at the low end of its error, with it at the high end). A factor is
    monotonic in tanh (one addition, then rounding to T) and each product in its factor, so
    every result a GPU may produce lies between the two, element by element."""
    low = lambda g: tanhf_ends(g)[0]  # noqa: E731
    high = lambda g: tanhf_ends(g)[1]  # noqa: E731
    return tuple(sarvic_apply(qkv_bits, tok_qv_lin_bits, table_bits, positions, element_type, t)
                 for t in (low, high))

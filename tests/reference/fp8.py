"""Row-wise FP8 E4M3FN quantization, modelled in float32 step by step.

For each row of a bf16 matrix:
    amax  = max |x| over the row, NaN ignored, starting from 0
    scale = max(float32(amax / 448), float32(1e-6))
    inv   = float32(1 / scale)
    y     = float32(x * inv), then fmaxf(y, -448) (NaN becomes -448), then fminf(., 448)
    code  = E4M3FN rounding of y to nearest, ties to even

ml_dtypes' float32 -> float8_e4m3fn conversion rounds to nearest even but does not saturate
(465 becomes NaN); after the clamp every value is within +-448, where it is exact rounding.
"""

import ml_dtypes
import numpy as np

FP8_E4M3_MAX = np.float32(448.0)
MIN_SCALE = np.float32(1e-6)


def bf16_bits(x):
    """The raw 16-bit patterns of a bf16 array (ml_dtypes.bfloat16 or uint16 bits)."""
    x = np.asarray(x)
    if x.dtype == ml_dtypes.bfloat16:
        return x.view(np.uint16)
    if x.dtype == np.uint16:
        return x
    raise TypeError(f"expected bfloat16 values or uint16 bit patterns, got {x.dtype}")


def widen_bf16(x):
    """Exact widening: the bf16 bits become the upper half of a float32."""
    return (bf16_bits(x).astype(np.uint32) << 16).view(np.float32)


def row_scales(values):
    """float32 [M] scales of a float32 matrix [M, K]."""
    # fmaxf drops every NaN operand, signalling ones (bf16 0x7F81 widens to one) included;
    # NumPy's fmax returns NaN for those, so NaNs are set aside before the maximum.
    magnitudes = np.abs(values)
    magnitudes[np.isnan(magnitudes)] = 0.0
    amax = np.max(magnitudes, axis=1, initial=np.float32(0.0)).astype(np.float32)
    with np.errstate(over="ignore"):
        return np.maximum(amax / FP8_E4M3_MAX, MIN_SCALE).astype(np.float32)


def encode_e4m3fn(y):
    """E4M3FN codes of float32 values already clamped to [-448, 448] (no NaN)."""
    y = np.asarray(y, dtype=np.float32)
    assert not np.isnan(y).any() and np.all(np.abs(y) <= FP8_E4M3_MAX)
    return y.astype(ml_dtypes.float8_e4m3fn).view(np.uint8)


def quantize_rows(x):
    """(codes uint8 [M, K], scales float32 [M]) for a bf16 matrix [M, K]."""
    values = widen_bf16(x)
    if values.ndim != 2:
        raise ValueError("expected a 2-D matrix")
    scales = row_scales(values)
    with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
        inv = (np.float32(1.0) / scales).astype(np.float32)
        y = (values * inv[:, None]).astype(np.float32)  # inf * 0 gives NaN
    y = np.fmin(np.fmax(y, -FP8_E4M3_MAX), FP8_E4M3_MAX)  # fmaxf maps NaN to -448
    return encode_e4m3fn(y), scales

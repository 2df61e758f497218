"""An exact single-precision fused multiply-add over NumPy arrays."""

import ctypes

import numpy as np

F32 = np.float32
F64 = np.float64

_libm = ctypes.CDLL("libm.so.6")
_libm_fmaf = _libm.fmaf
_libm_fmaf.argtypes = (ctypes.c_float, ctypes.c_float, ctypes.c_float)
_libm_fmaf.restype = ctypes.c_float

# float32's largest finite value plus half an ulp: rounding at this boundary goes to infinity
_F32_OVERFLOW_MIDPOINT = F64(2.0**128 - 2.0**103)


def libm_fmaf(a, b, c):
    """One exact float32 fused multiply-add through the C library."""
    return F32(_libm_fmaf(float(a), float(b), float(c)))


def fmaf(a, b, c):
    """Elementwise exact float32 fused multiply-add a * b + c, rounded once to float32.

    The product of two float32 values is exact in float64 and the float64 sum rounds once;
    converting that to float32 is then correct unless the float64 sum landed exactly halfway
    between two float32 values (double rounding). Those rare elements, and sums at the edge of
    float32's range, go through libm's fmaf."""
    a, b, c = np.broadcast_arrays(
        np.asarray(a, dtype=F32), np.asarray(b, dtype=F32), np.asarray(c, dtype=F32)
    )
    if a.ndim == 0:
        return libm_fmaf(a, b, c)
    with np.errstate(over="ignore", invalid="ignore"):
        wide = a.astype(F64) * b.astype(F64) + c.astype(F64)
        result = wide.astype(F32)
        back = result.astype(F64)
        other = np.nextafter(result, np.where(wide > back, F32(np.inf), F32(-np.inf)))
        halfway = (back + other.astype(F64)) / 2 == wide
    finite = np.isfinite(wide)
    suspect = finite & (wide != back) & (halfway | (np.abs(wide) >= _F32_OVERFLOW_MIDPOINT))
    if suspect.any():
        result = np.array(result, copy=True)
        for index in zip(*np.nonzero(suspect)):
            result[index] = libm_fmaf(a[index], b[index], c[index])
    return result

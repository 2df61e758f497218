"""The GPU's single-precision tanhf as CUDA builds it without fast-math, with the approximate
base-2 exponential and reciprocal modelled as correctly rounded (the emulator's model):

- |x| >= 0.6: e = exp2(float32(|x| * 2.885390043258667)) rounded to float32, d = e + 1,
  q = 1 / d, r = 1 - 2q, every step rounded to float32; r = 1 from |x| >= 9.010913848876953;
  the result is r with the sign of x.
- otherwise (NaN too): x + x^3 * (c1 + c2 x^2 + c3 x^4 + c4 x^6), Horner in exact fmaf.

On a GPU the real instructions are within one unit in the last place of this.
"""

import ctypes
import functools
import math

import numpy as np

F32 = np.float32

_libm = ctypes.CDLL("libm.so.6")
_fmaf = _libm.fmaf
_fmaf.argtypes = [ctypes.c_float, ctypes.c_float, ctypes.c_float]
_fmaf.restype = ctypes.c_float

TWO_OVER_LN2 = F32(2.885390043258667)
SATURATION = F32(9.010913848876953)
POLYNOMIAL_LIMIT = F32(0.6)
C1 = F32(-0.33332768082618713)
C2 = F32(0.13315297663211823)
C3 = F32(-0.05230396240949631)
C4 = F32(0.01573968306183815)


def fmaf(a, b, c):
    """a * b + c rounded once to float32 (libm's fmaf; float64 arithmetic would round twice)."""
    return F32(_fmaf(float(a), float(b), float(c)))


def _tanhf(x):
    ax = abs(x)
    if ax >= POLYNOMIAL_LIMIT:
        if ax >= SATURATION:
            r = F32(1.0)
        else:
            e = F32(math.exp2(float(F32(ax * TWO_OVER_LN2))))
            d = F32(e + F32(1.0))
            q = F32(F32(1.0) / d)
            r = F32(F32(1.0) - F32(2.0) * q)
        return F32(np.copysign(r, x))
    x2 = F32(x * x)
    p = fmaf(C4, x2, C3)
    p = fmaf(p, x2, C2)
    p = fmaf(p, x2, C1)
    p = F32(p * x2)
    return fmaf(p, x, x)


@functools.lru_cache(maxsize=1 << 16)
def _tanhf_of_bits(bits):
    with np.errstate(invalid="ignore"):  # NaN in, NaN out
        return _tanhf(np.uint32(bits).view(F32))


def tanhf(x):
    """Elementwise model over float32 values; returns a float32 array of x's shape."""
    x = np.asarray(x, dtype=F32)
    bits = x.view(np.uint32)
    unique, inverse = np.unique(bits, return_inverse=True)
    values = np.array([_tanhf_of_bits(int(b)) for b in unique], dtype=F32)
    return values[inverse].reshape(x.shape)

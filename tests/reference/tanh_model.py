"""The GPU's single-precision tanhf as CUDA builds it without fast-math (as its SASS reads),
with the approximate base-2 exponential and reciprocal modelled as correctly rounded (the
emulator's model):

- |x| >= 0.6: e = ex2(float32(|x| * 2.885390043258667)), d = e + 1, q = rcp(d), r = fma(q, -2, 1)
  (= 1 - 2q, since 2q is exact), every step rounded to float32; r = 1 from
  |x| >= 9.010913848876953; the result is r with the sign of x.
- otherwise (NaN too): x2 = x * x; p = Horner in exact fmaf; t = fma(p, x2, +0), the device's
  fused product with a +0 addend, which turns a -0 product into +0; result fma(t, x, x). So
  tanh(-0) is -0, as on the device.

`tanhf_ends(x)` gives the lowest and highest results a GPU may return when its ex2 and rcp
are anywhere within their documented error (reference.approx): r falls as q rises, q falls
as e rises, so the lowest |tanh| comes from the lowest e and the highest q.
"""

import numpy as np

from reference import approx
from reference.fma import fmaf

F32 = np.float32

TWO_OVER_LN2 = F32(2.885390043258667)
SATURATION = F32(9.010913848876953)
POLYNOMIAL_LIMIT = F32(0.6)
C1 = F32(-0.33332768082618713)
C2 = F32(0.13315297663211823)
C3 = F32(-0.05230396240949631)
C4 = F32(0.01573968306183815)


def _magnitude(ax, ex2, rcp):
    """r for |x| in [0.6, saturation), with the given ex2 and rcp functions."""
    e = ex2((ax * TWO_OVER_LN2).astype(F32))
    d = (e + F32(1.0)).astype(F32)
    q = rcp(d)
    return fmaf(q, F32(-2.0), F32(1.0))


def _tanhf(x, ex2, rcp):
    x = np.asarray(x, dtype=F32)
    with np.errstate(invalid="ignore", over="ignore"):
        ax = np.abs(x)
        large = ax >= POLYNOMIAL_LIMIT
        r = np.ones_like(x)
        middle = large & (ax < SATURATION)
        if middle.any():
            r[middle] = _magnitude(ax[middle], ex2, rcp)
        big = np.copysign(r, x).astype(F32)

        x2 = (x * x).astype(F32)
        p = fmaf(C4, x2, C3)
        p = fmaf(p, x2, C2)
        p = fmaf(p, x2, C1)
        t = fmaf(p, x2, F32(0.0))
        small = fmaf(t, x, x)
    return np.where(large, big, small).astype(F32)


def _on_unique(x, function):
    x = np.asarray(x, dtype=F32)
    unique, inverse = np.unique(x.view(np.uint32), return_inverse=True)
    return function(unique.view(F32))[inverse].reshape(x.shape)


def tanhf(x):
    """Elementwise model over float32 values; returns a float32 array of x's shape."""
    return _on_unique(x, lambda u: _tanhf(u, lambda v: approx.model("ex2", v),
                                          lambda v: approx.model("rcp", v)))


def tanhf_ends(x):
    """(lowest, highest) float32 tanh a GPU may return for each x, elementwise."""
    def lowest_magnitude(u):
        return _tanhf(u, approx.low_end("ex2"), approx.high_end("rcp"))

    def highest_magnitude(u):
        return _tanhf(u, approx.high_end("ex2"), approx.low_end("rcp"))

    small, large = _on_unique(x, lowest_magnitude), _on_unique(x, highest_magnitude)
    negative = np.signbit(np.asarray(x, dtype=F32))
    return np.where(negative, large, small), np.where(negative, small, large)

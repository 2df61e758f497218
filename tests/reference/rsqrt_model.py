"""The emulator's model of the GPU's approximate reciprocal square root (rsqrtf):
float32(1 / sqrt(float64(x))), the square root and the division each rounded in float64.

rsqrt(+0) = +inf, rsqrt(-0) = -inf, negative or NaN gives NaN, rsqrt(+inf) = +0: the device's
special cases too (its SASS scales a subnormal argument by 2^24 and the result by 2^12 around
MUFU.RSQ, which changes no value). On a GPU the result is within 2 units in the last place of
the exact value (reference.approx).
"""

import numpy as np


def rsqrtf(x):
    """Elementwise model of rsqrtf over float32 values; returns float32."""
    wide = np.asarray(x, dtype=np.float32).astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        return (np.float64(1.0) / np.sqrt(wide)).astype(np.float32)

"""The GPU's approximate instructions: the model the emulator and the references use, and the
range a GPU may return instead.

The model of each instruction is its exact result rounded to nearest float32. A GPU returns
some float within the instruction's documented error of the exact result:

| instruction        | where                 | error, ulps of the exact result                      |
|--------------------|-----------------------|------------------------------------------------------|
| rsqrt.approx.f32   | ostwick's rsqrtf      | 2                                                    |
| ex2.approx.f32     | tanhf inside sarvic   | 2.5 (documented: 2 from the correctly rounded result) |
| rcp.approx.f32     | tanhf inside sarvic   | 1.5 (documented: 1 from the correctly rounded result) |

`ends(name, x)` gives the lowest and highest such floats. The emulator's perturbation switch
(hostgpu.set_approximate_math) draws its results from exactly these ranges, computed the same
way (float64 exact value, float32 spacing of its binade).
"""

import ctypes

import numpy as np

F32 = np.float32
F64 = np.float64
ULPS = {"rsqrt": 2.0, "ex2": 2.5, "rcp": 1.5}

_libm = ctypes.CDLL("libm.so.6")
_exp2 = _libm.exp2
_exp2.argtypes = [ctypes.c_double]
_exp2.restype = ctypes.c_double


def exact(name, x):
    """The instruction's exact result, in float64, for float32 inputs (the C library's exp2,
    as the emulator uses)."""
    wide = np.asarray(x, dtype=F32).astype(F64)
    with np.errstate(divide="ignore", invalid="ignore"):
        if name == "rsqrt":
            return F64(1.0) / np.sqrt(wide)
        if name == "rcp":
            return F64(1.0) / wide
        if name == "ex2":
            flat = np.array([_exp2(float(v)) for v in wide.ravel()], dtype=F64)
            return flat.reshape(wide.shape)
    raise ValueError(name)


def model(name, x):
    """What the emulator returns by default: the exact result rounded to nearest."""
    if name == "rcp":  # one correctly rounded float32 division, as the emulator computes it
        with np.errstate(divide="ignore", invalid="ignore"):
            return (F32(1.0) / np.asarray(x, dtype=F32)).astype(F32)
    return exact(name, x).astype(F32)


def float_ulp(v):
    """Spacing of float32 values in |v|'s binade (the subnormal spacing below 2^-126)."""
    _, exponent = np.frexp(np.abs(np.asarray(v, dtype=F64)))
    return np.ldexp(F64(1.0), np.maximum(exponent - 1, -126) - 23)


def ends(name, x):
    """(low, high): the lowest and highest float32 results a GPU may give, elementwise. Where
    the exact result is not positive and finite (special inputs), both are the model's."""
    value = exact(name, x)
    fallback = model(name, x)
    positive = np.isfinite(value) & (value > 0)
    safe = np.where(positive, value, F64(1.0))
    reach = ULPS[name] * float_ulp(safe)
    low = (safe - reach).astype(F32)
    low = np.where(low.astype(F64) < safe - reach, np.nextafter(low, F32(np.inf)), low)
    high = (safe + reach).astype(F32)
    high = np.where(high.astype(F64) > safe + reach, np.nextafter(high, F32(0)), high)
    return (np.where(positive, low, fallback).astype(F32),
            np.where(positive, high, fallback).astype(F32))


def low_end(name):
    """An elementwise function giving the lowest result of instruction `name`."""
    return lambda x: ends(name, x)[0]


def high_end(name):
    return lambda x: ends(name, x)[1]

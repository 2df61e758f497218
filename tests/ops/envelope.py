"""GPU-mode comparison: the results a GPU may give, where an approximate instruction (rsqrtf;
the exponential and reciprocal inside tanhf) may return any float within its documented error.

The references evaluate each operator at both ends of that error (reference.approx); every
output is monotonic in the instruction's result, so a correct GPU's output lies between the
two, element by element. `assert_within` accepts exactly that: an element equal to either end
bit for bit, or a number lying between two numeric ends. Where the ends agree, only that
value passes (a zero's sign included).
"""

import numpy as np

NAN_ABOVE = {"bf16": 0x7F80, "fp16": 0x7C00}  # magnitudes above these are NaN


def ordered(bits):
    """16-bit float bit patterns (bf16, fp16) as integers in value order; +0 and -0 both 0."""
    bits = np.asarray(bits, dtype=np.uint16)
    magnitude = (bits & 0x7FFF).astype(np.int32)
    return np.where(bits & 0x8000, -magnitude, magnitude)


def outside(got, low, high, element):
    """Mask of the elements of `got` that no result within the envelope [low, high] explains."""
    got, low, high = (np.asarray(a, dtype=np.uint16) for a in (got, low, high))
    nan = lambda b: (b & 0x7FFF) > NAN_ABOVE[element]  # noqa: E731
    exact = (got == low) | (got == high)
    g, lo, hi = ordered(got), ordered(low), ordered(high)
    between = (np.minimum(lo, hi) <= g) & (g <= np.maximum(lo, hi)) & (low != high)
    numeric = ~nan(got) & ~nan(low) & ~nan(high)
    return ~(exact | (between & numeric))


def assert_within(got, low, high, element, what="output"):
    bad = np.argwhere(outside(got, low, high, element))
    if len(bad) == 0:
        return
    where = tuple(bad[0])
    raise AssertionError(
        f"{len(bad)} {what} elements outside the GPU envelope; first at {where}: got "
        f"{int(np.asarray(got)[where]):#06x}, envelope {int(np.asarray(low)[where]):#06x} .. "
        f"{int(np.asarray(high)[where]):#06x}")

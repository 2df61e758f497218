"""Accuracy of ostwick's LayerNorm against a float64 LayerNorm of the same bf16 inputs, in bf16
units in the last place (ulp) of the float64 result.

The kernels take the variance in one pass as E[x^2] - mean^2 (float32), which cancels when a
row's mean is large against its spread. This prints the error for realistic activations, then for
rows with a growing mean offset (noise of standard deviation 1 around the offset, rounded to
bf16), and the offset at which results degrade. For comparison two more columns give the error
against PyTorch's own LayerNorm of the same bf16 values widened to float32, before its result is
rounded to bf16 (torch.nn.functional.layer_norm on the CPU), and the error the same float32
pipeline would have with a centred two-pass variance (not what the kernels do).

By default the figures come from the reference model (tests/reference/layernorm.py), which
reproduces every kernel bit for bit (the operator tests check that); --emulated runs the emulated
build instead (build/emulated on PYTHONPATH or found next to this repository), which is slower.

    .venv/bin/python bench/ostwick_accuracy.py [--emulated] [--rows 64]
"""

import argparse
import pathlib
import sys

import ml_dtypes
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from reference import layernorm as ref  # noqa: E402
from reference.rsqrt_model import rsqrtf  # noqa: E402

EPS = 1e-5
# (label, M, N, kernel): one per summation tree / statistics variant
KERNELS = [
    ("warp  M<=32 N=4096", 32, 4096, "layernorm_bias_bf16_vec8_warp_kernel<32>"),
    ("rows4 N=1152", None, 1152, "layernorm_bias_bf16_vec8_rows4_kernel<1152>"),
    ("rows4 N=2048", None, 2048, "layernorm_bias_bf16_vec8_rows4_kernel<2048>"),
    ("block N=4096", None, 4096, "layernorm_bias_bf16_vec8_kernel<512>"),
]
DEGRADED_ULP = 1.0  # correct rounding of the float64 result is 0.5 ulp; float32 steps add a bit
BROKEN_ULP = 16.0
FLOOR = 1.0 / 16  # outputs are O(1): below this, errors are counted in ulps of 1/16


def bf16(values):
    return np.asarray(values, dtype=np.float32).astype(ml_dtypes.bfloat16).view(np.uint16)


def bf16_ulp(values):
    """The bf16 ulp at each float64 value (subnormal spacing below the smallest normal)."""
    magnitude = np.maximum(np.abs(values), 2.0**-126)
    return 2.0 ** (np.floor(np.log2(magnitude)) - 7)


def ulp_errors(out_bits, exact, floor=0.0):
    """|out - exact| in bf16 ulps of the exact value; with `floor`, values smaller than it are
    measured in ulps of `floor` instead (near zero any float32 error in the mean looks huge
    against the tiny ulp there, whatever the variance does)."""
    out = ref.widen_bf16(out_bits).astype(np.float64)
    with np.errstate(invalid="ignore"):
        error = np.abs(out - exact) / bf16_ulp(np.maximum(np.abs(exact), floor))
    return np.where(np.isfinite(error), error, np.inf)


class Operator:
    """The emulated module, run row block by row block."""

    def __init__(self):
        sys.path.insert(0, str(ROOT / "build" / "emulated"))
        import hostgpu
        import ostwick
        import torch

        self.hostgpu, self.ostwick, self.torch = hostgpu, ostwick, torch
        hostgpu.reset()

    def __call__(self, x, weight, bias, eps, kernel):
        torch = self.torch

        def tensor(bits):
            return torch.from_numpy(np.ascontiguousarray(bits).view(np.int16)).view(torch.bfloat16)

        out = torch.empty(x.shape, dtype=torch.bfloat16)
        put = self.hostgpu.device_tensor
        self.hostgpu.clear_launches()
        self.ostwick.layernorm_bias_cuda(put(out), put(tensor(x)), put(tensor(weight)),
                                         put(tensor(bias)), eps)
        self.hostgpu.synchronize()
        launched = [entry["kernel"] for entry in self.hostgpu.launches()]
        assert launched == [kernel], launched
        return out.view(torch.int16).numpy().view(np.uint16)


def reference(x, weight, bias, eps, kernel):
    return ref.layernorm(x, weight, bias, eps, kernel)


def centred(x, weight, bias, eps):
    """The same float32 steps with a two-pass variance: mean first, then the mean of (x - mean)^2
    (summed in row order). Only for comparison."""
    values = ref.widen_bf16(x)
    n = np.float32(values.shape[1])
    mean = (values.sum(axis=1, dtype=np.float32) / n).astype(np.float32)
    d = (values - mean[:, None]).astype(np.float32)
    var = ((d * d).sum(axis=1, dtype=np.float32) / n).astype(np.float32)
    inv_std = rsqrtf((var + np.float32(eps)).astype(np.float32))
    return ref.normalize(values, mean, inv_std, ref.widen_bf16(weight), ref.widen_bf16(bias))


def realistic_rows(rng, rows, cols):
    """Hidden states as they reach a LayerNorm: per-row scale (0.1 to 10) and mean, heavy-ish tails,
    and two outlier channels some 30 times larger than the rest."""
    scale = 10.0 ** rng.uniform(-1, 1, (rows, 1))
    mean = rng.normal(0, 0.5, (rows, 1)) * scale
    x = mean + scale * rng.standard_t(6, (rows, cols))
    outliers = rng.choice(cols, 2, replace=False)
    x[:, outliers] = scale * rng.choice([-30.0, 30.0], (rows, 2))
    weight = bf16(1 + 0.1 * rng.standard_normal(cols))
    bias = bf16(0.05 * rng.standard_normal(cols))
    return bf16(x), weight, bias


def offset_rows(rng, rows, cols, offset):
    x = bf16(offset + rng.standard_normal((rows, cols)))
    return x, np.full(cols, bf16(1.0)), np.zeros(cols, dtype=np.uint16)


def mean_over_spread(x):
    values = ref.widen_bf16(x).astype(np.float64)
    std = values.std(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = np.abs(values.mean(axis=1)) / std
    return np.median(ratio[std > 0]) if np.any(std > 0) else np.inf, np.mean(std == 0)


def describe(errors):
    finite = errors[np.isfinite(errors)]
    worst = "NaN/inf" if finite.size < errors.size else f"{finite.max():.2f}"
    return worst, np.quantile(finite, 0.999) if finite.size else np.nan, np.mean(errors > 0.5)


def torch_float32(x, weight, bias, eps):
    """PyTorch's LayerNorm of the bf16 values widened to float32, as float64 (unrounded)."""
    import torch

    def widened(bits):
        return torch.from_numpy(ref.widen_bf16(bits).astype(np.float32))

    values = widened(x)
    out = torch.nn.functional.layer_norm(values, values.shape[-1:], widened(weight),
                                         widened(bias), eps)
    return out.double().numpy()


def figures(out, x, weight, bias):
    exact = ref.layernorm_float64(x, weight, bias, EPS)
    worst, p999, above = describe(ulp_errors(out, exact, FLOOR))
    strict, _, _ = describe(ulp_errors(out, exact))
    torch_worst, _, _ = describe(ulp_errors(out, torch_float32(x, weight, bias, EPS), FLOOR))
    centred_worst, _, _ = describe(ulp_errors(centred(x, weight, bias, EPS), exact, FLOOR))
    return f"{worst:>8} {p999:7.2f} {strict:>8} {above:8.2%} {torch_worst:>8} {centred_worst:>8}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--emulated", action="store_true", help="run the emulated build")
    parser.add_argument("--rows", type=int, default=64, help="rows per case (above 32)")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    run = Operator() if args.emulated else reference
    rows = max(args.rows, 33)
    print(f"ostwick accuracy against float64, in bf16 ulps; eps = {EPS}; source: "
          + ("emulated build" if args.emulated else "reference model (bit-identical)"))

    print("columns: max and 99.9th percentile of the error in ulps of the exact value with values")
    print(f"below {FLOOR:g} counted in ulps of {FLOOR:g}; 'strict' without that floor; share of")
    print("elements off by more than 0.5 ulp (not the correctly rounded bf16); the floored max")
    print("against PyTorch's float32 LayerNorm instead of float64 ('torch'); the floored max of")
    print("the same float32 steps with a centred two-pass variance, for comparison")

    print("\nrealistic activations (t-distributed rows, per-row scale and mean, outlier channels)")
    header = (f"{'max':>8} {'99.9%':>7} {'strict':>8} {'>0.5ulp':>8} {'torch':>8} {'centred':>8}")
    print(f"{'kernel':20} {header}")
    for label, m, n, kernel in KERNELS:
        rng = np.random.default_rng(args.seed)
        x, weight, bias = realistic_rows(rng, m or rows, n)
        print(f"{label:20} {figures(run(x, weight, bias, EPS, kernel), x, weight, bias)}")

    print("\nrows = bf16(offset + N(0, 1)), weight 1, bias 0 (out = xhat)")
    offsets = [0.0] + [2.0**k for k in range(0, 15)]
    for label, m, n, kernel in KERNELS:
        print(f"\n{label}  ({kernel})")
        print(f"{'offset':>8} {'mean/std':>9} {'const rows':>10} {header}")
        degraded = broken = None
        for offset in offsets:
            rng = np.random.default_rng(args.seed + int(offset))
            x, weight, bias = offset_rows(rng, m or rows, n, offset)
            out = run(x, weight, bias, EPS, kernel)
            ratio, constant = mean_over_spread(x)
            print(f"{offset:8g} {ratio:9.1f} {constant:10.0%} {figures(out, x, weight, bias)}")
            exact = ref.layernorm_float64(x, weight, bias, EPS)
            largest = ulp_errors(out, exact, FLOOR).max()
            if degraded is None and largest > DEGRADED_ULP:
                degraded = offset
            if broken is None and largest > BROKEN_ULP:
                broken = offset
        print(f"first offset with an error above {DEGRADED_ULP:g} ulp: {degraded}; "
              f"above {BROKEN_ULP:g} ulp: {broken}")


if __name__ == "__main__":
    main()

"""`python -m velkor`: what was built, what is running, and whether it fits the GPUs here.

Prints the package and its build record (architectures, the PyTorch and CUDA it was built
against), the PyTorch and CUDA it runs with, the architectures in each module's image, every
GPU with its compute capability and whether each module has an image for it (and what to
rebuild with when not) and, on a GPU, a short check of every operator against PyTorch's own
computation. Each module says which build it is (its ``__build__``, "device" or "emulated").

Exit status: 0 when every GPU here has an image in every module and every check passes (or no
GPU is visible), 1 when a GPU lacks an image or a check fails, 2 for a bad command line.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
from importlib import resources
from pathlib import Path

import torch

import velkor
from velkor import operators

MODULES = tuple(module.name for module in operators.MODULES)


# ---- what was built ------------------------------------------------------------------------------


def build_record() -> dict | None:
    """velkor/build.json, written by the device build; None for a source tree."""
    try:
        return json.loads(resources.files("velkor").joinpath("build.json").read_text())
    except FileNotFoundError:
        return None


def find_cuobjdump() -> Path | None:
    """The toolkit's cuobjdump, or the one of NVIDIA's cuobjdump wheel."""
    candidates = [shutil.which("cuobjdump")]
    if os.environ.get("CUDA_HOME"):
        candidates.append(Path(os.environ["CUDA_HOME"]) / "bin" / "cuobjdump")
    site = Path(torch.__file__).resolve().parents[1]
    candidates += sorted(site.glob("nvidia/**/bin/cuobjdump"))
    return next((Path(c) for c in candidates if c and Path(c).is_file()), None)


def image_of(path: Path, cuobjdump: Path) -> list[str]:
    """The cubins (sm_XY) and PTX (compute_XY) embedded in a shared library."""
    listed = subprocess.run([str(cuobjdump), "--list-elf", "--list-ptx", str(path)],
                            capture_output=True, text=True)
    cubins = re.findall(r"\.(sm_\w+)\.cubin", listed.stdout)
    ptx = [f"compute_{arch}" for arch in re.findall(r"\.sm_(\w+)\.ptx", listed.stdout)]
    return cubins + ptx


def module_images(record: dict | None) -> dict[str, tuple[str, list[str] | None]]:
    """{module: (how it was built, its images or None when they cannot be read)}, each module
    asked which build it is."""
    cuobjdump = find_cuobjdump()
    found = {}
    for name in MODULES:
        module = sys.modules[name]
        path = Path(module.__file__)
        build = getattr(module, "__build__", None)
        if build == "emulated":
            found[name] = (f"emulated build (CPU emulator, no GPU code) {path}", [])
        elif build != "device":
            found[name] = (f"unknown build (the module has no __build__) {path}", None)
        elif cuobjdump:
            found[name] = (f"device build {path}", image_of(path, cuobjdump))
        elif record:
            found[name] = (f"device build {path} (as recorded; no cuobjdump found)",
                           record["cubins"] + record["ptx"])
        else:
            found[name] = (f"device build {path} (no cuobjdump or build record)", None)
    return found


# ---- whether it runs here ------------------------------------------------------------------------


def runs_on(image: str, capability: tuple[int, int]) -> bool:
    """Whether a cubin (sm_XY) or PTX (compute_XY) image runs on a GPU of that compute
    capability: a cubin on its own major from its minor up, an "a" image on its own capability
    only, an "f" one on its family, plain PTX on anything newer (compiled when loaded)."""
    kind, number = image.split("_")
    major, minor, suffix = re.fullmatch(r"(\d+)(\d)([af]?)", number).groups()
    own = (int(major), int(minor))
    if suffix == "a":
        return capability == own
    if kind == "sm" or suffix == "f":
        return capability[0] == own[0] and capability[1] >= own[1]
    return capability >= own


def rebuild_hint(record: dict | None, capability: tuple[int, int]) -> str:
    major, minor = capability
    wanted = f"{major}{minor}" + ("a" if capability == (9, 0) else "")
    current = record["cuda_archs"].replace("+PTX", "") if record else "89;90a"
    return (f'rebuild with VELKOR_CUDA_ARCHS="{current};{wanted}" '
            "pip install --no-build-isolation .")


# ---- the operators against PyTorch ---------------------------------------------------------------


def self_check(place, fetch) -> list[tuple[str, bool, str]]:
    """Runs every operator of the manifest once on small inputs and compares with PyTorch on
    the host, then the FP8 linear layer (the quantizer into PyTorch's scaled matmul).

    `place` puts a host tensor on the device to check; `fetch` returns a device tensor's values
    on the host once the work has finished. Returns [(operator, passed, detail)]; an operator
    without a check here is reported as failed."""
    generator = torch.Generator().manual_seed(0)

    def randn(*sizes, dtype=torch.bfloat16):
        return torch.randn(*sizes, generator=generator).to(dtype)

    results = [(name, *check_operator(name, place, fetch, randn)) for name in operators.NAMES]
    results.append(("fp8_linear", *check_fp8_linear(place, fetch, randn)))
    return results


def check_operator(name, place, fetch, randn=None) -> tuple[bool, str]:
    """One operator's check: (passed, detail)."""
    if randn is None:
        generator = torch.Generator().manual_seed(0)

        def randn(*sizes, dtype=torch.bfloat16):
            return torch.randn(*sizes, generator=generator).to(dtype)
    check = CHECKS.get(name)
    if check is None:
        return False, "no check of this operator"
    return check(place, fetch, randn)


def compare(got, want, tolerance):
    error = (got.float() - want.float()).abs().max().item() if want.numel() else 0.0
    return error <= tolerance, f"max |error| {error:.3g} (allowed {tolerance:.3g})"


def two_bf16_steps(want):
    """Two bf16 steps of the largest output."""
    return 2 * 2**-7 * want.abs().max().item()


def rowwise_codes(x):
    """PyTorch's row-wise E4M3FN codes and scales of float32 rows."""
    scales = (x.abs().amax(1) / velkor.FP8_E4M3_MAX).clamp_min(velkor.MIN_SCALE)
    codes = (x / scales[:, None]).clamp(-velkor.FP8_E4M3_MAX, velkor.FP8_E4M3_MAX)
    return codes.to(torch.float8_e4m3fn), scales


def compare_codes(codes, scales, want_codes, want_scales, scale_tolerance=0.0):
    """Codes at most one E4M3 step apart (3 mantissa bits; subnormals 2^-9 apart), for the last
    bit of the division; the scales within `scale_tolerance`, relative."""
    got = codes.view(torch.float8_e4m3fn).float()
    want = want_codes.float()
    off = ((got - want).abs() > want.abs() * 2**-3 + 2**-9).sum().item()
    scale_error = ((scales - want_scales).abs() / want_scales).max().item()
    return (off == 0 and scale_error <= scale_tolerance,
            f"{off} codes more than one step off, scales within {scale_error:.3g} "
            f"(allowed {scale_tolerance:.3g})")


def run(op, place, fetch, arguments):
    """The operator on `arguments` placed on the device; every argument's values back."""
    placed = [place(a) if isinstance(a, torch.Tensor) else a for a in arguments]
    getattr(velkor.ops, op)(*placed)
    return [fetch(p) if isinstance(p, torch.Tensor) else p for p in placed]


def check_quantizer(place, fetch, randn):
    x = randn(64, 256)
    codes, scales, _ = run("fp8_e4m3fn_rowwise_quant", place, fetch,
                           [torch.zeros(64, 256, dtype=torch.uint8), torch.zeros(64), x])
    return compare_codes(codes, scales, *rowwise_codes(x.float()))


def layer_norm_reference(x, weight, bias):
    return torch.nn.functional.layer_norm(x.float(), (x.shape[1],), weight.float(), bias.float())


def check_layer_norm(op):
    def check(place, fetch, randn):
        # the two widths take different kernels
        outcomes = []
        for width in (1024, 2048):
            x, weight, bias = randn(48, width), randn(width), randn(width)
            want = layer_norm_reference(x, weight, bias)
            out, *_ = run(op, place, fetch,
                          [torch.zeros(48, width, dtype=torch.bfloat16), x, weight, bias, 1e-5])
            ok, detail = compare(out, want, two_bf16_steps(want))
            outcomes.append((ok, f"width {width}: {detail}"))
        return all(ok for ok, _ in outcomes), "; ".join(detail for _, detail in outcomes)
    return check


def check_layer_norm_fp8(place, fetch, randn):
    """Against PyTorch's layer_norm in float32, rounded to bf16 and quantized, as the operator
    quantizes its bf16 rows: a row's values and largest magnitude may sit a bf16 step from the
    reference's, so the scales may differ by two steps and the codes by one."""
    x, weight, bias = randn(48, 1024), randn(1024), randn(1024)
    codes, scales, *_ = run("layernorm_bias_fp8_rowwise", place, fetch,
                            [torch.zeros(48, 1024, dtype=torch.uint8), torch.zeros(48), x,
                             weight, bias, 1e-5])
    rows = layer_norm_reference(x, weight, bias).bfloat16().float()
    return compare_codes(codes, scales, *rowwise_codes(rows), scale_tolerance=2 * 2**-7)


def check_scale_qv(place, fetch, randn):
    batch, tokens, heads, dim, positions = 2, 8, 4, 16, 32
    qkv = randn(batch, tokens, 3 * heads * dim)
    gates, table = randn(batch, tokens, 2 * heads), randn(positions, heads)
    ids = torch.randint(0, positions, (batch, tokens), generator=torch.Generator().manual_seed(1))
    out, *_ = run("sarvic_apply", place, fetch, [qkv.clone(), gates, table, ids])
    factors = table[ids].float()
    q_scale = (factors + gates[..., :heads].float().tanh()).bfloat16().float()
    v_scale = (factors + gates[..., heads:].float().tanh()).bfloat16().float()
    q, k, v = qkv.float().view(batch, tokens, 3, heads, dim).unbind(2)
    want = torch.stack([q * q_scale[..., None], k, v * v_scale[..., None]], 2).view(qkv.shape)
    return compare(out, want, two_bf16_steps(want))


def check_linear(place, fetch, randn):
    x, w, b, residual = randn(16, 64), randn(32, 64), randn(32), randn(16, 32)
    out, *_ = run("fused_linear_bias_residual", place, fetch,
                  [torch.zeros(16, 32, dtype=torch.bfloat16), x, w, b, residual])
    want = x.float() @ w.float().T + b.float() + residual.float()
    return compare(out, want, two_bf16_steps(want))


def check_fp8_linear(place, fetch, randn):
    """The quantizer's codes into PyTorch's row-wise scaled matmul, against the same codes
    dequantized and multiplied in float32 on the host."""
    x, w, b = randn(32, 64), randn(48, 64), randn(48)
    reason = rowwise_scaled_mm_missing(place)
    if reason:
        return False, f"not run: {reason}"
    w_codes, w_scales = velkor.quantize_weight_fp8(place(w))
    got = fetch(velkor.fp8_linear(place(x), w_codes, w_scales, place(b)))
    x_codes, x_scales = velkor.quantize_fp8_rowwise(place(x))
    want = ((fetch(x_codes).float() * fetch(x_scales)[:, None])
            @ (fetch(w_codes).float() * fetch(w_scales)[:, None]).T + b.float())
    return compare(got, want, two_bf16_steps(want))


# operator -> its check: check(place, fetch, randn) -> (passed, detail)
CHECKS = {
    "fp8_e4m3fn_rowwise_quant": check_quantizer,
    "layernorm_bias": check_layer_norm("layernorm_bias"),
    "layernorm_bias_reload": check_layer_norm("layernorm_bias_reload"),
    "layernorm_bias_fp8_rowwise": check_layer_norm_fp8,
    "sarvic_apply": check_scale_qv,
    "fused_linear_bias_residual": check_linear,
}


def rowwise_scaled_mm_missing(place) -> str | None:
    """Why this PyTorch cannot run its row-wise FP8 scaled matmul on the device `place` puts
    tensors on, or None if a small one runs."""
    a = place(torch.ones(16, 16).to(torch.float8_e4m3fn))
    try:
        torch._scaled_mm(a, a.t(), place(torch.ones(16, 1)), place(torch.ones(1, 16)),
                         out_dtype=torch.bfloat16)
    except RuntimeError as error:
        return str(error).splitlines()[0]
    return None


# ---- the report ----------------------------------------------------------------------------------


def report(out=sys.stdout) -> int:
    def say(line=""):
        print(line, file=out)

    record = build_record()
    builds = {getattr(sys.modules[name], "__build__", None) for name in MODULES}
    say(f"velkor {record['version'] if record else '(no build record)'}: "
        f"{Path(velkor.__file__).parent}")
    if record:
        if builds != {"device"}:
            # an installed wheel beside modules that came first on the path
            say("  the build record below is the installed device build's; the modules loaded "
                "here are not all that build (see modules)")
        say(f"  built for    VELKOR_CUDA_ARCHS={record['cuda_archs']}: cubins "
            f"{' '.join(record['cubins'])}, PTX {' '.join(record['ptx']) or 'none'}")
        say(f"  built with   PyTorch {record['torch']} (CUDA {record['torch_cuda']}), "
            f"nvcc {record['nvcc']}")
    else:
        say("  the package is not an installed build (velkor/build.json is missing)")
    say(f"  running with PyTorch {torch.__version__} (CUDA {torch.version.cuda}), "
        f"Python {sys.version.split()[0]}")

    say("modules:")
    images = module_images(record)
    for name, (how, found) in images.items():
        shown = "unknown" if found is None else " ".join(found) or "no GPU code of its own"
        say(f"  {name:8} {shown:24} {how}")

    status = 0
    say("GPUs:")
    if not torch.cuda.is_available():
        say("  none visible to PyTorch (torch.cuda.is_available() is False): "
            "nothing more to check here")
        return status
    for index in range(torch.cuda.device_count()):
        capability = torch.cuda.get_device_capability(index)
        say(f"  cuda:{index} {torch.cuda.get_device_name(index)}, compute capability "
            f"{capability[0]}.{capability[1]}")
        missing = [name for name, (_, found) in images.items()
                   if found and not any(runs_on(image, capability) for image in found)]
        if missing:
            status = 1
            say(f"    no image for {', '.join(missing)}: {rebuild_hint(record, capability)}")
            continue
        device = torch.device("cuda", index)

        def fetch(tensor):
            torch.cuda.synchronize(device)
            return tensor.cpu()

        with torch.inference_mode(), torch.cuda.device(device):
            missing_mm = rowwise_scaled_mm_missing(lambda t: t.to(device))
            say(f"    row-wise FP8 scaled matmul in this PyTorch: "
                f"{'no (' + missing_mm + ')' if missing_mm else 'yes'}")
            for operator, ok, detail in self_check(lambda t: t.to(device), fetch):
                status |= not ok
                say(f"    {operator:32} {'ok' if ok else 'FAILED'}  {detail}")
    return status


def main(argv: list[str] | None = None) -> int:
    summary, _, details = __doc__.partition("\n\n")
    parser = argparse.ArgumentParser(
        prog="python -m velkor", description=summary.split(": ", 1)[1],
        epilog=details.replace("``", ""), formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.parse_args(argv)
    return report()


if __name__ == "__main__":
    sys.exit(main())

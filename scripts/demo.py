"""A short run of every module.

On a machine with a GPU the device build computes real results. Without one, the device build
shows that it imports, validates its inputs and reaches the device; the emulated build (the same
sources on the CPU emulator, run in a second process because it uses the same module names)
then shows the results.
"""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULES = ("vornet", "ostwick", "sarvic", "brantle")


def show(title, value):
    print(f"  {title}: {value}")


def arguments(torch):
    """Small valid host arguments for every module: {module: (function, arguments, named)}."""
    generator = torch.Generator().manual_seed(0)

    def randn(*shape, dtype=torch.bfloat16):
        return torch.randn(*shape, generator=generator).to(dtype)

    x = randn(4, 32) * 3
    bits = torch.zeros(4, 32, dtype=torch.uint8)
    scales = torch.zeros(4)
    ln_x, ln_w, ln_b = randn(3, 64) + 2, randn(64), randn(64)
    ln_out = torch.zeros(3, 64, dtype=torch.bfloat16)
    # fp16, 2 heads of 4: token 0 sits at position 3 of the table
    qkv = torch.ones(1, 1, 24, dtype=torch.float16)
    qkv[0, 0, 16] = 3.0
    gates = torch.tensor([[[0.0, 1.0, 2.0, -1.0]]], dtype=torch.float16)
    table = torch.zeros(4, 2, dtype=torch.float16)
    table[3] = torch.tensor([0.5, -0.25])
    positions = torch.tensor([[3]], dtype=torch.int64)
    lin_x, lin_w, lin_b, lin_r = randn(2, 16), randn(8, 16), randn(8), randn(2, 8)
    lin_out = torch.zeros(2, 8, dtype=torch.bfloat16)
    return {
        "vornet": ("fp8_e4m3fn_rowwise_quant_cuda", [bits, scales, x],
                   dict(x=x, bits=bits, scales=scales)),
        "ostwick": ("layernorm_bias_cuda", [ln_out, ln_x, ln_w, ln_b, 1e-5],
                    dict(x=ln_x, w=ln_w, b=ln_b, out=ln_out)),
        "sarvic": ("sarvic_apply_cuda", [qkv, gates, table, positions],
                   dict(qkv=qkv)),
        "brantle": ("fused_linear_bias_residual_cuda",
                    [lin_out, lin_x, lin_w, lin_b, lin_r],
                    dict(x=lin_x, w=lin_w, b=lin_b, r=lin_r, out=lin_out)),
    }


def report(torch, name, host):
    """Print what the call computed, next to PyTorch's own result where there is one."""
    if name == "vornet":
        import ml_dtypes
        import numpy as np

        codes = host["bits"].numpy().view(ml_dtypes.float8_e4m3fn).astype(np.float32)
        decoded = torch.from_numpy(codes) * host["scales"][:, None]
        show("row scales", [f"{s:.6g}" for s in host["scales"].tolist()])
        show("first codes of row 0", [f"0x{c:02X}" for c in host["bits"][0, :6].tolist()])
        error = ((decoded - host["x"].float()).abs().max() / host["x"].float().abs().max()).item()
        show("largest dequantization error / largest |x|", f"{error:.4f}")
    elif name == "ostwick":
        expected = torch.nn.functional.layer_norm(host["x"].float(), (64,), host["w"].float(),
                                                  host["b"].float(), 1e-5)
        error = (host["out"].float() - expected).abs().max().item()
        show("out[0, :4]", [f"{v:.4f}" for v in host["out"][0, :4].float().tolist()])
        show("largest difference to torch.nn.functional.layer_norm", f"{error:.4g}")
    elif name == "sarvic":
        row = host["qkv"][0, 0].float().tolist()
        show("Q (heads 0, 1)", row[0:8])
        show("K (untouched)", row[8:16])
        show("V (heads 0, 1)", row[16:24])
    elif name == "brantle":
        expected = (host["x"].float() @ host["w"].float().T + host["b"].float()
                    + host["r"].float())
        error = (host["out"].float() - expected).abs().max().item()
        show("out[0, :4]", [f"{v:.4f}" for v in host["out"][0, :4].float().tolist()])
        show("largest difference to float32 x @ w.T + b + residual", f"{error:.4g}")


def calls(torch, put):
    """For every built module: (name, module, function, host arguments, named, placed arguments)."""
    for name in MODULES:
        try:
            module = __import__(name)
        except ImportError as error:
            print(f"{name}: not built ({error})")
            continue
        function_name, hosts, named = arguments(torch)[name]
        placed = [put(h) if isinstance(h, torch.Tensor) else h for h in hosts]
        yield name, module, getattr(module, function_name), hosts, named, placed


def run_device_build():
    import torch

    print("== device build (nvcc, sm_89 + sm_90a)")
    gpu = torch.cuda.is_available()
    if gpu:
        put = lambda t: t.cuda()  # noqa: E731
    else:
        sys.path.insert(0, str(ROOT / "build" / "test-support"))
        import fake_cuda

        put = fake_cuda.wrap
    for name, module, function, hosts, named, args in calls(torch, put):
        print(f"{name}: imported from {pathlib.Path(module.__file__).name}")
        try:
            function(torch.zeros(1), *args[1:])
        except RuntimeError as error:
            show("input checks", f"a CPU tensor is refused: {str(error).splitlines()[0]!r}")
        try:
            function(*args)
        except RuntimeError as error:
            show("valid call", f"checks passed, stopped at the device: {str(error).splitlines()[0]!r}")
        else:
            torch.cuda.synchronize()
            for h, a in zip(hosts, args):
                if isinstance(h, torch.Tensor):
                    h.copy_(a.cpu())
            report(torch, name, named)


def run_emulated_build():
    import torch

    import hostgpu

    print("== emulated build (the same sources on the CPU emulator)")
    for name, module, function, hosts, named, args in calls(torch, hostgpu.device_tensor):
        hostgpu.reset()
        function(*args)
        hostgpu.synchronize()
        launched = [f"{l['kernel']} grid={l['grid']} block={l['block']}" for l in hostgpu.launches()]
        print(f"{name}.{function.__name__}: " + (", ".join(launched) or "one cuBLASLt matmul"))
        report(torch, name, named)


if __name__ == "__main__":
    if sys.argv[1:] == ["--emulated"]:
        run_emulated_build()
    else:
        run_device_build()
        if not __import__("torch").cuda.is_available():
            environment = dict(os.environ, PYTHONPATH=str(ROOT / "build" / "emulated"))
            subprocess.run([sys.executable, __file__, "--emulated"], env=environment, check=True)
        # a pretrained model through velkor.nn (its own process: it loads the build it needs)
        subprocess.run([sys.executable, str(ROOT / "scripts" / "demo_model.py")], check=True)

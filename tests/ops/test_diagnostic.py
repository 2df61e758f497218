"""`python -m velkor` on the backend: every operator's self-check against PyTorch passes, and
fails when a result is off; on the emulated build the report names the emulated modules."""

import os
import pathlib
import subprocess
import sys

import pytest
import torch

import velkor
from support import HostAllocations

main = pytest.importorskip("velkor.__main__")
ROOT = pathlib.Path(__file__).resolve().parents[2]
OPERATORS = ["fp8_e4m3fn_rowwise_quant", "layernorm_bias (width 1024)",
             "layernorm_bias (width 2048)", "sarvic_apply", "fused_linear_bias_residual"]


def corrupted(tensor):
    """The tensor with its first element far off."""
    tensor = tensor.clone()
    flat = tensor.view(-1)
    if tensor.dtype in (torch.uint8, torch.float8_e4m3fn):
        flat.view(torch.uint8)[0] ^= 0x40  # eight binades away
    else:
        flat[0] += 1 + 2 * flat[0].abs()
    return tensor


@pytest.mark.parametrize("corrupt", [False, True])
def test_self_check_compares_every_operator_with_pytorch(gpu, corrupt):
    allocations = HostAllocations(gpu.hostgpu) if gpu.emulated else None
    hosts = {}

    def place(host):
        device = gpu.put(host)
        hosts[device.data_ptr()] = host
        return device

    def fetch(device):
        gpu.synchronize()
        host = ({**hosts, **allocations.hosts}[device.data_ptr()] if gpu.emulated
                else device.cpu())
        return corrupted(host) if corrupt else host

    with torch.inference_mode(), allocations or torch.no_grad():
        results = main.self_check(place, fetch)
    assert [operator for operator, _, _ in results] == OPERATORS
    assert [ok for _, ok, _ in results] == [not corrupt] * len(OPERATORS), results


def test_report_of_the_emulated_build(emulated):
    folder = (ROOT / os.environ.get("VELKOR_EMULATED_DIR", "build/emulated")).resolve()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), str(folder)]))
    result = subprocess.run([sys.executable, "-m", "velkor"], capture_output=True, text=True,
                            env=env, cwd=ROOT / "tests", timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"velkor (no build record): {ROOT / 'python' / 'velkor'}"
    assert f"running with PyTorch {torch.__version__}" in result.stdout
    for name in main.MODULES:
        [line] = [line for line in lines if line.split()[0] == name]
        assert "emulated build (CPU emulator, no GPU code)" in line, line
        assert pathlib.Path(line.split()[-1]).parent == folder, line
    assert lines[-1].startswith("  none visible to PyTorch")

"""`python -m velkor` on the backend: every operator's self-check against PyTorch passes, and
fails when a result is off; the report asks each module which build it is (the emulated ones
say so, also under an installed wheel's package); --help and the exit statuses."""

import ctypes
import importlib
import json
import os
import pathlib
import subprocess
import sys
import sysconfig

import pytest
import torch

import velkor
from support import HostAllocations

main = pytest.importorskip("velkor.__main__")
ROOT = pathlib.Path(__file__).resolve().parents[2]
# every operator of the manifest, then the FP8 linear layer
OPERATORS = [*velkor.operators.NAMES, "fp8_linear"]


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
        if not gpu.emulated:
            host = device.cpu()
        elif device.data_ptr() in {**hosts, **allocations.hosts}:
            host = {**hosts, **allocations.hosts}[device.data_ptr()]
        else:
            # PyTorch's scaled matmul in the emulator allocates its output in host memory of
            # its own: read it through its address
            raw = (ctypes.c_uint8 * (device.numel() * device.element_size())).from_address(
                device.data_ptr())
            host = torch.frombuffer(bytearray(raw), dtype=torch.uint8).view(device.dtype) \
                .view(device.shape)
        return corrupted(host) if corrupt else host

    with torch.inference_mode(), allocations or torch.no_grad():
        results = main.self_check(place, fetch)
    assert [operator for operator, _, _ in results] == OPERATORS
    assert [ok for _, ok, _ in results] == [not corrupt] * len(OPERATORS), results


def run_main(*arguments, velkor_from_source=True):
    """`python -m velkor` with the emulated modules first on the path and the package velkor
    from the source tree, or else the one installed in the venv."""
    folder = (ROOT / os.environ.get("VELKOR_EMULATED_DIR", "build/emulated")).resolve()
    path = [str(ROOT / "python"), str(folder)] if velkor_from_source else [str(folder)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    return folder, subprocess.run([sys.executable, "-m", "velkor", *arguments],
                                  capture_output=True, text=True, env=env, cwd=ROOT / "tests",
                                  timeout=300)


def assert_modules_are_emulated(lines, folder):
    for name in main.MODULES:
        assert importlib.import_module(name).__build__ == "emulated"
        [line] = [line for line in lines if line.split()[0] == name]
        assert "emulated build (CPU emulator, no GPU code)" in line, line
        assert pathlib.Path(line.split()[-1]).parent == folder, line


def test_report_of_the_emulated_build(emulated):
    folder, result = run_main()
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"velkor (no build record): {ROOT / 'python' / 'velkor'}"
    assert f"running with PyTorch {torch.__version__}" in result.stdout
    assert_modules_are_emulated(lines, folder)
    assert lines[-1].startswith("  none visible to PyTorch")


def test_report_says_when_the_modules_are_not_the_installed_build(emulated):
    """The installed wheel's package over emulated modules that come first on the path: the
    modules are asked, not the files beside the package."""
    record = pathlib.Path(sysconfig.get_paths()["platlib"]) / "velkor" / "build.json"
    if not record.exists():
        pytest.skip("no device build installed in this environment")
    folder, result = run_main(velkor_from_source=False)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"velkor {json.loads(record.read_text())['version']}: {record.parent}"
    assert "the modules loaded here are not all that build" in lines[1]
    assert_modules_are_emulated(lines, folder)


@pytest.mark.parametrize("arguments, status, says", [
    (["--help"], 0, "Exit status: 0 when every GPU"),
    (["-h"], 0, "usage: python -m velkor"),
    (["--no-such-option"], 2, "unrecognized arguments: --no-such-option"),
])
def test_command_line(emulated, arguments, status, says):
    _, result = run_main(*arguments)
    assert result.returncode == status, result.stdout + result.stderr
    assert says in result.stdout + result.stderr
    assert "modules:" not in result.stdout  # no report

"""Host-side tests of the device build (the modules installed in the venv): import, interpreter
refusal, binding errors and the input checks. Without a GPU, tensors that report a CUDA device
live in host memory (build/test-support/fake_cuda); a call that passes every check stops at the
device guard with PyTorch's CUDA error."""

import pathlib
import sys

import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:] = [p for p in sys.path if "build/emulated" not in p]
sys.path.insert(0, str(ROOT / "build" / "test-support"))

import fake_cuda  # noqa: E402


def cuda(t, device=0):
    """A CUDA-reporting view of `t`'s memory (a real CUDA copy where a GPU exists)."""
    if torch.cuda.is_available():
        return t.to(f"cuda:{device}")
    return fake_cuda.wrap(t, device)


def unbacked(sizes, dtype, device=0):
    """A CUDA-reporting tensor of any size over a tiny buffer; only its metadata may be read."""
    return fake_cuda.unbacked(list(sizes), torch.empty(0, dtype=dtype), device)


def expect_check_failure(function, arguments, message):
    """The call fails its input checks with `message` (PyTorch's error, a RuntimeError)."""
    with pytest.raises(RuntimeError) as raised:
        function(*arguments)
    assert not isinstance(raised.value, torch.AcceleratorError), raised.value
    assert str(raised.value).startswith(message), str(raised.value)


def expect_device_reached(function, arguments):
    """Every check passed: without a GPU the device guard fails with PyTorch's CUDA error."""
    if torch.cuda.is_available():
        function(*arguments)
        torch.cuda.synchronize()
        return
    with pytest.raises(torch.AcceleratorError) as raised:
        function(*arguments)
    assert str(raised.value).startswith("CUDA error:"), str(raised.value)

"""Helpers the operator tests share: placing views on the backend, bf16 bit patterns, the
hypothesis settings for tests that take fixtures, and host memory for what functions allocate
on an emulated device."""

import ctypes

import ml_dtypes
import numpy as np
import torch
from hypothesis import HealthCheck, settings
from torch.utils._python_dispatch import TorchDispatchMode

# for @given tests taking the function-scoped `gpu` fixture, which all their examples share
fixture_settings = settings(
    suppress_health_check=list(settings.default.suppress_health_check)
    + [HealthCheck.function_scoped_fixture]
)


def place(gpu, storage, sizes, offset, device):
    """A contiguous device view of `sizes` at element `offset` of `storage`, and a reader that
    returns the whole storage once the work has finished."""
    strides = tuple(int(np.prod(sizes[i + 1 :])) for i in range(len(sizes)))
    if gpu.emulated:
        view = gpu.put(storage.as_strided(sizes, strides, offset), device)
        return view, lambda: gpu.get(view, storage)
    whole = gpu.put(storage, device)
    return whole.as_strided(sizes, strides, offset), lambda: gpu.get(whole, storage)


def from_bits(bits, dtype):
    """A tensor of the 16-bit `dtype` with the given bit patterns."""
    return torch.from_numpy(np.ascontiguousarray(bits, dtype=np.uint16).view(np.int16)).view(dtype)


def bf16(values):
    """The bit patterns of `values` rounded to bf16."""
    return np.asarray(values, dtype=np.float32).astype(ml_dtypes.bfloat16).view(np.uint16)


def random_bf16_bits(rng, rows, cols, special_fraction, specials, window):
    """bf16 bit patterns, row by row from a random exponent window (narrower than `window`
    binades) below a random top exponent, with values drawn from `specials` mixed in."""
    sign = rng.integers(0, 2, (rows, cols)) << 15
    top = rng.integers(1, 255, (rows, 1))
    spread = rng.integers(0, window, (rows, 1))
    exponent = np.clip(top - rng.integers(0, spread + 1, (rows, cols)), 0, 254)
    bits = (sign | exponent << 7 | rng.integers(0, 128, (rows, cols))).astype(np.uint16)
    special = rng.random((rows, cols)) < special_fraction
    bits[special] = rng.choice(specials, int(special.sum()))
    return bits


class HostAllocations(TorchDispatchMode):
    """Allocations on an emulated device become device tensors over new host tensors; so do
    clones (``contiguous()`` among them), copied on the host from the memory behind them."""

    def __init__(self, hostgpu):
        super().__init__()
        self.hostgpu = hostgpu
        self.hosts = {}

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        if func in (torch.ops.aten.empty_like.default, torch.ops.aten.new_empty.default):
            like = args[0]
            size = like.shape if func is torch.ops.aten.empty_like.default else args[1]
            device = kwargs.get("device") or like.device
            if device.type == "cuda":
                host = torch.empty(size, dtype=kwargs.get("dtype") or like.dtype)
                allocated = self.hostgpu.device_tensor(host, device.index or 0)
                self.hosts[allocated.data_ptr()] = host
                return allocated
        if func is torch.ops.aten.clone.default and args[0].device.type == "cuda":
            source = args[0]
            storage = source.untyped_storage()
            raw = (ctypes.c_uint8 * max(storage.nbytes(), 1)).from_address(storage.data_ptr())
            whole = torch.frombuffer(raw, dtype=torch.uint8)[:storage.nbytes()].view(source.dtype)
            view = whole.as_strided(source.shape, source.stride(), source.storage_offset())
            host = view.clone(memory_format=kwargs.get("memory_format", torch.preserve_format))
            allocated = self.hostgpu.device_tensor(host, source.device.index or 0)
            self.hosts[allocated.data_ptr()] = host
            return allocated
        return func(*args, **kwargs)

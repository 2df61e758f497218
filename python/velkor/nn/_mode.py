"""How a ``velkor.nn`` module may run its kernel under PyTorch's modes: one decision for every
module (``kernel_mode``)."""

from __future__ import annotations

import torch

EAGER = "eager"
"""``kernel_mode``: plain tensors in eager mode; the kernel may run on them, addresses known."""
COMPILED = "compiled"
"""``kernel_mode``: torch.compile is tracing; the kernel goes through a custom operator that
chooses between it and PyTorch when the graph runs."""
FALLBACK = "fallback"
"""``kernel_mode``: PyTorch's own operator, exactly what the torch.nn module does here."""


def kernel_mode(*tensors: torch.Tensor | None) -> str:
    """How a ``velkor.nn`` module may run its kernel on ``tensors`` (the input first; ``None``
    for absent parameters), given PyTorch's modes: ``EAGER``, ``COMPILED`` or ``FALLBACK``.

    The kernel computes what the torch.nn module computes only on plain tensors in plain modes,
    so it falls back:
    - under autocast for the input's device type (PyTorch's operator then applies autocast's
      policy for it, e.g. float32 for ``layer_norm``);
    - under function transforms (``torch.func.vmap``, ``grad``, ...), whose tensors have no
      storage, and under a fake tensor mode, whose tensors have no memory;
    - for tensor subclasses (fake tensors among them) and tensors without storage.
    Nothing here reads a data pointer; the caller checks its own addresses in ``EAGER`` mode.
    Under torch.compile only what Dynamo traces without a graph break is asked.
    """
    present = [t for t in tensors if t is not None]
    if torch.is_autocast_enabled(present[0].device.type):
        return FALLBACK
    if torch._C._are_functorch_transforms_active():
        return FALLBACK
    if not all(type(t) is torch.Tensor or type(t) is torch.nn.Parameter for t in present):
        return FALLBACK
    if torch.compiler.is_compiling():
        return COMPILED
    if torch._C._get_dispatch_mode(torch._C._TorchDispatchModeKey.FAKE) is not None:
        return FALLBACK
    if not all(torch._C._has_storage(t) and not torch._C._functorch.is_functorch_wrapped_tensor(t)
               for t in present):
        return FALLBACK
    return EAGER


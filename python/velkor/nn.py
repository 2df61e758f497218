"""Drop-in modules for models.

``velkor.nn.LayerNorm`` is ``torch.nn.LayerNorm`` (the same parameters, ``state_dict`` and
arguments) whose forward runs ``velkor.layer_norm`` where the kernel applies and PyTorch's own
``layer_norm`` everywhere else, so a model keeps working on any input: training with grad,
other dtypes, CPU tensors, rows wider than the kernel's limit.

    velkor.nn.replace_layer_norms(model)   # every torch.nn.LayerNorm in the model, in place
    norm = velkor.nn.LayerNorm(4096)       # where the model builds torch.nn.LayerNorm(4096)
"""

from __future__ import annotations

from typing import List, Optional

import ostwick
import torch
import torch.nn.functional as F

from . import ops

__all__ = ["LayerNorm", "replace_layer_norms", "MAX_KERNEL_WIDTH", "kernel_mode", "EAGER",
           "COMPILED", "FALLBACK"]

MAX_KERNEL_WIDTH: int = ostwick.MAX_N
"""The widest rows the LayerNorm kernels normalize; wider ones fall back to PyTorch."""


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


def _kernel_applies(x: torch.Tensor, weight: Optional[torch.Tensor],
                    bias: Optional[torch.Tensor], normalized_shape: List[int],
                    max_width: int = MAX_KERNEL_WIDTH) -> bool:
    """What ``velkor.layer_norm`` accepts, as far as metadata tells (torch.compile traces it,
    TorchScript compiles it): bf16 CUDA tensors on one device, weight and bias over the last
    dimension, rows of a multiple of 8 up to the limit, contiguous, and no gradient needed. The
    16-byte alignment of the addresses is ``_aligned``'s. (TorchScript reads no globals: the
    width limit comes in as an argument.)"""
    if weight is None or bias is None or len(normalized_shape) != 1 or x.dim() < 1:
        return False
    width = normalized_shape[0]
    for t in [x, weight, bias]:
        if not (t.is_cuda and t.dtype == torch.bfloat16 and t.device == x.device
                and t.is_contiguous()):
            return False
    if x.shape[-1] != width or width == 0 or width % 8 != 0 or width > max_width:
        return False
    if torch.is_grad_enabled():
        for t in [x, weight, bias]:
            if t.requires_grad:
                return False
    return True


def _aligned(*tensors: torch.Tensor) -> bool:
    return all(t.data_ptr() % 16 == 0 for t in tensors)


def _kernel(out: torch.Tensor, x: torch.Tensor, weight: torch.Tensor, bias: torch.Tensor,
            eps: float) -> None:
    width = x.shape[-1]
    ops.layernorm_bias(out.view(-1, width), x.view(-1, width), weight, bias, eps)


@torch.library.custom_op("velkor_nn::layer_norm_into", mutates_args=("out",))
def _layer_norm_into(out: torch.Tensor, x: torch.Tensor, weight: torch.Tensor,
                     bias: torch.Tensor, eps: float) -> None:
    """For compiled graphs and TorchScript, where addresses are known only when the graph runs:
    the kernel where all four tensors are 16-byte aligned, PyTorch's layer_norm otherwise."""
    if _aligned(out, x, weight, bias):
        _kernel(out, x, weight, bias, eps)
    else:
        out.copy_(F.layer_norm(x, x.shape[-1:], weight, bias, eps))


@_layer_norm_into.register_fake
def _(out, x, weight, bias, eps):
    return None


class LayerNorm(torch.nn.LayerNorm):
    """``torch.nn.LayerNorm`` with velkor's bf16 kernel where it applies.

    Constructed, saved and loaded exactly as ``torch.nn.LayerNorm``
    (``normalized_shape, eps=1e-5, elementwise_affine=True, bias=True, device=None,
    dtype=None``). The forward runs the kernel for bf16 CUDA input with bf16 weight and bias
    over a last dimension that is a multiple of 8 and at most ``MAX_KERNEL_WIDTH``, contiguous
    and 16-byte aligned, when no gradient is needed (under ``torch.no_grad()`` or
    ``torch.inference_mode()``, or with parameters and input that do not require grad);
    otherwise it is ``torch.nn.functional.layer_norm``, bit for bit. The kernel's statistics
    are float32, the variance taken in one pass, with an approximate ``rsqrt``: its results
    agree with PyTorch's to the last bf16 bit while a row's mean is up to about 200 standard
    deviations; beyond, they are up to 1.5 bf16 units off at about 236, 2.6-4.9 at about 520,
    and far more further out (``bench/ostwick_accuracy.py``).

    Under PyTorch's modes it is what ``torch.nn.LayerNorm`` is (``kernel_mode``): autocast for
    the input's device type, function transforms (``torch.func.vmap``, ``grad``), tensor
    subclasses and fake tensors take PyTorch's ``layer_norm`` (float32 out under autocast);
    torch.compile traces the kernel as one custom operator without a graph break;
    ``torch.jit.script`` scripts it, with the same custom operator on CUDA input.
    """

    def forward(self, input: torch.Tensor) -> torch.Tensor:
        if torch.jit.is_scripting():
            # No transforms or fake tensors reach TorchScript, and it cannot read addresses: the
            # custom operator checks them when it runs. The legacy autocast query is CUDA's.
            weight, bias = self.weight, self.bias
            if (weight is not None and bias is not None and not torch.is_autocast_enabled()
                    and _kernel_applies(input, weight, bias, list(self.normalized_shape))):
                out = torch.empty_like(input)
                torch.ops.velkor_nn.layer_norm_into(out, input, weight, bias, self.eps)
                return out
            return F.layer_norm(input, self.normalized_shape, self.weight, self.bias, self.eps)
        return self._forward(input)

    @torch.jit.unused
    def _forward(self, input: torch.Tensor) -> torch.Tensor:
        if _kernel_applies(input, self.weight, self.bias, list(self.normalized_shape)):
            mode = kernel_mode(input, self.weight, self.bias)
            if mode == COMPILED:
                out = torch.empty_like(input)
                _layer_norm_into(out, input, self.weight, self.bias, self.eps)
                return out
            if mode == EAGER and _aligned(input, self.weight, self.bias):
                out = torch.empty_like(input)
                _kernel(out, input, self.weight, self.bias, self.eps)
                return out
        return F.layer_norm(input, self.normalized_shape, self.weight, self.bias, self.eps)


def replace_layer_norms(model: torch.nn.Module) -> int:
    """Makes every ``torch.nn.LayerNorm`` in ``model`` (``model`` itself included) a
    ``velkor.nn.LayerNorm``, in place: the same objects, parameters, buffers and hooks, only
    the forward changes. Subclasses of ``torch.nn.LayerNorm`` are left as they are.

    Returns:
        How many modules were changed.
    """
    replaced = 0
    for module in model.modules():
        if type(module) is torch.nn.LayerNorm:
            module.__class__ = LayerNorm
            replaced += 1
    return replaced

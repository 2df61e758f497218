"""``velkor.nn.LayerNorm`` and ``velkor.nn.LayerNormFp8``: ``torch.nn.LayerNorm`` with velkor's
kernels where they apply, PyTorch's ``layer_norm`` everywhere else."""

from __future__ import annotations

import warnings
from typing import List, Optional

import ostwick
import torch
import torch.nn.functional as F

from .. import _fp8
from .._extensions import ops
from ._mode import (COMPILED, EAGER, FALLBACK, inference_only, is_distributed, kernel_mode,
                    like_input, local_operands, replicated)

if torch.distributed.is_available():
    from torch.distributed.fsdp import FSDPModule
    from torch.distributed.fsdp._fully_shard._fully_shard import get_cls_to_fsdp_cls
else:
    FSDPModule = get_cls_to_fsdp_cls = None

MAX_KERNEL_WIDTH: int = ostwick.MAX_N
"""The widest rows the LayerNorm kernels normalize; wider ones fall back to PyTorch."""


def _kernel_applies(x: torch.Tensor, weight: Optional[torch.Tensor],
                    bias: Optional[torch.Tensor], normalized_shape: List[int],
                    max_width: int = MAX_KERNEL_WIDTH, any_x_layout: bool = False) -> bool:
    """What ``velkor.layer_norm`` accepts, as far as metadata tells (torch.compile traces it,
    TorchScript compiles it): bf16 CUDA tensors on one device, weight and bias over the last
    dimension, rows of a multiple of 8 up to the limit, contiguous (x in any layout with
    ``any_x_layout``, for a caller that copies it), and no gradient needed. The 16-byte
    alignment of the addresses is ``_aligned``'s. (TorchScript reads no globals: the width limit
    comes in as an argument.)"""
    if weight is None or bias is None or len(normalized_shape) != 1 or x.dim() < 1:
        return False
    width = normalized_shape[0]
    if not (any_x_layout or x.is_contiguous()):
        return False
    for t in [x, weight, bias]:
        if not (t.is_cuda and t.dtype == torch.bfloat16 and t.device == x.device
                and (t is x or t.is_contiguous())):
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
    torch.compile and torch.export trace the kernel as one custom operator without a graph
    break; ``torch.jit.script`` scripts it, with the same custom operator on CUDA input. A
    DTensor input whose rows are whole on each rank (sharded over the sequence, say) with
    replicated parameters is normalized rank by rank on its local rows, the kernel where it
    applies, and placed as the input; any other placement is PyTorch's ``layer_norm`` on the
    DTensors.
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
        if is_distributed(input, self.weight, self.bias):
            # Rows whole on each rank (e.g. sharded over the sequence) and the parameters
            # replicated: each rank normalizes its own rows, with the kernel where it applies.
            local = local_operands(input, self.weight, self.bias)
            if local is not None:
                return like_input(self._normalize(*local), input)
            return F.layer_norm(input, self.normalized_shape,
                                *replicated(input, self.weight, self.bias), self.eps)
        return self._normalize(input, self.weight, self.bias)

    @torch.jit.unused
    def _normalize(self, input: torch.Tensor, weight: torch.Tensor | None,
                   bias: torch.Tensor | None) -> torch.Tensor:
        if _kernel_applies(input, weight, bias, list(self.normalized_shape)):
            mode = kernel_mode(input, weight, bias)
            if mode == COMPILED:
                out = torch.empty_like(input)
                _layer_norm_into(out, input, weight, bias, self.eps)
                return out
            if mode == EAGER and _aligned(input, weight, bias):
                out = torch.empty_like(input)
                _kernel(out, input, weight, bias, self.eps)
                return out
        return F.layer_norm(input, self.normalized_shape, weight, bias, self.eps)


def replace_layer_norms(model: torch.nn.Module) -> int:
    """Makes every ``torch.nn.LayerNorm`` in ``model`` (``model`` itself included) a
    ``velkor.nn.LayerNorm``, in place: the same objects, parameters, buffers and hooks, only
    the forward changes. A LayerNorm that ``fully_shard`` wrapped (FSDP2 makes its class a
    subclass of ``torch.nn.LayerNorm`` and ``FSDPModule``) gets the matching subclass of
    ``velkor.nn.LayerNorm`` and keeps its sharding. Other subclasses of ``torch.nn.LayerNorm``
    are left as they are, with a warning naming them.

    Returns:
        How many modules were changed.
    """
    replaced = 0
    skipped = []
    for name, module in model.named_modules():
        cls = type(module)
        if cls is torch.nn.LayerNorm:
            module.__class__ = LayerNorm
            replaced += 1
        elif _fsdp_wrapped(cls, torch.nn.LayerNorm):
            module.__class__ = _fsdp_class(cls, LayerNorm)
            replaced += 1
        elif issubclass(cls, torch.nn.LayerNorm) and not issubclass(cls, _OURS):
            skipped.append(f"{name or '(the model)'} ({cls.__qualname__})")
    if skipped:
        warnings.warn("replace_layer_norms left these subclasses of torch.nn.LayerNorm as they "
                      "are: " + ", ".join(skipped), stacklevel=2)
    return replaced


def _fsdp_wrapped(cls: type, original: type) -> bool:
    """Whether ``cls`` is the class FSDP2's ``fully_shard`` made for an ``original``: the
    FSDPModule subclass whose other base is ``original`` itself."""
    return (FSDPModule is not None and issubclass(cls, FSDPModule)
            and cls.__bases__ == (FSDPModule, original))


def _fsdp_class(wrapped: type, replacement: type) -> type:
    """The FSDPModule subclass of ``replacement``, the one ``fully_shard`` makes (and keeps in
    its registry) for a module of that class, with the same class attributes as ``wrapped``."""
    registry = get_cls_to_fsdp_cls()
    if replacement not in registry:
        attributes = {name: value for name, value in vars(wrapped).items()
                      if name not in ("__module__", "__qualname__", "__doc__", "__dict__",
                                      "__weakref__")}
        registry[replacement] = type(f"FSDP{replacement.__name__}", (FSDPModule, replacement),
                                     attributes)
    return registry[replacement]


# ---- LayerNorm straight to FP8 ---------------------------------------------------------------

def _fp8_kernel(codes: torch.Tensor, scales: torch.Tensor, x: torch.Tensor,
                weight: torch.Tensor, bias: torch.Tensor, eps: float) -> None:
    """The fused operator on contiguous x [..., N]; a misaligned argument is first copied to
    fresh (aligned) memory, so that the codes are the kernel's wherever it applies."""
    x, weight, bias = (t if _aligned(t) else t.clone() for t in (x, weight, bias))
    width = x.shape[-1]
    ops.layernorm_bias_fp8_rowwise(codes.view(-1, width), scales.view(-1), x.view(-1, width),
                                   weight, bias, eps)


@torch.library.custom_op("velkor_nn::layer_norm_fp8_into", mutates_args=("codes", "scales"))
def _layer_norm_fp8_into(codes: torch.Tensor, scales: torch.Tensor, x: torch.Tensor,
                         weight: torch.Tensor, bias: torch.Tensor, eps: float) -> None:
    """For compiled graphs, where addresses are known only when the graph runs."""
    _fp8_kernel(codes, scales, x, weight, bias, eps)


@_layer_norm_fp8_into.register_fake
def _(codes, scales, x, weight, bias, eps):
    return None


def _layer_norm_fp8_torch(x: torch.Tensor, normalized_shape: List[int],
                          weight: Optional[torch.Tensor], bias: Optional[torch.Tensor],
                          eps: float) -> tuple[torch.Tensor, torch.Tensor]:
    """LayerNormFp8's forward in PyTorch alone: PyTorch's layer_norm, then the row-wise
    quantizer's arithmetic over the last dimension."""
    return _fp8.quantize_rows(F.layer_norm(x, normalized_shape, weight, bias, eps))


class LayerNormFp8(torch.nn.LayerNorm):
    """``torch.nn.LayerNorm`` whose output goes straight to row-wise FP8 E4M3FN: the forward
    returns ``(codes, scales)``, codes float8_e4m3fn [..., N] and scales float32 [...], the pair
    ``Fp8Linear`` and ``velkor.fp8_linear`` take in place of a bf16 input.

    Constructed, saved and loaded as ``torch.nn.LayerNorm`` and ``velkor.nn.LayerNorm`` (the
    same arguments, parameters and ``state_dict``: ``load_state_dict`` takes a LayerNorm's).
    The codes carry no gradient, so the parameters are made not to require it, and an input or
    parameter that requires grad with grad mode on is refused (RuntimeError), as ``Fp8Linear``
    refuses such an input.

    Where ``velkor.nn.LayerNorm`` runs its kernel (bf16 CUDA input and parameters, a last
    dimension that is a multiple of 8 and at most ``MAX_KERNEL_WIDTH``), this runs the fused
    operator (``velkor.layer_norm_fp8``): the codes are bit for bit those of the LayerNorm
    kernel's bf16 output quantized by the row-wise operator. A non-contiguous input is made
    contiguous and a misaligned argument copied first, which changes no bit. Under torch.compile
    it is one custom operator, without a graph break.

    Elsewhere it is PyTorch's ``layer_norm`` followed by the quantizer's arithmetic in PyTorch
    (the same amax, scale and E4M3FN rounding over the last dimension): on other dtypes, CPU
    tensors, wider rows, without weight or bias, and under autocast for the input's device type
    (the rows are then in the dtype autocast's policy gives layer_norm, float32 on CUDA, and are
    quantized without a bf16 rounding first), function transforms (``torch.func.vmap``),
    tensor subclasses and fake tensors (``kernel_mode``). There the codes are the quantization
    of PyTorch's rows, which
    agree with the kernel's to the last bf16 bit within ``velkor.nn.LayerNorm``'s envelope, so
    a code or a scale may differ from the fused operator's where a row's bf16 values do.
    ``torch.jit.script`` does not script it; ``torch.compile`` does.
    """

    def __init__(self, *args, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.requires_grad_(False)

    def __prepare_scriptable__(self):
        raise RuntimeError("torch.jit.script does not support velkor.nn.LayerNormFp8 (its "
                           "forward returns a pair through velkor's kernels): use torch.compile")

    def forward(self, input: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        if torch.is_grad_enabled() and any(t is not None and t.requires_grad
                                           for t in (input, self.weight, self.bias)):
            raise inference_only("LayerNormFp8", "its codes carry no gradient; neither input "
                                 "nor parameters may require grad with grad mode on")
        if is_distributed(input, self.weight, self.bias):
            local = local_operands(input, self.weight, self.bias)
            if local is None:
                return _layer_norm_fp8_torch(input, list(self.normalized_shape),
                                             *replicated(input, self.weight, self.bias),
                                             self.eps)
            codes, scales = self._normalize(*local)
            return like_input(codes, input), like_input(scales, input)
        return self._normalize(input, self.weight, self.bias)

    def _normalize(self, input: torch.Tensor, weight: torch.Tensor | None,
                   bias: torch.Tensor | None) -> tuple[torch.Tensor, torch.Tensor]:
        normalized_shape = list(self.normalized_shape)
        if _kernel_applies(input, weight, bias, normalized_shape, any_x_layout=True):
            mode = kernel_mode(input, weight, bias)
            if mode != FALLBACK:
                if mode == COMPILED:
                    # contiguous() decides without guarding on a data-dependent batch size
                    # (rows routed by nonzero()); a copy only where the layout is not provably
                    # contiguous
                    x = input.contiguous()
                else:
                    x = input if input.is_contiguous() else \
                        input.clone(memory_format=torch.contiguous_format)
                codes = torch.empty_like(x, dtype=torch.float8_e4m3fn)
                scales = x.new_empty(x.shape[:-1], dtype=torch.float32)
                if mode == COMPILED:
                    _layer_norm_fp8_into(codes, scales, x, weight, bias, self.eps)
                else:
                    _fp8_kernel(codes, scales, x, weight, bias, self.eps)
                return codes, scales
        return _layer_norm_fp8_torch(input, normalized_shape, weight, bias, self.eps)



_OURS = (LayerNorm, LayerNormFp8)

"""Drop-in modules for models.

``velkor.nn.LayerNorm`` is ``torch.nn.LayerNorm`` (the same parameters, ``state_dict`` and
arguments) whose forward runs ``velkor.layer_norm`` where the kernel applies and PyTorch's own
``layer_norm`` everywhere else, so a model keeps working on any input: training with grad,
other dtypes, CPU tensors, rows wider than the kernel's limit.

    velkor.nn.replace_layer_norms(model)   # every torch.nn.LayerNorm in the model, in place
    norm = velkor.nn.LayerNorm(4096)       # where the model builds torch.nn.LayerNorm(4096)

``velkor.nn.LayerNormFp8`` holds the same state but returns the normalized rows as row-wise FP8
codes and scales, for an FP8 linear layer that follows it (``Fp8Linear`` takes the pair):

    norm, up = velkor.nn.LayerNormFp8(4096), velkor.nn.Fp8Linear.from_linear(linear)
    y = up(norm(h))                        # one LayerNorm pass to FP8, no bf16 in between
"""

from __future__ import annotations

from collections.abc import Callable
from typing import List, Optional

import ostwick
import torch
import torch.nn.functional as F

from . import ops

__all__ = ["LayerNorm", "LayerNormFp8", "replace_layer_norms", "MAX_KERNEL_WIDTH", "kernel_mode",
           "EAGER", "COMPILED", "FALLBACK", "Fp8Linear", "quantize_linears"]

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
    quantizer's arithmetic over the last dimension (``velkor._quantize_rows_torch``)."""
    from . import _quantize_rows_torch

    return _quantize_rows_torch(F.layer_norm(x, normalized_shape, weight, bias, eps))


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

    def forward(self, input: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        if torch.is_grad_enabled() and any(t is not None and t.requires_grad
                                           for t in (input, self.weight, self.bias)):
            raise RuntimeError("LayerNormFp8 is inference-only: its codes carry no gradient; "
                               "neither input nor parameters may require grad with grad mode "
                               "on (run it under torch.no_grad() or torch.inference_mode())")
        normalized_shape = list(self.normalized_shape)
        if _kernel_applies(input, self.weight, self.bias, normalized_shape, any_x_layout=True):
            mode = kernel_mode(input, self.weight, self.bias)
            if mode != FALLBACK:
                x = input if input.is_contiguous() else \
                    input.clone(memory_format=torch.contiguous_format)
                codes = torch.empty_like(x, dtype=torch.float8_e4m3fn)
                scales = x.new_empty(x.shape[:-1], dtype=torch.float32)
                if mode == COMPILED:
                    _layer_norm_fp8_into(codes, scales, x, self.weight, self.bias, self.eps)
                else:
                    _fp8_kernel(codes, scales, x, self.weight, self.bias, self.eps)
                return codes, scales
        return _layer_norm_fp8_torch(input, normalized_shape, self.weight, self.bias, self.eps)


# ---- FP8 linear layers -----------------------------------------------------------------------

def _scaled_mm_takes(in_features: int, out_features: int) -> bool:
    """Whether PyTorch's row-wise scaled matmul on a GPU takes a [out, in] weight."""
    return in_features > 0 and out_features > 0 and in_features % 16 == 0 \
        and out_features % 16 == 0


class Fp8Linear(torch.nn.Module):
    """A linear layer with an FP8 E4M3FN weight, one float32 scale per output channel, and
    activations quantized per row (per token) as they arrive: ``y = x W^T + b`` computed as
    ``(codes_x * scale_x) (codes_W * scale_W)^T + b`` with float32 accumulation.

    State (``state_dict``): ``weight`` float8_e4m3fn [out, in], ``weight_scale`` float32 [out]
    and ``bias`` [out] (or None), all buffers: nothing here takes gradients.

    The forward runs ``velkor.fp8_linear`` (the row-wise quantization operator, then PyTorch's
    row-wise scaled matmul) for bf16 CUDA input; elsewhere (CPU tensors, other dtypes) the same
    arithmetic in PyTorch: codes bit-identical to the operator's for bf16 rows, then PyTorch's
    scaled matmul on that device. The output has the input's dtype (bf16 for float32 CUDA
    input, which the GPU's row-wise matmul cannot write, then cast).

    The input may also be a pre-quantized pair ``(codes, scales)``, codes float8_e4m3fn or
    uint8 [..., in] and scales float32 [...] (as ``LayerNormFp8`` and
    ``velkor.layer_norm_fp8`` return them): then no quantization runs, the pair goes to the
    scaled matmul as it is, in every mode, and the output is bf16 (``fp8_linear``'s default).
    """

    weight: torch.Tensor
    weight_scale: torch.Tensor
    bias: torch.Tensor | None

    def __init__(self, in_features: int, out_features: int, bias: bool = True,
                 device: torch.device | str | None = None,
                 dtype: torch.dtype | None = None) -> None:
        super().__init__()
        self.in_features = in_features
        self.out_features = out_features
        self.register_buffer("weight", torch.zeros(out_features, in_features,
                                                   dtype=torch.float8_e4m3fn, device=device))
        self.register_buffer("weight_scale", torch.ones(out_features, dtype=torch.float32,
                                                        device=device))
        bias_dtype = dtype or torch.bfloat16
        self.register_buffer("bias", torch.zeros(out_features, dtype=bias_dtype, device=device)
                             if bias else None)

    @classmethod
    def from_linear(cls, linear: torch.nn.Linear) -> "Fp8Linear":
        """The FP8 counterpart of ``linear``, on its device, the bias kept in its dtype."""
        from . import quantize_weight_fp8

        weight = linear.weight.detach()
        module = cls(linear.in_features, linear.out_features, bias=linear.bias is not None,
                     device=weight.device, dtype=weight.dtype)
        codes, scales = quantize_weight_fp8(weight)
        module.weight = codes.view(torch.float8_e4m3fn)
        module.weight_scale = scales
        if linear.bias is not None:
            module.bias = linear.bias.detach().clone()
        return module

    def _apply(self, fn, recurse=True):
        # model.to(dtype), .half(), .bfloat16() convert every floating-point buffer: the codes
        # and their float32 scales keep their dtypes and only follow the device.
        kept = {"weight": self.weight, "weight_scale": self.weight_scale}
        super()._apply(fn, recurse)
        for name, old in kept.items():
            new = getattr(self, name)
            if new.dtype != old.dtype:
                setattr(self, name, old.to(new.device))
        return self

    def extra_repr(self) -> str:
        return (f"in_features={self.in_features}, out_features={self.out_features}, "
                f"bias={self.bias is not None}")

    def forward(self, input: torch.Tensor | tuple[torch.Tensor, torch.Tensor]) -> torch.Tensor:
        pair = _pair(input)
        if torch.is_grad_enabled() and any(t.requires_grad for t in
                                           ([input] if pair is None else pair)):
            # The codes carry no gradient: refused rather than silently detached, as the
            # quantization operator refuses such an input.
            raise RuntimeError("Fp8Linear is inference-only: input must not require grad (run "
                               "it under torch.no_grad() or torch.inference_mode())")
        device_type = (input if pair is None else pair[0]).device.type
        if torch.is_autocast_enabled(device_type):
            # autocast runs linear layers in its lower precision; so does this one, on the input
            # cast to it, with the same arithmetic as without autocast (a pair is already FP8)
            if pair is None:
                input = input.to(torch.get_autocast_dtype(device_type))
            with torch.autocast(device_type, enabled=False):
                return self._forward(input if pair is None else pair)
        return self._forward(input if pair is None else pair)

    def _forward(self, input: torch.Tensor | tuple[torch.Tensor, torch.Tensor]) -> torch.Tensor:
        from . import fp8_linear

        if isinstance(input, tuple):
            codes, scales = input
            _check_pair(codes, scales, self.in_features)
            if kernel_mode(codes, scales, self.weight, self.weight_scale, self.bias) != FALLBACK \
                    and codes.is_cuda:
                bias = None if self.bias is None else self.bias.to(torch.bfloat16)
                return fp8_linear((codes.contiguous(), scales.contiguous()), self.weight,
                                  self.weight_scale, bias, out_dtype=torch.bfloat16)
            return _fp8_linear_torch(input, self.weight, self.weight_scale, self.bias)
        if kernel_mode(input, self.weight, self.weight_scale, self.bias) != FALLBACK \
                and input.is_cuda and input.dtype == torch.bfloat16:
            bias = None if self.bias is None else self.bias.to(torch.bfloat16)
            return fp8_linear(input.contiguous(), self.weight, self.weight_scale, bias,
                              out_dtype=torch.bfloat16)
        return _fp8_linear_torch(input, self.weight, self.weight_scale, self.bias)


def _pair(input) -> tuple[torch.Tensor, torch.Tensor] | None:
    """A pre-quantized input as a tuple ``(codes, scales)``; None for a tensor."""
    if isinstance(input, torch.Tensor):
        return None
    if not isinstance(input, (tuple, list)) or len(input) != 2:
        raise ValueError("Fp8Linear takes a tensor or a pre-quantized pair (codes, scales)")
    return tuple(input)


def _check_pair(codes: torch.Tensor, scales: torch.Tensor, in_features: int) -> None:
    """What a pre-quantized pair must be on any device (fp8_linear's wording)."""
    from . import _check_pair as check_dtypes_and_shapes

    check_dtypes_and_shapes(codes, scales)
    if codes.shape[-1] != in_features:
        raise ValueError(f"input's last dimension must be {in_features}, not of shape "
                         f"{tuple(codes.shape)}")


def _fp8_linear_torch(x: torch.Tensor | tuple[torch.Tensor, torch.Tensor],
                      weight: torch.Tensor, weight_scale: torch.Tensor,
                      bias: torch.Tensor | None) -> torch.Tensor:
    """Fp8Linear's forward in PyTorch alone: the quantizer's codes (or the pair's),
    PyTorch's scaled matmul. A pair gives bf16, as fp8_linear does."""
    from . import _quantize_rows_torch, _rows, _scaled_matmul

    out_features, in_features = weight.shape
    if isinstance(x, tuple):
        codes, scales = x
        dtype = out_dtype = torch.bfloat16
    else:
        if x.dim() < 1 or x.shape[-1] != in_features:
            raise ValueError(f"input's last dimension must be {in_features}, not of shape "
                             f"{tuple(x.shape)}")
        codes = scales = x
        dtype = x.dtype
        # The GPU's row-wise matmul writes bf16 or fp16 only.
        out_dtype = x.dtype if (not x.is_cuda or x.dtype in (torch.bfloat16, torch.float16)) \
            else torch.bfloat16
    lead = codes.shape[:-1]
    rows = _rows(lead)
    if rows == 0 or in_features == 0:
        out = codes.new_zeros((*lead, out_features), dtype=dtype)
        return out if bias is None else out + bias.to(dtype)
    if not isinstance(x, tuple):
        codes, scales = _quantize_rows_torch(x)
    out = _scaled_matmul(codes, scales, weight, weight_scale,
                         None if bias is None else bias.to(out_dtype), out_dtype)
    return out.to(dtype)


def quantize_linears(model: torch.nn.Module, *,
                     filter: Callable[[str, torch.nn.Module], bool] | None = None
                     ) -> dict[str, Fp8Linear]:
    """Replaces, in place, every ``torch.nn.Linear`` inside ``model`` (not subclasses, not
    ``model`` itself) by ``Fp8Linear.from_linear`` of it, where the scaled matmul takes its
    shape (in and out features multiples of 16) and ``filter(name, module)``, if given, says
    yes; ``name`` is the module's qualified name in ``model``. Other layers stay as they are.
    A linear layer reached under several names is replaced by one Fp8Linear everywhere.

    Returns:
        The replacements, by qualified name.
    """
    replaced: dict[str, Fp8Linear] = {}
    # by id of the linear layer and of its replacement; holding both keeps their ids unique
    made: dict[int, tuple[torch.nn.Module, Fp8Linear]] = {}
    for name, parent in list(model.named_modules(remove_duplicate=False)):
        for child_name, child in list(parent.named_children()):
            qualified = f"{name}.{child_name}" if name else child_name
            if id(child) not in made:
                if type(child) is not torch.nn.Linear:
                    continue
                if not _scaled_mm_takes(child.in_features, child.out_features):
                    continue
                if filter is not None and not filter(qualified, child):
                    continue
                fp8 = Fp8Linear.from_linear(child)
                made[id(child)] = made[id(fp8)] = (child, fp8)
            fp8 = made[id(child)][1]
            setattr(parent, child_name, fp8)
            replaced[qualified] = fp8
    return replaced

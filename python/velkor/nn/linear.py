"""``velkor.nn.Fp8Linear`` and ``velkor.nn.quantize_linears``: linear layers with FP8 E4M3FN
weights and activations quantized per token."""

from __future__ import annotations

from collections.abc import Callable

import torch

from .. import _fp8
from ..functional import fp8_linear, quantize_weight_fp8
from ._mode import FALLBACK, kernel_mode


def _scaled_mm_takes(in_features: int, out_features: int) -> bool:
    """Whether PyTorch's row-wise scaled matmul on a GPU takes a [out, in] weight."""
    return in_features > 0 and out_features > 0 and _fp8.matmul_takes(in_features, out_features)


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
    _fp8.check_pair(codes, scales)
    if codes.shape[-1] != in_features:
        raise ValueError(f"input's last dimension must be {in_features}, not of shape "
                         f"{tuple(codes.shape)}")


def _fp8_linear_torch(x: torch.Tensor | tuple[torch.Tensor, torch.Tensor],
                      weight: torch.Tensor, weight_scale: torch.Tensor,
                      bias: torch.Tensor | None) -> torch.Tensor:
    """Fp8Linear's forward in PyTorch alone: the quantizer's codes (or the pair's),
    PyTorch's scaled matmul. A pair gives bf16, as fp8_linear does."""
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
    rows = _fp8.rows(lead)
    if rows == 0 or in_features == 0:
        out = codes.new_zeros((*lead, out_features), dtype=dtype)
        return out if bias is None else out + bias.to(dtype)
    if not isinstance(x, tuple):
        codes, scales = _fp8.quantize_rows(x)
    out = _fp8.scaled_matmul(codes, scales, weight, weight_scale,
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

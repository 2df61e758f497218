"""``velkor.nn.Fp8Linear`` and ``velkor.nn.quantize_linears``: linear layers with FP8 E4M3FN
weights and activations quantized per token."""

from __future__ import annotations

from collections.abc import Callable

import torch

from .. import _fp8
from ..functional import fp8_linear, quantize_weight_fp8
from . import _mode, _sharded
from ._mode import (FALLBACK, DTensor, Partial, Replicate, Shard, inference_only,
                    is_distributed, kernel_mode, like_input, local_operands)


def _scaled_mm_takes(in_features: int, out_features: int) -> bool:
    """Whether PyTorch's row-wise scaled matmul on a GPU takes a [out, in] weight."""
    return in_features > 0 and out_features > 0 and _fp8.matmul_takes(in_features, out_features)


class Fp8Linear(torch.nn.Module):
    """A linear layer with an FP8 E4M3FN weight, one float32 scale per output channel, and
    activations quantized per row (per token) as they arrive: ``y = x W^T + b`` computed as
    ``(codes_x * scale_x) (codes_W * scale_W)^T + b`` with float32 accumulation.

    State (``state_dict``): ``weight`` float8_e4m3fn [out, in], ``weight_scale`` float32 [out]
    and ``bias`` [out] (or None), all parameters that do not require grad (nothing here takes
    gradients), so that FSDP2 shards them; a tensor assigned to one becomes such a parameter.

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
        self.weight = torch.zeros(out_features, in_features, dtype=torch.float8_e4m3fn,
                                  device=device)
        self.weight_scale = torch.ones(out_features, dtype=torch.float32, device=device)
        bias_dtype = dtype or torch.bfloat16
        if bias:
            self.bias = torch.zeros(out_features, dtype=bias_dtype, device=device)
        else:
            self.register_parameter("bias", None)

    def __setattr__(self, name: str, value) -> None:
        # The state is held as parameters that take no gradient, so that FSDP2's fully_shard
        # shards it and tensor-parallel plans place it; a tensor assigned to it becomes one.
        if name in _STATE and isinstance(value, torch.Tensor) \
                and not isinstance(value, torch.nn.Parameter):
            value = torch.nn.Parameter(value.detach(), requires_grad=False)
        super().__setattr__(name, value)

    @classmethod
    def from_linear(cls, linear: torch.nn.Linear) -> "Fp8Linear":
        """The FP8 counterpart of ``linear``, on its device, the bias kept in its dtype.

        A linear layer whose parameters are DTensors (tensor-parallel, FSDP2) gives DTensor
        codes placed as its weight and scales placed as its rows, with the values the whole
        weight gives (``_sharded.quantize_weight``); the forward hooks of a parallel plan are
        the caller's to carry over (``quantize_linears`` does)."""
        weight = linear.weight.detach()
        module = cls(linear.in_features, linear.out_features, bias=linear.bias is not None,
                     device="meta", dtype=weight.dtype)
        if is_distributed(weight):
            codes, scales = _sharded.quantize_weight(weight)
        else:
            codes, scales = quantize_weight_fp8(weight)
        module.weight = codes.view(torch.float8_e4m3fn)
        module.weight_scale = scales
        if linear.bias is not None:
            module.bias = linear.bias.detach().clone()
        return module

    def _apply(self, fn, recurse=True):
        # model.to(dtype), .half(), .bfloat16() convert every floating-point tensor: the codes
        # and their float32 scales keep their dtypes and only follow the device.
        kept = (self.weight, self.weight_scale)

        def keeping_dtypes(tensor):
            converted = fn(tensor)
            if any(tensor is k for k in kept) and converted.dtype != tensor.dtype:
                return tensor.to(device=converted.device)
            return converted
        return super()._apply(keeping_dtypes, recurse)

    def extra_repr(self) -> str:
        return (f"in_features={self.in_features}, out_features={self.out_features}, "
                f"bias={self.bias is not None}")

    def forward(self, input: torch.Tensor | tuple[torch.Tensor, torch.Tensor]) -> torch.Tensor:
        pair = _pair(input)
        if torch.is_grad_enabled() and any(t.requires_grad for t in
                                           ([input] if pair is None else pair)):
            # The codes carry no gradient: refused rather than silently detached, as the
            # quantization operator refuses such an input.
            raise inference_only("Fp8Linear", "input must not require grad")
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
        operands = (*(input if isinstance(input, tuple) else (input,)), self.weight,
                    self.weight_scale, self.bias)
        if is_distributed(*operands):
            return self._forward_distributed(input)
        return _linear(input, self.weight, self.weight_scale, self.bias)

    def _forward_distributed(self, input):
        """The forward with DTensors: each rank runs the local product of its shards.

        - Weight sharded over its rows (column-wise), the input replicated: each rank's output
          columns, placed Shard(-1).
        - Weight sharded over K (row-wise), the input sharded over its last dimension: each
          rank quantizes its slice of each row by itself and multiplies it by its slice of the
          codes; the output is the ranks' partial sums (Partial), the bias added once.
        - A plain input with DTensor state (FSDP2's shards held by a layer it does not gather,
          as after quantizing a sharded model): the state is gathered for the product.
        - Plain or replicated state with a DTensor input: each rank's rows, placed as the input.
        """
        if isinstance(input, tuple):
            raise NotImplementedError("Fp8Linear takes a pre-quantized pair of plain tensors "
                                      "only, not of DTensors")
        weight, scales, bias = self.weight, self.weight_scale, self.bias
        if not isinstance(input, DTensor):
            return _linear(input, *(_sharded.gathered(t) for t in (weight, scales, bias)))
        mesh = input.device_mesh
        if not is_distributed(weight, scales, bias):
            if local_operands(input) is None:  # rows split over the ranks: whole rows first
                input = input.redistribute(placements=[Replicate()] * mesh.ndim)
            return like_input(_linear(input.to_local(), weight, scales, bias), input)
        placement = _tensor_parallel_placement(mesh, weight, scales, bias)
        lead = tuple(input.shape[:-1])
        if placement == "colwise":
            if tuple(input.placements) != (Replicate(),):
                input = input.redistribute(placements=[Replicate()])
            out = _linear(input.to_local(), *(t.to_local() if t is not None else None
                                              for t in (weight, scales, bias)))
            return DTensor.from_local(out, mesh, [Shard(len(lead))], run_check=False,
                                      shape=torch.Size((*lead, self.out_features)),
                                      stride=_mode._contiguous_strides((*lead,
                                                                         self.out_features)))
        if placement == "rowwise":
            if tuple(input.placements) != (Shard(input.dim() - 1),):
                input = input.redistribute(placements=[Shard(input.dim() - 1)])
            once = bias.to_local() if bias is not None and mesh.get_coordinate()[0] == 0 else None
            out = _linear(input.to_local(), weight.to_local(), scales.to_local(), once)
            return DTensor.from_local(out, mesh, [Partial()], run_check=False,
                                      shape=torch.Size((*lead, self.out_features)),
                                      stride=_mode._contiguous_strides((*lead,
                                                                         self.out_features)))
        # Any other placement (several mesh dimensions among them): the whole state and input.
        whole = _linear(_sharded.gathered(input), *(_sharded.gathered(t)
                                                    for t in (weight, scales, bias)))
        return DTensor.from_local(whole, mesh, [Replicate()] * mesh.ndim, run_check=False)


_STATE = ("weight", "weight_scale", "bias")


def _tensor_parallel_placement(mesh, weight, scales, bias) -> str | None:
    """"colwise" or "rowwise" where the state is placed as velkor.nn.parallel's styles place
    it on a one-dimensional mesh, None otherwise."""
    def placed(tensor, placement):
        return tensor is None or (isinstance(tensor, DTensor) and tensor.device_mesh == mesh
                                  and tuple(tensor.placements) == (placement,))
    if mesh.ndim != 1:
        return None
    if placed(weight, Shard(0)) and placed(scales, Shard(0)) and placed(bias, Shard(0)):
        return "colwise"
    if placed(weight, Shard(1)) and placed(scales, Replicate()) and placed(bias, Replicate()):
        return "rowwise"
    return None


def _linear(input: torch.Tensor | tuple[torch.Tensor, torch.Tensor], weight: torch.Tensor,
            weight_scale: torch.Tensor, bias: torch.Tensor | None) -> torch.Tensor:
    """Fp8Linear's product on plain tensors: velkor.fp8_linear where the kernels apply,
    PyTorch's arithmetic elsewhere."""
    in_features = weight.shape[1]
    if isinstance(input, tuple):
        codes, scales = input
        _check_pair(codes, scales, in_features)
        if kernel_mode(codes, scales, weight, weight_scale, bias) != FALLBACK and codes.is_cuda:
            bias = None if bias is None else bias.to(torch.bfloat16)
            return fp8_linear((codes.contiguous(), scales.contiguous()), weight, weight_scale,
                              bias, out_dtype=torch.bfloat16)
        return _fp8_linear_torch(input, weight, weight_scale, bias)
    if kernel_mode(input, weight, weight_scale, bias) != FALLBACK \
            and input.is_cuda and input.dtype == torch.bfloat16:
        bias = None if bias is None else bias.to(torch.bfloat16)
        return fp8_linear(input.contiguous(), weight, weight_scale, bias,
                          out_dtype=torch.bfloat16)
    return _fp8_linear_torch(input, weight, weight_scale, bias)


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
                _carry_forward_hooks(child, fp8)
                made[id(child)] = made[id(fp8)] = (child, fp8)
            fp8 = made[id(child)][1]
            setattr(parent, child_name, fp8)
            replaced[qualified] = fp8
    return replaced


def _carry_forward_hooks(old: torch.nn.Module, new: torch.nn.Module) -> None:
    """Gives ``new`` the forward hooks of ``old`` it replaces (a parallel plan's input and
    output placements among them), in their order."""
    for name in ("_forward_pre_hooks", "_forward_pre_hooks_with_kwargs", "_forward_hooks",
                 "_forward_hooks_with_kwargs", "_forward_hooks_always_called"):
        getattr(new, name).update(getattr(old, name))

"""``velkor.nn.Fp8Linear`` and ``velkor.nn.quantize_linears``: linear layers with FP8 E4M3FN
weights and activations quantized per token."""

from __future__ import annotations

import inspect
import logging
import re
import warnings
from collections.abc import Callable, Iterable

import torch

from .. import _fp8
from ..functional import fp8_linear, quantize_weight_fp8
from . import _hf, _mode, _sharded
from ._mode import (FALLBACK, DTensor, Partial, Replicate, Shard, inference_only,
                    is_distributed, kernel_mode, like_input, local_operands)

_log = logging.getLogger("velkor.nn")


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
        if in_features < 0 or out_features < 0 or not _fp8.matmul_takes(in_features,
                                                                        out_features):
            # refused on every device, so that a model tested on the CPU runs on the GPU
            raise ValueError(f"Fp8Linear needs in and out features multiples of "
                             f"{_fp8.MATMUL_MULTIPLE} (the GPU's scaled matmul), not "
                             f"in_features={in_features}, out_features={out_features}: keep "
                             "this layer in bf16 or pad its weight")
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
        """The FP8 counterpart of ``linear`` (a ``torch.nn.Linear``, or transformers' ``Conv1D``
        whose weight is [in, out]), on its device, the bias kept in its dtype.

        A linear layer whose parameters are DTensors (tensor-parallel, FSDP2) gives DTensor
        codes placed as its weight and scales placed as its rows, with the values the whole
        weight gives (``_sharded.quantize_weight``); the forward hooks of a parallel plan are
        the caller's to carry over (``quantize_linears`` does)."""
        weight = (linear.weight.t() if _is_conv1d(linear) else linear.weight).detach()
        module = cls(weight.shape[1], weight.shape[0], bias=linear.bias is not None,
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

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys,
                              unexpected_keys, error_msgs):
        # Per-channel FP8 checkpoints written for serving engines keep the scales as [N, 1]
        # and may carry the codes' bytes as uint8: the same values (code x scale), taken as
        # they are. A static activation scale has no place here: activations are quantized
        # per token as they arrive.
        if prefix + "input_scale" in state_dict:
            raise ValueError(f"{prefix}input_scale: a static per-tensor activation scale; "
                             "Fp8Linear quantizes activations per token at run time and "
                             "takes per-channel dynamic FP8 checkpoints only")
        scale = state_dict.get(prefix + "weight_scale")
        if isinstance(scale, torch.Tensor) and scale.dim() == 2 and scale.shape[1] == 1:
            state_dict[prefix + "weight_scale"] = scale.reshape(-1)
        codes = state_dict.get(prefix + "weight")
        if isinstance(codes, torch.Tensor) and codes.dtype == torch.uint8:
            state_dict[prefix + "weight"] = codes.view(torch.float8_e4m3fn)
        super()._load_from_state_dict(state_dict, prefix, local_metadata, strict, missing_keys,
                                      unexpected_keys, error_msgs)

    def __prepare_scriptable__(self):
        raise RuntimeError("torch.jit.script does not support velkor.nn.Fp8Linear (nor a model "
                           "holding one): use torch.compile, which traces it without graph "
                           "breaks")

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
    # No branch on the number of rows (data-dependent where tokens are routed by nonzero()):
    # PyTorch's scaled matmul takes an empty batch. vmap's loop over a batch without a
    # batching rule cannot take an empty one: its result is empty whatever is computed.
    if in_features == 0 or _empty_under_vmap(codes):
        out = codes.new_zeros((*lead, out_features), dtype=dtype)
        return out if bias is None else out + bias.to(dtype)
    if not isinstance(x, tuple):
        codes, scales = _fp8.quantize_rows(x)
    out = _fp8.scaled_matmul(codes, scales, weight, weight_scale,
                         None if bias is None else bias.to(out_dtype), out_dtype)
    return out.to(dtype)


def _is_conv1d(module: torch.nn.Module) -> bool:
    """transformers' ``Conv1D`` (GPT-2's linear layers: ``y = x @ weight + bias`` with weight
    [in, out]), recognised by its class without importing transformers."""
    cls = type(module)
    return (cls.__name__ == "Conv1D" and cls.__module__.startswith("transformers.")
            and isinstance(getattr(module, "weight", None), torch.Tensor)
            and module.weight.dim() == 2 and getattr(module, "nf", None) == module.weight.shape[1])


def _as_linear(module: torch.nn.Module) -> tuple[torch.Tensor, torch.Tensor | None] | None:
    """The [out, in] weight and the bias of a layer that is a linear map: ``torch.nn.Linear``
    itself (not subclasses, which may compute something else) or transformers' ``Conv1D``."""
    if type(module) is torch.nn.Linear:
        return module.weight, module.bias
    if _is_conv1d(module):
        return module.weight.t(), module.bias
    return None


_HOOK_DICTS = ("_forward_hooks", "_forward_hooks_with_kwargs", "_forward_hooks_always_called",
               "_forward_pre_hooks", "_forward_pre_hooks_with_kwargs")


def _keep_hooks(source: torch.nn.Module, target: torch.nn.Module) -> None:
    """The replacement shares the replaced layer's hook tables, so the hooks run on it and
    their handles still remove them."""
    for table in _HOOK_DICTS:
        setattr(target, table, getattr(source, table))


_MODULE_FIRST = ("module", "mod", "layer", "m")
_NAME_FIRST = ("name", "fqn", "qualname", "path", "n")


def _check_filter_order(filter_fn: Callable) -> None:
    """Refuses a filter whose signature shows the (name, module) order before it is called: its
    first parameter named like a name or annotated ``str``, or its second named like a module
    or annotated as a Module."""
    try:
        parameters = [p for p in inspect.signature(filter_fn).parameters.values()
                      if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    except (TypeError, ValueError):  # builtins and some callables have no signature
        return
    if len(parameters) < 2:
        return
    first, second = parameters[:2]

    def annotated(parameter, kind):
        note = parameter.annotation
        if note is inspect.Parameter.empty:
            return False
        text = note if isinstance(note, str) else getattr(note, "__name__", str(note))
        return text.split(".")[-1] in kind

    if (first.name.lower() in _NAME_FIRST or annotated(first, ("str",))
            or second.name.lower() in _MODULE_FIRST or annotated(second, ("Module", "Linear"))):
        raise TypeError(
            f"filter_fn takes (module, fqn), torchao's order, but {filter_fn!r} has parameters "
            f"({first.name}, {second.name}), the (name, module) order: swap them")


def _call_filter(filter_fn: Callable, module: torch.nn.Module, name: str) -> bool:
    try:
        verdict = filter_fn(module, name)
    except (TypeError, AttributeError) as error:
        raise TypeError(f"filter_fn raised {type(error).__name__} on (module, fqn) = "
                        f"({type(module).__name__}, {name!r}); filter_fn takes torchao's order "
                        "(module, fqn), not (name, module)") from error
    if not isinstance(verdict, bool):
        raise TypeError(f"filter_fn must return a bool, not {type(verdict).__name__} (for "
                        f"{name!r}); it is called as filter_fn(module, fqn)")
    return verdict


def _skip_rule(skip: Iterable[str]) -> Callable[[str], str | None]:
    """Names to leave in high precision: exact qualified names, or ``re:`` patterns matched
    from the start of the name (``re.match``, as the peers' ignore lists match them). Returns
    a function giving the entry that matches a name, or None."""
    if isinstance(skip, str):
        skip = [skip]
    entries = list(skip)
    patterns = [(entry, re.compile(entry[3:])) for entry in entries if entry.startswith("re:")]
    exact = {entry for entry in entries if not entry.startswith("re:")}

    def match(name: str) -> str | None:
        if name in exact:
            return name
        for entry, pattern in patterns:
            if pattern.match(name):
                return entry
        return None
    return match


def _head_layers(model: torch.nn.Module) -> dict[int, str]:
    """The output head and the layers tied to an embedding, by id, with the reason."""
    found: dict[int, str] = {}
    get_output = getattr(model, "get_output_embeddings", None)
    if callable(get_output):
        try:
            head = get_output()
        except (NotImplementedError, AttributeError):
            head = None
        if isinstance(head, torch.nn.Module):
            found[id(head)] = "the output head (model.get_output_embeddings())"
    embedding_weights = {id(m.weight) for m in model.modules()
                         if isinstance(m, torch.nn.Embedding)}
    for module in model.modules():
        weight = getattr(module, "weight", None)
        if id(module) not in found and weight is not None and id(weight) in embedding_weights:
            found[id(module)] = "its weight is tied to an embedding"
    return found


def _empty_under_vmap(x: torch.Tensor) -> bool:
    """Whether ``x`` is a vmapped tensor over an empty batch (at any level)."""
    functorch = torch._C._functorch
    if not functorch.is_batchedtensor(x):
        return False
    while functorch.is_batchedtensor(x):
        x = functorch.get_unwrapped(x)
    return x.numel() == 0


def quantize_linears(model: torch.nn.Module, *,
                     filter_fn: Callable[[torch.nn.Module, str], bool] | None = None,
                     skip: Iterable[str] = (), include_head: bool = False,
                     filter: Callable[[str, torch.nn.Module], bool] | None = None
                     ) -> dict[str, Fp8Linear]:
    """Replaces, in place, the linear layers inside ``model`` (not ``model`` itself) by
    ``Fp8Linear``: every ``torch.nn.Linear`` (not subclasses) and transformers' ``Conv1D``
    (GPT-2's layers, weight [in, out], quantized as the linear map it is), except:

    - the output head, ``model.get_output_embeddings()`` where the model has it, and any layer
      whose weight is tied to an ``nn.Embedding``, unless ``include_head=True``: quantizing
      the head costs far more accuracy than any other layer (docs/fp8.md);
    - layers whose in or out features are not multiples of 16 (the GPU's scaled matmul);
    - layers named in ``skip``: exact qualified names, or ``"re:<pattern>"`` matched from the
      start of the name with ``re.match`` (``"re:.*attention\\.k_proj$"``);
    - layers for which ``filter_fn(module, fqn)`` (torchao's order) returns False. A callable
      whose signature shows the other order (first parameter ``name``/``fqn``/``path`` or
      annotated ``str``, second ``module``/``layer`` or annotated as a Module) is refused
      before it runs; one that raises TypeError/AttributeError on (module, fqn) or returns
      something other than a bool is refused at its first call.

    ``filter=`` (the old ``filter(name, module)``) still works, with a DeprecationWarning.

    A layer reached under several names is replaced by one Fp8Linear under every name (left
    as it is if any of its names is skipped); its forward and pre-forward hooks run on the
    replacement. For a transformers model, ``model.config.quantization_config`` then
    describes the swap, so ``save_pretrained`` writes a checkpoint that ``from_pretrained``
    rebuilds with velkor imported (docs/fp8.md).

    What is left, and why, is logged (logger ``velkor.nn``, INFO); a call that swaps nothing
    warns.

    Returns:
        The replacements, by qualified name (every name of a shared layer).
    """
    if filter is not None:
        if filter_fn is not None:
            raise TypeError("pass filter_fn(module, fqn) or the deprecated filter(name, module), "
                            "not both")
        warnings.warn("quantize_linears(filter=...) is deprecated: pass filter_fn(module, fqn), "
                      "torchao's argument order", DeprecationWarning, stacklevel=2)
        legacy = filter
        filter_fn = lambda module, fqn: bool(legacy(fqn, module))  # noqa: E731
    elif filter_fn is not None:
        _check_filter_order(filter_fn)
    skipped = _skip_rule(skip)
    heads = {} if include_head else _head_layers(model)

    names: dict[int, list[str]] = {}
    for name, module in model.named_modules(remove_duplicate=False):
        if name and _as_linear(module) is not None:
            names.setdefault(id(module), []).append(name)
    modules = {id(m): m for m in model.modules()}
    modules.update({id(m): m for _, m in model.named_modules(remove_duplicate=False)})

    made: dict[int, Fp8Linear] = {}
    left: dict[str, str] = {}
    for key, layer_names in names.items():
        module = modules[key]
        first = layer_names[0]
        weight, _ = _as_linear(module)
        out_features, in_features = weight.shape
        reason = heads.get(key)
        if reason is None and not _scaled_mm_takes(in_features, out_features):
            reason = (f"[{out_features}, {in_features}]: the scaled matmul needs in and out "
                      f"features multiples of {_fp8.MATMUL_MULTIPLE}")
        if reason is None:
            entry = next((e for e in map(skipped, layer_names) if e is not None), None)
            if entry is not None:
                reason = f"skip entry {entry!r}"
        if reason is None and filter_fn is not None and not _call_filter(filter_fn, module,
                                                                         first):
            reason = "filter_fn returned False"
        if reason is not None:
            for name in layer_names:
                left[name] = reason
            continue
        fp8 = Fp8Linear.from_linear(module)
        _keep_hooks(module, fp8)
        made[key] = fp8

    replaced: dict[str, Fp8Linear] = {}
    for key, fp8 in made.items():
        for name in names[key]:
            parent_name, _, child = name.rpartition(".")
            setattr(model.get_submodule(parent_name), child, fp8)
            replaced[name] = fp8
    for name, reason in left.items():
        _log.info("quantize_linears: left %s in high precision: %s", name, reason)
    if not replaced:
        warnings.warn(f"quantize_linears swapped no layer of {type(model).__name__} "
                      f"({len(left)} linear layers left: {_summary(left)})", stacklevel=2)
    elif _hf.is_transformers_model(model):
        _hf.describe(model, replaced, conv1d=[n for k, m in made.items() for n in names[k]
                                             if _is_conv1d(modules[k])])
    return replaced


def _summary(left: dict[str, str], shown: int = 4) -> str:
    items = [f"{name}: {reason}" for name, reason in list(left.items())[:shown]]
    if len(left) > shown:
        items.append(f"... {len(left) - shown} more")
    return "; ".join(items) if items else "none found"

"""velkor's FP8 layers in transformers checkpoints: a quantization config and a quantizer that
transformers' ``from_pretrained`` finds by the checkpoint's ``quant_method``, and the
per-channel FP8-dynamic layout serving engines load (``compressed-tensors``).

transformers is never imported from here: the config and the quantizer are registered when
transformers' quantizer table (``transformers.quantizers.auto``) is imported, or at once if it
already is. velkor imports without transformers.

Two layouts (docs/fp8.md):

- ``quant_method: "velkor"``, written by ``save_pretrained`` after ``quantize_linears``: each
  swapped layer's ``weight`` holds the float8_e4m3fn codes as [N, 1, K] and ``weight_scale``
  float32 [N]. The middle axis is there so that a loader that does not know the format (a
  process without velkor, where transformers only warns about an unknown ``quant_method``)
  refuses the file with a size mismatch instead of casting the codes to bf16 weights.
- ``quant_method: "compressed-tensors"``, per-channel FP8 weights and dynamic per-token FP8
  activations: ``weight`` float8_e4m3fn [N, K], ``weight_scale`` float32 [N, 1] (or [N]).
  ``save_fp8_dynamic`` writes it; ``load_fp8_dynamic`` reads it into ``Fp8Linear`` layers.
"""

from __future__ import annotations

import importlib.abc
import json
import os
import re
import sys

import torch

QUANT_METHOD = "velkor"
_TABLE = "transformers.quantizers.auto"
_classes: dict[str, type] = {}


def is_transformers_model(model: torch.nn.Module) -> bool:
    modeling = sys.modules.get("transformers.modeling_utils")
    return modeling is not None and isinstance(model, modeling.PreTrainedModel)


def _layers(model: torch.nn.Module):
    """Every (name, Fp8Linear) of ``model``, shared layers under each name."""
    from .linear import Fp8Linear
    return [(name, module) for name, module in model.named_modules(remove_duplicate=False)
            if isinstance(module, Fp8Linear)]


def describe(model: torch.nn.Module, replaced: dict, conv1d: list[str]) -> None:
    """After ``quantize_linears`` on a transformers model: its config describes the swap and
    its quantizer writes velkor's layout on ``save_pretrained``."""
    _register()
    names = sorted(set(replaced) | {name for name, _ in _layers(model)})
    config = _classes["config"](modules=names, conv1d=sorted(conv1d))
    model.config.quantization_config = config
    # (model.is_quantized stays as it was: transformers refuses .half() and .float() on a
    # quantized model, which Fp8Linear takes, keeping its codes)
    model.hf_quantizer = _classes["quantizer"](config, pre_quantized=True)
    head = model.get_output_embeddings() if hasattr(model, "get_output_embeddings") else None
    if head is not None and any(module is head for _, module in _layers(model)):
        # the head is no longer the embedding's tensor: it must be saved and loaded on its own
        model.config.tie_word_embeddings = False
        for sub in ("text_config", "decoder"):
            if hasattr(model.config, sub):
                setattr(getattr(model.config, sub), "tie_word_embeddings", False)


def _build_structure(model: torch.nn.Module, modules: list[str] | None,
                     ignore: list[str]) -> None:
    """Replaces the named linear layers (or, with ``modules`` None, every linear layer not
    matched by ``ignore``) of a model being loaded by empty Fp8Linear layers on their device."""
    from .linear import Fp8Linear, _as_linear, _skip_rule
    skipped = _skip_rule(ignore)
    if modules is None:
        linears = [name for name, module in model.named_modules(remove_duplicate=False)
                   if name and _as_linear(module) is not None]
        on_disk = _checkpoint_names(model, linears)
        chosen = [name for name in linears
                  if skipped(name) is None and skipped(on_disk[name]) is None]
    else:
        chosen = list(modules)
    made: dict[int, Fp8Linear] = {}
    for name in chosen:
        module = model.get_submodule(name)
        if id(module) not in made:
            found = _as_linear(module)
            if found is None:
                raise ValueError(f"the checkpoint has {name} in FP8, but the model's {name} is "
                                 f"a {type(module).__name__}, not a linear layer")
            weight, bias = found
            made[id(module)] = Fp8Linear(weight.shape[1], weight.shape[0], bias=bias is not None,
                                         device=weight.device,
                                         dtype=bias.dtype if bias is not None else None)
        parent, _, child = name.rpartition(".")
        setattr(model.get_submodule(parent), child, made[id(module)])


def _checkpoint_names(model: torch.nn.Module, names: list[str]) -> dict[str, str]:
    """The names the modules have in the model's checkpoint files (transformers renames some
    on save: GPT-NeoX's lm_head is embed_out there), by their names in the model."""
    try:
        from transformers.core_model_loading import revert_weight_conversion
        found = {}
        for name in names:
            renamed = list(revert_weight_conversion(model, {f"{name}.weight": torch.empty(0)}))
            found[name] = renamed[0][:-len(".weight")] if len(renamed) == 1 and \
                renamed[0].endswith(".weight") else name
        return found
    except Exception:  # noqa: BLE001 - no renaming known: the model's own names
        return {name: name for name in names}


def _settle(model: torch.nn.Module) -> None:
    """After loading: codes [N, 1, K] as [N, K], scales [N, 1] as [N]."""
    for _, layer in _layers(model):
        if layer.weight.dim() == 3:
            layer.weight = layer.weight.reshape(layer.out_features, layer.in_features)
        if layer.weight_scale.dim() == 2:
            layer.weight_scale = layer.weight_scale.reshape(-1).contiguous()
        if tuple(layer.weight.shape) != (layer.out_features, layer.in_features) or \
                tuple(layer.weight_scale.shape) != (layer.out_features,):
            raise ValueError(f"FP8 checkpoint: codes {tuple(layer.weight.shape)} and scales "
                             f"{tuple(layer.weight_scale.shape)} do not fit a layer of "
                             f"{layer.in_features} in and {layer.out_features} out features")
        if layer.weight.dtype == torch.uint8:
            layer.weight = layer.weight.view(torch.float8_e4m3fn)
        if layer.weight.dtype != torch.float8_e4m3fn or layer.weight_scale.dtype != torch.float32:
            raise ValueError(f"FP8 checkpoint: codes must be float8_e4m3fn and scales float32, "
                             f"not {layer.weight.dtype} and {layer.weight_scale.dtype}")


def _define() -> None:
    """The config and quantizer classes, defined against the imported transformers."""
    from transformers.quantizers.base import HfQuantizer
    from transformers.utils.quantization_config import QuantizationConfigMixin

    class VelkorFp8Config(QuantizationConfigMixin):
        """velkor's FP8 layers: per-channel float8_e4m3fn weights, activations quantized per
        token at run time. ``modules``: the qualified names in FP8 (None: every linear layer
        not matched by ``ignore``, exact names or ``re:`` patterns)."""

        def __init__(self, modules=None, conv1d=(), ignore=(), **kwargs):
            self.quant_method = QUANT_METHOD
            self.modules = None if modules is None else list(modules)
            self.conv1d = list(conv1d)
            self.ignore = list(ignore)
            self.weights = "float8_e4m3fn per output channel, codes [N, 1, K], scales [N]"
            self.activations = "float8_e4m3fn per token, dynamic"

    class VelkorFp8Quantizer(HfQuantizer):
        requires_calibration = True  # loads velkor's checkpoints; quantize with quantize_linears

        def validate_environment(self, *args, **kwargs):
            return None

        def param_needs_quantization(self, model, param_name, **kwargs):
            # the stored codes and scales may be [N, 1, K] and [N, 1]: _settle reshapes them
            from .linear import Fp8Linear
            prefix, _, tensor = param_name.rpartition(".")
            try:
                module = model.get_submodule(prefix)
            except AttributeError:
                return False
            return isinstance(module, Fp8Linear) and tensor in ("weight", "weight_scale")

        def _process_model_before_weight_loading(self, model, **kwargs):
            config = self.quantization_config
            _build_structure(model, config.modules, config.ignore)
            return model

        def _process_model_after_weight_loading(self, model, **kwargs):
            _settle(model)
            return model

        def get_state_dict_and_metadata(self, model):
            state = model.state_dict()
            for name, layer in _layers(model):
                key = f"{name}.weight"
                if key in state:
                    state[key] = layer.weight.unsqueeze(1)
            return state, {}

        def is_serializable(self):
            return True

        @property
        def is_trainable(self):
            return False

        @property
        def is_compileable(self):
            return True

    _classes["config"] = VelkorFp8Config
    _classes["quantizer"] = VelkorFp8Quantizer


def _register() -> None:
    if _classes:
        return
    _define()
    from transformers.quantizers import auto
    if QUANT_METHOD not in auto.AUTO_QUANTIZATION_CONFIG_MAPPING:
        auto.register_quantization_config(QUANT_METHOD)(_classes["config"])
    if QUANT_METHOD not in auto.AUTO_QUANTIZER_MAPPING:
        auto.register_quantizer(QUANT_METHOD)(_classes["quantizer"])


class _RegisterOnImport(importlib.abc.MetaPathFinder):
    """Registers velkor's config and quantizer right after transformers' table is imported."""

    def find_spec(self, fullname, path, target=None):
        if fullname != _TABLE:
            return None
        sys.meta_path.remove(self)
        from importlib.util import find_spec
        found = find_spec(fullname)
        if found is None or found.loader is None:
            return found
        exec_module = found.loader.exec_module

        def exec_then_register(module):
            exec_module(module)
            sys.modules[fullname] = module
            _register()
        found.loader.exec_module = exec_then_register
        return found


if _TABLE in sys.modules:
    _register()
else:
    sys.meta_path.insert(0, _RegisterOnImport())


# ---- the per-channel FP8-dynamic layout of serving engines -----------------------------------

def _dynamic_fp8_config(ignore: list[str]) -> dict:
    """``quantization_config`` as per-channel FP8-dynamic checkpoints write it."""
    return {
        "quant_method": "compressed-tensors",
        "format": "float-quantized",
        "quantization_status": "compressed",
        "config_groups": {"group_0": {
            "targets": ["Linear"],
            "weights": {"num_bits": 8, "type": "float", "strategy": "channel",
                        "symmetric": True, "dynamic": False, "group_size": None},
            "input_activations": {"num_bits": 8, "type": "float", "strategy": "token",
                                  "symmetric": True, "dynamic": True, "group_size": None},
            "output_activations": None,
            "format": "float-quantized"}},
        "ignore": ignore,
        "kv_cache_scheme": None,
        "sparsity_config": {},
    }


def check_dynamic_fp8_config(config: dict) -> list[str]:
    """What velkor takes from a ``compressed-tensors`` ``quantization_config``: FP8 weights per
    channel, activations FP8 per token and dynamic (or none). Returns the ignore list."""
    if config.get("quant_method") != "compressed-tensors":
        raise ValueError(f"not a compressed-tensors checkpoint: quant_method "
                         f"{config.get('quant_method')!r}")
    if config.get("format") not in ("float-quantized", "naive-quantized", None):
        raise ValueError(f"compressed-tensors format {config.get('format')!r}: velkor loads "
                         "'float-quantized' FP8 weights")
    groups = config.get("config_groups") or {}
    if not groups:
        raise ValueError("compressed-tensors checkpoint without config_groups")
    for group_name, group in groups.items():
        weights = group.get("weights") or {}
        if (weights.get("num_bits"), weights.get("type"), weights.get("strategy")) != \
                (8, "float", "channel") or not weights.get("symmetric", True):
            raise ValueError(f"{group_name}: weights {weights}: velkor loads symmetric 8-bit "
                             "float weights with one scale per output channel")
        activations = group.get("input_activations")
        if activations:
            if not activations.get("dynamic", False):
                raise ValueError(f"{group_name}: static activation scales (input_scale, "
                                 f"strategy {activations.get('strategy')!r}): velkor quantizes "
                                 "activations per token at run time and loads dynamic FP8 "
                                 "checkpoints only")
            if (activations.get("num_bits"), activations.get("type")) != (8, "float"):
                raise ValueError(f"{group_name}: input activations {activations}: velkor "
                                 "quantizes activations to 8-bit float per token")
        if set(group.get("targets", ["Linear"])) - {"Linear", "Conv1D"}:
            raise ValueError(f"{group_name}: targets {group.get('targets')}: velkor loads "
                             "linear layers only")
    if config.get("kv_cache_scheme"):
        raise ValueError("compressed-tensors kv_cache_scheme: velkor has no FP8 KV cache")
    return list(config.get("ignore") or [])


def save_fp8_dynamic(model: torch.nn.Module, directory: str | os.PathLike, **kwargs) -> None:
    """Writes a model swapped by ``quantize_linears`` in the per-channel FP8-dynamic layout
    (``compressed-tensors``): ``weight`` float8_e4m3fn [N, K], ``weight_scale`` float32 [N, 1],
    no activation scales, ``ignore`` listing the linear layers left in high precision.
    ``kwargs`` go to ``save_pretrained``."""
    from .linear import _as_linear
    if not is_transformers_model(model):
        raise TypeError("save_fp8_dynamic writes transformers models (save_pretrained)")
    layers = _layers(model)
    if not layers:
        raise ValueError("the model has no Fp8Linear layer: run velkor.nn.quantize_linears first")
    config = model.config.quantization_config
    if getattr(config, "conv1d", None):
        raise ValueError("the model's FP8 layers include transformers Conv1D layers (GPT-2), "
                         "whose checkpoints serving engines transpose on load: save it with "
                         "save_pretrained (velkor's layout) instead")
    # the linear layers left in high precision, by their names in the checkpoint's files,
    # which are the names a serving engine's modules have
    kept = [name for name, module in model.named_modules(remove_duplicate=False)
            if name and _as_linear(module) is not None]
    ignore = sorted(set(_checkpoint_names(model, kept).values()))
    quantizer = model.hf_quantizer

    class DynamicLayout(type(quantizer)):
        def get_state_dict_and_metadata(self, model):
            state = model.state_dict()
            for name, layer in _layers(model):
                if f"{name}.weight_scale" in state:
                    state[f"{name}.weight_scale"] = layer.weight_scale.reshape(-1, 1)
            return state, {}

    model.hf_quantizer = DynamicLayout(config, pre_quantized=True)
    model.config.quantization_config = _dynamic_fp8_config(ignore)
    try:
        model.save_pretrained(directory, **kwargs)
    finally:
        model.hf_quantizer = quantizer
        model.config.quantization_config = config


def load_fp8_dynamic(directory: str | os.PathLike, model_class=None, **kwargs):
    """Loads a per-channel FP8-dynamic (``compressed-tensors``) checkpoint into a transformers
    model whose FP8 layers are ``Fp8Linear``: the layers the config's ``ignore`` list leaves
    out stay as the model builds them. Static activation scales are refused. ``model_class``
    defaults to ``AutoModelForCausalLM``; ``kwargs`` go to its ``from_pretrained``."""
    with open(os.path.join(directory, "config.json")) as file:
        quantization = json.load(file).get("quantization_config")
    if not quantization:
        raise ValueError(f"{directory}: config.json has no quantization_config")
    ignore = check_dynamic_fp8_config(quantization)
    import transformers
    _register()
    if model_class is None:
        model_class = transformers.AutoModelForCausalLM
    config = kwargs.pop("config", None) or transformers.AutoConfig.from_pretrained(directory)
    config.quantization_config = _classes["config"](modules=None, ignore=ignore).to_dict()
    return model_class.from_pretrained(directory, config=config, **kwargs)


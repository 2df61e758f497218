"""quantize_linears on models as users hold them: the output head left in bf16, skip lists,
torchao's filter order, transformers' Conv1D, hooks, shared layers, checkpoints written by
save_pretrained and in the per-channel FP8-dynamic layout; Fp8Linear's refusals; the FP8
edges (vmap over an empty batch, zero-width rows, TorchScript)."""

from __future__ import annotations

import contextlib
import copy
import io
import os
import json
import subprocess
import sys
import warnings

import pytest
import torch

import velkor
import velkor.nn
from velkor.nn import _hf

transformers = pytest.importorskip("transformers")


def tiny(kind):
    torch.manual_seed(0)
    if kind == "neox":
        config = transformers.GPTNeoXConfig(vocab_size=64, hidden_size=32, num_hidden_layers=1,
                                            num_attention_heads=2, intermediate_size=64,
                                            tie_word_embeddings=False)
    else:
        config = transformers.GPT2Config(vocab_size=64, n_embd=32, n_layer=1, n_head=2,
                                         bos_token_id=0, eos_token_id=0)
    return transformers.AutoModelForCausalLM.from_config(config).to(torch.bfloat16).eval()


IDS = torch.tensor([[1, 2, 3, 4, 5, 6]])


def logits(model):
    with torch.no_grad():
        return model(IDS).logits


@pytest.mark.parametrize("kind, head", [("neox", "lm_head"), ("gpt2", "lm_head")])
def test_defaults_leave_the_head_and_swap_every_linear(kind, head):
    model = tiny(kind)
    swapped = velkor.nn.quantize_linears(model)
    assert head not in swapped and not isinstance(model.get_submodule(head), velkor.nn.Fp8Linear)
    layers = [n for n, m in model.named_modules() if n and isinstance(m, velkor.nn.Fp8Linear)]
    assert sorted(layers) == sorted(swapped) and len(swapped) == 4  # Conv1D ones too for gpt2
    included = velkor.nn.quantize_linears(tiny(kind), include_head=True)
    assert head in included


def test_conv1d_is_quantized_as_the_linear_it_is():
    from transformers.pytorch_utils import Conv1D
    torch.manual_seed(1)
    conv = Conv1D(48, 32).to(torch.bfloat16)  # weight [in 32, out 48]
    fp8 = velkor.nn.Fp8Linear.from_linear(conv)
    x = torch.randn(5, 32, dtype=torch.bfloat16)
    linear = torch.nn.Linear(32, 48, dtype=torch.bfloat16)
    with torch.no_grad():
        linear.weight.copy_(conv.weight.t())
        linear.bias.copy_(conv.bias)
    assert torch.equal(fp8(x), velkor.nn.Fp8Linear.from_linear(linear)(x))


class Tied(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.embed = torch.nn.Embedding(32, 32)
        self.up = torch.nn.Linear(32, 64)
        self.out = torch.nn.Linear(32, 32, bias=False)
        self.out.weight = self.embed.weight
        self.alias = self.up  # one layer under two names


def test_tied_layers_skip_lists_and_shared_layers():
    model = Tied()
    assert set(velkor.nn.quantize_linears(model)) == {"up", "alias"}
    assert model.up is model.alias and isinstance(model.up, velkor.nn.Fp8Linear)
    for skip in (["alias"], ["re:al"]):  # any name of a shared layer keeps it
        model = Tied()
        with pytest.warns(UserWarning, match="swapped no layer"):
            assert velkor.nn.quantize_linears(model, skip=skip) == {}
        assert type(model.up) is torch.nn.Linear and model.up is model.alias


@pytest.mark.parametrize("bad, match", [
    (lambda name, module: True, "order"),
    (lambda fqn, m: True, "order"),
    (lambda n, m: n.startswith("up"), "torchao's order"),
    (lambda module, fqn: 1, "must return a bool"),
])
def test_filter_fn_of_the_other_order_is_refused(bad, match):
    model = Tied()
    with pytest.raises(TypeError, match=match):
        velkor.nn.quantize_linears(model, filter_fn=bad)
    assert type(model.up) is torch.nn.Linear


def test_filter_fn_takes_torchaos_order_and_the_old_keyword_warns():
    model = Tied()
    assert velkor.nn.quantize_linears(model, filter_fn=lambda module, fqn: fqn != "up") == {}
    model = Tied()
    with pytest.warns(DeprecationWarning, match="filter_fn"):
        swapped = velkor.nn.quantize_linears(model, filter=lambda name, module: name == "up")
    assert set(swapped) == {"up", "alias"}


def test_hooks_run_on_the_replacement_and_their_handles_remove_them():
    model = Tied()
    seen = []
    pre = model.up.register_forward_pre_hook(lambda m, args: seen.append("pre"))
    model.up.register_forward_hook(lambda m, args, out: seen.append("post"))
    velkor.nn.quantize_linears(model)
    with torch.no_grad():
        model.up(torch.randn(2, 32))
    assert seen == ["pre", "post"]
    pre.remove()
    with torch.no_grad():
        model.up(torch.randn(2, 32))
    assert seen == ["pre", "post", "post"]


@pytest.mark.parametrize("shape", [(63, 32), (64, 40), (8, 16)])
def test_fp8_linear_refuses_what_the_gpu_refuses_on_every_device(shape):
    with pytest.raises(ValueError, match="multiples of 16"):
        velkor.nn.Fp8Linear(*shape)
    with pytest.raises(ValueError, match="multiples of 16"):
        velkor.nn.Fp8Linear.from_linear(torch.nn.Linear(*shape))


@pytest.mark.parametrize("kind", ["neox", "gpt2"])
def test_save_pretrained_from_pretrained_bit_for_bit(kind, tmp_path):
    model = tiny(kind)
    swapped = velkor.nn.quantize_linears(model)
    want = logits(model)
    model.float().bfloat16()  # as before the swap: Fp8Linear keeps its codes
    model.save_pretrained(tmp_path)
    config = json.loads((tmp_path / "config.json").read_text())["quantization_config"]
    assert config["quant_method"] == "velkor" and sorted(config["modules"]) == sorted(swapped)
    loaded = transformers.AutoModelForCausalLM.from_pretrained(tmp_path)
    assert all(isinstance(loaded.get_submodule(n), velkor.nn.Fp8Linear) for n in swapped)
    assert torch.equal(logits(loaded), want)


def test_a_velkor_checkpoint_without_velkor_fails_loudly(tmp_path):
    model = tiny("neox")
    velkor.nn.quantize_linears(model)
    model.save_pretrained(tmp_path)
    script = ("import transformers, sys\n"
              f"transformers.AutoModelForCausalLM.from_pretrained({str(tmp_path)!r})\n"
              "assert 'velkor' not in sys.modules\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=240)
    assert done.returncode != 0 and "ignore_mismatched_sizes" in done.stdout + done.stderr


def test_the_fp8_dynamic_layout_round_trips_and_refuses_static_scales(tmp_path):
    model = tiny("neox")
    velkor.nn.quantize_linears(model)
    want = logits(model)
    velkor.nn.save_fp8_dynamic(model, tmp_path)
    config = json.loads((tmp_path / "config.json").read_text())["quantization_config"]
    assert config["quant_method"] == "compressed-tensors" and config["ignore"] == ["embed_out"]  # its name on disk
    from safetensors import safe_open
    with safe_open(tmp_path / "model.safetensors", "pt") as file:
        key = "gpt_neox.layers.0.mlp.dense_h_to_4h"
        assert file.get_slice(key + ".weight").get_dtype() == "F8_E4M3"
        assert file.get_slice(key + ".weight_scale").get_shape() == [64, 1]
    loaded = velkor.nn.load_fp8_dynamic(tmp_path)
    assert type(loaded.lm_head) is torch.nn.Linear
    assert torch.equal(logits(loaded), want)
    static = json.loads(json.dumps(config))
    static["config_groups"]["group_0"]["input_activations"]["dynamic"] = False
    with pytest.raises(ValueError, match="per token"):
        _hf.check_dynamic_fp8_config(static)


def test_state_dict_takes_per_channel_scales_and_refuses_input_scale():
    source = velkor.nn.Fp8Linear.from_linear(torch.nn.Linear(32, 16))
    state = source.state_dict()
    state["weight_scale"] = state["weight_scale"].reshape(16, 1)
    state["weight"] = state["weight"].view(torch.uint8)
    fresh = velkor.nn.Fp8Linear(32, 16)
    fresh.load_state_dict(state, strict=True)
    assert torch.equal(fresh.weight_scale, source.weight_scale)
    assert torch.equal(fresh.weight.view(torch.uint8), source.weight.view(torch.uint8))
    saved = io.BytesIO()
    torch.save(source.state_dict(), saved)
    saved.seek(0)
    reloaded = velkor.nn.Fp8Linear(32, 16)
    reloaded.load_state_dict(torch.load(saved), strict=True)
    assert torch.equal(reloaded.weight.view(torch.uint8), source.weight.view(torch.uint8))
    with torch.device("meta"):
        empty = velkor.nn.Fp8Linear(32, 16)
    empty.load_state_dict(source.state_dict(), assign=True)
    x = torch.randn(3, 32)
    with torch.no_grad():
        assert torch.equal(empty(x), source(x))
    state["input_scale"] = torch.ones(1)
    with pytest.raises(ValueError, match="per token"):
        fresh.load_state_dict(state)


@pytest.mark.parametrize("module", [
    lambda: velkor.nn.Fp8Linear.from_linear(torch.nn.Linear(64, 32, dtype=torch.bfloat16)),
    lambda: velkor.nn.LayerNormFp8(64, dtype=torch.bfloat16),
])
def test_vmap_over_an_empty_batch_and_torchscript(module):
    layer = module()
    with torch.no_grad():
        out = torch.func.vmap(layer)(torch.zeros(0, 3, 64, dtype=torch.bfloat16))
    first = out if isinstance(out, torch.Tensor) else out[0]
    assert first.shape[:2] == (0, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(RuntimeError, match="torch.jit.script does not support"):
            torch.jit.script(torch.nn.Sequential(layer))


@pytest.mark.parametrize("mask", [[1, 0, 1, 1, 0, 0, 1, 0], [0] * 8, [0, 0, 0, 1, 0, 0, 0, 0]])
def test_compiles_on_a_batch_routed_by_nonzero(mask):
    torch.manual_seed(2)
    layer = velkor.nn.Fp8Linear.from_linear(torch.nn.Linear(64, 32, dtype=torch.bfloat16))

    def routed(x, mask):
        return layer(x[mask.nonzero().squeeze(-1)])
    x = torch.randn(8, 64, dtype=torch.bfloat16)
    mask = torch.tensor(mask)
    with torch.no_grad():
        compiled = torch.compile(routed, fullgraph=True, backend="aot_eager")(x, mask)
        assert torch.equal(compiled, routed(x, mask))


def empty_with_zero_strides(dtype, width=64):
    """What torch.from_numpy makes of an empty array: strides (0, 0), contiguous to PyTorch."""
    import numpy as np
    x = torch.from_numpy(np.zeros((0, width), dtype=np.int16 if dtype == torch.bfloat16
                                  else np.uint8)).view(dtype)
    assert x.stride() == (0, 0) and x.is_contiguous()
    return x


def test_an_empty_batch_with_zero_strides_is_taken(gpu):
    from support import HostAllocations
    x = empty_with_zero_strides(torch.bfloat16)
    codes = gpu.put(empty_with_zero_strides(torch.uint8))
    scales = gpu.put(torch.empty(0))
    velkor.ops.fp8_e4m3fn_rowwise_quant(codes, scales, gpu.put(x))
    allocations = HostAllocations(gpu.hostgpu) if gpu.emulated else contextlib.nullcontext()
    with torch.inference_mode(), allocations:
        codes, scales = velkor.quantize_fp8_rowwise(gpu.put(x))
    assert tuple(codes.shape) == (0, 64) and tuple(scales.shape) == (0,)


def test_zero_width_rows_get_the_smallest_scale(gpu):
    if gpu.emulated:
        pytest.skip("the functions fill the scales with a CUDA kernel of PyTorch's, which the "
                    "emulated device does not run")
    x = gpu.put(torch.zeros(3, 0, dtype=torch.bfloat16))
    want = torch.full((3,), velkor.MIN_SCALE)
    assert torch.equal(velkor.quantize_fp8_rowwise(x)[1].cpu(), want)
    norm = torch.zeros(0, dtype=torch.bfloat16, device="cuda")
    assert torch.equal(velkor.layer_norm_fp8(x, norm, norm)[1].cpu(), want)
    assert torch.equal(velkor._fp8.quantize_rows(torch.zeros(3, 0))[1], want)


def test_layer_norm_fp8_compiles_on_a_routed_non_contiguous_device_input(gpu):
    """Rows routed by nonzero() (a data-dependent count), every other column: the compiled
    module copies them to a contiguous layout without guarding on the count. The emulated
    device cannot run PyTorch's own CUDA kernels (nonzero, indexing): there the graph is
    traced and checked, on a GPU it also runs."""
    torch.manual_seed(3)
    norm = velkor.nn.LayerNormFp8(64, dtype=torch.bfloat16)
    with torch.no_grad():
        norm.weight.normal_()
        norm.bias.normal_()
    host_norm = copy.deepcopy(norm)
    norm.weight.data, norm.bias.data = gpu.put(norm.weight.data), gpu.put(norm.bias.data)
    h = torch.randn(8, 128, dtype=torch.bfloat16)
    mask = torch.tensor([1, 0, 1, 1, 0, 0, 1, 0])
    graphs = []

    def routed(h, mask):
        return norm(h[mask.nonzero().squeeze(-1)][:, ::2])

    class Traced(Exception):
        pass

    def backend(graph_module, example_inputs):
        graphs.append(graph_module)
        if gpu.emulated:
            raise Traced  # the whole graph was traced, without a guard on the count
        return graph_module.forward

    compiled = torch.compile(routed, fullgraph=True, backend=backend)
    with torch.inference_mode():
        if gpu.emulated:
            with pytest.raises(torch._dynamo.exc.BackendCompilerFailed, match="Traced"):
                compiled(gpu.put(h), gpu.put(mask))
        else:
            out = compiled(gpu.put(h), gpu.put(mask))
    targets = {str(node.target) for node in graphs[0].graph.nodes}
    assert any("layer_norm_fp8_into" in t for t in targets)
    if not gpu.emulated:
        want_codes, want_scales = host_norm(h[mask.bool()][:, ::2])
        assert out[0].shape == (4, 64)
        torch.testing.assert_close(out[1].cpu(), want_scales, rtol=2**-7, atol=0)


def test_velkor_imports_and_quantizes_without_transformers():
    """transformers is a test and benchmark dependency only: with it made unimportable,
    velkor imports and quantize_linears works on a plain model."""
    script = ("import sys\n"
              "sys.modules['transformers'] = None\n"
              "import torch, velkor, velkor.nn\n"
              "model = torch.nn.Sequential(torch.nn.Linear(32, 64), torch.nn.Linear(64, 32))\n"
              "assert sorted(velkor.nn.quantize_linears(model)) == ['0', '1']\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=240, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr[-2000:]

"""Fp8Linear's state as parameters that take no gradient (what FSDP2 shards): saved, loaded and
converted as the buffers it replaced were; and replace_layer_norms' word on what it leaves."""

import io
import warnings

import pytest
import torch

import velkor.nn


def fp8_linear(bias=True):
    torch.manual_seed(0)
    return velkor.nn.Fp8Linear.from_linear(torch.nn.Linear(64, 32, bias=bias,
                                                           dtype=torch.bfloat16))


def same_state(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    return list(sa) == list(sb) and all(
        sa[k].dtype == sb[k].dtype and torch.equal(sa[k].view(torch.uint8) if sa[k].itemsize == 1
                                                   else sa[k], sb[k].view(torch.uint8)
                                                   if sb[k].itemsize == 1 else sb[k])
        for k in sa)


@pytest.mark.parametrize("bias", [True, False])
def test_state_loads_strictly_into_fresh_and_meta_layers_and_saves_whole(bias):
    module = fp8_linear(bias)
    assert list(module.state_dict()) == ["weight", "weight_scale"] + (["bias"] if bias else [])
    fresh = velkor.nn.Fp8Linear(64, 32, bias=bias)
    fresh.load_state_dict(module.state_dict(), strict=True)
    with torch.device("meta"):
        on_meta = velkor.nn.Fp8Linear(64, 32, bias=bias)
    on_meta.load_state_dict(module.state_dict(), strict=True, assign=True)
    buffer = io.BytesIO()
    torch.save(module, buffer)
    buffer.seek(0)
    loaded = torch.load(buffer, weights_only=False)
    x = torch.randn(3, 64).to(torch.bfloat16)
    with torch.no_grad():
        want = module(x)
        for other in (fresh, on_meta, loaded):
            assert same_state(other, module)
            assert not any(p.requires_grad for p in other.parameters())
            assert torch.equal(other(x), want)


def test_assigned_tensors_become_parameters_without_grad():
    module = fp8_linear()
    module.weight_scale = torch.ones(32)
    assert isinstance(module.weight_scale, torch.nn.Parameter)
    assert not module.weight_scale.requires_grad
    assert "weight_scale" in dict(module.named_parameters())


@pytest.mark.parametrize("convert", [lambda m: m.to(torch.float16), lambda m: m.half(),
                                     lambda m: m.to(torch.float32)],
                         ids=["to(float16)", "half", "to(float32)"])
def test_dtype_conversion_keeps_codes_and_scales(convert):
    module = fp8_linear()
    codes, scales = module.weight.clone(), module.weight_scale.clone()
    converted = convert(module)
    assert converted.weight.dtype == torch.float8_e4m3fn
    assert torch.equal(converted.weight.view(torch.uint8), codes.view(torch.uint8))
    assert torch.equal(converted.weight_scale, scales)
    assert converted.bias.dtype != torch.bfloat16


def test_replace_layer_norms_names_the_subclasses_it_leaves():
    class Custom(torch.nn.LayerNorm):
        pass
    model = torch.nn.Sequential(torch.nn.LayerNorm(8), Custom(8), velkor.nn.LayerNormFp8(8))
    with pytest.warns(UserWarning, match=r"left these subclasses.*: 1 \(.*Custom\)$"):
        assert velkor.nn.replace_layer_norms(model) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # velkor's own modules are not reported
        velkor.nn.replace_layer_norms(torch.nn.Sequential(velkor.nn.LayerNormFp8(8)))

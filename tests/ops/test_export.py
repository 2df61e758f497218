"""torch.export of a model with velkor.nn.LayerNorm, LayerNormFp8 and Fp8Linear: on device
example inputs the exported graph holds velkor's operators (strict and non-strict tracing,
and after the decompositions an ahead-of-time compiler runs), and the exported program runs
them and matches the eager model bit for bit; on CPU inputs it holds PyTorch's operators and
matches too; in grad mode the refusal says to export under no_grad."""

import contextlib
import ctypes

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

import velkor.nn
from harness import graph_targets
from support import HostAllocations

WIDTH, OUT = 64, 32
# what each module puts in the graph on device inputs
VELKOR_OPERATORS = {"velkor_nn.layer_norm_into.default", "velkor_nn.layer_norm_fp8_into.default",
                    "velkor.fp8_e4m3fn_rowwise_quant.default"}


class Model(torch.nn.Module):
    """LayerNorm, then an FP8 layer on its bf16 rows and another on LayerNormFp8's pair."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.norm = velkor.nn.LayerNorm(WIDTH, dtype=torch.bfloat16)
        self.norm_fp8 = velkor.nn.LayerNormFp8(WIDTH, dtype=torch.bfloat16)
        linear = lambda: torch.nn.Linear(WIDTH, OUT, dtype=torch.bfloat16)  # noqa: E731
        self.up = velkor.nn.Fp8Linear.from_linear(linear())
        self.gate = velkor.nn.Fp8Linear.from_linear(linear())
        with torch.no_grad():
            for norm in (self.norm, self.norm_fp8):
                norm.weight.normal_(1.0, 0.5)
                norm.bias.normal_(0.0, 0.5)
        self.requires_grad_(False)

    def forward(self, x):
        h = self.norm(x)
        return self.up(h), self.gate(self.norm_fp8(h))


def inputs():
    torch.manual_seed(1)
    return (torch.randn(3, 5, WIDTH) * 4).to(torch.bfloat16)


def placed(model, put):
    """The model with each parameter made by ``put`` from it."""
    for module in model.modules():
        for name, parameter in list(module._parameters.items()):
            if parameter is not None:
                setattr(module, name, torch.nn.Parameter(put(parameter.detach()),
                                                         requires_grad=False))
    return model


def read(gpu, tensor):
    """A CPU copy of a contiguous device tensor (an emulated one read through its address)."""
    if not gpu.emulated:
        return tensor.cpu()
    gpu.synchronize()
    raw = (ctypes.c_uint8 * (tensor.numel() * tensor.element_size())).from_address(
        tensor.data_ptr())
    return torch.frombuffer(bytearray(raw), dtype=torch.uint8).view(tensor.dtype) \
        .view(tensor.shape).clone()


def export(model, x, strict):
    """torch.export under no_grad; strict tracing on fake copies of the model's tensors (Dynamo
    copies real example values, which the emulated device cannot allocate)."""
    with torch.no_grad():
        if not strict:
            return torch.export.export(model, (x,), strict=False)
        mode = FakeTensorMode()
        fake = placed(Model(), lambda t: t)
        fake.load_state_dict(model.state_dict(), assign=True)
        placed(fake, mode.from_tensor)
        return torch.export.export(fake, (mode.from_tensor(x),), strict=True)


@pytest.mark.parametrize("strict", [False, True], ids=["non-strict", "strict"])
def test_exported_program_holds_and_runs_velkor_operators_on_the_device(gpu, strict):
    eager = placed(Model(), gpu.put)
    x = gpu.put(inputs())
    program = export(eager, x, strict)
    assert VELKOR_OPERATORS <= graph_targets(program)
    # the decompositions before AOTInductor leave the custom operators in place
    assert VELKOR_OPERATORS <= graph_targets(program.run_decompositions())
    run = program.module()
    run.load_state_dict(eager.state_dict(), assign=True)
    allocations = HostAllocations(gpu.hostgpu) if gpu.emulated else contextlib.nullcontext()
    launched = {}
    for name, module in (("exported", run), ("eager", eager)):
        if gpu.emulated:
            gpu.hostgpu.clear_launches()
        with torch.inference_mode(), allocations:
            launched[name] = [read(gpu, out) for out in module(x)]
        if gpu.emulated:
            kernels = [launch["kernel"] for launch in gpu.hostgpu.launches()]
            kinds = ("layernorm_bias_bf16", "fp8_e4m3fn_rowwise_quant",
                     "layernorm_bias_fp8_rowwise")  # in the forward's order
            assert len(kernels) == len(kinds) and all(
                kernel.startswith(kind) for kernel, kind in zip(kernels, kinds)), kernels
    for got, want in zip(launched["exported"], launched["eager"]):
        assert torch.equal(got, want)


@pytest.mark.parametrize("strict", [False, True], ids=["non-strict", "strict"])
def test_exported_program_on_the_cpu_is_pytorchs_and_matches_eager(strict):
    model, x = Model(), inputs()
    with torch.no_grad():
        program = torch.export.export(model, (x,), strict=strict)
        assert not any(t.startswith("velkor") for t in graph_targets(program))
        for got, want in zip(program.module()(x), model(x)):
            assert torch.equal(got, want)


@pytest.mark.parametrize("strict", [False, True], ids=["non-strict", "strict"])
def test_export_in_grad_mode_says_to_export_under_no_grad(strict):
    model = Model()
    model.norm.requires_grad_(True)  # a parameter that needs grad feeds the FP8 layers
    # (strict tracing reports it inside Dynamo's own error)
    with pytest.raises(RuntimeError, match=r"inference-only.*export under torch.no_grad\(\) "
                                           r"or torch.inference_mode\(\)"):
        torch.export.export(model, (inputs(),), strict=strict)
    with torch.no_grad():  # the same model exports there
        torch.export.export(model, (inputs(),), strict=strict)

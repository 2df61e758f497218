"""velkor.nn modules given DTensors in one process, over a one-rank CUDA mesh without process
groups (the forwards below need no collective): each runs its kernel on the local tensors and
returns DTensors placed as PyTorch's styles expect, with the plain modules' values.
Every module on replicated state and input is a row of the mode matrix (harness.MODES); the
collectives between ranks are test_distributed.py's."""

import ctypes

import pytest
import torch
from torch.distributed.device_mesh import DeviceMesh
from torch.distributed.tensor import DTensor, Partial, Replicate, Shard

import velkor._fp8
import velkor.nn
from support import HostAllocations

WIDTH = 64


def read(tensor):
    """A CPU copy of a contiguous emulated device tensor, through its address."""
    raw = (ctypes.c_uint8 * (tensor.numel() * tensor.element_size())).from_address(
        tensor.data_ptr())
    return torch.frombuffer(bytearray(raw), dtype=torch.uint8).view(tensor.dtype) \
        .view(tensor.shape).clone()


@pytest.fixture
def mesh(emulated):
    return DeviceMesh("cuda", [0], _init_backend=False, _rank=0)


def modules():
    torch.manual_seed(0)
    norm = velkor.nn.LayerNorm(WIDTH, dtype=torch.bfloat16)
    norm_fp8 = velkor.nn.LayerNormFp8(WIDTH, dtype=torch.bfloat16)
    with torch.no_grad():
        for n in (norm, norm_fp8):
            n.weight.normal_(1.0, 0.5)
            n.bias.normal_(0.0, 0.5)
    linear = velkor.nn.Fp8Linear.from_linear(torch.nn.Linear(WIDTH, 32, dtype=torch.bfloat16))
    return {"norm": norm.requires_grad_(False), "norm_fp8": norm_fp8, "linear": linear}


# module, the input's placement, the state's placements, the output's placement, the kernel
CASES = [
    ("norm", Shard(1), {"weight": Replicate(), "bias": Replicate()}, Shard(1),
     "layernorm_bias_bf16"),
    ("norm_fp8", Shard(0), {"weight": Replicate(), "bias": Replicate()}, Shard(0),
     "layernorm_bias_fp8_rowwise"),
    ("linear", Replicate(), {"weight": Shard(0), "weight_scale": Shard(0), "bias": Shard(0)},
     Shard(2), "fp8_e4m3fn_rowwise_quant"),
    ("linear", Shard(2), {"weight": Shard(1), "weight_scale": Replicate(),
                          "bias": Replicate()}, Partial(), "fp8_e4m3fn_rowwise_quant"),
    ("linear", Shard(1), {}, Shard(1), "fp8_e4m3fn_rowwise_quant"),  # whole state
]


@pytest.mark.parametrize("name, input_placement, state, output_placement, kernel", CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[3]}" for c in CASES])
def test_module_on_dtensors_runs_its_kernel_on_the_local_tensors(
        emulated, mesh, name, input_placement, state, output_placement, kernel):
    module = modules()[name]
    keep = []

    def put(tensor):
        host = tensor.detach().clone()
        keep.append(host)
        return emulated.device_tensor(host, 0)

    x = (torch.randn(2, 4, WIDTH) * 3).to(torch.bfloat16)
    plain = {key: put(value) for key, value in module.state_dict().items()}
    with torch.inference_mode(), HostAllocations(emulated):
        want = torch.func.functional_call(module, plain, (put(x),))
        distributed = {key: DTensor.from_local(value, mesh, [state[key]], run_check=False)
                       if key in state else value for key, value in plain.items()}
        emulated.clear_launches()
        got = torch.func.functional_call(
            module, distributed,
            (DTensor.from_local(put(x), mesh, [input_placement], run_check=False),))
    kernels = [launch["kernel"] for launch in emulated.launches()]
    assert len(kernels) == 1 and kernels[0].startswith(kernel), kernels
    emulated.synchronize()
    for g, w in zip(got if isinstance(got, tuple) else (got,),
                    want if isinstance(want, tuple) else (want,)):
        assert isinstance(g, DTensor) and tuple(g.placements) == (output_placement,)
        assert torch.equal(read(g.to_local()), read(w))


@pytest.mark.parametrize("name", ["norm", "norm_fp8"])
def test_norm_over_rows_split_across_ranks_is_pytorchs_on_the_dtensors(name):
    """Rows sharded over their last dimension (here on a one-rank CPU mesh): PyTorch's
    operators on the DTensors, the plain module's values."""
    mesh = DeviceMesh("cpu", [0], _init_backend=False, _rank=0)
    module = modules()[name]
    x = (torch.randn(2, 4, WIDTH) * 3).to(torch.bfloat16)
    with torch.inference_mode():
        want = module(x)
        got = module(DTensor.from_local(x, mesh, [Shard(2)], run_check=False))
    for g, w in zip(got if isinstance(got, tuple) else (got,),
                    want if isinstance(want, tuple) else (want,)):
        assert isinstance(g, DTensor)
        assert torch.equal(g.full_tensor(), w)


def test_a_pre_quantized_pair_of_dtensors_is_refused():
    """The pair's codes and scales are taken as plain tensors only: DTensors are refused, not
    multiplied as if whole."""
    mesh = DeviceMesh("cpu", [0], _init_backend=False, _rank=0)
    codes, scales = velkor._fp8.quantize_rows((torch.randn(2, 4, WIDTH) * 3).to(torch.bfloat16))
    pair = tuple(DTensor.from_local(t, mesh, [Replicate()], run_check=False)
                 for t in (codes, scales))
    with torch.inference_mode(), pytest.raises(NotImplementedError,
                                               match="pre-quantized pair of plain tensors only"):
        modules()["linear"](pair)

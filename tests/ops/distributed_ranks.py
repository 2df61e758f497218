"""One rank of the distributed tests (tests/ops/test_distributed.py starts WORLD of them):
a small model with a LayerNorm and FP8 linear layers under tensor parallelism, sequence
parallelism and FSDP2 on the gloo backend over the CPU, beside the same model on one process.
Each rank saves what it saw to OUT/rank<R>.pt; the test compares.

    python distributed_ranks.py RANK WORLD PORT OUT BACKEND

BACKEND: "cpu" (gloo), "emulated" (gloo, and the check that each rank's forward on emulated
device tensors launches velkor's kernels) or "nccl" (one GPU per rank).
"""

import copy
import datetime
import sys

import torch
import torch.distributed as dist
from torch.distributed.device_mesh import init_device_mesh
from torch.distributed.fsdp import FSDPModule, fully_shard
from torch.distributed.tensor import DTensor, Replicate, Shard
from torch.distributed.tensor.parallel import SequenceParallel, parallelize_module

import velkor.nn
from velkor.nn.parallel import ColwiseParallel, RowwiseParallel

WIDTH, HIDDEN, TOKENS = 64, 256, 8
DEVICE = torch.device("cpu")  # each rank's GPU with NCCL


class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = torch.nn.LayerNorm(WIDTH, dtype=torch.bfloat16)
        self.up = torch.nn.Linear(WIDTH, HIDDEN, dtype=torch.bfloat16)
        self.down = torch.nn.Linear(HIDDEN, WIDTH, dtype=torch.bfloat16)

    def forward(self, x):
        return self.down(torch.nn.functional.gelu(self.up(self.norm(x))))


def block():
    """The same model on every rank: bf16, random norm parameters."""
    torch.manual_seed(0)
    model = Block()
    with torch.no_grad():
        model.norm.weight.normal_(1.0, 0.5)
        model.norm.bias.normal_(0.0, 0.5)
    return model.requires_grad_(False).to(DEVICE)


def velkor_block():
    model = block()
    velkor.nn.quantize_linears(model)
    velkor.nn.replace_layer_norms(model)
    return model


def inputs():
    torch.manual_seed(1)
    return (torch.randn(2, TOKENS, WIDTH) * 3).to(torch.bfloat16).to(DEVICE)


def local_sizes(model):
    """Bytes each rank holds of each state tensor (its local shard for a DTensor)."""
    return {name: (t.to_local() if isinstance(t, DTensor) else t).nbytes
            for name, t in model.state_dict(keep_vars=True).items()}


def full(t):
    return t.full_tensor() if isinstance(t, DTensor) else t


def tensor_parallel(mesh, order, plan):
    if order == "quantize, then parallelize":
        model = velkor_block()
        parallelize_module(model, mesh, plan)
    else:
        model = block()
        velkor.nn.replace_layer_norms(model)
        parallelize_module(model, mesh, plan)
        velkor.nn.quantize_linears(model)
    return model


def scenarios(mesh, x):
    """name -> (the model's output, local state sizes, the model's Fp8Linear classes)."""
    seen = {}
    for order in ("quantize, then parallelize", "parallelize, then quantize"):
        # column-wise alone: every rank's columns are one process's
        up_only = tensor_parallel(mesh, order, {"up": ColwiseParallel(use_local_output=False)})
        seen[f"colwise, {order}"] = (full(up_only.up(up_only.norm(x))), local_sizes(up_only))
        model = tensor_parallel(mesh, order, {"up": ColwiseParallel(),
                                              "down": RowwiseParallel()})
        seen[f"colwise+rowwise, {order}"] = (model(x), local_sizes(model))
        assert type(model.down) is velkor.nn.Fp8Linear, type(model.down)
        with torch.inference_mode():
            seen[f"colwise+rowwise, {order}, inference mode"] = (model(x.clone()), None)
    # sequence parallel: the norm over each rank's tokens, then the linear layers
    model = tensor_parallel(mesh, "quantize, then parallelize", {
        "norm": SequenceParallel(),
        "up": ColwiseParallel(input_layouts=Shard(1)),
        "down": RowwiseParallel(output_layouts=Shard(1), use_local_output=False)})
    normed = model.norm(DTensor.from_local(x.chunk(mesh.size(), 1)[mesh.get_local_rank()],
                                           mesh, [Shard(1)], run_check=False))
    seen["sequence-parallel norm"] = (full(normed), local_sizes(model.norm))
    seen["sequence-parallel block"] = (full(model(x.chunk(mesh.size(), 1)
                                                  [mesh.get_local_rank()])), local_sizes(model))
    # rows split over the ranks: PyTorch's layer_norm on the DTensors
    split = DTensor.from_local(x.chunk(mesh.size(), -1)[mesh.get_local_rank()], mesh,
                               [Shard(2)], run_check=False)
    seen["norm over rows split across ranks"] = (full(model.norm(split)), None)
    # a layer outside the plan (whole FP8 state) on the sequence-sharded norm's DTensor output
    model = velkor_block()
    parallelize_module(model, mesh, {"norm": SequenceParallel(use_local_output=False)})
    seen["whole layer after the sequence-parallel norm"] = (
        full(model.up(model.norm(x.chunk(mesh.size(), 1)[mesh.get_local_rank()]))), None)
    # FSDP2, both orders; the norm and each FP8 layer sharded on their own
    model = velkor_block()
    for part in (model.norm, model.up, model.down):
        fully_shard(part, mesh=mesh)
    fully_shard(model, mesh=mesh)
    seen["fsdp, quantize then shard"] = (model(x), local_sizes(model))
    model = block()
    fully_shard(model.norm, mesh=mesh)
    fully_shard(model, mesh=mesh)
    velkor.nn.quantize_linears(model)
    converted = velkor.nn.replace_layer_norms(model)
    assert converted == 1 and isinstance(model.norm, velkor.nn.LayerNorm) and \
        isinstance(model.norm, FSDPModule), type(model.norm)
    seen["fsdp, shard then quantize"] = (model(x), local_sizes(model))
    # shards the scaled matmul cannot take: 48 features over 2 or 4 ranks
    for style in (ColwiseParallel(), RowwiseParallel()):
        try:
            parallelize_module(velkor.nn.Fp8Linear(48, 48), mesh, style)
        except ValueError as refusal:
            seen[f"refused {type(style).__name__}"] = str(refusal)
    return seen


def on_device(hostgpu, tensor, keep, mesh):
    """The tensor (a DTensor's local shard, placed as before over ``mesh``) on the emulated
    device."""
    local = tensor.to_local() if isinstance(tensor, DTensor) else tensor
    host = local.detach().clone()
    keep.append(host)
    placed = hostgpu.device_tensor(host, 0)
    if not isinstance(tensor, DTensor):
        return placed
    return DTensor.from_local(placed, mesh, tensor.placements, run_check=False,
                              shape=tensor.shape, stride=tensor.stride())


def kernel_launches(mesh, x):
    """Each sharded module's forward on DTensors whose local shards are on the emulated device
    (the module's own forward: its placement hooks would move device tensors through gloo,
    which cannot): name -> (kernels launched, local result read back, the same forward's local
    result on the CPU shards). The device tensors' DTensors are over a CUDA mesh of the same
    ranks without process groups: the forwards need none, and a CPU mesh would copy them to
    the host."""
    import hostgpu
    from support import HostAllocations
    from torch.distributed.device_mesh import DeviceMesh

    device_mesh = DeviceMesh("cuda", list(range(mesh.size())), _init_backend=False)

    hostgpu.reset()
    model = tensor_parallel(mesh, "quantize, then parallelize", {
        "norm": SequenceParallel(), "up": ColwiseParallel(), "down": RowwiseParallel()})
    rank, ranks = mesh.get_local_rank(), mesh.size()
    hidden = torch.nn.functional.gelu(block().up(x))
    cases = {
        "norm": (model.norm, DTensor.from_local(x.chunk(ranks, 1)[rank], mesh, [Shard(1)],
                                                run_check=False)),
        "up": (model.up, DTensor.from_local(x, mesh, [Replicate()], run_check=False)),
        "down": (model.down, DTensor.from_local(hidden.chunk(ranks, -1)[rank], mesh,
                                                [Shard(2)], run_check=False)),
    }
    seen, keep = {}, []
    for name, (module, input) in cases.items():
        on_cpu = module.forward(input).to_local()
        placed = copy.copy(module)
        placed._parameters = {key: None if value is None else torch.nn.Parameter(
            on_device(hostgpu, value, keep, device_mesh), requires_grad=False)
            for key, value in module._parameters.items()}
        hostgpu.clear_launches()
        with torch.inference_mode(), HostAllocations(hostgpu):
            got = placed.forward(on_device(hostgpu, input, keep, device_mesh)).to_local()
        hostgpu.synchronize()
        kernels = [launch["kernel"] for launch in hostgpu.launches()]
        assert got.is_cuda
        seen[name] = (kernels, host_copy(got), on_cpu)
    return seen


def host_copy(tensor):
    """A CPU copy of a contiguous emulated device tensor, read through its address."""
    import ctypes
    nbytes = tensor.numel() * tensor.element_size()
    raw = (ctypes.c_uint8 * nbytes).from_address(tensor.data_ptr())
    return torch.frombuffer(bytearray(raw), dtype=torch.uint8).view(tensor.dtype) \
        .view(tensor.shape).clone()


def main(rank, world, port, out, backend):
    global DEVICE
    if backend == "nccl":
        DEVICE = torch.device("cuda", rank)
        torch.cuda.set_device(DEVICE)
    dist.init_process_group("nccl" if backend == "nccl" else "gloo",
                            init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=world,
                            timeout=datetime.timedelta(seconds=30))
    emulated = backend == "emulated"
    try:
        mesh = init_device_mesh(DEVICE.type, (world,))
        x = inputs()
        with torch.no_grad():
            whole = velkor_block()
            reference = {"block": whole(x), "norm": whole.norm(x),
                         "up": whole.up(whole.norm(x)), "sizes": local_sizes(whole),
                         "hidden": torch.nn.functional.gelu(whole.up(whole.norm(x))),
                         "down weight": block().down.weight, "down bias": block().down.bias}
            seen = scenarios(mesh, x)
            kernels = kernel_launches(mesh, x) if emulated else None
        torch.save({"reference": reference, "seen": seen, "kernels": kernels},
                   f"{out}/rank{rank}.pt")
        dist.barrier()
    finally:
        dist.destroy_process_group()


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])

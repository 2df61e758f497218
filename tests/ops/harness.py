"""What the operator and module tests share: the manifest's example arguments on the backend,
byte comparison, one compile-recording backend, and the table of PyTorch's modes a module is
called under (over a tensor or a pair of tensors, in and out)."""

import contextlib
import copy
import warnings
from typing import Callable, NamedTuple

import torch
from torch.utils import _pytree as pytree

from velkor import operators


def operator(name):
    return getattr(torch.ops.velkor, name).default


def host_arguments(name, seed=0, batch=None):
    """Valid arguments of one call, on the host (the manifest's); outputs filled with a
    pattern."""
    return operators.example_arguments(operators.BY_NAME[name], seed, batch)


class Placed:
    """Host arguments and their counterparts on the backend; `results()` reads every tensor
    back once the work has finished. The same host tensor placed twice is one device tensor."""

    def __init__(self, gpu, host):
        self.gpu = gpu
        self.host = host
        placed = {}
        self.device = [placed.setdefault(id(a), gpu.put(a)) if isinstance(a, torch.Tensor) else a
                       for a in host]

    def results(self):
        return [self.gpu.get(d, h) for h, d in zip(self.host, self.device)
                if isinstance(h, torch.Tensor)]


def bytes_equal(a, b):
    """Equal bytes, tensor by tensor; other values are left out."""
    a, b = ([t for t in values if isinstance(t, torch.Tensor)] for values in (a, b))
    return all(torch.equal(x.view(torch.uint8), y.view(torch.uint8)) if x.dim() else
               torch.equal(x, y) for x, y in zip(a, b, strict=True))


def host_copy(arguments):
    return [a.clone() if isinstance(a, torch.Tensor) else a for a in arguments]


def to_meta(arguments):
    return [torch.empty_strided(a.shape, a.stride(), dtype=a.dtype, device="meta")
            if isinstance(a, torch.Tensor) else a for a in arguments]


# ---- torch.compile -------------------------------------------------------------------------------


class Recorder:
    """A torch.compile backend that keeps Dynamo's graphs and runs each as it is, inside
    `around` (on the emulated device: a dispatch mode that allocates on the host; Dynamo
    traces only with no dispatch mode active). With `functionalize`, it also keeps the
    functionalized graph AOTAutograd makes of each (traced with fake tensors only; the
    functionalized graph itself is not run: it clones its inputs, which takes a driver)."""

    def __init__(self, around=contextlib.nullcontext, functionalize=False):
        self.graphs, self.functional = [], []
        self.around = around
        self.functionalize = functionalize

    def __call__(self, gm, example_inputs):
        from torch._functorch.aot_autograd import aot_module_simplified

        if self.functionalize:
            # may raise to have Dynamo trace again (as it does to specialize a float it made an
            # input): only the graphs that are compiled are kept
            def keep(graph, _inputs):
                self.functional.append(graph)
                return graph.forward
            aot_module_simplified(gm, example_inputs, fw_compiler=keep)
        self.graphs.append(gm)

        def run(*arguments):
            with self.around():
                return gm.forward(*arguments)
        return run


def called_operators(graph):
    """The qualified names of the operators a graph calls, in order."""
    names = []
    for node in graph.graph.nodes:
        if node.op != "call_function":
            continue
        target = node.target
        if isinstance(target, torch._ops.OpOverload):
            names.append(target._schema.name)
        elif isinstance(target, torch._ops.OpOverloadPacket):
            names.append(target._qualified_op_name)
        else:
            names.append(str(target))
    return names


def graph_targets(graph):
    """What a graph's nodes call, as strings ("velkor.fp8_e4m3fn_rowwise_quant.default"),
    with the operators inside torch.export's functionalized calls."""
    targets = set()
    for node in graph.graph.nodes:
        if node.op == "call_function":
            targets.add(str(node.target))
            if "auto_functionalized" in str(node.target):
                targets.add(str(node.args[0]))
    return targets


# ---- PyTorch's modes, for modules --------------------------------------------------------------


@contextlib.contextmanager
def autocast(device_type):
    """torch.autocast to bf16 for a device type. Where no GPU is visible torch.autocast turns
    itself off for CUDA, so the dispatcher's autocast state is set directly (it applies to
    tensors that report a CUDA device, fake ones among them)."""
    if device_type == "cpu" or torch.cuda.is_available():
        with torch.autocast(device_type, dtype=torch.bfloat16):
            yield
        return
    enabled, dtype = torch.is_autocast_enabled(device_type), torch.get_autocast_dtype(device_type)
    torch.set_autocast_enabled(device_type, True)
    torch.set_autocast_dtype(device_type, torch.bfloat16)
    try:
        yield
    finally:
        torch.set_autocast_enabled(device_type, enabled)
        torch.set_autocast_dtype(device_type, dtype)
        torch.clear_autocast_cache()


def device_type(x):
    return pytree.tree_leaves(x)[0].device.type


def under(context, call):
    """`call` inside context(x)."""
    def run(module, x):
        with context(x):
            return call(module, x)
    return run


def call(module, x):
    return module(x)


def no_grad(_x):
    return torch.no_grad()


def on_inference_tensor(module, x):
    """module(x) on inference tensors (made in inference mode), called outside it."""
    with torch.inference_mode():
        x = pytree.tree_map(torch.clone, x)
    with torch.no_grad():
        return module(x)


def vmapped(module, x):
    """vmap over two halves of the batch; the output put back together."""
    out = torch.func.vmap(module)(pytree.tree_map(lambda t: t.unflatten(0, (2, -1)), x))
    return pytree.tree_map(lambda t: t.flatten(0, 1), out)


def input_grad(module, x):
    """The gradient of the output's sum with respect to x, by torch.func.grad."""
    return torch.func.grad(lambda x: sum(t.float().sum() for t in pytree.tree_leaves(module(x))))(x)


def scripted(module, x):
    return torch.jit.script(module)(x)


def compiled(module, x):
    torch._dynamo.reset()
    return torch.compile(module, fullgraph=True, backend="aot_eager")(x)


def exported(module, x):
    """torch.export's program of the module, run."""
    return torch.export.export(module, (x,)).module()(x)


def as_list(module, x):
    return module(list(x))


def one_rank_mesh(device_type):
    """A mesh of this process alone, with no process group: the forwards run here on
    replicated DTensors need no collective."""
    from torch.distributed.device_mesh import DeviceMesh

    return DeviceMesh(device_type, [0], _init_backend=False, _rank=0)


def on_dtensors(module, x):
    """module(x) with its parameters, buffers and input replicated over a one-rank mesh; the
    output's local tensors."""
    from torch.distributed.tensor import DTensor, Replicate

    mesh = one_rank_mesh(device_type(x))
    replicate = lambda t: DTensor.from_local(t, mesh, [Replicate()], run_check=False)  # noqa: E731
    state = {name: replicate(t) for name, t in module_tensors(module).items()}
    out = torch.func.functional_call(module, state, (pytree.tree_map(replicate, x),))
    assert all(isinstance(t, DTensor) and tuple(t.placements) == (Replicate(),)
               for t in pytree.tree_leaves(out)), "a replicated input gives a replicated output"
    return pytree.tree_map(lambda t: t.to_local(), out)


class Mode(NamedTuple):
    call: Callable
    """call(module, x): the module's output under the mode."""
    fakeable: bool
    """Whether the mode also runs under fake tensors (where it must give the real metadata)."""
    pairs_only: bool = False
    """Whether the mode is a way of passing a pair (modules that take a tensor skip it)."""


DTENSOR = "dtensor (one-rank mesh, replicated)"

# How a module is called under each of PyTorch's modes. The parameters of a freshly built
# module require grad.
MODES = {
    "grad": Mode(call, True),
    "no_grad": Mode(under(no_grad, call), True),
    "inference_mode": Mode(under(lambda _x: torch.inference_mode(), call), True),
    "inference tensor": Mode(on_inference_tensor, True),
    "autocast": Mode(under(lambda x: autocast(device_type(x)), under(no_grad, call)), True),
    "vmap": Mode(under(no_grad, vmapped), True),
    "func.grad": Mode(input_grad, True),
    "jit.script": Mode(under(no_grad, scripted), False),
    "compile": Mode(under(no_grad, compiled), False),
    "export": Mode(under(no_grad, exported), False),
    "pair as a list": Mode(under(no_grad, as_list), True, pairs_only=True),
    DTENSOR: Mode(on_dtensors, True),
}


def fake(run, module, x, tensors):
    """run(module, x) under FakeTensorMode, x and the module's `tensors` (parameters and
    buffers, by name) made fake, with PyTorch's warnings (reading a fake tensor's data pointer
    among them) as errors. `run` gets the module itself, holding the fakes, so that a mode
    may place its state."""
    from torch._subclasses.fake_tensor import FakeTensorMode
    from torch.nn.utils.stateless import _reparametrize_module

    with FakeTensorMode() as mode, warnings.catch_warnings():
        warnings.simplefilter("error")
        fakes = {name: mode.from_tensor(t) for name, t in tensors.items()}
        with _reparametrize_module(module, fakes):
            return run(module, pytree.tree_map(mode.from_tensor, x))


def module_tensors(module):
    return {**dict(module.named_parameters()), **dict(module.named_buffers())}


def placed_module(module, put):
    """A copy of the module with each parameter and buffer made by ``put`` from it."""
    module = copy.deepcopy(module)
    for name, tensor in module_tensors(module).items():
        owner, _, leaf = name.rpartition(".")
        owner = module.get_submodule(owner)
        if leaf in owner._parameters:
            owner._parameters[leaf] = torch.nn.Parameter(put(tensor.detach()),
                                                         requires_grad=tensor.requires_grad)
        else:
            owner._buffers[leaf] = put(tensor)
    return module


def metadata(out):
    """Shape, dtype, device and strides of every tensor of an output."""
    return [(t.shape, t.dtype, t.device, t.stride()) for t in pytree.tree_leaves(out)]

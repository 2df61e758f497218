"""How a ``velkor.nn`` module may run its kernel under PyTorch's modes: one decision for every
module (``kernel_mode``), and the local tensors a module computes on when its input or
parameters are DTensors (``local_operands``, ``like_input``)."""

from __future__ import annotations

import torch
from torch._subclasses.fake_tensor import FakeTensor
from torch._subclasses.functional_tensor import FunctionalTensor

if torch.distributed.is_available():
    from torch.distributed.tensor import DTensor, Partial, Replicate, Shard
else:  # a PyTorch built without torch.distributed has no DTensors to meet
    DTensor = Partial = Replicate = Shard = None

EAGER = "eager"
"""``kernel_mode``: plain tensors in eager mode; the kernel may run on them, addresses known."""
COMPILED = "compiled"
"""``kernel_mode``: torch.compile or torch.export is tracing; the kernel goes through a custom
operator that chooses between it and PyTorch when the graph runs."""
FALLBACK = "fallback"
"""``kernel_mode``: PyTorch's own operator, exactly what the torch.nn module does here."""

_PLAIN = (torch.Tensor, torch.nn.Parameter)
# What a tracer hands the forward in place of plain tensors: fake tensors (torch.export's
# non-strict tracing) and functional wrappers of them (its pre-dispatch functionalization).
_TRACED = (FakeTensor, FunctionalTensor)


def kernel_mode(*tensors: torch.Tensor | None) -> str:
    """How a ``velkor.nn`` module may run its kernel on ``tensors`` (the input first; ``None``
    for absent parameters), given PyTorch's modes: ``EAGER``, ``COMPILED`` or ``FALLBACK``.

    The kernel computes what the torch.nn module computes only on plain tensors in plain modes,
    so it falls back:
    - under autocast for the input's device type (PyTorch's operator then applies autocast's
      policy for it, e.g. float32 for ``layer_norm``);
    - under function transforms (``torch.func.vmap``, ``grad``, ...), whose tensors have no
      storage, and under a fake tensor mode outside tracing, whose tensors have no memory;
    - for tensor subclasses and tensors without storage. DTensors among them: a module runs
      the kernel on their local tensors (``local_operands``) and asks again about those.
    While torch.compile or torch.export traces, the fake and functional tensors it traces with
    stand for plain tensors: ``COMPILED``, and the graph holds the custom operator.
    Nothing here reads a data pointer; the caller checks its own addresses in ``EAGER`` mode.
    Under torch.compile only what Dynamo traces without a graph break is asked.
    """
    present = [t for t in tensors if t is not None]
    if torch.is_autocast_enabled(present[0].device.type):
        return FALLBACK
    if torch._C._are_functorch_transforms_active():
        return FALLBACK
    tracing = torch.compiler.is_compiling()
    if not all(type(t) in _PLAIN or (tracing and isinstance(t, _TRACED)) for t in present):
        return FALLBACK
    if tracing:
        return COMPILED
    if torch._C._get_dispatch_mode(torch._C._TorchDispatchModeKey.FAKE) is not None:
        return FALLBACK
    if not all(torch._C._has_storage(t) and not torch._C._functorch.is_functorch_wrapped_tensor(t)
               for t in present):
        return FALLBACK
    return EAGER


def inference_only(what: str, reason: str) -> RuntimeError:
    """The refusal of an input or parameter that requires grad with grad mode on, saying how
    to run (or export) the module instead."""
    how = ("export under torch.no_grad() or torch.inference_mode(): "
           "with torch.no_grad(): torch.export.export(model, args)"
           if torch.compiler.is_exporting() else
           "run it under torch.no_grad() or torch.inference_mode()")
    return RuntimeError(f"{what} is inference-only: {reason} ({how})")


def is_distributed(*tensors: torch.Tensor | None) -> bool:
    """Whether any of ``tensors`` is a DTensor."""
    return DTensor is not None and any(isinstance(t, DTensor) for t in tensors)


def local_operands(input: torch.Tensor, *params: torch.Tensor | None
                   ) -> list[torch.Tensor | None] | None:
    """The local tensors of a row-wise operation on a DTensor ``input`` [..., N] with
    parameters over N (``params``, plain or DTensors): the input's shard and the whole
    parameters, where every rank's rows are whole (the last dimension not sharded, no partial
    sums) and the parameters replicated. None where they are not: the module then computes
    on the DTensors with PyTorch's operator."""
    if not isinstance(input, DTensor) or input.dim() < 1:
        return None
    last = input.dim() - 1
    for placement in input.placements:
        if isinstance(placement, Partial) or (isinstance(placement, Shard)
                                              and placement.dim % input.dim() == last):
            return None
    local = [input.to_local()]
    for param in params:
        if isinstance(param, DTensor):
            if param.device_mesh != input.device_mesh or \
                    not all(isinstance(p, Replicate) for p in param.placements):
                return None
            param = param.to_local()
        local.append(param)
    return local


def replicated(input: torch.Tensor, *params: torch.Tensor | None) -> list[torch.Tensor | None]:
    """``params`` as DTensors over ``input``'s mesh: plain ones replicated, as PyTorch's
    operators on DTensors need them."""
    return [DTensor.from_local(p, input.device_mesh, [Replicate()] * input.device_mesh.ndim,
                               run_check=False)
            if p is not None and not isinstance(p, DTensor) else p for p in params]


def like_input(local: torch.Tensor, input: torch.Tensor) -> torch.Tensor:
    """``local``, a rank's result over its rows of ``input`` (a DTensor whose last dimension
    is whole): [..., M] or, one per row, [...]; as a DTensor placed as ``input`` is."""
    lead = tuple(input.shape[:-1])
    shape = lead if local.dim() == len(lead) else (*lead, local.shape[-1])
    return DTensor.from_local(local, input.device_mesh, input.placements, run_check=False,
                              shape=torch.Size(shape), stride=_contiguous_strides(shape))


def _contiguous_strides(shape) -> tuple[int, ...]:
    strides, step = [], 1
    for size in reversed(shape):
        strides.append(step)
        step *= max(size, 1)
    return tuple(reversed(strides))

"""Argument cases for the host-side tests of the device build. A case maps each tensor argument's
name to an Arg; `build` turns it into the call's tensors. A mutation changes a case so that one
input check fails; a module's table of checks pairs each message with its mutation, in the
order the checks run."""

import dataclasses

import torch

from conftest import cuda, expect_check_failure

SHARED = "shared"  # the buffer that in_pool places arguments in


@dataclasses.dataclass
class Arg:
    """How to build one argument: dtype, sizes, layout, device (None: CPU), where its data
    starts in its buffer, the buffer (`pool`) it shares with other arguments, and the value its
    elements start with.

    Layouts: "contiguous"; "strided" (every stride doubled: not contiguous once a dimension has
    two elements); "odd-last" (stride 3 in dimension 1, otherwise contiguous strides: still
    contiguous where dimension 1 has size 1 or there are no elements); "padded-rows" (the first
    sizes[-1] columns of rows one element longer). `strides` overrides the layout. The data
    starts `offset` elements plus `byte_offset` bytes into the buffer; a byte offset may split
    an element."""

    dtype: torch.dtype
    sizes: tuple
    layout: str = "contiguous"
    strides: tuple | None = None
    device: int | None = 0
    offset: int = 0
    byte_offset: int = 0
    pool: str | None = None
    fill: float = 0.0

    def stride_list(self):
        if self.strides is not None:
            return self.strides
        padding = 1 if self.layout == "padded-rows" else 0
        strides, step = [], 1
        for k, size in enumerate(reversed(self.sizes)):
            strides.append(step)
            step *= max(size + (padding if k == 0 else 0), 1)
        strides = tuple(reversed(strides))
        if self.layout == "strided":
            return tuple(2 * s for s in strides)
        if self.layout == "odd-last":
            return strides[:1] + (3,) + strides[2:]
        assert self.layout in ("contiguous", "padded-rows"), self.layout
        return strides

    def start(self):
        """Bytes from the start of the buffer to the first element."""
        return self.byte_offset + self.offset * self.dtype.itemsize

    def span_bytes(self):
        if 0 in self.sizes:
            return 0
        elements = 1 + sum((n - 1) * s for n, s in zip(self.sizes, self.stride_list()))
        return elements * self.dtype.itemsize


def element_view(buffer, arg):
    """`arg` over a byte buffer (CPU or CUDA-reporting) whose start it does not split."""
    itemsize = arg.dtype.itemsize
    usable = buffer.numel() // itemsize * itemsize
    typed = buffer.as_strided((usable,), (1,)).view(arg.dtype)
    return typed.as_strided(arg.sizes, arg.stride_list(), arg.start() // itemsize)


def host_view(buffer, arg):
    """`arg` over a host byte buffer, starting at any byte."""
    if arg.start() % arg.dtype.itemsize == 0:
        return element_view(buffer, arg)
    # frombuffer keeps byte offsets that are no multiple of the element size
    flat = torch.frombuffer(buffer.numpy(), dtype=arg.dtype, offset=arg.start(),
                            count=(buffer.numel() - arg.start()) // arg.dtype.itemsize)
    return flat.as_strided(arg.sizes, arg.stride_list())


def build_with_hosts(case, order):
    """(the arguments named in `order`, host views of the same memory). Arguments naming the
    same pool view one byte buffer, allocated 64-byte aligned (offset 0 is aligned) and filled
    with each argument's `fill` in call order. An argument whose start splits an element is
    made CUDA-reporting on its own: on a real GPU it is a copy, apart from its pool."""
    pools = {}
    for name, arg in case.items():
        pools.setdefault(arg.pool or name, []).append(arg)
    hosts, buffers = {}, {}
    for pool, args in pools.items():
        size = max(a.start() + a.span_bytes() for a in args) + 64
        hosts[pool] = torch.zeros(size, dtype=torch.uint8)
        devices = {a.device for a in args}
        assert len(devices) == 1, "one pool lives on one device"
        device = devices.pop()
        buffers[pool] = hosts[pool] if device is None else cuda(hosts[pool], device)
    host_views = [host_view(hosts[case[name].pool or name], case[name]) for name in order]
    for view, name in zip(host_views, order):
        view.fill_(case[name].fill)
    arguments = []
    for view, name in zip(host_views, order):
        arg = case[name]
        if arg.device is None:
            arguments.append(view)
        elif arg.start() % arg.dtype.itemsize == 0:
            arguments.append(element_view(buffers[arg.pool or name], arg))
        else:
            arguments.append(cuda(view, arg.device))
    return arguments, host_views


def build(case, order):
    """The arguments named in `order`, as build_with_hosts makes them."""
    return build_with_hosts(case, order)[0]


# ---- mutations --------------------------------------------------------------------------------
# Each mutation of a table of checks makes its own check fail while every earlier check still
# passes, and changes as little as it can, so that the mutations of several checks compose.


def set_(name, **fields):
    def mutate(case):
        for field, value in fields.items():
            setattr(case[name], field, value)

    return mutate


def add_dimension(name):
    def mutate(case):
        case[name].sizes += (1,)

    return mutate


def not_contiguous(name):
    """Every stride doubled, with at least two rows so that a tensor without rows does not stay
    contiguous."""

    def mutate(case):
        arg = case[name]
        arg.sizes = (max(arg.sizes[0], 2),) + arg.sizes[1:]
        arg.layout = "strided"

    return mutate


def other_dtype(name, reference):
    """The one of float16 and bfloat16 that `reference` does not have."""

    def mutate(case):
        same = case[reference].dtype
        case[name].dtype = torch.bfloat16 if same == torch.float16 else torch.float16

    return mutate


def in_pool(offsets):
    """Place the named arguments in one buffer at the given element offsets."""

    def mutate(case):
        for name, offset in offsets.items():
            case[name].pool, case[name].offset = SHARED, offset

    return mutate


def in_pool_bytes(byte_offsets):
    """Place the named arguments in one buffer at the given byte offsets."""

    def mutate(case):
        for name, offset in byte_offsets.items():
            case[name].pool, case[name].byte_offset = SHARED, offset

    return mutate


# ---- the two tests of a table of checks --------------------------------------------------------
# `checks` is a list of (message, mutation) in check order; `call_arguments` turns a case into
# the call's arguments.


def expect_check_alone(function, checks, k, case, call_arguments):
    """Check k's mutation alone makes the call fail with check k's message."""
    message, mutate = checks[k]
    mutate(case)
    expect_check_failure(function, call_arguments(case), message)


def expect_check_before_later_ones(function, checks, k, case, call_arguments):
    """The mutations of check k and of every later check, applied from the last check back to
    check k, together still report check k."""
    for _, mutate in reversed(checks[k:]):
        mutate(case)
    expect_check_failure(function, call_arguments(case), checks[k][0])

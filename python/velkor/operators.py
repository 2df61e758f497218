"""The extension modules and the operators they register, in one table.

Everything that lists modules or operators reads it: setup.py (which modules to build and what
each links), the package loader, ``python -m velkor``'s self-check, the demo and the tests.
This file is plain data and imports nothing but the standard library, so that setup.py can
load it by path before the package is installed; ``example_arguments`` imports PyTorch only
when it is called.

Adding an operator: its ``csrc/<module>/kernel.cu`` registers it (schema, CUDA and Meta
kernels, pybind11 function); one ``Operator`` entry below says what that registration is and
gives small valid arguments; the tests and tools pick it up from here.
"""

from __future__ import annotations

from typing import NamedTuple


class Module(NamedTuple):
    """One extension module, built from ``csrc/<name>/kernel.cu``."""

    name: str
    kernels: int
    """Kernels the module's image carries, counted by the name their launch uses."""
    libraries: tuple[str, ...] = ()
    """Libraries it links besides PyTorch's and the CUDA runtime."""
    constants: tuple[tuple[str, int], ...] = ()
    """Constants its pybind11 module exports besides its functions."""


class Tensor(NamedTuple):
    """A tensor argument of an operator's example call.

    ``fill``: for a written argument, the value it holds before the call (a pattern the call
    must overwrite); None for a read one, which holds random values (integers below ``below``).
    ``batched``: whether the first dimension is the batch (rows, or sequences), the one a
    caller varies."""

    shape: tuple[int, ...]
    dtype: str
    fill: float | None = None
    batched: bool = False
    below: int | None = None


class Operator(NamedTuple):
    name: str
    """``torch.ops.velkor.<name>``."""
    module: str
    binding: str
    """The module's pybind11 function that makes the same call."""
    docstring: str
    """The pybind11 function's docstring."""
    schema: str
    arguments: tuple[Tensor | float, ...]
    """Small valid arguments of one call, in schema order; floats are passed as they are."""
    aliases: tuple[tuple[str, str], ...] = ()
    """(written argument, read argument) pairs that may be the same tensor."""


MODULES = (
    Module("vornet", kernels=18),  # warp kernels: 3 VEC x 3 kept; block kernels: 3 VEC x 3 kept
    Module("ostwick", kernels=14, constants=(("MAX_N", 8192),)),
    Module("sarvic", kernels=6),
    Module("brantle", kernels=0, libraries=("cublasLt",)),
)

BF16, FP16, U8, F32, I64 = "bfloat16", "float16", "uint8", "float32", "int64"

OPERATORS = (
    Operator(
        "fp8_e4m3fn_rowwise_quant", "vornet", "fp8_e4m3fn_rowwise_quant_cuda",
        "Row-wise FP8(E4M3FN) quantization (CUDA)",
        "velkor::fp8_e4m3fn_rowwise_quant(Tensor(a!) output_bits, Tensor(b!) output_scale, "
        "Tensor input) -> ()",
        (Tensor((3, 32), U8, fill=7, batched=True), Tensor((3,), F32, fill=-1, batched=True),
         Tensor((3, 32), BF16, batched=True)),
    ),
    Operator(
        "layernorm_bias", "ostwick", "layernorm_bias_cuda",
        "LayerNorm forward (bf16) with weight+bias (CUDA)",
        "velkor::layernorm_bias(Tensor(a!) out, Tensor x, Tensor weight, Tensor bias, "
        "float eps) -> ()",
        (Tensor((4, 64), BF16, fill=-2, batched=True), Tensor((4, 64), BF16, batched=True),
         Tensor((64,), BF16), Tensor((64,), BF16), 1e-5),
    ),
    Operator(
        "layernorm_bias_reload", "ostwick", "layernorm_bias_reload_cuda",
        "LayerNorm forward (bf16) with weight+bias (CUDA, reload-x rows4 variant)",
        "velkor::layernorm_bias_reload(Tensor(a!) out, Tensor x, Tensor weight, Tensor bias, "
        "float eps) -> ()",
        (Tensor((4, 64), BF16, fill=-2, batched=True), Tensor((4, 64), BF16, batched=True),
         Tensor((64,), BF16), Tensor((64,), BF16), 1e-5),
    ),
    Operator(
        "layernorm_bias_fp8_rowwise", "ostwick", "layernorm_bias_fp8_rowwise_cuda",
        "LayerNorm forward (bf16) with weight+bias straight to row-wise FP8 E4M3FN codes and "
        "float32 scales (CUDA)",
        "velkor::layernorm_bias_fp8_rowwise(Tensor(a!) codes, Tensor(b!) scales, Tensor x, "
        "Tensor weight, Tensor bias, float eps) -> ()",
        (Tensor((4, 64), U8, fill=7, batched=True), Tensor((4,), F32, fill=-1, batched=True),
         Tensor((4, 64), BF16, batched=True), Tensor((64,), BF16), Tensor((64,), BF16), 1e-5),
    ),
    Operator(
        "sarvic_apply", "sarvic", "sarvic_apply_cuda",
        "Sarvic fused tanh+gather+Q/V scaling (CUDA)",
        "velkor::sarvic_apply(Tensor(a!) qkv_out, Tensor tok_qv_lin, Tensor tau_pos_table, "
        "Tensor position_ids) -> ()",
        # qkv_out is read as well as written: random values, no pattern
        (Tensor((2, 3, 24), FP16, batched=True), Tensor((2, 3, 4), FP16, batched=True),
         Tensor((5, 2), FP16), Tensor((2, 3), I64, batched=True, below=5)),
    ),
    Operator(
        "fused_linear_bias_residual", "brantle", "fused_linear_bias_residual_cuda",
        "Fused linear+bias+residual add (CUDA)",
        "velkor::fused_linear_bias_residual(Tensor(a!) out, Tensor x, Tensor w, Tensor b, "
        "Tensor residual) -> ()",
        (Tensor((3, 8), FP16, fill=3, batched=True), Tensor((3, 16), FP16, batched=True),
         Tensor((8, 16), FP16), Tensor((8,), FP16), Tensor((3, 8), FP16, batched=True)),
        aliases=(("out", "residual"),),
    ),
)

NAMES = tuple(operator.name for operator in OPERATORS)
BY_NAME = {operator.name: operator for operator in OPERATORS}


def operators_of(module: str) -> tuple[Operator, ...]:
    """A module's operators, in binding order."""
    return tuple(operator for operator in OPERATORS if operator.module == module)


def argument_names(operator: Operator) -> tuple[str, ...]:
    """The names the schema gives the arguments, in order."""
    inside = operator.schema.split("(", 1)[1].rsplit(") ->", 1)[0]
    return tuple(part.split()[-1] for part in inside.split(", "))


def example_arguments(operator: Operator, seed: int = 0, batch: int | None = None) -> list:
    """The operator's example arguments as host tensors: written ones filled with their
    pattern, read ones random (from `seed`); with `batch`, every batched tensor has that many
    rows."""
    import torch

    generator = torch.Generator().manual_seed(seed)
    made = []
    for argument in operator.arguments:
        if not isinstance(argument, Tensor):
            made.append(argument)
            continue
        shape = argument.shape if batch is None or not argument.batched else (
            batch, *argument.shape[1:])
        dtype = getattr(torch, argument.dtype)
        if argument.fill is not None:
            made.append(torch.full(shape, argument.fill, dtype=dtype))
        elif argument.below is not None:
            made.append(torch.randint(0, argument.below, shape, generator=generator, dtype=dtype))
        else:
            made.append(torch.randn(shape, generator=generator).to(dtype))
    return made

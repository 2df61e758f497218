"""DTensors of any dtype (FP8 codes among them) and an FP8 weight quantized over its shards.

The collectives of some process groups (gloo's) take no float8 tensors; the bytes of the codes
travel as uint8 and are viewed back."""

from __future__ import annotations

import torch

from ..functional import quantize_weight_fp8
from ._mode import DTensor, Replicate, Shard


def distribute(tensor: torch.Tensor, mesh, placements, src_data_rank: int | None = 0
               ) -> torch.Tensor:
    """``torch.distributed.tensor.distribute_tensor`` for any dtype: a float8 tensor is sent
    as its bytes."""
    from_bytes = tensor.dtype.itemsize == 1 and tensor.dtype != torch.uint8
    sent = tensor.view(torch.uint8) if from_bytes else tensor
    placed = torch.distributed.tensor.distribute_tensor(sent, mesh, placements,
                                                        src_data_rank=src_data_rank)
    if not from_bytes:
        return placed
    return DTensor.from_local(placed.to_local().view(tensor.dtype), mesh, placed.placements,
                              run_check=False, shape=placed.shape, stride=placed.stride())


def gathered(tensor: torch.Tensor | None) -> torch.Tensor | None:
    """The whole tensor of a DTensor of any dtype, on every rank; a plain tensor as it is."""
    if not isinstance(tensor, DTensor):
        return tensor
    if tensor.dtype.itemsize != 1 or tensor.dtype == torch.uint8:
        return tensor.full_tensor()
    as_bytes = DTensor.from_local(tensor.to_local().view(torch.uint8), tensor.device_mesh,
                                  tensor.placements, run_check=False, shape=tensor.shape,
                                  stride=tensor.stride())
    return as_bytes.full_tensor().view(tensor.dtype)


def quantize_weight(weight: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """``quantize_weight_fp8`` of a DTensor weight [N, K]: DTensor codes placed as the weight
    and scales [N] placed as its rows, the same values as for the whole weight.

    Where every rank holds whole rows (sharded over N, as column-wise tensor parallelism and
    FSDP2 shard, or replicated), each rank quantizes its own rows; where rows are split (over
    K, row-wise), a row's scale needs its whole row, so the weight is gathered, quantized, and
    each rank keeps its slice of the codes and all the scales."""
    mesh, placements = weight.device_mesh, weight.placements
    scale_placements = [p if isinstance(p, Shard) and p.dim % 2 == 0 else Replicate()
                        for p in placements]
    if all(isinstance(p, Replicate) or (isinstance(p, Shard) and p.dim % 2 == 0)
           for p in placements):
        codes, scales = quantize_weight_fp8(weight.to_local())
        codes = DTensor.from_local(codes.view(torch.float8_e4m3fn), mesh, placements,
                                   run_check=False, shape=weight.shape, stride=weight.stride())
        scales = DTensor.from_local(scales, mesh, scale_placements, run_check=False,
                                    shape=weight.shape[:1], stride=(1,))
        return codes, scales
    codes, scales = quantize_weight_fp8(weight.full_tensor())
    return (distribute(codes.view(torch.float8_e4m3fn), mesh, placements, src_data_rank=None),
            distribute(scales, mesh, scale_placements, src_data_rank=None))

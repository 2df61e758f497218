"""Tensor-parallel styles for ``torch.distributed.tensor.parallel.parallelize_module`` plans that
take ``velkor.nn.Fp8Linear`` as well as ``torch.nn.Linear`` (and ``torch.nn.Embedding``):

    from velkor.nn.parallel import ColwiseParallel, RowwiseParallel
    parallelize_module(model, mesh, {"up": ColwiseParallel(), "down": RowwiseParallel()})

For ``torch.nn.Linear`` they are PyTorch's styles of the same names. For ``Fp8Linear`` the codes
are placed as PyTorch places a weight and the scales with their output rows:

- column-wise: codes, scales and bias sharded over the output features (Shard(0)); each rank's
  output columns are those of one GPU bit for bit;
- row-wise: codes sharded over K (Shard(1)), scales and bias replicated; each rank quantizes its
  K-slice of each token by itself (per-token scales become per-rank-slice scales) and the
  ranks' bf16 partial products are summed, so the result differs from one GPU's within the FP8
  bound (docs/pytorch.md).

Each rank's forward runs velkor's kernels on its local tensors. The shards' sizes must stay
multiples of 16 (what the scaled matmul takes): out_features (column-wise) or in_features
(row-wise) a multiple of 16 times the mesh size.
"""

from __future__ import annotations

from functools import partial

import torch
from torch.distributed.tensor import Replicate, Shard, distribute_module
from torch.distributed.tensor import parallel as _parallel

from .. import _fp8
from . import _sharded
from .linear import Fp8Linear

__all__ = ["ColwiseParallel", "RowwiseParallel"]


def _place(module: Fp8Linear, mesh, placements: dict, src_data_rank: int | None) -> None:
    for name, placement in placements.items():
        tensor = getattr(module, name)
        if tensor is not None and not isinstance(tensor, torch.distributed.tensor.DTensor):
            setattr(module, name, _sharded.distribute(tensor.detach(), mesh, [placement],
                                                      src_data_rank=src_data_rank))


def _check_shards(mesh, features: int, which: str) -> None:
    ranks = mesh.size()
    if features % (_fp8.MATMUL_MULTIPLE * ranks) != 0:
        raise ValueError(f"an Fp8Linear's {which} ({features}) must be a multiple of "
                         f"{_fp8.MATMUL_MULTIPLE} x {ranks} ranks to shard it over them: the "
                         "scaled matmul takes shards whose sizes are multiples of "
                         f"{_fp8.MATMUL_MULTIPLE}")


def _distribute(style, module: Fp8Linear, mesh, partition_fn) -> torch.nn.Module:
    if mesh.ndim != 1:
        raise ValueError("velkor's parallel styles shard over a one-dimensional mesh")
    return distribute_module(
        module, mesh, partition_fn,
        partial(style._prepare_input_fn, style.input_layouts, style.desired_input_layouts),
        partial(style._prepare_output_fn, style.output_layouts, style.use_local_output))


class ColwiseParallel(_parallel.ColwiseParallel):
    """``torch.distributed.tensor.parallel.ColwiseParallel`` that also takes ``Fp8Linear``:
    codes, scales and bias sharded over the output features, the output Shard(-1)."""

    def _partition_fp8_fn(self, name, module, mesh):
        _place(module, mesh, {"weight": Shard(0), "weight_scale": Shard(0), "bias": Shard(0)},
               self.src_data_rank)

    def _apply(self, module: torch.nn.Module, device_mesh) -> torch.nn.Module:
        if not isinstance(module, Fp8Linear):
            return super()._apply(module, device_mesh)
        _check_shards(device_mesh, module.out_features, "out_features")
        return _distribute(self, module, device_mesh, self._partition_fp8_fn)


class RowwiseParallel(_parallel.RowwiseParallel):
    """``torch.distributed.tensor.parallel.RowwiseParallel`` that also takes ``Fp8Linear``:
    codes sharded over K, scales and bias replicated, the input Shard(-1), the output the
    ranks' partial sums (reduced to ``output_layouts``, Replicate by default)."""

    def _partition_fp8_fn(self, name, module, mesh):
        _place(module, mesh, {"weight": Shard(1), "weight_scale": Replicate(),
                              "bias": Replicate()}, self.src_data_rank)

    def _apply(self, module: torch.nn.Module, device_mesh) -> torch.nn.Module:
        if not isinstance(module, Fp8Linear):
            return super()._apply(module, device_mesh)
        _check_shards(device_mesh, module.in_features, "in_features")
        self.desired_input_layouts = (Shard(-1),)
        return _distribute(self, module, device_mesh, self._partition_fp8_fn)

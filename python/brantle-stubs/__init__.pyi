# Importing the module registers torch.ops.velkor.fused_linear_bias_residual.
from typing import Literal

import torch

__build__: Literal["device", "emulated"]
"""Which build this module is: the device build (nvcc) or the emulated one (CPU emulator)."""

def fused_linear_bias_residual_cuda(
    out: torch.Tensor, x: torch.Tensor, w: torch.Tensor, b: torch.Tensor,
    residual: torch.Tensor, /
) -> None:
    """Fused linear+bias+residual add (CUDA)"""

# Importing the module registers torch.ops.velkor.layernorm_bias and layernorm_bias_reload.
from typing import Literal, SupportsFloat

import torch

__build__: Literal["device", "emulated"]
"""Which build this module is: the device build (nvcc) or the emulated one (CPU emulator)."""

def layernorm_bias_cuda(
    out: torch.Tensor, x: torch.Tensor, weight: torch.Tensor, bias: torch.Tensor,
    eps: SupportsFloat, /
) -> None:
    """LayerNorm forward (bf16) with weight+bias (CUDA)"""

def layernorm_bias_reload_cuda(
    out: torch.Tensor, x: torch.Tensor, weight: torch.Tensor, bias: torch.Tensor,
    eps: SupportsFloat, /
) -> None:
    """LayerNorm forward (bf16) with weight+bias (CUDA, reload-x rows4 variant)"""

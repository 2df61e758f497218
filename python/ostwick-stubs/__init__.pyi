# Importing the module registers torch.ops.velkor.layernorm_bias, layernorm_bias_reload and
# layernorm_bias_fp8_rowwise.
from typing import Literal, SupportsFloat

import torch

MAX_N: int
"""The widest rows (N) the kernels take."""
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

def layernorm_bias_fp8_rowwise_cuda(
    codes: torch.Tensor, scales: torch.Tensor, x: torch.Tensor, weight: torch.Tensor,
    bias: torch.Tensor, eps: SupportsFloat, /
) -> None:
    """LayerNorm forward (bf16) with weight+bias straight to row-wise FP8 E4M3FN codes and float32 scales (CUDA)"""

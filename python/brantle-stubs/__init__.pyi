# Importing the module registers torch.ops.velkor.fused_linear_bias_residual.
import torch

def fused_linear_bias_residual_cuda(
    out: torch.Tensor, x: torch.Tensor, w: torch.Tensor, b: torch.Tensor,
    residual: torch.Tensor, /
) -> None:
    """Fused linear+bias+residual add (CUDA)"""

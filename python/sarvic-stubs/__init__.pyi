# Importing the module registers torch.ops.velkor.sarvic_apply.
from typing import Literal

import torch

__build__: Literal["device", "emulated"]
"""Which build this module is: the device build (nvcc) or the emulated one (CPU emulator)."""

def sarvic_apply_cuda(
    qkv_out: torch.Tensor, tok_qv_lin: torch.Tensor, tau_pos_table: torch.Tensor,
    position_ids: torch.Tensor, /
) -> None:
    """Sarvic fused tanh+gather+Q/V scaling (CUDA)"""

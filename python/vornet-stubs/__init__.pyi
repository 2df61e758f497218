# Importing the module registers torch.ops.velkor.fp8_e4m3fn_rowwise_quant.
from typing import Literal

import torch

__build__: Literal["device", "emulated"]
"""Which build this module is: the device build (nvcc) or the emulated one (CPU emulator)."""

def fp8_e4m3fn_rowwise_quant_cuda(
    output_bits: torch.Tensor, output_scale: torch.Tensor, input: torch.Tensor, /
) -> None:
    """Row-wise FP8(E4M3FN) quantization (CUDA)"""

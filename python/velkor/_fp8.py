"""The FP8 rule in PyTorch: what the row-wise quantizer computes, what a pre-quantized pair
must be, and which shapes PyTorch's row-wise scaled matmul takes. The functions, ``velkor.nn``
and the operators' PyTorch fallbacks all read it here."""

from __future__ import annotations

import torch
from torch.fx.experimental.symbolic_shapes import guard_or_false

E4M3_MAX = torch.finfo(torch.float8_e4m3fn).max
"""The largest E4M3FN magnitude (448); a row's scale maps its largest magnitude onto it."""
MIN_SCALE = 1e-6
"""The smallest row scale: rows whose largest magnitude is below ``448 * MIN_SCALE`` keep it."""
MATMUL_MULTIPLE = 16
"""The row-wise scaled matmul on a GPU needs K and N multiples of this."""

CODE_DTYPES = (torch.float8_e4m3fn, torch.uint8)
"""The dtypes FP8 codes may have: E4M3FN, or its bytes as uint8."""


def rows(shape) -> int:
    """The number of rows of a [..., K] shape: the product of its leading sizes."""
    count = 1
    for size in shape:
        count = count * size
    return count


def matmul_takes(in_features: int, out_features: int) -> bool:
    """Whether the GPU's row-wise scaled matmul takes a [out, in] weight's K and N."""
    return in_features % MATMUL_MULTIPLE == 0 and out_features % MATMUL_MULTIPLE == 0


def quantize_rows(x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """The row-wise quantizer's arithmetic in PyTorch, for any device and float dtype: codes
    float8_e4m3fn [..., K] bit-identical to the operator's for bf16 rows, scales float32 [...].

    The maximum ignores NaN (as the device's max does), the scale is
    ``max(amax / 448, 1e-6)`` and the codes are ``x * (1 / scale)`` in float32, NaN made -448,
    clamped to +-448 and rounded to E4M3FN by PyTorch's conversion (round to nearest even).
    """
    values = x.detach().float()
    magnitudes = values.abs()
    magnitudes = torch.where(torch.isnan(magnitudes), 0.0, magnitudes)
    if x.shape[-1] == 0:
        amax = magnitudes.new_zeros(x.shape[:-1])
    else:
        amax = magnitudes.amax(dim=-1)
    scales = torch.clamp_min(amax / E4M3_MAX, MIN_SCALE)
    inverse = 1.0 / scales
    scaled = values * inverse.unsqueeze(-1)
    scaled = torch.where(torch.isnan(scaled), -E4M3_MAX, scaled)
    codes = scaled.clamp(-E4M3_MAX, E4M3_MAX).to(torch.float8_e4m3fn)
    return codes, scales


def check_pair(codes: torch.Tensor, scales: torch.Tensor) -> None:
    """The dtypes and shapes a pre-quantized (codes, scales) pair must have, on any device."""
    if codes.dtype not in CODE_DTYPES:
        raise TypeError("pre-quantized codes must be torch.float8_e4m3fn or uint8, not "
                        f"{codes.dtype}")
    if scales.dtype != torch.float32:
        raise TypeError(f"pre-quantized scales must be float32, not {scales.dtype}")
    if codes.dim() < 1 or tuple(scales.shape) != tuple(codes.shape[:-1]):
        raise ValueError("pre-quantized (codes, scales) must be [..., K] and [...], not "
                         f"{tuple(codes.shape)} and {tuple(scales.shape)}")


def scaled_matmul(codes: torch.Tensor, scales: torch.Tensor, weight_fp8: torch.Tensor,
                  weight_scale: torch.Tensor, bias: torch.Tensor | None,
                  out_dtype: torch.dtype) -> torch.Tensor:
    """PyTorch's row-wise scaled matmul of codes [..., K] (scales [...]) with the weight's
    codes [N, K] (scales [N]), the bias added by the matmul: [..., N] of ``out_dtype``."""
    out_features, in_features = weight_fp8.shape
    lead = codes.shape[:-1]
    count = rows(lead)
    codes = codes.view(torch.float8_e4m3fn).reshape(count, in_features)
    scales = scales.reshape(count, 1)
    padded = torch.compiler.is_compiling() and not guard_or_false(count >= 2)
    if padded:
        # Under torch.compile a batch that may hold fewer than 2 rows (one routed by
        # nonzero(), whose size is data-dependent) would make the matmul's shape checks guard
        # on its size; two zero rows more make it provably at least 2, and are cut off after.
        codes = torch.cat([codes, codes.new_zeros((2, in_features))])
        scales = torch.cat([scales, scales.new_ones((2, 1))])
    out = torch._scaled_mm(codes, weight_fp8.view(torch.float8_e4m3fn).t(), scales,
                           weight_scale.view(1, out_features), bias=bias, out_dtype=out_dtype)
    if padded:
        out = out[:count]
    return out.view(*lead, out_features)


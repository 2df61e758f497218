"""velkor: bf16/fp16 GPU operators for transformer inference, as PyTorch operators.

Importing the package loads the four extension modules; each registers its operators in
namespace ``velkor`` as it loads:

- ``torch.ops.velkor.fp8_e4m3fn_rowwise_quant``: row-wise FP8 E4M3FN codes and float32 scales
- ``torch.ops.velkor.layernorm_bias``: bf16 LayerNorm with weight and bias
- ``torch.ops.velkor.layernorm_bias_reload``: the same, re-reading x instead of keeping it
- ``torch.ops.velkor.sarvic_apply``: in-place scaling of the Q and V slices of packed QKV
- ``torch.ops.velkor.fused_linear_bias_residual``: ``out = x @ w.T + b + residual``

The operators write into tensors the caller passes (they return nothing), are visible to
``torch.compile`` and capturable in CUDA graphs, and are inference-only: with grad mode on, an
argument that requires grad is refused. The functions below allocate their outputs and call
them; they accept and refuse exactly what the operators do, with the operators' messages.

A process loads either the device build (installed with this package) or the emulated build
used by the tests, never both: importing one after the other raises ImportError.
"""

from __future__ import annotations

import torch

# Each module registers its operators when it is imported.
import brantle  # noqa: F401
import ostwick  # noqa: F401
import sarvic  # noqa: F401
import vornet  # noqa: F401

__all__ = ["ops", "quantize_fp8_rowwise", "layer_norm", "scale_qv_", "linear_bias_residual"]

ops = torch.ops.velkor
"""The operators themselves, ``torch.ops.velkor``."""


def quantize_fp8_rowwise(x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """Row-wise FP8 E4M3FN quantization of a bf16 matrix.

    Args:
        x: bfloat16 CUDA tensor [M, K], contiguous, K a multiple of 4.

    Returns:
        ``(codes, scales)``: ``codes`` uint8 [M, K], the E4M3FN bit patterns of
        ``clamp(x * (1 / scale), -448, 448)`` per row, the reciprocal rounded to float32 first
        (a few codes differ from those of ``x / scale``; ``codes.view(torch.float8_e4m3fn)`` is
        the same memory as float8 values); ``scales`` float32 [M],
        ``max(amax(row) / 448, 1e-6)``.

    The work is enqueued on the current stream of ``x``'s device.
    """
    codes = torch.empty_like(x, dtype=torch.uint8, memory_format=torch.contiguous_format)
    scales = x.new_empty(x.shape[:1], dtype=torch.float32)
    ops.fp8_e4m3fn_rowwise_quant(codes, scales, x)
    return codes, scales


def layer_norm(x: torch.Tensor, weight: torch.Tensor, bias: torch.Tensor, eps: float = 1e-5, *,
               reload_x: bool = False) -> torch.Tensor:
    """LayerNorm over the last dimension of a bf16 matrix, with weight and bias.

    Args:
        x: bfloat16 CUDA tensor [M, N], contiguous, N a multiple of 8 and at most 8192.
        weight, bias: bfloat16 [N] on ``x``'s device.
        eps: added to the variance; rounded to float32.
        reload_x: where more than 32 rows of N = 1152 or 2048 are normalized, read each row
            of x twice instead of keeping it in registers
            (``torch.ops.velkor.layernorm_bias_reload``); the results are the same.

    Returns:
        A new bfloat16 tensor [M, N]: ``(x - mean) * rsqrt(var + eps) * weight + bias`` with
        float32 statistics.
    """
    out = torch.empty_like(x, memory_format=torch.contiguous_format)
    operator = ops.layernorm_bias_reload if reload_x else ops.layernorm_bias
    operator(out, x, weight, bias, eps)
    return out


def scale_qv_(qkv: torch.Tensor, gates: torch.Tensor, table: torch.Tensor,
              positions: torch.Tensor) -> torch.Tensor:
    """Scales the Q and V slices of a packed QKV tensor in place; K is left as it is.

    For token (b, s) and head h, Q and V of that head are multiplied by
    ``table[positions[b, s], h] + tanh(gates[b, s, h])`` and
    ``table[positions[b, s], h] + tanh(gates[b, s, H + h])`` respectively, each factor
    rounded to qkv's dtype.

    Args:
        qkv: float16 or bfloat16 CUDA tensor [B, S, 3 * H * D], contiguous, D even.
        gates: [B, S, 2 * H], the same dtype.
        table: [P, H], the same dtype.
        positions: int64 [B, S], each in [0, P); one outside raises PyTorch's device-side
            assertion at a later synchronization, and that token is left unscaled.

    Returns:
        ``qkv`` itself.
    """
    ops.sarvic_apply(qkv, gates, table, positions)
    return qkv


def linear_bias_residual(x: torch.Tensor, w: torch.Tensor, b: torch.Tensor,
                         residual: torch.Tensor, *,
                         out: torch.Tensor | None = None) -> torch.Tensor:
    """``x @ w.T + b + residual`` as one matmul with a bias epilogue, float32 accumulation.

    Args:
        x: float16 or bfloat16 CUDA tensor [M, in_dim], contiguous.
        w: [out_dim, in_dim]; b: [out_dim]; residual: [M, out_dim]; all of ``x``'s dtype and
            device, contiguous.
        out: where to write the result, [M, out_dim]; it may be ``residual`` itself (the sum
            then replaces it), but must not overlap any other argument. Allocated if omitted.

    Returns:
        ``out``.
    """
    if out is None:
        # Shaped from x and w where they are matrices; otherwise the call refuses them first.
        rows = x.shape[0] if x.dim() == 2 else 0
        cols = w.shape[0] if w.dim() == 2 else 0
        out = x.new_empty((rows, cols))
    ops.fused_linear_bias_residual(out, x, w, b, residual)
    return out

from . import nn  # noqa: E402  (velkor.nn.LayerNorm, replace_layer_norms)

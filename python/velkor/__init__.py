"""velkor: bf16/fp16 GPU operators for transformer inference, as PyTorch operators.

Importing the package loads the four extension modules; each registers its operators in
namespace ``velkor`` as it loads:

- ``torch.ops.velkor.fp8_e4m3fn_rowwise_quant``: row-wise FP8 E4M3FN codes and float32 scales
- ``torch.ops.velkor.layernorm_bias``: bf16 LayerNorm with weight and bias
- ``torch.ops.velkor.layernorm_bias_reload``: the same, re-reading x instead of keeping it
- ``torch.ops.velkor.layernorm_bias_fp8_rowwise``: the LayerNorm's rows straight to row-wise
  FP8 E4M3FN codes and float32 scales, one pass, no bf16 intermediate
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

__all__ = ["ops", "quantize_fp8_rowwise", "quantize_weight_fp8", "fp8_linear", "layer_norm",
           "layer_norm_fp8", "scale_qv_", "linear_bias_residual"]

ops = torch.ops.velkor
"""The operators themselves, ``torch.ops.velkor``."""


FP8_E4M3_MAX = 448.0
"""The largest E4M3FN magnitude; a row's scale maps its largest magnitude onto it."""
MIN_SCALE = 1e-6
"""The smallest row scale: rows whose largest magnitude is below ``448 * MIN_SCALE`` keep it."""

_CODE_DTYPES = (torch.float8_e4m3fn, torch.uint8)


def _rows(shape) -> int:
    rows = 1
    for size in shape:
        rows = rows * size
    return rows


def quantize_fp8_rowwise(x: torch.Tensor, *,
                         out_dtype: torch.dtype = torch.float8_e4m3fn
                         ) -> tuple[torch.Tensor, torch.Tensor]:
    """Row-wise FP8 E4M3FN quantization of bf16 rows.

    Args:
        x: bfloat16 CUDA tensor [..., K], contiguous, K a multiple of 4.
        out_dtype: ``torch.float8_e4m3fn`` (default) or ``torch.uint8`` for the codes; the
            bytes are the same.

    Returns:
        ``(codes, scales)``: ``codes`` [..., K] of ``out_dtype``, the E4M3FN values of
        ``clamp(x * (1 / scale), -448, 448)`` per row, the reciprocal rounded to float32 first
        (a few codes differ from those of ``x / scale``; a NaN becomes -448); ``scales``
        float32 [...], ``max(amax(row) / 448, 1e-6)``.

    The work is enqueued on the current stream of ``x``'s device.
    """
    if out_dtype not in _CODE_DTYPES:
        raise TypeError(f"out_dtype must be torch.float8_e4m3fn or torch.uint8, not {out_dtype}")
    if x.dim() < 1 or not x.is_contiguous():
        # the operator refuses these with its own message
        codes = torch.empty_like(x, dtype=out_dtype, memory_format=torch.contiguous_format)
        scales = x.new_empty(x.shape[:1], dtype=torch.float32)
        ops.fp8_e4m3fn_rowwise_quant(codes, scales, x)
        return codes, scales
    width = x.shape[-1]
    rows = _rows(x.shape[:-1])
    codes = x.new_empty(x.shape, dtype=out_dtype)
    scales = x.new_empty(x.shape[:-1], dtype=torch.float32)
    ops.fp8_e4m3fn_rowwise_quant(codes.view(rows, width), scales.view(rows), x.view(rows, width))
    return codes, scales


def quantize_weight_fp8(weight: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
    """A linear layer's weight [N, K] as FP8 E4M3FN codes with one float32 scale per output
    channel (row-wise over the weight), for ``fp8_linear``.

    A bf16 CUDA weight is quantized by the row-wise operator; any other (CPU, other float
    dtypes) by the same arithmetic in PyTorch, which gives the same codes and scales for bf16.

    Returns:
        ``(codes, scales)``: float8_e4m3fn [N, K] and float32 [N], on ``weight``'s device.
    """
    if weight.dim() != 2:
        raise ValueError(f"weight must be 2D [N, K], not of shape {tuple(weight.shape)}")
    weight = weight.detach()
    if weight.is_cuda and weight.dtype == torch.bfloat16:
        return quantize_fp8_rowwise(weight.contiguous())
    return _quantize_rows_torch(weight)


def _quantize_rows_torch(x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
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
    scales = torch.clamp_min(amax / FP8_E4M3_MAX, MIN_SCALE)
    inverse = 1.0 / scales
    scaled = values * inverse.unsqueeze(-1)
    scaled = torch.where(torch.isnan(scaled), -FP8_E4M3_MAX, scaled)
    codes = scaled.clamp(-FP8_E4M3_MAX, FP8_E4M3_MAX).to(torch.float8_e4m3fn)
    return codes, scales


def _check_pair(codes: torch.Tensor, scales: torch.Tensor) -> None:
    """The dtypes and shapes a pre-quantized (codes, scales) pair must have, on any device."""
    if codes.dtype not in _CODE_DTYPES:
        raise TypeError("pre-quantized codes must be torch.float8_e4m3fn or uint8, not "
                        f"{codes.dtype}")
    if scales.dtype != torch.float32:
        raise TypeError(f"pre-quantized scales must be float32, not {scales.dtype}")
    if codes.dim() < 1 or tuple(scales.shape) != tuple(codes.shape[:-1]):
        raise ValueError("pre-quantized (codes, scales) must be [..., K] and [...], not "
                         f"{tuple(codes.shape)} and {tuple(scales.shape)}")


def _check_fp8_linear(codes: torch.Tensor, scales: torch.Tensor, weight_fp8: torch.Tensor,
                      weight_scale: torch.Tensor, bias: torch.Tensor | None,
                      out_dtype: torch.dtype, pre_quantized: bool) -> None:
    """What PyTorch's row-wise scaled matmul on a GPU takes, checked before any work."""
    if out_dtype not in (torch.bfloat16, torch.float16):
        raise TypeError("out_dtype must be torch.bfloat16 or torch.float16 (what the row-wise "
                        f"scaled matmul writes), not {out_dtype}")
    if weight_fp8.dtype not in _CODE_DTYPES:
        raise TypeError("weight_fp8 must be torch.float8_e4m3fn (or uint8 holding its bytes), "
                        f"not {weight_fp8.dtype}: quantize it with velkor.quantize_weight_fp8")
    if weight_fp8.dim() != 2:
        raise ValueError(f"weight_fp8 must be 2D [N, K], not of shape {tuple(weight_fp8.shape)}")
    if not weight_fp8.is_contiguous():
        raise ValueError("weight_fp8 must be contiguous (row-major [N, K]); pass "
                         "weight_fp8.contiguous()")
    out_features, in_features = weight_fp8.shape
    if weight_scale.dtype != torch.float32:
        raise TypeError(f"weight_scale must be float32, not {weight_scale.dtype}")
    if tuple(weight_scale.shape) != (out_features,) or not weight_scale.is_contiguous():
        raise ValueError(f"weight_scale must be a contiguous float32 [N] = [{out_features}], not "
                         f"of shape {tuple(weight_scale.shape)}")
    if pre_quantized:
        _check_pair(codes, scales)
        if not (codes.is_contiguous() and scales.is_contiguous()):
            raise ValueError("pre-quantized codes and scales must be contiguous")
    elif codes.dtype != torch.bfloat16:
        raise TypeError(f"x must be bfloat16, not {codes.dtype} (or pass a pre-quantized "
                        "(codes, scales) pair)")
    elif codes.dim() < 1:
        raise ValueError("x must be [..., K], not a scalar")
    if codes.shape[-1] != in_features:
        raise ValueError(f"x's last dimension ({codes.shape[-1]}) must be weight_fp8's K "
                         f"({in_features})")
    if in_features % 16 or out_features % 16:
        raise ValueError(f"the scaled matmul needs K and N multiples of 16, not K={in_features}, "
                         f"N={out_features}: keep this layer in bf16 or pad its weight")
    if bias is not None:
        if bias.dtype != out_dtype:
            raise TypeError(f"bias must be {out_dtype} (out_dtype), not {bias.dtype}")
        if tuple(bias.shape) != (out_features,) or not bias.is_contiguous():
            raise ValueError(f"bias must be contiguous [N] = [{out_features}], not of shape "
                             f"{tuple(bias.shape)}")
    tensors = [codes, scales, weight_fp8, weight_scale] + ([bias] if bias is not None else [])
    if not all(t.is_cuda for t in tensors):
        raise ValueError("fp8_linear runs on CUDA tensors (velkor.nn.Fp8Linear computes the "
                         "same elsewhere): move x, weight_fp8, weight_scale and bias to the GPU")
    if any(t.device != codes.device for t in tensors):
        raise ValueError("x, weight_fp8, weight_scale and bias must be on one device, not "
                         f"{sorted({str(t.device) for t in tensors})}")


def fp8_linear(x: torch.Tensor | tuple[torch.Tensor, torch.Tensor], weight_fp8: torch.Tensor,
               weight_scale: torch.Tensor, bias: torch.Tensor | None = None, *,
               out_dtype: torch.dtype = torch.bfloat16) -> torch.Tensor:
    """``x @ dequantized(weight).T + bias`` with FP8 E4M3FN operands: ``x`` quantized per row
    by the row-wise operator, then PyTorch's row-wise scaled matmul (float32 accumulation,
    the bias added by the matmul).

    Args:
        x: bfloat16 CUDA tensor [..., K], contiguous; or a pre-quantized pair ``(codes,
            scales)``, codes float8_e4m3fn or uint8 [..., K] and scales float32 [...], both
            contiguous.
        weight_fp8: float8_e4m3fn (or uint8) [N, K], contiguous, from ``quantize_weight_fp8``.
        weight_scale: float32 [N], one scale per output channel.
        bias: ``out_dtype`` [N], or None.
        out_dtype: torch.bfloat16 (default) or torch.float16.

    K and N must be multiples of 16 and every tensor on one CUDA device; what the scaled
    matmul cannot take is refused (ValueError, TypeError) before anything is computed.

    Returns:
        A new ``out_dtype`` tensor [..., N].
    """
    pre_quantized = isinstance(x, (tuple, list))
    if pre_quantized:
        if len(x) != 2:
            raise ValueError("a pre-quantized x is a pair (codes, scales)")
        codes, scales = x
    else:
        codes = scales = x
    _check_fp8_linear(codes, scales, weight_fp8, weight_scale, bias, out_dtype, pre_quantized)
    out_features = weight_fp8.shape[0]
    if not pre_quantized:
        codes, scales = quantize_fp8_rowwise(x)
    lead = codes.shape[:-1]
    rows = _rows(lead)
    if rows == 0:
        return codes.new_empty((*lead, out_features), dtype=out_dtype)
    return _scaled_matmul(codes, scales, weight_fp8, weight_scale, bias, out_dtype)


def _scaled_matmul(codes: torch.Tensor, scales: torch.Tensor, weight_fp8: torch.Tensor,
                   weight_scale: torch.Tensor, bias: torch.Tensor | None,
                   out_dtype: torch.dtype) -> torch.Tensor:
    """PyTorch's row-wise scaled matmul of codes [..., K] (scales [...]) with the weight's
    codes [N, K] (scales [N]), the bias added by the matmul: [..., N] of ``out_dtype``."""
    out_features, in_features = weight_fp8.shape
    lead = codes.shape[:-1]
    rows = _rows(lead)
    out = torch._scaled_mm(codes.view(torch.float8_e4m3fn).reshape(rows, in_features),
                           weight_fp8.view(torch.float8_e4m3fn).t(),
                           scales.reshape(rows, 1), weight_scale.view(1, out_features),
                           bias=bias, out_dtype=out_dtype)
    return out.view(*lead, out_features)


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


def layer_norm_fp8(x: torch.Tensor, weight: torch.Tensor, bias: torch.Tensor, eps: float = 1e-5,
                   *, out_dtype: torch.dtype = torch.float8_e4m3fn
                   ) -> tuple[torch.Tensor, torch.Tensor]:
    """LayerNorm over the last dimension straight to row-wise FP8 E4M3FN, in one pass: x is
    read once and only the codes and scales are written
    (``torch.ops.velkor.layernorm_bias_fp8_rowwise``).

    The result is bit for bit ``quantize_fp8_rowwise(layer_norm(x, weight, bias, eps))``: the
    normalized row as ``layer_norm`` computes and rounds it to bf16, then that bf16 row's amax,
    scale and codes as the row-wise quantizer forms them. The pair goes to ``fp8_linear`` in
    place of a bf16 input: ``fp8_linear(layer_norm_fp8(h, w, b), weight_fp8, weight_scale)``.

    Args:
        x: bfloat16 CUDA tensor [..., N], contiguous, N a multiple of 8 and at most 8192.
        weight, bias: bfloat16 [N] on ``x``'s device.
        eps: added to the variance; rounded to float32.
        out_dtype: ``torch.float8_e4m3fn`` (default) or ``torch.uint8`` for the codes; the
            bytes are the same.

    Returns:
        ``(codes, scales)``: ``codes`` [..., N] of ``out_dtype`` and ``scales`` float32 [...].

    What the operator refuses (other dtypes, host tensors, rows wider than 8192, an argument
    that requires grad with grad mode on) is refused with its message; ``velkor.nn.LayerNormFp8``
    falls back to PyTorch there instead. The work is enqueued on the current stream of ``x``'s
    device.
    """
    if out_dtype not in _CODE_DTYPES:
        raise TypeError(f"out_dtype must be torch.float8_e4m3fn or torch.uint8, not {out_dtype}")
    if x.dim() < 1 or not x.is_contiguous():
        # the operator refuses these with its own message
        codes = torch.empty_like(x, dtype=out_dtype, memory_format=torch.contiguous_format)
        scales = x.new_empty(x.shape[:1], dtype=torch.float32)
        ops.layernorm_bias_fp8_rowwise(codes, scales, x, weight, bias, eps)
        return codes, scales
    width = x.shape[-1]
    rows = _rows(x.shape[:-1])
    codes = x.new_empty(x.shape, dtype=out_dtype)
    scales = x.new_empty(x.shape[:-1], dtype=torch.float32)
    ops.layernorm_bias_fp8_rowwise(codes.view(rows, width), scales.view(rows),
                                   x.view(rows, width), weight, bias, eps)
    return codes, scales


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

from . import nn  # noqa: E402  (velkor.nn: LayerNorm, LayerNormFp8, Fp8Linear, ...)

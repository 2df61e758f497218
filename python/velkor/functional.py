"""The operators as functions that allocate their outputs: ``velkor.quantize_fp8_rowwise``,
``velkor.fp8_linear`` and the rest, re-exported by the package. They accept and refuse exactly
what the operators do, with the operators' messages."""

from __future__ import annotations

import torch
from torch.fx.experimental.symbolic_shapes import guard_or_false

from . import _fp8
from ._extensions import ops

__all__ = ["quantize_fp8_rowwise", "quantize_weight_fp8", "fp8_linear", "layer_norm",
           "layer_norm_fp8", "scale_qv_", "linear_bias_residual"]


def _scales_for(x: torch.Tensor, width: int) -> torch.Tensor:
    """The scales' output. Rows of zero width launch nothing and write nothing: their scale is
    the smallest one, as the PyTorch path gives (amax 0)."""
    if width == 0:
        return x.new_full(x.shape[:-1], _fp8.MIN_SCALE, dtype=torch.float32)
    return x.new_empty(x.shape[:-1], dtype=torch.float32)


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
    if out_dtype not in _fp8.CODE_DTYPES:
        raise TypeError(f"out_dtype must be torch.float8_e4m3fn or torch.uint8, not {out_dtype}")
    if x.dim() < 1 or not x.is_contiguous():
        # the operator refuses these with its own message
        codes = torch.empty_like(x, dtype=out_dtype, memory_format=torch.contiguous_format)
        scales = x.new_empty(x.shape[:1], dtype=torch.float32)
        ops.fp8_e4m3fn_rowwise_quant(codes, scales, x)
        return codes, scales
    width = x.shape[-1]
    rows = _fp8.rows(x.shape[:-1])
    codes = x.new_empty(x.shape, dtype=out_dtype)
    scales = _scales_for(x, width)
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
    return _fp8.quantize_rows(weight)


def _check_fp8_linear(codes: torch.Tensor, scales: torch.Tensor, weight_fp8: torch.Tensor,
                      weight_scale: torch.Tensor, bias: torch.Tensor | None,
                      out_dtype: torch.dtype, pre_quantized: bool) -> None:
    """What PyTorch's row-wise scaled matmul on a GPU takes, checked before any work."""
    if out_dtype not in (torch.bfloat16, torch.float16):
        raise TypeError("out_dtype must be torch.bfloat16 or torch.float16 (what the row-wise "
                        f"scaled matmul writes), not {out_dtype}")
    if weight_fp8.dtype not in _fp8.CODE_DTYPES:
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
        _fp8.check_pair(codes, scales)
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
    if not _fp8.matmul_takes(in_features, out_features):
        raise ValueError(f"the scaled matmul needs K and N multiples of {_fp8.MATMUL_MULTIPLE}, "
                         f"not K={in_features}, N={out_features}: keep this layer in bf16 or "
                         "pad its weight")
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
    # guard_or_false: exact in eager; under torch.compile with an unbacked batch (tokens routed
    # by nonzero()) no guard on the data-dependent size, the scaled matmul takes M = 0.
    if guard_or_false(_fp8.rows(lead) == 0):
        return codes.new_empty((*lead, out_features), dtype=out_dtype)
    return _fp8.scaled_matmul(codes, scales, weight_fp8, weight_scale, bias, out_dtype)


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
    if out_dtype not in _fp8.CODE_DTYPES:
        raise TypeError(f"out_dtype must be torch.float8_e4m3fn or torch.uint8, not {out_dtype}")
    if x.dim() < 1 or not x.is_contiguous():
        # the operator refuses these with its own message
        codes = torch.empty_like(x, dtype=out_dtype, memory_format=torch.contiguous_format)
        scales = x.new_empty(x.shape[:1], dtype=torch.float32)
        ops.layernorm_bias_fp8_rowwise(codes, scales, x, weight, bias, eps)
        return codes, scales
    width = x.shape[-1]
    rows = _fp8.rows(x.shape[:-1])
    codes = x.new_empty(x.shape, dtype=out_dtype)
    scales = _scales_for(x, width)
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

"""velkor: bf16/fp16 GPU operators for transformer inference, as PyTorch operators.

Importing the package loads the extension modules; each registers its operators in namespace
``velkor`` as it loads (``velkor.ops``). ``velkor.operators`` lists them: per operator its
module, schema, pybind11 function and small valid arguments.

The operators write into tensors the caller passes (they return nothing), are visible to
``torch.compile`` and capturable in CUDA graphs, and are inference-only: with grad mode on, an
argument that requires grad is refused. The functions below allocate their outputs and call
them; they accept and refuse exactly what the operators do, with the operators' messages.

A process loads either the device build (installed with this package) or the emulated build
used by the tests, never both: importing one after the other raises ImportError.
"""

from __future__ import annotations

from . import _fp8, operators
from ._extensions import ops
from .functional import (fp8_linear, layer_norm, layer_norm_fp8, linear_bias_residual,
                         quantize_fp8_rowwise, quantize_weight_fp8, scale_qv_)
from . import nn  # (velkor.nn: LayerNorm, LayerNormFp8, Fp8Linear, ...)

__all__ = ["ops", "quantize_fp8_rowwise", "quantize_weight_fp8", "fp8_linear", "layer_norm",
           "layer_norm_fp8", "scale_qv_", "linear_bias_residual"]

FP8_E4M3_MAX = _fp8.E4M3_MAX
"""The largest E4M3FN magnitude; a row's scale maps its largest magnitude onto it."""
MIN_SCALE = _fp8.MIN_SCALE
"""The smallest row scale: rows whose largest magnitude is below ``448 * MIN_SCALE`` keep it."""

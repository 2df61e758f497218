"""Drop-in modules for models.

``velkor.nn.LayerNorm`` is ``torch.nn.LayerNorm`` (the same parameters, ``state_dict`` and
arguments) whose forward runs ``velkor.layer_norm`` where the kernel applies and PyTorch's own
``layer_norm`` everywhere else, so a model keeps working on any input: training with grad,
other dtypes, CPU tensors, rows wider than the kernel's limit.

    velkor.nn.replace_layer_norms(model)   # every torch.nn.LayerNorm in the model, in place
    norm = velkor.nn.LayerNorm(4096)       # where the model builds torch.nn.LayerNorm(4096)

``velkor.nn.LayerNormFp8`` holds the same state but returns the normalized rows as row-wise FP8
codes and scales, for an FP8 linear layer that follows it (``Fp8Linear`` takes the pair):

    norm, up = velkor.nn.LayerNormFp8(4096), velkor.nn.Fp8Linear.from_linear(linear)
    y = up(norm(h))                        # one LayerNorm pass to FP8, no bf16 in between
"""

from ._mode import COMPILED, EAGER, FALLBACK, kernel_mode
from ._hf import load_fp8_dynamic, save_fp8_dynamic
from .linear import Fp8Linear, quantize_linears
from .norm import MAX_KERNEL_WIDTH, LayerNorm, LayerNormFp8, replace_layer_norms

__all__ = ["LayerNorm", "LayerNormFp8", "replace_layer_norms", "MAX_KERNEL_WIDTH", "kernel_mode",
           "EAGER", "COMPILED", "FALLBACK", "Fp8Linear", "quantize_linears", "save_fp8_dynamic",
           "load_fp8_dynamic"]

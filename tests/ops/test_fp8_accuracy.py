"""FP8 linear layers in real models (bench/fp8_accuracy.py's tiny transformers configs, random
weights, no downloads), with bounds, and the quantization kernel under their activations.

Why these bounds. Rounding to E4M3 errs by at most 2^-4 of a value, about 2^-4 / sqrt(3) ~ 3.6 %
RMS for values spread over a binade, so a matmul whose two operands are both quantized has an
output error of about sqrt(2) * 3.6 % ~ 5 % RMS of its typical output. The logits take that
from the FP8 head directly and from each block's linear layers through the residual stream
(damped by the normalizations); counting the head and two blocks' worth of matmuls as up to
five independent contributions, the logits' relative error stays below sqrt(5) * 5 % ~ 11 %
RMS, a cosine similarity above 1 / sqrt(1 + 0.11^2) ~ 0.994 on average. The worst position of
the 64 checked may be worse: it is allowed twice that error (cosine 0.976, asserted 0.97). A
zero-mean perturbation of the logits changes the mean cross-entropy only at second order:
with logits' spread under 1 in these random-weight models (initialiser 0.02), 11 % of it
moves the cross-entropy (ln 512 ~ 6.2) by far less than 0.05, the bound asserted. Top-1
agreement is reported by the benchmark but not bounded: random weights give near-ties between
the largest logits, so it measures the model's gaps rather than the quantization.
"""

import importlib.util
import pathlib

import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[2]
pytest.importorskip("transformers", reason="transformers is a test dependency (requirements.txt)")


def bench():
    module_spec = importlib.util.spec_from_file_location("fp8_accuracy", ROOT / "bench" / "fp8_accuracy.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("architecture", ["llama", "opt"])
def test_fp8_model_outputs_within_bounds_and_kernel_codes_match(gpu, architecture):
    accuracy = bench()
    rows, notes, captured = accuracy.measure(architecture, accuracy.configs()[architecture],
                                             sequences=2, length=32, device="cpu",
                                             with_torchao=False)
    fp8 = rows["velkor fp8 vs bf16"]
    assert fp8["cos_mean"] >= 0.994, rows
    assert fp8["cos_min"] >= 0.97, rows
    assert abs(fp8["d_ce"]) <= 0.05, rows
    # every eligible linear layer was swapped and saw the model's activations
    assert captured and all(inputs for inputs in captured.values())
    if not gpu.emulated:
        pytest.skip("the kernel check on captured inputs runs in the emulated build")
    result = accuracy.check_kernel_on_captured(captured, gpu.hostgpu.__file__.rsplit("/", 1)[0])
    assert not isinstance(result, str), result
    checked_rows, _, mismatched = result
    assert checked_rows > 0 and mismatched == 0

"""quantize_linears' defaults on a real pretrained model (EleutherAI/pythia-70m, downloaded by
name from the Hugging Face hub at run time; skipped, with the reason, when it cannot be
reached): the output head stays in bf16, perplexity on the GPL-3 text stays near bf16's and
far below the head-included one's, and save_pretrained / from_pretrained gives the same
logits bit for bit. bench/fp8_models.py measures the larger models."""

from __future__ import annotations

import math
import pathlib

import pytest
import torch

import velkor.nn

transformers = pytest.importorskip("transformers")

MODEL = "EleutherAI/pythia-70m"
TEXT = pathlib.Path("/usr/share/common-licenses/GPL-3")
WINDOW, TOKENS = 512, 1024
# Measured on these windows: +11.0 % with the defaults, +149 % with the head in FP8, +3.9 %
# and +8.0 % for torchao's per-row and a naive per-tensor FP8 of the same layers
# (bench/fp8_models.py, docs/fp8.md): the bound leaves room for other CPUs' matmuls.
BOUND = 1.20


@pytest.fixture(scope="module")
def pythia():
    if not TEXT.exists():
        pytest.skip(f"{TEXT} is not installed")
    try:
        tokenizer = transformers.AutoTokenizer.from_pretrained(MODEL)
        model = transformers.AutoModelForCausalLM.from_pretrained(MODEL, dtype=torch.bfloat16)
    except OSError as error:
        pytest.skip(f"{MODEL} cannot be downloaded here: {str(error).splitlines()[0]}")
    ids = tokenizer(TEXT.read_text(), return_tensors="pt").input_ids[0, :TOKENS]
    return model.eval(), ids.view(-1, WINDOW)


def perplexity(model, ids):
    with torch.inference_mode():
        logits = torch.cat([model(input_ids=window[None]).logits.float() for window in ids])
    loss = torch.nn.functional.cross_entropy(logits[:, :-1].reshape(-1, logits.shape[-1]),
                                             ids[:, 1:].reshape(-1))
    return math.exp(loss.item())


def test_defaults_keep_the_head_and_the_perplexity(pythia, tmp_path):
    import copy
    model, ids = pythia
    bf16 = perplexity(model, ids)
    quantized = copy.deepcopy(model)
    swapped = velkor.nn.quantize_linears(quantized)
    head = quantized.get_output_embeddings()
    assert not isinstance(head, velkor.nn.Fp8Linear) and len(swapped) == 24
    fp8 = perplexity(quantized, ids)
    with_head = copy.deepcopy(model)
    velkor.nn.quantize_linears(with_head, include_head=True)
    assert fp8 <= BOUND * bf16 < perplexity(with_head, ids)

    quantized.save_pretrained(tmp_path)
    loaded = transformers.AutoModelForCausalLM.from_pretrained(tmp_path)
    with torch.inference_mode():
        assert torch.equal(loaded(input_ids=ids[:1]).logits, quantized(input_ids=ids[:1]).logits)

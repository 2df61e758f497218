"""The job velkor exists for, on a small pretrained model: EleutherAI/pythia-70m from the
Hugging Face hub (by name, at run time), velkor's LayerNorm and FP8 linear layers swapped in,
bf16 against FP8 perplexity on a short real text and a few greedy tokens; without a GPU, the
emulated build's kernels run on the model's own activations and must give the CPU path's
codes bit for bit.

    .venv/bin/python scripts/demo_model.py     (make demo runs it after the operators)
"""

from __future__ import annotations

import copy
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODEL = "EleutherAI/pythia-70m"
TOKENS = 256


def main() -> None:
    import torch

    import velkor
    import velkor.nn
    # the benchmark's perplexity, text and kernel check, on one small model
    sys.path.insert(0, str(ROOT / "bench"))
    import fp8_models
    from fp8_models import GPL_TEXT as TEXT

    def perplexity(model, ids):
        return fp8_models.perplexity(fp8_models.logits_of(model, ids), ids)

    print(f"== a pretrained model: {MODEL}")
    try:
        import transformers
        tokenizer = transformers.AutoTokenizer.from_pretrained(MODEL)
        bf16 = transformers.AutoModelForCausalLM.from_pretrained(MODEL, dtype=torch.bfloat16)
    except (ImportError, OSError) as error:
        print(f"  skipped: {MODEL} cannot be loaded here ({type(error).__name__}: "
              f"{str(error).splitlines()[0][:160]})")
        return
    device = "cuda" if torch.cuda.is_available() else "cpu"
    bf16 = bf16.to(device).eval()
    ids = tokenizer(TEXT.read_text(), return_tensors="pt").input_ids[:, :TOKENS].to(device)
    fp8 = copy.deepcopy(bf16)
    norms = velkor.nn.replace_layer_norms(fp8)
    swapped = velkor.nn.quantize_linears(fp8)
    print(f"  {norms} LayerNorms to velkor.nn.LayerNorm, {len(swapped)} linear layers to FP8 "
          f"(the output head stays in bf16), on {device}")
    print(f"  perplexity on the first {TOKENS} tokens of {TEXT}: bf16 "
          f"{perplexity(bf16, ids):.2f}, FP8 {perplexity(fp8, ids):.2f}")
    prompt = tokenizer("The GNU General Public License is", return_tensors="pt").to(device)
    for label, model in (("bf16", bf16), ("FP8 ", fp8)):
        with torch.inference_mode():
            out = model.generate(**prompt, max_new_tokens=12, do_sample=False,
                                 pad_token_id=tokenizer.eos_token_id)
        print(f"  {label}: {tokenizer.decode(out[0])!r}")
    if device == "cpu":
        # vornet and the fused LayerNorm-to-FP8 kernel, in the emulator, on the activations
        # every FP8 layer and LayerNorm of the model receives, against the CPU path
        note = fp8_models.kernel_check(fp8, ids.cpu(), ROOT / "build" / "emulated", rows=64)
        print(f"  kernels on the model's activations: {note}")


if __name__ == "__main__":
    import torch
    if not torch.cuda.is_available() and str(ROOT / "build" / "emulated") not in sys.path:
        # without a GPU the emulated build's modules, so that its kernels can run
        sys.path.insert(0, str(ROOT / "build" / "emulated"))
    sys.path.insert(0, str(ROOT / "python"))
    main()

"""The job velkor exists for, on a small pretrained model: EleutherAI/pythia-70m from the
Hugging Face hub (by name, at run time), velkor's LayerNorm and FP8 linear layers swapped in,
bf16 against FP8 perplexity on a short real text and a few greedy tokens; without a GPU, the
emulated build's kernels run on the model's own activations and must give the CPU path's
codes bit for bit.

    .venv/bin/python scripts/demo_model.py     (make demo runs it after the operators)
"""

from __future__ import annotations

import copy
import math
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODEL = "EleutherAI/pythia-70m"
TEXT = pathlib.Path("/usr/share/common-licenses/GPL-3")
TOKENS = 256


def perplexity(torch, model, ids):
    with torch.inference_mode():
        logits = model(input_ids=ids).logits.float()
    return math.exp(torch.nn.functional.cross_entropy(logits[0, :-1], ids[0, 1:]).item())


def kernel_check(torch, model, ids):
    """vornet and the fused LayerNorm-to-FP8 kernel, in the emulator, on the activations
    every FP8 layer and LayerNorm of the model receives, against the CPU path."""
    import hostgpu
    import ostwick
    import vornet

    import velkor
    inputs, norms = [], []
    hooks = [m.register_forward_pre_hook(lambda module, args: inputs.append(args[0].detach()))
             for m in model.modules() if isinstance(m, velkor.nn.Fp8Linear)]
    hooks += [m.register_forward_pre_hook(lambda module, args: norms.append((module, args[0])))
              for m in model.modules() if isinstance(m, torch.nn.LayerNorm)]
    with torch.inference_mode():
        model(input_ids=ids[:, :64])
    for hook in hooks:
        hook.remove()
    hostgpu.reset()
    device = hostgpu.device_tensor
    rows = differ = 0
    for x in inputs:
        x = x.to(torch.bfloat16).reshape(-1, x.shape[-1]).contiguous()
        codes, scales = torch.empty(x.shape, dtype=torch.float8_e4m3fn), torch.empty(len(x))
        vornet.fp8_e4m3fn_rowwise_quant_cuda(device(codes), device(scales), device(x))
        hostgpu.synchronize()
        want_codes, want_scales = velkor._fp8.quantize_rows(x)
        same = (codes.view(torch.uint8) == want_codes.view(torch.uint8)).all(-1) & (
            scales.view(torch.int32) == want_scales.view(torch.int32))
        rows, differ = rows + len(x), differ + int((~same).sum())
    fused_rows = fused_differ = 0
    for norm, x in norms:
        x = x.to(torch.bfloat16).reshape(-1, x.shape[-1]).contiguous()
        w, b = norm.weight.detach().contiguous(), norm.bias.detach().contiguous()
        fused = torch.empty(x.shape, dtype=torch.float8_e4m3fn), torch.empty(len(x))
        normed = torch.empty_like(x)
        pair = torch.empty(x.shape, dtype=torch.float8_e4m3fn), torch.empty(len(x))
        ostwick.layernorm_bias_fp8_rowwise_cuda(device(fused[0]), device(fused[1]), device(x),
                                                device(w), device(b), norm.eps)
        ostwick.layernorm_bias_cuda(device(normed), device(x), device(w), device(b), norm.eps)
        hostgpu.synchronize()
        vornet.fp8_e4m3fn_rowwise_quant_cuda(device(pair[0]), device(pair[1]), device(normed))
        hostgpu.synchronize()
        same = (fused[0].view(torch.uint8) == pair[0].view(torch.uint8)).all(-1) & (
            fused[1].view(torch.int32) == pair[1].view(torch.int32))
        fused_rows, fused_differ = fused_rows + len(x), fused_differ + int((~same).sum())
    print(f"  kernels on the model's activations (emulator): vornet {rows} rows of "
          f"{len(inputs)} FP8 layers, {differ} differ from the CPU path; fused LayerNorm-to-FP8 "
          f"{fused_rows} rows of {len(norms)} LayerNorms, {fused_differ} differ from LayerNorm "
          "then vornet")


def main() -> None:
    import torch

    import velkor
    import velkor.nn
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
          f"{perplexity(torch, bf16, ids):.2f}, FP8 {perplexity(torch, fp8, ids):.2f}")
    prompt = tokenizer("The GNU General Public License is", return_tensors="pt").to(device)
    for label, model in (("bf16", bf16), ("FP8 ", fp8)):
        with torch.inference_mode():
            out = model.generate(**prompt, max_new_tokens=12, do_sample=False,
                                 pad_token_id=tokenizer.eos_token_id)
        print(f"  {label}: {tokenizer.decode(out[0])!r}")
    if device == "cpu":
        try:
            kernel_check(torch, fp8, ids.cpu())
        except ImportError as error:
            print(f"  kernel check skipped: the emulated build is not importable ({error})")


if __name__ == "__main__":
    import torch
    if not torch.cuda.is_available() and str(ROOT / "build" / "emulated") not in sys.path:
        # without a GPU the emulated build's modules, so that its kernels can run
        sys.path.insert(0, str(ROOT / "build" / "emulated"))
    sys.path.insert(0, str(ROOT / "python"))
    main()

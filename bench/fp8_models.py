"""FP8 on real pretrained models: perplexity on a fixed English text that ships with every
Debian machine (GPL_TEXT below), in float32, bf16, velkor FP8 with quantize_linears' defaults
(output head in bf16), FP8 with the head included, a naive per-tensor FP8 (one scale per
weight and one per activation tensor, the defaults' layers), torchao's per-row float8 on the
defaults' layers, and per model the skip list a sensitive model needs. Also top-1 agreement of
the next-token predictions with bf16, greedy tokens that agree with bf16's, and, with the
emulated build, vornet's kernel on every FP8 layer's real activations against the CPU path,
bit for bit.

The models download by name from the Hugging Face hub (cache) at run time; nothing is
committed. Without a GPU everything runs on the CPU path of Fp8Linear (the quantizer's
arithmetic in PyTorch, PyTorch's CPU scaled matmul), whose codes are the kernel's bit for bit.

    .venv/bin/python bench/fp8_models.py [--models EleutherAI/pythia-160m ...] [--tokens 1024]

Figures are printed (a markdown table for docs/fp8.md), never asserted;
tests/ops/test_fp8_models.py asserts the defaults' guarantees on pythia-70m.
"""

from __future__ import annotations

import argparse
import copy
import datetime
import math
import os
import pathlib
import platform
import subprocess
import sys

import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
GPL_TEXT = pathlib.Path("/usr/share/common-licenses/GPL-3")
MODELS = ["EleutherAI/pythia-70m", "EleutherAI/pythia-160m", "EleutherAI/pythia-410m",
          "EleutherAI/gpt-neo-125m", "openai-community/gpt2"]
WINDOW = 512
# layers a model needs in bf16 beyond the defaults: gpt-neo's attention keys
SENSITIVE = {"EleutherAI/gpt-neo-125m": [r"re:.*\.attn\.attention\.k_proj$"]}


def load(name, dtype):
    """The model as users load it: from_pretrained in that dtype, with transformers' default
    attention (sdpa). (model.to(torch.bfloat16) would also round the rotary embeddings' float32
    frequencies, which from_pretrained keeps; the "eager" attention in bf16 costs pythia-160m
    a perplexity of 9.98 against sdpa's 2.43 on this text.)"""
    import transformers
    tokenizer = transformers.AutoTokenizer.from_pretrained(name)
    model = transformers.AutoModelForCausalLM.from_pretrained(name, dtype=dtype)
    return tokenizer, model.eval()


def text_tokens(tokenizer, count):
    ids = tokenizer(GPL_TEXT.read_text(), return_tensors="pt").input_ids[0]
    if ids.numel() < count:
        raise ValueError(f"{GPL_TEXT} has {ids.numel()} tokens, fewer than {count}")
    return ids[:count].view(-1, WINDOW)


def logits_of(model, windows):
    with torch.inference_mode():
        return torch.cat([model(input_ids=w[None]).logits.float() for w in windows])


def perplexity(logits, windows):
    loss = torch.nn.functional.cross_entropy(logits[:, :-1].reshape(-1, logits.shape[-1]),
                                             windows[:, 1:].reshape(-1))
    return math.exp(loss.item())


def greedy(model, prompt, count=16):
    with torch.inference_mode():
        out = model.generate(input_ids=prompt[None], max_new_tokens=count, do_sample=False,
                             min_new_tokens=count, pad_token_id=0)
    return out[0, prompt.numel():]


class NaiveFp8Linear(torch.nn.Module):
    """One FP8 scale for the whole weight and one for the whole activation tensor (computed
    per call), float32 arithmetic on the dequantized values: the per-tensor baseline."""

    def __init__(self, weight, bias):
        super().__init__()
        max_ = torch.finfo(torch.float8_e4m3fn).max
        w = weight.detach().float()
        self.w_scale = (w.abs().amax() / max_).clamp_min(1e-12)
        self.w = (w / self.w_scale).clamp(-max_, max_).to(torch.float8_e4m3fn).float() * \
            self.w_scale
        self.bias = None if bias is None else bias.detach().float()

    def forward(self, x):
        max_ = torch.finfo(torch.float8_e4m3fn).max
        values = x.float()
        scale = (values.abs().amax() / max_).clamp_min(1e-12)
        xq = (values / scale).clamp(-max_, max_).to(torch.float8_e4m3fn).float() * scale
        out = xq @ self.w.t()
        return (out if self.bias is None else out + self.bias).to(x.dtype)


def naive_model(model, layers):
    """A copy with the named layers (the defaults' set) as NaiveFp8Linear."""
    import velkor.nn.linear as linear
    naive = copy.deepcopy(model)
    for name in layers:
        module = naive.get_submodule(name)
        weight, bias = linear._as_linear(module)
        parent, _, child = name.rpartition(".")
        setattr(naive.get_submodule(parent), child, NaiveFp8Linear(weight, bias))
    return naive


def division_probe(quantized, model, layers):
    """The defaults' model with each weight's codes rounded from ``w / scale`` instead of
    ``w * (1 / scale)``: a change of the last bit of some codes, no change of recipe. How far it
    moves the perplexity is the noise any two per-row recipes differ within."""
    import velkor.nn.linear as linear
    probe = copy.deepcopy(quantized)
    for name in layers:
        weight, _ = linear._as_linear(model.get_submodule(name))  # [out, in], Conv1D's too
        source = weight.detach().float()
        layer = probe.get_submodule(name)
        scale = layer.weight_scale
        layer.weight = (source / scale[:, None]).clamp(-448, 448).to(torch.float8_e4m3fn)
    return probe


def torchao_model(model, layers):
    """torchao's per-row float8 dynamic quantization of the same layers, its one hardware check
    (it refuses without a GPU) bypassed so that it runs on the CPU; or the reason it cannot."""
    try:
        import torchao.float8.inference as inference
        import torchao.quantization.quant_api as quant_api
        from torchao.quantization import (Float8DynamicActivationFloat8WeightConfig, PerRow,
                                          quantize_)
    except Exception as error:  # noqa: BLE001 - reported, not hidden
        return None, f"torchao not importable: {type(error).__name__}"
    for module in (inference, quant_api):
        if hasattr(module, "_check_hardware_support"):
            module._check_hardware_support = lambda *args, **kwargs: None
    peer = copy.deepcopy(model)
    wanted = set(layers)
    try:
        quantize_(peer, Float8DynamicActivationFloat8WeightConfig(granularity=PerRow()),
                  filter_fn=lambda module, fqn: fqn in wanted)
    except Exception as error:  # noqa: BLE001
        return None, f"torchao refused: {type(error).__name__}: {str(error).splitlines()[0]}"
    return peer, None


def velkor_model(model, **options):
    import velkor.nn
    quantized = copy.deepcopy(model)
    swapped = velkor.nn.quantize_linears(quantized, **options)
    velkor.nn.replace_layer_norms(quantized)
    return quantized, swapped


def kernel_check(model, windows, emulated_dir, rows=128):
    """vornet in the emulator against the CPU path on every FP8 layer's inputs over the first
    `rows` tokens; and the fused LayerNorm-to-FP8 kernel against LayerNorm then vornet on the
    emulator, on every LayerNorm's inputs. Returns a note."""
    sys.path.insert(0, str(ROOT / "bench"))
    offline = os.environ.get("HF_HUB_OFFLINE")
    from fp8_accuracy import check_kernel_on_captured  # (it sets HF_HUB_OFFLINE: undone)
    if offline is None:
        os.environ.pop("HF_HUB_OFFLINE", None)

    import velkor.nn
    captured, norms = {}, []
    handles = [m.register_forward_pre_hook(
        lambda module, args, name=name: captured.setdefault(name, []).append(
            args[0].detach().clone()))
        for name, m in model.named_modules() if isinstance(m, velkor.nn.Fp8Linear)]
    handles += [m.register_forward_pre_hook(
        lambda module, args: norms.append((module, args[0].detach().clone())))
        for m in model.modules() if isinstance(m, torch.nn.LayerNorm)]
    with torch.inference_mode():
        model(input_ids=windows[0, :rows][None])
    for handle in handles:
        handle.remove()
    result = check_kernel_on_captured(captured, emulated_dir)
    if isinstance(result, str):
        return f"kernel check skipped: {result}"
    checked, elements, mismatched = result
    note = (f"vornet (emulator) vs CPU path on {len(captured)} FP8 layers' real inputs: "
            f"{checked} rows ({elements} values), {mismatched} rows differ")
    return note + "; " + fused_check(norms)


def fused_check(norms):
    import hostgpu
    import ostwick
    import vornet
    differ = total = 0
    for module, x in norms:
        width = x.shape[-1]
        if module.weight is None or width % 8 or width > ostwick.MAX_N:
            continue
        x = x.to(torch.bfloat16).reshape(-1, width).contiguous()
        w, b = (t.detach().to(torch.bfloat16).contiguous() for t in (module.weight, module.bias))
        fused = (torch.empty(x.shape, dtype=torch.float8_e4m3fn), torch.empty(x.shape[0]))
        normed = torch.empty_like(x)
        pair = (torch.empty(x.shape, dtype=torch.float8_e4m3fn), torch.empty(x.shape[0]))
        dev = hostgpu.device_tensor
        ostwick.layernorm_bias_fp8_rowwise_cuda(dev(fused[0]), dev(fused[1]), dev(x), dev(w),
                                                dev(b), module.eps)
        ostwick.layernorm_bias_cuda(dev(normed), dev(x), dev(w), dev(b), module.eps)
        hostgpu.synchronize()
        vornet.fp8_e4m3fn_rowwise_quant_cuda(dev(pair[0]), dev(pair[1]), dev(normed))
        hostgpu.synchronize()
        same = (fused[0].view(torch.uint8) == pair[0].view(torch.uint8)).all(-1) & (
            fused[1].view(torch.int32) == pair[1].view(torch.int32))
        differ += int((~same).sum())
        total += x.shape[0]
    return (f"fused LayerNorm-to-FP8 (emulator) vs LayerNorm then vornet on {len(norms)} "
            f"LayerNorm inputs: {total} rows, {differ} differ")


def measure(name, tokens, emulated_dir):
    tokenizer, full = load(name, torch.float32)
    windows = text_tokens(tokenizer, tokens)
    prompt = windows[0, :32]
    bf16 = load(name, torch.bfloat16)[1]
    reference = logits_of(bf16, windows)
    reference_tokens = greedy(bf16, prompt)
    rows = {"fp32": (perplexity(logits_of(full, windows), windows), None, None)}
    del full
    rows["bf16"] = (perplexity(reference, windows), 1.0, len(reference_tokens))

    def add(label, model):
        logits = logits_of(model, windows)
        top1 = (logits.argmax(-1) == reference.argmax(-1)).float().mean().item()
        same = greedy(model, prompt) == reference_tokens
        agree = int(same.long().cumprod(0).sum())
        rows[label] = (perplexity(logits, windows), top1, agree)

    defaults, swapped = velkor_model(bf16)
    add("velkor FP8, defaults", defaults)
    left = sorted(n for n, m in bf16.named_modules() if n and
                  __import__("velkor.nn.linear").nn.linear._as_linear(m) is not None
                  and n not in swapped)
    notes = [f"{len(swapped)} layers in FP8; left in bf16 by the defaults: {left}"]
    if name in SENSITIVE:
        kept, kept_swapped = velkor_model(bf16, skip=SENSITIVE[name])
        add(f"velkor FP8, skip={SENSITIVE[name]}", kept)
        notes.append(f"skip list {SENSITIVE[name]} leaves {len(swapped) - len(kept_swapped)} "
                     "more layers in bf16")
        del kept
    head, _ = velkor_model(bf16, include_head=True)
    add("velkor FP8, head included", head)
    del head
    add("naive per-tensor FP8 (defaults' layers)", naive_model(bf16, swapped))
    add("rounding probe: weight codes by x / scale", division_probe(defaults, bf16, swapped))
    peer, reason = torchao_model(bf16, swapped)
    if peer is not None:
        try:
            add("torchao per-row FP8 (defaults' layers)", peer)
        except NotImplementedError as error:  # e.g. transformers' Conv1D (addmm)
            notes.append(f"torchao failed to run: {str(error).splitlines()[0][:120]}")
    else:
        notes.append(reason)
    if emulated_dir:
        notes.append(kernel_check(defaults, windows, emulated_dir))
    return rows, notes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", nargs="+", default=MODELS[1:])
    parser.add_argument("--tokens", type=int, default=1024, help="a multiple of 512")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--emulated-dir", default=str(ROOT / "build" / "emulated"),
                        help="'' to skip the kernel check")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    if args.emulated_dir:
        sys.path.insert(0, args.emulated_dir)
    sys.path.insert(0, str(ROOT / "python"))
    import velkor  # noqa: F401  (loads the modules of the build on sys.path)

    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    print(f"{datetime.date.today()}, commit {commit}, {platform.machine()} CPU "
          f"({os.cpu_count()} cores, {args.threads} threads), torch {torch.__version__}; "
          f"text {GPL_TEXT}, first {args.tokens} tokens in windows of {WINDOW}; greedy: "
          "tokens of 16 agreeing with bf16's from the start, prompt = first 32 tokens")
    print()
    print("| model | variant | perplexity | vs bf16 | top-1 vs bf16 | greedy = bf16 |")
    print("|---|---|---:|---:|---:|---:|")
    for name in args.models:
        rows, notes = measure(name, args.tokens, args.emulated_dir)
        base = rows["bf16"][0]
        for label, (ppl, top1, agree) in rows.items():
            change = "" if label in ("fp32", "bf16") else f"{100 * (ppl / base - 1):+.1f} %"
            print(f"| {name} | {label} | {ppl:.3f} | {change} | "
                  f"{'' if top1 is None else f'{top1:.3f}'} | "
                  f"{'' if agree is None else f'{agree}/16'} |")
        for note in notes:
            print(f"<!-- {name}: {note} -->")
        sys.stdout.flush()


if __name__ == "__main__":
    main()

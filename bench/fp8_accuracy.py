"""What FP8 linear layers do to a real model's outputs: tiny Hugging Face transformers models
built from configs (random weights, fixed seed, nothing downloaded), in bf16 and with
velkor.nn.quantize_linears (and replace_layer_norms where the model has LayerNorm), on the same
fixed token sequences. Per architecture: the logits' cosine similarity (mean and worst over
positions), top-1 agreement, and the change in next-token cross-entropy; the same for bf16
against float32 (the precision the model already gives up) and, where torchao installs and
runs here, for its per-row float8 dynamic quantization of the same model.

Without a GPU the models run on the CPU path of Fp8Linear (the quantizer's arithmetic in
PyTorch, PyTorch's CPU scaled matmul). To put the quantization kernel itself under the model's
activations, every Fp8Linear's inputs are captured and, where the emulated build is importable
(--emulated-dir, default build/emulated), the row-wise operator in the emulator must give the
same codes and scales as the CPU path, bit for bit.

    .venv/bin/python bench/fp8_accuracy.py [--device cuda] [--sequences 4] [--length 32]

Figures are printed, never asserted; tests/ops/test_fp8_accuracy.py asserts a bound.
"""

from __future__ import annotations

import argparse
import copy
import os
import pathlib
import sys

os.environ.setdefault("HF_HUB_OFFLINE", "1")

import torch  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
VOCAB = 512
SEED = 0


def configs():
    """Tiny configs of two architectures, every linear layer's sizes multiples of 16."""
    import transformers

    return {
        "llama": transformers.LlamaConfig(
            vocab_size=VOCAB, hidden_size=128, intermediate_size=352, num_hidden_layers=2,
            num_attention_heads=4, num_key_value_heads=2, max_position_embeddings=128,
            tie_word_embeddings=False),
        "opt": transformers.OPTConfig(
            vocab_size=VOCAB, hidden_size=128, ffn_dim=512, num_hidden_layers=2,
            num_attention_heads=4, max_position_embeddings=128, word_embed_proj_dim=128,
            tie_word_embeddings=False),
    }


def build(config):
    """The model for `config` with random weights from a fixed seed, float32, in eval mode."""
    import transformers

    torch.manual_seed(SEED)
    model = transformers.AutoModelForCausalLM.from_config(config, attn_implementation="eager")
    return model.eval()


def token_sequences(sequences, length):
    generator = torch.Generator().manual_seed(SEED + 1)
    return torch.randint(0, VOCAB, (sequences, length), generator=generator)


def logits_of(model, tokens):
    with torch.inference_mode():
        return model(input_ids=tokens).logits.float()


def compare(reference, candidate, tokens):
    """Metrics of candidate logits against reference logits [B, S, V]."""
    cosine = torch.nn.functional.cosine_similarity(reference, candidate, dim=-1)
    top1 = (reference.argmax(-1) == candidate.argmax(-1)).float().mean()

    def cross_entropy(logits):
        return torch.nn.functional.cross_entropy(logits[:, :-1].reshape(-1, VOCAB),
                                                 tokens[:, 1:].reshape(-1))

    return {"cos_mean": cosine.mean().item(), "cos_min": cosine.min().item(),
            "top1": top1.item(),
            "d_ce": (cross_entropy(candidate) - cross_entropy(reference)).item()}


def fp8_model(model):
    """A copy with every eligible linear layer in FP8 and velkor's LayerNorm; the layers
    swapped and their captured inputs."""
    import velkor.nn

    quantized = copy.deepcopy(model)
    swapped = velkor.nn.quantize_linears(quantized)
    velkor.nn.replace_layer_norms(quantized)
    captured = {}
    for name, layer in swapped.items():
        layer.register_forward_pre_hook(
            lambda module, args, name=name: captured.setdefault(name, []).append(
                args[0].detach().clone()))
    return quantized, swapped, captured


def torchao_model(model, device):
    """torchao's per-row float8 dynamic quantization of a copy, or the reason it cannot run."""
    try:
        from torchao.quantization import (Float8DynamicActivationFloat8WeightConfig, PerRow,
                                          quantize_)
    except Exception as error:  # noqa: BLE001 - reported, not hidden
        return None, f"torchao not importable: {type(error).__name__}: {error}"
    quantized = copy.deepcopy(model)
    try:
        quantize_(quantized, Float8DynamicActivationFloat8WeightConfig(granularity=PerRow()))
    except Exception as error:  # noqa: BLE001
        return None, f"torchao refused: {type(error).__name__}: {str(error).splitlines()[0]}"
    return quantized, None


def check_kernel_on_captured(captured, emulated_dir):
    """The row-wise operator in the emulator against the CPU path's codes and scales, on every
    captured Fp8Linear input. Returns (rows, elements, mismatching rows) or the reason it was
    not run."""
    if not (pathlib.Path(emulated_dir) / "hostgpu.pyi").exists() and not any(
            pathlib.Path(emulated_dir).glob("hostgpu*.so")):
        return f"no emulated build in {emulated_dir}"
    sys.path.insert(0, str(emulated_dir))
    try:
        import hostgpu
        import vornet
    except ImportError as error:
        return f"emulated build not importable: {error}"
    import velkor

    hostgpu.reset()
    rows = elements = mismatched = 0
    for inputs in captured.values():
        for x in inputs:
            x = x.to(torch.bfloat16).reshape(-1, x.shape[-1]).contiguous()
            codes = torch.empty(x.shape, dtype=torch.float8_e4m3fn)
            scales = torch.empty(x.shape[0])
            vornet.fp8_e4m3fn_rowwise_quant_cuda(hostgpu.device_tensor(codes),
                                                 hostgpu.device_tensor(scales),
                                                 hostgpu.device_tensor(x))
            hostgpu.synchronize()
            want_codes, want_scales = velkor._fp8.quantize_rows(x)
            same = (codes.view(torch.uint8) == want_codes.view(torch.uint8)).all(-1) & (
                scales.view(torch.int32) == want_scales.view(torch.int32))
            rows += x.shape[0]
            elements += x.numel()
            mismatched += int((~same).sum())
    return rows, elements, mismatched


def measure(name, config, sequences, length, device, with_torchao=True):
    """The rows of the table for one architecture, and the captured Fp8Linear inputs."""
    import velkor  # noqa: F401  (loads the modules of the build on sys.path)

    full = build(config)
    tokens = token_sequences(sequences, length)
    reference32 = logits_of(full.to(device), tokens.to(device)).cpu()
    bf16 = full.to(torch.bfloat16)
    reference = logits_of(bf16, tokens.to(device)).cpu()
    quantized, swapped, captured = fp8_model(bf16)
    candidate = logits_of(quantized, tokens.to(device)).cpu()
    rows = {"bf16 vs fp32": compare(reference32, reference, tokens),
            "velkor fp8 vs bf16": compare(reference, candidate, tokens)}
    notes = [f"{len(swapped)} linear layers in FP8"]
    if with_torchao:
        peer, reason = torchao_model(bf16, device)
        if peer is not None:
            try:
                rows["torchao fp8 vs bf16"] = compare(reference, logits_of(peer, tokens.to(device))
                                                      .cpu(), tokens)
            except Exception as error:  # noqa: BLE001
                reason = f"torchao failed to run: {type(error).__name__}: " \
                         f"{str(error).splitlines()[0][:160]}"
        if reason:
            notes.append(reason)
    return rows, notes, captured


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device", default="cpu")
    parser.add_argument("--sequences", type=int, default=4)
    parser.add_argument("--length", type=int, default=32)
    parser.add_argument("--emulated-dir", default=str(ROOT / "build" / "emulated"))
    parser.add_argument("--no-torchao", action="store_true")
    args = parser.parse_args()
    if args.device == "cpu":
        # the emulated build's modules, so that the captured inputs can go through the kernel
        sys.path.insert(0, args.emulated_dir)
    sys.path.insert(0, str(ROOT / "python"))

    print(f"{args.sequences} sequences of {args.length} random tokens, vocabulary {VOCAB}, "
          f"seed {SEED}, device {args.device}")
    print(f"{'model':6} {'comparison':22} {'cos mean':>9} {'cos min':>9} {'top-1':>7} "
          f"{'d CE':>9}")
    for name, config in configs().items():
        rows, notes, captured = measure(name, config, args.sequences, args.length, args.device,
                                        with_torchao=not args.no_torchao)
        for label, m in rows.items():
            print(f"{name:6} {label:22} {m['cos_mean']:9.5f} {m['cos_min']:9.5f} "
                  f"{m['top1']:7.3f} {m['d_ce']:+9.5f}")
        if args.device == "cpu":
            result = check_kernel_on_captured(captured, args.emulated_dir)
            if isinstance(result, str):
                notes.append(f"kernel check skipped: {result}")
            else:
                checked, elements, mismatched = result
                notes.append(f"kernel in the emulator vs CPU path on the captured inputs: "
                             f"{checked} rows ({elements} values), {mismatched} rows differ")
        for note in notes:
            print(f"{'':6} - {note}")


if __name__ == "__main__":
    main()

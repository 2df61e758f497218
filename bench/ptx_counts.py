"""Dynamic counts of the PTX (counts of the PTX nvcc makes, interpreted by the emulator, not of the
SASS ptxas makes from it): per kernel, for one large shape, the instructions executed by class,
the global bytes loaded and stored, the 32-byte sectors each warp-level global access
touched (coalescing), and the dependent global round trips of its threads. Needs `make
emulated` (build/emulated and build/ptx).

    .venv/bin/python bench/ptx_counts.py [--arch 90a] [--json build/ptx/counts.json]

The JSON keeps the figures for other tools.
"""

import argparse
import json
import pathlib
import sys

import torch

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "build" / "emulated"))
import hostgpu  # noqa: E402
import ostwick  # noqa: E402
import sarvic  # noqa: E402
import vornet  # noqa: E402

CLASSES = ("memory", "arithmetic", "conversion", "special_function", "control", "synchronisation")


def device(t):
    return hostgpu.device_tensor(t)


def vornet_case(M, K, multiprocessors):
    def run():
        hostgpu.set_multiprocessors(multiprocessors)
        x = (torch.randn(M, K, generator=torch.Generator().manual_seed(0)) * 4).to(torch.bfloat16)
        vornet.fp8_e4m3fn_rowwise_quant_cuda(device(torch.empty(M, K, dtype=torch.uint8)),
                                             device(torch.empty(M)), device(x))
    return f"vornet {M}x{K}", run


def ostwick_case(M, N, reload=False):
    def run():
        g = torch.Generator().manual_seed(1)
        x, w, b = (torch.randn(*shape, generator=g).to(torch.bfloat16) for shape in ((M, N), (N,), (N,)))
        function = ostwick.layernorm_bias_reload_cuda if reload else ostwick.layernorm_bias_cuda
        function(device(torch.empty(M, N, dtype=torch.bfloat16)), device(x), device(w), device(b), 1e-5)
    return f"ostwick {M}x{N}{' reload' if reload else ''}", run


def sarvic_case(tokens, H, D):
    def run():
        g = torch.Generator().manual_seed(2)
        qkv = torch.randn(1, tokens, 3 * H * D, generator=g).to(torch.bfloat16)
        tok = torch.randn(1, tokens, 2 * H, generator=g).to(torch.bfloat16)
        table = torch.randn(16, H, generator=g).to(torch.bfloat16)
        positions = torch.randint(0, 16, (1, tokens), generator=g)
        sarvic.sarvic_apply_cuda(device(qkv), device(tok), device(table), device(positions))
    return f"sarvic {tokens} tok {H}x{D}", run


# One large shape per kernel.
CASES = [
    vornet_case(1024, 4096, 132), vornet_case(2048, 4096, 1),
    ostwick_case(16, 4096), ostwick_case(256, 1152), ostwick_case(256, 1152, reload=True),
    ostwick_case(256, 2048), ostwick_case(256, 2048, reload=True), ostwick_case(256, 1024),
    ostwick_case(256, 2560), ostwick_case(256, 4096),
    sarvic_case(256, 32, 128), sarvic_case(256, 32, 80), sarvic_case(64, 32, 80),
]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--arch", default="90a", choices=["89", "90a"])
    parser.add_argument("--json", default=str(ROOT / "build" / "ptx" / "counts.json"))
    options = parser.parse_args(argv)
    rows = []
    for label, run in CASES:
        hostgpu.reset(execute="ptx", ptx_arch=options.arch)
        run()
        hostgpu.synchronize()
        [entry] = hostgpu.launches()
        rows.append(dict(label=label, kernel=entry["kernel"], grid=entry["grid"], block=entry["block"],
                         arch=options.arch, **entry["ptx_counts"]))
    print(f"PTX DYNAMIC COUNTS (compute_{options.arch}; counts of the PTX, not of the SASS)")
    print(f"  {'launch':22} {'kernel':52} " + " ".join(f"{c[:8]:>11}" for c in CLASSES) +
          f" {'load MB':>8} {'store MB':>8} {'requests':>9} {'sectors':>10} {'sect/req':>8} {'B/sect':>6} {'instr/B':>8}"
          f" {'rounds':>6} {'mean':>6}")
    for r in rows:
        moved = r["global_load_bytes"] + r["global_store_bytes"]
        instructions = sum(r[c] for c in CLASSES)
        print(f"  {r['label']:22} {r['kernel']:52} " + " ".join(f"{r[c]:11d}" for c in CLASSES) +
              f" {r['global_load_bytes'] / 1e6:8.2f} {r['global_store_bytes'] / 1e6:8.2f}"
              f" {r['global_requests']:9d} {r['global_sectors']:10d}"
              f" {r['global_sectors'] / max(1, r['global_requests']):8.2f}"
              f" {moved / max(1, r['global_sectors']):6.1f} {instructions / max(1, moved):8.2f}"
              f" {r['global_rounds_max']:6d} {r['global_rounds_mean']:6.2f}")
    print("\n  Instructions are thread instructions executed (guard true). sect/req: 32-byte sectors per "
          "warp-level global load or store (4 when 32 lanes read 4 consecutive bytes each, 16 when they read 16); "
          "B/sect: bytes moved per sector touched (32 when every byte of every sector is used once; "
          "more where lanes read the same bytes); instr/B: thread instructions per global byte moved; "
          "rounds: the most dependent global round trips a thread made (loads issued together share "
          "one), mean: their mean over the launch's threads.")
    pathlib.Path(options.json).write_text(json.dumps(rows, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())

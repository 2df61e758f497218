"""The decode path's launches as the dispatch makes them, each with its budget of dependent
global rounds (counted on the SASS by bench/sass_rounds.py) and the bytes a thread must have in
flight in its first round: its whole share of what the row reads before the first reduction.
test_device_code.py holds every architecture built to them."""

import dataclasses
import math

LN_WARP_ROWS = 32  # LayerNorm: at most this many rows take the warp kernels
FP8_BLOCK_THREADS = 256
FP8_WARP_KEPT = (32, 64, 128)
FP8_BLOCK_KEPT = (16, 64, 128)
SARVIC_THREADS = 256


@dataclasses.dataclass(frozen=True)
class DecodeLaunch:
    module: str
    kernel: str  # as the launch log names it
    shape: str  # for messages
    grid: tuple
    block: tuple
    params: tuple  # bench/sass_rounds.py parameter kinds and values
    budget: int  # the most dependent global rounds any thread may take
    first_round_bytes: int  # what each sampled thread requests in its first round, at least
    # why the kernel is over its budget today, where it is (the check then expects it to fail)
    over_budget: str = ""


def _ln_params(fp8, size):
    outs = [("ptr", None), ("ptr", None)] if fp8 else [("ptr", None)]
    return tuple(outs + [("ptr", None)] * 3 + [("i32", size), ("f32", 1e-5)])


def _kept(choices, K, threads, vec):
    return next((k for k in choices if k >= vec and K <= threads * k), choices[-1])


def layernorm_launches():
    for output in ("bf16", "fp8_rowwise"):
        fp8 = output == "fp8_rowwise"
        # up to 32 rows: a warp a row, which copies its share of x, weight and bias at once
        for n in (1024, 2048, 4096, 8192):
            yield DecodeLaunch("ostwick", f"layernorm_bias_{output}_vec8_warp_kernel<32>",
                               f"M=1..32 N={n}", (LN_WARP_ROWS,), (32,), _ln_params(fp8, n),
                               2, 3 * 2 * n // 32)
        # more rows: four rows a block at N = 1152 and 2048, else a block a row
        for n in (1152, 2048):
            yield DecodeLaunch("ostwick", f"layernorm_bias_{output}_vec8_rows4_kernel<{n}>",
                               f"M=64 N={n}", (16,), (128,), _ln_params(fp8, 64), 3,
                               16 * (n // 8 // 32))
        for threads, widths in ((128, (768, 1024, 1536)), (256, (2560, 3072)),
                                (512, (4096, 6144, 8192))):
            for n in widths:
                yield DecodeLaunch("ostwick", f"layernorm_bias_{output}_vec8_kernel<{threads}>",
                                   f"M=64 N={n}", (64,), (threads,), _ln_params(fp8, n), 3,
                                   3 * 16 * (n // 8 // threads))


def vornet_launches():
    params = lambda K, M: (("ptr", None), ("ptr", None), ("ptr", None), ("i64", K), ("i64", M))
    for vec in (16, 8, 4):
        for K in (1024, 2048, 4096):
            kept = _kept(FP8_WARP_KEPT, K, 32, vec)
            yield DecodeLaunch("vornet", f"fp8_e4m3fn_rowwise_quant_warp_kernel<8, {vec}, {kept}>",
                               f"M=1024 K={K}", (128,), (256,), params(K, 1024), 1, 2 * K // 32)
        # few rows (decode), and rows longer than a warp keeps: a block of 256 a row
        for K in (4096, 8192, 16384, 32768):
            kept = _kept(FP8_BLOCK_KEPT, K, FP8_BLOCK_THREADS, vec)
            yield DecodeLaunch("vornet", f"fp8_e4m3fn_rowwise_quant_small_batch_kernel<{vec}, {kept}>",
                               f"M=4 K={K}", (4,), (256,), params(K, 4), 1 if K <= 16384 else 2,
                               2 * K // FP8_BLOCK_THREADS)


def sarvic_launches():
    heads = 32
    for dtype in ("fp16", "bf16"):
        for variant, heads_per_block, lanes in (("_vec16", 32, 8), ("_halfwarp", 16, 16),
                                                 ("", 8, 32)):
            for head_dim in (64, 128):
                if variant == "_vec16" and head_dim % 64:
                    continue
                C = 3 * heads * head_dim
                params = (("ptr", None),) * 4 + (("i64", C), ("i64", heads), ("i64", head_dim),
                                                 ("i64", 4096))
                # position (8 bytes), both gates (2 each), the lane's Q and V elements
                share = 8 + 2 * 2 + 2 * 2 * head_dim // lanes
                yield DecodeLaunch("sarvic", f"sarvic_apply_{dtype}{variant}_kernel",
                                   f"tokens=4 H={heads} D={head_dim}",
                                   (4, heads // heads_per_block), (SARVIC_THREADS,), params, 2, share)


def decode_launches():
    return [*layernorm_launches(), *vornet_launches(), *sarvic_launches()]

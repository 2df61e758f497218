"""brantle: what the plan cache saves on the host, and (on a GPU) the fused call against
PyTorch's unfused ways of computing out = x · wᵀ + b + residual.

Host cost (emulated build, or the device build on a GPU): tiny problems (m = n = k = 8) so that
the matmul itself costs next to nothing; a hit repeats one call; a bias at a new address for
every call (as a graph that re-makes its bias does) is a hit too; a miss gives every call
another batch size, which is what every call would cost without the cache (four layouts, a
preference and a heuristic query). Every call describes its own matmul (one descriptor). In the
emulator the stand-in's matmul arithmetic is timed alone and taken off; what remains is the
binding, the checks, the handle and workspace lookup, the plan lookup (or build) and the
stand-ins' bookkeeping.

Device memory after calls on 32 streams (PyTorch's stream pool holds 32 per priority and
device): what brantle holds itself, and the cuBLASLt workspaces of those streams, which are
PyTorch's own (shared with its matmuls on the same streams, released with its allocator). In the
emulator from the call counters and the workspace model; on a GPU from cudaMemGetInfo against
PyTorch's reserved memory.

GPU time (device build): decoder-sized shapes, CUDA events, against torch.addmm(b, x, wᵀ)
followed by add_(residual), and against F.linear(x, w, b) + residual.

    .venv/bin/python bench/brantle_bench.py [--backend emulated|cuda] [--calls N]
"""

import argparse
import ctypes
import pathlib
import sys
import time

import torch

from measure import cuda_seconds

ROOT = pathlib.Path(__file__).resolve().parents[1]

# (label, M, in_dim, out_dim): decode steps and prefills of 4096-wide decoders
GPU_SHAPES = [
    ("decode 1 token, o_proj 4096", 1, 4096, 4096),
    ("decode 32 tokens, o_proj 4096", 32, 4096, 4096),
    ("decode 32 tokens, down 11008->4096", 32, 11008, 4096),
    ("prefill 512, o_proj 4096", 512, 4096, 4096),
    ("prefill 2048, down 11008->4096", 2048, 11008, 4096),
    ("prefill 4096, o_proj 8192", 4096, 8192, 8192),
]


def seconds_per_call(function, calls, rounds=5):
    """The best of `rounds` rounds (the machine is shared); `function` is called
    rounds * calls + 1 times."""
    function()
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            function()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


# ---- host cost ----------------------------------------------------------------------------------


class Backend:
    def __init__(self, name):
        self.name = name
        if name == "emulated":
            sys.path.insert(0, str(ROOT / "build" / "emulated"))
            import hostgpu

            self.hostgpu = hostgpu
            hostgpu.reset()
        import brantle

        self.fused = brantle.fused_linear_bias_residual_cuda

    def put(self, t):
        if self.name == "emulated":
            return self.hostgpu.device_tensor(t)
        return t.cuda()

    def synchronize(self):
        if self.name == "cuda":
            torch.cuda.synchronize()


def standin_matmul_seconds(backend, size, calls):
    """The arithmetic of one size^3 matmul in the emulator's cublasLtMatmul: a call through
    ctypes with a plan made once, less the same call refused before any work."""
    lib = ctypes.CDLL(str(pathlib.Path(backend.hostgpu.__file__).parent / "libhostgpu.so"))
    P = ctypes.c_void_p
    handle, desc, pref = P(), P(), P()
    layouts = [P() for _ in range(4)]
    assert lib.cublasLtCreate(ctypes.byref(handle)) == 0
    assert lib.cublasLtMatmulDescCreate(ctypes.byref(desc), 68, 0) == 0
    bias = torch.zeros(size, dtype=torch.bfloat16)
    epilogue, bias_pointer = ctypes.c_int32(4), P(bias.data_ptr())
    assert lib.cublasLtMatmulDescSetAttribute(desc, 7, ctypes.byref(epilogue), 4) == 0
    assert lib.cublasLtMatmulDescSetAttribute(desc, 8, ctypes.byref(bias_pointer), 8) == 0
    for layout in layouts:
        assert lib.cublasLtMatrixLayoutCreate(ctypes.byref(layout), 14, size, size, size) == 0
    assert lib.cublasLtMatmulPreferenceCreate(ctypes.byref(pref)) == 0
    workspace = torch.zeros(1 << 20, dtype=torch.uint8)
    limit = ctypes.c_uint64(workspace.numel())
    assert lib.cublasLtMatmulPreferenceSetAttribute(pref, 1, ctypes.byref(limit), 8) == 0
    result = (ctypes.c_uint64 * 16)()  # cublasLtMatmulHeuristicResult_t fits in 128 bytes
    returned = ctypes.c_int(0)
    assert lib.cublasLtMatmulAlgoGetHeuristic(handle, desc, *layouts, pref, 1, result,
                                              ctypes.byref(returned)) == 0
    matrices = [torch.zeros(size, size, dtype=torch.bfloat16) for _ in range(4)]
    alpha = beta = ctypes.c_float(1.0)
    arguments = [handle, desc, ctypes.byref(alpha)]
    for matrix, layout in zip(matrices[:2], layouts[:2]):
        arguments += [P(matrix.data_ptr()), layout]
    arguments += [ctypes.byref(beta)]
    for matrix, layout in zip(matrices[2:], layouts[2:]):
        arguments += [P(matrix.data_ptr()), layout]
    arguments += [result, P(workspace.data_ptr()), ctypes.c_size_t(workspace.numel()), None]
    lib.cublasLtMatmul.argtypes = [P] * 14 + [ctypes.c_size_t, P]
    full = seconds_per_call(lambda: lib.cublasLtMatmul(*arguments), calls)
    # the same call refused at once (no alpha): what ctypes and the call counter cost
    refused = list(arguments)
    refused[2] = None
    early = seconds_per_call(lambda: lib.cublasLtMatmul(*refused), calls)
    return full - early


def host_cost(backend, calls):
    size = 8
    x, w, residual, out = (backend.put(torch.randn(size, size).bfloat16()) for _ in range(4))
    bias = backend.put(torch.randn(size).bfloat16())
    hit = seconds_per_call(lambda: backend.fused(out, x, w, bias, residual), calls)
    backend.synchronize()

    # a bias at a new address for every call; keep them alive so that no address comes back
    biases = [backend.put(torch.randn(size).bfloat16()) for _ in range(5 * calls + 1)]
    it = iter(biases)
    new_bias = seconds_per_call(lambda: backend.fused(out, x, w, next(it), residual), calls)
    backend.synchronize()

    # another batch size for every call: the first rows of larger tensors
    rows = 5 * calls + 1
    tall = [torch.randn(rows, size).bfloat16() for _ in range(3)]
    batches = iter(range(1, rows + 1))

    def another_batch():
        m = next(batches)
        backend.fused(*(backend.put(t[:m]) for t in tall[:2]), w, bias, backend.put(tall[2][:m]))

    put_only = seconds_per_call(lambda: [backend.put(t[:1]) for t in tall], calls)
    miss = seconds_per_call(another_batch, calls) - put_only
    backend.synchronize()

    print(f"host cost per call, {backend.name} build, m = n = k = {size} (bf16), {calls} calls")
    if backend.name == "emulated":
        matmul = standin_matmul_seconds(backend, size, calls)
        print(f"  the stand-in's matmul itself              {matmul * 1e6:8.2f} us")
        print(f"  cache hit                                 {hit * 1e6:8.2f} us"
              f"   without the matmul {(hit - matmul) * 1e6:8.2f} us")
        print(f"  new bias address every call (a hit)       {new_bias * 1e6:8.2f} us"
              f"   without the matmul {(new_bias - matmul) * 1e6:8.2f} us")
        print(f"  miss (no cache: new plan every call)      {miss * 1e6:8.2f} us"
              f"   without the matmul {(miss - matmul) * 1e6:8.2f} us")
        print(f"  miss / hit, matmul taken off              {(miss - matmul) / (hit - matmul):8.1f} x")
        print("  (the stand-ins' heuristic is a few lines; the real library's query costs far more,")
        print("   so on a GPU a miss is dearer still: run with --backend cuda there)")
    else:
        print(f"  cache hit                                 {hit * 1e6:8.2f} us")
        print(f"  new bias address every call (a hit)       {new_bias * 1e6:8.2f} us")
        print(f"  miss (no cache: new plan every call)      {miss * 1e6:8.2f} us")
        print(f"  miss / hit                                {miss / hit:8.1f} x")
    print()


# ---- memory held after calls on many streams -----------------------------------------------------

STREAMS = 32
MiB = 1 << 20


def memory_on_streams(backend):
    size = 64
    x, w, residual, out = (backend.put(torch.randn(size, size).bfloat16()) for _ in range(4))
    bias = backend.put(torch.randn(size).bfloat16())
    print(f"device memory after calls on {STREAMS} streams, {backend.name} build")
    if backend.name == "emulated":
        hostgpu = backend.hostgpu
        held_before = hostgpu.allocated_bytes()
        workspaces_before = set(hostgpu.blas_lt_workspaces())
        for stream in range(1, STREAMS + 1):
            hostgpu.set_current_stream(stream)
            backend.fused(out, x, w, bias, residual)
        hostgpu.set_current_stream(0)
        held = hostgpu.allocated_bytes() - held_before
        made = len(set(hostgpu.blas_lt_workspaces()) - workspaces_before)
        workspace_mib = hostgpu.BLAS_LT_WORKSPACE_BYTES / MiB
        print(f"  held by brantle itself (runtime cudaMalloc) {held / MiB:6.1f} MiB")
        print(f"  PyTorch's cuBLASLt workspaces (model)     {made:8d} x {workspace_mib:.0f} MiB"
              f" = {made * workspace_mib:.0f} MiB")
        print(f"  (before: brantle's own 128 MiB per stream, {STREAMS * 128 / 1024:.0f} GiB)")
    else:
        streams = [torch.cuda.Stream() for _ in range(STREAMS)]
        backend.fused(out, x, w, bias, residual)  # handles and the default stream's workspace
        torch.cuda.synchronize()
        free_before, reserved_before = torch.cuda.mem_get_info()[0], torch.cuda.memory_reserved()
        for stream in streams:
            with torch.cuda.stream(stream):
                backend.fused(out, x, w, bias, residual)
        torch.cuda.synchronize()
        free_after, reserved_after = torch.cuda.mem_get_info()[0], torch.cuda.memory_reserved()
        pytorch = reserved_after - reserved_before
        outside = (free_before - free_after) - pytorch
        print(f"  PyTorch's reserved memory grew by         {pytorch / MiB:8.1f} MiB"
              f"   (its cuBLASLt workspace is {workspace_size_text()})")
        print(f"  device memory outside PyTorch's pool      {outside / MiB:8.1f} MiB"
              "   (brantle's own, plus cuBLASLt's handle)")
    print()


def workspace_size_text():
    import os

    kib = os.environ.get("CUBLASLT_WORKSPACE_SIZE")
    return f"{kib} KiB from CUBLASLT_WORKSPACE_SIZE" if kib else "PyTorch's default size"


# ---- GPU time -------------------------------------------------------------------------------------


def gpu_time(backend, repeats):
    print("GPU time per call (CUDA events), microseconds; TFLOP/s of the fused call")
    header = f"  {'shape':36} {'dtype':5} {'fused':>9} {'addmm+add_':>11} {'linear+add':>11} {'TFLOP/s':>8}"
    print(header)
    for label, m, k, n in GPU_SHAPES:
        for dtype in (torch.bfloat16, torch.float16):
            x = torch.randn(m, k, device="cuda", dtype=dtype)
            w = torch.randn(n, k, device="cuda", dtype=dtype) / k**0.5
            b = torch.randn(n, device="cuda", dtype=dtype)
            residual = torch.randn(m, n, device="cuda", dtype=dtype)
            out = torch.empty(m, n, device="cuda", dtype=dtype)

            def addmm():
                torch.addmm(b, x, w.t(), out=out)
                out.add_(residual)

            fused = cuda_seconds(lambda: backend.fused(out, x, w, b, residual), repeats)
            unfused = cuda_seconds(addmm, repeats)
            linear = cuda_seconds(lambda: torch.nn.functional.linear(x, w, b) + residual, repeats)
            tflops = 2.0 * m * n * k / fused / 1e12
            name = "bf16" if dtype == torch.bfloat16 else "fp16"
            print(f"  {label:36} {name:5} {fused * 1e6:9.1f} {unfused * 1e6:11.1f} "
                  f"{linear * 1e6:11.1f} {tflops:8.1f}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--backend", choices=["emulated", "cuda"],
                        default="cuda" if torch.cuda.is_available() else "emulated")
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=50)
    args = parser.parse_args()
    backend = Backend(args.backend)
    host_cost(backend, args.calls)
    memory_on_streams(backend)
    if args.backend == "cuda":
        gpu_time(backend, args.repeats)
    else:
        print("GPU time: needs a GPU and the device build (--backend cuda)")


if __name__ == "__main__":
    main()

"""brantle: out = x · wᵀ + b + residual against a float32-accumulation model (bit for bit in the
emulator) and a float64 reference (within rounding on any backend); the plan cache seen through
the heuristic's queries and the balance of cuBLASLt objects created and destroyed; PyTorch's
handles and per-stream workspaces (as the emulator models them); the column-order fallback for
the weight; every failure of the matmul layer and the state it leaves, and no runtime error
left behind for other operators; operands that start 16 bytes into their storage; the host
function called from several native threads; the emulator's cuBLASLt stand-ins themselves.
Stream capture is in test_capture.py.

brantle's plan cache and the handles live for the whole process and hostgpu.reset() does not
clear them, so these tests compare counter deltas and use inner dimensions no other test uses
when they need a plan that is not cached yet."""

import collections
import ctypes
import itertools
import pathlib

import numpy as np
import pytest
import torch
from hypothesis import given
from hypothesis import strategies as st

import brantle
from support import fixture_settings

fused = brantle.fused_linear_bias_residual_cuda

CUDA_R_16F, CUDA_R_16BF = 2, 14
DTYPE_CODE = {torch.float16: CUDA_R_16F, torch.bfloat16: CUDA_R_16BF}
DTYPES = [torch.bfloat16, torch.float16]
SENTINEL = 0xA5  # bytes around every output, to catch stray writes
SLACK = 512

# inner dimensions nobody else uses: a problem with one of them is not in the plan cache yet
_fresh = itertools.count(300)


def fresh_k():
    return next(_fresh)


# ---- placing tensors -----------------------------------------------------------------------------


class Placed:
    """`values` on the backend's device, starting `offset` bytes past a 256-byte boundary inside
    a larger buffer of sentinel bytes, so that alignment is known and stray writes show."""

    def __init__(self, gpu, values, device=0, offset=0):
        self.gpu = gpu
        self.nbytes = values.numel() * values.element_size()
        self.raw = torch.full((self.nbytes + SLACK,), SENTINEL, dtype=torch.uint8)
        self.raw_dev = gpu.put(self.raw, device)
        self.start = (-self.raw_dev.data_ptr()) % 256 + offset
        self.host = self.view(self.raw, values)
        self.host.copy_(values)
        if not gpu.emulated:
            self.raw_dev.copy_(self.raw.to(self.raw_dev.device))
        self.dev = self.view(self.raw_dev, values)

    def view(self, raw, like):
        flat = raw.as_strided((self.nbytes,), (1,), self.start).view(like.dtype)
        strides = tuple(int(np.prod(like.shape[i + 1 :])) for i in range(like.dim()))
        return flat.as_strided(tuple(like.shape), strides, flat.storage_offset())

    def read(self):
        """The whole buffer after the work has finished; (the values, the bytes around them)."""
        raw = self.gpu.get(self.raw_dev, self.raw)
        values = self.view(raw, self.host).clone()
        around = torch.cat([raw[: self.start], raw[self.start + self.nbytes :]])
        return values, around


def random_values(rng, shape, dtype):
    return torch.from_numpy(rng.standard_normal(shape).astype(np.float32)).to(dtype)


class Problem:
    """The five tensors of one call, with known alignment on one device."""

    def __init__(self, gpu, m, k, n, dtype=torch.bfloat16, device=0, seed=0, alias=False,
                 offsets=None, bias=None):
        offsets = offsets or {}
        rng = np.random.default_rng(seed)
        self.gpu, self.dtype, self.device = gpu, dtype, device
        self.x = Placed(gpu, random_values(rng, (m, k), dtype), device, offsets.get("x", 0))
        self.w = Placed(gpu, random_values(rng, (n, k), dtype), device, offsets.get("w", 0))
        self.b = bias or Placed(gpu, random_values(rng, (n,), dtype), device, offsets.get("b", 0))
        self.residual = Placed(gpu, random_values(rng, (m, n), dtype), device,
                               offsets.get("residual", 0))
        if alias:
            self.out = self.residual
        else:
            garbage = torch.full((m, n), float("nan"), dtype=dtype)
            self.out = Placed(gpu, garbage, device, offsets.get("out", 0))
        self.inputs = [t.host.clone() for t in (self.x, self.w, self.b, self.residual)]

    def arguments(self):
        return self.out.dev, self.x.dev, self.w.dev, self.b.dev, self.residual.dev

    def __call__(self):
        assert fused(*self.arguments()) is None

    def check(self):
        """out holds the result, bit for bit with the model in the emulator; nothing around
        out, and none of the inputs, changed."""
        values, around = self.out.read()
        assert torch.all(around == SENTINEL), "bytes around out were written"
        x, w, b, residual = self.inputs
        assert_close_to_exact(values, x, w, b, residual)
        if self.gpu.emulated:
            want = model(x, w, b, residual)
            assert same_bits(values, want), (values, want)
        for placed, before in zip((self.x, self.w, self.b), self.inputs):
            assert same_bits(placed.read()[0], before)


# ---- references ----------------------------------------------------------------------------------


def model(x, w, b, residual, alpha=1.0, beta=1.0):
    """The emulator's arithmetic: products of 16-bit values are exact in float32; each element
    sums them in float32 in order of the inner index, is scaled by alpha, gets beta times the
    residual element (unless beta is 0), then the bias, rounding to float32 each time, and is
    rounded to nearest even into x's type."""
    xf, wf = x.float().numpy(), w.float().numpy()
    acc = np.zeros((x.shape[0], w.shape[0]), np.float32)
    for l in range(x.shape[1]):
        acc = acc + np.outer(xf[:, l], wf[:, l])
    t = np.float32(alpha) * acc
    if beta != 0:
        t = t + np.float32(beta) * residual.float().numpy()
    t = t + b.float().numpy()[None, :]
    return torch.from_numpy(t).to(x.dtype)


def same_bits(a, b):
    return torch.equal(a.contiguous().view(torch.int16), b.contiguous().view(torch.int16))


MANTISSA_BITS = {torch.bfloat16: 7, torch.float16: 10}
MIN_EXPONENT = {torch.bfloat16: -126, torch.float16: -14}


def ulp(values, dtype):
    exponent = np.floor(np.log2(np.maximum(np.abs(values), 1e-300)))
    return np.exp2(np.maximum(exponent, MIN_EXPONENT[dtype]) - MANTISSA_BITS[dtype])


def assert_close_to_exact(out, x, w, b, residual):
    """Within one unit in the last place of the output type of the float64 result, plus what
    float32 sums of the products may lose."""
    x64, w64, b64, r64 = (t.double().numpy() for t in (x, w, b, residual))
    exact = x64 @ w64.T + b64[None, :] + r64
    magnitude = np.abs(x64) @ np.abs(w64).T + np.abs(b64)[None, :] + np.abs(r64)
    got = out.double().numpy()
    rounding = ulp(np.maximum(np.abs(exact), np.abs(got)), out.dtype)
    bound = rounding + (x.shape[1] + 2) * 2.0**-24 * magnitude
    assert np.all(np.abs(got - exact) <= bound), np.max(np.abs(got - exact) - bound)


# ---- results -------------------------------------------------------------------------------------


@pytest.mark.thread_sanitizer
@fixture_settings
@given(
    m=st.integers(1, 6),
    k=st.integers(1, 40),
    n=st.integers(1, 24),
    dtype=st.sampled_from(DTYPES),
    alias=st.booleans(),
    device=st.sampled_from([0, 1]),
    seed=st.integers(0, 2**32 - 1),
)
def test_random_problems_match_the_references(gpu, m, k, n, dtype, alias, device, seed):
    if device >= gpu.device_count():
        device = 0
    problem = Problem(gpu, m, k, n, dtype, device, seed, alias=alias)
    problem()
    problem.check()


def test_sums_beyond_float16_round_to_nearest_even(gpu):
    """65504 + 15 rounds down to the largest float16; 65504 + 16 lies halfway and goes to
    infinity (even); the float32 sums themselves are exact."""
    problem = Problem(gpu, 3, 2, 1, torch.float16)
    values = {
        problem.x: torch.tensor([[65504.0, 15.0], [65504.0, 16.0], [-65504.0, -16.0]]),
        problem.w: torch.ones(1, 2),
        problem.b: torch.zeros(1),
        problem.residual: torch.zeros(3, 1),
    }
    for placed, value in values.items():
        placed.host.copy_(value.to(torch.float16))
        if not gpu.emulated:
            placed.raw_dev.copy_(placed.raw.to(placed.raw_dev.device))
    problem()
    got, _ = problem.out.read()
    assert got.float().flatten().tolist() == [65504.0, float("inf"), float("-inf")]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("operand", ["x", "w", "b", "residual", "out"])
def test_operands_16_bytes_into_their_storage(gpu, dtype, operand):
    problem = Problem(gpu, 3, 24, 16, dtype, offsets={operand: 16})
    problem()
    problem.check()


@pytest.mark.parametrize("m, n", [(0, 4), (3, 0), (0, 0)], ids=["M0", "out_dim0", "both0"])
@pytest.mark.parametrize("device", [0, 1])
def test_empty_out_returns_after_the_checks(gpu, device, m, n):
    """Nothing to write: no device switch, no runtime or cuBLASLt call, no plan. With out_dim = 0
    the empty bias has no data address, which the call never needs."""
    if device >= gpu.device_count():
        pytest.skip("needs a second device")
    bias = Bare(torch.zeros(0, dtype=torch.bfloat16), gpu, device) if n == 0 else None
    problem = Problem(gpu, m, 8, n, device=device, bias=bias)
    before = gpu.hostgpu.counters() if gpu.emulated else None
    problem()
    if gpu.emulated:
        assert gpu.hostgpu.counters() == before
    _, around = problem.out.read()
    assert torch.all(around == SENTINEL)


def test_in_dim_zero_gives_bias_plus_residual(gpu):
    problem = Problem(gpu, 3, 0, 5)
    problem()
    problem.check()


# ---- device and stream ---------------------------------------------------------------------------


@pytest.mark.parametrize("current, device, stream", [(0, 1, 5), (1, 0, 3), (0, 0, 0)])
def test_matmul_runs_on_the_current_stream_of_x_device(gpu, emulated, current, device, stream):
    problem = Problem(gpu, 2, 8, 4, device=device)
    emulated.set_current_stream(stream, device)
    emulated.set_current_device(current)
    emulated.clear_launches()
    problem()
    assert emulated.current_device() == current
    (launch,) = emulated.launches()
    where = (launch["kernel"], launch["device"], launch["stream"])
    assert where == ("cublasLtMatmul", device, stream)
    problem.check()


# ---- plan cache and handles ----------------------------------------------------------------------

# cuBLASLt objects that brantle creates and destroys; a plan keeps four layouts until exit
OBJECTS = {
    "handles": ("cublasLtCreate", "cublasLtDestroy"),
    "descriptors": ("cublasLtMatmulDescCreate", "cublasLtMatmulDescDestroy"),
    "layouts": ("cublasLtMatrixLayoutCreate", "cublasLtMatrixLayoutDestroy"),
    "preferences": ("cublasLtMatmulPreferenceCreate", "cublasLtMatmulPreferenceDestroy"),
}


class Calls:
    """What the module did with cuBLASLt since the last `take`: heuristic queries (plan cache
    misses), matmuls, and how many objects of each kind it created and did not destroy."""

    def __init__(self, hostgpu):
        self.hostgpu = hostgpu
        self.before = hostgpu.counters()

    def take(self):
        now = self.hostgpu.counters()
        delta = {n: now.get(n, 0) - self.before.get(n, 0) for n in set(now) | set(self.before)}
        self.before = now
        kept = {kind: delta.get(create, 0) - delta.get(destroy, 0)
                for kind, (create, destroy) in OBJECTS.items()}
        return dict(heuristics=delta.get("cublasLtMatmulAlgoGetHeuristic", 0),
                    matmuls=delta.get("cublasLtMatmul", 0),
                    handles_destroyed=delta.get("cublasLtDestroy", 0),
                    **{kind: count for kind, count in kept.items() if kind != "handles"})


def calls(heuristics, matmuls=1, layouts=None):
    """What `matmuls` calls do with cuBLASLt when `heuristics` of them miss: each miss keeps one
    plan's four layouts (unless `layouts` says otherwise); descriptors and preferences are
    destroyed again, handles never."""
    return dict(heuristics=heuristics, matmuls=matmuls, handles_destroyed=0,
                descriptors=0, layouts=4 * heuristics if layouts is None else layouts,
                preferences=0)


MISS, HIT = calls(1), calls(0)


def test_second_identical_call_hits(gpu, emulated):
    problem = Problem(gpu, 2, fresh_k(), 3)
    made = Calls(emulated)
    problem()
    assert made.take() == MISS
    problem()
    assert made.take() == HIT
    problem.check()


def test_plan_key_is_the_problem_not_the_bias_address(gpu, emulated):
    """A bias re-made for every call costs no heuristic query and keeps nothing; what the
    algorithm depends on does: M, out_dim, the element type, the bias's alignment."""
    k = fresh_k()
    first = Problem(gpu, 2, k, 3, seed=1)
    made = Calls(emulated)
    first()
    assert made.take() == MISS
    for seed in range(2, 22):  # other x, w, b, residual and out at equally aligned addresses
        other = Problem(gpu, 2, k, 3, seed=seed)
        other()
        assert made.take() == HIT
    other.check()
    Problem(gpu, 2, k, 3, seed=30, offsets={"b": 16})()  # a bias only 16-byte aligned
    assert made.take() == MISS
    Problem(gpu, 3, k, 3, seed=31)()  # another M
    assert made.take() == MISS
    Problem(gpu, 2, k, 4, seed=32)()  # another out_dim
    assert made.take() == MISS
    Problem(gpu, 2, k, 3, torch.float16, seed=33)()  # another element type
    assert made.take() == MISS


def test_each_call_gives_the_matmul_its_own_bias(gpu):
    """Calls that share a plan but not a bias each add their own bias."""
    k = fresh_k()
    problems = [Problem(gpu, 2, k, 5, seed=s) for s in range(3)]
    for problem in problems:
        problem()
    for problem in problems:
        problem.check()


@pytest.mark.parametrize("operand", ["x", "w", "b", "residual", "out"])
def test_less_aligned_operand_gets_its_own_plan(gpu, emulated, operand):
    """A plan chosen for 256-byte aligned operands is not reused for a view 16 bytes into its
    storage (its algorithm would refuse the address)."""
    k = fresh_k()
    aligned = Problem(gpu, 2, k, 8, seed=1)
    made = Calls(emulated)
    aligned()
    assert made.take() == MISS
    shifted = Problem(gpu, 2, k, 8, seed=2, offsets={operand: 16})
    shifted()
    assert made.take() == MISS
    shifted.check()
    shifted()
    assert made.take() == HIT


def accumulators(problem):
    """The float32 sums the stand-in's algorithm keeps in the workspace, one per element of out."""
    x, w = (t.float().numpy() for t in problem.inputs[:2])
    acc = np.zeros((x.shape[0], w.shape[0]), np.float32)
    for l in range(x.shape[1]):
        acc = acc + np.outer(x[:, l], w[:, l])
    return acc


def workspace_sums(hostgpu, device, stream, shape):
    address = hostgpu.blas_lt_workspaces()[(device, stream)]
    count = shape[0] * shape[1]
    return np.frombuffer(ctypes.string_at(address, 4 * count), np.float32).reshape(shape)


def test_each_stream_gets_the_workspace_pytorch_keeps_for_it(gpu, emulated):
    """The matmul on a stream uses that stream's workspace, which the device memory functions
    of the runtime never see; another stream's stays untouched."""
    first, second = Problem(gpu, 2, 8, 3, seed=1), Problem(gpu, 2, 8, 3, seed=2)
    first()  # default stream
    emulated.set_current_stream(7, 0)
    second()
    workspaces = emulated.blas_lt_workspaces()
    assert workspaces[(0, 0)] != workspaces[(0, 7)]
    assert np.array_equal(workspace_sums(emulated, 0, 7, (2, 3)), accumulators(second))
    assert np.array_equal(workspace_sums(emulated, 0, 0, (2, 3)), accumulators(first))
    first.check()
    second.check()


def test_brantle_holds_no_device_memory_of_its_own(gpu, emulated):
    """Calls on 32 streams of both devices allocate nothing through the runtime; the only
    workspaces are PyTorch's, one per stream."""
    problems = [Problem(gpu, 2, 8, 3, device=d) for d in (0, 1)]
    before, held = emulated.counters(), emulated.allocated_bytes()
    for stream in range(1, 33):
        for problem in problems:
            emulated.set_current_stream(stream, problem.device)
            problem()
    after = emulated.counters()
    for name in ("cudaMalloc", "cudaFree"):
        assert after.get(name, 0) == before.get(name, 0)
    assert emulated.allocated_bytes() == held
    streams = {key for key in emulated.blas_lt_workspaces() if key[1] > 0}
    assert {(d, s) for d in (0, 1) for s in range(1, 33)} <= streams


@pytest.fixture
def workspace_size(emulated):
    """Sets the size of the cuBLASLt workspaces made from now on, as PyTorch's setting does;
    the default comes back afterwards."""
    yield emulated.set_blas_lt_workspace_size
    emulated.set_blas_lt_workspace_size(emulated.BLAS_LT_WORKSPACE_BYTES)


_fresh_stream = itertools.count(100)


def test_a_zero_byte_workspace_gets_a_plan_that_needs_none(gpu, emulated, workspace_size):
    workspace_size(0)
    stream = next(_fresh_stream)  # no workspace made for it yet
    emulated.set_current_stream(stream, 0)
    problem = Problem(gpu, 4, fresh_k(), 6)
    made = Calls(emulated)
    problem()
    assert made.take() == MISS
    assert (0, stream) not in emulated.blas_lt_workspaces()  # null: PyTorch's 0-byte workspace
    problem.check()


def test_a_smaller_workspace_gets_a_plan_of_its_own(gpu, emulated, workspace_size):
    """A plan chosen for a workspace that holds the accumulators is not given one that does not
    (the library would refuse the matmul on every call)."""
    problem = Problem(gpu, 4, fresh_k(), 6)
    made = Calls(emulated)
    problem()  # the default stream's 4 MiB workspace
    assert made.take() == MISS
    workspace_size(4 * 6 * 4 - 2)  # one accumulator short
    emulated.set_current_stream(next(_fresh_stream), 0)
    for _ in range(2):
        problem()
        problem.check()
    assert made.take() == calls(1, matmuls=2)
    workspace_size(emulated.BLAS_LT_WORKSPACE_BYTES)
    emulated.set_current_stream(0, 0)
    problem()
    assert made.take() == HIT


@pytest.mark.parametrize("times", [1, 2])
def test_workspace_out_of_memory_raises_pytorchs_error_and_is_retried(gpu, emulated, times):
    problem = Problem(gpu, 2, fresh_k(), 3, device=1)
    made = Calls(emulated)
    emulated.inject("getCUDABlasLtWorkspace", 2, times=times)
    for _ in range(times):
        with pytest.raises(torch.OutOfMemoryError, match="CUDA out of memory"):
            problem()
    assert emulated.current_device() == 0
    assert made.take() == calls(0, matmuls=0)
    problem()
    assert made.take() == MISS
    problem.check()


def test_alternating_devices_keep_both_plans_and_every_handle(gpu, emulated):
    """This thread gets one handle per device, kept across switches: a switch destroys nothing
    and waits for nothing."""
    k = fresh_k()
    on = [Problem(gpu, 2, k, 3, device=d, seed=d) for d in (0, 1)]
    made = Calls(emulated)
    for problem in on:
        problem()
    assert made.take() == calls(2, matmuls=2)
    handles = emulated.blas_lt_handles()
    for _ in range(3):
        for problem in on:
            problem()
            assert made.take() == HIT
    assert emulated.blas_lt_handles() == handles
    for problem in on:
        problem.check()


# ---- failures and the state they leave -----------------------------------------------------------


def raises(problem, message):
    """The call fails with `message`, and the device guard has put the caller's device back."""
    current = problem.gpu.hostgpu.current_device()
    with pytest.raises(RuntimeError) as raised:
        problem()
    assert not isinstance(raised.value, torch.AcceleratorError)
    assert str(raised.value).split("\n")[0] == message
    assert problem.gpu.hostgpu.current_device() == current


CUDA_ERROR_INVALID_VALUE, CUDA_ERROR_MEMORY_ALLOCATION = 1, 2
CUBLAS_ALLOC_FAILED, CUBLAS_INVALID_VALUE, CUBLAS_EXECUTION_FAILED = 3, 7, 13
CUBLAS_INTERNAL_ERROR, CUBLAS_NOT_SUPPORTED = 14, 15


@pytest.fixture
def new_device(gpu, emulated):
    """A device no thread has used yet, so that the calling thread has no handle for it."""
    device = max(emulated.blas_lt_handles(), default=1) + 1
    emulated.reset(devices=device + 1)
    return device


def test_handle_creation_failure_is_reported_and_retried(gpu, emulated, new_device):
    problem = Problem(gpu, 2, 8, 3, device=new_device)
    emulated.inject("cublasLtCreate", CUBLAS_ALLOC_FAILED)
    raises(problem, "cublasLt error: 3")
    assert new_device not in emulated.blas_lt_handles()
    problem()
    problem.check()
    assert emulated.blas_lt_handles()[new_device] == 1


def test_device_query_failure_after_the_guard(gpu, emulated):
    problem = Problem(gpu, 2, fresh_k(), 3, device=1)  # device 0 is current
    emulated.inject("cudaGetDevice", CUDA_ERROR_INVALID_VALUE, skip=1)
    raises(problem, "cudaGetDevice failed")
    problem()
    problem.check()


# a runtime call of brantle's that fails, and how the call reports it; the failed call sets the
# thread's last error, which must not reach the next operator's launch check
RUNTIME_FAILURES = [
    # the device guard's own query passes, the one after it fails
    ("cudaGetDevice", {"skip": 1}, "cudaGetDevice failed"),
    # the device guard's query and switch fail: PyTorch's CUDA error
    ("cudaGetDevice", {}, "CUDA error: invalid argument"),
    ("cudaSetDevice", {}, "CUDA error: invalid argument"),
]


@pytest.mark.parametrize("function, details, message", RUNTIME_FAILURES,
                         ids=["after-the-guard", "guard-query", "guard-switch"])
def test_failed_runtime_call_leaves_no_error_for_the_next_operator(gpu, emulated, function,
                                                                    details, message):
    import vornet

    problem = Problem(gpu, 2, 8, 3, device=1)
    emulated.inject(function, CUDA_ERROR_INVALID_VALUE, **details)
    with pytest.raises(RuntimeError) as raised:
        problem()
    assert str(raised.value).split("\n")[0] == message
    assert emulated.current_device() == 0
    codes = torch.zeros(4, 64, dtype=torch.uint8)
    scales = torch.zeros(4, dtype=torch.float32)
    values = torch.ones(4, 64, dtype=torch.bfloat16)
    vornet.fp8_e4m3fn_rowwise_quant_cuda(*(gpu.put(t) for t in (codes, scales, values)))
    gpu.synchronize()
    assert torch.all(scales == 1.0 / 448)
    problem()
    problem.check()


# the cuBLASLt calls that create or set up what a plan and a call need
SET_UP = ["cublasLtMatmulDescCreate", "cublasLtMatmulDescSetAttribute",
          "cublasLtMatrixLayoutCreate", "cublasLtMatrixLayoutSetAttribute",
          "cublasLtMatmulPreferenceCreate", "cublasLtMatmulPreferenceSetAttribute"]


def test_every_set_up_failure_is_reported_and_leaks_nothing(gpu, emulated):
    """Each call that creates or sets up a cuBLASLt object of a cache miss, made to fail in turn:
    the call reports the status; no descriptor or preference is left behind, and no layout
    unless the plan was complete (then it is cached); the same call afterwards succeeds."""
    probe = Problem(gpu, 2, fresh_k(), 3)
    made = Calls(emulated)
    before = emulated.counters()
    probe()
    counts = emulated.counters()
    made.take()
    cases = [(name, skip) for name in SET_UP for skip in range(counts[name] - before.get(name, 0))]
    assert len(cases) >= 6
    for name, skip in cases:
        problem = Problem(gpu, 2, fresh_k(), 3)
        emulated.inject(name, CUBLAS_ALLOC_FAILED, skip=skip)
        raises(problem, "cublasLt error: 3")
        failed = made.take()
        # a create that failed is counted, but made nothing to destroy
        kept = {kind: failed[kind] - (OBJECTS[kind][0] == name)
                for kind in ("descriptors", "layouts", "preferences")}
        assert kept["descriptors"] == 0 and kept["preferences"] == 0, (name, skip, failed)
        assert failed["matmuls"] == 0 and kept["layouts"] in (0, 4), (name, skip, failed)
        cached = kept["layouts"] == 4
        problem()
        assert made.take() == (HIT if cached else MISS), (name, skip)
        problem.check()


HEURISTIC_REFUSALS = [(CUBLAS_NOT_SUPPORTED, None), (CUBLAS_INVALID_VALUE, 0), (0, 0)]
REFUSAL_IDS = ["status-15", "status-7", "no-algorithm"]


def refusal(status, returned, **more):
    return dict({} if returned is None else {"returned": returned}, **more)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("status, returned", HEURISTIC_REFUSALS, ids=REFUSAL_IDS)
def test_heuristic_failures(gpu, emulated, dtype, status, returned):
    """Refused in both forms: the message reports the second refusal; nothing is kept."""
    k = fresh_k()
    problem = Problem(gpu, 5, k, 7, dtype)
    made = Calls(emulated)
    emulated.inject("cublasLtMatmulAlgoGetHeuristic", status, times=2, **refusal(status, returned))
    raises(
        problem,
        f"cublasLtMatmulAlgoGetHeuristic failed: status={status} returned=0 epilogue=4 "
        f"dtype={DTYPE_CODE[dtype]} m=7 n=5 k={k}",
    )
    assert made.take() == calls(2, matmuls=0, layouts=0)
    problem()
    assert made.take() == MISS
    problem.check()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("status, returned", HEURISTIC_REFUSALS, ids=REFUSAL_IDS)
def test_row_order_refused_falls_back_to_the_standard_form(gpu, emulated, dtype, status,
                                                           returned):
    """A library without an algorithm for the ROW-order weight: the plan describes the same bytes
    as a transposed COL-order matrix, computes the same bits, and is cached under the same key."""
    problem = Problem(gpu, 5, fresh_k(), 7, dtype)
    made = Calls(emulated)
    emulated.inject("cublasLtMatmulAlgoGetHeuristic", status, times=100,
                    **refusal(status, returned, row_order=1))
    problem()
    assert made.take() == calls(2, layouts=4)
    problem.check()
    problem()
    assert made.take() == HIT
    problem.check()


@pytest.mark.parametrize("dtype", DTYPES)
def test_matmul_failure_keeps_the_plan(gpu, emulated, dtype):
    problem = Problem(gpu, 4, 512, 768, dtype)
    problem()
    made = Calls(emulated)
    emulated.inject("cublasLtMatmul", CUBLAS_EXECUTION_FAILED)
    raises(
        problem,
        f"cublasLtMatmul failed: status=13 epilogue=4 dtype={DTYPE_CODE[dtype]} "
        "m=768 n=4 k=512 beta=1",
    )
    problem()
    assert made.take() == calls(0, matmuls=2)
    problem.check()


class Bare:
    """A tensor placed as it comes (an empty one has no data address)."""

    def __init__(self, values, gpu, device=0, dev=None):
        self.host = values
        self.dev = gpu.put(values, device) if dev is None else dev


# ---- native callers on several threads -----------------------------------------------------------


ITERATIONS = 150


def threads_module():
    """Built into the emulated build's folder, next to the brantle it calls."""
    try:
        import brantle_threads
    except ImportError as error:
        pytest.fail(f"test support missing: {error}")
    return brantle_threads


@pytest.mark.thread_sanitizer
@pytest.mark.parametrize(
    "jobs",
    [
        [[(0, 1)], [(0, 2)], [(0, 3)], [(0, 4)]],  # one device, matmuls on four streams at once
        [[(0, 0)], [(0, 0)], [(0, 5)]],  # two threads on one stream
        [[(0, 1), (1, 1)], [(1, 2), (0, 2)], [(0, 3), (1, 3)], [(1, 4), (0, 4)]],  # alternating
    ],
    ids=["four-streams", "shared-stream", "two-devices"],
)
def test_native_threads(gpu, emulated, jobs):
    """Every thread's calls compute their own problem on their own device and stream; each thread
    gets a handle per device it uses (from the pool threads that ended left) and none is
    destroyed."""
    support = threads_module()
    emulated.clear_launches()
    calls_made = [call for job in jobs for call in job]
    problems = [Problem(gpu, 16, 48, 40, device=d, seed=i) for i, (d, _) in enumerate(calls_made)]
    expected = iter([model(*p.inputs) for p in problems])
    placed = iter(problems)
    arguments = [[(d, s, *next(placed).arguments(), next(expected)) for d, s in job] for job in jobs]
    handles_before = emulated.blas_lt_handles()
    before = emulated.counters()
    report = support.run(brantle.__file__, arguments, ITERATIONS)
    for job, result in zip(jobs, report):
        assert result["errors"] == [], (job, result)
        assert result["mismatches"] == 0, (job, result)
    counts = emulated.counters()
    assert counts["cublasLtMatmul"] - before.get("cublasLtMatmul", 0) == ITERATIONS * len(jobs)
    # every call ran on its own device and stream
    ran = collections.Counter((run["device"], run["stream"]) for run in emulated.launches())
    want = collections.Counter()
    for job in jobs:
        for i in range(ITERATIONS):
            want[job[i % len(job)]] += 1
    assert ran == want
    assert counts.get("cublasLtDestroy", 0) == before.get("cublasLtDestroy", 0)
    handles = emulated.blas_lt_handles()
    for device in (0, 1):
        threads = sum(any(d == device for d, _ in job) for job in jobs)
        # at most one more per thread; fewer where the pool had some
        assert handles.get(device, 0) - handles_before.get(device, 0) <= threads


def reporter(text):
    """The function that raised PyTorch's error, from its whole text."""
    line = text.split("\n")[1]
    assert line.startswith("Exception raised from ") and " at csrc/" in line, text
    return line.split()[3]


REPORTED = [
    ("check", None, {}, "residual must have shape (M, out_dim)", "check_inputs"),
    # the device guard's own query passes; the one after it fails
    ("cudaGetDevice", CUDA_ERROR_INVALID_VALUE, {"skip": 1}, "cudaGetDevice failed",
     "fused_linear_bias_residual_cuda"),
    ("getCUDABlasLtWorkspace", 2, {},
     "CUDA out of memory. Tried to allocate 4194304 bytes for the cuBLASLt workspace", "blas_lt"),
    ("cublasLtMatrixLayoutCreate", CUBLAS_ALLOC_FAILED, {"skip": 2}, "cublasLt error: 3", "get_plan"),
    ("cublasLtMatmulAlgoGetHeuristic", 0, {"returned": 0, "times": 2},
     "cublasLtMatmulAlgoGetHeuristic failed: status=0 returned=0 epilogue=4 dtype=14 m=3 n=2 k={k}",
     "get_plan"),
    # the call's own descriptor, after the plan's
    ("cublasLtMatmulDescCreate", CUBLAS_ALLOC_FAILED, {"skip": 1}, "cublasLt error: 3",
     "lt_matmul"),
    ("cublasLtMatmul", CUBLAS_EXECUTION_FAILED, {},
     "cublasLtMatmul failed: status=13 epilogue=4 dtype=14 m=3 n=2 k={k} beta=1", "lt_matmul"),
]


@pytest.mark.parametrize("cause, status, details, message, function", REPORTED,
                         ids=[case[0] for case in REPORTED])
def test_failures_are_reported_by_their_function(gpu, emulated, cause, status, details, message,
                                                 function):
    """Python sees the message only; a native caller also sees which function reported it."""
    k = fresh_k()
    problem = Problem(gpu, 2, k, 3, device=1)
    arguments = list(problem.arguments())
    if cause == "check":
        arguments[4] = problem.out.dev.as_strided((2, 2), (2, 1))
    else:
        emulated.inject(cause, status, **details)
    text = threads_module().call(brantle.__file__, *arguments)
    assert text.split("\n")[0] == message.format(k=k)
    assert reporter(text) == function


def test_handle_failure_is_reported_by_its_function(gpu, emulated, new_device):
    problem = Problem(gpu, 2, 8, 3, device=new_device)
    emulated.inject("cublasLtCreate", CUBLAS_ALLOC_FAILED)
    text = threads_module().call(brantle.__file__, *problem.arguments())
    assert text.split("\n")[0] == "cublasLt error: 3"
    assert reporter(text) == "blas_lt"


# ---- the matmul layer called directly, as a native caller may ------------------------------------


def direct(problem, alpha=1.0, beta=1.0, c=None, epilogue=4, bias=None):
    """lt_matmul on the problem's tensors: A = w, B = x, C = residual, D = out."""
    m, n, k = problem.w.host.shape[0], problem.x.host.shape[0], problem.x.host.shape[1]
    return threads_module().lt_matmul(
        brantle.__file__, problem.w.dev.data_ptr(), problem.x.dev.data_ptr(),
        problem.residual.dev.data_ptr() if c is None else c, problem.out.dev.data_ptr(),
        m, n, alpha, beta, k, DTYPE_CODE[problem.dtype], epilogue,
        problem.b.dev.data_ptr() if bias is None else bias, 0, problem.device)


def test_beta_enters_the_plan_as_zero_or_not(gpu, emulated):
    problem = Problem(gpu, 3, fresh_k(), 5)
    made = Calls(emulated)

    def result():
        return problem.out.read()[0]

    assert direct(problem, beta=1.0) == ""
    assert made.take() == MISS
    assert direct(problem, alpha=0.5, beta=2.0) == ""  # another non-zero beta, another alpha
    assert made.take() == HIT
    assert same_bits(result(), model(*problem.inputs, alpha=0.5, beta=2.0))
    assert direct(problem, beta=float("nan")) == ""  # NaN counts as non-zero
    assert made.take() == HIT
    assert direct(problem, beta=0.0, c=0) == ""  # C is not read
    assert made.take() == MISS
    assert same_bits(result(), model(*problem.inputs, beta=0.0))
    assert direct(problem, beta=-0.0, c=0) == ""  # -0.0 counts as zero
    assert made.take() == HIT


@pytest.mark.parametrize(
    "beta, printed",
    [(0.5, "0.5"), (1e-7, "1e-07"), (123456789.0, "1.23457e+08"), (-0.0, "-0"), (0.1, "0.1"),
     (2.0**-149, "1.4013e-45"), (float("inf"), "inf")],
)
def test_matmul_failure_prints_beta_like_a_stream(gpu, emulated, beta, printed):
    problem = Problem(gpu, 2, 8, 3)
    emulated.inject("cublasLtMatmul", CUBLAS_EXECUTION_FAILED)
    text = direct(problem, beta=beta)
    assert text.split("\n")[0] == (
        f"cublasLtMatmul failed: status=13 epilogue=4 dtype=14 m=3 n=2 k=8 beta={printed}")
    assert reporter(text) == "lt_matmul"


@pytest.mark.parametrize("epilogue", [1, 4])
def test_null_bias_fails_for_any_epilogue_before_any_cublaslt_call(gpu, emulated, epilogue):
    problem = Problem(gpu, 2, 8, 3)
    made = Calls(emulated)
    text = direct(problem, epilogue=epilogue, bias=0)
    assert text.split("\n")[0] == f"bias must be non-null for epilogue {epilogue}"
    assert reporter(text) == "get_plan"
    assert made.take() == calls(0, matmuls=0)


# ---- the emulator's cuBLASLt stand-ins -----------------------------------------------------------


def destroy_twice(lt):
    layout = lt.new(lt.MatrixLayoutCreate, CUDA_R_16F, 1, 1, 1)
    assert lt.MatrixLayoutDestroy(layout) == 0
    return lt.MatrixLayoutDestroy(layout)


class HeuristicResult(ctypes.Structure):
    _fields_ = [
        ("algo", ctypes.c_uint64 * 8),
        ("workspaceSize", ctypes.c_size_t),
        ("state", ctypes.c_int),
        ("wavesCount", ctypes.c_float),
        ("reserved", ctypes.c_int * 4),
    ]


P = ctypes.c_void_p
DESC_TRANSA, DESC_TRANSB, DESC_EPILOGUE, DESC_BIAS_POINTER = 3, 4, 7, 8
DESC_FAST_ACCUM = 25
LAYOUT_ORDER, LAYOUT_PLANE_OFFSET = 1, 7
PREF_MAX_WORKSPACE, PREF_MIN_ALIGNMENT_A = 1, 5
ORDER_COL, ORDER_ROW = 0, 1
EPILOGUE_DEFAULT, EPILOGUE_RELU, EPILOGUE_BIAS = 1, 2, 4
COMPUTE_32F, COMPUTE_16F = 68, 64


class Lt:
    """The stand-ins of the loaded emulator, called through their C names."""

    def __init__(self, hostgpu):
        lib = ctypes.CDLL(str(pathlib.Path(hostgpu.__file__).parent / "libhostgpu.so"))
        signatures = {
            "cublasLtCreate": [P],
            "cublasLtDestroy": [P],
            "cublasLtMatmulDescCreate": [P, ctypes.c_int, ctypes.c_int],
            "cublasLtMatmulDescDestroy": [P],
            "cublasLtMatmulDescSetAttribute": [P, ctypes.c_int, P, ctypes.c_size_t],
            "cublasLtMatrixLayoutCreate":
                [P, ctypes.c_int, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int64],
            "cublasLtMatrixLayoutDestroy": [P],
            "cublasLtMatrixLayoutSetAttribute": [P, ctypes.c_int, P, ctypes.c_size_t],
            "cublasLtMatmulPreferenceCreate": [P],
            "cublasLtMatmulPreferenceDestroy": [P],
            "cublasLtMatmulPreferenceSetAttribute": [P, ctypes.c_int, P, ctypes.c_size_t],
            "cublasLtMatmulAlgoGetHeuristic":
                [P] * 7 + [ctypes.c_int, ctypes.POINTER(HeuristicResult), P],
            "cublasLtMatmul": [P] * 14 + [ctypes.c_size_t, P],
        }
        for name, arguments in signatures.items():
            function = getattr(lib, name)
            function.argtypes, function.restype = arguments, ctypes.c_int
            setattr(self, name[len("cublasLt"):], function)

    def new(self, create, *arguments):
        out = P()
        assert create(ctypes.byref(out), *arguments) == 0
        return out

    @staticmethod
    def set(setter, obj, attribute, value):
        return setter(obj, attribute, ctypes.byref(value), ctypes.sizeof(value))


class Matrix:
    """A stored matrix: rows × cols in `order` with leading dimension `ld`, its padding NaN."""

    def __init__(self, values, order, pad, dtype):
        self.rows, self.cols = values.shape
        self.order, self.dtype = order, dtype
        self.ld = (self.rows if order == ORDER_COL else self.cols) + pad
        outer = self.cols if order == ORDER_COL else self.rows
        storage = torch.full((outer, self.ld), float("nan"), dtype=dtype)
        if order == ORDER_COL:
            storage[:, : self.rows] = values.t().to(dtype)
        else:
            storage[:, : self.cols] = values.to(dtype)
        self.storage = storage
        self.offset = 0

    def at(self, offset):
        """The same matrix `offset` bytes further into a larger buffer."""
        buffer = torch.zeros(self.storage.numel() * 2 + 512, dtype=torch.uint8)
        start = (-buffer.data_ptr()) % 256 + offset
        moved = buffer[start : start + self.storage.numel() * 2].view(self.dtype)
        moved = moved.view(self.storage.shape)
        moved.copy_(self.storage)
        self.storage, self.keep = moved, buffer
        return self

    def values(self):
        if self.order == ORDER_COL:
            return self.storage[:, : self.rows].t()
        return self.storage[:, : self.cols]

    @property
    def ptr(self):
        return self.storage.data_ptr()

    def layout(self, lt):
        layout = lt.new(lt.MatrixLayoutCreate, DTYPE_CODE[self.dtype], self.rows, self.cols,
                        self.ld)
        order = ctypes.c_int32(self.order)
        assert lt.set(lt.MatrixLayoutSetAttribute, layout, LAYOUT_ORDER, order) == 0
        return layout


class LtProblem:
    """D = alpha · op(A) · op(B) + beta · C (+ bias) set up on the stand-ins."""

    def __init__(self, lt, m=5, n=4, k=6, dtype=torch.bfloat16, transa=0, transb=0,
                 orders=(ORDER_ROW, ORDER_COL, ORDER_COL, ORDER_COL), pad=0, alpha=1.0,
                 beta=1.0, epilogue=EPILOGUE_BIAS, seed=0, offsets=(0, 0, 0, 0)):
        rng = np.random.default_rng(seed)
        self.lt, self.m, self.n, self.k, self.dtype = lt, m, n, k, dtype
        op_a = random_values(rng, (m, k), dtype)
        op_b = random_values(rng, (k, n), dtype)
        self.A = Matrix(op_a.t() if transa else op_a, orders[0], pad, dtype).at(offsets[0])
        self.B = Matrix(op_b.t() if transb else op_b, orders[1], pad, dtype).at(offsets[1])
        self.C = Matrix(random_values(rng, (m, n), dtype), orders[2], pad, dtype).at(offsets[2])
        self.D = Matrix(torch.zeros(m, n), orders[3], pad, dtype).at(offsets[3])
        self.bias = random_values(rng, (m,), dtype)
        self.transa, self.transb, self.epilogue = transa, transb, epilogue
        self.alpha, self.beta = ctypes.c_float(alpha), ctypes.c_float(beta)
        self.handle = lt.new(lt.Create)
        self.desc = lt.new(lt.MatmulDescCreate, COMPUTE_32F, 0)
        attributes = ((DESC_TRANSA, transa), (DESC_TRANSB, transb), (DESC_EPILOGUE, epilogue))
        for attribute, value in attributes:
            value = ctypes.c_int32(value)
            assert lt.set(lt.MatmulDescSetAttribute, self.desc, attribute, value) == 0
        assert lt.set(lt.MatmulDescSetAttribute, self.desc, DESC_BIAS_POINTER,
                      ctypes.c_void_p(self.bias.data_ptr())) == 0
        self.layouts = [M.layout(lt) for M in (self.A, self.B, self.C, self.D)]
        self.workspace = torch.zeros(1 << 16, dtype=torch.uint8)

    def heuristic(self, max_workspace=1 << 16, min_alignment=None, handle=None):
        lt = self.lt
        preference = lt.new(lt.MatmulPreferenceCreate)
        assert lt.set(lt.MatmulPreferenceSetAttribute, preference, PREF_MAX_WORKSPACE,
                      ctypes.c_uint64(max_workspace)) == 0
        for operand, bytes_ in (min_alignment or {}).items():
            assert lt.set(lt.MatmulPreferenceSetAttribute, preference, PREF_MIN_ALIGNMENT_A + operand,
                          ctypes.c_uint32(bytes_)) == 0
        result, returned = HeuristicResult(), ctypes.c_int(0)
        status = lt.MatmulAlgoGetHeuristic(handle or self.handle, self.desc, *self.layouts, preference,
                                           1, ctypes.byref(result), ctypes.byref(returned))
        assert lt.MatmulPreferenceDestroy(preference) == 0
        return status, returned.value, result

    def matmul(self, result, workspace_size=1 << 16, c=None):
        C = self.C.ptr if c is None else c
        a, b, c, d = self.layouts
        return self.lt.Matmul(self.handle, self.desc, ctypes.byref(self.alpha), self.A.ptr, a,
                              self.B.ptr, b, ctypes.byref(self.beta), C, c, self.D.ptr, d,
                              ctypes.byref(result.algo), self.workspace.data_ptr(),
                              workspace_size, None)

    def expected(self):
        a = self.A.values().float().numpy()
        b = self.B.values().float().numpy()
        a = a.T if self.transa else a
        b = b.T if self.transb else b
        acc = np.zeros((self.m, self.n), np.float32)
        for l in range(self.k):
            acc = acc + np.outer(a[:, l], b[l, :])
        t = np.float32(self.alpha.value) * acc
        if self.beta.value != 0:
            t = t + np.float32(self.beta.value) * self.C.values().float().numpy()
        if self.epilogue == EPILOGUE_BIAS:
            t = t + self.bias.float().numpy()[:, None]
        return torch.from_numpy(t).to(self.dtype)


@pytest.fixture
def lt(emulated):
    return Lt(emulated)


LAYOUT_CASES = [
    dict(transa=ta, transb=tb, orders=orders)
    for ta, tb in itertools.product([0, 1], repeat=2)
    for orders in itertools.product([ORDER_COL, ORDER_ROW], repeat=4)
]


def layout_id(case):
    orders = "".join("CR"[order] for order in case["orders"])
    return f"trans{case['transa']}{case['transb']}-{orders}"


@pytest.mark.parametrize("case", LAYOUT_CASES, ids=layout_id)
def test_standin_matmul_honours_layouts_and_transposes(lt, case):
    problem = LtProblem(lt, pad=3, alpha=1.5, beta=-0.75, dtype=torch.float16, **case)
    status, returned, result = problem.heuristic()
    assert (status, returned) == (0, 1)
    assert problem.matmul(result) == 0
    got = problem.D.values()
    assert same_bits(got, problem.expected())
    padding = problem.D.storage[:, problem.D.ld - 3 :]
    assert torch.all(torch.isnan(padding))  # D's padding is not written


@pytest.mark.parametrize(
    "alpha, beta, epilogue, c_null",
    [
        (1.0, 0.0, EPILOGUE_BIAS, True),
        (2.0, 0.5, EPILOGUE_DEFAULT, False),
        (-1.0, 1.0, EPILOGUE_BIAS, False),
    ],
    ids=["beta0-C-unread", "no-bias", "alpha-1"],
)
def test_standin_matmul_scales_and_epilogue(lt, alpha, beta, epilogue, c_null):
    problem = LtProblem(lt, alpha=alpha, beta=beta, epilogue=epilogue, seed=3)
    _, _, result = problem.heuristic()
    assert problem.matmul(result, c=0 if c_null else None) == 0
    assert same_bits(problem.D.values(), problem.expected())


@pytest.mark.parametrize("operand", range(4), ids=["A", "B", "C", "D"])
def test_standin_algorithm_assumes_the_preferred_alignment(lt, operand):
    offsets = [0, 0, 0, 0]
    offsets[operand] = 16
    problem = LtProblem(lt, offsets=tuple(offsets))
    _, _, assumes_256 = problem.heuristic()
    assert problem.matmul(assumes_256) == CUBLAS_NOT_SUPPORTED
    _, _, assumes_16 = problem.heuristic(min_alignment={operand: 16})
    assert problem.matmul(assumes_16) == 0
    assert same_bits(problem.D.values(), problem.expected())


def destroyed_handle(lt, problem, emulated):
    handle = lt.new(lt.Create)
    assert lt.Destroy(handle) == 0
    return problem.heuristic(handle=handle)[0]


def handle_of_another_device(lt, problem, emulated):
    emulated.set_current_device(1)
    try:
        return problem.heuristic()[0]
    finally:
        emulated.set_current_device(0)


def algorithm_of_another_problem(lt, problem, emulated):
    _, _, result = LtProblem(lt, m=problem.m + 1).heuristic()
    return problem.matmul(result)


def no_requested_algorithm(lt, problem, emulated):
    preference = lt.new(lt.MatmulPreferenceCreate)
    return lt.MatmulAlgoGetHeuristic(problem.handle, problem.desc, *problem.layouts, preference,
                                     0, ctypes.byref(HeuristicResult()), ctypes.byref(ctypes.c_int()))


def workspace_too_small(lt, problem, emulated):
    status, _, result = problem.heuristic()
    assert status == 0 and result.workspaceSize == problem.m * problem.n * 4  # an accumulator each
    return problem.matmul(result, workspace_size=result.workspaceSize - 1)


def set_desc(attribute, value):
    return lambda lt, problem, emulated: lt.set(lt.MatmulDescSetAttribute, problem.desc, attribute,
                                                value)


def set_layout(attribute, value):
    return lambda lt, problem, emulated: lt.set(lt.MatrixLayoutSetAttribute, problem.layouts[0],
                                                attribute, value)


REJECTED = [
    ("unknown-desc-attribute", set_desc(DESC_FAST_ACCUM, ctypes.c_int8(1)), CUBLAS_INVALID_VALUE),
    ("wrong-size", set_desc(DESC_TRANSA, ctypes.c_int64(0)), CUBLAS_INVALID_VALUE),
    ("bad-transpose", set_desc(DESC_TRANSA, ctypes.c_int32(7)), CUBLAS_INVALID_VALUE),
    ("null-value", lambda lt, p, e: lt.MatmulDescSetAttribute(p.desc, DESC_TRANSA, None, 4),
     CUBLAS_INVALID_VALUE),
    ("null-desc", lambda lt, p, e: lt.set(lt.MatmulDescSetAttribute, None, DESC_TRANSA,
                                          ctypes.c_int32(0)), CUBLAS_INVALID_VALUE),
    ("unknown-layout-attribute", set_layout(LAYOUT_PLANE_OFFSET, ctypes.c_int64(0)),
     CUBLAS_INVALID_VALUE),
    ("bad-order", set_layout(LAYOUT_ORDER, ctypes.c_int32(9)), CUBLAS_INVALID_VALUE),
    ("alignment-not-a-power-of-two",
     lambda lt, p, e: lt.set(lt.MatmulPreferenceSetAttribute, lt.new(lt.MatmulPreferenceCreate),
                             PREF_MIN_ALIGNMENT_A, ctypes.c_uint32(24)), CUBLAS_INVALID_VALUE),
    ("no-requested-algorithm", no_requested_algorithm, CUBLAS_INVALID_VALUE),
    ("workspace-too-small", workspace_too_small, CUBLAS_INVALID_VALUE),
    ("algorithm-of-another-problem", algorithm_of_another_problem, CUBLAS_NOT_SUPPORTED),
    ("null-alpha", lambda lt, p, e: lt.Matmul(p.handle, p.desc, None, *[0] * 11, 0, None),
     CUBLAS_INVALID_VALUE),
    ("destroyed-handle", destroyed_handle, 1),  # CUBLAS_STATUS_NOT_INITIALIZED
    ("destroyed-twice", lambda lt, p, e: destroy_twice(lt), CUBLAS_INVALID_VALUE),
    ("handle-of-another-device", handle_of_another_device, CUBLAS_INVALID_VALUE),
]


@pytest.mark.parametrize("action, status", [c[1:] for c in REJECTED], ids=[c[0] for c in REJECTED])
def test_standin_rejects_what_a_library_would(lt, emulated, action, status):
    assert action(lt, LtProblem(lt), emulated) == status


@pytest.mark.parametrize(
    "change, status",
    [
        (lambda p, lt: lt.set(lt.MatmulDescSetAttribute, p.desc, DESC_EPILOGUE, ctypes.c_int32(EPILOGUE_RELU)),
         CUBLAS_NOT_SUPPORTED),
        (lambda p, lt: lt.set(lt.MatrixLayoutSetAttribute, p.layouts[2], 2, ctypes.c_uint64(p.m + 1)),
         CUBLAS_INVALID_VALUE),  # C's rows differ from D's
        (lambda p, lt: lt.set(lt.MatrixLayoutSetAttribute, p.layouts[1], 4, ctypes.c_int64(1)),
         CUBLAS_INVALID_VALUE),  # B's leading dimension below its row count
        (lambda p, lt: lt.set(lt.MatrixLayoutSetAttribute, p.layouts[0], 0, ctypes.c_uint32(0)),
         CUBLAS_NOT_SUPPORTED),  # A float32, the rest bf16
        (lambda p, lt: lt.set(lt.MatmulDescSetAttribute, p.desc, DESC_BIAS_POINTER, ctypes.c_void_p(0)),
         CUBLAS_INVALID_VALUE),
    ],
    ids=["relu", "C-rows", "B-ld", "mixed-types", "null-bias"],
)
def test_standin_heuristic_refuses_problems_it_cannot_run(lt, change, status):
    problem = LtProblem(lt)
    assert change(problem, lt) == 0
    assert problem.heuristic()[0] == status


def test_standin_injected_row_order_refusal_spares_column_order_problems(lt, emulated):
    """Each call uses up one injection; only problems with a ROW-order operand are refused."""
    emulated.inject("cublasLtMatmulAlgoGetHeuristic", CUBLAS_NOT_SUPPORTED, times=2, row_order=1)
    row = LtProblem(lt)  # A is ROW-ordered
    column = LtProblem(lt, transa=1, orders=(ORDER_COL,) * 4)
    assert row.heuristic()[0] == CUBLAS_NOT_SUPPORTED
    status, returned, result = column.heuristic()
    assert (status, returned) == (0, 1)
    assert column.matmul(result) == 0
    assert same_bits(column.D.values(), column.expected())
    assert row.heuristic()[:2] == (0, 1)


def test_standin_in_place_needs_identical_layouts(lt):
    problem = LtProblem(lt, orders=(ORDER_ROW, ORDER_COL, ORDER_COL, ORDER_ROW), m=4, n=4)
    _, _, result = problem.heuristic()
    assert problem.matmul(result, c=problem.D.ptr) == CUBLAS_INVALID_VALUE
    same = LtProblem(lt, m=4, n=4)
    _, _, result = same.heuristic()
    same.D.storage.copy_(same.C.storage)
    assert same.matmul(result, c=same.D.ptr) == 0
    assert same_bits(same.D.values(), same.expected())

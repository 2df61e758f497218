"""brantle: out = x · wᵀ + b + residual against a float32-accumulation model (bit for bit in the
emulator) and a float64 reference (within rounding on any backend); the plan cache seen through
the heuristic's queries and the balance of cuBLASLt objects created and destroyed; PyTorch's
handles and per-stream workspaces (as the emulator models them); the column-order fallback for
the weight; every failure of the matmul layer and the state it leaves, and no runtime error
left behind for other operators; operands that start 16 bytes into their storage; the host
function called from several native threads, and the errors a C++ caller catches. Stream
capture is in test_capture.py; the emulator's cuBLASLt stand-ins are tested in
tests/emulator/test_cublaslt_standin.py.

brantle's plan cache and the handles live for the whole process and hostgpu.reset() does not
clear them, so these tests compare counter deltas and use inner dimensions no other test uses
when they need a plan that is not cached yet."""

import collections
import ctypes
import itertools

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


def model(x, w, b, residual):
    """The emulator's arithmetic: products of 16-bit values are exact in float32; each element
    sums them in float32 in order of the inner index, then gets the residual element, then the
    bias, rounding to float32 each time, and is rounded to nearest even into x's type."""
    xf, wf = x.float().numpy(), w.float().numpy()
    acc = np.zeros((x.shape[0], w.shape[0]), np.float32)
    for l in range(x.shape[1]):
        acc = acc + np.outer(xf[:, l], wf[:, l])
    t = acc + residual.float().numpy()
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


# a failure at each stage of a call, as a C++ caller sees it: PyTorch's error of the kind the
# caller may catch, with the message Python sees
REPORTED = [
    ("check", None, {}, "Error", "residual must have shape (M, out_dim)"),
    # the device guard's own query passes; the one after it fails
    ("cudaGetDevice", CUDA_ERROR_INVALID_VALUE, {"skip": 1}, "Error", "cudaGetDevice failed"),
    ("getCUDABlasLtWorkspace", CUDA_ERROR_MEMORY_ALLOCATION, {}, "OutOfMemoryError",
     "CUDA out of memory. Tried to allocate 4194304 bytes for the cuBLASLt workspace"),
    ("cublasLtMatrixLayoutCreate", CUBLAS_ALLOC_FAILED, {"skip": 2}, "Error", "cublasLt error: 3"),
    ("cublasLtMatmulAlgoGetHeuristic", 0, {"returned": 0, "times": 2}, "Error",
     "cublasLtMatmulAlgoGetHeuristic failed: status=0 returned=0 epilogue=4 dtype=14 m=3 n=2 k={k}"),
    # the call's own descriptor, after the plan's
    ("cublasLtMatmulDescCreate", CUBLAS_ALLOC_FAILED, {"skip": 1}, "Error", "cublasLt error: 3"),
    ("cublasLtMatmul", CUBLAS_EXECUTION_FAILED, {}, "Error",
     "cublasLtMatmul failed: status=13 epilogue=4 dtype=14 m=3 n=2 k={k} beta=1"),
]


@pytest.mark.parametrize("cause, status, details, kind, message", REPORTED,
                         ids=[case[0] for case in REPORTED])
def test_native_caller_catches_pytorchs_error(gpu, emulated, cause, status, details, kind,
                                              message):
    """A C++ caller of the host function gets PyTorch's exception, out-of-memory as its own
    kind, with the message Python sees; the call afterwards succeeds."""
    k = fresh_k()
    problem = Problem(gpu, 2, k, 3, device=1)
    arguments = list(problem.arguments())
    if cause == "check":
        arguments[4] = problem.out.dev.as_strided((2, 2), (2, 1))
    else:
        emulated.inject(cause, status, **details)
    caught, text = threads_module().call(brantle.__file__, *arguments)
    assert (caught, text.split("\n")[0]) == (kind, message.format(k=k))
    assert threads_module().call(brantle.__file__, *problem.arguments()) == ("", "")
    problem.check()


def test_native_caller_catches_a_handle_failure(gpu, emulated, new_device):
    problem = Problem(gpu, 2, 8, 3, device=new_device)
    emulated.inject("cublasLtCreate", CUBLAS_ALLOC_FAILED)
    caught, text = threads_module().call(brantle.__file__, *problem.arguments())
    assert (caught, text.split("\n")[0]) == ("Error", "cublasLt error: 3")

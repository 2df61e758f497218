"""The emulator's cuBLASLt stand-ins, called through their C names as a library user would:
the matmul against a float32-accumulation model, bit for bit, for every order and transpose
of the operands; alpha, beta, a null C and the epilogues; the alignment an algorithm assumes;
what a library refuses, with its statuses; the heuristic's refusals, injected ones included;
in-place C and D.

Run with the emulated build on the path (tests/emulator/conftest.py)."""

import ctypes
import itertools
import pathlib

import numpy as np
import pytest
import torch

import hostgpu

CUDA_R_16F, CUDA_R_16BF = 2, 14
DTYPE_CODE = {torch.float16: CUDA_R_16F, torch.bfloat16: CUDA_R_16BF}
CUBLAS_INVALID_VALUE, CUBLAS_NOT_SUPPORTED = 7, 15


@pytest.fixture
def emulated():
    hostgpu.reset()
    yield hostgpu
    hostgpu.reset()


def random_values(rng, shape, dtype):
    return torch.from_numpy(rng.standard_normal(shape).astype(np.float32)).to(dtype)


def same_bits(a, b):
    return torch.equal(a.contiguous().view(torch.int16), b.contiguous().view(torch.int16))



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

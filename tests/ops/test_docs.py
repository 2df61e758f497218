"""Every Python example in README.md and docs/*.md runs as written: on a GPU as it is, on the
emulated build with its CUDA tensors over host memory (EmulatedCuda). An example that cannot
run here is listed in NOT_RUN with the reason."""

import ctypes
import pathlib
import re

import pytest
import torch
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils import _pytree as pytree

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# (document, a line of the example): why it does not run here
NOT_RUN = {
    ("docs/fp8.md", "class MLP(torch.nn.Module):"):
        "load_state_dict copies through Tensor.copy_, whose Python binding selects the CUDA "
        "device (a driver call) before anything dispatches: needs a GPU",
    ("README.md", "velkor.nn.quantize_linears(model)        # every linear layer but the output head, in FP8"):
        "moves a pretrained model to the GPU (Tensor.copy_ selects the CUDA device first): needs "
        "a GPU; tests/ops/test_fp8_models.py takes the same steps on the CPU with pythia-70m",
    ("docs/fp8.md", "velkor.nn.quantize_linears(model)        # every linear layer but the output head, in FP8"):
        "the quick start again: needs a GPU, as README's",
    ("docs/pytorch.md", "    program = torch.export.export(model, (x,))          # strict=True works as well"):
        "a fragment over the reader's model and input: tests/ops/test_export.py exports such "
        "models, strict and not",
    ("docs/pytorch.md", "from velkor.nn.parallel import ColwiseParallel, RowwiseParallel"):
        "needs a process group of several ranks and the reader's model and mesh: "
        "tests/ops/test_distributed.py runs such plans on 2 and 4 processes",
}


def examples():
    """(document, source) of every ```python block."""
    return [(document.relative_to(ROOT).as_posix(), source) for document in DOCUMENTS
            for source in re.findall(r"^```python\n(.*?)^```", document.read_text(), re.M | re.S)]


EXAMPLES = examples()


def why_not_run(document, source):
    lines = source.splitlines()
    return next((reason for (where, line), reason in NOT_RUN.items()
                 if where == document and line in lines), None)


def host_view(tensor):
    """A CPU tensor over an emulated device tensor's memory."""
    storage = tensor.untyped_storage()
    if storage.nbytes() == 0:
        return torch.empty(tensor.shape, dtype=tensor.dtype)
    raw = (ctypes.c_uint8 * storage.nbytes()).from_address(storage.data_ptr())
    whole = torch.frombuffer(raw, dtype=torch.uint8).view(tensor.dtype)
    return whole.as_strided(tensor.shape, tensor.stride(), tensor.storage_offset())


class EmulatedCuda(TorchDispatchMode):
    """Code written for a GPU, on the emulated device: factories asked for CUDA tensors make
    host tensors and hand out their emulated device views; PyTorch's other operators on such
    tensors run on their host memory (the emulated device has no PyTorch kernels of its own);
    velkor's operators and the scaled matmul the emulator models run as they are."""

    OWN = ("velkor", "velkor_nn", "velkor_build")

    def __init__(self, hostgpu):
        super().__init__()
        self.hostgpu = hostgpu
        self.hosts = []  # the memory behind every device tensor handed out

    def device(self, host):
        self.hosts.append(host)
        return self.hostgpu.device_tensor(host)

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        if func.namespace in self.OWN or func.name().startswith("aten::_scaled_mm") or \
                func.is_view:  # views need no kernel: only metadata
            return func(*args, **kwargs)
        on_device = [t for t in pytree.tree_leaves((args, kwargs))
                     if isinstance(t, torch.Tensor) and t.is_cuda]
        wants_device = isinstance(kwargs.get("device"), torch.device) and \
            kwargs["device"].type == "cuda"
        if not on_device and not wants_device:
            return func(*args, **kwargs)
        views = {}

        def to_host(value):
            if isinstance(value, torch.Tensor) and value.is_cuda:
                views[id(value)] = view = host_view(value)
                return view
            return value

        host_args, host_kwargs = pytree.tree_map(to_host, (args, kwargs))
        if "device" in host_kwargs:
            host_kwargs["device"] = torch.device("cpu") if wants_device else host_kwargs["device"]
        result = func(*host_args, **host_kwargs)
        # an output that is a written argument (in place, out=) is that argument
        given = {(v.data_ptr(), v.shape, v.stride()): t for t in on_device
                 for v in [views.get(id(t))] if v is not None} if func._schema.is_mutable else {}

        def to_device(value):
            if not isinstance(value, torch.Tensor) or value.device.type != "cpu":
                return value
            if not on_device and not wants_device:
                return value
            same = given.get((value.data_ptr(), value.shape, value.stride()))
            return same if same is not None else self.device(value)
        return pytree.tree_map(to_device, result)


@pytest.mark.parametrize("document,source", EXAMPLES,
                         ids=[f"{d}-{i}" for i, (d, _) in enumerate(EXAMPLES)])
def test_example_runs_as_written(gpu, monkeypatch, document, source):
    reason = why_not_run(document, source) if gpu.emulated else None
    if reason:
        pytest.skip(reason)
    code = compile(source, f"{document} example", "exec")
    if not gpu.emulated:
        exec(code, {})
        torch.cuda.synchronize()
        return
    # the tensors are the emulator's: PyTorch must not look for a driver to make them
    monkeypatch.setattr(torch.cuda, "_lazy_init", lambda: None)
    with EmulatedCuda(gpu.hostgpu):
        exec(code, {})
    gpu.synchronize()


def test_every_document_with_examples_is_read():
    """The examples come from README.md and the documents under docs/; every entry of NOT_RUN
    names an example that exists."""
    assert {d for d, _ in EXAMPLES} >= {"README.md", "docs/pytorch.md", "docs/fp8.md"}
    for document, line in NOT_RUN:
        assert any(d == document and line in s.splitlines() for d, s in EXAMPLES), line

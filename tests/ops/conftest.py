"""Operator tests, run against one backend:

- emulated (default without a GPU): the modules and `hostgpu` from build/emulated (or the folder
  in VELKOR_EMULATED_DIR, e.g. the AddressSanitizer build), the package velkor from python/;
- cuda (default with a GPU): the device build and velkor installed in the venv, on real tensors.

Tests use the `gpu` fixture to place tensors and read results, so the same test runs on both.
`gpu.exact` says whether results of the approximate instructions are the references' model
(the emulator) or anything within their documented error (a GPU, or the emulator with
VELKOR_APPROXIMATE_MATH=low|high|scattered[:seed], which perturbs them within that error):
comparisons are bit for bit in the first case and within the envelope in the second.
"""

import os
import pathlib
import sys

import pytest
import torch
from hypothesis import HealthCheck, settings

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))

# On CI the examples are the same every run, so that a red run can be reproduced; elsewhere
# hypothesis keeps exploring.
_common = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow],
               derandomize=bool(os.environ.get("CI")))
settings.register_profile("default", max_examples=40, **_common)
settings.register_profile("quick", max_examples=10, **_common)
settings.load_profile(os.environ.get("VELKOR_HYPOTHESIS_PROFILE", "default"))


def pytest_addoption(parser):
    parser.addoption("--backend", choices=["emulated", "cuda"], default=None)


def backend_name(config):
    chosen = config.getoption("--backend") or os.environ.get("VELKOR_BACKEND")
    if chosen:
        return chosen
    return "cuda" if torch.cuda.is_available() else "emulated"


def pytest_configure(config):
    if backend_name(config) == "emulated":
        folder = os.environ.get("VELKOR_EMULATED_DIR", str(ROOT / "build" / "emulated"))
        sys.path.insert(0, folder)
        # the package velkor from the source tree, over whichever modules come first
        sys.path.insert(0, str(ROOT / "python"))


def approximate_math():
    """hostgpu.set_approximate_math's arguments from VELKOR_APPROXIMATE_MATH, or None."""
    chosen = os.environ.get("VELKOR_APPROXIMATE_MATH", "model")
    choice, _, seed = chosen.partition(":")
    if choice == "model":
        return None
    return dict(rsqrt=choice, ex2=choice, rcp=choice, seed=int(seed or 0))


# The emulator's schedule: unset, blocks and threads run in index order; a number, in an
# order drawn from it (each test pass of scripts/run-tests.sh uses another).
SCHEDULE_SEED = int(os.environ["VELKOR_SCHEDULE_SEED"]) if os.environ.get("VELKOR_SCHEDULE_SEED") else None


# How the emulated build runs kernels: VELKOR_EXECUTE=ptx:89 or ptx:90a interprets the PTX nvcc
# made from the same sources (build/ptx) instead of running the g++-compiled bodies.
EXECUTE, _, PTX_ARCH = os.environ.get("VELKOR_EXECUTE", "native").partition(":")
EXECUTION = dict(execute=EXECUTE, ptx_arch=PTX_ARCH or "90a")


class HostgpuAsTested:
    """hostgpu as the tests use it: the launch log without each launch's parameter bytes
    (device addresses that differ run to run; bench/ reads them from hostgpu itself)."""

    LEFT_OUT = ("arguments",)

    def __init__(self, module):
        self._module = module

    def __getattr__(self, name):
        return getattr(self._module, name)

    def launches(self):
        return [{k: v for k, v in entry.items() if k not in self.LEFT_OUT}
                for entry in self._module.launches()]


class PtxModeHostgpu(HostgpuAsTested):
    """In PTX mode: reset() keeps the mode, and the launch log leaves out the PTX counts too, so
    that the same assertions hold in both modes."""

    # The interpreter counts every global load and store of the PTX, scalar ones too.
    counts_every_access = True
    LEFT_OUT = ("arguments", "ptx_counts")

    def reset(self, *args, **kwargs):
        return self._module.reset(*args, **{**EXECUTION, **kwargs})


class EmulatedGpu:
    """Device tensors are views of host tensors; a launch runs when it is made."""

    emulated = True

    def __init__(self):
        import hostgpu

        self.hostgpu = HostgpuAsTested(hostgpu) if EXECUTE == "native" else PtxModeHostgpu(hostgpu)
        self.hostgpu.reset(schedule_seed=SCHEDULE_SEED)
        perturbation = approximate_math()
        if perturbation:
            hostgpu.set_approximate_math(**perturbation)
        self.exact = perturbation is None

    def put(self, host, device=0):
        return self.hostgpu.device_tensor(host, device)

    def get(self, device_tensor, host):
        self.hostgpu.synchronize()
        return host

    def synchronize(self):
        self.hostgpu.synchronize()

    def device_count(self):
        return 2  # hostgpu.reset() default

    def launches(self):
        return self.hostgpu.launches()


class CudaGpu:
    emulated = False
    exact = False

    def put(self, host, device=0):
        return host.to(f"cuda:{device}")

    def get(self, device_tensor, host):
        torch.cuda.synchronize()
        return device_tensor.cpu()

    def synchronize(self):
        torch.cuda.synchronize()

    def device_count(self):
        return torch.cuda.device_count()

    def launches(self):
        pytest.skip("the launch log exists only in the emulated build")


@pytest.fixture
def gpu(request):
    if backend_name(request.config) == "emulated":
        return EmulatedGpu()
    return CudaGpu()


@pytest.fixture
def emulated(gpu):
    """For tests of what only the emulator can observe (launch log, faults, device model)."""
    if not gpu.emulated:
        pytest.skip("needs the emulated build")
    return gpu.hostgpu

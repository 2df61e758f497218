"""Device build: one extension module per csrc/<module>/kernel.cu, compiled by nvcc.

Each module embeds one fatbinary with exactly two cubins (sm_89 and sm_90a) and no PTX,
is compiled with line information, without fast-math and without contraction into fused
multiply-adds (-fmad=false: only the source's own fmaf calls fuse), uses PyTorch's C++ ABI setting and
links against the installed PyTorch and the machine's CUDA toolkit. ptxas' resource report
for every kernel and architecture is kept in build/device/<module>.resource-usage.txt.

Also installs the package velkor (python/velkor: the operators' Python API) and typing stubs
for the extension modules (python/<module>-stubs).

Install with `pip install --no-build-isolation .` into an environment that has PyTorch.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "scripts"))
from device_flags import device_compile_flags  # noqa: E402  (shared with scripts/write-ptx.py)

REPORTS = ROOT / "build" / "device"
ARCHITECTURES = ("89", "90a")

# Modules in build order, and the extra libraries each one links.
MODULES = {
    "vornet": [],
    "ostwick": [],
    "sarvic": [],
    "brantle": ["cublasLt"],
}


def cuda_home() -> Path:
    nvcc = shutil.which("nvcc")
    if os.environ.get("CUDA_HOME"):
        return Path(os.environ["CUDA_HOME"])
    if nvcc is None:
        sys.exit("nvcc not found on PATH")
    return Path(nvcc).resolve().parent.parent


def check_cuda_majors(nvcc, torch):
    """nvcc must be of the CUDA major version PyTorch was built for: the modules link against
    PyTorch's CUDA runtime and cuBLASLt."""
    version = subprocess.run([str(nvcc), "--version"], capture_output=True, text=True).stdout
    found = re.search(r"release (\d+)\.(\d+)", version)
    torch_cuda = torch.version.cuda
    if torch_cuda is None:
        sys.exit("this PyTorch has no CUDA support (torch.version.cuda is None)")
    if found is None or found.group(1) != torch_cuda.split(".")[0]:
        sys.exit(f"nvcc at {nvcc} is CUDA {found.group(0) if found else '(unknown)'}, but "
                 f"PyTorch {torch.__version__} is built for CUDA {torch_cuda}: the major "
                 "versions must match")


class NvccBuild(build_ext):
    """Compiles and links each module with nvcc directly, so that the flags are exactly ours
    and ptxas' report can be kept."""

    def build_extension(self, ext):
        import torch

        torch_dir = Path(torch.__file__).resolve().parent
        cuda = cuda_home()
        check_cuda_majors(cuda / "bin" / "nvcc", torch)
        source = ROOT / ext.sources[0]
        output = Path(self.get_ext_fullpath(ext.name))
        output.parent.mkdir(parents=True, exist_ok=True)
        REPORTS.mkdir(parents=True, exist_ok=True)

        gencode = []
        for arch in ARCHITECTURES:
            gencode += ["-gencode", f"arch=compute_{arch},code=sm_{arch}"]
        abi = int(torch._C._GLIBCXX_USE_CXX11_ABI)
        libraries = ["c10", "c10_cuda", "torch", "torch_cpu", "torch_cuda", "torch_python",
                     "cudart"] + ext.libraries
        # Found at run time next to PyTorch: its own libraries, and the CUDA runtime and
        # cuBLASLt of the CUDA wheels it depends on, wherever those put them.
        site = torch_dir.parent
        cuda_wheel_dirs = sorted({path.parent.relative_to(site)
                                  for pattern in ("libcudart.so.*", "libcublasLt.so.*")
                                  for path in site.glob(f"nvidia/**/{pattern}")})
        rpaths = ["$ORIGIN/torch/lib", *[f"$ORIGIN/{folder}" for folder in cuda_wheel_dirs]]
        obj = Path(self.build_temp) / f"{ext.name}.o"
        obj.parent.mkdir(parents=True, exist_ok=True)
        compile_command = [
            str(cuda / "bin" / "nvcc"),
            "-c",
            "--resource-usage",
            *gencode,
            *device_compile_flags(ROOT, torch_dir, cuda, sysconfig.get_paths()["include"], abi, ext.name),
            str(source.relative_to(ROOT)),
            "-o", str(obj),
        ]
        # Linked by the host linker: an nvcc link step would add a device-link image of its own.
        link_command = [
            os.environ.get("CXX", "g++"),
            "-shared",
            str(obj),
            "-o", str(output),
            f"-L{torch_dir / 'lib'}",
            f"-L{cuda / 'lib64'}",
            *[f"-l{library}" for library in libraries],
            *[f"-Wl,-rpath,{rpath}" for rpath in rpaths],
        ]
        for command, report in ((compile_command, True), (link_command, False)):
            self.announce(" ".join(command), level=2)
            result = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
            if report:
                (REPORTS / f"{ext.name}.resource-usage.txt").write_text(result.stdout + result.stderr)
            if result.returncode != 0:
                sys.stderr.write(result.stdout + result.stderr)
                raise RuntimeError(f"building {ext.name} failed: {command[0]}")


extensions = [
    Extension(name, sources=[f"csrc/{name}/kernel.cu"], libraries=libraries)
    for name, libraries in MODULES.items()
    if (ROOT / "csrc" / name / "kernel.cu").exists()
]

# The package velkor (the operators' Python API) and the typing stubs of the extension modules,
# which are installed as top-level modules and so get stub-only packages of their own.
STUB_PACKAGES = [f"{name}-stubs" for name in MODULES]

setup(
    name="velkor-operators",
    version="0.1.0",
    description="bf16/fp16 GPU operators for transformer inference",
    ext_modules=extensions,
    packages=["velkor", *STUB_PACKAGES],
    package_dir={"": "python"},
    package_data={"velkor": ["py.typed"], **{stubs: ["__init__.pyi"] for stubs in STUB_PACKAGES}},
    cmdclass={"build_ext": NvccBuild},
    python_requires="==3.12.*",
)

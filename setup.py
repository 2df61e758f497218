"""Device build: one extension module per csrc/<module>/kernel.cu, compiled by nvcc.

Each module embeds one fatbinary with one cubin per architecture in VELKOR_CUDA_ARCHS (unset:
exactly sm_89 and sm_90a) and no PTX unless the last entry asks for it with "+PTX"; it is compiled with line information, without fast-math and without contraction into fused
multiply-adds (-fmad=false: only the source's own fmaf calls fuse), uses PyTorch's C++ ABI setting and
links against the installed PyTorch and the machine's CUDA toolkit. ptxas' resource report
for every kernel and architecture is kept in build/device/<module>.resource-usage.txt.

The modules, and what each links, are those of the manifest python/velkor/operators.py. Also
installs the package velkor (python/velkor: the operators' Python API) and typing stubs for
the extension modules (python/<module>-stubs).

The modules compile in parallel, up to MAX_JOBS at once (default: as many as the cores and
the available memory hold, scripts/build_jobs.py).
What was built (architectures, PyTorch and CUDA versions) is recorded in velkor/build.json,
which `python -m velkor` reports.

Install with `pip install --no-build-isolation .` into an environment that has PyTorch; the
package's metadata is in pyproject.toml.
"""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "scripts"))
from device_flags import device_compile_flags  # noqa: E402  (shared with scripts/write-ptx.py)
from build_jobs import build_jobs  # noqa: E402  (make's -j follows the same rule)

REPORTS = ROOT / "build" / "device"
DEFAULT_ARCHITECTURES = "89;90a"


def load_manifest():
    """velkor/operators.py, the table of modules and operators, loaded by path: the package is
    not installed yet, and the manifest imports nothing of it."""
    path = ROOT / "python" / "velkor" / "operators.py"
    where = importlib.util.spec_from_file_location("velkor_manifest", path)
    manifest = importlib.util.module_from_spec(where)
    sys.modules[where.name] = manifest
    where.loader.exec_module(manifest)
    return manifest


MANIFEST = load_manifest()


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


def cuda_architectures(choice, supported):
    """[(architecture, with PTX)] from a VELKOR_CUDA_ARCHS value such as "89;90a;100a;120+PTX":
    compute capabilities without the dot, each with an optional "a" (architecture-specific) or
    "f" (family) suffix, and "+PTX" on the last entry only. `supported`: the sm_ numbers nvcc
    compiles for. Raises ValueError with what to write instead."""
    entries = [entry.strip() for entry in choice.split(";") if entry.strip()]
    if not entries:
        raise ValueError(f"VELKOR_CUDA_ARCHS: {choice!r} names no architecture")
    chosen = []
    for index, entry in enumerate(entries):
        arch, plus, suffix = entry.partition("+")
        if not re.fullmatch(r"\d{2,3}[af]?", arch) or (plus and suffix != "PTX"):
            raise ValueError(f"VELKOR_CUDA_ARCHS: {entry!r} is not an architecture such as "
                             "89, 90a, 100a or 120+PTX")
        if plus and index != len(entries) - 1:
            raise ValueError(f"VELKOR_CUDA_ARCHS: +PTX is allowed on the last entry only, not {entry!r}")
        if plus and arch[-1] in "af":
            raise ValueError(f"VELKOR_CUDA_ARCHS: {entry!r}: PTX for sm_{arch} runs on that "
                             "architecture (family) only; ask for PTX on a plain one, such as "
                             f"{arch[:-1]}+PTX, for newer GPUs")
        if arch.rstrip("af") not in supported:
            raise ValueError(f"VELKOR_CUDA_ARCHS: this nvcc cannot compile for sm_{arch}; it knows "
                             + ", ".join(f"sm_{a}" for a in sorted(supported, key=int)))
        if arch in [a for a, _ in chosen]:
            raise ValueError(f"VELKOR_CUDA_ARCHS: sm_{arch} is named twice")
        chosen.append((arch, bool(plus)))
    return chosen


def gencode_flags(architectures):
    """One cubin per architecture; the PTX as well where asked for."""
    flags = []
    for arch, ptx in architectures:
        code = f"[sm_{arch},compute_{arch}]" if ptx else f"sm_{arch}"
        flags += ["-gencode", f"arch=compute_{arch},code={code}"]
    return flags


def requested_architectures(nvcc):
    listed = subprocess.run([str(nvcc), "--list-gpu-code"], capture_output=True, text=True).stdout
    choice = os.environ.get("VELKOR_CUDA_ARCHS") or DEFAULT_ARCHITECTURES
    try:
        return cuda_architectures(choice, set(re.findall(r"sm_(\d+)", listed)))
    except ValueError as error:
        sys.exit(str(error))


def max_jobs():
    """PyTorch's convention for extension builds, MAX_JOBS; unset, not every core as PyTorch's
    default, but as many as the available memory holds at nvcc's peak too."""
    return int(os.environ.get("MAX_JOBS") or build_jobs())


class BuildRecord(build_py):
    """Writes velkor/build.json: what this build compiled for and against."""

    def run(self):
        super().run()
        import torch

        nvcc = cuda_home() / "bin" / "nvcc"
        release = re.search(r"release (\S+),", subprocess.run(
            [str(nvcc), "--version"], capture_output=True, text=True).stdout)
        architectures = requested_architectures(nvcc)
        record = {
            "version": self.distribution.get_version(),
            "cuda_archs": ";".join(a + ("+PTX" if ptx else "") for a, ptx in architectures),
            "cubins": [f"sm_{a}" for a, _ in architectures],
            "ptx": [f"compute_{a}" for a, ptx in architectures if ptx],
            "torch": torch.__version__,
            "torch_cuda": torch.version.cuda,
            "nvcc": release.group(1) if release else None,
        }
        target = Path(self.build_lib) / "velkor" / "build.json"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(json.dumps(record, indent=2) + "\n")


class NvccBuild(build_ext):
    """Compiles and links each module with nvcc directly, so that the flags are exactly ours
    and ptxas' report can be kept. The modules build in parallel (setuptools' -j, else
    max_jobs())."""

    def finalize_options(self):
        super().finalize_options()
        if self.parallel is None:
            self.parallel = max_jobs()
        # setuptools would skip a module whose kernel.cu is older than its last build, but the
        # frame headers and the choice of architectures matter as much.
        self.force = True

    def build_extension(self, ext):
        import torch

        torch_dir = Path(torch.__file__).resolve().parent
        cuda = cuda_home()
        check_cuda_majors(cuda / "bin" / "nvcc", torch)
        source = ROOT / ext.sources[0]
        output = Path(self.get_ext_fullpath(ext.name))
        output.parent.mkdir(parents=True, exist_ok=True)
        REPORTS.mkdir(parents=True, exist_ok=True)

        gencode = gencode_flags(requested_architectures(cuda / "bin" / "nvcc"))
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
    Extension(module.name, sources=[f"csrc/{module.name}/kernel.cu"],
              libraries=list(module.libraries))
    for module in MANIFEST.MODULES
    if (ROOT / "csrc" / module.name / "kernel.cu").exists()
]
# a stub-only package per extension module (which installs as a top-level module)
stubs = [f"{module.name}-stubs" for module in MANIFEST.MODULES]



def torch_requirement():
    """The modules bind to this PyTorch's C++ API, which changes between releases: the package
    needs the release it was built against (any local build of it, such as +cu130)."""
    try:
        import torch
    except ImportError:
        sys.exit("PyTorch is not installed: the modules build against the PyTorch of the "
                 "environment (pip install --no-build-isolation .)")
    return f"torch=={torch.__version__.split('+')[0]}"


# Metadata is declared in pyproject.toml; the extension modules, how they build, their stubs
# and the dependency on this PyTorch here.
if __name__ == "__main__":
    setup(
        packages=["velkor", "velkor.nn", *stubs],
        package_dir={"": "python"},
        package_data={"velkor": ["py.typed"], **{name: ["__init__.pyi"] for name in stubs}},
        ext_modules=extensions,
        install_requires=[torch_requirement()],
        cmdclass={"build_ext": NvccBuild, "build_py": BuildRecord},
    )

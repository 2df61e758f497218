"""What the device build must be, whatever the machine: importable under 3.12 only, bound as
the module table says, a cubin for every architecture the build asked for (sm_89 and sm_90a
by default) and PTX only where asked, and no kernel that spills or uses a stack."""

import importlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SITE = pathlib.Path(sysconfig.get_paths()["platlib"])
REPORTS = ROOT / "build" / "device"
PYENV_ROOT = pathlib.Path(
    os.environ.get("PYENV_ROOT")
    or (shutil.which("pyenv") and subprocess.run(["pyenv", "root"], capture_output=True,
                                                 text=True).stdout.strip())
    or pathlib.Path.home() / ".pyenv"
)
PYTHON_313 = PYENV_ROOT / "versions" / "3.13.0" / "bin" / "python"
sys.path.insert(0, str(ROOT / "bench"))
from measure import ptxas_resources  # noqa: E402  (the benchmarks read the same report)

CUOBJDUMP = next(SITE.glob("nvidia/**/bin/cuobjdump"), SITE / "cuobjdump-not-installed")

TENSOR = "{torch.Tensor}"
FLOAT = "{@typing.SupportsFloat@float@}"
# module -> [(function, docstring, bound signature)], in binding order
MODULE_TABLE = {
    "vornet": [
        ("fp8_e4m3fn_rowwise_quant_cuda", "Row-wise FP8(E4M3FN) quantization (CUDA)", 3 * [TENSOR]),
    ],
    "ostwick": [
        ("layernorm_bias_cuda", "LayerNorm forward (bf16) with weight+bias (CUDA)",
         4 * [TENSOR] + [FLOAT]),
        ("layernorm_bias_reload_cuda",
         "LayerNorm forward (bf16) with weight+bias (CUDA, reload-x rows4 variant)",
         4 * [TENSOR] + [FLOAT]),
        ("layernorm_bias_fp8_rowwise_cuda",
         "LayerNorm forward (bf16) with weight+bias straight to row-wise FP8 E4M3FN codes and "
         "float32 scales (CUDA)",
         5 * [TENSOR] + [FLOAT]),
    ],
    "sarvic": [
        ("sarvic_apply_cuda", "Sarvic fused tanh+gather+Q/V scaling (CUDA)", 4 * [TENSOR]),
    ],
    "brantle": [
        ("fused_linear_bias_residual_cuda", "Fused linear+bias+residual add (CUDA)", 5 * [TENSOR]),
    ],
}
# module -> {constant: value} the binding exports besides its functions
MODULE_CONSTANTS = {"ostwick": {"MAX_N": 8192}}
# Kernels each module must carry, by the name their launch uses.
KERNELS = {
    "vornet": 18,  # warp kernels: 3 VEC x 3 kept; block kernels: 3 VEC x 3 kept
    "ostwick": 14,
    "sarvic": 6,
    "brantle": 0,
}
BUILT = [m for m in MODULE_TABLE if (ROOT / "csrc" / m / "kernel.cu").exists()]
# What the build asked for (VELKOR_CUDA_ARCHS, or the default), as setup.py recorded it.
RECORD = json.loads((SITE / "velkor" / "build.json").read_text())


def module_file(name):
    matches = list(SITE.glob(f"{name}.cpython-312-*.so"))
    assert len(matches) == 1, f"device build of {name} not installed in {SITE}"
    return matches[0]


@pytest.mark.parametrize("name", BUILT)
def test_imports_from_the_device_build_with_the_module_table(name):
    module = importlib.import_module(name)
    assert pathlib.Path(module.__file__).parent == SITE
    assert module.__doc__ is None
    assert module.__build__ == "device"
    public = [n for n in dir(module) if not n.startswith("__")]
    constants = MODULE_CONSTANTS.get(name, {})
    assert sorted(public) == sorted([f for f, _, _ in MODULE_TABLE[name]] + list(constants))
    assert {c: getattr(module, c) for c in constants} == constants
    for function, docstring, parameters in MODULE_TABLE[name]:
        # pybind11 renders the bound signature template; a double shows as the types it
        # accepts (3.0.2 and later add SupportsIndex).
        float_kind = r"typing\.SupportsFloat(?: \| typing\.SupportsIndex)?"
        kinds = [r"torch\.Tensor" if p == TENSOR else float_kind for p in parameters]
        arguments = ", ".join(f"arg{i}: {kind}" for i, kind in enumerate(kinds))
        signature = rf"{function}\({arguments}\) -> None"
        assert re.fullmatch(rf"{signature}\n\n{re.escape(docstring)}\n",
                            getattr(module, function).__doc__), getattr(module, function).__doc__


@pytest.mark.parametrize("name", BUILT)
def test_binding_takes_positional_arguments_only(name):
    import torch

    module = importlib.import_module(name)
    for function, _, parameters in MODULE_TABLE[name]:
        bound = getattr(module, function)
        arguments = [torch.empty(0) for p in parameters if p == TENSOR]
        if FLOAT in parameters:
            arguments.append(1e-5)
        with pytest.raises(TypeError):
            bound(*arguments[:-1], arg=arguments[-1])
        with pytest.raises(TypeError):
            bound(*arguments[:-1])
        with pytest.raises(TypeError):
            bound([[0.0]], *arguments[1:])


@pytest.mark.skipif(not PYTHON_313.exists(), reason="pyenv's Python 3.13.0 is not installed")
@pytest.mark.parametrize("name", BUILT)
def test_another_interpreter_is_refused(name):
    # 3.13 does not look for a 3.12 file name, so the file is loaded explicitly. Lazy binding
    # lets the library load far enough for the module's own version check to run.
    script = f"""
import importlib.machinery, importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
path = {str(module_file(name))!r}
loader = importlib.machinery.ExtensionFileLoader({name!r}, path)
module_spec = importlib.util.spec_from_file_location({name!r}, path, loader=loader)
try:
    importlib.util.module_from_spec(module_spec)
except ImportError as error:
    print("ImportError:", error)
else:
    print("imported")
"""
    result = subprocess.run([str(PYTHON_313), "-c", script], capture_output=True, text=True,
                            timeout=120)
    version = subprocess.run([str(PYTHON_313), "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True).stdout.strip()
    expected = ("ImportError: Python version mismatch: module was compiled for Python 3.12, but "
                f"the interpreter version is incompatible: {version}.")
    assert result.stdout.strip() == expected, result.stdout + result.stderr


@pytest.mark.skipif(not CUOBJDUMP.exists(), reason="cuobjdump is not installed")
@pytest.mark.parametrize("name", BUILT)
def test_fatbinary_holds_the_cubins_asked_for_and_ptx_only_if_asked(name):
    path = module_file(name)
    elf = subprocess.run([str(CUOBJDUMP), "-all", "--list-elf", str(path)],
                         capture_output=True, text=True, check=True).stdout
    assert re.findall(r"\.(sm_\w+)\.cubin", elf) == RECORD["cubins"], elf
    ptx = subprocess.run([str(CUOBJDUMP), "-all", "--list-ptx", str(path)],
                         capture_output=True, text=True, check=True).stdout
    assert [f"compute_{a}" for a in re.findall(r"\.sm_(\w+)\.ptx", ptx)] == RECORD["ptx"], ptx
    sections = subprocess.run(["readelf", "-SW", str(path)], capture_output=True, text=True,
                              check=True).stdout
    assert sections.count(".nv_fatbin") == 1, sections


def test_the_default_build_is_sm_89_and_sm_90a_without_ptx():
    if RECORD["cuda_archs"] != "89;90a":
        pytest.skip(f"built with VELKOR_CUDA_ARCHS={RECORD['cuda_archs']}")
    assert (RECORD["cubins"], RECORD["ptx"]) == (["sm_89", "sm_90a"], [])


def resource_report(name):
    """{(kernel mangled name, arch): properties} from ptxas' report of the device build."""
    return ptxas_resources((REPORTS / f"{name}.resource-usage.txt").read_text())


@pytest.mark.parametrize("name", [m for m in BUILT if KERNELS[m]])
def test_no_kernel_spills_or_uses_a_stack_frame(name):
    kernels = resource_report(name)
    assert {arch for _, arch in kernels} == set(RECORD["cubins"])
    for arch in RECORD["cubins"]:
        assert len([k for k, a in kernels if a == arch]) == KERNELS[name], kernels.keys()
    for (kernel, arch), usage in kernels.items():
        assert usage["stack"] == 0, (kernel, arch, usage)
        assert usage["spill_stores"] == 0 and usage["spill_loads"] == 0, (kernel, arch, usage)


def test_small_batch_quantization_shares_only_the_reduction_and_the_row_scale():
    if "vornet" not in BUILT:
        pytest.skip("vornet not built")
    for (kernel, arch), usage in resource_report("vornet").items():
        expected = 44 + 4 if "small_batch" in kernel else 0  # block reduction + row scale
        assert usage["shared"] == expected, (kernel, arch, usage)

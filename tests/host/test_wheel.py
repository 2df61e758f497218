"""The device build as users get it: the wheel `make` built into dist/ (and installed as it is),
its build log, the architectures setup.py accepts from VELKOR_CUDA_ARCHS, and `python -m velkor`
with what it says about the GPUs it finds."""

import email
import importlib.util
import json
import pathlib
import re
import subprocess
import sys
import sysconfig
import zipfile

import pytest
import torch

from velkor import operators

ROOT = pathlib.Path(__file__).resolve().parents[2]
SITE = pathlib.Path(sysconfig.get_paths()["platlib"])
MODULES = tuple(module.name for module in operators.MODULES)
EXT = ".cpython-312-x86_64-linux-gnu.so"
RECORD = json.loads((SITE / "velkor" / "build.json").read_text())


@pytest.fixture(scope="module")
def wheel():
    wheels = sorted((ROOT / "dist").glob("*.whl"))
    assert [w.name for w in wheels] == ["velkor_operators-0.1.0-cp312-cp312-linux_x86_64.whl"]
    with zipfile.ZipFile(wheels[0]) as archive:
        yield archive


def test_wheel_holds_the_modules_package_stubs_and_metadata(wheel):
    # every file of the package's source tree, and the build record
    source = ROOT / "python" / "velkor"
    package = {f"velkor/{path.relative_to(source)}" for path in source.rglob("*")
               if path.is_file() and "__pycache__" not in path.parts} | {"velkor/build.json"}
    stubs = {f"{name}-stubs/__init__.pyi" for name in MODULES}
    info = "velkor_operators-0.1.0.dist-info"
    metadata_files = {f"{info}/{name}" for name in ("METADATA", "WHEEL", "RECORD",
                                                    "top_level.txt")}
    assert set(wheel.namelist()) == {f"{name}{EXT}" for name in MODULES} | package | stubs \
        | metadata_files
    metadata = email.message_from_bytes(wheel.read(f"{info}/METADATA"))
    assert metadata["Name"] == "velkor-operators" and metadata["Version"] == "0.1.0"
    assert metadata["Requires-Python"] == "==3.12.*"
    assert metadata["License-Expression"]
    assert metadata.get_all("Requires-Dist") == [f"torch=={torch.__version__.split('+')[0]}"]
    assert "Tag: cp312-cp312-linux_x86_64" in wheel.read(f"{info}/WHEEL").decode()


def test_what_is_installed_is_the_wheel(wheel):
    for name in wheel.namelist():
        if ".dist-info/" not in name:
            assert (SITE / name).read_bytes() == wheel.read(name), name
    assert json.loads(wheel.read("velkor/build.json")) == RECORD


def test_build_log_has_no_deprecation_or_other_warning():
    log = (ROOT / "build" / "device" / "wheel.log").read_text()
    assert "Successfully built velkor-operators" in log
    # Python's warnings (SetuptoolsDeprecationWarning, ...), pip's, any deprecation notice; not
    # setuptools' lower-case notes ("warning: build_py: byte-compiling is disabled")
    warnings = [line for line in log.splitlines()
                if re.search(r"[Dd]eprecat|DEPRECAT|\w+Warning\b|^\s*WARNING:", line)]
    assert not warnings, "\n".join(warnings)


def test_build_record_describes_this_build():
    archs = [entry.removesuffix("+PTX") for entry in RECORD["cuda_archs"].split(";")]
    assert RECORD["cubins"] == [f"sm_{arch}" for arch in archs]
    assert RECORD["torch"] == torch.__version__ and RECORD["torch_cuda"] == torch.version.cuda
    nvcc = subprocess.run(["nvcc", "--version"], capture_output=True, text=True).stdout
    assert f"release {RECORD['nvcc']}," in nvcc


# ---- VELKOR_CUDA_ARCHS ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def setup_py():
    module_spec = importlib.util.spec_from_file_location("velkor_setup", ROOT / "setup.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)  # setup() itself runs only as a script
    return module


NVCC_KNOWS = {"75", "80", "86", "89", "90", "100", "103", "120"}


@pytest.mark.parametrize("choice, gencode", [
    ("89;90a;", ["arch=compute_89,code=sm_89", "arch=compute_90a,code=sm_90a"]),
    ("89;90a;100a;120", ["arch=compute_89,code=sm_89", "arch=compute_90a,code=sm_90a",
                         "arch=compute_100a,code=sm_100a", "arch=compute_120,code=sm_120"]),
    (" 100f ; 120+PTX", ["arch=compute_100f,code=sm_100f",
                         "arch=compute_120,code=[sm_120,compute_120]"]),
])
def test_architecture_choices(setup_py, choice, gencode):
    flags = setup_py.gencode_flags(setup_py.cuda_architectures(choice, NVCC_KNOWS))
    assert flags == [f for g in gencode for f in ("-gencode", g)]


@pytest.mark.parametrize("choice, message", [
    ("sm_89", "'sm_89' is not an architecture such as 89, 90a, 100a or 120+PTX"),
    ("8.9", "'8.9' is not an architecture"),
    (" ; ", "' ; ' names no architecture"),
    ("89+ptx", "'89+ptx' is not an architecture"),
    ("89+PTX;90a", "+PTX is allowed on the last entry only, not '89+PTX'"),
    ("89;90a+PTX", "PTX for sm_90a runs on that architecture (family) only; ask for PTX on a "
                   "plain one, such as 90+PTX"),
    ("89;110", "this nvcc cannot compile for sm_110; it knows sm_75, sm_80"),
    ("89;90a;89", "sm_89 is named twice"),
])
def test_architecture_mistakes_are_refused_with_what_to_write(setup_py, choice, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        setup_py.cuda_architectures(choice, NVCC_KNOWS)


def test_max_jobs_follows_pytorchs_convention(setup_py, monkeypatch):
    monkeypatch.setenv("MAX_JOBS", "3")
    assert setup_py.max_jobs() == 3
    monkeypatch.delenv("MAX_JOBS")
    assert setup_py.max_jobs() == setup_py.build_jobs()


# ---- python -m velkor ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def main():
    import velkor.__main__

    return velkor.__main__


@pytest.mark.parametrize("image, capability, runs", [
    ("sm_89", (8, 9), True), ("sm_89", (8, 6), False), ("sm_89", (9, 0), False),
    ("sm_80", (8, 9), True),
    ("sm_90a", (9, 0), True), ("sm_90a", (10, 0), False),
    ("sm_100a", (10, 0), True), ("sm_100a", (10, 3), False),
    ("sm_100", (10, 3), True), ("sm_100f", (10, 3), True), ("sm_100f", (12, 0), False),
    ("sm_120", (12, 0), True), ("sm_120", (12, 1), True), ("sm_120", (10, 0), False),
    ("compute_120", (12, 1), True), ("compute_120", (13, 0), True), ("compute_120", (10, 0), False),
    ("compute_90", (12, 0), True), ("compute_90a", (10, 0), False),
])
def test_which_image_runs_on_which_gpu(main, image, capability, runs):
    assert main.runs_on(image, capability) is runs


def test_rebuild_hint_adds_the_gpus_architecture(main):
    assert main.rebuild_hint(RECORD | {"cuda_archs": "89;90a"}, (12, 0)) == \
        'rebuild with VELKOR_CUDA_ARCHS="89;90a;120" pip install --no-build-isolation .'
    assert main.rebuild_hint(RECORD | {"cuda_archs": "89;100+PTX"}, (9, 0)) == \
        'rebuild with VELKOR_CUDA_ARCHS="89;100;90a" pip install --no-build-isolation .'


def test_report_of_the_device_build(tmp_path):
    result = subprocess.run([sys.executable, "-m", "velkor"], capture_output=True, text=True,
                            cwd=tmp_path, timeout=300)
    lines = result.stdout.splitlines()
    assert lines[0] == f"velkor {RECORD['version']}: {SITE / 'velkor'}"
    assert f"VELKOR_CUDA_ARCHS={RECORD['cuda_archs']}: cubins {' '.join(RECORD['cubins'])}" \
        in result.stdout
    assert f"built with   PyTorch {RECORD['torch']} (CUDA {RECORD['torch_cuda']})" in result.stdout
    assert f"running with PyTorch {torch.__version__} (CUDA {torch.version.cuda})" in result.stdout
    for name in MODULES:
        [line] = [line for line in lines if line.split()[0] == name]
        images = " ".join(RECORD["cubins"] + RECORD["ptx"])
        assert line.startswith(f"  {name:8} {images}") and f"device build {SITE / name}" in line
    if torch.cuda.is_available():
        assert "FAILED" not in result.stdout and "no image" not in result.stdout, result.stdout
        assert result.returncode == 0, result.stdout + result.stderr
    else:
        assert result.returncode == 0, result.stdout + result.stderr
        assert lines[-1].startswith("  none visible to PyTorch")

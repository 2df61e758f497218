"""`make` finds the Python 3.12 to build the virtual environment from without assuming pyenv:
PYTHON= if given, else pyenv's newest 3.12, else python3.12 on PATH."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# A make started by this suite must not inherit the make that runs the suite (make test): its
# MAKEFLAGS would carry that make's -j and jobserver, MAKELEVEL its "Entering directory" lines.
MAKE_ENV = {k: v for k, v in os.environ.items()
            if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "MAKE_TERMOUT",
                         "MAKE_TERMERR")}


def fake_python(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    path.chmod(0o755)
    return path


def chosen_python(tmp_path, *arguments, path_dirs=()):
    """BASE_PYTHON as make resolves it, with PATH limited to `path_dirs` and the system's."""
    env = dict(MAKE_ENV, PATH=os.pathsep.join([*map(str, path_dirs), "/usr/bin", "/bin"]))
    env.pop("PYTHON", None)
    database = subprocess.run(["make", "-n", "-p", "setup", *arguments], cwd=ROOT, env=env,
                              capture_output=True, text=True)
    return re.search(r"^BASE_PYTHON := (.*)$", database.stdout, re.M).group(1)


@pytest.fixture
def pyenv_root(tmp_path):
    root = tmp_path / "pyenv"
    for version in ("3.12.2", "3.12.10", "3.13.0"):
        fake_python(root / "versions" / version / "bin" / "python")
    return root


def test_pyenv_newest_312_first(tmp_path, pyenv_root):
    on_path = fake_python(tmp_path / "bin" / "python3.12")
    assert chosen_python(tmp_path, f"PYENV_ROOT={pyenv_root}", path_dirs=[on_path.parent]) == \
        str(pyenv_root / "versions" / "3.12.10" / "bin" / "python")


def test_python312_on_path_without_pyenv(tmp_path):
    on_path = fake_python(tmp_path / "bin" / "python3.12")
    assert chosen_python(tmp_path, f"PYENV_ROOT={tmp_path / 'none'}",
                         path_dirs=[on_path.parent]) == str(on_path)


def test_python_given_wins(tmp_path, pyenv_root):
    assert chosen_python(tmp_path, f"PYENV_ROOT={pyenv_root}", "PYTHON=/opt/py/bin/python3.12") \
        == "/opt/py/bin/python3.12"


def test_no_python_312_is_reported(tmp_path):
    env = dict(MAKE_ENV, PATH="/usr/bin:/bin")
    env.pop("PYTHON", None)
    venv = tmp_path / "venv"
    result = subprocess.run(["make", f"VENV={venv}", f"PYENV_ROOT={tmp_path / 'none'}",
                             f"{venv}/.installed"], cwd=ROOT, env=env, capture_output=True,
                            text=True)
    assert result.returncode != 0
    assert "no Python 3.12 found" in result.stdout + result.stderr


# ---- how many compilers at once (scripts/build_jobs.py) ------------------------------------

sys.path.insert(0, str(ROOT / "scripts"))
import build_jobs  # noqa: E402

GiB = 2**30


@pytest.mark.parametrize("cores, memory, expected", [
    (2, 7 * GiB, 2),          # CI: the cores bound it
    (16, 24 * GiB, 11),       # 16 cores, 24 GiB available: memory bounds it, 2 GiB a compiler
    (15, 23 * GiB, 10),
    (64, 1 * GiB, 1),         # never none
])
def test_jobs_are_bounded_by_cores_and_memory(cores, memory, expected):
    jobs = build_jobs.build_jobs(cores=cores, memory=memory)
    assert jobs == expected
    assert jobs == 1 or jobs * build_jobs.JOB_MEMORY + build_jobs.RESERVE <= memory


@pytest.mark.parametrize("modules", [1, 4, 9])
def test_make_and_the_device_build_together_stay_within_the_jobs(modules):
    for jobs in range(1, 40):
        device = build_jobs.device_jobs(jobs, modules)
        # make's jobs less the device build's own slot, plus its nvcc jobs
        assert 1 <= device <= modules
        assert build_jobs.make_jobs(jobs, device) - 1 + device <= max(jobs, 1)


def meminfo(tmp_path, available_kib):
    path = tmp_path / "meminfo"
    path.write_text(f"MemTotal:       99999999 kB\nMemAvailable:   {available_kib} kB\n")
    return path


@pytest.mark.parametrize("limit, current, expected", [
    (None, None, 8 * GiB),                    # no cgroup files: the kernel's figure
    ("max", "123", 8 * GiB),                  # no limit
    (str(5 * GiB), str(1 * GiB), 4 * GiB),    # a container's limit below the host's memory
    (str(20 * GiB), str(1 * GiB), 8 * GiB),
])
def test_available_memory_honours_a_cgroup_limit(tmp_path, limit, current, expected):
    cgroup = tmp_path / "cgroup"
    cgroup.mkdir()
    if limit is not None:
        (cgroup / "memory.max").write_text(limit + "\n")
        (cgroup / "memory.current").write_text(current + "\n")
    assert build_jobs.available_memory(meminfo(tmp_path, 8 * GiB // 1024), cgroup) == expected


def make_jobs(*arguments, env=None):
    """The rule's "<make's -j> <MAX_JOBS>" as make read it, and the -j its recipes run with
    (one make run, so that both see the same available memory)."""
    probe = subprocess.run(["make", *arguments, "--eval", "probe: ; @echo '$(BUILD_JOBS)|'$$MAKEFLAGS",
                            "probe"], cwd=ROOT, env=dict(MAKE_ENV, **(env or {})),
                           capture_output=True, text=True).stdout
    rule, _, flags = probe.partition("|")
    return rule.split(), re.findall(r"(?<![-\w])-j\d*", flags)


def test_jobs_given_on_the_command_line_win():
    assert make_jobs("-j3")[1] == ["-j3"]
    rule, flags = make_jobs()
    assert flags == [f"-j{rule[0]}"]


def test_max_jobs_given_goes_to_the_device_build():
    recipe = subprocess.run(["make", "-n", "-W", "setup.py", "build/device.stamp"], cwd=ROOT,
                            env=dict(MAKE_ENV, MAX_JOBS="3"), capture_output=True, text=True).stdout
    assert "MAX_JOBS=3 " in recipe
    rule, flags = make_jobs(env={"MAX_JOBS": "3"})
    assert rule[1] == "3" and flags == [f"-j{rule[0]}"]


# ---- a change rebuilds exactly what depends on it (the depfiles of a built tree) ------------

EMU = ROOT / "build" / "emulated"
built = pytest.mark.skipif(not (EMU / "obj").is_dir(),
                           reason="needs the emulated build with its depfiles (make emulated)")


def rebuilt(changed):
    """The files make would compile or link into build/emulated if `changed` were new."""
    dry_run = subprocess.run(["make", "-n", "-W", changed, "emulated"], cwd=ROOT, env=MAKE_ENV,
                             capture_output=True, text=True)
    assert dry_run.returncode == 0, dry_run.stderr
    return {pathlib.Path(m).relative_to("build/emulated").as_posix()
            for m in re.findall(r"^g\+\+ .* -o (build/emulated/\S+)", dry_run.stdout, re.M)}


def module(name):
    return f"{name}.cpython-312-x86_64-linux-gnu.so"


@built
@pytest.mark.parametrize("changed, expected", [
    (None, set()),
    # a frame header: the modules that include it, nothing of the emulator
    ("csrc/frame/e4m3.h", {module("vornet"), module("ostwick")}),
    # the PTX interpreter's header: its two sources and the library, no module
    ("emulator/src/ptx/program.h", {"obj/emulator/src/ptx/execute.o", "obj/emulator/src/ptx/parse.o",
                                    "libhostgpu.so"}),
    # one C++ test source: its object and the test binary
    ("tests/emulator/test_math.cpp", {"obj/tests/emulator/test_math.o", "emulator_tests"}),
])
def test_a_change_rebuilds_exactly_what_depends_on_it(changed, expected):
    assert rebuilt(changed or "Makefile.none") == expected

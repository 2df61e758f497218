"""`make` finds the Python 3.12 to build the virtual environment from without assuming pyenv:
PYTHON= if given, else pyenv's newest 3.12, else python3.12 on PATH."""

import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def fake_python(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    path.chmod(0o755)
    return path


def chosen_python(tmp_path, *arguments, path_dirs=()):
    """BASE_PYTHON as make resolves it, with PATH limited to `path_dirs` and the system's."""
    env = dict(os.environ, PATH=os.pathsep.join([*map(str, path_dirs), "/usr/bin", "/bin"]))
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
    env = dict(os.environ, PATH="/usr/bin:/bin")
    env.pop("PYTHON", None)
    venv = tmp_path / "venv"
    result = subprocess.run(["make", f"VENV={venv}", f"PYENV_ROOT={tmp_path / 'none'}",
                             f"{venv}/.installed"], cwd=ROOT, env=env, capture_output=True,
                            text=True)
    assert result.returncode != 0
    assert "no Python 3.12 found" in result.stdout + result.stderr

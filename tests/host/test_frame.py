"""What the frame refuses at compile time, in the emulated configuration (where a wrong math
spelling would silently reach the host library): qualified fmaxf/fminf/tanhf, and launches whose
arguments do not match the kernel's parameters. One compiler run; every case marked REFUSED must
draw an error, and no other case may."""

import pathlib
import re
import shutil
import subprocess
import sysconfig

import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[2]
TORCH_INCLUDE = pathlib.Path(torch.__file__).resolve().parent / "include"

SOURCE = """\
#include <frame/frame.h>

namespace velkor {
__global__ void kernel(const float* in, float* out, int n) {}

float unqualified(float a, float b) { return fmaxf(a, b) + fminf(a, b) + tanhf(a); }
float std_fmaxf(float a, float b) { return std::fmaxf(a, b); }  // REFUSED
float global_fmaxf(float a, float b) { return ::fmaxf(a, b); }  // REFUSED
float std_fminf(float a, float b) { return std::fminf(a, b); }  // REFUSED
float global_tanhf(float a) { return ::tanhf(a); }  // REFUSED

void matching(const float* in, float* out, int n, cudaStream_t s) {
  frame::launch<kernel>(dim3(1), dim3(32), 0, s, in, out, n);
}
void widening(const float* in, float* out, short n, cudaStream_t s) {
  frame::launch<kernel>(dim3(1), dim3(32), 0, s, in, out, n);
}
void narrowing(const float* in, float* out, int64_t n, cudaStream_t s) {
  frame::launch<kernel>(dim3(1), dim3(32), 0, s, in, out, n);  // REFUSED
}
void missing(const float* in, float* out, cudaStream_t s) {
  frame::launch<kernel>(dim3(1), dim3(32), 0, s, in, out);  // REFUSED
}
void const_output(const float* in, int n, cudaStream_t s) {
  frame::launch<kernel>(dim3(1), dim3(32), 0, s, in, in, n);  // REFUSED
}
}  // namespace velkor
"""


@pytest.mark.skipif(shutil.which("g++") is None or shutil.which("nvcc") is None,
                    reason="needs g++ and the CUDA toolkit's headers")
def test_wrong_spellings_and_mismatched_launches_do_not_compile(tmp_path):
    cuda_include = pathlib.Path(shutil.which("nvcc")).resolve().parents[1] / "include"
    source = tmp_path / "snippet.cpp"
    source.write_text(SOURCE)
    command = [
        "g++", "-std=c++20", "-fsyntax-only", "-Wno-attributes", "-DVELKOR_EMULATED",
        f"-I{ROOT / 'emulator' / 'include'}", f"-I{ROOT / 'csrc'}",
        "-isystem", str(cuda_include), "-isystem", str(TORCH_INCLUDE),
        "-isystem", str(TORCH_INCLUDE / "torch" / "csrc" / "api" / "include"),
        "-isystem", sysconfig.get_paths()["include"], str(source),
    ]
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode != 0
    # Every case is a function of its own: an error inside it names it ("In function"), an error
    # it instantiated elsewhere names its line ("required from here").
    cases = {}  # line -> function
    function = None
    for n, line in enumerate(SOURCE.splitlines(), 1):
        found = re.match(r"\w+ (\w+)\(", line)
        function = found.group(1) if found else function
        cases[n] = function
    refused = {cases[n] for n, line in enumerate(SOURCE.splitlines(), 1) if "REFUSED" in line}
    reported = set(re.findall(r"In function .[^(]*velkor::(\w+)\(", result.stderr))
    reported |= {cases[int(n)] for n in re.findall(r"snippet\.cpp:(\d+):\d+:\s+required from here",
                                                   result.stderr)}
    assert reported == refused, result.stderr[-4000:]

"""Writes build/ptx/<module>.<arch>.ptx: the PTX nvcc makes from csrc/<module>/kernel.cu with the
device build's own compile flags (scripts/device_flags.py), for compute_89 and compute_90a,
whatever architectures the product is built for. The emulator's PTX execution mode runs these.

Usage: write-ptx.py OUTPUT_DIR MODULE...
"""

import subprocess
import sys
import sysconfig
from pathlib import Path

import torch

from device_flags import PTX_ARCHITECTURES, device_compile_flags

ROOT = Path(__file__).resolve().parent.parent


def main() -> int:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    torch_dir = Path(torch.__file__).resolve().parent
    nvcc = subprocess.run(["which", "nvcc"], capture_output=True, text=True).stdout.strip()
    cuda = Path(nvcc).resolve().parent.parent
    abi = int(torch._C._GLIBCXX_USE_CXX11_ABI)
    for module in sys.argv[2:]:
        flags = device_compile_flags(ROOT, torch_dir, cuda, sysconfig.get_paths()["include"], abi, module)
        for arch in PTX_ARCHITECTURES:
            target = out / f"{module}.{arch}.ptx"
            command = [str(cuda / "bin" / "nvcc"), "-ptx", f"-arch=compute_{arch}", *flags,
                       f"csrc/{module}/kernel.cu", "-o", str(target)]
            result = subprocess.run(command, cwd=ROOT, capture_output=True, text=True)
            if result.returncode != 0:
                sys.stderr.write(result.stdout + result.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

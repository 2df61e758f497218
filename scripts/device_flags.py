"""The device build's compile flags, shared by setup.py (the product's cubins) and
scripts/write-ptx.py (the PTX the emulator's PTX mode runs), so that the two cannot drift."""

from pathlib import Path

# The architectures whose PTX the emulator runs, whatever the product is built for.
PTX_ARCHITECTURES = ("89", "90a")


def device_compile_flags(root: Path, torch_dir: Path, cuda: Path, python_include: str, abi: int,
                         module: str) -> list[str]:
    """Everything nvcc is given for a module's source except the targets, the output and what
    only the cubin step reports (ptxas' resource usage)."""
    includes = [
        root / "csrc",
        torch_dir / "include",
        torch_dir / "include" / "torch" / "csrc" / "api" / "include",
        python_include,
        cuda / "include",
    ]
    return [
        "-std=c++20",
        "-O3",
        "-lineinfo",
        # Fuse only where the source calls fmaf (the emulated build fuses nothing else either).
        "-fmad=false",
        "-Xcompiler", "-fPIC",
        f"-D_GLIBCXX_USE_CXX11_ABI={abi}",
        f"-DTORCH_EXTENSION_NAME={module}",
        "-DTORCH_API_INCLUDE_EXTENSION_H",
        # The kernels use the paired intrinsics only, never implicit half conversions.
        "-D__CUDA_NO_HALF_OPERATORS__",
        "-D__CUDA_NO_HALF_CONVERSIONS__",
        "-D__CUDA_NO_BFLOAT16_CONVERSIONS__",
        "-D__CUDA_NO_HALF2_OPERATORS__",
        "--expt-relaxed-constexpr",
        *[f"-I{path}" for path in includes],
    ]

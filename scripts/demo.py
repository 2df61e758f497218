"""A short run of every operator of the manifest (velkor/operators.py).

On a machine with a GPU the device build computes real results, each checked against PyTorch.
Without one, the device build shows that it imports, validates its inputs and reaches the
device; the emulated build (the same sources on the CPU emulator, run in a second process
because it uses the same module names) then shows the kernels each operator launches and the
same check against PyTorch.
"""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def show(title, value):
    print(f"  {title}: {value}")


def show_operators(place, fetch, launches=None):
    """Every operator once: its example call, the kernels it launched (where `launches` can
    tell), and the self-check of `python -m velkor` against PyTorch. Returns whether every
    check passed."""
    import torch

    import velkor
    import velkor.__main__ as diagnostic
    from velkor import operators

    passed = True
    for operator in operators.OPERATORS:
        print(f"{operator.name} ({operator.module}.{operator.binding})")
        placed = [place(a) if isinstance(a, torch.Tensor) else a
                  for a in operators.example_arguments(operator)]
        if launches:
            launches(clear=True)
        getattr(velkor.ops, operator.name)(*placed)
        if launches:
            kernels = [f"{l['kernel']} grid={l['grid']} block={l['block']}" for l in launches()]
            show("launched", ", ".join(kernels) or "one cuBLASLt matmul")
        ok, detail = diagnostic.check_operator(operator.name, place, fetch)
        passed &= ok
        show("against PyTorch", f"{'ok' if ok else 'FAILED'}  {detail}")
    return passed


def run_device_build():
    import torch

    import velkor  # noqa: F401  (loads the device build)
    from velkor import operators

    print("== device build (nvcc)")
    if torch.cuda.is_available():
        def fetch(tensor):
            torch.cuda.synchronize()
            return tensor.cpu()
        return show_operators(lambda t: t.cuda(), fetch)
    sys.path.insert(0, str(ROOT / "build" / "test-support"))
    import fake_cuda

    for operator in operators.OPERATORS:
        module = sys.modules[operator.module]
        function = getattr(module, operator.binding)
        print(f"{operator.name}: {operator.module}.{operator.binding} from "
              f"{pathlib.Path(module.__file__).name}")
        hosts = operators.example_arguments(operator)
        try:
            function(torch.zeros(1), *hosts[1:])
        except RuntimeError as error:
            show("input checks", f"a CPU tensor is refused: {str(error).splitlines()[0]!r}")
        try:
            function(*[fake_cuda.wrap(h) if isinstance(h, torch.Tensor) else h for h in hosts])
        except RuntimeError as error:
            show("valid call", f"checks passed, stopped at the device: {str(error).splitlines()[0]!r}")
    return True


def run_emulated_build():
    import hostgpu
    import velkor  # noqa: F401  (over the emulated modules, first on the path)

    print("== emulated build (the same sources on the CPU emulator)")
    hostgpu.reset()
    hosts = {}

    def place(host):
        device = hostgpu.device_tensor(host)
        hosts[device.data_ptr()] = host
        return device

    def fetch(device):
        hostgpu.synchronize()
        return hosts[device.data_ptr()]

    def launches(clear=False):
        if clear:
            hostgpu.clear_launches()
            return []
        hostgpu.synchronize()
        return hostgpu.launches()

    return show_operators(place, fetch, launches)


if __name__ == "__main__":
    if sys.argv[1:] == ["--emulated"]:
        sys.exit(0 if run_emulated_build() else 1)
    ok = run_device_build()
    if not __import__("torch").cuda.is_available():
        environment = dict(os.environ, PYTHONPATH=str(ROOT / "build" / "emulated"))
        subprocess.run([sys.executable, __file__, "--emulated"], env=environment, check=True)
    # a pretrained model through velkor.nn (its own process: it loads the build it needs)
    subprocess.run([sys.executable, str(ROOT / "scripts" / "demo_model.py")], check=True)
    sys.exit(0 if ok else 1)

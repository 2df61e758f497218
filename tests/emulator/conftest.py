"""The emulator's Python tests import `hostgpu` from build/emulated, or from the folder in
VELKOR_EMULATED_DIR (e.g. the AddressSanitizer build)."""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ.get("VELKOR_EMULATED_DIR", str(ROOT / "build" / "emulated")))

"""The extension modules of the manifest (velkor.operators), each loaded once. Each registers
its operators in namespace ``velkor`` as it is imported; ``ops`` is that namespace."""

import importlib

import torch

from .operators import MODULES

for _module in MODULES:
    importlib.import_module(_module.name)

ops = torch.ops.velkor
"""The operators themselves, ``torch.ops.velkor``."""

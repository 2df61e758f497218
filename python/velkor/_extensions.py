"""The four extension modules, each loaded once. Each registers its operators in namespace
``velkor`` as it is imported; ``ops`` is that namespace."""

import brantle  # noqa: F401
import ostwick  # noqa: F401
import sarvic  # noqa: F401
import torch
import vornet  # noqa: F401

ops = torch.ops.velkor
"""The operators themselves, ``torch.ops.velkor``."""

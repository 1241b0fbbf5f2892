"""Environment for a fresh interpreter that imports zorvane exactly as this one does.

The suite runs against the installed package (CI) or a development build in the
source tree (PYTHONPATH=src); a child process must see the same one, so it gets
this process's own import path rather than a guess at where the package lives.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent.parent


def python_path(*extra: os.PathLike | str) -> str:
    """PYTHONPATH for a child: the extra entries first, then this interpreter's sys.path."""
    entries = [str(p) for p in extra] + [p for p in sys.path if p]
    return os.pathsep.join(entries)

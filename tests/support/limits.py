"""The interpreter's limits on what json.loads reads, set for the length of a block."""

from __future__ import annotations

import contextlib
import sys
from typing import Iterator


@contextlib.contextmanager
def recursion_headroom(frames: int) -> Iterator[None]:
    """Python's recursion limit `frames` above the depth of the block's caller."""
    depth, frame = 0, sys._getframe(2)
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    was = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + frames)
    try:
        yield
    finally:
        sys.setrecursionlimit(was)


@contextlib.contextmanager
def int_digits(limit: int) -> Iterator[None]:
    """sys.set_int_max_str_digits(limit) (0: no limit)."""
    was = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(limit)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(was)

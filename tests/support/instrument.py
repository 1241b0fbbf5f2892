"""A host that changes a record class's __init__ in place, as tracing and instrumentation tools do."""

from __future__ import annotations

import contextlib
import sys
from typing import Iterator, List

# What a host may put on the function itself; each replacement equals the
# original in behaviour but is a new object.
HOST_CHANGES = {
    "code": lambda init: ("__code__", init.__code__.replace()),
    "defaults": lambda init: ("__defaults__", tuple(list(init.__defaults__ or ()))),
    "kwdefaults": lambda init: ("__kwdefaults__", dict(init.__kwdefaults__ or {})),
}


def change_init(monkeypatch, cls, change: str) -> None:
    name, value = HOST_CHANGES[change](cls.__init__)
    monkeypatch.setattr(cls.__init__, name, value)


@contextlib.contextmanager
def init_calls(cls) -> Iterator[List[object]]:
    """The instances cls.__init__ (with the code it has now) runs for, as a profiler sees them."""
    code = cls.__init__.__code__
    seen: List[object] = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is code:
            seen.append(frame.f_locals["self"])

    sys.setprofile(profile)
    try:
        yield seen
    finally:
        sys.setprofile(None)

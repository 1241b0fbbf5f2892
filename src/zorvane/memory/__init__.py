"""Long-term memory: the backend contract and the runner that uses it.

The modules are extension modules (``zorvane.memory.backend``,
``zorvane.memory.runner``); their public names are re-exported here and
looked up in their home module at each access, so importing
``zorvane.memory`` loads neither.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from zorvane._lazy import lazy_exports

if TYPE_CHECKING:  # what the lazy lookups below give, for static checkers and IDEs
    from zorvane.memory.backend import (
        MemoryBackend as MemoryBackend,
        QELTMemoryBackend as QELTMemoryBackend,
        create_qelt_backend as create_qelt_backend,
    )
    from zorvane.memory.runner import (
        end_session as end_session,
        run_with_history as run_with_history,
        run_with_memory as run_with_memory,
    )

__all__ = [
    "MemoryBackend",
    "QELTMemoryBackend",
    "create_qelt_backend",
    "end_session",
    "run_with_history",
    "run_with_memory",
]

__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "MemoryBackend": "zorvane.memory.backend",
        "QELTMemoryBackend": "zorvane.memory.backend",
        "create_qelt_backend": "zorvane.memory.backend",
        "run_with_memory": "zorvane.memory.runner",
        "run_with_history": "zorvane.memory.runner",
        "end_session": "zorvane.memory.runner",
    },
)

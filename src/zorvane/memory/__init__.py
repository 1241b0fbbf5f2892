"""Long-term memory: the backend contract and the runner that uses it.

The modules are extension modules (``zorvane.memory.backend``,
``zorvane.memory.runner``); their public names are re-exported here and
looked up in their home module at each access, so importing
``zorvane.memory`` loads neither.
"""

from __future__ import annotations

from zorvane._lazy import lazy_exports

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

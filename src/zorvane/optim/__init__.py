"""Cache of prompts optimised offline for a given model.

An optimiser run (outside the request path) rewrites an agent's canonical
instructions for one model and stores the result here. When an agent is built,
the builder asks :func:`get_optimized_prompt` for the instructions it is about
to use and the model that will read them; a hit replaces the instructions.

Entries are grouped by a key derived from the provider and the canonical
instructions (:func:`cache_key_for`), then by model name, so that one set of
instructions can carry optimised variants for several models. The store is
process-wide and in memory; :meth:`OptimCache.save` and :meth:`OptimCache.load`
move it to and from a JSON file so that an offline run can hand its results to
the serving processes.
"""

from __future__ import annotations

import hashlib
import json
import os
import tempfile
import threading
from pathlib import Path
from typing import TYPE_CHECKING, Dict, List, Optional, Union

from zorvane._lazy import lazy_exports

if TYPE_CHECKING:  # what the lazy lookups below give, for static checkers and IDEs
    from zorvane.optim._modelid import compose_lm_model_string as compose_lm_model_string

__all__ = [
    "OptimCache",
    "cache_key_for",
    "compose_lm_model_string",
    "get_optimized_prompt",
]

# 16 hex digits (64 bits): short enough for log lines and error messages,
# ample for the number of distinct prompts a deployment has.
_KEY_LENGTH = 16
_FILE_VERSION = 1

_store: Dict[str, Dict[str, str]] = {}
_store_lock = threading.Lock()


def cache_key_for(instructions: str, *, provider: str) -> str:
    """Key of *instructions* as served by *provider*: a truncated SHA-256 in hex."""
    if not isinstance(instructions, str):
        raise TypeError(f"instructions must be text, got {type(instructions).__name__}")
    digest = hashlib.sha256()
    digest.update(str(provider).encode("utf-8"))
    digest.update(b"\x00")
    digest.update(instructions.encode("utf-8"))
    return digest.hexdigest()[:_KEY_LENGTH]


def _default_provider() -> str:
    from zorvane.config.settings import get_config

    return get_config().provider


class OptimCache:
    """View of the process-wide store of optimised prompts.

    Instances hold no data of their own: every ``OptimCache()`` sees, and
    changes, the same entries.
    """

    def get(self, instructions: str, model: str, *, provider: str) -> Optional[str]:
        """The optimised prompt for *instructions* on *model*, or None."""
        return self.get_by_key(cache_key_for(instructions, provider=provider), model)

    def get_by_key(self, key: str, model: str) -> Optional[str]:
        with _store_lock:
            return _store.get(key, {}).get(model)

    def put(
        self,
        instructions: str,
        model: str,
        optimized: str,
        *,
        provider: Optional[str] = None,
    ) -> str:
        """Store *optimized* as the prompt *model* receives for *instructions*.

        *provider* defaults to the configured provider. Returns the cache key.
        """
        if not isinstance(model, str) or not model:
            raise ValueError("model must be a non-empty text")
        if not isinstance(optimized, str):
            raise TypeError(f"optimized prompt must be text, got {type(optimized).__name__}")
        key = cache_key_for(instructions, provider=provider if provider is not None else _default_provider())
        with _store_lock:
            _store.setdefault(key, {})[model] = optimized
        return key

    def remove(self, instructions: str, model: str, *, provider: str) -> bool:
        """Drop one entry; returns whether it existed."""
        key = cache_key_for(instructions, provider=provider)
        with _store_lock:
            models = _store.get(key)
            if models is None or model not in models:
                return False
            del models[model]
            if not models:
                del _store[key]
            return True

    def list_models(self, key_hint: str) -> List[str]:
        """Models, sorted, that have an optimised prompt under the key *key_hint*."""
        with _store_lock:
            return sorted(_store.get(str(key_hint), {}))

    def keys(self) -> List[str]:
        with _store_lock:
            return sorted(_store)

    def clear(self) -> None:
        """Forget every optimised prompt of the process."""
        with _store_lock:
            _store.clear()

    def __len__(self) -> int:
        with _store_lock:
            return sum(len(models) for models in _store.values())

    def save(self, path: Union[str, os.PathLike]) -> None:
        """Write the whole store to *path* as JSON (replacing the file atomically)."""
        target = Path(path)
        with _store_lock:
            payload = {"version": _FILE_VERSION, "entries": {k: dict(v) for k, v in _store.items()}}
        target.parent.mkdir(parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=target.name, suffix=".tmp", dir=target.parent)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as fh:
                json.dump(payload, fh, ensure_ascii=False, indent=2, sort_keys=True)
            os.replace(tmp, target)
        except BaseException:
            os.unlink(tmp)
            raise

    def load(self, path: Union[str, os.PathLike]) -> int:
        """Merge the entries of a file written by :meth:`save`; returns how many were read.

        Entries of the file replace entries of the store with the same key and
        model; the others stay. A malformed file raises ``ValueError`` and
        leaves the store unchanged.
        """
        with open(path, encoding="utf-8") as fh:
            payload = json.load(fh)
        if not isinstance(payload, dict) or payload.get("version") != _FILE_VERSION:
            raise ValueError(f"{os.fspath(path)!r} is not an optimised-prompt cache file")
        entries = payload.get("entries")
        if not isinstance(entries, dict):
            raise ValueError(f"{os.fspath(path)!r} is not an optimised-prompt cache file")
        parsed: Dict[str, Dict[str, str]] = {}
        for key, models in entries.items():
            if not isinstance(models, dict) or not all(
                isinstance(m, str) and isinstance(t, str) for m, t in models.items()
            ):
                raise ValueError(f"malformed entry {key!r} in {os.fspath(path)!r}")
            parsed[key] = models
        with _store_lock:
            for key, models in parsed.items():
                _store.setdefault(key, {}).update(models)
        return sum(len(models) for models in parsed.values())


def get_optimized_prompt(instructions: str, model: str, *, provider: str) -> Optional[str]:
    """The optimised prompt cached for *instructions* on *model*, or None on a miss."""
    return OptimCache().get(instructions, model, provider=provider)


__getattr__, __dir__ = lazy_exports(
    __name__,
    {"compose_lm_model_string": "zorvane.optim._modelid"},
    eager=["OptimCache", "cache_key_for", "get_optimized_prompt"],
)

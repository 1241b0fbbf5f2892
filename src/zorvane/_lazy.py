"""Lazy re-exports for package modules whose sources arrive as extension modules.

A package ``__init__`` declares which public names come from which submodule;
the name is looked up in that submodule at every access, so importing the
package never loads the submodule, and a host or a test that replaces the
function on its home module is seen through the re-export as well.
"""

from __future__ import annotations

import importlib
from typing import Any, Callable, Iterable, Mapping


def lazy_exports(
    package: str, exports: Mapping[str, str], eager: Iterable[str] = ()
) -> tuple[Callable[[str], Any], Callable[[], list[str]]]:
    """Build ``__getattr__`` and ``__dir__`` for *package*.

    *exports* maps a public name to the dotted path of the module that defines
    it. *eager* lists the names the package defines itself, so ``dir()`` shows
    both kinds.

    A submodule that is not there (not built yet) turns into an
    ``AttributeError`` naming it, so ``hasattr`` and ``getattr(..., default)``
    behave as for any absent attribute and ``from package import name`` raises
    ``ImportError``. A submodule that exists but fails while loading lets its
    own error through: that is a real fault and must not be disguised.
    """
    table = dict(exports)
    own = list(eager)

    def __getattr__(name: str) -> Any:
        target = table.get(name)
        if target is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        try:
            module = importlib.import_module(target)
        except ModuleNotFoundError as exc:
            if exc.name != target:
                raise
            raise AttributeError(
                f"module {package!r} has no attribute {name!r}: "
                f"its home module {target!r} is not installed"
            ) from exc
        return getattr(module, name)

    def __dir__() -> list[str]:
        return sorted(set(own) | set(table))

    return __getattr__, __dir__

"""A client resource package on a temporary import path, for output-schema tests.

``client_resources`` (the allow-list's default prefix) holds the records the
tests resolve; ``outside_pkg`` lies outside the allow-list. Every module of
both writes a marker file next to itself when it is imported, so a test can
tell whether resolving a path ran any of its code.
"""

from __future__ import annotations

import importlib
import sys
import textwrap
from pathlib import Path

import pytest

RECORD_IMPORT = "from pathlib import Path as _P\n_P(__file__).with_suffix('.imported').touch()\n"

CLIENT_MODULES = {
    "client_resources/__init__.py": "",
    "client_resources/signals.py": RECORD_IMPORT + textwrap.dedent(
        """
        from pydantic import BaseModel

        from zorvane.multiagent.signal import AgentSignal, signal_subclass

        RiskSignal = signal_subclass("RiskSignal", {"exposure": float})


        class Summary(BaseModel):
            text: str
            score: int


        class Plain:
            pass


        def helper():
            return None


        INSTANCE = Summary(text="x", score=1)
        NOTHING = None
        """
    ),
    "client_resources/broken.py": "raise ValueError('broken on load')\n",
    "client_resources/needs_missing.py": "import zorvane_no_such_dependency\n",
    "outside_pkg/__init__.py": RECORD_IMPORT,
    "outside_pkg/evil.py": RECORD_IMPORT + "from pydantic import BaseModel\nclass Model(BaseModel):\n    x: int\n",
}


class SchemaPackages:
    def __init__(self, root: Path) -> None:
        self.root = root

    def imported(self, module_file: str) -> bool:
        """Whether the module at *module_file* (relative path without .py) has run."""
        return (self.root / f"{module_file}.imported").exists()


def _forget_modules() -> None:
    for name in [n for n in sys.modules if n.split(".")[0] in ("client_resources", "outside_pkg")]:
        del sys.modules[name]


@pytest.fixture
def schemas(tmp_path, monkeypatch):
    for relative, source in CLIENT_MODULES.items():
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(source, encoding="utf-8")
    _forget_modules()
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.invalidate_caches()
    yield SchemaPackages(tmp_path)
    _forget_modules()

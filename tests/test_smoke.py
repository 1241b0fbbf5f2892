"""Every extension module of the package imports in a fresh interpreter, in any order."""

from __future__ import annotations

import json
import random
import re
import subprocess
import sys
from pathlib import Path

import pytest

CMAKELISTS = Path(__file__).resolve().parent.parent / "CMakeLists.txt"


def built_modules():
    text = CMAKELISTS.read_text(encoding="utf-8")
    return re.findall(r"^\s*zorvane_add_module\(\s*([\w.]+)", text, flags=re.MULTILINE)


CHECK = """
import importlib, importlib.machinery, json, sys
names = json.loads(sys.argv[1])
report = {}
for name in names:
    module = importlib.import_module(name)
    loader = module.__spec__.loader
    report[name] = [
        isinstance(loader, importlib.machinery.ExtensionFileLoader),
        module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)),
    ]
print(json.dumps(report))
"""


def test_every_module_is_an_extension_module():
    names = built_modules()
    assert "zorvane.utils.hoplimit" in names
    for seed in (1, 2):
        order = names[:]
        random.Random(seed).shuffle(order)
        out = subprocess.run(
            [sys.executable, "-X", "dev", "-W", "error::RuntimeWarning", "-c", CHECK, json.dumps(order)],
            capture_output=True, text=True, check=True,
        )
        report = json.loads(out.stdout)
        assert {name: flags for name, flags in report.items() if flags != [True, True]} == {}
        assert sorted(report) == sorted(names)


def test_an_installed_package_holds_no_cpp_sources():
    import zorvane

    package = Path(zorvane.__file__).resolve().parent
    if package == CMAKELISTS.parent / "src" / "zorvane":
        pytest.skip("the suite runs on the source tree, where the sources belong")
    assert sorted(str(p.relative_to(package)) for p in package.rglob("*") if p.suffix in {".cpp", ".hpp"}) == []

"""Static checkers see the package's declared types through its stubs."""

import importlib.util
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import zorvane

pytest.importorskip("mypy")

HOST = textwrap.dedent(
    """
    import zorvane
    from zorvane.memory.runner import run_with_memory
    from zorvane.multiagent.state import MultiAgentState
    from zorvane.utils import get_default_hoplimit

    limiter = zorvane.Throttle(5, 60)
    reveal_type(limiter.is_allowed("u1"))
    reveal_type(zorvane.AvailabilitySchedule().is_available())
    reveal_type(MultiAgentState().agent_calls)
    reveal_type(get_default_hoplimit())
    reveal_type(run_with_memory)
    limiter.check(42)
    """
)


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    folder = tmp_path_factory.mktemp("host")
    (folder / "host.py").write_text(HOST, encoding="utf-8")
    env = dict(os.environ)
    source = Path(__file__).resolve().parents[2] / "src"
    if Path(zorvane.__file__).resolve().parent == source / "zorvane":
        env["MYPYPATH"] = str(source)  # the suite runs on the source tree: check that one
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(folder / "cache"), "host.py"],
        cwd=folder, capture_output=True, text=True, env=env,
    )
    return done.stdout + done.stderr


def test_the_package_is_typed(mypy_report):
    assert "missing library stubs or py.typed marker" not in mypy_report
    assert "import-untyped" not in mypy_report and "import-not-found" not in mypy_report


@pytest.mark.parametrize(
    "line, revealed",
    [
        (8, '"bool"'),  # a native method, reached through the lazy re-export
        (9, '"bool"'),
        (10, '"dict[str, pydantic.main.BaseModel | str]"'),
        (11, '"int"'),
        (12, '"def (network: zorvane.memory.runner._NetworkLike, agent: Any, messages: list[dict[str, Any]], *, '
             'memory_backend: zorvane.memory.backend.MemoryBackend | None =, user_id: str | None ='),
    ],
)
def test_declared_types_reach_the_checker(mypy_report, line, revealed):
    assert f"host.py:{line}: note: Revealed type is {revealed}" in mypy_report


def test_a_wrong_argument_is_reported(mypy_report):
    assert ('host.py:13: error: Argument 1 to "check" of "Throttle" has incompatible type "int"; expected "str"'
            in mypy_report)


def extension_modules():
    text = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text(encoding="utf-8")
    names = re.findall(r"^\s*zorvane_add_module\(\s*([\w.]+)", text, flags=re.MULTILINE)
    return [name for name in names if name != "zorvane._coretest"]  # the self-test module is not shipped


@pytest.mark.parametrize("name", extension_modules())
def test_every_extension_module_has_its_stub_beside_it(name):
    origin = Path(importlib.util.find_spec(name).origin)
    stub = origin.parent / (name.rsplit(".", 1)[-1] + ".pyi")
    assert stub.is_file()
    assert (Path(importlib.util.find_spec("zorvane").origin).parent / "py.typed").is_file()

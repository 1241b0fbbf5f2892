"""scripts/build-progress: what the test command shows of the installer's verbose account."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "build-progress"


def steps(total: int) -> list[str]:
    lines = []
    for n in range(1, total + 1):
        if n % 5 == 0:
            lines.append(f"  [{n}/{total}] Linking CXX shared module src/zorvane/utils/m{n}.cpython-311-x86_64-linux-gnu.so")
        else:
            lines.append(f"  [{n}/{total}] Building CXX object CMakeFiles/m{n}.dir/src/zorvane/utils/m{n}.cpp.o")
    return lines


def transcript(*build: str) -> str:
    return "\n".join([
        "Processing /work/zorvane",
        "Collecting openai>=1.0 (from zorvane==0.1.0)",
        "  Downloading openai-2.0.0-py3-none-any.whl (900 kB)",
        "Collecting pydantic>=2 (from zorvane==0.1.0)",
        "Building wheels for collected packages: zorvane",
        "  *** scikit-build-core 1.2.1 using CMake 4.5.2 (wheel)",
        "  *** Configuring CMake...",
        "  -- Configuring done (0.1s)",
        "  *** Building project with Ninja...",
        *build,
        "  *** Installing project into wheel...",
        "Installing collected packages: pydantic, openai, zorvane",
        "Successfully installed openai-2.0.0 pydantic-2.0.0 zorvane-0.1.0",
    ]) + "\n"


def run(text: str, log: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), str(log)], input=text, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize(
    ("build", "shown"),
    [
        (steps(40), [f"  compiling the C++ modules: {n}/40" for n in (1, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40)]
         + ["  compiled: 40/40 build steps, 8 modules linked"]),
        (["  ninja: no work to do."], ["  compiling the C++ modules: nothing to rebuild"]),
    ],
    ids=["fresh-build", "nothing-to-rebuild"],
)
def test_a_log_shows_the_steps_and_a_tenth_by_tenth_count(tmp_path, build, shown):
    text = transcript(*build)
    done = run(text, tmp_path / "install.log")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "  fetching the dependencies", "  configuring CMake", *shown, "  installing 3 packages",
    ]
    # Everything the installer said is kept, and only the log is left in the folder.
    assert (tmp_path / "install.log").read_text() == text
    assert [p.name for p in tmp_path.iterdir()] == ["install.log"]


def test_errors_are_shown_as_they_come(tmp_path):
    build = [
        *steps(20)[:3],
        "  FAILED: CMakeFiles/m4.dir/src/zorvane/utils/m4.cpp.o",
        "  /work/zorvane/src/zorvane/utils/m4.cpp:12:5: error: 'frob' was not declared in this scope",
        "  ninja: build stopped: subcommand failed.",
        "  ERROR: Failed building wheel for zorvane",
    ]
    done = run("\n".join(build) + "\n", tmp_path / "install.log")
    assert done.stdout.splitlines() == [
        "  compiling the C++ modules: 1/20",
        "  compiling the C++ modules: 2/20",
        "  FAILED: CMakeFiles/m4.dir/src/zorvane/utils/m4.cpp.o",
        "  /work/zorvane/src/zorvane/utils/m4.cpp:12:5: error: 'frob' was not declared in this scope",
        "  ERROR: Failed building wheel for zorvane",
    ]

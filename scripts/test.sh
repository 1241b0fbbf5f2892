#!/usr/bin/env bash
# Sets everything up on a fresh clone and runs the whole test suite:
# creates .venv when missing, installs the package (building every C++
# extension module) with its test extra, then runs pytest on the installed
# package under -X dev with RuntimeWarnings as errors.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
venv=${ZORVANE_VENV:-$here/.venv}
python=${PYTHON:-python3}
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --upgrade pip
# The build tools go in first so the package builds against this venv, without
# an isolated build environment (keeps the build folder's cache usable).
"$venv/bin/python" -m pip install -q "scikit-build-core>=1.0" "pybind11>=3.1,<3.2" cmake ninja
# Compiler processes are bounded by the free memory as well as the cores.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(bash "$here/scripts/build-jobs")}
# The core's self-test module is built for the suite (it is not shipped).
"$venv/bin/python" -m pip install -q --no-build-isolation -C cmake.define.ZORVANE_CORETEST=ON ".[test]"
# The C++ tree must be in the house style before anything else is judged.
ZORVANE_VENV="$venv" bash "$here/scripts/check-format"
# Tests import the installed package, never the source tree: run from tests/.
cd "$here/tests"
status=0
"$venv/bin/python" -X dev -W error::RuntimeWarning -m pytest -c "$here/pyproject.toml" --rootdir "$here" "$here/tests" "$@" || status=$?
# The installed stubs must agree with the installed modules.
"$venv/bin/python" -m mypy.stubtest zorvane --allowlist "$here/tests/static/stubtest-allowlist.txt" || status=$?
# pytest's "no tests collected" (5) is a failure here too.
exit $status

#!/usr/bin/env bash
# Sets everything up on a fresh clone and runs the whole test suite:
# creates .venv when missing, installs the package (building every C++
# extension module) with its test extra, then runs pytest on the installed
# package under -X dev with RuntimeWarnings as errors.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
caller=$PWD
cd "$here"
venv=${ZORVANE_VENV:-$here/.venv}
# A relative ZORVANE_VENV (.venv-3.13) is the checkout's: the suite runs from tests/.
case $venv in /*) ;; *) venv=$here/$venv ;; esac
python=${PYTHON:-python3}
say() { echo "test.sh: $*"; }
if [ ! -x "$venv/bin/python" ]; then
  say "creating the virtual environment $venv ($("$python" --version 2>&1))"
  "$python" -m venv "$venv"
fi
say "installing the build tools (pip, scikit-build-core, pybind11, CMake, Ninja)"
"$venv/bin/python" -m pip install -q --upgrade pip
# The build tools go in first so the package builds against this venv, without
# an isolated build environment (keeps the build folder's cache usable).
"$venv/bin/python" -m pip install -q "scikit-build-core>=1.0" "pybind11>=3.1,<3.2" cmake ninja
# Compiler processes are bounded by the free memory as well as the cores.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(bash "$here/scripts/build-jobs")}
# The core's self-test module is built for the suite (it is not shipped). The
# installer's whole account goes to a log; its steps and the compiler's
# progress are shown as they come.
log="$venv/install.log"
say "building the C++ modules ($CMAKE_BUILD_PARALLEL_LEVEL compiler processes) and installing zorvane with its test extra (log: $log)"
if ! "$venv/bin/python" -m pip install -v --no-build-isolation -C cmake.define.ZORVANE_CORETEST=ON ".[test]" 2>&1 \
    | "$venv/bin/python" "$here/scripts/build-progress" "$log"; then
  say "the build or the installation failed; the end of its log ($log):"
  tail -n 40 "$log"
  exit 1
fi
# The C++ tree must be in the house style before anything else is judged.
say "checking the C++ format"
ZORVANE_VENV="$venv" bash "$here/scripts/check-format"
# Test files or folders named on the command line (tests/x.py, tests/x.py::name,
# relative to where this was called) run alone; otherwise the whole suite runs,
# with whatever options were given. The value of an option (-k tests) is never a path.
targets=() options=()
takes_value=" -k -m -p -o -c -W --deselect --ignore --ignore-glob --basetemp --durations --maxfail --tb -r "
previous=""
for arg in "$@"; do
  path=${arg%%::*} node=${arg#"${arg%%::*}"}
  case $path in /*) ;; *) path=$caller/$path ;; esac
  if [[ $arg != -* && $takes_value != *" $previous "* ]] && [ -e "$path" ]; then
    targets+=("$path$node")
  else
    options+=("$arg")
  fi
  previous=$arg
done
[ ${#targets[@]} -gt 0 ] || targets=("$here/tests")
# Tests import the installed package, never the source tree: run from tests/.
cd "$here/tests"
status=0
say "running the test suite"
"$venv/bin/python" -X dev -W error::RuntimeWarning -m pytest -c "$here/pyproject.toml" --rootdir "$here" "${targets[@]}" ${options[@]+"${options[@]}"} || status=$?
# The installed stubs must agree with the installed modules.
say "checking the installed stubs against the modules (mypy stubtest)"
"$venv/bin/python" -m mypy.stubtest zorvane --allowlist "$here/tests/static/stubtest-allowlist.txt" || status=$?
# pytest's "no tests collected" (5) is a failure here too.
exit $status

"""The suite's event-loop guard really fails tests whose loop reported errors."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path
from support.fresh import python_path

TESTS_DIR = Path(__file__).resolve().parents[1]

INNER_TESTS = textwrap.dedent(
    """
    import asyncio

    import pytest

    async def test_never_retrieved_task_exception():
        async def boom():
            raise ValueError("exceção perdida")
        task = asyncio.get_running_loop().create_task(boom())
        await asyncio.sleep(0.01)
        del task

    async def test_callback_error():
        asyncio.get_running_loop().call_soon(lambda: 1 / 0)
        await asyncio.sleep(0.01)

    async def test_retrieved_exception_is_fine():
        async def boom():
            raise ValueError("tratada")
        task = asyncio.get_running_loop().create_task(boom())
        try:
            await task
        except ValueError:
            pass

    def test_sync_test_is_untouched():
        assert True

    @pytest.mark.asyncio(loop_scope="module")
    async def test_error_on_a_shared_module_loop():
        asyncio.get_running_loop().call_soon(lambda: {}["clave-ausente"])
        await asyncio.sleep(0.01)

    @pytest.mark.asyncio(loop_scope="module")
    async def test_clean_on_the_shared_module_loop():
        await asyncio.sleep(0)
    """
)


def test_guard_fails_only_tests_with_loop_errors(tmp_path):
    # A copy of the real harness, so the inner run uses the real conftest.
    shutil.copy(TESTS_DIR / "conftest.py", tmp_path / "conftest.py")
    shutil.copytree(TESTS_DIR / "support", tmp_path / "support", ignore=shutil.ignore_patterns("test_*", "__pycache__"))
    (tmp_path / "test_inner.py").write_text(INNER_TESTS, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=python_path())
    run = subprocess.run(
        [sys.executable, "-X", "dev", "-m", "pytest", "-p", "no:cacheprovider", "-o", "asyncio_mode=auto",
         "-q", "-rE", str(tmp_path)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=240,
    )
    out = run.stdout + run.stderr
    errored = {line.split("::")[1].split()[0] for line in out.splitlines() if line.startswith("ERROR ") and "::" in line}
    assert errored == {
        "test_never_retrieved_task_exception",
        "test_callback_error",
        "test_error_on_a_shared_module_loop",
    }, out
    assert "exceção perdida" in out and "ZeroDivisionError" in out and "clave-ausente" in out, out
    assert run.returncode == 1, out

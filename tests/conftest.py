"""Shared fixtures of the test suite.

- Every async test runs with an event-loop exception handler that fails the
  test when the loop reported anything (a task exception nobody retrieved, an
  error in a callback): those are bugs even when the test's own assertions pass.
- Every test starts from a clean configuration: the variables zorvane reads are
  removed, the shared configuration object is dropped, and process-wide caches
  and SDK defaults that a test may have changed are put back afterwards.
- ``llm_server`` is the scripted OpenAI-compatible server on 127.0.0.1
  (``tests/support/llm_server.py``); ``openai_env`` points the configuration at it.
"""

from __future__ import annotations

import asyncio
import gc
import inspect
import os
import sys
from typing import Any, Dict, Iterator, List

import pytest
import pytest_asyncio

# Agents SDK tracing exports to a remote service by default. The SDK reads this
# switch once, on first use, so it must be set before anything runs an agent.
os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")

from support.llm_server import LLMServer  # noqa: E402  (after the tracing switch)

# Variables the package reads. They are removed before each test so that the
# developer's own shell settings never leak into a result.
CONFIG_ENV_VARS = (
    "ZORVANE_PROVIDER",
    "OPENAI_API_KEY",
    "AZURE_API_KEY",
    "AZURE_API_ENDPOINT",
    "AZURE_API_VERSION",
    "AZURE_DEPLOYMENT_NAME",
    "CUSTOM_BASE_URL",
    "CUSTOM_API_KEY",
    "ZORVANE_DEFAULT_MODEL",
    "ZORVANE_EMBEDDING_MODEL",
    "ZORVANE_PROMPT_OPTIM_MODE",
    "ZORVANE_PROMPT_DIALECT_ENABLED",
    "ZORVANE_PROMPT_DIALECT",
    "APPLICATIONINSIGHTS_CONNECTION_STRING",
    "ZORVANE_LOG_FORMAT",
    "ZORVANE_LOG_LEVEL",
    "ZORVANE_HOPLIMIT",
    "BRINDLE_TRACER_TOKEN",
    "OPENAI_BASE_URL",
    "OPENAI_ORG_ID",
    "OPENAI_PROJECT_ID",
    "ZORVANE_MEMORY_MAX_CHARS",
    "ZORVANE_SILENCE_MEMORY_BLOCK_WARN",
    "QELTMEMORY_API_KEY",
    "ZORVANE_OUTPUT_SCHEMA_PREFIX",
    "ZORVANE_ALLOW_ANY_OUTPUT_SCHEMA",
    "FEEDBACK_STORAGE_PATH",
    "FEEDBACK_EMAIL_DESTINO",
    "SMTP_HOST",
    "SMTP_PORT",
    "SMTP_USER",
    "SMTP_PASSWORD",
    "SMTP_FROM",
)


# -- event-loop exception handler ---------------------------------------------


def _is_async_test(request: pytest.FixtureRequest) -> bool:
    function = getattr(request.node, "obj", None)
    return inspect.iscoroutinefunction(function) or request.node.get_closest_marker("asyncio") is not None


def _describe(context: Dict[str, Any]) -> str:
    parts = [str(context.get("message", "event loop error"))]
    exc = context.get("exception")
    if exc is not None:
        parts.append(f"{type(exc).__name__}: {exc}")
    for key in ("task", "future", "handle"):
        if key in context:
            parts.append(f"{key}={context[key]!r}")
    return " | ".join(parts)


def _make_loop_guard(loop_scope: str) -> Any:
    @pytest_asyncio.fixture(loop_scope=loop_scope)
    async def guard() -> Any:
        """What the test's loop reported to its exception handler; the test fails if anything."""
        loop = asyncio.get_running_loop()
        recorded: List[Dict[str, Any]] = []
        previous = loop.get_exception_handler()

        def handler(the_loop: asyncio.AbstractEventLoop, context: Dict[str, Any]) -> None:
            recorded.append(context)
            the_loop.default_exception_handler(context)

        loop.set_exception_handler(handler)
        try:
            yield recorded
            # Task exceptions are reported when the task object is collected:
            # make that happen now, while the handler is still ours.
            gc.collect()
            await asyncio.sleep(0)
        finally:
            loop.set_exception_handler(previous)
        if recorded:
            pytest.fail(
                "the event loop reported errors during the test:\n" + "\n".join(_describe(c) for c in recorded),
                pytrace=False,
            )

    return guard


# One guard per loop scope: the handler must sit on the loop the test runs on,
# and a test marked with a wider loop scope runs on a shared loop.
_LOOP_SCOPES = ("function", "class", "module", "package", "session")
loop_errors = _make_loop_guard("function")
_loop_errors_class = _make_loop_guard("class")
_loop_errors_module = _make_loop_guard("module")
_loop_errors_package = _make_loop_guard("package")
_loop_errors_session = _make_loop_guard("session")


def _test_loop_scope(request: pytest.FixtureRequest) -> str:
    marker = request.node.get_closest_marker("asyncio")
    scope = None
    if marker is not None:
        scope = marker.kwargs.get("loop_scope") or marker.kwargs.get("scope")
    if not scope:
        try:
            scope = request.config.getini("asyncio_default_test_loop_scope")
        except ValueError:
            scope = None
    return scope if scope in _LOOP_SCOPES else "function"


@pytest.fixture(autouse=True)
def _fail_on_loop_errors(request: pytest.FixtureRequest) -> None:
    if _is_async_test(request):
        scope = _test_loop_scope(request)
        request.getfixturevalue("loop_errors" if scope == "function" else f"_loop_errors_{scope}")


# -- clean configuration and process-wide state -----------------------------


def _reset_if_loaded(module_name: str, *functions: str) -> None:
    # Only modules that a test actually loaded are touched: importing one here
    # would change what the next test sees.
    module = sys.modules.get(module_name)
    for name in functions:
        function = getattr(module, name, None) if module is not None else None
        if callable(function):
            function()


def _sdk_defaults() -> Any:
    shared = sys.modules.get("agents.models._openai_shared")
    if shared is None:
        return None
    return (
        shared,
        getattr(shared, "_default_openai_client", None),
        getattr(shared, "_default_openai_key", None),
        getattr(shared, "_use_responses_by_default", True),
    )


@pytest.fixture(autouse=True)
def _clean_config(monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    from zorvane.config.settings import reset_config

    saved_env = dict(os.environ)
    saved_sdk = _sdk_defaults()
    for name in CONFIG_ENV_VARS:
        monkeypatch.delenv(name, raising=False)
    reset_config()
    yield
    reset_config()
    # Some modules write environment switches of their own (not through
    # monkeypatch); put the environment back exactly as it was.
    for name in set(os.environ) - set(saved_env):
        del os.environ[name]
    for name, value in saved_env.items():
        if os.environ.get(name) != value:
            os.environ[name] = value
    if saved_sdk is not None:
        shared, client, key, use_responses = saved_sdk
        shared._default_openai_client = client
        shared._default_openai_key = key
        shared._use_responses_by_default = use_responses
    _reset_if_loaded("zorvane.utils.llmlink", "clear_client_cache", "clear_provider_clients")
    _reset_if_loaded("zorvane.providers.registry", "clear_native_adapters")
    optim = sys.modules.get("zorvane.optim")
    if optim is not None:
        optim.OptimCache().clear()


# -- the scripted LLM server ---------------------------------------------------


@pytest.fixture
def llm_server() -> Iterator[LLMServer]:
    """A fresh scripted server on 127.0.0.1 for this test; fails the test if the server itself broke."""
    server = LLMServer().start()
    try:
        yield server
    finally:
        server.stop()
    if server.errors:
        pytest.fail("the LLM test server failed to handle requests:\n" + "\n".join(server.errors), pytrace=False)


@pytest.fixture
def openai_env(llm_server: LLMServer, monkeypatch: pytest.MonkeyPatch) -> LLMServer:
    """Configure zorvane for the "custom" provider served by ``llm_server``; returns the server.

    Both the environment and the shared configuration object are set, so code
    that reads either (or resets the configuration) sees the server.
    """
    from zorvane.config.settings import get_config, reset_config

    monkeypatch.setenv("ZORVANE_PROVIDER", "custom")
    monkeypatch.setenv("CUSTOM_BASE_URL", llm_server.base_url)
    monkeypatch.setenv("CUSTOM_API_KEY", "test-key")
    monkeypatch.setenv("OPENAI_AGENTS_DISABLE_TRACING", "1")
    reset_config()
    config = get_config()
    assert (config.provider, config.custom_base_url, config.custom_api_key) == (
        "custom",
        llm_server.base_url,
        "test-key",
    )
    return llm_server


@pytest.fixture
async def run_config(llm_server: LLMServer):
    """A run configuration whose model provider talks to ``llm_server`` (no retries, no tracing)."""
    from agents import OpenAIProvider, RunConfig
    from openai import AsyncOpenAI

    async with AsyncOpenAI(base_url=llm_server.base_url, api_key="test-key", max_retries=0) as client:
        provider = OpenAIProvider(openai_client=client, use_responses=False)
        yield RunConfig(model_provider=provider, tracing_disabled=True)


@pytest.fixture
def plain_config():
    """No optimised prompts and no dialect: agent instructions arrive as composed."""
    from zorvane.config import get_config

    config = get_config()
    config.prompt_optim_mode = "off"
    config.prompt_dialect_enabled = False

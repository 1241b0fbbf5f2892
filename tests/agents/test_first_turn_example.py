"""The README's main-job command: examples/first_turn.py, run as a user runs it."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import CONFIG_ENV_VARS

from support.fresh import python_path

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "first_turn.py"


def run_example(*args: str, **env: str) -> subprocess.CompletedProcess:
    environment = {k: v for k, v in os.environ.items() if k not in CONFIG_ENV_VARS}
    environment.update(env, PYTHONPATH=python_path())
    return subprocess.run(
        [sys.executable, "-X", "dev", "-W", "error::RuntimeWarning", str(EXAMPLE), *args],
        capture_output=True, text=True, env=environment, timeout=60,
    )


@pytest.fixture
def closed_port() -> int:
    """A port on 127.0.0.1 that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_offline_it_says_the_turn_is_canned_and_which_model_would_answer():
    done = run_example("Quero trocar o endereço de entrega", ZORVANE_DEFAULT_MODEL="modelo-x")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("No LLM provider is configured in the environment, so this turn runs offline")
    assert "scripted loopback server at http://127.0.0.1:" in lines[0] and "canned" in lines[0]
    assert lines[1] == "With a provider configured, the model 'modelo-x' would answer (see README.md, \"Providers\")."
    assert not any(line.startswith("Model") for line in lines)
    assert "Usuário: Quero trocar o endereço de entrega" in lines
    assert "  [handoff] Triage Agent -> Interview Agent" in lines
    # The canned reply must not pretend to have read the message.
    assert lines[-1].startswith("Interview Agent (canned reply): Sinto muito pelo transtorno!")
    assert "12345" not in lines[-1]


@pytest.mark.parametrize(
    ("args", "default_model", "sent_model", "sent_max_tokens"),
    [
        ((), "modelo-local", "modelo-local", 512),
        # A local server's org/name model reaches the server unchanged, not as an SDK provider prefix.
        (("--model", "qwen/qwen2.5-0.5b-instruct", "--max-tokens", "64"), "modelo-local", "qwen/qwen2.5-0.5b-instruct", 64),
    ],
)
def test_a_configured_openai_compatible_server_answers_the_turn(llm_server, args, default_model, sent_model, sent_max_tokens):
    llm_server.script_chat("Olá! Em que posso ajudar?")
    done = run_example(
        *args, "Oi, tudo bem?",
        CUSTOM_BASE_URL=llm_server.base_url, CUSTOM_API_KEY="chave-de-teste", ZORVANE_DEFAULT_MODEL=default_model,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == (
        f"Running on the LLM provider configured in the environment: custom, model {sent_model!r} at {llm_server.base_url}/"
    )
    assert lines[-1] == "Triage Agent: Olá! Em que posso ajudar?"
    [request] = llm_server.chat_requests
    assert (request.json["model"], request.json["max_tokens"]) == (sent_model, sent_max_tokens)
    assert request.header("Authorization") == "Bearer chave-de-teste"
    assert {t["function"]["name"] for t in request.json["tools"]} == {
        "transfer_to_interview_agent", "transfer_to_answer_agent",
    }


SETTINGS_MISTAKES = [
    pytest.param(
        {"ZORVANE_PROVIDER": "bogus", "CUSTOM_BASE_URL": "{server}", "CUSTOM_API_KEY": "k"},
        [
            "error: ZORVANE_PROVIDER='bogus' is not a provider zorvane knows (accepted: azure, openai, custom).",
            "Set it to one of azure, openai, custom, or unset it to use the provider whose settings are present.",
        ],
        id="unknown-provider",
    ),
    pytest.param(
        {"ZORVANE_PROVIDER": "Custom", "CUSTOM_BASE_URL": "{server}", "CUSTOM_API_KEY": "k"},
        [
            "error: ZORVANE_PROVIDER='Custom' is not a provider zorvane knows (accepted: azure, openai, custom).",
            "Provider names are lower case: set ZORVANE_PROVIDER=custom.",
        ],
        id="provider-in-capitals",
    ),
    pytest.param(
        {"CUSTOM_BASE_URL": "{server}"},
        [
            "error: the custom provider needs CUSTOM_BASE_URL, CUSTOM_API_KEY; not set: CUSTOM_API_KEY.",
            "Set CUSTOM_API_KEY (CUSTOM_API_KEY is needed even when the server takes no key: any value will do).",
        ],
        id="missing-custom-key",
    ),
    pytest.param(
        {"ZORVANE_PROVIDER": "azure", "AZURE_API_KEY": "k", "OPENAI_API_KEY": "sk"},
        [
            "error: the azure provider needs AZURE_API_KEY, AZURE_API_ENDPOINT, AZURE_API_VERSION; "
            "not set: AZURE_API_ENDPOINT, AZURE_API_VERSION.",
            "Set AZURE_API_ENDPOINT and AZURE_API_VERSION.",
        ],
        id="chosen-provider-half-configured",
    ),
]


@pytest.mark.parametrize(("env", "expected"), SETTINGS_MISTAKES)
def test_a_settings_mistake_is_two_plain_lines_and_nothing_is_sent(llm_server, env, expected):
    done = run_example(**{k: v.format(server=llm_server.base_url) for k, v in env.items()})
    assert done.returncode == 2
    assert done.stderr.splitlines()[-2:] == expected and "Traceback" not in done.stderr
    assert done.stdout == "" and llm_server.requests == []


@pytest.mark.parametrize(
    ("status", "reason", "hint"),
    [
        (400, "model 'gpt-4.1-mini' not found; this server serves 'qwen/qwen2.5-0.5b-instruct'",
         "The model sent was 'gpt-4.1-mini'; if the server serves another one, name it with --model or ZORVANE_DEFAULT_MODEL."),
        (401, "invalid api key", "Check the API key in CUSTOM_API_KEY."),
    ],
)
def test_a_refusal_shows_the_url_and_the_servers_own_reason(llm_server, status, reason, hint):
    llm_server.fail_next("/chat/completions", status, message=reason)
    done = run_example(CUSTOM_BASE_URL=llm_server.base_url, CUSTOM_API_KEY="k")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-2:] == [
        f"error: the LLM server at {llm_server.base_url}/chat/completions refused the request (HTTP {status}): {reason}",
        hint,
    ]
    assert "Traceback" not in done.stderr


def test_a_closed_port_names_the_url_and_what_to_check(closed_port):
    base_url = f"http://127.0.0.1:{closed_port}/v1"
    done = run_example(CUSTOM_BASE_URL=base_url, CUSTOM_API_KEY="k")
    assert done.returncode == 1
    first, hint = done.stderr.splitlines()[-2:]
    assert first.startswith(f"error: could not reach the LLM server at {base_url}/chat/completions: ")
    assert hint == "Check that the server is running and that CUSTOM_BASE_URL points at it."
    assert "Traceback" not in done.stderr


def test_debug_adds_the_traceback_before_the_plain_lines():
    done = run_example("--debug", ZORVANE_PROVIDER="bogus")
    assert done.returncode == 2
    assert "Traceback (most recent call last)" in done.stderr
    assert done.stderr.splitlines()[-2].startswith("error: ZORVANE_PROVIDER='bogus' is not a provider")

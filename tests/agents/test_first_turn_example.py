"""The README's main-job command: examples/first_turn.py runs one turn and prints it."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from conftest import CONFIG_ENV_VARS

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "first_turn.py"


def run_example(*args: str, **env: str) -> subprocess.CompletedProcess:
    environment = {k: v for k, v in os.environ.items() if k not in CONFIG_ENV_VARS}
    environment.update(env)
    return subprocess.run(
        [sys.executable, "-X", "dev", "-W", "error::RuntimeWarning", str(EXAMPLE), *args],
        capture_output=True, text=True, env=environment, timeout=60,
    )


def test_without_a_provider_it_says_it_runs_on_the_scripted_loopback_server():
    done = run_example()
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("No LLM provider is configured in the environment")
    assert "scripted loopback server at http://127.0.0.1:" in lines[0]
    assert "Usuário: Olá! Meu pedido 12345 ainda não chegou. Podem me ajudar?" in lines
    assert "  [handoff] Triage Agent -> Interview Agent" in lines
    assert lines[-1].startswith("Interview Agent: Sinto muito pelo atraso!")


def test_a_configured_openai_compatible_server_answers_the_turn(llm_server):
    llm_server.script_chat("Olá! Em que posso ajudar?")
    done = run_example(
        "Oi, tudo bem?",
        CUSTOM_BASE_URL=llm_server.base_url, CUSTOM_API_KEY="chave-de-teste", ZORVANE_DEFAULT_MODEL="modelo-local",
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Running on the LLM provider configured in the environment: custom."
    assert lines[-1] == "Triage Agent: Olá! Em que posso ajudar?"
    [request] = llm_server.chat_requests
    assert request.json["model"] == "modelo-local"
    assert request.header("Authorization") == "Bearer chave-de-teste"
    assert {t["function"]["name"] for t in request.json["tools"]} == {
        "transfer_to_interview_agent", "transfer_to_answer_agent",
    }

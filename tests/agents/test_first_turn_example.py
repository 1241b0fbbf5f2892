"""The README's main-job command: examples/first_turn.py, run as a user runs it."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Iterator, List

import pytest
from conftest import CONFIG_ENV_VARS

from support.fresh import python_path

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "first_turn.py"
DEV_MODE = ("-X", "dev", "-W", "error::RuntimeWarning")


def example_command(*args: str, script: Path = EXAMPLE, flags: tuple = DEV_MODE) -> List[str]:
    return [sys.executable, *flags, str(script), *args]


def example_env(**env: str) -> dict:
    environment = {k: v for k, v in os.environ.items() if k not in CONFIG_ENV_VARS}
    environment.update(env, PYTHONPATH=python_path())
    return environment


def run_example(*args: str, script: Path = EXAMPLE, flags: tuple = DEV_MODE, **env: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        example_command(*args, script=script, flags=flags),
        capture_output=True, text=True, env=example_env(**env), timeout=60,
    )


# Under -X dev asyncio reports every slow step of the loop; a user's run has none of these.
SLOW_STEP = re.compile(r"Executing <.*> took \d+\.\d+ seconds")


def user_lines(stderr: str) -> List[str]:
    """Standard error as a user running the example without -X dev reads it."""
    return [line for line in stderr.splitlines() if not SLOW_STEP.fullmatch(line)]


class SilentServer:
    """Accepts connections on 127.0.0.1 and reads requests, but never answers one."""

    def __init__(self) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.connections: List[socket.socket] = []
        self.requested = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}/v1"

    def serve(self) -> None:
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:  # closed
                return
            self.connections.append(connection)
            threading.Thread(target=self.read, args=(connection,), daemon=True).start()

    def read(self, connection: socket.socket) -> None:
        try:
            while connection.recv(65536):
                self.requested.set()
        except OSError:
            pass

    def close(self) -> None:
        self.listener.close()
        for connection in self.connections:
            connection.close()


@pytest.fixture
def silent_server() -> Iterator[SilentServer]:
    server = SilentServer()
    yield server
    server.close()


class NotFoundEverywhere(BaseHTTPRequestHandler):
    """What many servers answer for a path they do not serve."""

    paths: List[str] = []

    def do_POST(self) -> None:
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.paths.append(self.path)
        body = json.dumps({"detail": "Not Found"}).encode()
        self.send_response(404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST

    def log_message(self, *args: object) -> None:
        pass


@pytest.fixture
def not_found_server() -> Iterator[ThreadingHTTPServer]:
    handler = type("Handler", (NotFoundEverywhere,), {"paths": []})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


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
    # The model answered without a transfer call: said, so nobody waits for a specialist.
    assert lines[-2:] == [
        "Triage Agent: Olá! Em que posso ajudar?",
        "(No handoff: the model answered as Triage Agent without calling a transfer tool; "
        "many small local models never call tools, so no specialist takes over.)",
    ]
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
    pytest.param(
        {"CUSTOM_BASE_URL": "{host_port}", "CUSTOM_API_KEY": "k"},
        [
            "error: CUSTOM_BASE_URL='{host_port}' is not a URL the client can use: it needs the scheme and the host, "
            "in the form http://HOST:PORT/v1.",
            "Set CUSTOM_BASE_URL to the server's full base URL, for example CUSTOM_BASE_URL=http://{host_port}/v1.",
        ],
        id="base-url-without-scheme",
    ),
    pytest.param(
        {"CUSTOM_BASE_URL": "localhost:8080", "CUSTOM_API_KEY": "k"},
        [
            "error: CUSTOM_BASE_URL='localhost:8080' is not a URL the client can use: it needs the scheme and the host, "
            "in the form http://HOST:PORT/v1.",
            "Set CUSTOM_BASE_URL to the server's full base URL, for example CUSTOM_BASE_URL=http://localhost:8080/v1.",
        ],
        id="host-name-without-scheme",
    ),
]


@pytest.mark.parametrize(("env", "expected"), SETTINGS_MISTAKES)
def test_a_settings_mistake_is_two_plain_lines_and_nothing_is_sent(llm_server, env, expected):
    places = {"server": llm_server.base_url, "host_port": llm_server.url.removeprefix("http://")}
    expected = [line.format(**places) for line in expected]
    done = run_example(**{k: v.format(**places) for k, v in env.items()})
    assert done.returncode == 2
    assert done.stderr.splitlines()[-2:] == expected and "Traceback" not in done.stderr
    assert done.stdout == "" and llm_server.requests == []


@pytest.mark.parametrize(
    ("status", "reason", "hint"),
    [
        (400, "model 'gpt-4.1-mini' not found; this server serves 'qwen/qwen2.5-0.5b-instruct'",
         "The model sent was 'gpt-4.1-mini'; if the server serves another one, name it with --model or ZORVANE_DEFAULT_MODEL."),
        (401, "invalid api key", "Check the API key in CUSTOM_API_KEY."),
        # A 404 about the model is the model's hint, not the URL's.
        (404, "model 'gpt-4.1-mini' not found, try pulling it first",
         "The model sent was 'gpt-4.1-mini'; if the server serves another one, name it with --model or ZORVANE_DEFAULT_MODEL."),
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


@pytest.mark.parametrize(
    ("path", "hint"),
    [
        ("", "No such endpoint under CUSTOM_BASE_URL={url}: most OpenAI-compatible servers serve under …/v1, "
             "so try CUSTOM_BASE_URL={url}/v1."),
        ("/v1", "No such endpoint: check that CUSTOM_BASE_URL is the server's OpenAI-compatible base URL "
                "(most OpenAI-compatible servers serve under …/v1)."),
    ],
    ids=["without-v1", "with-v1"],
)
def test_a_404_for_the_endpoint_points_at_the_base_url(not_found_server, path, hint):
    url = f"http://127.0.0.1:{not_found_server.server_address[1]}"
    done = run_example(CUSTOM_BASE_URL=url + path, CUSTOM_API_KEY="k")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-2:] == [
        f"error: the LLM server at {url}{path}/chat/completions refused the request (HTTP 404): Not Found",
        hint.format(url=url),
    ]
    assert not_found_server.RequestHandlerClass.paths == [f"{path}/chat/completions"]


def test_a_server_that_never_answers_gets_a_notice_then_the_timeout(silent_server):
    done = run_example("--timeout", "2", CUSTOM_BASE_URL=silent_server.base_url, CUSTOM_API_KEY="k")
    assert done.returncode == 1
    url = f"{silent_server.base_url}/chat/completions"
    assert user_lines(done.stderr) == [
        f"still waiting for {url} (1 s)…",
        f"error: the LLM server at {url} did not answer within 2 s (--timeout).",
        "A slow local model may need longer: raise --timeout SECONDS, or shorten each model call "
        "with a smaller --max-tokens.",
    ]
    # The timeout is the whole wait: a timed-out call is not sent again.
    assert len(silent_server.connections) == 1


def test_help_states_the_timeout_and_its_default():
    done = run_example("--help")
    assert done.returncode == 0
    assert "--timeout SECONDS" in done.stdout
    assert "(default: 300, which a slow local model" in " ".join(done.stdout.split())


def test_ctrl_c_mid_turn_ends_in_one_line_and_status_130(silent_server):
    child = subprocess.Popen(
        example_command(),
        env=example_env(CUSTOM_BASE_URL=silent_server.base_url, CUSTOM_API_KEY="k"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert silent_server.requested.wait(30), "the example never sent its request"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, user_lines(err)) == (130, ["interrupted"])
    assert out.startswith("Running on the LLM provider configured in the environment: custom")


def test_before_the_set_up_it_says_what_to_run():
    # Without the virtual environment's packages, as a bare system python3 runs it.
    done = run_example(flags=("-I", "-S"))
    assert done.returncode == 2
    [line] = done.stderr.splitlines()
    assert line.startswith("error: ") and line.endswith(
        " cannot import 'openai', so zorvane is not set up for it: run `bash scripts/test.sh` in the zorvane checkout, "
        "then `.venv/bin/python examples/first_turn.py`."
    )


def test_a_copy_outside_the_checkout_says_what_to_run_offline(tmp_path):
    copy = tmp_path / "first_turn.py"
    shutil.copy(EXAMPLE, copy)
    done = run_example(script=copy)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines() == [
        "error: no LLM provider is configured, and the offline mode needs the scripted server in the tests/ "
        "folder of a zorvane checkout, which this copy of the example is not in: run "
        "`.venv/bin/python examples/first_turn.py` in the checkout, or set CUSTOM_BASE_URL and CUSTOM_API_KEY "
        '(see README.md, "Providers").'
    ]


def test_debug_adds_the_traceback_before_the_plain_lines():
    done = run_example("--debug", ZORVANE_PROVIDER="bogus")
    assert done.returncode == 2
    assert "Traceback (most recent call last)" in done.stderr
    assert done.stderr.splitlines()[-2].startswith("error: ZORVANE_PROVIDER='bogus' is not a provider")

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
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable, Iterator, List

import pytest
from conftest import CONFIG_ENV_VARS

from support.fresh import python_path
from support.llm_server import delayed, tool_call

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
    # The model answered without a transfer call: said, with both causes, so nobody waits for a specialist.
    assert lines[-2:] == ["Triage Agent: Olá! Em que posso ajudar?", NO_HANDOFF]
    [request] = llm_server.chat_requests
    assert (request.json["model"], request.json["max_tokens"]) == (sent_model, sent_max_tokens)
    assert request.header("Authorization") == "Bearer chave-de-teste"
    assert {t["function"]["name"] for t in request.json["tools"]} == {
        "transfer_to_interview_agent", "transfer_to_answer_agent",
    }


NO_HANDOFF = (
    "(No handoff: Triage Agent answered itself, so no specialist takes over. Either the model did not call a "
    "transfer tool (small models often do not), or the server did not show it the tools: its chat template must "
    'render them, see README.md, "Local servers".)'
)


def test_a_server_that_hides_tools_without_tool_choice_still_sees_the_handoffs(llm_server):
    llm_server.hide_tools_without_choice("Posso ajudar em algo mais?")
    llm_server.script_chat(tool_call("transfer_to_interview_agent"), "Qual é o número do pedido?")
    done = run_example(CUSTOM_BASE_URL=llm_server.base_url, CUSTOM_API_KEY="k")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-2:] == [
        "  [handoff] Triage Agent -> Interview Agent",
        "Interview Agent: Qual é o número do pedido?",
    ]
    triage, specialist = llm_server.chat_requests
    assert triage.json["tool_choice"] == "auto" and len(triage.json["tools"]) == 2
    # An agent without tools names no tool_choice: OpenAI refuses one without tools.
    assert "tool_choice" not in specialist.json and "tools" not in specialist.json


@pytest.mark.parametrize(
    ("max_tokens", "reply", "shown", "cut"),
    [
        ("3", "Olá, em que posso ajudar hoje?", "Olá, em que", True),
        ("6", "Olá, em que posso ajudar hoje?", "Olá, em que posso ajudar hoje?", False),
    ],
    ids=["cut", "whole"],
)
def test_a_reply_cut_at_the_token_limit_says_so(llm_server, max_tokens, reply, shown, cut):
    llm_server.cut_at_max_tokens()
    llm_server.script_chat(reply)
    done = run_example("--max-tokens", max_tokens, CUSTOM_BASE_URL=llm_server.base_url, CUSTOM_API_KEY="k")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-3 if cut else -2] == f"Triage Agent: {shown}"
    cut_line = f"(The reply stopped at the token limit: it was cut at --max-tokens {max_tokens}; raise it for a whole reply.)"
    assert (cut_line in lines) == cut


def test_a_model_that_spends_the_token_limit_thinking_is_told_to_raise_it(llm_server):
    llm_server.cut_at_max_tokens(thinking=64)
    llm_server.script_chat("Olá, em que posso ajudar?")
    done = run_example("--max-tokens", "64", CUSTOM_BASE_URL=llm_server.base_url, CUSTOM_API_KEY="k")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-2:] == [
        "error: the model's reply was cut at --max-tokens 64 before it wrote any text.",
        "Raise --max-tokens (a model that thinks aloud first spends tokens before it answers).",
    ]


SETTINGS_MISTAKES = [
    pytest.param(
        {"ZORVANE_PROVIDER": "bogus", "CUSTOM_BASE_URL": "{server}", "CUSTOM_API_KEY": "k"},
        [
            "error: ZORVANE_PROVIDER='bogus' is not a provider zorvane knows (accepted: custom, azure, openai).",
            "Set it to one of custom, azure, openai, or unset it to use the provider whose settings are present.",
        ],
        id="unknown-provider",
    ),
    pytest.param(
        {"ZORVANE_PROVIDER": "Custom", "CUSTOM_BASE_URL": "{server}", "CUSTOM_API_KEY": "k"},
        [
            "error: ZORVANE_PROVIDER='Custom' is not a provider zorvane knows (accepted: custom, azure, openai).",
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


NULL_CONTENT_HINT = (
    "This server wants text in every assistant message, but after a tool call or a handoff the agents SDK sends "
    "the assistant's message with \"content\": null: use a server that takes it, such as llama.cpp's "
    'llama-server (see README.md, "Local servers").'
)
PYDANTIC_TEXT = "5 validation errors for ChatCompletionRequest\n" + "".join(
    f"messages.2.ChatCompletionRequest{name}Message.{field}\n  Input should be {wanted} "
    f"[type={kind}, input_value={value}, input_type={type_name}]\n"
    "    For further information visit https://errors.pydantic.dev/2.11/v/" + kind + "\n"
    for name, field, wanted, kind, value, type_name in [
        ("System", "role", "'system'", "literal_error", "'assistant'", "str"),
        ("User", "role", "'user'", "literal_error", "'assistant'", "str"),
        ("Assistant", "content", "a valid string", "string_type", "None", "NoneType"),
        ("Tool", "role", "'tool'", "literal_error", "'assistant'", "str"),
        ("Function", "role", "'function'", "literal_error", "'assistant'", "str"),
    ]
)
MODEL_HINT = (
    "The model sent was 'gpt-4.1-mini'; if the server serves another one, name it with --model or ZORVANE_DEFAULT_MODEL."
)
CONTEXT_HINT = (
    "The message and the reply (--max-tokens 512) do not fit the model's context on this server: send a shorter "
    "message or a smaller --max-tokens, or serve the model with a larger context."
)


@pytest.mark.parametrize(
    ("status", "reason", "hint"),
    [
        (400, "model 'gpt-4.1-mini' not found; this server serves 'qwen/qwen2.5-0.5b-instruct'", MODEL_HINT),
        (401, "invalid api key", "Check the API key in CUSTOM_API_KEY."),
        # A 404 about the model is the model's hint, not the URL's.
        (404, "model 'gpt-4.1-mini' not found, try pulling it first", MODEL_HINT),
        # Only a reason about the model gets the model's hint.
        (400, "tools param requires --jinja flag", "See the server's own log for more."),
        (400, "the request exceeds the available context size, try increasing it", CONTEXT_HINT),
        # A long reason is shown whole: the part that explains it may come last.
        (400, "Invalid request: " + "x" * 600 + " messages[2].content must be a string", "See the server's own log for more."),
        # pydantic's own text of a union's errors, as a server may pass it on.
        (500, PYDANTIC_TEXT, NULL_CONTENT_HINT),
    ],
    ids=["400-model", "401", "404-model", "400-other", "400-context", "400-long-reason", "500-pydantic-text"],
)
def test_a_refusal_shows_the_url_and_the_servers_own_reason(llm_server, status, reason, hint):
    llm_server.fail_next("/chat/completions", status, message=reason)
    done = run_example(CUSTOM_BASE_URL=llm_server.base_url, CUSTOM_API_KEY="k")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-2:] == [
        f"error: the LLM server at {llm_server.base_url}/chat/completions refused the request (HTTP {status}): "
        + " ".join(reason.split()),
        hint,
    ]
    assert "Traceback" not in done.stderr


def test_a_request_beyond_the_context_window_points_at_the_message_and_max_tokens(llm_server):
    llm_server.context_window(100)
    done = run_example(CUSTOM_BASE_URL=llm_server.base_url, CUSTOM_API_KEY="k")
    assert done.returncode == 1
    first, hint = done.stderr.splitlines()[-2:]
    assert first.startswith(f"error: the LLM server at {llm_server.base_url}/chat/completions refused the request "
                            "(HTTP 400): This model's maximum context length is 100 tokens.")
    # The reason names the model, but the model is not what is wrong.
    assert hint == CONTEXT_HINT


def test_a_pydantic_error_list_is_shown_error_by_error(llm_server):
    # A server validating messages as llama-cpp-python's does: the SDK's "content": null after a handoff.
    llm_server.validate_messages()
    llm_server.script_chat(tool_call("transfer_to_interview_agent"), "nunca enviada")
    done = run_example(CUSTOM_BASE_URL=llm_server.base_url, CUSTOM_API_KEY="k")
    assert done.returncode == 1
    model = "body.messages.2.ChatCompletionRequest{}Message"
    assert done.stderr.splitlines()[-7:] == [
        f"error: the LLM server at {llm_server.base_url}/chat/completions refused the request (HTTP 422), "
        "5 errors in what was sent:",
        f"  {model.format('System')}.role: Input should be 'system'",
        f"  {model.format('User')}.role: Input should be 'user'",
        f"  {model.format('Assistant')}.content: Input should be a valid string",
        f"  {model.format('Tool')}.role: Input should be 'tool'",
        f"  {model.format('Function')}.role: Input should be 'function'",
        NULL_CONTENT_HINT,
    ]


def test_a_long_error_list_is_shown_in_part(llm_server):
    errors = [{"loc": ["body", "messages", i, "content"], "msg": "Field required", "type": "missing"} for i in range(20)]
    llm_server.fail_next("/chat/completions", 422, body={"detail": errors})
    done = run_example(CUSTOM_BASE_URL=llm_server.base_url, CUSTOM_API_KEY="k")
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[-15].endswith("refused the request (HTTP 422), 20 errors in what was sent:")
    assert lines[-14:-2] == [f"  body.messages.{i}.content: Field required" for i in range(12)]
    assert lines[-2:] == ["  … and 8 more", "See the server's own log for more."]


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


@pytest.mark.parametrize(
    ("args", "complaint"),
    [
        (("--max-tokens", "abc"), "argument --max-tokens: must be a whole number of tokens, not 'abc'"),
        (("--max-tokens", "0"), "argument --max-tokens: must be a positive number of tokens, not 0"),
        (("--timeout", "abc"), "argument --timeout: must be a number of seconds, not 'abc'"),
    ],
)
def test_a_bad_number_is_answered_in_a_sentence(args, complaint):
    done = run_example(*args)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1].endswith(f"error: {complaint}")


def test_the_readme_names_the_providers_in_the_order_they_are_picked():
    from zorvane.config import KNOWN_PROVIDERS

    readme = (EXAMPLE.parents[1] / "README.md").read_text(encoding="utf-8")
    table = re.findall(r"^\| `(\w+)`[^|]*\| `[A-Z_]+`", readme, flags=re.MULTILINE)
    assert tuple(table) == KNOWN_PROVIDERS
    assert "in the order " + ", ".join(KNOWN_PROVIDERS) + "." in " ".join(readme.split())


def test_the_first_configured_provider_in_that_order_is_picked(llm_server):
    llm_server.script_chat("Olá!")
    done = run_example(CUSTOM_BASE_URL=llm_server.base_url, CUSTOM_API_KEY="k", OPENAI_API_KEY="sk-not-used")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Running on the LLM provider configured in the environment: custom,")


def test_help_states_the_timeout_and_its_default():
    done = run_example("--help")
    assert done.returncode == 0
    assert "--timeout SECONDS" in done.stdout
    assert "(default: 300, which a slow local model" in " ".join(done.stdout.split())


def test_ctrl_c_mid_turn_ends_in_one_line_and_status_130(silent_server):
    child = start_example(CUSTOM_BASE_URL=silent_server.base_url, CUSTOM_API_KEY="k")
    out, err = ctrl_c(child, lambda: wait_until(silent_server.requested.is_set, "the example's request", 30))
    assert (child.returncode, user_lines(err)) == (130, ["interrupted"])
    assert out.startswith("Running on the LLM provider configured in the environment: custom")


def start_example(**env: str) -> subprocess.Popen:
    return subprocess.Popen(
        example_command(), env=example_env(**env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def ctrl_c(child: subprocess.Popen, wait_for: Callable[[], None], delay: float = 0.0) -> tuple[str, str]:
    """Waits for the moment, then `delay` more, sends the child Ctrl-C and collects what it wrote
    (the child is killed if it hangs or the wait fails)."""
    try:
        wait_for()
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        return child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()


def wait_until(condition: Callable[[], bool], what: str, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.002)


def importing_the_sdk(child: subprocess.Popen) -> bool:
    """The child is importing the SDK: the validation library its client loads first is mapped."""
    try:
        return "pydantic_core" in Path(f"/proc/{child.pid}/maps").read_text()
    except OSError:
        return False


# When Ctrl-C comes: (what to wait for, then how long after it). The reply the
# run waits for last comes after a minute, so every interrupt lands in the run.
CTRL_C_MOMENTS = [
    *(pytest.param("importing", 0.0, id=f"importing-{n}") for n in range(3)),
    *(pytest.param("first-request", delay, id=f"after-first-request-{delay:g}s")
      for delay in (0.0, 0.005, 0.01, 0.02, 0.03, 0.05, 0.08, 0.12)),
    *(pytest.param("second-request", delay, id=f"waiting-for-the-specialist-{delay:g}s") for delay in (0.0, 0.2)),
]


@pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="needs /proc to see the child's imports")
@pytest.mark.parametrize(("moment", "delay"), CTRL_C_MOMENTS)
def test_ctrl_c_at_any_moment_is_one_line_and_status_130(llm_server, moment, delay):
    # The triage call is answered at once with the handoff, the specialist's only after a minute.
    llm_server.script_chat(tool_call("transfer_to_interview_agent"), delayed("tarde demais", 60))
    child = start_example(CUSTOM_BASE_URL=llm_server.base_url, CUSTOM_API_KEY="k")

    def the_moment() -> None:
        if moment == "importing":
            wait_until(lambda: importing_the_sdk(child) or child.poll() is not None, "the child's imports")
        else:
            wanted = 1 if moment == "first-request" else 2
            wait_until(lambda: len(llm_server.chat_requests) >= wanted or child.poll() is not None, moment)

    out, err = ctrl_c(child, the_moment, delay)
    # No warning about a coroutine left unawaited, no traceback of any thread.
    assert (child.returncode, user_lines(err)) == (130, ["interrupted"])
    assert moment == "importing" or out.startswith("Running on the LLM provider configured in the environment")


@pytest.mark.skipif(not Path("/proc/self/maps").exists(), reason="needs /proc to see the child's imports")
@pytest.mark.parametrize("delay", [0.2, 0.4, 0.6, 0.8, 1.0, 1.3])
def test_ctrl_c_during_an_offline_turn_leaves_nothing_from_the_scripted_servers_thread(delay):
    # The offline turn is quick: the interrupt lands in the imports, the turn or the exit, or after it.
    child = start_example()
    out, err = ctrl_c(
        child, lambda: wait_until(lambda: importing_the_sdk(child) or child.poll() is not None, "the child's imports"), delay
    )
    if child.returncode == 0:  # the turn was over first
        assert user_lines(err) == [] and "Interview Agent (canned reply)" in out
    else:
        assert (child.returncode, user_lines(err)) == (130, ["interrupted"])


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


LIVE_BASE_URL = os.environ.get("ZORVANE_LIVE_BASE_URL", "").strip()
LIVE_MODEL = os.environ.get("ZORVANE_LIVE_MODEL", "").strip()


@pytest.mark.skipif(
    not (LIVE_BASE_URL and LIVE_MODEL),
    reason="no live server named: set ZORVANE_LIVE_BASE_URL and ZORVANE_LIVE_MODEL to run the main job against one",
)
def test_the_main_job_hands_off_on_a_live_server():
    # Opt-in: a real OpenAI-compatible server and model (README.md, "Local servers"), run as a user runs the job.
    timeout = os.environ.get("ZORVANE_LIVE_TIMEOUT", "300")
    done = subprocess.run(
        example_command("--model", LIVE_MODEL, "--max-tokens", "256", "--timeout", timeout, flags=()),
        capture_output=True, text=True, timeout=3 * float(timeout) + 60,
        env=example_env(CUSTOM_BASE_URL=LIVE_BASE_URL, CUSTOM_API_KEY=os.environ.get("ZORVANE_LIVE_API_KEY", "local")),
    )
    assert done.returncode == 0, done.stdout + done.stderr
    handoffs = [line for line in done.stdout.splitlines() if line.startswith("  [handoff] Triage Agent -> ")]
    assert handoffs, f"no handoff on {LIVE_BASE_URL} with {LIVE_MODEL!r}:\n{done.stdout}"

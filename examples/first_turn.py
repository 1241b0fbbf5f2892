"""One conversation turn through a small zorvane agent network.

A triage agent (a plain agents-SDK ``Agent``) hands the conversation off to
one of two specialists built by zorvane's factories, the interview agent and
the answer agent, and the turn is printed: the user's message, the handoffs
and the reply of the agent that answered.

Which LLM answers:

- the provider configured in the environment, when there is one:
  ``CUSTOM_BASE_URL`` + ``CUSTOM_API_KEY`` (any OpenAI-compatible server),
  ``AZURE_API_KEY`` + ``AZURE_API_ENDPOINT`` + ``AZURE_API_VERSION``, or
  ``OPENAI_API_KEY`` (``ZORVANE_PROVIDER`` picks one when several are set,
  ``ZORVANE_DEFAULT_MODEL`` or ``--model`` names the model);
- otherwise, offline, the scripted OpenAI-compatible server of the test suite,
  started on 127.0.0.1 for the run. Its handoff and reply are canned, whatever
  the message says; the output says so.

A mistake in the settings or a failure of the LLM server ends in one or two
plain lines on standard error and a non-zero exit status (2: the settings or
the set-up are wrong and nothing was sent; 1: the server or the run failed;
130: interrupted with Ctrl-C); ``--debug`` adds the traceback. Each model call
waits at most ``--timeout`` seconds for the server's answer.

Run:  python examples/first_turn.py [--model NAME] [--max-tokens N] [--timeout SECONDS] [--debug] ["your message"]
"""

from __future__ import annotations

import os
import signal
import sys

EXIT_INTERRUPTED = 130  # 128 + SIGINT, as a shell reports a command stopped by Ctrl-C
INTERRUPTED_LINE = b"interrupted\n"


def stop_at_once(signum: int, frame: object) -> None:
    """Ctrl-C: what was printed so far, one line, and the exit status, at whatever moment it comes.

    Unwinding instead would leave half-made work to the interpreter's exit (a
    coroutine the SDK made but had not awaited yet, a connection the scripted
    server is still reading), each with warnings and tracebacks of its own;
    the turn keeps nothing that needs saving.
    """
    try:
        sys.stdout.flush()
    except (OSError, RuntimeError, ValueError):  # interrupted inside a write of its own, or closed
        pass
    try:
        os.write(2, INTERRUPTED_LINE)
    finally:
        os._exit(EXIT_INTERRUPTED)


if __name__ == "__main__":
    signal.signal(signal.SIGINT, stop_at_once)

import argparse  # noqa: E402  (after the handler, so that Ctrl-C during the imports ends the same way)
import asyncio  # noqa: E402
import dataclasses  # noqa: E402
import re  # noqa: E402
import traceback  # noqa: E402
from pathlib import Path  # noqa: E402
from typing import Any, Dict, List, Optional, Sequence  # noqa: E402
from urllib.parse import urlsplit  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent

EXIT_RUN_FAILED = 1
EXIT_BAD_SETTINGS = 2


def interrupted() -> int:
    """A KeyboardInterrupt raised otherwise than by Ctrl-C (the handler above ends the process itself)."""
    sys.stdout.flush()
    print("interrupted", file=sys.stderr)
    return EXIT_INTERRUPTED


def not_set_up(missing: ModuleNotFoundError) -> int:
    print(
        f"error: {sys.executable} cannot import {missing.name!r}, so zorvane is not set up for it: run "
        "`bash scripts/test.sh` in the zorvane checkout, then `.venv/bin/python examples/first_turn.py`.",
        file=sys.stderr,
    )
    return EXIT_BAD_SETTINGS


# The SDK exports traces to OpenAI by default; a key of another provider has
# no business there. Set before the SDK runs anything.
os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")

try:
    try:
        import zorvane  # noqa: F401  (installed package)
    except ImportError:  # a development tree built with scripts/dev-build
        sys.path.insert(0, str(ROOT / "src"))

    import openai
    from agents import Agent, HandoffOutputItem, ModelBehaviorError, ModelSettings, OpenAIProvider, RunConfig, Runner

    from zorvane.agents.answer import create_answer_agent
    from zorvane.agents.interview import create_interview_agent
    from zorvane.config import KNOWN_PROVIDERS, RECOMMENDED_PROMPT_PREFIX, get_config, reset_config
except ModuleNotFoundError as missing:
    sys.exit(not_set_up(missing))
except KeyboardInterrupt:
    sys.exit(interrupted())

DEFAULT_MESSAGE = "Olá! Meu pedido 12345 ainda não chegou. Podem me ajudar?"

KEYWORDS = (
    "- Interview Agent: pedido, entrega, atraso, problema, reclamação\n"
    "- Answer Agent: dúvida respondida, informações já coletadas"
)

# Canned, so it must not pretend to have read the message: no order number.
SCRIPTED_REPLY = (
    "Sinto muito pelo transtorno! Para localizar o seu pedido, pode me informar o "
    "número dele e o e-mail ou o CPF usado na compra?"
)

DEFAULT_MAX_TOKENS = 512

# Long enough for a slow local model to write --max-tokens tokens on a CPU.
DEFAULT_TIMEOUT = 300.0
# When a model call has waited this long (or half the timeout, if shorter),
# one line says the job is still waiting rather than stuck.
NOTICE_AFTER = 15.0

# What each provider needs. When ZORVANE_PROVIDER chooses none, the first one
# configured is picked, in the order of KNOWN_PROVIDERS (the order every
# message and the README name them in).
REQUIRED_SETTINGS = {
    "custom": ("CUSTOM_BASE_URL", "CUSTOM_API_KEY"),
    "azure": ("AZURE_API_KEY", "AZURE_API_ENDPOINT", "AZURE_API_VERSION"),
    "openai": ("OPENAI_API_KEY",),
}
ENDPOINT_SETTING = {"custom": "CUSTOM_BASE_URL", "azure": "AZURE_API_ENDPOINT", "openai": "OPENAI_BASE_URL"}
ENDPOINT_FORM = {
    "custom": "http://HOST:PORT/v1",
    "azure": "https://RESOURCE.openai.azure.com",
    "openai": "https://api.openai.com/v1",
}
KEY_SETTING = {"custom": "CUSTOM_API_KEY", "azure": "AZURE_API_KEY", "openai": "OPENAI_API_KEY"}


class Failure(Exception):
    """A failure the user can mend: the lines to show and the exit status."""

    def __init__(self, status: int, *lines: str) -> None:
        super().__init__(lines[0])
        self.status = status
        self.lines = lines


def parse_arguments(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Run one conversation turn through a small zorvane agent network.")
    parser.add_argument("message", nargs="*", help="the user's message (default: a question about a late order)")
    parser.add_argument("--model", help="model name (default: ZORVANE_DEFAULT_MODEL, else gpt-4.1-mini)")
    parser.add_argument(
        "--max-tokens", type=positive_int, default=DEFAULT_MAX_TOKENS,
        help=f"limit of generated tokens per model call (default: {DEFAULT_MAX_TOKENS})",
    )
    parser.add_argument(
        "--timeout", type=positive_float, default=DEFAULT_TIMEOUT, metavar="SECONDS",
        help=f"how long each model call waits for the server's answer, not retried (default: {DEFAULT_TIMEOUT:g}, "
        "which a slow local model writing --max-tokens tokens can live with)",
    )
    parser.add_argument("--debug", action="store_true", help="show the traceback of a failure")
    return parser.parse_args(argv)


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number of tokens, not {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive number of tokens, not {text}")
    return value


def positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number of seconds, not {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, not {text}")
    return value


def provider_from_environment() -> Optional[str]:
    """The provider the environment configures, or None when it configures none.

    Half a provider's settings is a mistake, not "no provider": it fails here
    rather than quietly running offline or on another provider.
    """
    chosen = os.environ.get("ZORVANE_PROVIDER", "").strip()
    if chosen:
        if chosen not in KNOWN_PROVIDERS:
            raise Failure(EXIT_BAD_SETTINGS, *unknown_provider(chosen))
        require_settings(chosen)
        return chosen
    for provider in KNOWN_PROVIDERS:
        if any(os.environ.get(name) for name in REQUIRED_SETTINGS[provider]):
            require_settings(provider)
            return provider
    return None


def require_usable_endpoint(provider: str) -> None:
    """The endpoint setting, when set, is an http(s) URL with a host.

    Without a scheme the client reads "localhost:8080" as the scheme
    "localhost" and fails only once a request is made, with its own words.
    """
    name = ENDPOINT_SETTING[provider]
    value = os.environ.get(name, "").strip()
    if not value:
        return
    parts = urlsplit(value)
    if parts.scheme in ("http", "https") and parts.netloc:
        return
    raise Failure(
        EXIT_BAD_SETTINGS,
        f"error: {name}={value!r} is not a URL the client can use: it needs the scheme and the host, "
        f"in the form {ENDPOINT_FORM[provider]}.",
        f"Set {name} to the server's full base URL, for example {name}={suggested_endpoint(provider, value)}.",
    )


def suggested_endpoint(provider: str, value: str) -> str:
    if "://" in value:
        return ENDPOINT_FORM[provider]
    url = "http://" + value.rstrip("/")
    if provider == "custom" and not url.endswith("/v1"):
        url += "/v1"
    return url


def unknown_provider(chosen: str) -> tuple[str, str]:
    accepted = ", ".join(KNOWN_PROVIDERS)
    if chosen.lower() in KNOWN_PROVIDERS:
        hint = f"Provider names are lower case: set ZORVANE_PROVIDER={chosen.lower()}."
    else:
        hint = f"Set it to one of {accepted}, or unset it to use the provider whose settings are present."
    return f"error: ZORVANE_PROVIDER={chosen!r} is not a provider zorvane knows (accepted: {accepted}).", hint


def require_settings(provider: str) -> None:
    required = REQUIRED_SETTINGS[provider]
    missing = [name for name in required if not os.environ.get(name)]
    if not missing:
        return
    hint = f"Set {' and '.join(missing)}."
    if "CUSTOM_API_KEY" in missing:
        hint = hint[:-1] + " (CUSTOM_API_KEY is needed even when the server takes no key: any value will do)."
    raise Failure(
        EXIT_BAD_SETTINGS,
        f"error: the {provider} provider needs {', '.join(required)}; not set: {', '.join(missing)}.",
        hint,
    )


def start_loopback_server() -> Any:
    """The test suite's scripted server, playing a handoff and the specialist's reply."""
    tests = ROOT / "tests"
    if not (tests / "support" / "llm_server.py").is_file():
        raise Failure(
            EXIT_BAD_SETTINGS,
            "error: no LLM provider is configured, and the offline mode needs the scripted server in the tests/ "
            "folder of a zorvane checkout, which this copy of the example is not in: run "
            "`.venv/bin/python examples/first_turn.py` in the checkout, or set CUSTOM_BASE_URL and CUSTOM_API_KEY "
            '(see README.md, "Providers").',
        )
    sys.path.insert(0, str(tests))
    from support.llm_server import LLMServer, tool_call

    server = LLMServer().start()
    server.script_chat(tool_call("transfer_to_interview_agent", {}), SCRIPTED_REPLY)
    os.environ["CUSTOM_BASE_URL"] = server.base_url
    os.environ["CUSTOM_API_KEY"] = "loopback-no-secret"
    return server


def triage_instructions() -> str:
    try:
        from zorvane.prompts.triage import get_triage_prompt
    except ImportError:
        return (
            f"{RECOMMENDED_PROMPT_PREFIX} Você é o agente de triagem. Identifique o que o "
            "usuário precisa e transfira a conversa ao especialista adequado."
        )
    return f"{RECOMMENDED_PROMPT_PREFIX} {get_triage_prompt(keywords_text=KEYWORDS)}"


def build_network() -> Agent:
    interview = create_interview_agent(
        interview_questions="- Número do pedido\n- E-mail ou CPF usado na compra",
    )
    answer = create_answer_agent(answer_template="Responda em no máximo três frases.")
    triage = Agent(
        name="Triage Agent",
        handoff_description="Agente de triagem que encaminha o usuário ao especialista certo.",
        instructions=triage_instructions(),
        handoffs=[interview, answer],
    )
    for agent in (triage, interview, answer):
        offer_tools_explicitly(agent)
    return triage


def offer_tools_explicitly(agent: Agent) -> None:
    """An agent with tools (handoffs are tools to the model) names tool_choice="auto" in its calls.

    It is what the server does anyway when the request says nothing, but some
    local servers leave the tools out of the prompt unless tool_choice is
    named. The SDK sends tool_choice even without tools, which OpenAI refuses:
    an agent without any leaves it unset. Set on the agent, not the run, whose
    settings would reach every agent.
    """
    if agent.tools or agent.handoffs:
        agent.model_settings = dataclasses.replace(agent.model_settings, tool_choice="auto")


def print_turn(message: str, result: Any, canned: bool, cut_at: Optional[int]) -> None:
    print(f"\nUsuário: {message}")
    handoffs = [item for item in result.new_items if isinstance(item, HandoffOutputItem)]
    for item in handoffs:
        print(f"  [handoff] {item.source_agent.name} -> {item.target_agent.name}")
    label = " (canned reply)" if canned else ""
    print(f"{result.last_agent.name}{label}: {result.final_output}")
    if cut_at is not None:
        print(f"(The reply stopped at the token limit: it was cut at --max-tokens {cut_at}; raise it for a whole reply.)")
    if not handoffs:
        print(
            f"(No handoff: {result.last_agent.name} answered itself, so no specialist takes over. Either the model "
            "did not call a transfer tool (small models often do not), or the server did not show it the tools: "
            "its chat template must render them, see README.md, \"Local servers\".)"
        )


class FinishReasons:
    """Why the server stopped each chat completion, read from the HTTP answers.

    The SDK keeps the reply but not its finish_reason; "length" means the
    reply was cut at max_tokens.
    """

    def __init__(self) -> None:
        self.last: Optional[str] = None

    def hooks(self) -> Dict[str, list]:
        return {"response": [self.on_response]}

    async def on_response(self, response: Any) -> None:
        if response.status_code != 200 or not response.request.url.path.endswith("/chat/completions"):
            return
        if not response.headers.get("content-type", "").startswith("application/json"):
            return
        await response.aread()  # kept by the response: the client reads the same bytes
        try:
            choices = response.json().get("choices") or [{}]
            self.last = choices[0].get("finish_reason")
        except (ValueError, AttributeError):  # not the shape the client expects: it will say so itself
            self.last = None


class WaitNotices:
    """One line on standard error for each model call that has waited long for its answer.

    Hooked into the HTTP client: a request starts a timer, its response
    (headers received) or the end of the run stops it.
    """

    def __init__(self, after: float) -> None:
        self.after = after
        self.pending: Dict[int, asyncio.TimerHandle] = {}

    def hooks(self) -> Dict[str, list]:
        return {"request": [self.on_request], "response": [self.on_response]}

    async def on_request(self, request: Any) -> None:
        loop = asyncio.get_running_loop()
        self.pending[id(request)] = loop.call_later(self.after, self.notice, str(request.url))

    async def on_response(self, response: Any) -> None:
        timer = self.pending.pop(id(response.request), None)
        if timer is not None:
            timer.cancel()

    def notice(self, url: str) -> None:
        print(f"still waiting for {url} ({self.after:g} s)…", file=sys.stderr, flush=True)

    def stop(self) -> None:
        for timer in self.pending.values():
            timer.cancel()
        self.pending.clear()


def client_for_turn(configured: Any, options: argparse.Namespace, notices: WaitNotices, finishes: FinishReasons) -> Any:
    """A copy of the *configured* client, waiting --timeout seconds per model call and not retrying one.

    A retry would wait the whole timeout again: a server that does not answer
    would keep the user waiting three times as long as they asked for.
    """
    hooks = notices.hooks()
    hooks["response"] += finishes.hooks()["response"]
    http_client = openai.DefaultAsyncHttpxClient(event_hooks=hooks)
    return configured.with_options(timeout=options.timeout, max_retries=0, http_client=http_client)


def server_failure(error: openai.APIError, provider: str, model: str, timeout: float, max_tokens: int) -> Failure:
    """What went wrong between the client and the LLM server, and what to change."""
    url = error.request.url
    if isinstance(error, openai.APITimeoutError):
        return Failure(
            EXIT_RUN_FAILED,
            f"error: the LLM server at {url} did not answer within {timeout:g} s (--timeout).",
            "A slow local model may need longer: raise --timeout SECONDS, or shorten each model call "
            "with a smaller --max-tokens.",
        )
    if isinstance(error, openai.APIConnectionError):
        hint = f"Check that the server is running and that {ENDPOINT_SETTING[provider]} points at it."
        return Failure(
            EXIT_RUN_FAILED, f"error: could not reach the LLM server at {url}: {sentence(root_reason(error))}", hint
        )
    status = getattr(error, "status_code", None)
    errors = validation_errors(error)
    if status in (401, 403):
        hint = f"Check the API key in {KEY_SETTING[provider]}."
    elif status in (400, 413, 422) and about_the_context(error):
        hint = (
            f"The message and the reply (--max-tokens {max_tokens}) do not fit the model's context on this server: "
            "send a shorter message or a smaller --max-tokens, or serve the model with a larger context."
        )
    elif status == 404 and provider != "azure" and not about_the_model(error, model):
        hint = endpoint_hint(provider)
    elif status == 404 or (status in (400, 422) and about_the_model(error, model)):
        hint = (
            f"The model sent was {model!r}; if the server serves another one, "
            "name it with --model or ZORVANE_DEFAULT_MODEL."
        )
    elif any(refuses_null_content(item) for item in errors) or NULL_CONTENT_TEXT.search(server_reason(error)):
        hint = (
            "This server wants text in every assistant message, but after a tool call or a handoff the agents "
            "SDK sends the assistant's message with \"content\": null: use a server that takes it, such as "
            'llama.cpp\'s llama-server (see README.md, "Local servers").'
        )
    else:
        hint = "See the server's own log for more."
    if errors:
        shown = errors[:MAX_ERRORS_SHOWN]
        more = f"  … and {len(errors) - len(shown)} more" if len(errors) > len(shown) else None
        return Failure(
            EXIT_RUN_FAILED,
            f"error: the LLM server at {url} refused the request (HTTP {status}), {plural(len(errors), 'error')} "
            "in what was sent:",
            *(f"  {describe_error(item)}" for item in shown),
            *([more] if more else []),
            hint,
        )
    return Failure(
        EXIT_RUN_FAILED,
        f"error: the LLM server at {url} refused the request (HTTP {status}): {server_reason(error)}",
        hint,
    )


# A pydantic-style list of errors is shown one error a line, this many at most.
MAX_ERRORS_SHOWN = 12

# The same refusal as pydantic's text puts it (a server that answers with the
# ValidationError's own words), once the lines are joined.
NULL_CONTENT_TEXT = re.compile(r"\.content Input should be a valid string \[type=string_type, input_value=None\b")

# How servers word a request that does not fit the context (OpenAI, llama.cpp, vLLM, Ollama, LM Studio).
CONTEXT_WORDS = ("context length", "context size", "context window", "context_length", "maximum context", "n_ctx")


def about_the_model(error: openai.APIError, model: str) -> bool:
    """Whether the server's reason is about the model (for a 404: "no such model" rather than "no such path")."""
    if getattr(error, "code", None) == "model_not_found":
        return True
    reason = server_reason(error)
    return "model" in reason.lower() or model in reason


def about_the_context(error: openai.APIError) -> bool:
    if getattr(error, "code", None) in ("context_length_exceeded", "exceed_context_size_error"):
        return True
    reason = server_reason(error).lower()
    return any(words in reason for words in CONTEXT_WORDS)


def validation_errors(error: openai.APIError) -> List[Dict[str, Any]]:
    """The errors of a pydantic-style answer (FastAPI's {"detail": [{"loc", "msg", "type"}, ...]}), else []."""
    body = error.body
    detail = body.get("detail") if isinstance(body, dict) else body
    if not isinstance(detail, list) or not detail:
        return []
    if not all(isinstance(item, dict) and "msg" in item for item in detail):
        return []
    return detail


def describe_error(item: Dict[str, Any]) -> str:
    """One pydantic error as "body.messages.2.content: Input should be a valid string"."""
    where = ".".join(str(part) for part in item.get("loc") or ())
    text = one_line(str(item.get("msg")))
    return f"{where}: {text}" if where else text


def refuses_null_content(item: Dict[str, Any]) -> bool:
    location = item.get("loc") or ()
    return bool(location) and location[-1] == "content" and "input" in item and item["input"] is None


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def endpoint_hint(provider: str) -> str:
    """A 404 for the endpoint itself: the base URL lacks the path the server serves under."""
    name = ENDPOINT_SETTING[provider]
    base = os.environ.get(name, "").strip().rstrip("/")
    if base and not base.endswith("/v1"):
        return (
            f"No such endpoint under {name}={base}: most OpenAI-compatible servers serve under …/v1, "
            f"so try {name}={base}/v1."
        )
    return (
        f"No such endpoint: check that {name} is the server's OpenAI-compatible base URL "
        "(most OpenAI-compatible servers serve under …/v1)."
    )


def sentence(text: str) -> str:
    """*text* ending in exactly one full stop."""
    text = text.rstrip()
    return text if text.endswith((".", "!", "?", "…")) else text + "."


def root_reason(error: BaseException) -> str:
    """The message of the innermost cause: the socket's or the HTTP library's own words."""
    while error.__cause__ is not None:
        error = error.__cause__
    return str(error) or type(error).__name__


def server_reason(error: openai.APIError) -> str:
    """The server's own explanation: the error body's message, else the body, else the client's text."""
    body = error.body
    if isinstance(body, dict):
        for key in ("message", "detail", "error"):
            if isinstance(body.get(key), str) and body[key].strip():
                return one_line(body[key])
    if isinstance(body, str) and body.strip():
        return one_line(body)
    return one_line(error.message)


def one_line(text: str, limit: int = 2000) -> str:
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 1] + "…"


async def run_turn(options: argparse.Namespace) -> None:
    message = " ".join(options.message).strip() or DEFAULT_MESSAGE
    provider = provider_from_environment()
    server = None
    if provider is None:
        server = start_loopback_server()
        provider = "custom"
    require_usable_endpoint(provider)
    os.environ["ZORVANE_PROVIDER"] = provider
    notices = WaitNotices(min(NOTICE_AFTER, options.timeout / 2))
    try:
        # The configuration is read from the environment as it stands now, and
        # the client module loads only now, so both see the settings above.
        reset_config()
        from zorvane.utils import get_async_client, get_default_hoplimit

        config = get_config()
        model = options.model or config.default_model
        finishes = FinishReasons()
        client = client_for_turn(get_async_client(), options, notices, finishes)
        if server is not None:
            print(
                "No LLM provider is configured in the environment, so this turn runs offline on the "
                f"bundled scripted loopback server at {server.base_url}: the handoff and the reply are "
                "canned by this example, whatever the message says; no model reads it."
            )
            print(f'With a provider configured, the model {model!r} would answer (see README.md, "Providers").')
        else:
            print(
                f"Running on the LLM provider configured in the environment: {provider}, "
                f"model {model!r} at {client.base_url}"
            )
        # The model name goes to the provider as it is. Given to the SDK without a
        # provider, a name like "org/name" would be read as a provider prefix "org".
        run_config = RunConfig(
            model=model,
            model_provider=OpenAIProvider(openai_client=client, use_responses=False),
            model_settings=ModelSettings(max_tokens=options.max_tokens),
            tracing_disabled=True,
        )
        triage = build_network()
        try:
            result = await Runner.run(triage, message, run_config=run_config, max_turns=get_default_hoplimit())
        except openai.APIError as error:
            raise server_failure(error, provider, model, options.timeout, options.max_tokens) from error
        except ModelBehaviorError as error:
            if finishes.last != "length":
                raise
            raise Failure(
                EXIT_RUN_FAILED,
                f"error: the model's reply was cut at --max-tokens {options.max_tokens} before it wrote any text.",
                "Raise --max-tokens (a model that thinks aloud first spends tokens before it answers).",
            ) from error
        finally:
            notices.stop()
            await client.close()
        cut_at = options.max_tokens if finishes.last == "length" else None
        print_turn(message, result, canned=server is not None, cut_at=cut_at)
    finally:
        if server is not None:
            server.stop()


def main(argv: list[str]) -> int:
    options = parse_arguments(argv[1:])
    try:
        asyncio.run(run_turn(options))
    except KeyboardInterrupt:
        return interrupted()
    except Failure as failure:
        return report(failure, failure.lines, failure.status, options.debug)
    except Exception as error:  # anything else still gets one plain line
        lines = (f"error: {type(error).__name__}: {one_line(str(error))}", "Run again with --debug to see the traceback.")
        return report(error, lines, EXIT_RUN_FAILED, options.debug)
    return 0


def report(error: BaseException, lines: Sequence[str], status: int, debug: bool) -> int:
    sys.stdout.flush()
    if debug:
        traceback.print_exception(type(error), error, error.__traceback__)
    for line in lines:
        print(line, file=sys.stderr)
    return status


if __name__ == "__main__":
    try:
        status = main(sys.argv)
    except KeyboardInterrupt:
        status = interrupted()
    finally:
        # All is said: a Ctrl-C now would only kill the interpreter's own exit
        # (which gives the signal its default action), leaving no line.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.exit(status)

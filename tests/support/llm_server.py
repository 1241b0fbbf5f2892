"""A scripted OpenAI-compatible server on the loopback interface, for tests.

The real ``openai`` client and the real agents SDK talk HTTP to it, so a test
exercises the same request and response shapes as production, without any
network beyond 127.0.0.1.

The server runs in a daemon thread (``ThreadingHTTPServer``), so it answers
while the test's own event loop is busy awaiting the client.

Endpoints:

- ``POST /v1/chat/completions``: scripted replies (texts and tool calls), plain
  JSON or, with ``"stream": true``, server-sent events.
- ``POST /v1/responses``: scripted texts as a non-streaming response object.
- ``POST /v1/embeddings``: scripted vectors, or by default :func:`embed_text`
  of each input, a deterministic bag-of-words vector: texts that share words
  have a higher cosine similarity, which makes retrieval tests predictable.
- ``GET /v1/models``: one model, for clients that probe it.

Every request is recorded (:attr:`LLMServer.requests`).

Modes that play what real local servers do (off by default): leaving the tools
out of the prompt unless the request names ``tool_choice``
(:meth:`LLMServer.hide_tools_without_choice`), cutting a reply at the
request's ``max_tokens`` (:meth:`LLMServer.cut_at_max_tokens`), refusing a
request that does not fit a context window (:meth:`LLMServer.context_window`)
and validating chat messages as a pydantic/FastAPI server does, answering 422
with a list of errors (:meth:`LLMServer.validate_messages`).
"""

from __future__ import annotations

import base64
import dataclasses
import hashlib
import json
import math
import re
import struct
import sys
import threading
import time
import traceback
import uuid
from collections import deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Deque, Dict, List, Optional, Sequence, Union

__all__ = [
    "DEFAULT_EMBEDDING_DIM",
    "DEFAULT_REPLY",
    "LLMServer",
    "RecordedRequest",
    "ToolCall",
    "delayed",
    "embed_text",
    "tool_call",
]

DEFAULT_REPLY = "ok"
DEFAULT_EMBEDDING_DIM = 64

CHAT_PATH = "/v1/chat/completions"
RESPONSES_PATH = "/v1/responses"
EMBEDDINGS_PATH = "/v1/embeddings"
MODELS_PATH = "/v1/models"


@dataclass(frozen=True)
class ToolCall:
    """A tool call the scripted model makes."""

    name: str
    arguments: Dict[str, Any]
    call_id: str

    def to_message_json(self) -> Dict[str, Any]:
        return {
            "id": self.call_id,
            "type": "function",
            "function": {"name": self.name, "arguments": json.dumps(self.arguments)},
        }


def tool_call(name: str, arguments: Optional[Dict[str, Any]] = None, call_id: Optional[str] = None) -> ToolCall:
    """Script a call of the tool *name* with *arguments* (a JSON-serialisable dict)."""
    return ToolCall(name=name, arguments=dict(arguments or {}), call_id=call_id or f"call_{uuid.uuid4().hex[:24]}")


@dataclass(frozen=True)
class Delayed:
    """A chat reply served only after *seconds* (the handler thread sleeps)."""

    reply: Any
    seconds: float


def delayed(reply: Any, seconds: float) -> Delayed:
    """Script *reply* (any chat script entry) to be answered *seconds* after its request arrives.

    Requests are served on their own threads, so delayed replies to concurrent
    requests overlap: a client that waits for all of them waits about one delay.
    """
    return Delayed(reply=reply, seconds=float(seconds))


# What a chat script entry may be: a text, one tool call, several tool calls
# made in the same turn, a delayed entry, or a function of the request body
# returning one of these.
ChatReply = Union[str, ToolCall, Sequence[ToolCall], Delayed, Callable[[Dict[str, Any]], Any]]
Vector = List[float]


@dataclass
class RecordedRequest:
    """One request as the server received it."""

    method: str
    path: str
    json: Any
    headers: Dict[str, str]

    @property
    def messages(self) -> List[Dict[str, Any]]:
        """The chat messages of a chat-completions request ([] otherwise)."""
        if isinstance(self.json, dict):
            return list(self.json.get("messages") or [])
        return []

    def header(self, name: str) -> Optional[str]:
        lowered = name.lower()
        for key, value in self.headers.items():
            if key.lower() == lowered:
                return value
        return None


@dataclass
class _Failure:
    status: int
    message: str
    remaining: int
    body: Any = None  # the whole JSON body, instead of the OpenAI-style error around *message*


@dataclass
class _Modes:
    hidden_tools_reply: Optional[str] = None
    cut_at_max_tokens: Optional[int] = None  # the tokens spent thinking before the reply
    context_window: Optional[int] = None
    validate_messages: bool = False


_WORD = re.compile(r"\w+", re.UNICODE)


def embed_text(text: str, dim: int = DEFAULT_EMBEDDING_DIM) -> Vector:
    """Deterministic unit vector of *text*: hashed, lower-cased word counts.

    The same text always gives the same vector, in every process; texts that
    share more words are closer in cosine similarity. A text without words
    still gets a (fixed) unit vector, never the zero vector.
    """
    vec = [0.0] * dim
    words = _WORD.findall(text.lower()) or [""]
    for word in words:
        digest = hashlib.sha256(word.encode("utf-8")).digest()
        bucket = int.from_bytes(digest[:4], "big") % dim
        sign = 1.0 if digest[4] & 1 else -1.0
        vec[bucket] += sign
    norm = math.sqrt(sum(v * v for v in vec))
    if norm == 0.0:  # every word cancelled out: fall back to a fixed direction
        vec[0], norm = 1.0, 1.0
    return [v / norm for v in vec]


def _normalise_path(path: str) -> str:
    path = "/" + path.lstrip("/")
    return path if path.startswith("/v1/") else "/v1" + path


def _rough_tokens(value: Any) -> int:
    # Usage figures only need to be plausible and deterministic.
    if value is None:
        return 0
    if isinstance(value, str):
        return max(1, len(value.split())) if value else 0
    return _rough_tokens(json.dumps(value, ensure_ascii=False))


class LLMServer:
    """The scripted server. Start with :meth:`start`, stop with :meth:`stop`.

    Scripts are queues: each request takes the next entry of its endpoint's
    queue; an empty queue serves the default (the text "ok", or
    :func:`embed_text` vectors).
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, embedding_dim: int = DEFAULT_EMBEDDING_DIM):
        self._host = host
        self._port = port
        self.embedding_dim = embedding_dim
        self._lock = threading.Lock()
        self._chat: Deque[ChatReply] = deque()
        self._responses: Deque[Union[str, Callable[[Dict[str, Any]], str]]] = deque()
        self._embedding_queue: Deque[Vector] = deque()
        self._embedding_fn: Optional[Callable[[str], Vector]] = None
        self._failures: Dict[str, Deque[_Failure]] = {}
        self._requests: List[RecordedRequest] = []
        self._errors: List[str] = []
        self._modes = _Modes()
        self._httpd: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None

    # -- life cycle ---------------------------------------------------------

    def start(self) -> "LLMServer":
        if self._httpd is not None:
            raise RuntimeError("server already started")
        handler = type("_BoundHandler", (_Handler,), {"server_state": self})
        httpd = _HTTPServer((self._host, self._port), handler)
        httpd.server_state = self
        httpd.daemon_threads = True
        httpd.block_on_close = False
        self._httpd = httpd
        self._thread = threading.Thread(
            target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, name="llm-server", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        httpd, thread = self._httpd, self._thread
        self._httpd = self._thread = None
        if httpd is None:
            return
        httpd.shutdown()
        httpd.server_close()
        if thread is not None:
            thread.join(timeout=5)

    def __enter__(self) -> "LLMServer":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    @property
    def port(self) -> int:
        if self._httpd is None:
            raise RuntimeError("server not started")
        return self._httpd.server_address[1]

    @property
    def url(self) -> str:
        """``http://127.0.0.1:<port>``, without the ``/v1`` prefix."""
        return f"http://{self._host}:{self.port}"

    @property
    def base_url(self) -> str:
        """What an OpenAI client takes as ``base_url``: :attr:`url` + ``/v1``."""
        return self.url + "/v1"

    # -- scripting ----------------------------------------------------------

    def script_chat(self, *replies: ChatReply) -> None:
        """Queue chat-completion replies, served in order, one per request."""
        with self._lock:
            self._chat.extend(replies)

    def script_responses(self, *texts: Union[str, Callable[[Dict[str, Any]], str]]) -> None:
        """Queue texts (or functions of the request body) for ``/v1/responses``."""
        with self._lock:
            self._responses.extend(texts)

    def script_embeddings(self, source: Union[Sequence[Vector], Callable[[str], Vector]]) -> None:
        """Script embedding vectors.

        A callable ``f(text) -> vector`` serves every input text from now on. A
        sequence of vectors is queued and consumed one vector per input text,
        across requests; once used up, the default vectors return.
        """
        with self._lock:
            if callable(source):
                self._embedding_fn = source
            else:
                self._embedding_queue.extend([list(map(float, v)) for v in source])

    def fail_next(
        self, path: str, status: int = 500, *, message: str = "scripted failure", times: int = 1, body: Any = None
    ) -> None:
        """Make the next *times* requests to *path* fail with *status*.

        The answer is an OpenAI-style error object carrying *message*, or the
        JSON *body* as given (``{"detail": "Not Found"}``, say).
        *path* may be given with or without ``/v1`` (``"/chat/completions"``).
        Note that the ``openai`` client retries 408, 409, 429 and 5xx answers
        by default: build it with ``max_retries=0`` to see the first failure.
        """
        with self._lock:
            self._failures.setdefault(_normalise_path(path), deque()).append(
                _Failure(status=status, message=message, remaining=times, body=body)
            )

    def hide_tools_without_choice(self, reply: str = DEFAULT_REPLY) -> None:
        """Leave the tools out of the prompt of a chat request that names no ``tool_choice``.

        Some servers do so; the model never sees the tools, so a scripted tool
        call is answered with the text *reply* instead (it is still taken from
        the script).
        """
        with self._lock:
            self._modes.hidden_tools_reply = reply

    def cut_at_max_tokens(self, thinking: int = 0) -> None:
        """Stop a chat reply at the request's ``max_tokens``, as a model does: ``finish_reason`` "length".

        A token is a word here (see the usage figures). A model that spends
        *thinking* tokens before it writes (kept out of the reply) has that
        many fewer for the reply, and none at all when they use up the limit.
        """
        with self._lock:
            self._modes.cut_at_max_tokens = thinking

    def context_window(self, tokens: int) -> None:
        """Refuse, with HTTP 400 in OpenAI's words, a chat request whose prompt and ``max_tokens`` exceed *tokens*."""
        with self._lock:
            self._modes.context_window = tokens

    def validate_messages(self) -> None:
        """Check each chat message against a union of message models, as a pydantic/FastAPI server does.

        An assistant message needs text: one with ``"content": null`` (what the
        agents SDK sends next to tool calls) is answered with HTTP 422 and the
        union's list of errors, FastAPI's ``{"detail": [...]}``.
        """
        with self._lock:
            self._modes.validate_messages = True

    def reset(self) -> None:
        """Drop every script, pending failure, mode and recorded request."""
        with self._lock:
            self._modes = _Modes()
            self._chat.clear()
            self._responses.clear()
            self._embedding_queue.clear()
            self._embedding_fn = None
            self._failures.clear()
            self._requests.clear()
            self._errors.clear()

    # -- inspection ---------------------------------------------------------

    @property
    def requests(self) -> List[RecordedRequest]:
        """Every request received so far, oldest first (a copy)."""
        with self._lock:
            return list(self._requests)

    def requests_to(self, path: str) -> List[RecordedRequest]:
        """The recorded requests to *path* (with or without the ``/v1`` prefix)."""
        wanted = _normalise_path(path)
        return [r for r in self.requests if r.path == wanted]

    @property
    def chat_requests(self) -> List[RecordedRequest]:
        return self.requests_to(CHAT_PATH)

    @property
    def errors(self) -> List[str]:
        """Tracebacks of requests the server itself could not handle."""
        with self._lock:
            return list(self._errors)

    @property
    def pending_chat_replies(self) -> int:
        with self._lock:
            return len(self._chat)

    # -- request handling (handler threads) ---------------------------------

    def _record(self, request: RecordedRequest) -> None:
        with self._lock:
            self._requests.append(request)

    def _take_failure(self, path: str) -> Optional[_Failure]:
        with self._lock:
            queue = self._failures.get(path)
            if not queue:
                return None
            failure = queue[0]
            failure.remaining -= 1
            if failure.remaining <= 0:
                queue.popleft()
            return failure

    def _next_chat(self) -> ChatReply:
        with self._lock:
            return self._chat.popleft() if self._chat else DEFAULT_REPLY

    def _next_response_text(self, body: Dict[str, Any]) -> str:
        with self._lock:
            entry = self._responses.popleft() if self._responses else DEFAULT_REPLY
        text = entry(body) if callable(entry) else entry
        if not isinstance(text, str):
            raise TypeError(f"scripted response must be text, got {type(text).__name__}")
        return text

    def _embed(self, text: str) -> Vector:
        with self._lock:
            fn = self._embedding_fn
            queued = self._embedding_queue.popleft() if (fn is None and self._embedding_queue) else None
        if fn is not None:
            return [float(v) for v in fn(text)]
        if queued is not None:
            return queued
        return embed_text(text, self.embedding_dim)

    def _note_error(self, text: str) -> None:
        with self._lock:
            self._errors.append(text)

    def _current_modes(self) -> _Modes:
        with self._lock:
            return dataclasses.replace(self._modes)


class _HTTPServer(ThreadingHTTPServer):
    server_state: LLMServer

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that hung up (a run stopped mid-request) is no fault of the
        # server; anything else is recorded rather than printed by a thread.
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, TimeoutError)):
            return
        self.server_state._note_error(traceback.format_exc())


def _resolve_chat_reply(reply: ChatReply, body: Dict[str, Any]) -> tuple[Optional[str], List[ToolCall]]:
    while callable(reply) or isinstance(reply, Delayed):
        if isinstance(reply, Delayed):
            time.sleep(reply.seconds)
            reply = reply.reply
        else:
            reply = reply(body)
    if isinstance(reply, str):
        return reply, []
    if isinstance(reply, ToolCall):
        return None, [reply]
    if isinstance(reply, (list, tuple)) and reply and all(isinstance(c, ToolCall) for c in reply):
        return None, list(reply)
    raise TypeError(f"unsupported chat reply {reply!r}: use a text, tool_call(...) or a list of tool calls")


def _prompt_tokens(body: Dict[str, Any]) -> int:
    return sum(_rough_tokens(m.get("content")) for m in body.get("messages") or [] if isinstance(m, dict))


def _usage(prompt: int, completion: int) -> Dict[str, int]:
    return {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion}


class _Handler(BaseHTTPRequestHandler):
    server_state: LLMServer  # set on the subclass made by LLMServer.start
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes; without TCP_NODELAY the body
    # waits for the client's delayed ACK (some 40 ms per reply on Linux).
    disable_nagle_algorithm = True
    # Idle keep-alive connections give up after a while instead of pinning a thread.
    timeout = 30

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - signature of the base class
        pass

    # -- plumbing -----------------------------------------------------------

    def _read_body(self) -> Any:
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if not raw:
            return None
        try:
            return json.loads(raw)
        except ValueError:
            return raw.decode("utf-8", "replace")

    def _send(self, status: int, payload: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _send_json(self, status: int, obj: Any) -> None:
        self._send(status, json.dumps(obj).encode("utf-8"), "application/json")

    def _send_error_json(self, status: int, message: str, kind: str = "server_error") -> None:
        self._send_json(status, {"error": {"message": message, "type": kind, "param": None, "code": str(status)}})

    def _dispatch(self, method: str) -> None:
        state = self.server_state
        path = self.path.split("?", 1)[0]
        body = self._read_body() if method == "POST" else None
        state._record(
            RecordedRequest(method=method, path=path, json=body, headers={k: v for k, v in self.headers.items()})
        )
        failure = state._take_failure(path)
        if failure is not None:
            if failure.body is not None:
                self._send_json(failure.status, failure.body)
            else:
                self._send_error_json(failure.status, failure.message)
            return
        try:
            if method == "POST" and path == CHAT_PATH:
                self._chat(body)
            elif method == "POST" and path == RESPONSES_PATH:
                self._responses(body)
            elif method == "POST" and path == EMBEDDINGS_PATH:
                self._embeddings(body)
            elif method == "GET" and path == MODELS_PATH:
                self._send_json(200, {"object": "list", "data": [_model_card("test-model")]})
            else:
                self._send_error_json(404, f"no route for {method} {path}", "invalid_request_error")
        except (BrokenPipeError, ConnectionResetError):
            return  # the client gave up waiting (a delayed reply that outlived its time limit)
        except Exception:  # a fault of the script or of the harness: report it, keep serving
            state._note_error(traceback.format_exc())
            self._send_error_json(500, "llm test server failed; see LLMServer.errors")

    def do_POST(self) -> None:  # noqa: N802 - name fixed by the base class
        self._dispatch("POST")

    def do_GET(self) -> None:  # noqa: N802
        self._dispatch("GET")

    # -- endpoints ----------------------------------------------------------

    def _chat(self, body: Any) -> None:
        if not isinstance(body, dict):
            self._send_error_json(400, "expected a JSON object", "invalid_request_error")
            return
        modes = self.server_state._current_modes()
        if modes.validate_messages:
            errors = _message_errors(body.get("messages") or [])
            if errors:
                self._send_json(422, {"detail": errors})
                return
        if modes.context_window is not None:
            prompt, reply = _prompt_tokens(body), int(body.get("max_tokens") or 0)
            if prompt + reply > modes.context_window:
                message_text = (
                    f"This model's maximum context length is {modes.context_window} tokens. However, you requested "
                    f"{prompt + reply} tokens ({prompt} in the messages, {reply} in the completion). Please reduce "
                    "the length of the messages or completion."
                )
                self._send_json(
                    400,
                    {
                        "error": {
                            "message": message_text,
                            "type": "invalid_request_error",
                            "param": "messages",
                            "code": "context_length_exceeded",
                        }
                    },
                )
                return
        content, calls = _resolve_chat_reply(self.server_state._next_chat(), body)
        if calls and modes.hidden_tools_reply is not None and body.get("tool_choice") is None:
            content, calls = modes.hidden_tools_reply, []
        finish = "tool_calls" if calls else "stop"
        limit = body.get("max_tokens")
        if modes.cut_at_max_tokens is not None and content and isinstance(limit, int):
            room = max(0, limit - modes.cut_at_max_tokens)
            if _rough_tokens(content) > room:
                content, finish = " ".join(content.split()[:room]), "length"
        model = body.get("model") or "test-model"
        completion_id = f"chatcmpl-{uuid.uuid4().hex[:24]}"
        created = int(time.time())
        usage = _usage(_prompt_tokens(body), _rough_tokens(content) + sum(_rough_tokens(c.arguments) for c in calls))
        if body.get("stream"):
            self._chat_stream(body, completion_id, created, model, content, calls, finish, usage)
            return
        message: Dict[str, Any] = {"role": "assistant", "content": content, "refusal": None}
        if calls:
            message["tool_calls"] = [c.to_message_json() for c in calls]
        self._send_json(
            200,
            {
                "id": completion_id,
                "object": "chat.completion",
                "created": created,
                "model": model,
                "choices": [{"index": 0, "message": message, "finish_reason": finish, "logprobs": None}],
                "usage": usage,
                "system_fingerprint": "fp_llm_test_server",
            },
        )

    def _chat_stream(
        self,
        body: Dict[str, Any],
        completion_id: str,
        created: int,
        model: str,
        content: Optional[str],
        calls: List[ToolCall],
        finish: str,
        usage: Dict[str, int],
    ) -> None:
        def chunk(delta: Dict[str, Any], finish_reason: Optional[str] = None, **extra: Any) -> Dict[str, Any]:
            out = {
                "id": completion_id,
                "object": "chat.completion.chunk",
                "created": created,
                "model": model,
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason, "logprobs": None}],
            }
            out.update(extra)
            return out

        events: List[Dict[str, Any]] = [chunk({"role": "assistant", "content": ""})]
        if content:
            # Two pieces, so that clients really have to join deltas.
            half = len(content) // 2
            for piece in (content[:half], content[half:]):
                if piece:
                    events.append(chunk({"content": piece}))
        for index, call in enumerate(calls):
            arguments = json.dumps(call.arguments)
            events.append(
                chunk(
                    {
                        "tool_calls": [
                            {
                                "index": index,
                                "id": call.call_id,
                                "type": "function",
                                "function": {"name": call.name, "arguments": ""},
                            }
                        ]
                    }
                )
            )
            events.append(chunk({"tool_calls": [{"index": index, "function": {"arguments": arguments}}]}))
        events.append(chunk({}, finish))
        if (body.get("stream_options") or {}).get("include_usage"):
            final = chunk({})
            final["choices"] = []
            final["usage"] = usage
            events.append(final)
        payload = "".join(f"data: {json.dumps(e)}\n\n" for e in events) + "data: [DONE]\n\n"
        self._send(200, payload.encode("utf-8"), "text/event-stream")

    def _responses(self, body: Any) -> None:
        if not isinstance(body, dict):
            self._send_error_json(400, "expected a JSON object", "invalid_request_error")
            return
        if body.get("stream"):
            self._send_error_json(400, "streaming /v1/responses is not scripted by this server", "invalid_request_error")
            return
        text = self.server_state._next_response_text(body)
        model = body.get("model") or "test-model"
        prompt = _rough_tokens(body.get("input"))
        completion = _rough_tokens(text)
        self._send_json(
            200,
            {
                "id": f"resp_{uuid.uuid4().hex[:24]}",
                "object": "response",
                "created_at": int(time.time()),
                "status": "completed",
                "model": model,
                "output": [
                    {
                        "type": "message",
                        "id": f"msg_{uuid.uuid4().hex[:24]}",
                        "status": "completed",
                        "role": "assistant",
                        "content": [{"type": "output_text", "text": text, "annotations": []}],
                    }
                ],
                "output_text": text,
                "parallel_tool_calls": True,
                "tool_choice": "auto",
                "tools": [],
                "usage": {
                    "input_tokens": prompt,
                    "input_tokens_details": {"cached_tokens": 0},
                    "output_tokens": completion,
                    "output_tokens_details": {"reasoning_tokens": 0},
                    "total_tokens": prompt + completion,
                },
            },
        )

    def _embeddings(self, body: Any) -> None:
        if not isinstance(body, dict) or "input" not in body:
            self._send_error_json(400, "expected a JSON object with 'input'", "invalid_request_error")
            return
        raw = body["input"]
        texts = [raw] if isinstance(raw, str) else list(raw)
        if not all(isinstance(t, str) for t in texts):
            self._send_error_json(400, "token-array inputs are not supported by this server", "invalid_request_error")
            return
        state = self.server_state
        data = []
        for index, text in enumerate(texts):
            vector = state._embed(text)
            if body.get("encoding_format") == "base64":
                # What the openai client asks for by default: packed float32.
                encoded: Any = base64.b64encode(struct.pack(f"<{len(vector)}f", *vector)).decode("ascii")
            else:
                encoded = vector
            data.append({"object": "embedding", "index": index, "embedding": encoded})
        tokens = sum(_rough_tokens(t) for t in texts)
        self._send_json(
            200,
            {
                "object": "list",
                "data": data,
                "model": body.get("model") or "test-embedding-model",
                "usage": {"prompt_tokens": tokens, "total_tokens": tokens},
            },
        )


# The roles of the message models (TypedDicts named as llama-cpp-python's server
# names them) that a server declaring them with pydantic accepts as a union;
# each model wants text (or a list of parts) as its content.
_MESSAGE_ROLES = ("system", "user", "assistant", "tool", "function")


def _message_errors(messages: List[Any]) -> List[Dict[str, Any]]:
    """FastAPI's list of errors for the messages no model of the union accepts (empty when all pass)."""
    errors: List[Dict[str, Any]] = []
    for index, message in enumerate(messages):
        if not isinstance(message, dict):
            continue
        role, content = message.get("role"), message.get("content")
        has_text = isinstance(content, (str, list))
        if role in _MESSAGE_ROLES and has_text:
            continue
        for name in _MESSAGE_ROLES:
            loc = ["body", "messages", index, f"ChatCompletionRequest{name.title()}Message"]
            if role != name:
                expected = f"'{name}'"
                errors.append(
                    {"type": "literal_error", "loc": [*loc, "role"], "msg": f"Input should be {expected}",
                     "input": role, "ctx": {"expected": expected}}
                )
            elif not has_text:
                errors.append(
                    {"type": "string_type", "loc": [*loc, "content"], "msg": "Input should be a valid string",
                     "input": content}
                )
    return errors


def _model_card(name: str) -> Dict[str, Any]:
    return {"id": name, "object": "model", "created": 0, "owned_by": "llm-test-server"}

"""Run hooks of the Brindle Trace stand-in for the OpenAI Agents SDK.

``BrindleRunHooks`` is a real ``agents.RunHooks``: passed as the ``hooks`` of an
SDK run it sees the run's events, which it records in :attr:`events`. Class
attributes record every object built and every tracked run; tests reset them
with :func:`reset`.
"""

from __future__ import annotations

from typing import Any, Awaitable, Callable, List, Optional, Tuple

from agents import Agent, RunContextWrapper, RunHooks, Runner, Tool

# Awaited by run_with_tracking before the SDK run starts; may raise to play a
# tracking failure that happens before any agent ran.
BeforeRun = Callable[[Any, str], Awaitable[None]]


class BrindleRunHooks(RunHooks):
    """Records sessions, user data and run events instead of uploading them."""

    instances: List["BrindleRunHooks"] = []
    tracked_runs: List[Tuple[Any, Any, Any]] = []
    construct_error: Optional[BaseException] = None
    before_run: Optional[BeforeRun] = None

    def __init__(
        self,
        tracer_token: str,
        namespace: str = "default",
        inactivity_timeout: int = 300,
        batch_size: int = 10,
    ) -> None:
        if type(self).construct_error is not None:
            raise type(self).construct_error
        if not tracer_token:
            raise ValueError("a tracer token is required")
        super().__init__()
        self.tracer_token = tracer_token
        self.namespace = namespace
        self.inactivity_timeout = inactivity_timeout
        self.batch_size = batch_size
        self.user_ids: List[str] = []
        self.user_inputs: List[str] = []
        self.events: List[Tuple[str, str]] = []
        type(self).instances.append(self)

    def set_user_id(self, user_id: str) -> None:
        self.user_ids.append(user_id)

    def set_user_input(self, user_input: str) -> None:
        self.user_inputs.append(user_input)

    async def on_agent_start(self, context: RunContextWrapper[Any], agent: Agent[Any]) -> None:
        self.events.append(("agent_start", agent.name))

    async def on_agent_end(self, context: RunContextWrapper[Any], agent: Agent[Any], output: Any) -> None:
        self.events.append(("agent_end", agent.name))

    async def on_handoff(self, context: RunContextWrapper[Any], from_agent: Agent[Any], to_agent: Agent[Any]) -> None:
        self.events.append(("handoff", f"{from_agent.name}->{to_agent.name}"))

    async def on_tool_start(self, context: RunContextWrapper[Any], agent: Agent[Any], tool: Tool) -> None:
        self.events.append(("tool_start", tool.name))

    @classmethod
    async def run_with_tracking(cls, agent: Any, user_input: Any, hooks: "BrindleRunHooks") -> Any:
        """Run *agent* on *user_input* with *hooks* attached, as the real library does."""
        cls.tracked_runs.append((agent, user_input, hooks))
        if cls.before_run is not None:
            await cls.before_run(agent, user_input)
        return await Runner.run(agent, user_input, hooks=hooks)


def reset() -> None:
    """Forget every recorded object and run, and every scripted failure."""
    BrindleRunHooks.instances = []
    BrindleRunHooks.tracked_runs = []
    BrindleRunHooks.construct_error = None
    BrindleRunHooks.before_run = None

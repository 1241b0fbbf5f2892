"""Isolated invocation of one sub-agent with output-schema enforcement."""

from agents import Agent
from pydantic import BaseModel
from typing import Any, Optional, Type, Union
from zorvane.multiagent.protocol import HasAgentMetadata
from zorvane.multiagent.signal import AgentSignal
from zorvane.multiagent.state import MultiAgentState

class AgentOutputSchemaError(Exception):
    def __init__(self, message: str, *, agent_name: str = ..., schema_path: str = ..., last_error: Optional[BaseException] = ...) -> None: ...

async def invoke_agent(agent: 'Agent', payload: dict, *, parent_state: 'MultiAgentState', network: 'HasAgentMetadata', hoplimit: Optional[int] = ...) -> Union[AgentSignal, BaseModel, str]: ...

async def _runner_run(agent: Any, messages: list, hoplimit: Optional[int] = ...) -> Any: ...

def _coerce_to_schema(raw: Any, schema_cls: Type[BaseModel]) -> BaseModel: ...

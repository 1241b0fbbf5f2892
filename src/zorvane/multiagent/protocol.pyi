"""Network contracts: BaseNetwork (a coroutine run taking the message list"""

from typing import Any, Dict, Protocol
from zorvane.multiagent.metadata import AgentMetadata

class BaseNetwork(Protocol):
    _is_protocol: bool
    async def run(self, messages: list[dict[str, Any]], **kw: Any) -> str: ...

class HasAgentMetadata(Protocol):
    agent_metadata: Dict[str, 'AgentMetadata']
    _is_protocol: bool

"""Mapping from agent display names to the client YAML files that configure them."""

from typing import Any, Dict, List, Optional

AGENT_TO_YAML: Dict[str, Any]
CUSTOMIZABLE_YAML_FILES: List[str]

def get_yaml_for_agent(agent_name: str) -> Optional[str]: ...

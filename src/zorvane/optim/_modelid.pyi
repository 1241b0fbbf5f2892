"""Composition of provider/model strings for prompt optimisers."""

from typing import Any, Dict, Optional

_LITELLM_PREFIX: Dict[str, str]

def compose_lm_model_string(provider: str, model: str, azure_deployment: Optional[str] = ...) -> str: ...

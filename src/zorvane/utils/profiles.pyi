"""User data for a conversation: identifiers found in the messages, a CSV"""

from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple
from zorvane.models import UserContext

_PHONE_PATTERNS: Tuple[Any, ...]
_BARE_ID_PATTERNS: Tuple[Any, ...]

def extract_phone_from_messages(messages: List[Dict[str, Any]]) -> Optional[str]: ...

def extract_email_from_messages(messages: List[Dict[str, Any]]) -> Optional[str]: ...

def extract_user_id_from_messages(messages: List[Dict[str, Any]]) -> Optional[str]: ...

def load_user_from_csv(csv_path: Path, identifier_field: str, identifier_value: str) -> Optional[Dict[str, Any]]: ...

def create_profiles(loader_func: Callable[[str], Optional[Dict[str, Any]]], identifier_extractor: Optional[Callable[[List[Dict[str, Any]]], Optional[str]]] = ...) -> Callable[[List[Dict[str, Any]]], Optional[UserContext]]: ...

async def run_with_user_context(network: Any, agent: Any, messages: List[Dict[str, Any]], *, context: Any = ..., run_config: Optional[Any] = ...) -> Any: ...

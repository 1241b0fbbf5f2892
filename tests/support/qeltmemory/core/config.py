"""The client's configuration record."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass
class MemoryConfig:
    """Settings of the memory client; its field names are the accepted configuration keys."""

    graph_enabled: bool = True
    max_results: int = 10
    namespace: str = "default"

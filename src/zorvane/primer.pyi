"""Guia de setup do zorvane para o projeto do usuário (comando zorvane-setup)."""

from pathlib import Path
from typing import Optional, Union

def setup(path: Optional[Union[str, Path]] = ...) -> str: ...

def main() -> None: ...

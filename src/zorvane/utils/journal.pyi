"""Logging set-up for zorvane hosts."""

import logging
from logging import Formatter

class JSONFormatter(Formatter):
    def format(self, record: logging.LogRecord) -> str: ...
_HANDLER_ATTR: str

def configure_logging() -> None: ...

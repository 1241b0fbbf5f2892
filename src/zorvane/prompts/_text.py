"""Small text helpers shared by the plain prompt getters."""

from __future__ import annotations

from typing import Any, Mapping, Optional


def clean(value: Optional[str]) -> str:
    """The value without surrounding blank lines; None counts as empty."""
    return "" if value is None else str(value).strip()


def section(title: str, body: Optional[str]) -> str:
    """A titled block, or "" when there is nothing to put in it."""
    body = clean(body)
    return f"\n\n## {title}\n{body}" if body else ""


def join(*parts: str) -> str:
    return "".join(parts).strip() + "\n"


class _KeepUnknown(dict):
    # Placeholders without a value stay visible instead of raising KeyError,
    # so a typo in a client template shows up in the prompt, not as a crash.
    def __missing__(self, key: str) -> str:
        return "{" + key + "}"


def fill(template: str, values: Mapping[str, Any]) -> str:
    """Fill ``{name}`` placeholders of *template*; unknown ones are left as written."""
    try:
        return template.format_map(_KeepUnknown(values))
    except (ValueError, IndexError, AttributeError):
        # Stray braces or positional fields: the template is used as written.
        return template

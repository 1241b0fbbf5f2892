"""Guardrail types accepted by the agent factories.

The guard agent's own tools (personal-data detection, intent classification)
live in ``zorvane.guardrails.vetting``.
"""

from __future__ import annotations

from typing import Any, Callable, Union

from agents import InputGuardrail

__all__ = ["GuardrailCallable"]

# What a factory's ``guardrails`` list may hold. The agents SDK runs
# ``InputGuardrail`` objects (what ``@input_guardrail`` makes of a function
# taking the run context, the agent and the input); the callable form names
# the undecorated function a host may keep around before wrapping it.
GuardrailCallable = Union[InputGuardrail[Any], Callable[..., Any]]

"""zorvane: customer-service assistants built as networks of LLM agents.

The package root stays light on purpose: importing ``zorvane`` loads no
submodule, no LLM client and no agents SDK. Each feature lives in its own
submodule (``zorvane.config``, ``zorvane.prompts``, ``zorvane.agents`` ...)
and is loaded when first imported.
"""

__version__ = "0.1.0"

__all__ = ["__version__"]

"""Test stand-in for the Brindle Trace client library (``brindle_trace``).

The real library is not on any package registry. This package offers only
what zorvane uses of it, ``integrations.openai_agents.BrindleRunHooks``, and
records what it is asked to do. It is importable only when a test puts
``tests/support`` on ``sys.path``; the library itself must work without it.
"""

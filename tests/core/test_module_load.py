"""A module whose load fails raises what failed, as a Python module's load does.

Each case loads a module in a fresh interpreter under a condition that makes
its load fail, then does the failing step itself in plain Python (the same
conversion, the same import) for the reference: the error must come out with
the same type and message, neither wrapped nor chained, its traceback kept.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

from support.fresh import python_path

CHILD = """
import importlib, json, sys, traceback

for name in {blocked!r}:
    sys.modules[name] = None


def describe(error):
    return {{
        "type": type(error).__module__ + "." + type(error).__qualname__,
        "message": str(error),
        "cause": repr(error.__cause__),
        "context": repr(error.__context__),
        "innermost": list(traceback.extract_tb(error.__traceback__)[-1][:2]),
    }}


outcome = {{}}
try:
    importlib.import_module({module!r})
except BaseException as error:
    outcome["got"] = describe(error)
try:
    exec({reference!r}, {{}})
except BaseException as error:
    outcome["expected"] = describe(error)
print(json.dumps(outcome))
"""

BROKEN_TRACER = """\
# A tracing client that fails at import with something other than ImportError.
raise RuntimeError("tracing client refused to start: no collector")
"""

# module, environment, modules made unimportable, the failing step in plain Python
CASES = {
    "mail port not a number": (
        "zorvane.agents.feedback.email", {"SMTP_PORT": "porta"}, [], "int('porta')"),
    "mail port empty": ("zorvane.agents.feedback.email", {"SMTP_PORT": ""}, [], "int('')"),
    "mail without its ticket store": (
        "zorvane.agents.feedback.email", {}, ["zorvane.agents.feedback.storage"],
        "import zorvane.agents.feedback.storage"),
    "invocation with a tracing client that raises": (
        "zorvane.multiagent.invoke", {}, [], "import brindle_trace"),
    "tracing without the configuration module": (
        "zorvane.utils.tracing", {}, ["zorvane.config"], "import zorvane.config"),
    "specialist factory without the SDK": ("zorvane.agents.answer", {}, ["agents"], "import agents"),
    "usage factory without its prompt module": (
        "zorvane.agents.usage", {}, ["zorvane.prompts.usage"], "import zorvane.prompts.usage"),
    "output models without pydantic": ("zorvane.models.outputs", {}, ["pydantic"], "import pydantic"),
    "scheduling tools without the SDK": ("zorvane.agents.slotbook", {}, ["agents"], "import agents"),
    "feedback agent without its tools": (
        "zorvane.agents.feedback.agent", {}, ["zorvane.agents.feedback.tools"],
        "import zorvane.agents.feedback.tools"),
    "suggestion applier without YAML": ("zorvane.tuning.applier", {}, ["yaml"], "import yaml"),
}


@pytest.fixture
def broken_tracer(tmp_path):
    package = tmp_path / "brindle_trace"
    package.mkdir()
    (package / "__init__.py").write_text(BROKEN_TRACER, encoding="utf-8")
    return tmp_path


def load_in_child(module, env, blocked, reference, extra_path):
    script = CHILD.format(module=module, blocked=blocked, reference=reference)
    child_env = {k: v for k, v in os.environ.items() if not k.startswith(("SMTP_", "FEEDBACK_"))}
    child_env.update(env, PYTHONPATH=python_path(*extra_path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=child_env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", list(CASES))
def test_the_load_error_is_the_original_one(case, broken_tracer):
    module, env, blocked, reference = CASES[case]
    outcome = load_in_child(module, env, blocked, reference, [broken_tracer])
    got, expected = outcome["got"], outcome["expected"]
    assert (got["type"], got["message"]) == (expected["type"], expected["message"])
    assert "initialization failed" not in got["message"]
    assert (got["cause"], got["context"]) == ("None", "None")


def test_the_traceback_reaches_the_line_that_raised(broken_tracer):
    module, env, blocked, reference = CASES["invocation with a tracing client that raises"]
    got = load_in_child(module, env, blocked, reference, [broken_tracer])["got"]
    assert got["innermost"] == [str(broken_tracer / "brindle_trace" / "__init__.py"), 2]


RETRY = """
import os
try:
    import zorvane.agents.feedback.email
except ValueError:
    pass
else:
    raise SystemExit("the first load should have failed")
os.environ["SMTP_PORT"] = "2525"
from zorvane.agents.feedback import email
print(email.SMTP_PORT)
"""


def test_once_the_cause_is_mended_the_next_import_loads():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SMTP_", "FEEDBACK_"))}
    env.update(SMTP_PORT="porta", PYTHONPATH=python_path())
    done = subprocess.run([sys.executable, "-c", RETRY], env=env, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "2525"), done.stderr

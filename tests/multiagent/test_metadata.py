"""Agent metadata and the output-schema allow-list, with a client package on a temporary path."""

from __future__ import annotations

import dataclasses

import pydantic
import pytest

from zorvane.multiagent import metadata
from zorvane.multiagent.metadata import (
    AgentMetadata,
    OutputSchemaNotAllowedError,
    check_output_schema_allowed,
    resolve_output_schema,
)

PREFIX = "ZORVANE_OUTPUT_SCHEMA_PREFIX"
ALLOW_ANY = "ZORVANE_ALLOW_ANY_OUTPUT_SCHEMA"

NOT_ALLOWED = (
    "output_schema 'module.ClassName' is not allowed by the configured allowlist (allowed prefixes: "
    "[client_resources.]). Set ZORVANE_ALLOW_ANY_OUTPUT_SCHEMA=1 to bypass."
)
OUTSIDE = (
    "output_schema='module.ClassName' is outside the allowlist prefixes ['client_resources.']. Either move "
    "the class under an allowed prefix, set ZORVANE_OUTPUT_SCHEMA_PREFIX with a comma-separated list of "
    "additional prefixes, or set ZORVANE_ALLOW_ANY_OUTPUT_SCHEMA=1 to disable the check entirely (NOT "
    "recommended in production)."
)


def invalid_path(path):
    return f"output_schema={path!r} is not a valid dotted path (expected at least 'module.ClassName')."


# -- AgentMetadata ---------------------------------------------------------------


def test_agent_metadata_is_a_plain_dataclass():
    assert dataclasses.is_dataclass(AgentMetadata) and AgentMetadata.__bases__ == (object,)
    assert [(f.name, f.type) for f in dataclasses.fields(AgentMetadata)] == [
        ("exposed_to_user", "bool"), ("can_call", "List[str]"),
        ("output_schema", "Optional[str]"), ("builtin_tools", "List[str]"),
    ]
    first, second = AgentMetadata(), AgentMetadata()
    assert first == second and first.can_call is not second.can_call
    assert repr(first) == "AgentMetadata(exposed_to_user=True, can_call=[], output_schema=None, builtin_tools=[])"
    given = ["x"]
    meta = AgentMetadata(False, given, "a.B", ["call_agent"])
    assert meta.can_call is given and dataclasses.replace(meta, output_schema=None).output_schema is None
    assert AgentMetadata(exposed_to_user="no").exposed_to_user == "no"  # stored, not validated
    with pytest.raises(TypeError):
        hash(meta)
    assert issubclass(OutputSchemaNotAllowedError, RuntimeError)


# -- the allow-list ---------------------------------------------------------------


@pytest.mark.parametrize(
    "env, prefixes",
    [
        (None, ["client_resources."]),
        ("", ["client_resources."]),
        (" , ,, ", ["client_resources."]),
        ("acme.schemas.", ["acme.schemas."]),
        (" a. , b.,a. ,", ["a.", "b.", "a."]),
    ],
)
def test_active_allow_list_comes_from_the_environment(monkeypatch, env, prefixes):
    if env is not None:
        monkeypatch.setenv(PREFIX, env)
    assert metadata._allowed_output_schema_prefixes() == prefixes


@pytest.mark.parametrize(
    "value, on", [("1", True), (" TRUE ", True), ("Yes", True), ("on", False), ("y", False), ("0", False),
                  ("2", False), ("", False), (None, False)]
)
def test_escape_hatch_words(monkeypatch, value, on):
    if value is not None:
        monkeypatch.setenv(ALLOW_ANY, value)
    assert metadata._allow_any_via_env() is on


@pytest.mark.parametrize(
    "path, prefixes, allowed",
    [
        ("client_resources.signals.MySignal", None, True),
        ("client_resources", None, True),
        ("client_resources_old.Model", None, False),
        ("client_resources_old.Model", ["client_resources"], True),  # no dot boundary
        ("Client_resources.x", None, False),
        ("anything.at.all", ["*"], True),
        ("", ["*"], False),
        ("client_resources.x", [], False),
        ("b.x", ["a.", "b.."], False),
        ("b", ["a.", "b.."], True),
    ],
)
def test_matching(path, prefixes, allowed):
    assert metadata._is_dotted_path_allowed(path, prefixes) is allowed


def test_allow_list_is_read_afresh_and_replaces_the_default(monkeypatch):
    check_output_schema_allowed("client_resources.signals.X")
    monkeypatch.setenv(PREFIX, "acme.")
    check_output_schema_allowed("acme.X")
    with pytest.raises(OutputSchemaNotAllowedError):
        check_output_schema_allowed("client_resources.signals.X")
    monkeypatch.setenv(PREFIX, "zeta., acme.")
    with pytest.raises(OutputSchemaNotAllowedError) as info:
        check_output_schema_allowed("other.X")
    assert "(allowed prefixes: [acme., zeta.])" in str(info.value)  # sorted, no quotes
    with pytest.raises(OutputSchemaNotAllowedError) as info:
        resolve_output_schema("other.X")
    assert "outside the allowlist prefixes ['zeta.', 'acme.']" in str(info.value)  # environment order


def test_refusal_messages():
    with pytest.raises(OutputSchemaNotAllowedError) as checked:
        check_output_schema_allowed("module.ClassName")
    with pytest.raises(OutputSchemaNotAllowedError) as resolved:
        resolve_output_schema("module.ClassName")
    assert (str(checked.value), str(resolved.value)) == (NOT_ALLOWED, OUTSIDE)
    assert checked.value.args == (NOT_ALLOWED,)


@pytest.mark.parametrize("env", [{}, {PREFIX: "*"}, {ALLOW_ANY: "1"}])
@pytest.mark.parametrize("path", ["", "client_resources"])
def test_resolve_refuses_a_path_without_a_dot_whatever_the_environment(monkeypatch, env, path):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(OutputSchemaNotAllowedError) as info:
        resolve_output_schema(path)
    assert str(info.value) == invalid_path(path)


def test_empty_path_and_the_bare_prefix_in_the_check(monkeypatch):
    check_output_schema_allowed("client_resources")
    with pytest.raises(OutputSchemaNotAllowedError):
        check_output_schema_allowed("")
    monkeypatch.setenv(ALLOW_ANY, "yes")
    check_output_schema_allowed("")
    check_output_schema_allowed("anything.Else")


@pytest.mark.parametrize(
    "call",
    [
        lambda: resolve_output_schema(None),
        lambda: check_output_schema_allowed(None),
        lambda: metadata._is_dotted_path_allowed(None),
        lambda: metadata._is_dotted_path_allowed("a.b", ("a.",)),
        lambda: resolve_output_schema(type("P", (str,), {})("client_resources.signals.Summary")),
    ],
)
def test_argument_types_are_checked_before_anything(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()


# -- resolution ------------------------------------------------------------------------


def test_resolves_a_record_class_importing_its_module_once(schemas):
    first = resolve_output_schema("client_resources.signals.Summary")
    assert issubclass(first, pydantic.BaseModel) and first.__name__ == "Summary"
    assert resolve_output_schema("client_resources.signals.Summary") is first
    assert resolve_output_schema("client_resources.signals.RiskSignal").__name__ == "RiskSignal"
    assert schemas.imported("client_resources/signals")


def test_a_path_outside_the_allow_list_is_never_imported(schemas):
    with pytest.raises(OutputSchemaNotAllowedError):
        resolve_output_schema("outside_pkg.evil.Model")
    with pytest.raises(OutputSchemaNotAllowedError):
        check_output_schema_allowed("outside_pkg.evil.Model")
    assert not schemas.imported("outside_pkg/__init__") and not schemas.imported("outside_pkg/evil")


@pytest.mark.parametrize("env", [{PREFIX: "outside_pkg."}, {ALLOW_ANY: "true"}])
def test_the_environment_can_admit_another_package(schemas, monkeypatch, env):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert resolve_output_schema("outside_pkg.evil.Model").__name__ == "Model"
    assert schemas.imported("outside_pkg/evil")


def test_base_model_itself_is_accepted(monkeypatch):
    monkeypatch.setenv(PREFIX, "pydantic.")
    assert resolve_output_schema("pydantic.BaseModel") is pydantic.BaseModel


@pytest.mark.parametrize(
    "path, error, text",
    [
        ("client_resources.nowhere.X", ImportError,
         "Could not import module 'client_resources.nowhere' for output_schema='client_resources.nowhere.X': "
         "No module named 'client_resources.nowhere'. Verify the module is on PYTHONPATH and the spelling is "
         "correct."),
        ("client_resources.signals.Missing", AttributeError,
         "output_schema='client_resources.signals.Missing': class 'Missing' not found in module "
         "'client_resources.signals'."),
        ("client_resources.signals.NOTHING", AttributeError, "class 'NOTHING' not found"),
        ("client_resources.signals.", AttributeError, "class '' not found in module 'client_resources.signals'."),
        ("client_resources.signals.Plain", TypeError,
         "output_schema='client_resources.signals.Plain' resolved to <class 'client_resources.signals.Plain'> "
         "which is not a pydantic.BaseModel subclass."),
        ("client_resources.signals.helper", TypeError, "resolved to <function helper"),
        ("client_resources.signals.INSTANCE", TypeError, "resolved to Summary(text='x', score=1) which"),
    ],
)
def test_resolution_failures(schemas, path, error, text):
    with pytest.raises(error) as info:
        resolve_output_schema(path)
    assert type(info.value) is error and text in str(info.value)


def test_import_failures_keep_their_cause_or_pass_through(schemas):
    with pytest.raises(ImportError) as missing:
        resolve_output_schema("client_resources.needs_missing.X")
    assert type(missing.value.__cause__) is ModuleNotFoundError
    assert "zorvane_no_such_dependency" in str(missing.value)
    with pytest.raises(ValueError, match="broken on load"):
        resolve_output_schema("client_resources.broken.X")


def test_collaborators_are_looked_up_at_each_call(schemas, monkeypatch):
    monkeypatch.setattr(metadata, "_allowed_output_schema_prefixes", lambda: ["outside_pkg."])
    assert resolve_output_schema("outside_pkg.evil.Model").__name__ == "Model"
    monkeypatch.setattr(metadata, "_allow_any_via_env", lambda: True)
    check_output_schema_allowed("not.listed")

    class Refused(Exception):
        pass

    monkeypatch.setattr(metadata, "_allow_any_via_env", lambda: False)
    monkeypatch.setattr(metadata, "OutputSchemaNotAllowedError", Refused)
    with pytest.raises(Refused):
        check_output_schema_allowed("not.listed")

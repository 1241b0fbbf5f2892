"""Classes the core makes with Python's own factories, used and subclassed from Python."""

from __future__ import annotations

import dataclasses
import enum
import pickle

import pydantic
import pytest

from zorvane import _coretest as core


def test_pydantic_model_validates_bounds_and_dumps():
    verdict = core.Verdict(label="ok")
    assert verdict.model_dump() == {"label": "ok", "score": 0.5}
    assert core.Verdict.__module__ == "zorvane._coretest"
    assert core.Verdict.model_json_schema()["title"] == "Verdict"
    with pytest.raises(pydantic.ValidationError):
        core.Verdict(label="ok", score=1.5)

    class Scored(core.Verdict):
        note: str = ""

    assert Scored(label="x", note="n").model_dump() == {"label": "x", "score": 0.5, "note": "n"}


def test_dataclass_is_a_real_dataclass():
    assert dataclasses.is_dataclass(core.Point)
    assert [f.name for f in dataclasses.fields(core.Point)] == ["x", "y"]
    assert core.Point(1) == core.Point(1, 0)
    assert repr(core.Point(1, 2)) == "Point(x=1, y=2)"
    assert core.Point.__doc__ == "A point on the grid."
    assert core.Point.__qualname__ == "Point"
    assert pickle.loads(pickle.dumps(core.Point(1, 2))) == core.Point(1, 2)


def test_str_enum():
    assert issubclass(core.Color, str) and issubclass(core.Color, enum.Enum)
    assert core.Color("red") is core.Color.RED
    assert core.Color.GREEN == "green"
    assert core.Color.__module__ == "zorvane._coretest"


def test_exception_with_keyword_only_fields():
    err = core.LimitError("over the limit", key="k1", retry_after=2.5)
    assert isinstance(err, RuntimeError)
    assert (str(err), err.args, err.key, err.retry_after) == ("over the limit", ("over the limit",), "k1", 2.5)
    assert core.LimitError("m", key="k").retry_after is None
    with pytest.raises(TypeError):
        core.LimitError("m", "k")  # fields are keyword-only

    class Narrower(core.LimitError):
        pass

    with pytest.raises(core.LimitError) as info:
        raise Narrower("again", key="k2")
    assert info.value.key == "k2"

"""Turn-limit defaults read from ZORVANE_HOPLIMIT."""

from __future__ import annotations

import logging

import pytest

from zorvane.utils import hoplimit

NOT_INTEGER = "ZORVANE_HOPLIMIT=%r is not an integer \u2014 falling back to %d."
NOT_POSITIVE = "ZORVANE_HOPLIMIT=%d must be positive \u2014 falling back to %d."


def test_constants():
    assert (hoplimit.DEFAULT_HOPLIMIT, hoplimit.ONE_SHOT_HOPLIMIT) == (16, 2)
    assert hoplimit.logger.name == "zorvane.utils.hoplimit"


@pytest.mark.parametrize(
    "raw, expected, warning",
    [
        (None, 16, None),
        ("", 16, None),
        ("  \t\u2003 ", 16, None),  # Unicode blanks strip away too
        (" 24 ", 24, None),
        ("+8", 8, None),
        ("1_000", 1000, None),
        ("\u0661\u0662", 12, None),  # the interpreter's int() takes any Unicode digits
        ("99999999999999999999999", 99999999999999999999999, None),
        ("0", 16, (NOT_POSITIVE, (0, 16), "ZORVANE_HOPLIMIT=0 must be positive \u2014 falling back to 16.")),
        ("-3", 16, (NOT_POSITIVE, (-3, 16), None)),
        ("2.5", 16, (NOT_INTEGER, ("2.5", 16), "ZORVANE_HOPLIMIT='2.5' is not an integer \u2014 falling back to 16.")),
        ("1__0", 16, (NOT_INTEGER, ("1__0", 16), None)),
        (" ten ", 16, (NOT_INTEGER, ("ten", 16), None)),
        ("0x10", 16, (NOT_INTEGER, ("0x10", 16), None)),
    ],
)
def test_override(monkeypatch, caplog, raw, expected, warning):
    if raw is None:
        monkeypatch.delenv("ZORVANE_HOPLIMIT", raising=False)
    else:
        monkeypatch.setenv("ZORVANE_HOPLIMIT", raw)
    caplog.set_level(logging.DEBUG, logger="zorvane.utils.hoplimit")

    assert hoplimit.get_default_hoplimit() == expected

    records = [r for r in caplog.records if r.name == "zorvane.utils.hoplimit"]
    if warning is None:
        assert records == []
    else:
        (record,) = records
        msg, args, text = warning
        assert record.levelno == logging.WARNING
        assert (record.msg, record.args) == (msg, args)
        if text is not None:
            assert record.getMessage() == text


def test_each_call_reads_the_environment_afresh(monkeypatch):
    monkeypatch.setenv("ZORVANE_HOPLIMIT", "5")
    assert hoplimit.get_default_hoplimit() == 5
    monkeypatch.setenv("ZORVANE_HOPLIMIT", "7")
    assert hoplimit.get_default_hoplimit() == 7
    assert isinstance(hoplimit.get_default_hoplimit(), int)


def test_takes_no_arguments():
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        hoplimit.get_default_hoplimit(3)

"""Logging set-up: plain or JSON lines on the root logger, configured once."""

from __future__ import annotations

import io
import json
import logging
import subprocess
import sys
import textwrap

import pytest

from support.fresh import python_path
from zorvane.utils import journal


@pytest.fixture
def root_logger():
    """The root logger's handlers and level are restored after each test."""
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    yield root
    for handler in root.handlers[:]:
        if handler not in handlers:
            root.removeHandler(handler)
    root.setLevel(level)


def marked(root):
    return [h for h in root.handlers if getattr(h, journal._HANDLER_ATTR, False)]


def make_record(msg="olá %s", args=("mundo",), exc_info=None, created=None):
    record = logging.LogRecord("zorvane.test", logging.INFO, __file__, 1, msg, args, exc_info)
    if created is not None:
        record.created = created
    return record


def test_module_surface():
    assert issubclass(journal.JSONFormatter, logging.Formatter)
    assert journal.JSONFormatter.__bases__ == (logging.Formatter,)
    assert journal.JSONFormatter.__doc__ == "Emit each log record as a single JSON line."
    assert journal._HANDLER_ATTR == "_zorvane_logging"


@pytest.mark.parametrize(
    "fmt, json_lines",
    [(None, False), (" JSON ", True), ("json", True), ("text", False), ("", False), ("yaml", False)],
)
def test_format_selection(monkeypatch, root_logger, fmt, json_lines):
    if fmt is None:
        monkeypatch.delenv("ZORVANE_LOG_FORMAT", raising=False)
    else:
        monkeypatch.setenv("ZORVANE_LOG_FORMAT", fmt)
    journal.configure_logging()
    (handler,) = marked(root_logger)
    assert type(handler) is logging.StreamHandler and handler.stream is sys.stderr
    assert handler.level == logging.NOTSET
    assert isinstance(handler.formatter, journal.JSONFormatter) is json_lines
    if not json_lines:
        assert handler.formatter._fmt == "%(asctime)s %(levelname)s %(name)s: %(message)s"


@pytest.mark.parametrize(
    "level, expected",
    [(None, logging.INFO), ("debug", logging.DEBUG), (" warn ", logging.WARNING), ("fatal", logging.CRITICAL),
     ("notset", logging.NOTSET), ("10", logging.INFO), ("", logging.INFO), ("verbose", logging.INFO),
     ("de\udcffbug", logging.INFO)],  # a byte that is not UTF-8 reaches os.environ as a lone surrogate
)
def test_level_selection(monkeypatch, root_logger, level, expected):
    if level is None:
        monkeypatch.delenv("ZORVANE_LOG_LEVEL", raising=False)
    else:
        monkeypatch.setenv("ZORVANE_LOG_LEVEL", level)
    journal.configure_logging()
    assert root_logger.level == expected


def test_second_call_changes_nothing_and_foreign_handlers_stay(monkeypatch, root_logger):
    foreign = logging.StreamHandler(io.StringIO())
    root_logger.addHandler(foreign)
    monkeypatch.setenv("ZORVANE_LOG_LEVEL", "ERROR")
    journal.configure_logging()
    monkeypatch.setenv("ZORVANE_LOG_LEVEL", "DEBUG")
    monkeypatch.setenv("ZORVANE_LOG_FORMAT", "json")
    journal.configure_logging()
    (handler,) = marked(root_logger)
    assert foreign in root_logger.handlers
    assert root_logger.level == logging.ERROR
    assert not isinstance(handler.formatter, journal.JSONFormatter)
    # a handler carrying a false marker does not count
    root_logger.removeHandler(handler)
    setattr(foreign, journal._HANDLER_ATTR, False)
    journal.configure_logging()
    assert len(marked(root_logger)) == 1 and root_logger.level == logging.DEBUG


@pytest.mark.parametrize(
    "created, ts",
    [
        (1_700_000_000.0, "2023-11-14T22:13:20+00:00"),
        (1_700_000_000.25, "2023-11-14T22:13:20.250000+00:00"),
    ],
)
def test_json_line(created, ts):
    line = journal.JSONFormatter().format(make_record(created=created))
    assert "\n" not in line and "olá mundo" in line  # not escaped
    assert list(json.loads(line).items()) == [
        ("ts", ts), ("level", "INFO"), ("logger", "zorvane.test"), ("msg", "olá mundo")
    ]
    assert line.startswith('{"ts": ')  # the encoder's default separators


def test_exception_member():
    try:
        raise ValueError("ruim")
    except ValueError:
        info = sys.exc_info()
    line = journal.JSONFormatter().format(make_record(exc_info=info))
    entry = json.loads(line)
    assert entry["exception"].startswith("Traceback (most recent call last):")
    assert entry["exception"].endswith("ValueError: ruim")
    assert "\n" not in line
    assert "exception" not in json.loads(journal.JSONFormatter().format(make_record(exc_info=(None, None, None))))


def test_bad_arguments_raise_from_format():
    with pytest.raises(TypeError):
        journal.JSONFormatter().format(make_record(msg="%d", args=("x",)))


def test_end_to_end_in_a_fresh_process():
    code = textwrap.dedent(
        """
        import logging
        from zorvane.utils.journal import configure_logging
        configure_logging()
        logging.getLogger("zorvane.demo").debug("hidden")
        logging.getLogger("zorvane.demo").warning("ação %d", 1)
        """
    )
    env = {"ZORVANE_LOG_FORMAT": "json", "PYTHONPATH": python_path(), "PYTHONIOENCODING": "utf-8"}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    (line,) = out.stderr.splitlines()
    entry = json.loads(line)
    assert (entry["level"], entry["logger"], entry["msg"]) == ("WARNING", "zorvane.demo", "ação 1")


def test_a_handler_whose_marker_cannot_be_read_is_not_taken_for_unmarked(root_logger):
    class Broken(logging.Handler):
        @property
        def _zorvane_logging(self):
            raise RuntimeError("marker unreadable")

    broken = Broken()
    root_logger.addHandler(broken)
    with pytest.raises(RuntimeError, match="marker unreadable"):
        journal.configure_logging()
    assert root_logger.handlers[-1] is broken  # nothing was installed

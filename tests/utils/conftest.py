"""Fixtures of the limiter tests: a monotonic clock the test drives."""

from __future__ import annotations

import time

import pytest


class Clock:
    """time.monotonic replaced by a value the test sets."""

    def __init__(self) -> None:
        self.now = 0.0

    def __call__(self) -> float:
        return self.now


@pytest.fixture
def clock(monkeypatch):
    fake = Clock()
    monkeypatch.setattr(time, "monotonic", fake)
    return fake

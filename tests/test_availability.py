"""Business-hours schedule on the IANA zone database."""

from __future__ import annotations

import dataclasses
import inspect
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfoNotFoundError

import pytest

import zorvane
from zorvane import availability
from zorvane.availability import DEFAULT_OUT_OF_HOURS_MESSAGE, AvailabilitySchedule

MONDAY = {"monday": {"start": "09:00", "end": "18:00"}}


def test_record_is_a_plain_mutable_dataclass():
    assert zorvane.AvailabilitySchedule is AvailabilitySchedule
    assert dataclasses.is_dataclass(AvailabilitySchedule)
    assert [f.name for f in dataclasses.fields(AvailabilitySchedule)] == ["timezone", "hours", "out_of_hours_message"]
    first, second = AvailabilitySchedule(), AvailabilitySchedule()
    assert first == second and first.hours is not second.hours
    assert (first.timezone, first.out_of_hours_message) == ("America/Sao_Paulo", DEFAULT_OUT_OF_HOURS_MESSAGE)
    assert DEFAULT_OUT_OF_HOURS_MESSAGE == (
        "No momento estamos fora do horário de atendimento. Retornaremos no próximo dia útil."
    )
    first.timezone = "UTC"
    assert availability._WEEKDAY_NAMES[0] == "monday" and len(availability._WEEKDAY_NAMES) == 7
    assert str(inspect.signature(AvailabilitySchedule.is_available)) == "(self, now: 'Optional[datetime]' = None) -> 'bool'"
    assert AvailabilitySchedule.__doc__ == "Declares the windows during which the agent network may answer."


@pytest.mark.parametrize(
    "now, open_",
    [
        (datetime(2024, 1, 1, 9, 0, 0), True),  # a Monday; naive means local
        (datetime(2024, 1, 1, 18, 0, 0), True),  # both bounds inclusive
        (datetime(2024, 1, 1, 18, 0, 1), False),
        (datetime(2024, 1, 1, 8, 59, 59), False),
        (datetime(2024, 1, 1, 12, 0, tzinfo=timezone.utc), True),  # local 09:00
        (datetime(2024, 1, 2, 1, 0, tzinfo=timezone.utc), False),  # local Monday 22:00
        (datetime(2024, 1, 1, 17, 0, tzinfo=timezone(timedelta(hours=-2))), True),  # local 16:00
        (datetime(2024, 1, 2, 12, 0), False),  # Tuesday is absent: closed all day
    ],
)
def test_monday_window_in_sao_paulo(now, open_):
    assert AvailabilitySchedule(hours=MONDAY).is_available(now) is open_


def test_now_defaults_to_the_current_time_in_the_zone():
    always = {day: {"start": "00:00", "end": "23:59:59.999999"} for day in availability._WEEKDAY_NAMES}
    assert AvailabilitySchedule(timezone="Asia/Tokyo", hours=always).is_available() is True
    assert AvailabilitySchedule(timezone="Asia/Tokyo", hours={"noday": {}}).is_available(now=None) is False


@pytest.mark.parametrize(
    "window, at, open_",
    [
        ({"start": "22:00", "end": "06:00"}, "23:00", False),  # no wrap past midnight
        ({"start": "22:00", "end": "06:00"}, "05:00", False),
        ({}, "12:00", False),  # an empty window set directly is closed
        ({"start": "9h", "end": "18:00"}, "03:00", True),  # invalid bound: fails open
        ({"start": "09:00"}, "03:00", True),  # missing bound: fails open
        ({"start": "09:00:30", "end": "09:00:45.5"}, "09:00:40", True),
    ],
)
def test_window_edge_cases(window, at, open_):
    schedule = AvailabilitySchedule(hours={"monday": window})
    assert schedule.is_available(datetime.fromisoformat(f"2024-01-01T{at}")) is open_


def test_other_window_faults_propagate():
    at = datetime(2024, 1, 1, 12, 0)
    with pytest.raises(TypeError):
        AvailabilitySchedule(hours={"monday": {"start": 9, "end": "18:00"}}).is_available(at)
    with pytest.raises(TypeError):  # an aware bound against the naive local time
        AvailabilitySchedule(hours={"monday": {"start": "09:00+00:00", "end": "18:00"}}).is_available(at)


def test_empty_hours_are_always_open_and_never_look_the_zone_up():
    assert AvailabilitySchedule(timezone="Not/AZone").is_available(datetime(2024, 1, 6, 3, 0)) is True


def test_an_unknown_zone_raises_the_databases_error():
    with pytest.raises(ZoneInfoNotFoundError):
        AvailabilitySchedule(timezone="Not/AZone", hours=MONDAY).is_available()


def test_a_day_name_that_is_not_an_english_weekday_never_opens():
    schedule = AvailabilitySchedule(hours={"seg": {"start": "00:00", "end": "23:59"}})
    assert not any(schedule.is_available(datetime(2024, 1, d, 12, 0)) for d in range(1, 8))


def test_from_dict_normalises_hours_and_fills_defaults():
    schedule = AvailabilitySchedule.from_dict(
        {
            "hours": {
                "Monday": {"start": "09:00", "end": "18:00", "lunch": "12:00"},
                "tuesday": {"start": 9, "end": "18:00"},
                "wednesday": "09:00-18:00",
            },
            "extra": "ignored",
        }
    )
    assert schedule == AvailabilitySchedule(hours=MONDAY)
    assert AvailabilitySchedule.from_dict({"timezone": "", "out_of_hours_message": None}) == AvailabilitySchedule()
    assert AvailabilitySchedule.from_dict(data={}) == AvailabilitySchedule()
    odd = AvailabilitySchedule.from_dict({"timezone": 42, "out_of_hours_message": 7, "hours": {1: MONDAY["monday"]}})
    assert (odd.timezone, odd.out_of_hours_message, odd.hours) == ("42", "7", {"1": MONDAY["monday"]})
    later_wins = AvailabilitySchedule.from_dict(
        {"hours": {"MONDAY": {"start": "01:00", "end": "02:00"}, "monday": MONDAY["monday"]}}
    )
    assert later_wins.hours == MONDAY


def test_from_dict_builds_through_the_class_it_is_called_on():
    class TenantSchedule(AvailabilitySchedule):
        pass

    assert type(TenantSchedule.from_dict({"hours": MONDAY})) is TenantSchedule


@pytest.mark.parametrize("data", [None, [("hours", {})], type("Config", (dict,), {})()])
def test_from_dict_takes_exactly_a_dict(data):
    with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
        AvailabilitySchedule.from_dict(data)


@pytest.mark.parametrize("hours", [["monday"], "monday"])
def test_hours_that_are_not_a_mapping_raise_attribute_error(hours):
    with pytest.raises(AttributeError):
        AvailabilitySchedule.from_dict({"hours": hours})

"""The core's JSON reader against json.loads, over UTF-8 bytes and over UTF-32 code units.

The reader either gives json.loads' value or leaves the text to json.loads;
it must never read a text json.loads refuses, nor give another value.
"""

from __future__ import annotations

import json
import math
import random

import pytest

from support.limits import int_digits, recursion_headroom
from zorvane import _coretest as core


def same(a, b) -> bool:
    """Equal values of equal types all the way down (NaN equals NaN, -0.0 is not 0.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def outcome(text):
    try:
        return True, json.loads(text)
    except (ValueError, RecursionError) as error:
        return False, type(error)


# Texts json.loads reads: the reader must read each, to the same value.
READ = [
    '{"a": [1, -0, 0.5, -0.0, 1e3, 1E-3, 2.5e+2, 123456789012345678, 1234567890123456789, -9223372036854775809]}',
    ' \t\n\r[true, false, null, "", {}, [], {"": ""}]\r\n',
    '[NaN, Infinity, -Infinity, 1e400, -1e400, 1e-400, 4.9e-324, 2.5e-324, 1.7976931348623157e308]',
    '"a\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u0000\\u001f\\u00e9\\u20AC\\ud83d\\ude00"',
    '{"ç€𝄞": "Olá 😀", "a": 1, "a": 2, "b": {"a": 3}}',
    '[[[[[[[[[[[[[[[[[[[[{"x": [[]]}]]]]]]]]]]]]]]]]]]]]',
    "0", "-1", "12.5", '"x"', "null", "[1 , 2 ,3]", '{"a" : 1 , "b":2}',
    '"' + "abcdefgh" * 5 + "é" + "ijklmnop" * 3 + '\\n"',  # long runs, and an escape after them
]

# Texts json.loads refuses: the reader must leave each to it.
REFUSED = [
    "", " ", "[1, 2,]", '{"a": 1,}', "{'a': 1}", '{"a" 1}', '{"a": 1 "b": 2}', "[1 2]", '{"a": "x\ny"}',
    '"\t"', "1.", "1.e3", ".5", "01", "-", "-01", "+1", "1e", "1e+", "0x10", "tru", "nul", "nan", "-NaN",
    "infinity", "-Inf", '"\\x"', '"\\u12"', '"\\u12g4"', '"abc', "[", "[1", '{"a":', "[1]]", "{}x", "\ufeff{}",
    '"\\ud800\\u0041" x', "[1]\x00", "\u00a0[]", "[]\u2028",
]

# Texts json.loads reads to a value UTF-8 cannot hold (lone surrogates): the
# reader leaves them to json.loads.
UNREPRESENTABLE = ['"\\ud800"', '"\\udc00"', '["\\ud800\\u0041"]', '"\\ud83d\\ud83d"', '"\\ud83dx"']


@pytest.mark.parametrize("wide", [False, True], ids=["utf8", "utf32"])
@pytest.mark.parametrize("text", READ)
def test_texts_json_loads_reads_are_read_to_its_value(text, wide):
    read, value = core.json_read(text, wide)
    assert read and same(value, json.loads(text))


@pytest.mark.parametrize("wide", [False, True], ids=["utf8", "utf32"])
@pytest.mark.parametrize("text", REFUSED + UNREPRESENTABLE)
def test_other_texts_are_left_to_json_loads(text, wide):
    assert outcome(text)[0] is (text in UNREPRESENTABLE)
    assert core.json_read(text, wide) == (False, None)


def test_raw_lone_surrogates_of_a_wide_text_are_left_to_json_loads():
    text = '["\ud800"]'
    assert json.loads(text) == ["\ud800"]
    assert core.json_read(text, True) == (False, None)


def test_random_texts_never_read_otherwise_than_json_loads():
    # Mutations of valid documents: every cut, doubled or replaced character.
    rng = random.Random(25)
    pieces = ['{"a": [1, 2.5e-3, -0, "x\\u00e9\\n"]}', '[true, null, {"": {}}, []]', '"\\ud83d\\ude00 ok"',
              "[-1.5E+2, NaN, -Infinity, 0]"]
    alphabet = list('{}[]:,"\\ .-+0123456789eEaInNtfu\n\t\x00é')
    checked = 0
    for _ in range(4000):
        text = list(rng.choice(pieces))
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(text) + 1)
            op = rng.randrange(3)
            if op == 0 and at < len(text):
                del text[at]
            elif op == 1:
                text.insert(at, rng.choice(alphabet))
            elif at < len(text):
                text[at] = rng.choice(alphabet)
        text = "".join(text)
        expected_read, expected = outcome(text)
        for wide in (False, True):
            read, value = core.json_read(text, wide)
            if read:
                assert expected_read and same(value, expected), text
                checked += 1
            else:
                assert value is None
    assert checked > 400  # the mutations leave many valid texts


@pytest.mark.parametrize("wide", [False, True], ids=["utf8", "utf32"])
def test_nesting_is_read_up_to_where_json_loads_would_refuse_it(wide):
    deep = "[" * 500 + "]" * 500
    assert core.json_read(deep, wide)[0]
    far = "[" * 100_000 + "]" * 100_000
    assert outcome(far) == (False, RecursionError) and core.json_read(far, wide) == (False, None)
    with recursion_headroom(200):
        json_loads_reads = outcome("[" * 300 + "]" * 300)[0]  # from 3.12 the C stack has a count of its own
        assert core.json_read("[" * 300 + "]" * 300, wide)[0] == json_loads_reads


@pytest.mark.parametrize("limit, digits, read", [(None, 4300, True), (None, 4301, False), (700, 700, True),
                                                 (700, 701, False), (0, 10_000, True)])
def test_integers_are_read_up_to_the_int_max_str_digits_limit(limit, digits, read):
    text = "[-" + "7" * digits + ", 1.5]"
    with int_digits(4300 if limit is None else limit):
        assert outcome(text)[0] is read
        got = core.json_read(text)
        assert got[0] is read and (not read or got[1] == json.loads(text))
        # A float literal has no such limit.
        assert core.json_read("1" * 5000 + ".5")[0]

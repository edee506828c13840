"""Conversion between Python objects and JSON values, both ways."""

import collections
import dataclasses
import enum
import gc
import json
import random
import types

import pytest

import _vesnar
import _vesnar_testbridge as bridge

PREFIX = "failed to convert Python value to JSON: "


@dataclasses.dataclass
class Point:
    y: int
    x: list


class Level(enum.IntEnum):
    HIGH = 3


class Text(str):
    pass


class Ratio(float):
    pass


class Items(collections.abc.Sequence):
    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return index * 10


class BrokenMapping(collections.abc.Mapping):
    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        raise ValueError("cannot list keys")

    def __len__(self):
        return 1


shared = [1]

CONVERTS = [
    ("none", None, "null"),
    ("true", True, "true"),
    ("false", False, "false"),
    ("zero", 0, "0"),
    ("u64 max", 2**64 - 1, "18446744073709551615"),
    ("i64 max", 2**63 - 1, "9223372036854775807"),
    ("i64 max + 1", 2**63, "9223372036854775808"),
    ("i64 min", -(2**63), "-9223372036854775808"),
    ("minus one", -1, "-1"),
    ("int subclass", Level.HIGH, "3"),
    ("float stays float", 1.0, "1.0"),
    ("float", 0.1, "0.1"),
    ("negative zero", -0.0, "-0.0"),
    ("largest float", 1.7976931348623157e308, "1.7976931348623157e308"),
    ("str", "é\n", '"é\\n"'),
    ("str subclass", Text("t"), '"t"'),
    ("list", [1, [2, None]], "[1,[2,null]]"),
    ("tuple", (1, (2,)), "[1,[2]]"),
    ("dict keys sorted", {"b": 1, "a": 2}, '{"a":2,"b":1}'),
    ("ordered dict", collections.OrderedDict([("z", 1), ("a", 2)]), '{"a":2,"z":1}'),
    ("frozenset", frozenset({7}), "[7]"),
    ("set", {8}, "[8]"),
    ("range", range(3), "[0,1,2]"),
    ("deque", collections.deque([1, 2]), "[1,2]"),
    ("sequence", Items(), "[0,10]"),
    ("mapping proxy", types.MappingProxyType({"k": [1]}), '{"k":[1]}'),
    ("dataclass", Point(y=1, x=[Point(y=2, x=[])]), '{"x":[{"x":[],"y":2}],"y":1}'),
    ("shared twice", [shared, shared, {"a": shared, "b": shared}], '[[1],[1],{"a":[1],"b":[1]}]'),
]


@pytest.mark.parametrize("value, expected", [c[1:] for c in CONVERTS], ids=[c[0] for c in CONVERTS])
def test_python_to_json(value, expected):
    assert bridge.to_json(value) == expected


def nested_list(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def self_list():
    value = [1]
    value.append(value)
    return value


def self_dict():
    value = {}
    value["me"] = {"again": value}
    return value


FAILS = [
    ("2^64", 2**64, "JSON number out of range"),
    ("-2^63 - 1", -(2**63) - 1, "JSON number out of range"),
    ("huge inside", {"a": [10**30]}, "JSON number out of range"),
    ("bytes", b"x", "unsupported type 'bytes'"),
    ("bytearray", bytearray(b"x"), "unsupported type 'bytearray'"),
    ("bytes inside", [1, {"a": b"x"}], "unsupported type 'bytes'"),
    ("nan", float("nan"), "unsupported float 'nan'"),
    ("negative nan", -float("nan"), "unsupported float 'nan'"),
    ("inf", float("inf"), "unsupported float 'inf'"),
    ("-inf", float("-inf"), "unsupported float '-inf'"),
    ("overflowed float", 1e308 * 10, "unsupported float 'inf'"),
    ("float subclass nan", Ratio("nan"), "unsupported float 'nan'"),
    ("nan after null in a list", [None, float("nan")], "unsupported float 'nan'"),
    ("inf in a dict", {"score": float("inf")}, "unsupported float 'inf'"),
    ("-inf deep inside", {"a": [1.5, {"b": (float("-inf"),)}]}, "unsupported float '-inf'"),
    ("int key", {1: 2}, "dict key must be a string, not 'int'"),
    ("object", object(), "unsupported type 'object'"),
    ("complex", 1j, "unsupported type 'complex'"),
    ("class object", Point, "unsupported type 'type'"),
    ("lone surrogate", "\ud800", "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
    ("mapping that raises", BrokenMapping(), "cannot list keys"),
    ("list in itself", self_list(), "cycle detected: a list contains itself"),
    ("dict in itself", self_dict(), "cycle detected: a dict contains itself"),
    ("nesting one past the cap", nested_list(513), "nesting deeper than the limit of 512 levels"),
    ("very deep nesting", nested_list(100_000), "nesting deeper than the limit of 512 levels"),
]


@pytest.mark.parametrize("value, reason", [c[1:] for c in FAILS], ids=[c[0] for c in FAILS])
def test_python_to_json_failures(value, reason):
    with pytest.raises(_vesnar.VesnarError) as caught:
        bridge.to_json(value)
    assert str(caught.value) == PREFIX + reason
    assert caught.type is _vesnar.VesnarError


# Converting into the value an earlier conversion left (as each resolution
# does with the last context of its thread) gives what a fresh one gives.
OVER = [
    ("same keys", {"a": "x", "b": 1}, {"b": 2, "a": "a much longer text than before"}),
    ("kinds change", {"a": "x", "b": 1, "c": [1], "d": {"e": 1}}, {"a": 1, "b": "y", "c": {"e": 2}, "d": [2]}),
    ("nested dict with the same keys", {"u": {"id": "1", "t": "gold"}}, {"u": {"t": "free", "id": "22"}}),
    ("nested dict with other keys", {"u": {"id": "1"}}, {"u": {"tier": "gold"}}),
    ("a key more", {"a": 1}, {"a": 1, "b": 2}),
    ("a key less", {"a": 1, "b": 2}, {"b": 2}),
    ("renamed key", {"a": 1, "b": 2}, {"a": 1, "c": 2}),
    ("longer list", {"l": [1, "x"]}, {"l": ["y", 2, None]}),
    ("shorter list", {"l": [1, 2, 3]}, {"l": [[]]}),
    ("from a list", [1, 2], {"a": [1, 2]}),
    ("to a scalar", {"a": 1}, "text"),
    ("mapping over a dict", {"k": 1}, types.MappingProxyType({"k": [2]})),
    ("dataclass over a dict", {"x": [], "y": 1}, Point(y=3, x=[4])),
]


@pytest.mark.parametrize("previous, value", [c[1:] for c in OVER], ids=[c[0] for c in OVER])
def test_python_to_json_over_an_earlier_value(previous, value):
    assert bridge.to_json_over(value, previous) == bridge.to_json(value)


def test_failing_over_an_earlier_value_fails_alike():
    with pytest.raises(_vesnar.VesnarError) as caught:
        bridge.to_json_over({"a": 1, "b": b"x"}, {"a": 2, "b": 3})
    assert str(caught.value) == PREFIX + "unsupported type 'bytes'"


def test_nesting_at_the_cap_converts():
    assert bridge.to_json(nested_list(512)) == "[" * 512 + "]" * 512


JSON_TO_PYTHON = [
    ("null", "null", None, type(None)),
    ("bool", "true", True, bool),
    ("unsigned", "18446744073709551615", 2**64 - 1, int),
    ("signed", "-9223372036854775808", -(2**63), int),
    ("integral float", "1.0", 1.0, float),
    ("string", '"\\u00e9"', "é", str),
    ("array", "[1,[null]]", [1, [None]], list),
    ("object", '{"b":{"d":1,"c":2},"a":[]}', {"a": [], "b": {"c": 2, "d": 1}}, dict),
]


@pytest.mark.parametrize("text, expected, kind", [c[1:] for c in JSON_TO_PYTHON], ids=[c[0] for c in JSON_TO_PYTHON])
def test_json_to_python(text, expected, kind):
    value = bridge.from_json(text)
    assert type(value) is kind
    assert value == expected


def test_json_objects_come_back_with_sorted_keys():
    value = bridge.from_json('{"b":{"z":1,"y":2},"a":1}')
    assert list(value) == ["a", "b"]
    assert list(value["b"]) == ["y", "z"]


def test_round_trip_keeps_integers_apart_from_floats():
    text = '{"f":1.0,"i":1,"n":-1,"u":18446744073709551615}'
    assert bridge.to_json(bridge.from_json(text)) == text


def test_a_dict_changed_while_it_is_converted_converts_as_it_was():
    # Reading the value runs Python code that empties the dict around it and
    # drops the only other reference to a key: the conversion keeps what it
    # took, and nothing is read after it is freed.
    context = {}

    class Emptying(collections.abc.Sequence):
        def __len__(self):
            context.clear()
            return 1

        def __getitem__(self, index):
            if index >= 1:
                raise IndexError(index)
            return "x"

    context["a" * 40] = Emptying()
    context["b"] = 1
    assert bridge.to_json(context) == '{"' + "a" * 40 + '":["x"],"b":1}'
    assert context == {}


# ---------------------------------------------------------------------------
# Dicts of any size and insertion order, against the conversion done the
# plain way.


class Alias(str):
    """A key with the text of another key that the dict keeps apart."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


def reference(value):
    """Objects as (key, value) pairs in the byte order of the keys' UTF-8;
    of two keys with the same text the first inserted is kept."""
    if isinstance(value, dict):
        pairs = {}
        for key, member in value.items():
            pairs.setdefault(str.__str__(key), reference(member))
        return sorted(pairs.items(), key=lambda pair: pair[0].encode())
    if isinstance(value, list):
        return [reference(item) for item in value]
    return value


def converted(value):
    return json.loads(bridge.to_json(value), object_pairs_hook=list)


# Keys whose order hangs on bytes past the eighth, on a final NUL, on a
# shorter key being a prefix of a longer one, and on bytes at and above 0x80.
TRICKY = ["", "a", "a\0", "a\0\0", "ab", "abcdefgh", "abcdefgh\0", "abcdefghi", "abcdefgi", "abcdefg",
          "\x7f", "\x80", "é", "\u00ff", "\u0100", "\uffff", "\U0001f600", "Z", "z\u00e9z"]

KEY_SETS = [
    ("padded numbers", [f"k{i:05d}" for i in range(2000)]),
    ("f-string numbers", [f"k{i}" for i in range(2000)]),
    ("tricky, inline", TRICKY[:12]),
    ("tricky, many", TRICKY + [f"{key}{i}" for i, key in enumerate(TRICKY * 3)]),
]


def ordered(keys, order):
    keys = list(keys)
    if order == "descending":
        keys.sort(key=str.encode, reverse=True)
    elif order == "ascending":
        keys.sort(key=str.encode)
    else:
        random.Random(len(keys)).shuffle(keys)
    return keys


@pytest.mark.parametrize("order", ["ascending", "descending", "shuffled"])
@pytest.mark.parametrize("keys", [c[1] for c in KEY_SETS], ids=[c[0] for c in KEY_SETS])
def test_dict_keys_come_out_in_byte_order_whatever_the_insertion_order(keys, order):
    keys = ordered(keys, order)
    flat = {key: [i, key] for i, key in enumerate(keys)}
    assert converted(flat) == reference(flat)
    nested = {key: {inner: i for i, inner in enumerate(keys[:50])} for key in keys[:40]}
    assert converted(nested) == reference(nested)


@pytest.mark.parametrize("keys", [TRICKY[:12], TRICKY + [f"k{i}" for i in range(40)]], ids=["inline", "many"])
def test_values_are_read_in_key_order(keys):
    # Of two failing values the one under the lower key is reported, for
    # every two neighbours in byte order, whatever the insertion order.
    in_order = sorted(keys, key=str.encode)
    for lower, higher in zip(in_order, in_order[1:]):
        for order in ("descending", "shuffled"):
            context = {key: 0 for key in ordered(keys, order)}
            context[lower] = b"x"
            context[higher] = 2**64
            with pytest.raises(_vesnar.VesnarError) as caught:
                bridge.to_json(context)
            assert str(caught.value) == PREFIX + "unsupported type 'bytes'", (lower, higher, order)


@pytest.mark.parametrize("fillers", [0, 40], ids=["inline", "many"])
def test_of_two_keys_with_one_text_the_first_inserted_is_kept(fillers):
    context = {Alias("b"): 1, "a": 0, **{f"f{i}": i for i in range(fillers)}, Alias("b"): 2, "b": 3}
    assert converted(context) == reference(context)
    assert dict(converted(context))["b"] == 1


# Which of several problems a dict reports: keys are checked in insertion
# order before any value is read, values in key order.
def deep_dict(depth, innermost):
    value = innermost
    for _ in range(depth - 1):
        value = {"k": value}
    return value


def filled(*pairs, fillers):
    return dict([*pairs, *((f"f{i}", i) for i in range(fillers))])


FIRST_PROBLEM = [
    ("key before an earlier value", lambda n: filled(("a", b"x"), (1, 2), fillers=n),
     "dict key must be a string, not 'int'"),
    ("first bad key inserted", lambda n: filled(("ok", 1), (2.5, 1), (1, 2), fillers=n),
     "dict key must be a string, not 'float'"),
    ("surrogate key first", lambda n: filled(("\ud800", 1), (1, 2), fillers=n),
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
    ("int key first", lambda n: filled((1, 2), ("\ud800", 1), fillers=n), "dict key must be a string, not 'int'"),
    ("value of the lower key", lambda n: filled(("b", b"x"), ("a", 2**64), fillers=n), "JSON number out of range"),
    ("value of the lower key, swapped", lambda n: filled(("b", 2**64), ("a", b"x"), fillers=n),
     "unsupported type 'bytes'"),
    ("a dropped duplicate's value", lambda n: filled(("a", 1), (Alias("a"), b"x"), fillers=n),
     "unsupported type 'bytes'"),
    ("depth before keys", lambda n: deep_dict(513, filled((1, 2), fillers=n)),
     "nesting deeper than the limit of 512 levels"),
]


@pytest.mark.parametrize("fillers", [0, 40], ids=["inline", "many"])
@pytest.mark.parametrize("make, reason", [c[1:] for c in FIRST_PROBLEM], ids=[c[0] for c in FIRST_PROBLEM])
def test_a_dict_reports_its_first_problem(make, reason, fillers):
    with pytest.raises(_vesnar.VesnarError) as caught:
        bridge.to_json(make(fillers))
    assert str(caught.value) == PREFIX + reason


# ---------------------------------------------------------------------------
# Diagnostic records, built straight from the diagnostics, against the JSON
# value of each converted the plain way.


def same_record(made, expected, where="record"):
    assert type(made) is type(expected), where
    if isinstance(expected, dict):
        assert list(made) == list(expected), where
        for key in expected:
            same_record(made[key], expected[key], f"{where}[{key!r}]")
    elif isinstance(expected, list):
        assert len(made) == len(expected), where
        for i, (a, b) in enumerate(zip(made, expected)):
            same_record(a, b, f"{where}[{i}]")
    else:
        assert made == expected, where


def containers(value):
    if isinstance(value, dict):
        yield value
        for member in value.values():
            yield from containers(member)
    elif isinstance(value, list):
        yield value
        for item in value:
            yield from containers(item)


def test_diagnostic_records_are_their_json_values():
    records, reference = bridge.diagnostic_records()
    assert len(records) == len(reference) == 26
    for i, (made, expected) in enumerate(zip(records, reference)):
        same_record(made, expected, f"diagnostic {i}")
    # Texts may be shared; dicts and lists never are, so changing one record
    # changes no other.
    made = [id(c) for record in records for c in containers(record)]
    assert len(made) == len(set(made))


@pytest.mark.parametrize("enabled", [True, False])
def test_diagnostic_records_leave_the_collector_as_it_was(enabled):
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        bridge.diagnostic_records()
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()

"""Python values cross into the engine's JSON and back; a ChatTool's parameters carry them."""

import copy
import enum
import json
import math
import os
import random
import subprocess
import sys

import pytest

from brindlax_engine import CancelToken, ChatMessage, ChatTool, GraphEngine, NodeContext, RunConfig, ToolCall
from fixtures.graphs import END, START, definition, registry_of


def round_trip(value):
    tool = ChatTool()
    tool.parameters = value
    return tool.parameters


class Color(enum.IntEnum):
    RED = 7


class MyFloat(float):
    pass


class MyList(list):
    pass


class IndexOnly:
    def __index__(self):
        return 3

    def __str__(self):
        return "index-only"


CONVERSIONS = [
    (None, None),
    (True, True),
    (Color.RED, 7),
    (2**63 - 1, 2**63 - 1),
    (-(2**63), -(2**63)),
    (2**63, 9.223372036854776e18),
    (-(2**63) - 1, -9.223372036854776e18),
    (1.5, 1.5),
    (MyFloat(2.5), 2.5),
    ("h\u00e9llo", "h\u00e9llo"),
    ((1, 2), [1, 2]),
    (MyList([1, "a"]), [1, "a"]),
    ({1: "a", "1": "b"}, {"1": "b"}),
    ({None: 1, 2.5: 2}, {"None": 1, "2.5": 2}),
    ({}, {}),
    ([], []),
    ((), []),
    (b"ab", "b'ab'"),
    ({3}, "{3}"),
    (IndexOnly(), "index-only"),
    ({"nested": [{"deep": (1, None)}]}, {"nested": [{"deep": [1, None]}]}),
    ({"b": 1, "a": {"d": [], "c": None}, 3: "x", "3": "y"}, {"3": "y", "a": {"c": None, "d": []}, "b": 1}),
    ({"c": {"d": 4}, 2: {"x": [1, {"y": 2}]}, "a": 1, "2": [3]}, {"2": [3], "a": 1, "c": {"d": 4}}),
]


@pytest.mark.parametrize(("value", "expected"), CONVERSIONS)
def test_conversion_table(value, expected):
    result = round_trip(value)
    assert result == expected
    assert type(result) is type(expected)


def test_bool_stays_bool_and_int_stays_int():
    assert round_trip([True, 1, 1.0]) == [True, 1, 1.0]
    assert [type(x) for x in round_trip([True, 1, 1.0])] == [bool, int, float]


def test_nan_and_infinity_pass_through():
    result = round_trip([math.inf, -math.inf, math.nan])
    assert result[:2] == [math.inf, -math.inf]
    assert math.isnan(result[2])


def test_bound_engine_object_becomes_its_str():
    token = CancelToken()
    assert round_trip(token) == str(token)


def with_fields(value, **fields):
    for name, field in fields.items():
        setattr(value, name, field)
    return value


CALL = ToolCall(id="c1", name="search", arguments='{"q": "tides"}')
CALL_JSON = {"id": "c1", "name": "search", "arguments": '{"q": "tides"}'}


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (ChatMessage(role="user", content="hi"), {"role": "user", "content": "hi"}),
        (
            with_fields(ChatMessage(role="assistant", tool_calls=[CALL]), reasoning="why", tool_retryable=True),
            {"role": "assistant", "content": "", "tool_calls": [CALL_JSON], "reasoning": "why", "tool_retryable": True},
        ),
        (
            ChatMessage(role="tool", content="4", tool_call_id="c1", tool_name="calc"),
            {"role": "tool", "content": "4", "tool_call_id": "c1", "tool_name": "calc"},
        ),
        (CALL, CALL_JSON),
        (
            ChatTool(name="search", description="Web search", parameters={"type": "object"}),
            {"name": "search", "description": "Web search", "parameters": {"type": "object"}},
        ),
        (ChatMessage(role="user", content="x").tool_calls, []),
        (ChatMessage(role="assistant", tool_calls=[CALL]).tool_calls, [CALL_JSON]),
        ({"history": [ChatMessage(role="user", content="a")]}, {"history": [{"role": "user", "content": "a"}]}),
    ],
)
def test_chat_values_become_their_json_form(value, expected):
    assert round_trip(value) == expected


def test_each_read_is_a_new_object():
    tool = ChatTool(parameters={"a": [1]})
    first = tool.parameters
    first["a"].append(2)
    assert tool.parameters == {"a": [1]}


class BadStr:
    def __str__(self):
        raise KeyError("from __str__")


class BadIter(list):
    def __iter__(self):
        raise OSError("from __iter__")


ERRORS = [
    (10**400, RuntimeError),
    ("\ud800", RuntimeError),
    ({"\ud800": 1}, RuntimeError),
    ({BadStr(): 1}, KeyError),
    ({1: 10**400, "1": 0}, RuntimeError),  # a value a later key replaces is still converted
    ({"b": 10**400, "a": BadStr()}, RuntimeError),  # entries fail in the dict's order, not their names'
    ([BadStr()], KeyError),
    (BadIter([1]), OSError),
]


@pytest.mark.parametrize(("value", "error"), ERRORS)
def test_conversion_errors_leave_the_member_unchanged(value, error):
    tool = ChatTool(parameters={"kept": True})
    with pytest.raises(error):
        tool.parameters = value
    assert tool.parameters == {"kept": True}


def test_self_containing_values_are_refused():
    cyclic_list = [1]
    cyclic_list.append(cyclic_list)
    cyclic_dict = {}
    cyclic_dict["me"] = [cyclic_dict]
    for value in (cyclic_list, cyclic_dict):
        with pytest.raises(ValueError, match="Circular reference"):
            round_trip(value)


def test_shared_but_acyclic_values_are_fine():
    shared = [1, 2]
    assert round_trip([shared, shared, {"a": shared}]) == [[1, 2], [1, 2], {"a": [1, 2]}]


def test_too_deep_nesting_raises_instead_of_crashing():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        round_trip(deep)


def test_nesting_within_the_limit_round_trips():
    deep = "leaf"
    for _ in range(900):
        deep = {"d": deep}
    assert round_trip(deep) == deep


# The same rules hold wherever a Python value crosses: a ChatTool's parameters (JSON), a run's
# input (kept as given, without JSON, until engine code reads it) and what comes back from it.
VALUE_CHANNELS = {"value": {}, "items": {"reducer": "append", "default": []}}


def run_reading(value):
    """Runs a one-node graph given `value` on both channels; (what the node read, the output)."""
    seen = {}

    def read(input):
        seen["value"] = copy.deepcopy(input.state.get("value"))
        seen["items"] = copy.deepcopy(input.state.get("items"))
        return []

    engine = GraphEngine.compile(
        definition({"n": "read"}, [(START, "n"), ("n", END)], VALUE_CHANNELS),
        NodeContext(),
        registry=registry_of(read=read),
    )
    output = engine.run(RunConfig(input={"value": value, "items": [value]})).output
    return seen, output


PATHS = {
    "ChatTool.parameters": round_trip,
    "RunConfig.input": lambda value: RunConfig(input={"value": value}).input["value"],
    "state.get": lambda value: run_reading(value)[0]["value"],
    "state.get of an element": lambda value: run_reading(value)[0]["items"][0],
    "the run's output": lambda value: run_reading(value)[1]["value"],
    "an element of the run's output": lambda value: run_reading(value)[1]["items"][0],
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(("value", "expected"), CONVERSIONS)
def test_conversion_table_holds_on_every_path(path, value, expected):
    result = PATHS[path](value)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, dict):
        assert list(result) == sorted(expected)  # members in the order of their names, as before


class Recorded:
    """Converted through str(), which notes each call in `calls`."""

    def __init__(self, text, calls):
        self.text = text
        self.calls = calls

    def __str__(self):
        self.calls.append(self.text)
        return self.text


@pytest.mark.parametrize("path", ["ChatTool.parameters", "RunConfig.input"])
def test_a_dict_converts_each_key_then_its_value_in_its_own_order(path):
    calls = []
    value = {
        Recorded("k2", calls): Recorded("v2", calls),
        "a": Recorded("va", calls),
        Recorded("k1", calls): Recorded("v1", calls),
    }
    result = PATHS[path](value)
    assert result == {"a": "va", "k1": "v1", "k2": "v2"} and list(result) == ["a", "k1", "k2"]
    assert calls == ["k2", "v2", "va", "k1", "v1"]


@pytest.mark.parametrize("path", PATHS)
def test_a_dict_after_a_plain_one_still_converts_in_its_own_order(path):
    # A chat message is plain and walked in the order of its names; the dict after it runs
    # __str__ and must not be.
    calls = []
    value = [{"role": "user", "content": "hi", "tool_calls": [{"name": "n", "id": "i"}]},
             {"b": Recorded("vb", calls), "a": Recorded("va", calls)}]  # fmt: skip
    result = PATHS[path](value)
    # Some paths convert the value more than once: each time in the dict's order.
    assert result[1] == {"a": "va", "b": "vb"} and calls and calls == ["vb", "va"] * (len(calls) // 2)


def sorted_members(value):
    """`value` with every dict's members in the order of their names, as a conversion gives them."""
    if isinstance(value, dict):
        return {name: sorted_members(value[name]) for name in sorted(value)}
    if isinstance(value, list):
        return [sorted_members(item) for item in value]
    return value


def assert_same_with_members_in_name_order(result, expected):
    assert result == expected
    if isinstance(expected, dict):
        assert list(result) == list(expected)
        for name in expected:
            assert_same_with_members_in_name_order(result[name], expected[name])
    elif isinstance(expected, list):
        for got, want in zip(result, expected, strict=True):
            assert_same_with_members_in_name_order(got, want)


@pytest.mark.parametrize("path", PATHS)
def test_records_of_many_layouts_keep_their_own_members(path):
    # The same keys in other orders, more layouts than a walk remembers, and records whose
    # first member holds dicts of other layouts before the record's later members are walked.
    layouts = [{"b": 1, "a": 2}, {"a": 3, "b": 4}, {"role": "user", "content": "x"},
               {"content": "y", "role": "tool", "tool_call_id": "t", "tool_name": "n"},
               {"name": "n", "id": "i", "arguments": "{}"}, {"z": None, "y": [1.5, True], "x": "s"}]
    records = [{"c": {"y": 1, "x": 2}, "b": "after", "a": [dict(layout) for layout in layouts]}
               for _ in range(3)]  # fmt: skip
    value = [*layouts, *records, *reversed(layouts)]
    assert_same_with_members_in_name_order(PATHS[path](value), sorted_members(value))


@pytest.mark.parametrize("path", PATHS)
def test_a_dict_with_keys_made_after_another_was_freed_sorts_by_its_own_names(path):
    # The keys of the first dict are freed while the value is walked, and the later dict's keys,
    # made just then, may take their addresses: they must not take their order too.
    first = {"".join(["b", "b"]): 1, "".join(["a", "a"]): 2}
    later = {}

    class FreesTheFirstKeys:
        def __str__(self):
            first.clear()
            at_first_a, at_first_b = "".join(["z", "z"]), "".join(["y", "y"])
            later[at_first_b] = 3
            later[at_first_a] = 4
            return "s"

    result = PATHS[path]([first, FreesTheFirstKeys(), later])
    assert list(result[2]) == ["yy", "zz"] and result[2] == {"yy": 3, "zz": 4}


def random_value(rng, calls, depth=0):
    """A value of plain leaves, values that fail, objects converted through str() and containers,
    whose dicts draw their keys from a few names in any order, so that layouts recur and differ
    in order, and a failure or a str() call may come before or after another by either order."""
    kind = rng.randrange(10 if depth < 2 else 5)
    if kind < 5:
        draw = rng.random()
        if draw < 0.1:
            return rng.choice(list(FAILURES))
        if draw < 0.25:
            return Recorded(f"r{rng.randrange(100)}", calls)
        return rng.choice([None, True, False, 0, -7, 2**40, 1.5, "", "text", "ünï", "a" * 20])
    if kind == 5:
        return [random_value(rng, calls, depth + 1) for _ in range(rng.randrange(4))]
    if kind == 6:
        return tuple(random_value(rng, calls, depth + 1) for _ in range(rng.randrange(3)))
    names = rng.sample(["role", "content", "tool_calls", "id", "name", "z", "a"], rng.randrange(1, 6))
    value = {}
    for name in names:
        key = Recorded(name, calls) if rng.random() < 0.05 else name
        value[key] = random_value(rng, calls, depth + 1)
    return value


FAILURES = {"\ud800": "not encodable as UTF-8", 10**400: "too large even for a float"}


class Refused(Exception):
    pass


def converted_by_the_rules(value):
    """What converting `value` gives: each dict entry in the dict's order, its key's text before
    its value, members then in name order, the last of a name kept; str() for anything else. The
    first value that cannot be converted, in that order, raises Refused with its error."""
    if isinstance(value, (int, str)) and not isinstance(value, bool) and value in FAILURES:
        raise Refused(FAILURES[value])
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, (list, tuple)):
        return [converted_by_the_rules(item) for item in value]
    if isinstance(value, dict):
        members = {}
        for key, item in value.items():
            name = key if isinstance(key, str) else str(key)
            members[name] = converted_by_the_rules(item)
        return {name: members[name] for name in sorted(members)}
    return str(value)


@pytest.mark.parametrize("path", ["ChatTool.parameters", "RunConfig.input"])
def test_random_values_convert_as_the_rules_say(path):
    rng = random.Random(45)
    calls = []
    for _ in range(1000):
        value = random_value(rng, calls)
        calls.clear()
        try:
            result = PATHS[path](value)
        except RuntimeError as error:
            result = Refused(str(error))
        engine_calls = list(calls)
        calls.clear()
        try:
            expected = converted_by_the_rules(value)
        except Refused as refused:
            assert isinstance(result, Refused) and str(refused) in str(result), value
        else:
            assert_same_with_members_in_name_order(result, expected)
        assert engine_calls == calls, value


LAST_ENTRY_CHANGES_THE_DICT = """
import json, sys
from brindlax_engine import ChatTool, RunConfig

seen = []
record = {"role": "user", "content": "x"}
tool_calls = "".join(["tool_", "calls"])  # a key only the dict holds

class ChangesTheRecord:
    def __str__(self):
        seen.append(list(record))
        record["content"] = "changed"
        record.clear()  # frees the key, and the list being converted
        return "s"

record[tool_calls] = [ChangesTheRecord(), "after"]
del tool_calls
if sys.argv[1] == "ChatTool.parameters":
    tool = ChatTool()
    tool.parameters = record
    result = tool.parameters
else:
    result = RunConfig(input={"value": record}).input["value"]
print(json.dumps([result, list(result), seen]))
"""


@pytest.mark.parametrize("path", ["ChatTool.parameters", "RunConfig.input"])
def test_a_last_entry_running_python_code_sees_the_others_converted_first(path):
    # The last entry, also last by name, may run Python code that empties the dict: the entries
    # before it are converted as they were, and it is converted whole although it left the dict.
    # CPython's debug allocator overwrites what is freed, so a freed entry cannot pass unseen.
    done = subprocess.run([sys.executable, "-c", LAST_ENTRY_CHANGES_THE_DICT, path], capture_output=True,
                          text=True, timeout=60, env={**os.environ, "PYTHONMALLOC": "debug"})  # fmt: skip
    assert done.returncode == 0, done.stderr
    result, names, seen = json.loads(done.stdout)
    assert result == {"content": "x", "role": "user", "tool_calls": ["s", "after"]}
    assert names == ["content", "role", "tool_calls"] and seen == [["role", "content", "tool_calls"]]


@pytest.mark.parametrize("path", ["ChatTool.parameters", "RunConfig.input"])
def test_a_last_entry_running_python_code_is_not_reached_after_an_earlier_failure(path):
    calls = []
    with pytest.raises(RuntimeError, match="not encodable as UTF-8"):
        PATHS[path]({"b": "\ud800", "a": 1, "z": [Recorded("vz", calls)]})
    assert calls == []


@pytest.mark.parametrize("path", ["ChatTool.parameters", "RunConfig.input"])
@pytest.mark.parametrize(
    ("value", "message"),
    [
        ({"b": 10**400, "a": "\ud800"}, "too large even for a float"),
        ({"b": "\ud800", "a": 10**400}, "not encodable as UTF-8"),
        ({"b": [1, {"y": "\ud800", "x": 10**400}], "a": 10**400}, "not encodable as UTF-8"),
    ],
)
def test_the_first_entry_to_fail_in_the_dicts_order_decides_the_error(path, value, message):
    with pytest.raises(RuntimeError, match=message):
        PATHS[path](value)


@pytest.mark.parametrize("path", PATHS)
def test_nan_and_infinity_pass_through_every_path(path):
    result = PATHS[path]([math.inf, -math.inf, math.nan])
    assert result[:2] == [math.inf, -math.inf] and math.isnan(result[2])


@pytest.mark.parametrize(("value", "error"), ERRORS)
def test_run_input_conversion_errors_leave_the_input_unchanged(value, error):
    with pytest.raises(error):
        RunConfig(input={"value": value})
    config = RunConfig(input={"kept": [True]})
    with pytest.raises(error):
        config.input = {"value": [value]}
    assert config.input == {"kept": [True]}


def nested(levels):
    value = "leaf"
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize("levels", [998, 999, 1000])
def test_run_input_nests_as_deep_as_the_same_dict_in_json(levels):
    given = {"value": nested(levels), "items": nested(levels)}
    try:
        round_trip(given)
        refused = False
    except RecursionError:
        refused = True
    if refused:
        with pytest.raises(RecursionError):
            RunConfig(input=given)
    else:
        assert RunConfig(input=given).input == given


@pytest.mark.parametrize("path", ["RunConfig.input", "the run's output"])
def test_self_containing_input_is_refused(path):
    cyclic_list = [1]
    cyclic_list.append(cyclic_list)
    cyclic_dict = {}
    cyclic_dict["me"] = [cyclic_dict]
    for value in (cyclic_list, cyclic_dict, [cyclic_dict]):
        with pytest.raises(ValueError, match="Circular reference"):
            PATHS[path](value)

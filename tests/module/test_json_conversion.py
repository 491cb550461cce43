"""Python values cross into the engine's JSON and back; a ChatTool's parameters carry them."""

import enum
import math

import pytest

from brindlax_engine import CancelToken, ChatMessage, ChatTool, ToolCall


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


@pytest.mark.parametrize(
    ("value", "expected"),
    [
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
    ],
)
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


@pytest.mark.parametrize(
    ("value", "error"),
    [
        (10**400, RuntimeError),
        ("\ud800", RuntimeError),
        ({"\ud800": 1}, RuntimeError),
        ({BadStr(): 1}, KeyError),
        ([BadStr()], KeyError),
        (BadIter([1]), OSError),
    ],
)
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

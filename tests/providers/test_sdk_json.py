"""The JSON fields of native parts: Python values parsed under 1 MiB of text and 64 levels."""

import enum

import pytest

from brindlax_engine import _brindlax as bx

BYTE_LIMIT = 1048576
DEPTH_LIMIT = 64
REFUSAL = "Invalid or oversized SDK JSON data"


def nested_lists(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def nested_dicts(depth):
    value = {}
    for _ in range(depth - 1):
        value = {"k": value}
    return value


# Every read-write JSON field of the part classes.
JSON_FIELDS = [
    (bx.ProviderToolCall, "input"),
    (bx.ProviderToolCall, "wire_metadata"),
    (bx.InvalidToolCall, "wire_metadata"),
    (bx.ServerToolResult, "content"),
    (bx.Opaque, "wire_metadata"),
]


class JsonField:
    """One JSON field of a new part."""

    def __init__(self, cls, name):
        self.part, self.name = cls(), name

    def get(self):
        return getattr(self.part, self.name)

    def set(self, value):
        setattr(self.part, self.name, value)


@pytest.fixture(params=JSON_FIELDS, ids=lambda f: f"{f[0].__name__}.{f[1]}")
def field(request):
    return JsonField(*request.param)


def test_round_trip_and_absence(field):
    field.set({"a": [1, 2.5, "x", True, None]})
    assert field.get() == {"a": [1, 2.5, "x", True, None]}
    field.set(None)
    assert field.get() is None


class Colour(enum.Enum):
    RED = 1


@pytest.mark.parametrize(
    "value, read_back",
    [
        ((1, 2), [1, 2]),
        ({1: "a", None: "b"}, {"1": "a", "None": "b"}),
        (2**64, float(2**64)),
        ({3}, "{3}"),
        (Colour.RED, "Colour.RED"),
        (bx.ProviderRole.User, "ProviderRole.User"),
        ("[1, 2]", "[1, 2]"),
        (b"ab", "b'ab'"),
        (0, 0),
        ("", ""),
    ],
)
def test_values_convert_like_engine_json(value, read_back):
    call = bx.ProviderToolCall()
    call.input = value
    assert call.input == read_back
    assert type(call.input) is type(read_back)


def test_a_document_holding_null_reads_as_none():
    call = bx.ProviderToolCall()
    call.input = float("nan")  # stored as JSON null
    assert call.input is None


@pytest.mark.parametrize(
    "accepted, refused",
    [
        # compact JSON text of a string is the string plus its two quotes
        ("x" * (BYTE_LIMIT - 2), "x" * (BYTE_LIMIT - 1)),
        (nested_lists(DEPTH_LIMIT), nested_lists(DEPTH_LIMIT + 1)),
        (nested_dicts(DEPTH_LIMIT), nested_dicts(DEPTH_LIMIT + 1)),
        ({"deep": nested_lists(DEPTH_LIMIT - 1)}, {"deep": nested_lists(DEPTH_LIMIT)}),
    ],
    ids=["bytes", "list-depth", "dict-depth", "depth-below-an-object"],
)
def test_limits_accept_the_limit_and_refuse_just_beyond(field, accepted, refused):
    field.set(accepted)
    assert field.get() == accepted
    with pytest.raises(ValueError, match=f"^{REFUSAL}$"):
        field.set(refused)
    assert field.get() == accepted


def test_refused_value_keeps_an_absent_field_absent(field):
    with pytest.raises(ValueError, match=REFUSAL):
        field.set(["y" * BYTE_LIMIT])
    assert field.get() is None


def test_python_errors_while_converting_propagate_unchanged():
    class Unprintable:
        def __str__(self):
            raise KeyError("no text")

    call = bx.ProviderToolCall()
    call.input = {"kept": 1}
    with pytest.raises(KeyError, match="no text"):
        call.input = [Unprintable()]
    assert call.input == {"kept": 1}


def test_self_containing_value_is_refused_without_crashing():
    cycle = []
    cycle.append(cycle)
    with pytest.raises(ValueError):
        bx.Opaque().wire_metadata = cycle


def test_a_value_nested_far_beyond_the_limit_is_refused_like_any_other(field):
    field.set({"kept": 1})
    with pytest.raises(ValueError, match=f"^{REFUSAL}$"):
        field.set(nested_lists(100_000))
    assert field.get() == {"kept": 1}

"""The generation controls of a provider request: plain values that Python fills by property."""

import gc
import pickle

import pytest

from brindlax_engine import _brindlax as bx

U64 = 2**64 - 1
BYTE_LIMIT = 1048576
DEPTH_LIMIT = 64
SCHEMA_REFUSAL = "^Invalid response schema JSON$"


def filled(cls, **members):
    value = cls()
    for name, member in members.items():
        setattr(value, name, member)
    return value


def routing(**members):
    return filled(bx.OpenRouterRouting, **members)


def response_format(**members):
    return filled(bx.ProviderResponseFormat, **members)


def nested_lists(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


# Option records have no __eq__: they are compared by their members.
MEMBERS = {
    bx.OpenRouterRouting: ("zdr", "allow_fallbacks", "require_parameters", "only", "order", "ignore",
                           "data_collection"),
    bx.ProviderResponseFormat: ("kind", "name", "description", "strict", "schema"),
    bx.ChatReasoningOptions: ("effort", "max_tokens", "exclude", "enabled"),
    bx.MessagesCacheControl: ("ttl",),
    bx.MessagesToolChoice: ("mode", "name", "disable_parallel_tool_use"),
    bx.GeminiSafetySetting: ("category", "threshold"),
    bx.GeminiToolChoice: ("mode", "allowed_function_names"),
}


def picture(value):
    """A comparable picture of a property's value."""
    if isinstance(value, list):
        return [picture(item) for item in value]
    if isinstance(value, bx.ProviderMessage):
        return ("ProviderMessage", value.id, value.role, [part.value for part in value.parts])
    if type(value) in MEMBERS:
        return (type(value).__name__, {name: picture(getattr(value, name)) for name in MEMBERS[type(value)]})
    return value


def set_member(name, member):
    return lambda value: setattr(value, name, member)


def set_in_first(name, member):
    return lambda values: setattr(values[0], name, member)


class Prop:
    """One ProviderControls property: its default, a value to set, its binding and, for copied
    values that Python can change in place, a change to make to an object given or read."""

    def __init__(self, name, default, sample, binding, change=None):
        self.name, self.default, self.sample, self.binding, self.change = name, default, sample, binding, change

    @property
    def optional(self):
        return self.default is None


# In registration order.
PROPS = [
    Prop("max_output_tokens", None, lambda: 4096, "field"),
    Prop("max_tool_calls", None, lambda: 0, "field"),
    Prop("temperature", None, lambda: 0.25, "field"),
    Prop("top_p", None, lambda: 0.9, "field"),
    Prop("reasoning_effort", None, lambda: "high", "field"),
    Prop("reasoning_summary", None, lambda: "auto", "field"),
    Prop("thinking_budget", None, lambda: 2048, "field"),
    Prop("include_thoughts", None, lambda: True, "field"),
    Prop("thinking_level", None, lambda: "low", "field"),
    Prop("thinking_summaries", None, lambda: False, "field"),
    Prop("service_tier", None, lambda: "flex", "field"),
    Prop("required_tool", None, lambda: "search", "field"),
    Prop("provider", None, lambda: routing(zdr=True, only=["a", "b"], data_collection="deny"), "copy",
         set_member("zdr", False)),
    Prop("response_format", None,
         lambda: response_format(kind=bx.ProviderResponseFormat.Kind.JsonSchema, name="answer", strict=True,
                                 schema={"type": "object"}),
         "copy", set_member("schema", {"type": "array"})),
    Prop("store", None, lambda: False, "field"),
    Prop("account_scope", "", lambda: "team-7", "field"),
    Prop("system", "", lambda: "Be brief.", "field"),
    Prop("chat_reasoning", None, lambda: filled(bx.ChatReasoningOptions, effort="medium", max_tokens=512), "copy",
         set_member("effort", "low")),
    Prop("include_reasoning", None, lambda: True, "field"),
    Prop("usage_include", None, lambda: True, "field"),
    Prop("models", [], lambda: ["m1", "m2"], "copy", lambda models: models.append("m3")),
    Prop("previous_response_id", None, lambda: "resp_1", "field"),
    Prop("previous_response_history", [],
         lambda: [bx.ProviderMessage(bx.ProviderRole.User, [bx.Text("hi")], "m1")], "copy",
         set_in_first("id", "changed")),
    Prop("parallel_tool_calls", None, lambda: False, "field"),
    Prop("verbosity", None, lambda: bx.ResponsesVerbosity.High, "field"),
    Prop("truncation", None, lambda: bx.ResponsesTruncation.Auto, "field"),
    Prop("responses_include", None,
         lambda: [bx.ResponsesInclude.WebSearchSources, bx.ResponsesInclude.WebSearchSources], "copy",
         lambda includes: includes.clear()),
    Prop("thinking_mode", None, lambda: bx.MessagesThinkingMode.Adaptive, "field"),
    Prop("output_effort", None, lambda: bx.MessagesOutputEffort.Max, "field"),
    Prop("cache_control", None, lambda: filled(bx.MessagesCacheControl, ttl=bx.MessagesCacheTtl.OneHour), "copy",
         set_member("ttl", None)),
    Prop("messages_tool_choice", None,
         lambda: filled(bx.MessagesToolChoice, mode=bx.MessagesToolChoiceMode.Tool, name="search"), "copy",
         set_member("name", "other")),
    Prop("gemini_history_mode", None, lambda: bx.GeminiHistoryMode.PortableForeign, "field"),
    Prop("gemini_thinking_level", None, lambda: bx.GeminiThinkingLevel.Minimal, "field"),
    Prop("safety_settings", [],
         lambda: [filled(bx.GeminiSafetySetting, category=bx.GeminiSafetyCategory.HateSpeech,
                         threshold=bx.GeminiSafetyThreshold.Off)],
         "copy", set_in_first("threshold", bx.GeminiSafetyThreshold.BlockNone)),
    Prop("gemini_tool_choice", None,
         lambda: filled(bx.GeminiToolChoice, mode=bx.GeminiToolChoiceMode.Any, allowed_function_names=["f"]),
         "copy", set_member("allowed_function_names", [])),
]


def props(predicate=lambda prop: True):
    return [pytest.param(prop, id=prop.name) for prop in PROPS if predicate(prop)]


def is_enum(value):
    return type(value).__module__ == bx.__name__ and hasattr(type(value), "__members__")


# --- the property table ----------------------------------------------------------------------


def test_controls_register_the_thirty_five_properties_in_order():
    registered = [name for name, member in vars(bx.ProviderControls).items() if isinstance(member, property)]
    assert registered == [prop.name for prop in PROPS]
    assert len(registered) == 35


def test_new_controls_hold_every_default():
    controls = bx.ProviderControls()
    assert {prop.name: picture(getattr(controls, prop.name)) for prop in PROPS} == {
        prop.name: prop.default for prop in PROPS
    }


@pytest.mark.parametrize("prop", props())
def test_property_reads_back_what_was_set(prop):
    controls = bx.ProviderControls()
    setattr(controls, prop.name, prop.sample())
    assert picture(getattr(controls, prop.name)) == picture(prop.sample())


@pytest.mark.parametrize("prop", props(lambda prop: prop.change is not None))
def test_copied_property_is_independent_of_the_objects_given_and_read(prop):
    controls = bx.ProviderControls()
    given = prop.sample()
    setattr(controls, prop.name, given)
    prop.change(given)
    read = getattr(controls, prop.name)
    prop.change(read)
    assert picture(getattr(controls, prop.name)) == picture(prop.sample())
    assert getattr(controls, prop.name) is not getattr(controls, prop.name)


@pytest.mark.parametrize("prop", props(lambda prop: is_enum(prop.sample())))
def test_enumeration_read_from_a_field_keeps_its_owner_alive(prop):
    controls = bx.ProviderControls()
    setattr(controls, prop.name, prop.sample())
    value = getattr(controls, prop.name)
    del controls
    gc.collect()
    assert value == prop.sample()


@pytest.mark.parametrize("prop", props(lambda prop: prop.optional))
def test_none_makes_an_optional_property_absent_again(prop):
    controls = bx.ProviderControls()
    setattr(controls, prop.name, prop.sample())
    setattr(controls, prop.name, None)
    assert getattr(controls, prop.name) is None


@pytest.mark.parametrize("prop", props(lambda prop: not prop.optional))
def test_none_is_refused_where_the_property_is_not_optional(prop):
    controls = bx.ProviderControls()
    setattr(controls, prop.name, prop.sample())
    with pytest.raises(TypeError, match="incompatible function arguments"):
        setattr(controls, prop.name, None)
    assert picture(getattr(controls, prop.name)) == picture(prop.sample())


@pytest.mark.parametrize(
    ("name", "refused"),
    [
        ("max_output_tokens", [-1, 2**64, 1.5, "10"]),
        ("thinking_budget", [-1, 2**64, 2.0]),
        ("temperature", ["hot", [0.5]]),
        ("include_thoughts", ["yes", [True]]),
        ("reasoning_effort", [1, ["high"]]),
        ("account_scope", [7]),
        ("verbosity", [2, bx.MessagesOutputEffort.High]),
        ("provider", [{"zdr": True}, bx.ProviderResponseFormat()]),
        ("response_format", [{"kind": 1}]),
        ("chat_reasoning", [bx.MessagesCacheControl()]),
        ("models", ["m1", b"m1", [1]]),
        ("previous_response_history", [[bx.ChatMessage()], ["hi"]]),
        ("responses_include", [[1], bx.ResponsesInclude.WebSearchSources]),
        ("safety_settings", [[bx.GeminiToolChoice()]]),
        ("gemini_tool_choice", [bx.MessagesToolChoice()]),
    ],
)
def test_values_of_another_type_are_refused_and_the_value_kept(name, refused):
    prop = next(prop for prop in PROPS if prop.name == name)
    controls = bx.ProviderControls()
    setattr(controls, name, prop.sample())
    for value in refused:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setattr(controls, name, value)
        assert picture(getattr(controls, name)) == picture(prop.sample())


# --- single properties -----------------------------------------------------------------------


@pytest.mark.parametrize("name", ["max_output_tokens", "max_tool_calls", "thinking_budget"])
def test_u64_properties_take_their_whole_range(name):
    controls = bx.ProviderControls()
    for value in (0, U64):
        setattr(controls, name, value)
        assert getattr(controls, name) == value


def test_an_int_temperature_reads_back_as_a_float():
    controls = bx.ProviderControls()
    controls.temperature = 1
    assert type(controls.temperature) is float and controls.temperature == 1.0


@pytest.mark.parametrize("name", ["reasoning_effort", "system"])
def test_strings_take_bytes_unchanged_and_refuse_to_decode_what_is_not_utf8(name):
    controls = bx.ProviderControls()
    setattr(controls, name, bytearray("café".encode()))
    assert getattr(controls, name) == "café"
    setattr(controls, name, b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        getattr(controls, name)


def test_models_keep_order_and_duplicates_and_read_as_a_new_list():
    controls = bx.ProviderControls()
    controls.models = ("a", "b", "a")
    assert controls.models == ["a", "b", "a"]
    controls.models.append("c")
    assert controls.models == ["a", "b", "a"]


def test_an_empty_include_list_is_not_the_same_as_none():
    controls = bx.ProviderControls()
    controls.responses_include = []
    assert controls.responses_include == []


def test_routing_is_copied_into_and_out_of_the_controls():
    controls = bx.ProviderControls()
    controls.provider = bx.OpenRouterRouting()
    controls.provider.zdr = True
    assert controls.provider.zdr is None
    controls.provider = routing(zdr=True)
    assert controls.provider.zdr is True


def test_response_format_read_back_carries_the_schema_and_a_new_schema_stays_with_the_copy():
    controls = bx.ProviderControls()
    controls.response_format = response_format(schema={"type": "object", "required": ["a"]})
    copy = controls.response_format
    assert copy.schema == {"type": "object", "required": ["a"]}
    copy.schema = {"type": "string"}
    assert controls.response_format.schema == {"type": "object", "required": ["a"]}


@pytest.mark.parametrize("record", [bx.ProviderControls, bx.OpenRouterRouting, bx.ProviderResponseFormat])
def test_names_that_are_not_properties_cannot_be_assigned(record):
    with pytest.raises(AttributeError):
        record().max_tokens = 5


# --- routing, response format and mode -------------------------------------------------------


def test_new_routing_and_response_format_hold_their_defaults():
    assert picture(bx.OpenRouterRouting()) == ("OpenRouterRouting", {
        "zdr": None, "allow_fallbacks": None, "require_parameters": None, "only": [], "order": [], "ignore": [],
        "data_collection": None})
    assert picture(bx.ProviderResponseFormat()) == ("ProviderResponseFormat", {
        "kind": bx.ProviderResponseFormat.Kind.JsonObject, "name": "", "description": "", "strict": None,
        "schema": None})


def test_routing_lists_read_as_new_lists():
    value = routing(only=("x", "y", "x"), ignore=["z"])
    value.only.append("w")
    assert (value.only, value.order, value.ignore) == (["x", "y", "x"], [], ["z"])


def test_response_format_kind_takes_only_a_member_of_its_enumeration():
    value = bx.ProviderResponseFormat()
    with pytest.raises(TypeError):
        value.kind = 1
    with pytest.raises(TypeError):
        value.kind = None
    value.kind = bx.ProviderResponseFormat.Kind.JsonSchema
    assert value.kind == bx.ProviderResponseFormat.Kind.JsonSchema


def test_provider_mode_is_an_8_bit_enumeration_of_collect_and_stream():
    assert bx.ProviderMode(1) == bx.ProviderMode.Stream
    assert int(bx.ProviderMode.Collect) == 0
    assert bx.ProviderMode.Stream != 1
    assert pickle.loads(pickle.dumps(bx.ProviderMode.Stream)) == bx.ProviderMode.Stream
    assert not hasattr(bx, "Collect") and not hasattr(bx.ProviderResponseFormat, "JsonSchema")
    for refused in (256, -1):
        with pytest.raises(TypeError):
            bx.ProviderMode(refused)


# --- the response schema ---------------------------------------------------------------------


class Named:
    def __str__(self):
        return "named"


@pytest.mark.parametrize(
    ("given", "read"),
    [
        ({"type": "object", "properties": {"a": {"type": "integer"}}},
         {"type": "object", "properties": {"a": {"type": "integer"}}}),
        ({"enum": ("a", "b")}, {"enum": ["a", "b"]}),
        ({1: True, None: 2.5}, {"1": True, "None": 2.5}),
        ('{"type": "object"}', '{"type": "object"}'),
        ({"title": Named()}, {"title": "named"}),
        ([], []),
        (0, 0),
    ],
    ids=["dict", "tuple", "non-str-keys", "json-text-stays-a-str", "other-object", "empty-list", "scalar"],
)
def test_schema_reads_back_as_its_json_value(given, read):
    assert response_format(schema=given).schema == read


def test_schema_read_and_changed_leaves_the_stored_schema():
    value = response_format(schema={"type": "object"})
    value.schema["type"] = "array"
    assert value.schema == {"type": "object"}


def test_none_clears_the_schema():
    value = response_format(schema={"type": "object"})
    value.schema = None
    assert value.schema is None


@pytest.mark.parametrize(
    ("accepted", "refused"),
    [
        # the compact JSON text of a string is the string and its two quotes
        ("x" * (BYTE_LIMIT - 2), "x" * (BYTE_LIMIT - 1)),
        (nested_lists(DEPTH_LIMIT), nested_lists(DEPTH_LIMIT + 1)),
        ({"deep": nested_lists(DEPTH_LIMIT - 1)}, {"deep": nested_lists(DEPTH_LIMIT)}),
    ],
    ids=["bytes", "depth", "depth-below-an-object"],
)
def test_schema_at_its_limits_is_kept_and_beyond_them_refused(accepted, refused):
    value = response_format(schema=accepted)
    with pytest.raises(ValueError, match=SCHEMA_REFUSAL):
        value.schema = refused
    assert value.schema == accepted


def test_a_schema_nested_far_beyond_the_limit_is_refused_like_any_other():
    value = response_format(schema={"kept": True})
    with pytest.raises(ValueError, match=SCHEMA_REFUSAL):
        value.schema = nested_lists(100_000)
    assert value.schema == {"kept": True}


def test_a_refused_schema_leaves_an_absent_schema_absent():
    value = bx.ProviderResponseFormat()
    with pytest.raises(ValueError, match=SCHEMA_REFUSAL):
        value.schema = ["y" * BYTE_LIMIT]
    assert value.schema is None

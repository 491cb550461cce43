import pytest

from brindlax_engine import _brindlax as bx

FAMILY_ENUMS = {
    "ResponsesVerbosity": ["Low", "Medium", "High"],
    "ResponsesTruncation": ["Disabled", "Auto"],
    "ResponsesInclude": [
        "ReasoningEncryptedContent", "WebSearchSources", "FileSearchResults",
        "MessageOutputTextLogprobs", "ComputerCallOutputImageUrl", "CodeInterpreterCallOutputs",
    ],
    "MessagesThinkingMode": ["Manual", "Adaptive", "Disabled"],
    "MessagesOutputEffort": ["Low", "Medium", "High", "Max"],
    "MessagesCacheTtl": ["FiveMinutes", "OneHour"],
    "MessagesToolChoiceMode": ["Auto", "Any", "None_", "Tool"],
    "GeminiHistoryMode": ["NativeOnly", "PortableForeign"],
    "GeminiThinkingLevel": ["Minimal", "Low", "Medium", "High"],
    "GeminiSafetyCategory": ["Harassment", "HateSpeech", "SexuallyExplicit", "DangerousContent", "CivicIntegrity"],
    "GeminiSafetyThreshold": ["BlockNone", "BlockOnlyHigh", "BlockMediumAndAbove", "BlockLowAndAbove", "Off"],
    "GeminiToolChoiceMode": ["Auto", "Any", "None_", "Validated"],
}


@pytest.mark.parametrize("enum_name, members", FAMILY_ENUMS.items())
def test_family_enum_members_and_values(enum_name, members):
    enum = getattr(bx, enum_name)
    assert list(enum.__members__) == members
    assert [int(member) for member in enum.__members__.values()] == list(range(len(members)))


def test_members_stay_inside_their_enum():
    for member in ("None_", "OneHour", "Harassment", "Validated", "ReasoningEncryptedContent"):
        assert not hasattr(bx, member)


def test_members_of_different_families_never_compare_equal():
    assert bx.ResponsesVerbosity.Low != bx.MessagesOutputEffort.Low
    assert bx.ResponsesVerbosity.Low != bx.GeminiThinkingLevel.Low
    assert bx.ResponsesVerbosity.Low != 0
    assert bx.MessagesToolChoiceMode.None_ != bx.GeminiToolChoiceMode.None_
    assert int(bx.MessagesToolChoiceMode.None_) == 2


RECORD_DEFAULTS = {
    bx.ChatReasoningOptions: {"effort": None, "max_tokens": None, "exclude": None, "enabled": None},
    bx.MessagesCacheControl: {"ttl": None},
    bx.MessagesToolChoice: {"mode": bx.MessagesToolChoiceMode.Auto, "name": "", "disable_parallel_tool_use": None},
    bx.GeminiSafetySetting: {
        "category": bx.GeminiSafetyCategory.Harassment,
        "threshold": bx.GeminiSafetyThreshold.BlockMediumAndAbove,
    },
    bx.GeminiToolChoice: {"mode": bx.GeminiToolChoiceMode.Auto, "allowed_function_names": []},
}

RECORD_CHANGES = {
    bx.ChatReasoningOptions: {"effort": "high", "max_tokens": 2048, "exclude": True, "enabled": False},
    bx.MessagesCacheControl: {"ttl": bx.MessagesCacheTtl.OneHour},
    bx.MessagesToolChoice: {"mode": bx.MessagesToolChoiceMode.Tool, "name": "search", "disable_parallel_tool_use": True},
    bx.GeminiSafetySetting: {
        "category": bx.GeminiSafetyCategory.CivicIntegrity,
        "threshold": bx.GeminiSafetyThreshold.Off,
    },
    bx.GeminiToolChoice: {"mode": bx.GeminiToolChoiceMode.Validated, "allowed_function_names": ["a", "b"]},
}
RECORD_NAMES = [cls.__name__ for cls in RECORD_DEFAULTS]


@pytest.mark.parametrize("cls, defaults", RECORD_DEFAULTS.items(), ids=RECORD_NAMES)
def test_new_record_reads_its_defaults(cls, defaults):
    record = cls()
    assert {field: getattr(record, field) for field in defaults} == defaults


@pytest.mark.parametrize("cls, changes", RECORD_CHANGES.items(), ids=RECORD_NAMES)
def test_every_record_field_can_be_changed_and_cleared(cls, changes):
    record = cls()
    for field, value in changes.items():
        setattr(record, field, value)
    assert {field: getattr(record, field) for field in changes} == changes
    for field, default in RECORD_DEFAULTS[cls].items():
        if default is None:
            setattr(record, field, None)
            assert getattr(record, field) is None


@pytest.mark.parametrize("value", [0, 18446744073709551615])
def test_max_tokens_takes_the_whole_unsigned_range(value):
    options = bx.ChatReasoningOptions()
    options.max_tokens = value
    assert options.max_tokens == value


@pytest.mark.parametrize(
    "record, field, wrong",
    [
        (bx.ChatReasoningOptions(), "max_tokens", -1),
        (bx.ChatReasoningOptions(), "max_tokens", 18446744073709551616),
        (bx.ChatReasoningOptions(), "max_tokens", 1.0),
        (bx.ChatReasoningOptions(), "exclude", "yes"),
        (bx.ChatReasoningOptions(), "enabled", []),
        (bx.MessagesCacheControl(), "ttl", 1),
        (bx.MessagesToolChoice(), "mode", bx.GeminiToolChoiceMode.Auto),
        (bx.MessagesToolChoice(), "mode", None),
        (bx.MessagesToolChoice(), "name", None),
        (bx.GeminiSafetySetting(), "threshold", 2),
        (bx.GeminiToolChoice(), "allowed_function_names", "ab"),
        (bx.GeminiToolChoice(), "allowed_function_names", ["a", 1]),
    ],
)
def test_wrong_values_are_refused_and_leave_the_field(record, field, wrong):
    before = getattr(record, field)
    with pytest.raises(TypeError):
        setattr(record, field, wrong)
    assert getattr(record, field) == before


def test_optional_bools_take_numbers():
    options = bx.ChatReasoningOptions()
    options.exclude, options.enabled = 1, 0.0
    assert (options.exclude, options.enabled) == (True, False)


def test_enum_fields_are_live_views():
    setting = bx.GeminiSafetySetting()
    category = setting.category
    setting.category = bx.GeminiSafetyCategory.HateSpeech
    assert category == bx.GeminiSafetyCategory.HateSpeech

    cache = bx.MessagesCacheControl()
    cache.ttl = bx.MessagesCacheTtl.FiveMinutes
    ttl = cache.ttl
    cache.ttl = bx.MessagesCacheTtl.OneHour
    assert ttl == bx.MessagesCacheTtl.OneHour


def test_allowed_function_names_read_as_new_lists():
    choice = bx.GeminiToolChoice()
    choice.allowed_function_names.append("lost")
    assert choice.allowed_function_names == []
    choice.allowed_function_names = ("only",)
    names = choice.allowed_function_names
    assert names == ["only"] and names is not choice.allowed_function_names


def test_records_take_no_constructor_arguments():
    with pytest.raises(TypeError):
        bx.MessagesToolChoice(mode=bx.MessagesToolChoiceMode.Any)

import operator
import pickle

import pytest

from brindlax_engine import _brindlax as bx

MODEL_ENUMS = {
    "ProviderRole": ["System", "Developer", "User", "Assistant", "Tool"],
    "ProviderToolCallKind": ["ClientExecuted", "ServerExecuted", "ApprovalRequest"],
    "InvalidToolCallReason": ["Truncated", "NotJson", "DuplicateKey", "DepthExceeded", "Empty", "Other"],
    "UsageEvidence": ["Reported", "Derived"],
    "UsageStage": ["Missing", "Partial", "Final"],
    "UsageQuality": ["Consistent", "Inconsistent"],
    "ProviderStopKind": [
        "EndTurn", "ToolUse", "MaxTokens", "StopSequence", "ContentFilter",
        "Refusal", "PauseTurn", "ContextLimit", "MalformedCall", "Unknown",
    ],
    "ProviderErrorKind": [
        "InvalidConfig", "InvalidRequest", "Unsupported", "Transport", "ProtocolCorrupt",
        "Truncated", "RemoteFailure", "Cancelled", "DeadlineExceeded", "ResourceLimit",
        "Misuse", "ReplayIneligible", "Authentication", "Permission", "NotFound",
        "RateLimited", "QuotaExhausted", "LimitUnknown", "Overloaded",
    ],
    "ProviderRetryClass": ["Never", "Transient", "AfterReset", "Unknown"],
    "ProviderRetrySafety": ["NotSent", "PossiblyAccepted", "RejectedBeforeOutput", "OutputObserved"],
    "ProviderImageDetail": ["Auto", "Low", "High", "Original"],
    "ProviderPartKind": [
        "Text", "Refusal", "ToolCall", "Thinking", "RedactedThinking",
        "ServerToolResult", "Reasoning", "Opaque", "Thought",
    ],
    "ProviderDeltaChannel": ["Content", "Signature"],
}


@pytest.mark.parametrize("enum_name, members", MODEL_ENUMS.items())
def test_members_are_numbered_in_order(enum_name, members):
    enum = getattr(bx, enum_name)
    assert list(enum.__members__) == members
    assert [int(member) for member in enum.__members__.values()] == list(range(len(members)))
    assert enum.__doc__ == "Members:" + "".join(f"\n\n  {name}" for name in members)


def test_members_compare_only_within_their_enum():
    assert bx.ProviderErrorKind.Truncated != bx.InvalidToolCallReason.Truncated
    assert bx.ProviderStopKind.Unknown != bx.ProviderRetryClass.Unknown
    assert bx.ProviderRole.Assistant != 3
    assert int(bx.ProviderRole.Assistant) == 3
    assert operator.index(bx.ProviderRole.Assistant) == 3
    assert hash(bx.ProviderRole.Tool) == 4
    with pytest.raises(TypeError):
        bx.ProviderRole.User < bx.ProviderRole.Tool
    with pytest.raises(TypeError):
        bx.ProviderRole.User | bx.ProviderRole.Tool


def test_text_forms_and_unnamed_values():
    assert str(bx.ProviderRole.Assistant) == "ProviderRole.Assistant"
    assert repr(bx.ProviderRole.Assistant) == "<ProviderRole.Assistant: 3>"
    unnamed = bx.ProviderRole(9)
    assert (unnamed.name, repr(unnamed)) == ("???", "<ProviderRole.???: 9>")
    assert bx.ProviderRole(value=2) == bx.ProviderRole.User


@pytest.mark.parametrize("member", [bx.ProviderRole.Tool, bx.ProviderErrorKind.Overloaded, bx.ProviderDeltaChannel.Signature])
def test_members_pickle_as_their_value(member):
    assert pickle.loads(pickle.dumps(member)) == member


def test_members_are_not_module_attributes():
    for name in ("Assistant", "Truncated", "Overloaded", "Signature"):
        assert not hasattr(bx, name)
    assert bx.Text is not bx.ProviderPartKind.Text


@pytest.mark.parametrize("cls", [bx.NativeReplay, bx.NativeContext])
def test_engine_only_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        cls()


def test_unit_registers_no_docstrings():
    for name in ("Text", "ProviderToolCall", "ProviderImage", "ProviderMessage", "NativeReplay", "NativeContext"):
        assert getattr(bx, name).__doc__ is None

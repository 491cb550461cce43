"""The live list types, exercised through ToolCallList and the other chat lists."""

import pytest

import brindlax_engine as bx
from brindlax_engine import ChatMessage, ChatMessageList, ChatTool, ChatToolList, ToolCall, ToolCallList

LIST_TYPES = {
    "ChatMessageList": (bx.ChatMessageList, bx.ChatMessage,
                        "Live mutable vector of portable graph ChatMessage values."),
    "ChatToolList": (bx.ChatToolList, bx.ChatTool,
                     "List of ChatTool. Same live-mutation semantics as ChatMessageList."),
    "ToolCallList": (bx.ToolCallList, bx.ToolCall,
                     "List of ToolCall. Same live-mutation semantics as ChatMessageList."),
    "ChannelWriteList": (bx.ChannelWriteList, lambda: bx.ChannelWrite("c", 1),
                         "List of ChannelWrite. Same live-mutation semantics as ChatMessageList."),
    "SendList": (bx.SendList, lambda: bx.Send("node"),
                 "List of Send. Same live-mutation semantics as ChatMessageList."),
}


def calls(*ids):
    return ToolCallList([ToolCall(id=i) for i in ids])


def ids(tool_calls):
    return [call.id for call in tool_calls]


@pytest.mark.parametrize("name", LIST_TYPES)
def test_list_class_basics(name):
    list_type, element_type, doc = LIST_TYPES[name]
    assert list_type.__doc__ == doc
    empty = list_type()
    assert len(empty) == 0 and not empty
    filled = list_type([element_type(), element_type()])
    assert len(filled) == 2 and filled
    assert type(filled[0]) is type(element_type())
    assert not hasattr(list_type, "count") and not hasattr(list_type, "remove")


@pytest.mark.parametrize(
    ("operation", "expected"),
    [
        (lambda l: l.append(ToolCall(id="d")), ["a", "b", "c", "d"]),
        (lambda l: l.insert(3, ToolCall(id="d")), ["a", "b", "c", "d"]),
        (lambda l: l.insert(-1, ToolCall(id="d")), ["a", "b", "d", "c"]),
        (lambda l: l.insert(0, ToolCall(id="d")), ["d", "a", "b", "c"]),
        (lambda l: l.extend(calls("d", "e")), ["a", "b", "c", "d", "e"]),
        (lambda l: l.extend([ToolCall(id="d")]), ["a", "b", "c", "d"]),
        (lambda l: l.extend(l), ["a", "b", "c", "a", "b", "c"]),
        (lambda l: l.pop(), ["a", "b"]),
        (lambda l: l.pop(0), ["b", "c"]),
        (lambda l: l.pop(-2), ["a", "c"]),
        (lambda l: l.__delitem__(1), ["a", "c"]),
        (lambda l: l.__delitem__(slice(None, None, 2)), ["b"]),
        (lambda l: l.__delitem__(slice(None, None, -1)), []),
        (lambda l: l.__setitem__(-1, ToolCall(id="z")), ["a", "b", "z"]),
        (lambda l: l.__setitem__(slice(0, 2), calls("x", "y")), ["x", "y", "c"]),
        (lambda l: l.__setitem__(slice(None, None, -1), calls("x", "y", "z")), ["z", "y", "x"]),
        # The right-hand list may be the list itself: it is read as it was before the assignment.
        (lambda l: l.__setitem__(slice(None, None, -1), l), ["c", "b", "a"]),
        (lambda l: l.__setitem__(slice(None, None, 1), l), ["a", "b", "c"]),
        (lambda l: l.clear(), []),
    ],
)
def test_mutations(operation, expected):
    tool_calls = calls("a", "b", "c")
    operation(tool_calls)
    assert ids(tool_calls) == expected


def test_reading_positions_and_slices():
    tool_calls = calls("a", "b", "c")
    assert tool_calls[-1].id == "c"
    assert ids(tool_calls[::2]) == ["a", "c"]
    assert isinstance(tool_calls[::2], ToolCallList)
    assert ids(tool_calls) == ids(list(tool_calls))
    assert tool_calls.pop(1).id == "b"


@pytest.mark.parametrize(
    "operation",
    [
        lambda l: l[3],
        lambda l: l[-4],
        lambda l: l.pop(3),
        lambda l: l.insert(4, ToolCall()),
        lambda l: l.insert(-4, ToolCall()),
        lambda l: l.__delitem__(3),
        lambda l: l.__setitem__(3, ToolCall()),
        lambda l: ToolCallList().pop(),
    ],
)
def test_positions_out_of_range_raise_index_error(operation):
    with pytest.raises(IndexError):
        operation(calls("a", "b", "c"))


def test_slice_assignment_needs_equal_sizes():
    tool_calls = calls("a", "b")
    with pytest.raises(RuntimeError, match="Left and right hand size of slice assignment have different sizes!"):
        tool_calls[0:2] = calls("x")
    assert ids(tool_calls) == ["a", "b"]


def test_element_of_wrong_type_is_refused_and_extend_rolls_back():
    tool_calls = calls("a")
    with pytest.raises(RuntimeError):
        tool_calls.extend([ToolCall(id="b"), 42])
    assert ids(tool_calls) == ["a"]
    with pytest.raises(RuntimeError):
        ToolCallList([ToolCall(), "x"])
    with pytest.raises(TypeError):
        tool_calls.append("x")


def test_implicit_conversion_accepts_lists_only():
    class CallList(list):
        pass

    assert len(ChatMessage(tool_calls=[ToolCall()]).tool_calls) == 1
    assert len(ChatMessage(tool_calls=CallList([ToolCall()])).tool_calls) == 1
    assert len(ChatMessage(tool_calls=ToolCallList((ToolCall(),))).tool_calls) == 1
    for refused in [(ToolCall(),), [ToolCall(), 1], iter([ToolCall()])]:
        with pytest.raises(TypeError):
            ChatMessage(tool_calls=refused)


def test_values_put_in_are_copies_and_elements_read_out_are_live():
    tool_calls = ToolCallList()
    call = ToolCall(id="a")
    tool_calls.append(call)
    call.id = "changed outside"
    assert tool_calls[0].id == "a"
    tool_calls[0].id = "changed inside"
    assert tool_calls[0].id == "changed inside"
    for element in tool_calls:
        element.name = "seen"
    assert tool_calls[0].name == "seen"
    copy = ToolCallList(tool_calls)
    copy[0].id = "copy"
    assert tool_calls[0].id == "changed inside"


def test_elements_stay_valid_after_the_list_changes():
    message = ChatMessage(tool_calls=[ToolCall(id="a", name="first")])
    element = message.tool_calls[0]
    nested = ChatMessageList([message])
    inner_view = nested[0].tool_calls
    message.tool_calls.clear()
    message.tool_calls.extend([ToolCall(id=str(i)) for i in range(1000)])
    nested.clear()
    assert (element.id, element.name) == ("a", "first")
    assert ids(inner_view) == ["a"]


def test_iteration_while_the_list_shrinks_never_reads_freed_elements():
    tool_calls = calls("a", "b", "c", "d")
    seen = []
    for element in tool_calls:
        seen.append(element.id)
        if len(tool_calls) > 2:
            del tool_calls[0]
    assert seen == ["a", "c"]


def test_iterator_keeps_a_temporary_list_alive():
    iterator = iter(calls("a", "b"))
    assert [call.id for call in iterator] == ["a", "b"]


def test_identity_equality_and_a_repr_of_the_elements():
    first, second = ChatToolList([ChatTool()]), ChatToolList([ChatTool()])
    assert first == first and first != second
    assert repr(first) == "ChatToolList([ChatTool(name='', description='')])"

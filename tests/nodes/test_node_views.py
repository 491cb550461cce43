"""What a Python node sees in run(input): the NodeInput view with its GraphState and RunContext, valid only
during the call; and NodeResult, the full shape of what it hands back.

The views are made as the node adapter makes them, through _brindlax_testing.call_with_node_input, which
calls a function with a NodeInput over an engine state and run context and detaches it when it returns.
"""

import pytest

import brindlax_engine as bx
from fixtures.graphs import chain, definition, registry_of

MODE = bx.ChannelWrite.Mode
CHANNELS = {"messages": [], "count": 0, "notes": None}


@pytest.fixture
def call(engine_made):
    """call(function, **state_and_context) -> what function(input) returned."""
    return engine_made.call_with_node_input


def provider_messages(input):
    """Both reads of the "messages" channel as native messages: all of them, and the captured ones."""
    return input.state.get_provider_messages(), input.state.captured_provider_messages()


def user(text):
    return bx.ProviderMessage(bx.ProviderRole.User, [bx.Text(text)])


def thinking(text, signature):
    return bx.ProviderMessage(parts=[bx.Thinking(text, signature), bx.Text("answer")])


def describe(messages):
    return [[(type(part).__name__, getattr(part, "value", None) or getattr(part, "text", None),
              getattr(part, "signature", None)) for part in message.parts] for message in messages]


@pytest.mark.parametrize("cls", [bx.GraphState, bx.RunContext, bx.NodeInput])
def test_views_cannot_be_made_from_python(cls):
    with pytest.raises(TypeError, match=f"^brindlax_engine._brindlax.{cls.__name__}: No constructor defined!$"):
        cls()
    # Nor without their constructor: such a view would hold no engine value to read.
    with pytest.raises(TypeError, match="is not safe"):
        cls.__new__(cls)
    with pytest.raises(TypeError, match="No constructor defined!"):
        type("Mine", (cls,), {})()


# ---- GraphState ----

def test_state_reads_channels(call):
    writes = [bx.ChannelWrite("count", 3, MODE.OVERWRITE), bx.ChannelWrite("notes", "a"), bx.ChannelWrite("notes", "b")]
    state = {}

    def node(input):
        s = input.state
        state.update(count=s.get("count"), notes=s.get("notes"), missing=s.get("missing"), names=s.channel_names(),
                     versions=[s.channel_version(n) for n in ("count", "notes", "messages", "missing")],
                     total=s.global_version(), snapshot=s.serialize())

    call(node, channels=CHANNELS, writes=writes)
    assert (state["count"], state["notes"], state["missing"]) == (3, ["a", "b"], None)
    assert sorted(state["names"]) == ["count", "messages", "notes"]
    assert (state["versions"], state["total"]) == ([1, 2, 0, 0], 3)
    assert state["snapshot"] == {"channels": {"count": {"value": 3, "version": 1}, "messages": {"value": [], "version": 0},
                                              "notes": {"value": ["a", "b"], "version": 2}},
                                 "global_version": 3}


# The ways a node may call state.get, and calls it must refuse as it always did.
GET_CALLS = {
    "by position": (lambda s: s.get("count"), 3),
    "by keyword": (lambda s: s.get(channel="count"), 3),
    "through the class": (lambda s: bx.GraphState.get(s, "count"), 3),
    "a missing channel": (lambda s: s.get("missing"), None),
    "a name that is no text": (lambda s: s.get(3), TypeError),
    "a name no UTF-8 can hold": (lambda s: s.get("\ud800"), TypeError),
    "no name": (lambda s: s.get(), TypeError),
    "two names": (lambda s: s.get("count", "notes"), TypeError),
    "an unknown keyword": (lambda s: s.get(name="count"), TypeError),
}


@pytest.mark.parametrize("get, expected", GET_CALLS.values(), ids=GET_CALLS.keys())
def test_state_get_calls(call, get, expected):
    def node(input):
        try:
            return get(input.state)
        except TypeError as error:
            return error

    got = call(node, channels=CHANNELS, writes=[bx.ChannelWrite("count", 3, MODE.OVERWRITE)])
    if expected is TypeError:
        assert isinstance(got, TypeError) and "incompatible function arguments" in str(got)
    else:
        assert got == expected


def test_input_hands_out_one_state_view(call):
    assert call(lambda input: input.state is input.state)


def test_reads_are_new_objects(call):
    def node(input):
        first = input.state.get("notes")
        first.append("changed")
        return input.state.get("notes")

    assert call(node, channels={"notes": ["a"]}) == ["a"]


def test_get_messages_parses_the_messages_channel(call):
    history = [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "hello"}]
    messages = call(lambda input: input.state.get_messages(), channels={"messages": history})
    assert isinstance(messages, bx.ChatMessageList)
    assert [(m.role, m.content) for m in messages] == [("user", "hi"), ("assistant", "hello")]


def test_provider_messages_are_the_captured_natives(call):
    natives = [user("question"), thinking("because", "sig-1")]
    got = call(provider_messages, channels=CHANNELS, writes=[bx.provider_messages_write(natives)])
    expected = describe(natives)
    assert describe(got[0]) == expected and describe(got[1]) == expected


def test_portable_messages_are_admitted_without_their_reasoning(call):
    history = [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "ok", "reasoning": "unsigned"}]
    got = call(provider_messages, channels={"messages": history})
    assert describe(got[0]) == [[("Text", "hi", None)], [("Text", "ok", None)]]
    assert got[0][0].role == bx.ProviderRole.User
    assert got[1] is None


def test_natives_stand_beside_portable_messages_in_channel_order(call):
    writes = [bx.ChannelWrite("messages", [{"role": "user", "content": "plain"}]),
              bx.provider_messages_write([thinking("t", "sig")]),
              bx.ChannelWrite("messages", [{"role": "user", "content": "plain again"}])]
    got = call(provider_messages, channels=CHANNELS, writes=writes)
    assert describe(got[0]) == [[("Text", "plain", None)], describe([thinking("t", "sig")])[0],
                                [("Text", "plain again", None)]]
    assert describe(got[1]) == describe([thinking("t", "sig")])


def test_any_channel_can_be_read(call):
    write = bx.provider_messages_write([thinking("t", "sig")])
    write.channel = "history"
    got = call(lambda input: input.state.get_provider_messages("history"), channels={"history": []},
               writes=[write])
    assert describe(got) == describe([thinking("t", "sig")])


def test_an_overwrite_that_keeps_some_messages_keeps_their_natives(call):
    first, second = thinking("one", "s1"), thinking("two", "s2")
    written = bx.provider_messages_write([first, second])
    trimmed = bx.ChannelWrite("messages", written.value[1:], MODE.OVERWRITE)
    got = call(lambda input: input.state.get_provider_messages(), channels=CHANNELS, writes=[written, trimmed])
    assert describe(got) == describe([second])


def test_a_reducer_result_keeps_the_natives_of_equal_messages(call):
    written = bx.provider_messages_write([thinking("one", "s1")])
    replaced = bx.ChannelWrite("messages", written.value + [{"role": "user", "content": "more"}])
    got = call(provider_messages, channels=CHANNELS, writes=[written, replaced], reducers={"messages": "overwrite"})
    assert describe(got[0]) == describe([thinking("one", "s1")]) + [[("Text", "more", None)]]


def test_a_reducer_that_changes_the_messages_drops_their_natives(call):
    written = bx.provider_messages_write([thinking("one", "s1")])
    edited = bx.ChannelWrite("messages", [{"role": "assistant", "content": "edited"}])
    got = call(provider_messages, channels=CHANNELS, writes=[written, edited], reducers={"messages": "overwrite"})
    assert describe(got[0]) == [[("Text", "edited", None)]]
    assert got[1] is None


def test_an_overwrite_with_natives_replaces_the_earlier_ones(call):
    earlier = bx.provider_messages_write([thinking("same text", "old-signature")])
    later = bx.provider_messages_write([thinking("same text", "new-signature")], mode=MODE.OVERWRITE)
    got = call(lambda input: input.state.get_provider_messages(), channels=CHANNELS, writes=[earlier, later])
    assert describe(got) == describe([thinking("same text", "new-signature")])


@pytest.mark.parametrize("value, error", [({"role": "user"}, "holds object, not an array of messages"),
                                          ([{"role": "robot"}], "Invalid portable message role")])
def test_provider_messages_of_a_channel_that_holds_no_messages(call, value, error):
    with pytest.raises(ValueError, match=error):
        call(lambda input: input.state.get_provider_messages(), channels={"messages": value})


def test_a_null_channel_has_no_provider_messages(call):
    got = call(lambda input: (input.state.get_provider_messages("notes"),
                                    input.state.captured_provider_messages("notes")), channels=CHANNELS)
    assert got == ([], None)


def test_state_reads_the_runs_provider_outcomes(engine_made):
    outcome = engine_made.outcome(engine_made.completion(messages=[user("hi")]))
    record = engine_made.provider_outcomes([outcome, None])
    got = engine_made.call_with_graph_state(lambda state: state.provider_outcomes(), outcomes=record)
    assert len(got) == 2 and got[1] is None
    assert engine_made.same_outcome(got[0], outcome)


def test_a_state_outside_a_run_has_no_provider_outcomes(engine_made):
    assert engine_made.call_with_graph_state(lambda state: state.provider_outcomes()) == []


# ---- RunContext ----

def test_context_fields(call):
    got = call(lambda input: (input.ctx.step, input.ctx.thread_id, input.ctx.run_id, input.ctx.trace_id,
                                    input.ctx.model_token_budget),
               step=4, thread_id="t-1", run_id="run-9", trace_id="trace-3", model_token_budget=2**64 - 1)
    assert got == (4, "t-1", "run-9", "trace-3", 2**64 - 1)


def test_tokens_are_shared_with_the_engine(call):
    token, budget = bx.CancelToken(), bx.CancelToken()

    def node(input):
        assert input.ctx.cancel_token is input.ctx.cancel_token
        input.ctx.cancel_token.cancel()
        return input.ctx.cancel_token, input.ctx.budget_cancel_token

    assert call(node, cancel_token=token, budget_cancel_token=budget) == (token, budget)
    assert token.is_cancelled() and not budget.is_cancelled()


def test_a_context_without_tokens_reads_none(call):
    assert call(lambda input: (input.ctx.cancel_token, input.ctx.budget_cancel_token)) == (None, None)


def test_provider_records_and_observer_are_the_runs(call):
    config = bx.RunConfig()
    config.usage, config.provider_outcomes = bx.UsageAccumulator(), bx.ProviderOutcomes()
    config.provider_loop_history = bx.ProviderLoopHistory()

    def observer(event):
        pass

    config.on_provider_event = observer
    got = call(lambda input: (input.ctx.usage, input.ctx.provider_outcomes, input.ctx.provider_loop_history,
                              input.ctx.on_provider_event), config=config)
    assert got == (config.usage, config.provider_outcomes, config.provider_loop_history, observer)
    assert got[0] is config.usage and got[3] is observer


def test_a_context_without_provider_records_reads_none(call):
    got = call(lambda input: (input.ctx.usage, input.ctx.provider_outcomes, input.ctx.provider_loop_history,
                              input.ctx.on_provider_event))
    assert got == (None, None, None, None)


@pytest.mark.parametrize("mode, bits", [(bx.StreamMode.ALL, 255), (bx.StreamMode.EVENTS | bx.StreamMode.TOKENS, 3)])
def test_stream_mode_reads_its_bits(call, mode, bits):
    got = call(lambda input: input.ctx.stream_mode, stream_mode=mode)
    assert got == bits and type(got) is int


def test_without_a_deadline(call):
    assert call(lambda input: (input.ctx.has_deadline, input.ctx.deadline_remaining_ms)) == (False, None)


@pytest.mark.parametrize("left_ns, low, high", [(1_500_000_000, 1000, 1499), (900_000, 0, 0), (0, 0, 0),
                                                (-5_000_000, 0, 0)])
def test_deadline_reports_whole_milliseconds_left(call, left_ns, low, high):
    has, left = call(lambda input: (input.ctx.has_deadline, input.ctx.deadline_remaining_ms),
                     deadline_in_ns=left_ns)
    assert has is True and low <= left <= high


@pytest.mark.parametrize("value, expected", [(None, None), ({"approved": False}, {"approved": False}), ("no", "no")])
def test_resume_value(call, value, expected):
    assert call(lambda input: input.ctx.resume_value, resume_value=value) == expected


# ---- NodeInput ----

def test_input_bundles_state_and_context(call):
    got = call(lambda input: (type(input.state), type(input.ctx), input.stream_cb))
    assert got == (bx.GraphState, bx.RunContext, None)


def test_stream_sink_delivers_events(call):
    events = []

    def node(input):
        first, second = input.stream_cb, input.stream_cb
        assert first is not second
        for text, sink in (("a", first), ("b", second)):
            event = bx.GraphEvent()
            event.type, event.node_name, event.data = bx.GraphEvent.Type.LLM_TOKEN, "n", {"token": text}
            assert sink(event) is None
        with pytest.raises(TypeError):
            first("not an event")

    call(node, events=events)
    assert [(e.type, e.node_name, e.data) for e in events] == [(bx.GraphEvent.Type.LLM_TOKEN, "n", {"token": "a"}),
                                                              (bx.GraphEvent.Type.LLM_TOKEN, "n", {"token": "b"})]


# ---- after the call ----

# Each use of a view kept after the call: the view class the error names, and the use.
USES = {
    "input.state": ("NodeInput", lambda kept: kept["input"].state),
    "input.ctx": ("NodeInput", lambda kept: kept["input"].ctx),
    "input.stream_cb": ("NodeInput", lambda kept: kept["input"].stream_cb),
    "state.get": ("GraphState", lambda kept: kept["state"].get("count")),
    "state.get_provider_messages": ("GraphState", lambda kept: kept["state"].get_provider_messages()),
    "state.serialize": ("GraphState", lambda kept: kept["state"].serialize()),
    "ctx.step": ("RunContext", lambda kept: kept["ctx"].step),
    "ctx.cancel_token": ("RunContext", lambda kept: kept["ctx"].cancel_token),
    "ctx.resume_value": ("RunContext", lambda kept: kept["ctx"].resume_value),
}


@pytest.mark.parametrize("name, use", USES.values(), ids=USES.keys())
def test_views_kept_after_the_call_raise(call, name, use):
    kept = {}

    def node(input):
        kept.update(input=input, state=input.state, ctx=input.ctx)

    call(node, channels=CHANNELS, cancel_token=bx.CancelToken(), resume_value={"a": 1})
    with pytest.raises(RuntimeError, match=f"^{name} used after the call that received it returned"):
        use(kept)


def test_views_kept_by_a_node_of_a_real_run_raise_after_run_returns():
    kept = {}

    def node(input):
        kept.update(input=input, state=input.state, ctx=input.ctx)

    graph = definition({"n": "keep"}, chain("n"), {"count": {"default": 2}})
    bx.GraphEngine.compile(graph, bx.NodeContext(), registry=registry_of(keep=node)).run(bx.RunConfig())
    for name, use in USES.values():
        with pytest.raises(RuntimeError, match=f"^{name} used after the call that received it returned"):
            use(kept)


def test_values_read_during_the_call_stay_valid(call):
    token = bx.CancelToken()
    read = call(lambda input: (input.ctx.cancel_token, input.state.get("notes"), input.state.get_messages(),
                               input.state.get_provider_messages()),
                channels={"notes": ["a"], "messages": [{"role": "user", "content": "hi"}]}, cancel_token=token)
    assert read[0] is token and read[1] == ["a"]
    assert read[2][0].content == "hi" and read[3][0].parts[0].value == "hi"


def test_a_graph_state_handed_to_a_condition_is_detached_too(engine_made):
    kept = []
    assert engine_made.call_with_graph_state(lambda state: kept.append(state) or state.get("count"),
                                             channels={"count": 2}) == 2
    with pytest.raises(RuntimeError, match="^GraphState used after"):
        kept[0].get("count")


# ---- NodeResult ----

def test_node_result_defaults():
    result = bx.NodeResult()
    assert (len(result.writes), result.command, len(result.sends)) == (0, None, 0)


def test_node_result_copies_the_lists_it_is_given():
    writes = [bx.ChannelWrite("a", 1)]
    result = bx.NodeResult(writes, bx.Command("next"), [bx.Send("worker", {"i": 1})])
    writes.append(bx.ChannelWrite("b", 2))
    assert [w.channel for w in result.writes] == ["a"]
    assert (result.command.goto_node, result.sends[0].input) == ("next", {"i": 1})


def test_node_result_lists_are_live():
    result = bx.NodeResult()
    result.writes.append(bx.ChannelWrite("a", 1))
    result.sends.append(bx.Send("worker"))
    assert (len(result.writes), len(result.sends)) == (1, 1)
    result.writes = [bx.ChannelWrite("b", 2)]
    assert [w.channel for w in result.writes] == ["b"]


def test_node_result_command_is_copied_out_and_in():
    result = bx.NodeResult(command=bx.Command("next"))
    result.command.goto_node = "elsewhere"
    assert result.command.goto_node == "next"
    result.command = bx.Command("other", [bx.ChannelWrite("a", 1)])
    assert (result.command.goto_node, len(result.command.updates)) == ("other", 1)
    result.command = None
    assert result.command is None


def test_node_result_refuses_a_command_that_is_no_command():
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'int'>: "
                                           "command is int; it must be a Command or None$"):
        bx.NodeResult(command=1)
    result = bx.NodeResult(command=bx.Command("next"))
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'int'>: "
                                           "command is int; it must be a Command or None$"):
        result.command = 1
    assert result.command.goto_node == "next"


def test_node_result_takes_a_command_subclass():
    class Routed(bx.Command):
        pass

    assert bx.NodeResult(command=Routed("next")).command.goto_node == "next"


def test_node_result_list_arguments_must_hold_their_element_type():
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        bx.NodeResult(writes=[bx.Send("worker")])

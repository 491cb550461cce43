"""ProviderOutcomes and ProviderLoopHistory: the provider history a run shares with its host,
read through snapshots."""

import pytest

from brindlax_engine import (
    ProviderErrorKind,
    ProviderLoopEntry,
    ProviderLoopHistory,
    ProviderMessage,
    ProviderOutcome,
    ProviderOutcomes,
    ProviderRole,
    Text,
)


def test_new_records_are_empty():
    assert ProviderOutcomes().snapshot() == []
    assert ProviderLoopHistory().snapshot() == {}


def test_outcome_snapshot_shares_each_outcome_and_keeps_empty_slots(engine_made):
    first = engine_made.outcome(engine_made.completion(usage=engine_made.usage(input_total=engine_made.count(4))))
    second = engine_made.outcome(engine_made.failure(engine_made.error(ProviderErrorKind.Cancelled)))
    outcomes = engine_made.provider_outcomes([first, None, second])
    snapshot = outcomes.snapshot()
    assert [type(item) for item in snapshot] == [ProviderOutcome, type(None), ProviderOutcome]
    assert engine_made.same_outcome(snapshot[0], first) and engine_made.same_outcome(snapshot[2], second)
    assert snapshot[0].usage.input_total.value == 4
    assert outcomes.snapshot() is not snapshot


def test_loop_history_snapshot_lists_entries_by_key(engine_made):
    hello = ProviderMessage(ProviderRole.User, [Text("hello")], "m1")
    history = engine_made.provider_loop_history({"b": ([], 3, True), "a": ([hello], 1, False)})
    snapshot = history.snapshot()
    assert list(snapshot) == ["a", "b"]
    entry = snapshot["a"]
    assert isinstance(entry, ProviderLoopEntry)
    assert (entry.turns, entry.client_calls_ready) == (1, False)
    assert (snapshot["b"].turns, snapshot["b"].client_calls_ready) == (3, True)
    assert [(m.role, m.id, [p.value for p in m.parts]) for m in entry.messages] == [(ProviderRole.User, "m1", ["hello"])]


def test_loop_entries_are_detached_copies(engine_made):
    history = engine_made.provider_loop_history({"loop": ([ProviderMessage()], 1, False)})
    entry = history.snapshot()["loop"]
    messages = entry.messages
    messages.append(ProviderMessage())
    messages[0].id = "changed"
    assert len(entry.messages) == 1 and entry.messages[0].id == ""
    assert history.snapshot()["loop"].messages[0].id == ""


def test_loop_entry_is_a_read_only_value_python_cannot_make(engine_made):
    with pytest.raises(TypeError, match="No constructor defined"):
        ProviderLoopEntry()
    entry = engine_made.provider_loop_history({"loop": ([], 1, False)}).snapshot()["loop"]
    with pytest.raises(AttributeError):
        entry.turns = 2


def test_a_loop_key_that_is_not_utf8_raises_when_read(engine_made):
    history = engine_made.provider_loop_history({b"\xff": ([], 1, False)})
    with pytest.raises(UnicodeDecodeError):
        history.snapshot()

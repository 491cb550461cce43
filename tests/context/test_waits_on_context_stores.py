"""A context or dispatch receipt store call that waits on a SQLite file, which another process keeps
locked, lets other Python threads run while it waits: a thread of this process lets the lock go as
soon as it runs, so the lock is let go during the call, rather than held until it runs out, only
when the thread ran meanwhile (fixtures/held_answers.py). A text the call was given stays as it
was given, whatever that thread changes meanwhile."""

import pytest

import brindlax_engine as bx
from fixtures.context_records import artifact, conversation, dispatch_receipt, history_record, outcome_receipt
from fixtures.held_answers import HeldAnswers


class ContextStores:
    """A SQLite context store with a feed of two records, and a dispatch receipt store with a
    receipt, in one file."""

    def __init__(self, path):
        self.path = path
        self.context = bx.SQLiteContextStore(path)
        self.feed = bx.ContextStoreFeed("owner", "chat")
        first, second = conversation(["hello", "there"])
        for record in (first, second):
            self.context.append_history(self.feed, record, None)
        self.last = second
        self.receipts = bx.SQLiteProviderDispatchReceiptStore(path)
        self.receipt = dispatch_receipt("d1")
        self.receipts.persist(self.receipt)


# A SQLite file's readers never wait for its writer (the stores keep it in WAL mode): the calls
# that write, and the making of a store, which creates the tables it lacks.
WRITING_CALLS = {
    "making a context store": lambda s: bx.SQLiteContextStore(s.path),
    "append_history": lambda s: s.context.append_history(
        s.feed, history_record(sequence=3, message_id="m3", predecessor_id=s.last.id), None
    ),
    "put_artifact": lambda s: s.context.put_artifact("owner", artifact(producer_id="another")),
    "making a receipt store": lambda s: bx.SQLiteProviderDispatchReceiptStore(s.path),
    "persist": lambda s: s.receipts.persist(dispatch_receipt("d2")),
    "settle": lambda s: s.receipts.settle("d1", outcome_receipt(s.receipt)),
}


@pytest.mark.parametrize("call", WRITING_CALLS.values(), ids=WRITING_CALLS.keys())
def test_a_call_waiting_on_a_locked_sqlite_file_lets_other_threads_run(tmp_path, call):
    path = str(tmp_path / "context.db")
    stores = ContextStores(path)
    with HeldAnswers("lock", path) as held:
        let_go, ran_out = held.during(lambda: call(stores))
        assert let_go and not ran_out


def test_a_text_changed_while_the_call_waits_is_used_as_it_was_given(tmp_path):
    path = str(tmp_path / "context.db")
    stores = ContextStores(path)
    dispatch_id = bytearray(b"d1")
    outcome = outcome_receipt(stores.receipt)
    with HeldAnswers("lock", path) as held:
        let_go, ran_out = held.during(
            lambda: stores.receipts.settle(dispatch_id, outcome), lambda: dispatch_id.__setitem__(1, ord("9"))
        )
        assert let_go and not ran_out
    assert dispatch_id == b"d9"
    assert stores.receipts.outcome("d1", stores.receipt.id).id == outcome.id

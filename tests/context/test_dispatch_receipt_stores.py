"""The dispatch receipt stores: the journal that tells, after a crash, which provider dispatches
were admitted and how they ended. In memory, in SQLite, and written in Python."""

import json
import subprocess
import sys
import threading

import pytest

import brindlax_engine as bx
from fixtures import context_records as cr

State = bx.ProviderDispatchState
Put = bx.ProviderDispatchReceiptPutResult
Settle = bx.ProviderDispatchOutcomePutResult


@pytest.fixture(params=["memory", "sqlite", "python"])
def store(request, tmp_path):
    if request.param == "memory":
        return bx.InMemoryProviderDispatchReceiptStore()
    if request.param == "sqlite":
        return bx.SQLiteProviderDispatchReceiptStore(str(tmp_path / "receipts.db"))
    return cr.DictReceiptStore()


def state_of(store, dispatch_id):
    """What the store tells the engine; a store written in Python cannot tell."""
    if isinstance(store, cr.DictReceiptStore):
        assert bx.ProviderDispatchReceiptStore.state(store, dispatch_id) == State.Unavailable
        return None
    return store.state(dispatch_id)


def test_a_dispatch_goes_from_missing_through_pending_to_settled(store):
    receipt = cr.dispatch_receipt("d1")
    assert state_of(store, "d1") in (State.Missing, None)
    assert bx.ProviderDispatchReceiptStore.persist(store, receipt) == Put.Stored
    assert state_of(store, "d1") in (State.AdmittedPending, None)
    assert store.outcome("d1", receipt.id) is None
    outcome = cr.outcome_receipt(receipt)
    assert store.settle("d1", outcome) == Settle.Stored
    assert state_of(store, "d1") in (State.Succeeded, None)
    assert store.outcome("d1", receipt.id).serialize_canonical() == outcome.serialize_canonical()
    assert store.outcome("d1", cr.digest("another receipt")) is None


# Each case: what happens before, then one call and its result.
JOURNAL = [
    ("the same receipt again", lambda s, r: s.persist(r), lambda s, r: s.persist(r), Put.AlreadyPresent),
    ("another receipt for the id", lambda s, r: s.persist(r),
     lambda s, r: s.persist(cr.dispatch_receipt(r.dispatch_id, model="other")), Put.Conflict),
    ("settling an unknown dispatch", lambda s, r: None,
     lambda s, r: s.settle(r.dispatch_id, cr.outcome_receipt(r)), Settle.MissingDispatch),
    ("the same outcome again", lambda s, r: (s.persist(r), s.settle(r.dispatch_id, cr.outcome_receipt(r))),
     lambda s, r: s.settle(r.dispatch_id, cr.outcome_receipt(r)), Settle.AlreadyPresent),
    ("another outcome", lambda s, r: (s.persist(r), s.settle(r.dispatch_id, cr.outcome_receipt(r))),
     lambda s, r: s.settle(r.dispatch_id, cr.outcome_receipt(r, State.Failed)), Settle.Conflict),
    ("an outcome of another receipt", lambda s, r: s.persist(r),
     lambda s, r: s.settle(r.dispatch_id, cr.outcome_receipt(cr.dispatch_receipt(r.dispatch_id, model="x"))),
     Settle.Conflict),
]


@pytest.mark.parametrize(("before", "call", "expected"), [c[1:] for c in JOURNAL], ids=[c[0] for c in JOURNAL])
def test_the_journal_keeps_one_receipt_and_one_outcome_per_dispatch(store, before, call, expected):
    receipt = cr.dispatch_receipt("d1")
    before(store, receipt)
    assert call(store, receipt) == expected


@pytest.mark.parametrize("end", [State.Succeeded, State.Failed, State.ReconciliationRequired])
def test_state_follows_the_outcome(end, tmp_path):
    for store in (bx.InMemoryProviderDispatchReceiptStore(), bx.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db"))):
        receipt = cr.dispatch_receipt(f"d-{end.name}")
        store.persist(receipt)
        store.settle(receipt.dispatch_id, cr.outcome_receipt(receipt, end))
        assert store.state(receipt.dispatch_id) == end


def test_settle_refuses_an_outcome_of_another_dispatch():
    store = bx.InMemoryProviderDispatchReceiptStore()
    receipt = cr.dispatch_receipt("d1")
    store.persist(receipt)
    with pytest.raises(ValueError, match="belongs to dispatch 'd1', not to dispatch 'd2'"):
        store.settle("d2", cr.outcome_receipt(receipt))


def test_methods_take_their_arguments_by_position(store):
    receipt = cr.dispatch_receipt()
    with pytest.raises(TypeError):
        bx.ProviderDispatchReceiptStore.persist(store, receipt=receipt)
    with pytest.raises(TypeError):
        bx.ProviderDispatchReceiptStore.persist(store, None)


def test_only_the_concrete_stores_bind_settle_and_outcome():
    for cls in (bx.ProviderDispatchReceiptStore, bx.DurableProviderDispatchReceiptStore):
        assert not hasattr(cls, "settle") and not hasattr(cls, "outcome")
    for cls in (bx.InMemoryProviderDispatchReceiptStore, bx.SQLiteProviderDispatchReceiptStore):
        assert hasattr(cls, "settle") and hasattr(cls, "outcome")


PENDING_WRITER = """
import sys
sys.path.insert(0, sys.argv[2])
import brindlax_engine as bx
from fixtures import context_records as cr
store = bx.SQLiteProviderDispatchReceiptStore(sys.argv[1])
settled, pending = cr.dispatch_receipt("settled"), cr.dispatch_receipt("pending")
store.persist(settled)
store.settle("settled", cr.outcome_receipt(settled))
store.persist(pending)
print(pending.id)
"""


def test_a_new_process_finds_the_journal_of_the_last(tmp_path):
    path = str(tmp_path / "receipts.db")
    tests = str(cr.__file__).rsplit("/fixtures/", 1)[0]
    done = subprocess.run([sys.executable, "-c", PENDING_WRITER, path, tests], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    store = bx.SQLiteProviderDispatchReceiptStore(path)
    assert store.state("settled") == State.Succeeded
    assert store.state("pending") == State.AdmittedPending
    assert store.persist(cr.dispatch_receipt("pending")) == Put.AlreadyPresent
    assert store.state("never") == State.Missing


class PersistOnly(bx.DurableProviderDispatchReceiptStore):
    def persist(self, receipt):
        return Put.Stored

    def state(self, dispatch_id):
        return State.Failed


def test_python_stores_forward_what_they_define():
    receipt = cr.dispatch_receipt()
    bare = bx.DurableProviderDispatchReceiptStore()
    assert bare.state("d") == State.Unavailable
    for call, name in ((lambda: bare.persist(receipt), "persist"),):
        with pytest.raises(RuntimeError, match=f'Tried to call pure virtual function "DurableProviderDispatchReceiptStore::{name}"'):
            call()
    store = PersistOnly()
    assert bx.ProviderDispatchReceiptStore.persist(store, receipt) == Put.Stored
    assert store.state("d") == State.Failed, "Python callers see the subclass's own state"
    assert bx.ProviderDispatchReceiptStore.state(store, "d") == State.Unavailable


def test_methods_added_later_are_found(engine_made):
    class Late(bx.DurableProviderDispatchReceiptStore):
        pass

    store = Late()
    receipt = cr.dispatch_receipt()
    with pytest.raises(RuntimeError, match="DurableProviderDispatchReceiptStore::persist"):
        bx.ProviderDispatchReceiptStore.persist(store, receipt)
    Late.persist = lambda self, r: Put.AlreadyPresent
    assert bx.ProviderDispatchReceiptStore.persist(store, receipt) == Put.AlreadyPresent
    store.persist = lambda r: Put.Conflict
    assert bx.ProviderDispatchReceiptStore.persist(store, receipt) == Put.Conflict


class CallsBase(bx.DurableProviderDispatchReceiptStore):
    def persist(self, receipt):
        return super().persist(receipt)


class Returns(bx.DurableProviderDispatchReceiptStore):
    def __init__(self, value):
        super().__init__()
        self.value = value

    def persist(self, receipt):
        return self.value


class Raises(bx.DurableProviderDispatchReceiptStore):
    def persist(self, receipt):
        raise KeyError("journal offline")


class ForgetsInit(bx.DurableProviderDispatchReceiptStore):
    def __init__(self):
        pass


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (CallsBase, RuntimeError, "pure virtual function .*::persist"),
        (lambda: Returns(0), RuntimeError,
         "^Unable to cast Python instance of type <class 'int'>: persist returned int; it must return a "
         "ProviderDispatchReceiptPutResult$"),
        (lambda: Returns(None), TypeError,
         r"^Returns\.persist returned None \(NoneType\); it must return a ProviderDispatchReceiptPutResult$"),
        (Raises, KeyError, "journal offline"),
    ],
    ids=["super", "int", "None", "raises"],
)
def test_python_store_failures_reach_the_caller(make, error, message):
    with pytest.raises(error, match=message):
        bx.ProviderDispatchReceiptStore.persist(make(), cr.dispatch_receipt())


def test_a_subclass_must_call_the_base_init():
    with pytest.raises(TypeError, match=r"DurableProviderDispatchReceiptStore.__init__\(\) must be called"):
        ForgetsInit()


@pytest.mark.parametrize("kind", ["python", "sqlite"])
def test_the_engine_journals_from_its_own_thread(engine_made, kind, tmp_path):
    store = cr.DictReceiptStore() if kind == "python" else bx.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db"))
    receipt = cr.dispatch_receipt("engine-d1")
    outcome = cr.outcome_receipt(receipt)
    result = engine_made.journal_on_engine_thread(store, receipt, outcome)
    assert (result["persisted"], result["settled"]) == (Put.Stored, Settle.Stored)
    assert result["outcome"].id == outcome.id
    if kind == "python":
        assert result["state"] == State.Unavailable
        assert len(store.threads) == 3 and threading.get_ident() not in store.threads
        assert [type(r).__name__ for r in (store.receipts["engine-d1"], store.outcomes["engine-d1"])] == [
            "ProviderDispatchReceipt", "ProviderDispatchOutcomeReceipt"]
    else:
        assert result["state"] == State.Succeeded


def test_a_python_store_error_on_the_engine_thread_reaches_the_caller(engine_made):
    receipt = cr.dispatch_receipt()
    with pytest.raises(KeyError, match="journal offline"):
        engine_made.journal_on_engine_thread(Raises(), receipt, cr.outcome_receipt(receipt))
    with pytest.raises(RuntimeError, match="DurableProviderDispatchReceiptStore::settle"):
        engine_made.journal_on_engine_thread(PersistOnly(), receipt, cr.outcome_receipt(receipt))


def test_sqlite_journal_text_is_the_canonical_text(tmp_path):
    import sqlite3

    path = str(tmp_path / "receipts.db")
    store = bx.SQLiteProviderDispatchReceiptStore(path)
    receipt = cr.dispatch_receipt()
    store.persist(receipt)
    with sqlite3.connect(path) as database:
        (stored,) = database.execute("SELECT receipt FROM brindlax_dispatch_receipts").fetchone()
        assert json.loads(stored)["id"] == receipt.id
        database.execute("UPDATE brindlax_dispatch_receipts SET receipt = replace(receipt, 'gpt-test', 'gpt-evil')")
    with pytest.raises(RuntimeError, match="journal of dispatch 'd1' is damaged"):
        store.state("d1")

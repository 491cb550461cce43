"""Checkpoint stores written in Python: what the engine calls, and what it makes of the answers.

`CheckpointStore.method(store, ...)` is the engine's way in: the call goes through the engine
interface and, for a Python subclass, back out to the subclass's method.
"""

import pytest

from brindlax_engine import Checkpoint, CheckpointStore, InMemoryCheckpointStore, PendingWrite

REQUIRED_CALLS = {
    "save": lambda s: CheckpointStore.save(s, Checkpoint()),
    "load_latest": lambda s: CheckpointStore.load_latest(s, "t"),
    "load_by_id": lambda s: CheckpointStore.load_by_id(s, "c"),
    "list": lambda s: CheckpointStore.list(s, "t"),
    "delete_thread": lambda s: CheckpointStore.delete_thread(s, "t"),
}


def store_with(**methods):
    return type("Store", (CheckpointStore,), methods)()


def checkpoint(checkpoint_id, step=0):
    record = Checkpoint()
    record.id, record.thread_id, record.step = checkpoint_id, "t", step
    record.channel_values = {"n": step}
    return record


@pytest.mark.parametrize("name", list(REQUIRED_CALLS))
def test_a_missing_required_method_is_a_pure_virtual_error(name):
    message = f'Tried to call pure virtual function "CheckpointStore::{name}"'
    with pytest.raises(RuntimeError, match=message):
        REQUIRED_CALLS[name](store_with())


@pytest.mark.parametrize("name", list(REQUIRED_CALLS))
def test_the_bare_interface_stores_nothing(name):
    with pytest.raises(RuntimeError, match=f"CheckpointStore::{name} is not implemented by this store"):
        REQUIRED_CALLS[name](CheckpointStore())


@pytest.mark.parametrize("store", [CheckpointStore(), store_with()], ids=["bare", "subclass"])
def test_pending_writes_are_optional(store):
    assert CheckpointStore.put_writes(store, "t", "c", PendingWrite()) is None
    assert CheckpointStore.get_writes(store, "t", "c") == []
    assert CheckpointStore.clear_writes(store, "t", "c") is None


def test_a_subclass_without_save_refuses_save_called_on_it():
    with pytest.raises(RuntimeError, match='pure virtual function "CheckpointStore::save"'):
        store_with().save(Checkpoint())


def test_load_results_convert_or_fail_with_a_cast_error():
    assert CheckpointStore.load_latest(store_with(load_latest=lambda self, t: None), "t") is None
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'dict'>: "
                                           "load_latest returned dict; it must return a Checkpoint or None$"):
        CheckpointStore.load_latest(store_with(load_latest=lambda self, t: {"id": "x"}), "t")
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'list'>: "
                                           "list returned list; it must return a list of Checkpoint$"):
        CheckpointStore.list(store_with(list=lambda self, t, limit: [checkpoint("a"), "b"]), "t")
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'str'>: "
                                           "get_writes returned str; it must return a list of PendingWrite$"):
        CheckpointStore.get_writes(store_with(get_writes=lambda self, t, c: "ab"), "t", "c")
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'dict'>: "
                                           "load_latest_of_request returned dict; it must return a Checkpoint or "
                                           "None$"):  # fmt: skip
        CheckpointStore.load_latest_of_request(store_with(load_latest_of_request=lambda self, t, r: {}), "t", "r")


def history_naming(length, requests):
    """A thread's history, newest first, of `length` checkpoints; `requests` maps a checkpoint's
    place in it to the metadata member that names request "r"."""
    history = [checkpoint(f"c{place}", length - place) for place in range(length)]
    for place, key in requests.items():
        history[place].metadata = {key: "r"}
    return history


# Where the checkpoints that name the request lie in a history of 3,000 (0: the latest), and
# under which member; the lookup finds the newest of them, across the pages of the history that
# the default reads.
FOUND_IN_HISTORY = {
    "the latest": {0: "request_id"},
    "the last of the first page": {31: "request_id", 40: "request_id"},
    "the first of the second page": {32: "resume_request_id"},
    "deep down": {2999: "request_id"},
    "nowhere": {},
}


@pytest.mark.parametrize("case", FOUND_IN_HISTORY)
def test_without_its_own_lookup_a_store_has_its_history_read_for_a_request(case):
    history = history_naming(3000, FOUND_IN_HISTORY[case])
    store = store_with(list=lambda self, thread_id, limit: history[:limit])
    found = CheckpointStore.load_latest_of_request(store, "t", "r")
    places = sorted(FOUND_IN_HISTORY[case])
    assert (found.id if found else None) == (f"c{places[0]}" if places else None)


def test_returned_records_come_back_as_new_objects_and_stay_the_stores():
    kept = (checkpoint("a", 1), checkpoint("b", 2))
    store = store_with(list=lambda self, thread_id, limit: kept)
    history = CheckpointStore.list(store, "t")
    assert [(c.id, c.step, c.channel_values) for c in history] == [("a", 1, {"n": 1}), ("b", 2, {"n": 2})]
    assert history[0] is not kept[0]
    history[0].step = 99
    assert kept[0].step == 1


def test_arguments_arrive_positionally_as_copies():
    calls = []
    store = store_with(
        list=lambda self, thread_id, limit: calls.append(("list", thread_id, limit)) or [],
        put_writes=lambda self, thread_id, checkpoint_id, write: calls.append(("put", thread_id, checkpoint_id, write)),
        save=lambda self, record: calls.append(("save", record)),
    )
    original, write = checkpoint("a"), PendingWrite()
    CheckpointStore.list(store, b"thread", 7)
    CheckpointStore.put_writes(store, "t", "c", write)
    CheckpointStore.save(store, original)
    assert calls[0] == ("list", "thread", 7)
    assert calls[1][:3] == ("put", "t", "c") and calls[1][3] is not write
    assert calls[2][1] is not original and calls[2][1].id == "a"


@pytest.mark.parametrize(("answer", "expected"), [(None, False), (True, True), (0, False), (1, True), (2.5, True)])
def test_requires_managed_budget_takes_any_truth_value(answer, expected):
    store = store_with(requires_managed_budget=lambda self, thread_id: answer)
    assert CheckpointStore.requires_managed_budget(store, "t") is expected


def test_requires_managed_budget_refuses_other_answers_and_defaults_to_unsupported():
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'str'>: "
                                           "requires_managed_budget returned str; it must return a bool$"):
        CheckpointStore.requires_managed_budget(store_with(requires_managed_budget=lambda self, t: "yes"), "t")
    with pytest.raises(RuntimeError, match="does not support managed budgets"):
        CheckpointStore.requires_managed_budget(store_with(), "t")


def test_an_override_exception_comes_back_as_the_same_object():
    raised = KeyError("lost")

    def load_by_id(self, checkpoint_id):
        raise raised

    with pytest.raises(KeyError) as caught:
        CheckpointStore.load_by_id(store_with(load_by_id=load_by_id), "c")
    assert caught.value is raised


def test_a_non_callable_attribute_is_a_type_error():
    with pytest.raises(TypeError, match="Object of type 'int' is not an instance of 'function'"):
        CheckpointStore.delete_thread(store_with(delete_thread=3), "t")


def test_a_subclass_must_call_the_base_init():
    class Forgetful(CheckpointStore):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"CheckpointStore.__init__\(\) must be called when overriding __init__"):
        Forgetful()


def test_an_engine_store_subclass_keeps_the_engines_implementation():
    class Shadowing(InMemoryCheckpointStore):
        def save(self, record):
            raise AssertionError("the engine never calls this")

    store = Shadowing()
    CheckpointStore.save(store, checkpoint("a"))
    assert store.load_latest("t").id == "a"
    with pytest.raises(AssertionError):
        store.save(checkpoint("b"))


def test_a_run_keeps_a_python_store_that_is_replaced_while_it_runs():
    """The engine owns the Python object with the store: a run under way keeps reaching its
    methods after Python installed another store and dropped its own references."""
    import gc
    import threading

    import brindlax_engine as bx
    from fixtures.graphs import chain, definition, registry_of

    first_save, go_on = threading.Event(), threading.Event()
    saved = []

    class SlowStore(CheckpointStore):
        def save(self, checkpoint):
            saved.append(checkpoint.step)
            first_save.set()
            go_on.wait(10)

        def load_latest(self, thread_id):
            return None

        def load_by_id(self, checkpoint_id):
            return None

        def list(self, thread_id, limit=100):
            return []

        def delete_thread(self, thread_id):
            pass

    engine = bx.GraphEngine.compile(definition({"a": "a", "b": "b"}, chain("a", "b")), bx.NodeContext(),
                                    SlowStore(), registry_of(a=lambda input: None, b=lambda input: None))
    outcome = {}
    runner = threading.Thread(target=lambda: outcome.setdefault("result", engine.run(bx.RunConfig(thread_id="t"))))
    runner.start()
    assert first_save.wait(10)
    engine.set_checkpoint_store(InMemoryCheckpointStore())
    gc.collect()
    go_on.set()
    runner.join(10)
    assert outcome["result"].status == bx.RunStatus.Completed
    assert saved == [0, 1, 2]


def malformed_writes(pending):
    pending.writes = "not a list"


@pytest.mark.parametrize("metadata, change_write, message", [
    ({"tasks": [5]}, None, "malformed task or pending-write records"),
    ({"tasks": [{"name": "a"}]}, None, "malformed task or pending-write records"),
    ({"tasks": [{"node": "a"}]}, malformed_writes, "malformed task or pending-write records"),
    ({"interrupt": "x"}, None, "interrupt record that is not an object"),
], ids=["task not an object", "task without node", "pending writes not a list", "interrupt not an object"])
def test_a_malformed_checkpoint_from_a_python_store_is_refused_clearly(metadata, change_write, message):
    import brindlax_engine as bx
    from fixtures.graphs import chain, definition, registry_of

    stored = checkpoint("c1", step=1)
    stored.metadata = metadata
    pending = PendingWrite()
    pending.task_id, pending.node_name, pending.writes = "0", "a", []
    if change_write:
        change_write(pending)
    store = store_with(save=lambda self, c: None, load_latest=lambda self, t: stored,
                       load_by_id=lambda self, i: stored, list=lambda self, t, limit=100: [stored],
                       delete_thread=lambda self, t: None, get_writes=lambda self, t, c: [pending])
    engine = bx.GraphEngine.compile(definition({"a": "a"}, chain("a")), bx.NodeContext(), store,
                                    registry_of(a=lambda input: None))
    for resume in (lambda: engine.resume("t"), lambda: engine.resume_from(bx.RunConfig(thread_id="t"), "c1")):
        with pytest.raises(ValueError, match=message):
            resume()

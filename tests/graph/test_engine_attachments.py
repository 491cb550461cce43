"""Engine attachments: the long-term store a compiled engine hands its nodes at input.ctx.store,
and the tool execution controller whose policies its tool dispatch obeys."""

import gc
import re
import threading
import weakref

import pytest

import brindlax_engine as bx
from fixtures.graphs import chain, definition, registry_of
from fixtures.python_tools import DISPATCH_GRAPH, Meter, PoolTool, call
from fixtures.stores import DictStore

STORE_KINDS = {"memory": bx.InMemoryStore, "python": DictStore}


def engine_of(graph=None, registry=None):
    graph = graph or definition({"node": "noop"}, chain("node"))
    return bx.GraphEngine.compile(graph, bx.NodeContext(), None, registry or registry_of(noop=lambda input: []))


def seen_store_engine(seen):
    """An engine whose node records what input.ctx.store is."""
    return engine_of(registry=registry_of(noop=lambda input: seen.append(input.ctx.store) or []))


# --- set_store and get_store ---------------------------------------------------------------------


def test_a_fresh_engine_has_no_store():
    engine = engine_of()
    assert engine.get_store() is None
    assert not hasattr(engine, "_pystore")


@pytest.mark.parametrize("kind", STORE_KINDS)
def test_set_store_installs_the_very_object_and_none_removes_it(kind):
    engine, store = engine_of(), STORE_KINDS[kind]()
    engine.set_store(store)
    assert engine.get_store() is store
    assert engine._pystore is store
    engine.set_store(None)
    assert engine.get_store() is None
    assert engine._pystore is None


def test_the_last_store_set_wins():
    engine, first, second = engine_of(), bx.InMemoryStore(), DictStore()
    engine.set_store(first)
    engine.set_store(second)
    assert engine.get_store() is second


@pytest.mark.parametrize("refused", [42, "store", bx.InMemoryCheckpointStore()])
def test_set_store_refuses_anything_but_a_store_and_changes_nothing(refused):
    engine, store = engine_of(), bx.InMemoryStore()
    engine.set_store(store)
    refusal = (f"Unable to cast Python instance of type {type(refused)!r}: "
               f"store is {type(refused).__name__}; it must be a Store or None")
    with pytest.raises(RuntimeError, match=f"^{re.escape(refusal)}$"):
        engine.set_store(refused)
    assert engine.get_store() is store
    assert engine._pystore is store


def test_set_store_on_an_object_that_is_no_engine_raises():
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'object'>: "
                                           "self is object; it must be a GraphEngine$"):
        bx.GraphEngine.set_store(object(), bx.InMemoryStore())


def test_the_engine_keeps_a_python_store_alive_while_it_is_installed():
    engine = engine_of()
    store = DictStore()
    alive = weakref.ref(store)
    engine.set_store(store)
    del store
    gc.collect()
    assert alive() is not None
    engine.get_store().put(["k"], "k", 1)
    assert bx.Store.get(alive(), ["k"], "k").value == 1
    engine.set_store(None)
    gc.collect()
    assert alive() is None


def test_get_store_of_an_engine_store_returns_a_new_wrapper_of_its_class_after_the_original_goes():
    engine = engine_of()
    engine.set_store(bx.InMemoryStore())
    del engine._pystore  # nothing on the Python side holds the store now; the engine still does
    gc.collect()
    store = engine.get_store()
    assert type(store) is bx.InMemoryStore
    store.put(["k"], "k", 1)
    assert len(engine.get_store()) == 1


# --- the store in runs ---------------------------------------------------------------------------


def test_nodes_see_no_store_when_none_is_installed():
    seen = []
    seen_store_engine(seen).run(bx.RunConfig())
    assert seen == [None]


@pytest.mark.parametrize("kind", STORE_KINDS)
def test_nodes_see_the_installed_store_in_runs_and_resumes(kind):
    seen = []
    engine, store = seen_store_engine(seen), STORE_KINDS[kind]()
    engine.set_checkpoint_store(bx.InMemoryCheckpointStore())
    engine.set_store(store)
    engine.run(bx.RunConfig(thread_id="t"))
    engine.update_state("t", {}, bx.START_NODE)  # work pending again: the node runs on resume
    engine.resume("t")
    assert seen == [store, store]


def test_a_store_replaced_between_runs_reaches_the_next_run():
    seen = []
    engine, first, second = seen_store_engine(seen), bx.InMemoryStore(), bx.InMemoryStore()
    engine.set_store(first)
    engine.run(bx.RunConfig())
    engine.set_store(second)
    engine.run(bx.RunConfig())
    engine.set_store(None)
    engine.run(bx.RunConfig())
    assert seen == [first, second, None]


def remembering_engine():
    """"remember" counts the visits of the user named by its input under ["users", user];
    "recall" writes everything the store knows about that user to "known"."""

    def remember(input):
        store, ns = input.ctx.store, ["users", input.state.get("user")]
        visits = store.get(ns, "visits")
        store.put(ns, "visits", (visits.value if visits else 0) + 1)
        store.put(ns, f"thread:{input.ctx.thread_id}", True)
        return []

    def recall(input):
        found = input.ctx.store.search(["users", input.state.get("user")])
        return [bx.ChannelWrite("known", {i.key: i.value for i in found})]

    graph = definition({"remember": "remember", "recall": "recall"}, chain("remember", "recall"),
                       {"user": None, "known": None})
    return engine_of(graph, registry_of(remember=remember, recall=recall))


@pytest.mark.parametrize("kind", STORE_KINDS)
def test_a_node_reads_and_writes_the_store_across_threads(kind):
    engine, store = remembering_engine(), STORE_KINDS[kind]()
    engine.set_store(store)
    first = engine.run(bx.RunConfig(thread_id="monday", input={"user": "ann"}))
    assert first.output["known"] == {"visits": 1, "thread:monday": True}
    second = engine.run(bx.RunConfig(thread_id="tuesday", input={"user": "ann"}))
    assert second.output["known"] == {"visits": 2, "thread:monday": True, "thread:tuesday": True}
    other = engine.run(bx.RunConfig(thread_id="tuesday", input={"user": "bo"}))
    assert other.output["known"] == {"visits": 1, "thread:tuesday": True}
    assert bx.Store.get(store, ["users", "ann"], "visits").value == 2
    assert bx.Store.list_namespaces(store, ["users"]) == [["users", "ann"], ["users", "bo"]]


@pytest.mark.parametrize("kind", STORE_KINDS)
def test_parallel_nodes_on_worker_threads_share_one_store(kind):
    def fan_out(input):
        return [bx.Send("note", {"n": n}) for n in range(16)]

    def note(input):
        input.ctx.store.put(["notes"], str(input.state.get("n")), input.state.get("n"))
        return []

    graph = definition({"fan": "fan", "note": "note"}, [(bx.START_NODE, "fan")], {"n": None})
    engine = engine_of(graph, registry_of(fan=fan_out, note=note))
    engine.set_worker_count(4)
    store = STORE_KINDS[kind]()
    engine.set_store(store)
    engine.run(bx.RunConfig())
    assert sorted(i.value for i in bx.Store.search(store, ["notes"])) == list(range(16))


def test_a_python_store_error_inside_a_node_fails_the_node_with_that_error():
    class ReadOnly(DictStore):
        def put(self, ns, key, value):
            raise PermissionError("this store is read-only")

    engine = remembering_engine()
    engine.set_store(ReadOnly())
    with pytest.raises(PermissionError, match="read-only") as caught:
        engine.run(bx.RunConfig(input={"user": "ann"}))
    assert caught.value.node_name == "remember"


def test_the_store_read_in_a_node_stays_usable_after_the_node_returns():
    seen = []
    engine, store = seen_store_engine(seen), bx.InMemoryStore()
    engine.set_store(store)
    engine.run(bx.RunConfig())
    engine.set_store(None)
    del store
    seen[0].put(["later"], "k", "v")
    assert seen[0].get(["later"], "k").value == "v"


# --- the tool execution controller ---------------------------------------------------------------


def dispatching_engine(tools, controller=None):
    ctx = bx.NodeContext()
    ctx._pytools = tools
    engine = bx.GraphEngine.compile(DISPATCH_GRAPH, ctx)
    if controller is not None:
        engine.set_tool_execution_controller(controller)
    return engine


def ask_for(*calls):
    return bx.RunConfig(input={"messages": [{"role": "assistant", "content": "", "tool_calls": list(calls)}]})


def four_searches():
    return ask_for(*(call("search", f'{{"n": {n}}}', f"call-{n}") for n in range(4)))


def search_tool(meter=None):
    """A search tool on the tool pool, slow enough for parallel calls to overlap."""
    return PoolTool("search", sleep_s=0.05, meter=meter)


def policy(concurrency, capacity=1):
    made = bx.ToolExecutionPolicy()
    made.concurrency, made.capacity = concurrency, capacity
    return made


def controller_for(**policies):
    registry = bx.ToolExecutionPolicyRegistry()
    for name, made in policies.items():
        registry.upsert(name, made)
    return bx.ToolExecutionController(registry)


@pytest.mark.parametrize(
    "controller, peak",
    [
        (None, 1),
        (lambda: controller_for(search=policy(bx.ToolConcurrency.Reentrant)), 4),
        (lambda: controller_for(search=policy(bx.ToolConcurrency.Capacity, 2)), 2),
        (lambda: controller_for(other=policy(bx.ToolConcurrency.Reentrant)), 1),
    ],
    ids=["process-default", "reentrant", "capacity-2", "policy-of-another-tool"],
)
def test_parallel_calls_of_one_tool_run_as_its_policy_allows(controller, peak):
    tool = search_tool()
    engine = dispatching_engine([tool], controller and controller())
    answers = engine.run(four_searches()).output["messages"][1:]
    assert [m["tool_status"] for m in answers] == ["succeeded"] * 4
    assert (tool.meter.peak, len(tool.calls)) == (peak, 4)


def test_none_restores_the_process_default_policy():
    tool = search_tool()
    engine = dispatching_engine([tool], controller_for(search=policy(bx.ToolConcurrency.Reentrant)))
    engine.set_tool_execution_controller(None)
    engine.run(four_searches())
    assert tool.meter.peak == 1


def test_a_policy_changed_in_the_registry_holds_for_the_next_run():
    registry = bx.ToolExecutionPolicyRegistry()
    tool = search_tool()
    engine = dispatching_engine([tool], bx.ToolExecutionController(registry))
    engine.run(four_searches())
    assert tool.meter.peak == 1
    registry.upsert("search", policy(bx.ToolConcurrency.Reentrant))
    tool.meter.peak = 0
    engine.run(four_searches())
    assert tool.meter.peak == 4


def test_engines_whose_controllers_share_a_registry_share_its_limits():
    registry = bx.ToolExecutionPolicyRegistry()
    registry.upsert("search", policy(bx.ToolConcurrency.Capacity, 2))
    meter = Meter()
    engines = [dispatching_engine([search_tool(meter)], bx.ToolExecutionController(registry)) for _ in range(2)]
    runs = [threading.Thread(target=engine.run, args=(four_searches(),)) for engine in engines]
    for thread in runs:
        thread.start()
    for thread in runs:
        thread.join()
    assert meter.peak == 2


def test_a_call_the_policy_refuses_is_answered_without_running():
    tool = search_tool()
    engine = dispatching_engine([tool], controller_for(search=policy(bx.ToolConcurrency.ExternalLimited, 1)))
    answers = engine.run(four_searches()).output["messages"][1:]
    refused = [m for m in answers if m["tool_status"] == "failed"]
    assert len(refused) == 3 and len(tool.calls) == 1
    assert all('Tool "search" was refused' in m["content"] and m["tool_retryable"] for m in refused)


@pytest.mark.parametrize("refused", [42, bx.ToolExecutionPolicyRegistry(), "controller"])
def test_set_tool_execution_controller_takes_only_a_controller_or_none(refused):
    with pytest.raises(TypeError):
        engine_of().set_tool_execution_controller(refused)


def test_the_engine_holds_the_controller_without_the_python_object():
    registry = bx.ToolExecutionPolicyRegistry()
    registry.upsert("search", policy(bx.ToolConcurrency.Reentrant))
    tool = search_tool()
    engine = dispatching_engine([tool], bx.ToolExecutionController(registry))
    gc.collect()
    engine.run(four_searches())
    assert tool.meter.peak == 4

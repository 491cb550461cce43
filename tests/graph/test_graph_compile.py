"""GraphEngine.compile and the engine settings: what a definition compiles into, what compile
refuses, what a compiled engine keeps alive, and what a caller sets before its runs."""

import pytest

import brindlax_engine as bx
from fixtures.graphs import START, FunctionNode, chain, definition, documented_example, registry_of


def one_node(**node):
    return definition({"a": {"type": "noop", **node}}, chain("a"), {"out": None})


@pytest.fixture
def noop():
    return registry_of(noop=lambda input: None)


@pytest.fixture
def engine(noop):
    return bx.GraphEngine.compile(one_node(), bx.NodeContext(), registry=noop)


# ---- compile ----

def test_the_documented_example_compiles():
    made = []

    def factory(name, config, ctx):
        made.append((name, config))
        return FunctionNode(name, lambda input: None)

    registry = bx.GraphRegistry()
    for node_type in ("intent_classifier", "llm_call", "bug_splitter", "code_search", "log_search"):
        registry.register_type(node_type, factory)
    example = documented_example()
    engine = bx.GraphEngine.compile(example, bx.NodeContext(), registry=registry)
    assert engine.name == "support_triage"
    assert sorted(made) == sorted((name, node.get("config", {})) for name, node in example["nodes"].items())


BAD_DEFINITIONS = {
    "not an object": ([], ["E3 (definition)"]),
    "unknown node type": (definition({"a": "teleport"}, chain("a")), ["E5 nodes.a.type"]),
    "every error is listed": (
        definition({"a": "noop"}, [(START, "a"), ("a", "b")], {"c": {"reducer": "median"}}),
        ["E6 channels.c.reducer", "E8 edges[1].to"],
    ),
}


@pytest.mark.parametrize("bad, findings", BAD_DEFINITIONS.values(), ids=BAD_DEFINITIONS.keys())
def test_a_definition_with_errors_is_refused_with_every_error(noop, bad, findings):
    with pytest.raises(RuntimeError, match="^The graph definition has errors:") as raised:
        bx.GraphEngine.compile(bad, bx.NodeContext(), registry=noop)
    assert [line.split(":")[0] for line in str(raised.value).splitlines()[1:]] == [
        f"  error {finding}" for finding in findings
    ]


ARGUMENT_ERRORS = {
    "ctx None": (TypeError, "incompatible function arguments", {"ctx": None}),
    "ctx of another type": (RuntimeError, "^Unable to cast Python instance of type <class 'int'>: "
                                          "ctx is int; it must be a NodeContext$", {"ctx": 42}),
    "store of another type": (RuntimeError, "^Unable to cast Python instance of type <class 'str'>: "
                                            "store is str; it must be a CheckpointStore or None$", {"store": "x"}),
    "registry of another type": (TypeError, "incompatible function arguments", {"registry": {}}),
}


@pytest.mark.parametrize("error, message, arguments", ARGUMENT_ERRORS.values(), ids=ARGUMENT_ERRORS.keys())
def test_compile_refuses_arguments_of_the_wrong_type(error, message, arguments):
    with pytest.raises(error, match=message):
        bx.GraphEngine.compile(**{"definition": one_node(), "ctx": bx.NodeContext(), **arguments})


def test_an_engine_is_made_only_by_compile():
    with pytest.raises(TypeError, match="GraphEngine: No constructor defined!$"):
        bx.GraphEngine()


def test_the_engine_keeps_its_context_and_store_alive(noop):
    ctx, store = bx.NodeContext(), bx.InMemoryCheckpointStore()
    engine = bx.GraphEngine.compile(one_node(), ctx, store, noop)
    assert engine._pycontext is ctx and engine._pycheckpointstore is store
    without = bx.GraphEngine.compile(one_node(), ctx, registry=noop)
    assert without._pycheckpointstore is None
    engine.note = "engines take attributes"
    assert engine.note == "engines take attributes"


def test_compile_works_on_a_copy_of_the_context(noop):
    seen = []
    registry = bx.GraphRegistry()
    registry.register_type("noop", lambda name, config, ctx: seen.append(ctx) or FunctionNode(name, lambda i: None))
    ctx = bx.NodeContext(model="first", instructions="be brief", extra_config={"k": [1]})
    bx.GraphEngine.compile(one_node(), ctx, registry=registry)
    ctx.model = "changed after compile"
    assert (seen[0].model, seen[0].instructions, seen[0].extra_config) == ("first", "be brief", {"k": [1]})
    assert seen[0] is not ctx


def test_pytools_follow_the_contexts_tools(engine_made):
    tools = []
    registry = bx.GraphRegistry()
    registry.register_type("noop", lambda name, config, ctx: tools.append(engine_made.tool_names(ctx)) or FunctionNode(name, None))
    ctx = bx.NodeContext(tools=[engine_made.native_tool("from_constructor")])
    bx.GraphEngine.compile(one_node(), ctx, registry=registry)
    ctx._pytools = [engine_made.native_tool("from_pytools")]
    bx.GraphEngine.compile(one_node(), ctx, registry=registry)
    ctx._pytools = []
    bx.GraphEngine.compile(one_node(), ctx, registry=registry)
    assert tools == [["from_constructor"], ["from_constructor", "from_pytools"], ["from_constructor"]]


def failing_tools():
    yield from ()
    raise LookupError("no tools today")


PYTOOLS_ERRORS = {
    "not iterable": (42, TypeError, "'int' object is not iterable"),
    "an iterator that raises": (failing_tools(), LookupError, "no tools today"),
}


@pytest.mark.parametrize("pytools, error, message", PYTOOLS_ERRORS.values(), ids=PYTOOLS_ERRORS.keys())
def test_pytools_that_cannot_be_wrapped_are_refused(noop, pytools, error, message):
    ctx = bx.NodeContext()
    ctx._pytools = pytools
    with pytest.raises(error, match=message):
        bx.GraphEngine.compile(one_node(), ctx, registry=noop)


# ---- settings ----

def test_name_is_the_graphs_and_read_only(noop, engine):
    assert engine.name == "graph"
    named = one_node()
    named["name"] = "triage"
    assert bx.GraphEngine.compile(named, bx.NodeContext(), registry=noop).name == "triage"
    with pytest.raises(AttributeError):
        engine.name = "other"


@pytest.mark.parametrize("count", [0, 1, 3])
def test_worker_counts(engine, count):
    engine.set_worker_count(count)
    assert engine.run(bx.RunConfig()).execution_trace == ["a"]


@pytest.mark.parametrize("count", [-1, 2.0, "2"])
def test_worker_count_must_be_a_non_negative_int(engine, count):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.set_worker_count(count)


def test_worker_count_auto(engine):
    engine.set_worker_count_auto()
    assert engine.run(bx.RunConfig()).execution_trace == ["a"]


def test_node_cache_stats_start_empty(engine):
    stats = engine.node_cache_stats()
    assert list(stats.items()) == [("size", 0), ("hits", 0), ("misses", 0), ("evictions", 0), ("max_entries", 0)]
    engine.set_node_cache_max_entries(10)
    assert engine.node_cache_stats()["max_entries"] == 10
    with pytest.raises(TypeError):
        engine.set_node_cache_max_entries(-1)


def counting_engine(calls):
    def count(input):
        calls.append(input.state.get("x"))
        return [bx.ChannelWrite("out", input.state.get("x"))]

    return bx.GraphEngine.compile(
        definition({"a": "count"}, chain("a"), {"x": None, "out": None}), bx.NodeContext(), registry=registry_of(count=count)
    )


@pytest.mark.parametrize(
    "scope, calls_for_two_runs",
    [(bx.CacheScope.Execution, [1, 1]), (bx.CacheScope.Reusable, [1])],
    ids=["execution-local entries go with their run", "reusable entries serve later runs"],
)
def test_cached_nodes_replay_results_within_their_scope(scope, calls_for_two_runs):
    calls = []
    engine = counting_engine(calls)
    engine.set_node_cache_enabled("a", True, scope)
    for _ in range(2):
        assert engine.run(bx.RunConfig(input={"x": 1})).output["out"] == 1
    assert calls == calls_for_two_runs
    assert engine.node_cache_stats()["hits"] == 2 - len(calls_for_two_runs)


def test_node_cache_can_be_turned_off_and_cleared():
    calls = []
    engine = counting_engine(calls)
    engine.set_node_cache_enabled("a", True, scope=bx.CacheScope.Reusable)
    engine.run(bx.RunConfig(input={"x": 1}))
    assert engine.node_cache_stats()["size"] == 1
    engine.clear_node_cache()
    assert engine.node_cache_stats()["size"] == 0
    engine.set_node_cache_enabled("a", False)
    engine.run(bx.RunConfig(input={"x": 1}))
    engine.run(bx.RunConfig(input={"x": 1}))
    assert calls == [1, 1, 1]


def test_cache_settings_name_nodes_of_the_graph(engine):
    with pytest.raises(ValueError, match="the graph has no node 'missing'"):
        engine.set_node_cache_enabled("missing", True)
    with pytest.raises(TypeError):
        engine.set_node_cache_enabled("a", True, 1)


def flaky_engine(failures):
    def flaky(input):
        if failures:
            raise failures.pop(0)

    return bx.GraphEngine.compile(definition({"a": "flaky"}, chain("a")), bx.NodeContext(), registry=registry_of(flaky=flaky))


def no_wait(retries):
    policy = bx.RetryPolicy()
    policy.max_retries = retries
    policy.initial_delay_ms = 0
    return policy


@pytest.mark.parametrize("install", ["set_retry_policy", "set_node_retry_policy"])
def test_retry_policies_set_after_compile_are_used(install):
    failures = [ValueError("first"), ValueError("second")]
    engine = flaky_engine(failures)
    args = (no_wait(2),) if install == "set_retry_policy" else ("a", no_wait(2))
    getattr(engine, install)(*args)
    assert engine.run(bx.RunConfig()).execution_trace == ["a"]
    assert failures == []


def test_a_node_policy_wins_over_the_default():
    engine = flaky_engine([ValueError("first"), ValueError("second")])
    engine.set_retry_policy(no_wait(5))
    engine.set_node_retry_policy("a", no_wait(1))
    with pytest.raises(ValueError, match="second") as raised:
        engine.run(bx.RunConfig())
    assert raised.value.attempts == 2


@pytest.mark.parametrize("call", [lambda e: e.set_retry_policy(None), lambda e: e.set_node_retry_policy("a", None)])
def test_a_retry_policy_is_required(engine, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(engine)


def test_set_checkpoint_store_replaces_the_store_and_its_keep_alive(engine):
    store = bx.InMemoryCheckpointStore()
    engine.set_checkpoint_store(store)
    assert engine._pycheckpointstore is store
    engine.run(bx.RunConfig(thread_id="t"))
    assert len(store.list("t")) == 2  # after the input, after the step
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'int'>: "
                                           "store is int; it must be a CheckpointStore or None$"):
        engine.set_checkpoint_store(42)
    assert engine._pycheckpointstore is store
    engine.set_checkpoint_store(None)
    assert engine._pycheckpointstore is None
    engine.run(bx.RunConfig(thread_id="t"))
    assert len(store.list("t")) == 2


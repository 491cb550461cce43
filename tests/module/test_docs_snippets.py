"""The code blocks of docs/: every Python block runs as it stands or, when it says what it assumes,
with that given by the test named after it (docs/internals/docs-tests.md)."""

import pytest

import brindlax_engine as bx
from fixtures.docs_examples import DOCS, EXAMPLES, MARKER, chains, code_blocks, pages, python_blocks, run_example
from fixtures.governed import journal
from fixtures.graphs import AGENT_LOOP, documented_example
from fixtures.model_server import ModelServer, ScriptedReply, ScriptedToolCall
from fixtures.provider_requests import user_message
from fixtures.python_tools import DISPATCH_GRAPH, Tool, call

PYTHON_BLOCKS = [block for page in pages() for block in python_blocks(page)]
RUNNABLE_CHAINS = [chain for page in pages() for chain in chains(page) if chain[0].marker != "assumes"]


def where(block_or_chain):
    block = block_or_chain[0] if isinstance(block_or_chain, list) else block_or_chain
    return f"{block.page}:{block.line}"


@pytest.mark.parametrize("block", PYTHON_BLOCKS, ids=where)
def test_every_python_block_compiles(block):
    block.compiled()


@pytest.mark.parametrize("chain", RUNNABLE_CHAINS, ids=where)
def test_python_blocks_run_as_they_stand(chain, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {}
    for block in chain:
        exec(block.compiled(), namespace)


@pytest.mark.parametrize("page", pages())
def test_markers_name_what_they_mark(page):
    lines = (DOCS / page).read_text().splitlines()
    marked = {block.line - 1 for block in code_blocks(page) if block.marker}
    comments_above_fences = [number for number, line in enumerate(lines, 1)
                             if line.startswith("<!--") and number < len(lines) and lines[number].startswith("```")]
    assert all(MARKER.match(lines[number - 1]) for number in comments_above_fences), "a misspelt marker"
    for block in code_blocks(page):
        if block.marker:
            assert block.language == "python", f"{page}:{block.line}: only Python blocks take a marker"
        if block.marker == "assumes":
            assert block.assumes, f"{page}:{block.line}: say what the block assumes"
    assert marked <= set(comments_above_fences)
    first = python_blocks(page)[:1]
    assert all(block.marker != "continues" for block in first), f"{page}: the first block continues nothing"

@pytest.fixture
def model_server():
    with ModelServer() as server:
        yield server


@pytest.fixture
def provider(model_server):
    return bx.SchemaProvider(bx.load_provider_descriptor(model_server.descriptor_source()))


def test_store_tour_leaves_the_store_empty():
    names = run_example("long-term-store.md", "store = InMemoryStore()")
    assert len(names["store"]) == 0


def test_store_in_a_graph_counts_visits_across_threads():
    class Remember(bx.GraphNode):  # runs the example's node body
        def __init__(self, name):
            self.name = name

        def get_name(self):
            return self.name

        def run(self, input):
            return names["remember"](input)

    registry = bx.GraphRegistry()
    registry.register_type("remember", lambda name, config, ctx: Remember(name))
    graph = {"channels": {"user": {}}, "nodes": {"visit": {"type": "remember"}},
             "edges": [{"from": "__start__", "to": "visit"}, {"from": "visit", "to": "__end__"}]}
    engine = bx.GraphEngine.compile(graph, bx.NodeContext(), bx.InMemoryCheckpointStore(), registry)
    names = run_example("long-term-store.md", "def remember(input)", engine=engine,
                        InMemoryStore=bx.InMemoryStore)
    for thread_id in ("first", "second"):
        engine.run(bx.RunConfig(thread_id=thread_id, input={"user": "u1"}))
    assert engine.get_store().get(["users", "u1"], "visits").value == 2


def test_tool_gate_asks_then_runs_the_tool_with_rewritten_arguments():
    delete_repo = Tool("delete_repo", answer=lambda arguments: "deleted")
    ctx = bx.NodeContext()
    ctx._pytools = [delete_repo]
    engine = bx.GraphEngine.compile(DISPATCH_GRAPH, ctx, bx.InMemoryCheckpointStore())
    asks = {"role": "assistant", "content": "", "tool_calls": [call("delete_repo", '{"repo": "web"}')]}
    config = bx.RunConfig(thread_id="gate", input={"messages": [asks]})

    names = run_example("tool-gate.md", "def gate(call, gctx)", engine=engine, config=config)

    assert names["result"].interrupt_value["value"] == {"repo": '{"repo": "web"}'}
    assert [arguments for arguments, _ in delete_repo.calls] == [{"repo": "web", "tenant": "acme"}]


def test_tool_policy_example_installs_a_capacity_controller():
    engine = bx.GraphEngine.compile(DISPATCH_GRAPH, bx.NodeContext())
    names = run_example("tool-policies.md", "ToolConcurrency.Capacity", engine=engine)
    policy = names["registry"].resolve("search")
    assert (policy.concurrency, policy.capacity) == (bx.ToolConcurrency.Capacity, 4)


def test_reentrant_tool_example_lets_one_tools_calls_overlap():
    engine = bx.GraphEngine.compile(DISPATCH_GRAPH, bx.NodeContext())
    names = run_example("runs.md", "ToolConcurrency.Reentrant", engine=engine)
    assert names["controller"].policies.resolve("search").concurrency == bx.ToolConcurrency.Reentrant


def test_routing_provider_prepares_with_the_provider_it_picks(model_server, provider):
    model_server.enqueue(ScriptedReply(text="from the fast one"))
    names = run_example("providers.md", "class Routing(bx.Provider)")
    routing = names["Routing"](provider, provider)
    outcome = routing.invoke(bx.make_provider_request(routing, "loopback-model", [user_message("hi")]))
    assert outcome.text == "from the fast one"


def test_tracing_example_nests_the_call_under_the_turn(model_server, provider, capsys):
    model_server.enqueue(ScriptedReply(text="Not today."))
    names = run_example("providers.md", "bx.OpenInferenceProvider(provider, tracer)", provider=provider)
    assert names["outcome"].text == "Not today."
    assert capsys.readouterr().out == "gpt-4o-mini Not today.\n"


def test_tracing_example_nests_an_awaitable_runs_call_under_the_turn(model_server, provider):
    model_server.enqueue(ScriptedReply(text="Not today."), ScriptedReply(text="Hello."))
    names = run_example("providers.md", "bx.OpenInferenceProvider(provider, tracer)", provider=provider)
    run_example("providers.md", "await engine.run_async", **names)  # asserts where the span sits


def test_schema_provider_tour_calls_the_endpoint(model_server):
    model_server.enqueue(ScriptedReply(text="hello"))
    names = run_example("schema-provider.md", "bx.SchemaProvider(descriptor, options)",
                        source=model_server.descriptor_source(), key="key", messages=[user_message("hi")],
                        tools=[])
    assert names["outcome"].text == "hello"


def test_agent_loop_example_runs_the_tools_the_model_asks_for(model_server, provider):
    asks_for_both = [ScriptedToolCall("c1", "weather"), ScriptedToolCall("c2", "search")]
    model_server.enqueue(ScriptedReply(tool_calls=asks_for_both), ScriptedReply(text="Rain."))
    weather, search = Tool("weather", answer=lambda arguments: "rain"), Tool("search")
    names = run_example("graph-format.md", "ctx._pytools", provider=provider, definition=AGENT_LOOP,
                        Weather=lambda: weather, Search=lambda: search)
    assert names["result"].output["messages"][-1]["content"] == "Rain."
    assert len(weather.calls) == len(search.calls) == 1


def test_hooks_example_stops_the_tool_before_it_runs(model_server, provider, capsys):
    model_server.enqueue(ScriptedReply(tool_calls=[ScriptedToolCall("c1", "delete_files", '{"path": "/"}')]))
    delete_files = Tool("delete_files")
    names = run_example("hooks.md", "bx.create_hook_runtime(", provider=provider, delete_files=delete_files)
    assert delete_files.calls == []
    assert names["audit_log"] == [("provider.response", "completed")]
    assert capsys.readouterr().out.startswith(
        'BeforeToolExecution hook "no-deletes" (target "refuse") blocked the run after 1 attempt: '
        "PermissionError: delete_files needs a human\n")


def test_hooks_canonical_text_is_the_one_shown(capsys):
    block = run_example("hooks.md", "serialize_canonical()")
    shown = (DOCS / "hooks.md").read_text().split("print(text)\n# ", 1)[1].split("\n", 1)[0]
    assert capsys.readouterr().out == shown + "\n" == block["text"] + "\n"


def test_native_archive_tour_saves_and_loads_a_reply(model_server, provider, tmp_path):
    outcome = provider.invoke(bx.make_provider_request(provider, "loopback-model", [user_message("hi")]))
    names = run_example("native-archive.md", "NativeArchive.provision", source=model_server.descriptor_source(),
                        directory=str(tmp_path / "history"), key_file=str(tmp_path / "history.key"),
                        outcome=outcome)
    assert [message.wire_output for message in names["messages"]] == [outcome.messages[0].wire_output]


def test_artifact_example_runs_a_long_running_request(engine_made, capsys):
    run_example("provider-model.md", "provider.execute(request)", provider=engine_made.artifact_provider("demo"),
                token=bx.CancelToken())
    assert capsys.readouterr().out == "['memory://render']\n"


def test_context_tour_keeps_history_and_derived_context(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    names = run_example("context.md", 'store = bx.SQLiteContextStore("context.db")')
    reopened = bx.SQLiteContextStore(str(tmp_path / "context.db"))
    assert reopened.history_head(names["feed"]).record_id == names["first"].id
    assert reopened.get_artifact("alice", names["artifact"].id).content == "The customer reports a late order."


def test_governed_turn_tour_journals_and_records_the_turn(model_server, provider, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    model_server.enqueue(ScriptedReply(text="It ships today."))
    engine = bx.GraphEngine.compile(AGENT_LOOP, bx.NodeContext())
    names = run_example("context.md", "bx.StrictRuntimeProfile(", provider=provider, engine=engine)
    assert capsys.readouterr().out == "provider.response completed\nIt ships today.\n2\n"
    [(_, settled)] = journal(tmp_path)
    assert settled.state == bx.ProviderDispatchState.Succeeded
    assert names["profile"].interposition.active


def test_getting_started_builds_the_agent_it_promises(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(EXAMPLES))
    names = run_example("getting-started.md", "LoopbackModel(answer)")
    printed = capsys.readouterr().out
    shown = [line.removeprefix("# ") for block in python_blocks("getting-started.md")
             for line in block.code.splitlines() if line.startswith("# ")]
    assert all(line in printed for line in shown), printed
    assert names["later"].get_state("ticket-1")["channels"]["approved"]["value"] is True
    assert names["result"].interrupted
    assert [body["messages"][-1]["role"] for body in names["model"].requests] == ["user", "user", "tool", "user", "tool"]


def test_complete_example_runs_with_the_applications_own_nodes(model_server, provider, capsys):
    choose_bug = ScriptedToolCall("c1", "choose_intent", '{"intent": "bug"}')
    model_server.enqueue(ScriptedReply(tool_calls=[choose_bug]), ScriptedReply(text="Export crashes in export.py."))
    names = run_example("graph-format.md", "bx.Send(\"search\"", definition=documented_example(), provider=provider)
    assert capsys.readouterr().out == "['classify', 'split', 'logs', 'search', 'search', 'report']\n"
    assert sorted(names["result"].output["findings"]) == [
        "export.py: no match", "formats.py: no match", "logs: export crashed at 10:02"]


def test_program_host_tour_runs_waits_and_resumes(model_server, provider):
    names = run_example("programs.md", "bx.LocalProgramHost(snapshot", provider=provider)
    assert names["result"].status == bx.ProgramTerminalStatus.Completed
    assert names["result"].output["approved"] is True
    for handle in (names["started"], names["handle"]):
        assert handle.wait().status == bx.ProgramTerminalStatus.Interrupted


def test_registry_tour_builds_a_snapshot_of_registered_executables():
    bx.NodeFactory.register_type("classify", lambda name, config, ctx: None)
    names = run_example("programs.md", '.add_registered_node("classify"')
    assert names["snapshot"].fingerprint.startswith("sha256:")

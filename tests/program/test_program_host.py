"""LocalProgramHost: from JavaScript source to a result, on the graph engine, with Python node
types and the built-in llm_call against the loopback model server."""

import threading

import pytest

import brindlax_engine as bx
from fixtures.model_server import ModelServer, ScriptedReply, Usage
from fixtures.native_archive import descriptor as archive_descriptor
from fixtures.programs import admitted, budget, javascript

Status = bx.ProgramTerminalStatus

PIPELINE = """
const main = program.graph("main");
main.channel("greeting");
main.channel("out");
main.node("greet", {type: "host_test_echo", config: {channel: "greeting", value: "hello"}});
main.node("sign", {type: "host_test_echo", config: {channel: "out", value: "signed"}});
main.edge(START, "greet").edge("greet", "sign").edge("sign", END);
program.entry(main, {output: "out"});
"""



def test_javascript_source_compiles_admits_activates_and_runs(host):
    source = javascript("pipeline.js", PIPELINE)
    bundle = host.compile(source, bx.ProgramRunBudget())
    version = host.admit(bundle)
    assert (version.bundle_id, version.owner_scope) == (bundle.id, "team-a")
    assert host.activate(version, 0) == bx.ProgramActivationResult.Activated

    result = host.run(version, {}, bx.ProgramRunBudget())

    assert result.status == Status.Completed
    assert result.output == "signed"
    assert result.execution_trace == ["main/greet", "main/sign"]
    assert (result.program_version_id, result.bundle_id) == (version.id, bundle.id)
    assert (result.attempt, result.operation_id) == (1, result.run_id)
    assert result.interrupt is None and result.failure is None
    assert (result.usage.program_operations, result.usage.core_steps) == (2, 2)
    checkpoint = result.checkpoint
    assert (checkpoint.core_name, checkpoint.core_thread_id) == ("main", f"{result.run_id}/main")
    assert checkpoint.checkpoint_id and checkpoint.core_generation_id.startswith("sha256:")
    # The result is a sealed record like any other.
    assert bx.ProgramResult.parse(result.serialize_canonical()).id == result.id


def test_start_active_runs_the_active_version(host):
    version = admitted(host, PIPELINE)
    host.activate(version, 0)
    activation, handle = host.start_active({}, bx.ProgramRunBudget())
    assert activation.active_version_id == version.id == handle.program_version_id
    result = handle.wait()
    assert (result.status, result.output, result.run_id) == (Status.Completed, "signed", handle.run_id)
    _, another = host.start_active({}, bx.ProgramRunBudget())
    assert another.run_id != handle.run_id


def test_start_active_without_an_activation_is_refused(host):
    with pytest.raises(ValueError, match="has no active program version"):
        host.start_active({}, bx.ProgramRunBudget())


def test_a_program_without_output_returns_every_channel(host):
    version = admitted(host, PIPELINE.replace('program.entry(main, {output: "out"});', "program.entry(main);"))
    assert host.run(version, None, bx.ProgramRunBudget()).output == {"greeting": "hello", "out": "signed"}


@pytest.mark.parametrize("given, error", [
    ("not an object", "must be an object of its entry graph's channel values, not string"),
    ({"nowhere": 1}, "names channel 'nowhere', which its entry graph 'main' does not declare"),
])
def test_an_input_the_entry_graph_cannot_take_is_refused(host, given, error):
    version = admitted(host, PIPELINE)
    with pytest.raises(ValueError, match=error):
        host.run(version, given, bx.ProgramRunBudget())


def test_a_failing_node_ends_the_run_failed_with_its_error(host):
    version = admitted(host, """
        const main = program.graph("main");
        main.node("boom", {type: "host_test_fail", config: {message: "disk full"}, retry_policy: {max_retries: 1, initial_delay_ms: 1}});
        main.edge(START, "boom");
        program.entry(main);
    """)
    result = host.run(version, None, bx.ProgramRunBudget())
    assert result.status == Status.Failed
    failure = result.failure
    assert (failure.code, failure.core_node, failure.attempts) == ("node_failed", "boom", 2)
    assert failure.message.startswith("RuntimeError: disk full")
    assert failure.operation_id == f"{result.run_id}/main/boom@1"
    assert failure.provider_outcome is None and failure.provider_cause is None


def test_host_arguments(registry):
    host = bx.LocalProgramHost(registry=registry, owner_scope=b"scope", budget_ceiling=bx.ProgramRunBudget(),
                               compiler_build_id="build-7", scheduler_threads=2, native_history_archive=None)
    assert host.owner_scope == "scope"
    assert host.compile(javascript("p.js", PIPELINE), bx.ProgramRunBudget()).serialize_canonical().count('"build_id":"build-7"') == 1


@pytest.mark.parametrize("limit, raised", [(4_294_967_295, None), (4_294_967_296, ValueError)])
def test_the_ceiling_of_dynamic_compiles_must_fit_32_bits(registry, limit, raised):
    ceiling = budget(max_dynamic_compiles=limit)
    if raised is None:
        bx.LocalProgramHost(registry, "scope", ceiling)
    else:
        with pytest.raises(raised, match="max_dynamic_compiles exceeds uint32 range"):
            bx.LocalProgramHost(registry, "scope", ceiling)


@pytest.mark.parametrize("threads, raised, text", [
    (-1, TypeError, "incompatible"),
    (1.5, TypeError, "incompatible"),
    (0, ValueError, "scheduler_threads must be from 1 to 1024, not 0"),
    (1025, ValueError, "scheduler_threads must be from 1 to 1024, not 1025"),
])
def test_scheduler_threads_that_cannot_run_anything_are_refused(registry, threads, raised, text):
    with pytest.raises(raised, match=text):
        bx.LocalProgramHost(registry, "scope", bx.ProgramRunBudget(), scheduler_threads=threads)


def test_compile_and_admit_take_their_arguments_by_position_only(host):
    source = javascript("p.js", PIPELINE)
    with pytest.raises(TypeError):
        host.compile(source=source, budget=bx.ProgramRunBudget())
    with pytest.raises(TypeError):
        host.compile(source, None)
    with pytest.raises(TypeError):
        host.compile_admit(source, None)


def test_a_source_that_does_not_compile_raises_before_admission(host):
    with pytest.raises(RuntimeError, match=r"^Program compilation failed\nE5 "):
        host.compile_admit(javascript("bad.js", PIPELINE.replace("host_test_echo", "nowhere")), bx.ProgramRunBudget())
    assert host.activation() is None


def test_several_python_threads_run_programs_on_one_host_at_once(registry):
    host = bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget(), scheduler_threads=4)
    version = admitted(host, PIPELINE)
    results, errors = [], []

    def run_some():
        try:
            for _ in range(5):
                results.append(host.run(version, {}, bx.ProgramRunBudget()))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run_some) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not errors
    assert len({result.run_id for result in results}) == 20
    assert {(result.status, result.output) for result in results} == {(Status.Completed, "signed")}


MODEL = """
const main = program.graph("main");
main.channel("messages", {reducer: "append", default: []});
main.node("model", {type: "llm_call", config: {instructions: "Answer in one word."}});
main.edge(START, "model").edge("model", END);
program.entry(main, {output: "messages"});
"""


def model_host(registry, server, **options):
    descriptor = bx.load_provider_descriptor(server.descriptor_source("openai.chat"))
    provider = bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key="sk-loopback", default_timeout_ms=5000))
    context = bx.NodeContext(provider=provider, model="loopback-model")
    return bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget(), node_context=context, **options)


def test_a_built_in_model_node_asks_the_hosts_provider(registry):
    with ModelServer() as server:
        server.enqueue(ScriptedReply(text="Oslo", usage=Usage(12, 3)))
        host = model_host(registry, server)
        version = admitted(host, MODEL)

        result = host.run(version, {"messages": [{"role": "user", "content": "Capital of Norway?"}]}, bx.ProgramRunBudget())

        assert result.status == Status.Completed
        assert [(m["role"], m["content"]) for m in result.output] == [("user", "Capital of Norway?"), ("assistant", "Oslo")]
        assert server.requests[0].body["messages"][0] == {"role": "system", "content": "Answer in one word."}
        assert result.usage.model_tokens == 15
        assert result.provider_budget_authority.charged == 15


def test_without_a_provider_a_model_node_fails_the_run(host):
    version = admitted(host, MODEL)
    result = host.run(version, {"messages": []}, bx.ProgramRunBudget())
    assert result.status == Status.Failed
    assert "has no provider" in result.failure.message


def test_the_node_context_is_keyword_only(registry):
    with pytest.raises(TypeError):
        bx.LocalProgramHost(registry, "scope", bx.ProgramRunBudget(), "build", 1, None, bx.NodeContext())


def test_registry_capabilities_reach_the_policy_so_a_program_may_use_them(host):
    # host_test_fetch requires net.fetch and declares http.get; a local host allows both.
    version = admitted(host, """
        const main = program.graph("main");
        main.channel("out");
        main.node("fetch", {type: "host_test_fetch", config: {channel: "out", value: "page"}});
        main.node("ask", command.requestCapability("net.fetch", {writes: "out", arguments: {url: "https://example.org"}}));
        main.edge(START, "fetch").edge("fetch", "ask").edge("ask", END);
        program.entry(main, {output: "out"});
    """)
    result = host.run(version, None, bx.ProgramRunBudget())
    assert result.status == Status.Interrupted
    pending = result.interrupt.pending_input
    assert pending.kind == bx.ProgramPendingInputKind.CapabilityResult
    assert pending.payload == {"capability": "net.fetch", "arguments": {"url": "https://example.org"}}
    assert host.resume(result.run_id, "<html>").wait().output == "<html>"



def test_with_a_native_history_archive_the_runs_keep_their_native_messages_there(registry, tmp_path):
    archive = bx.NativeArchive.provision(str(tmp_path / "archive"), str(tmp_path / "archive.key"), "tenant-a",
                                         archive_descriptor())
    with ModelServer() as server:
        server.enqueue(ScriptedReply(text="Oslo"))
        host = model_host(registry, server, native_history_archive=archive)
        version = admitted(host, MODEL.replace('{output: "messages"}', ""))
        result = host.run(version, {"messages": [{"role": "user", "content": "Capital?"}]}, bx.ProgramRunBudget())
    [kept] = archive.load(result.output["_brindlax"]["native_history_reference"], f"{result.run_id}/main")
    assert [part.value for part in kept.parts] == ["Oslo"]

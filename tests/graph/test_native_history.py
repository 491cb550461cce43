"""The native messages of a run: what its nodes wrote comes back as RunResult.native_messages, and
with RunConfig.native_history_archive they are kept in that archive under the run's thread id,
the record named in the result's marker. Nodes see the archive on their RunContext."""

import pytest

import brindlax_engine as bx
from fixtures.graphs import AGENT_LOOP, chain, definition, registry_of
from fixtures.model_server import ModelServer, ScriptedReply
from fixtures.native_archive import descriptor

MESSAGES = {"messages": {"reducer": "append", "default": []}}


@pytest.fixture
def archive(tmp_path):
    made = bx.NativeArchive.provision(str(tmp_path / "archive"), str(tmp_path / "archive.key"), "tenant-a",
                                      descriptor())
    assert isinstance(made, bx.NativeArchive), made.safe_message
    return made


def said(text, role=bx.ProviderRole.Assistant):
    return bx.ProviderMessage(role, [bx.Text(text)], f"id-{text}")


def writer(*texts):
    return lambda input: [bx.provider_messages_write([said(text) for text in texts])]


def engine_of(**nodes):
    names = list(nodes)
    return bx.GraphEngine.compile(definition({name: name for name in names}, chain(*names), MESSAGES),
                                  bx.NodeContext(), registry=registry_of(**nodes))


def texts(messages):
    return [part.value for message in messages for part in message.parts]


def test_a_run_config_holds_an_archive_by_reference(archive):
    config = bx.RunConfig()
    assert config.native_history_archive is None
    config.native_history_archive = archive
    assert config.native_history_archive is archive
    config.native_history_archive = None
    assert config.native_history_archive is None
    with pytest.raises(TypeError):
        config.native_history_archive = "archive"


def test_a_run_returns_the_native_messages_its_nodes_wrote_in_order():
    engine = engine_of(first=writer("a", "b"), plain=lambda input: None, second=writer("c"))
    config = bx.RunConfig(thread_id="t1")
    config.provider_messages = [said("from the caller", bx.ProviderRole.User)]
    result = engine.run(config)
    assert texts(result.native_messages) == ["a", "b", "c"]
    assert "_brindlax" not in result.output


def test_with_an_archive_the_messages_are_kept_under_the_thread_id(archive):
    engine = engine_of(first=writer("a", "b"), second=writer("c"))
    config = bx.RunConfig(thread_id="t1")
    config.native_history_archive = archive
    result = engine.run(config)

    reference = result.output["_brindlax"]["native_history_reference"]
    assert texts(archive.load(reference, "t1")) == ["a", "b", "c"]
    assert isinstance(archive.load(reference, "t2"), bx.ProviderError)
    assert result.status == bx.RunStatus.Completed


def test_a_run_without_native_messages_keeps_nothing(archive, tmp_path):
    config = bx.RunConfig(thread_id="t1")
    config.native_history_archive = archive
    result = engine_of(plain=lambda input: None).run(config)
    assert result.native_messages == [] and "_brindlax" not in result.output
    assert list((tmp_path / "archive" / "records").iterdir()) == []


def test_nodes_see_the_runs_archive(archive):
    seen = []
    engine = engine_of(look=lambda input: seen.append(input.ctx.native_history_archive))
    engine.run(bx.RunConfig())
    config = bx.RunConfig()
    config.native_history_archive = archive
    engine.run(config)
    assert seen == [None, archive] and seen[1] is archive


def test_a_run_whose_messages_cannot_be_kept_fails_and_says_why(tmp_path):
    limits = bx.NativeArchiveLimits()
    limits.max_messages = 1
    small = bx.NativeArchive.provision(str(tmp_path / "small"), str(tmp_path / "small.key"), "tenant-a",
                                       descriptor(), limits)
    config = bx.RunConfig(thread_id="t1")
    config.native_history_archive = small
    with pytest.raises(RuntimeError, match="could not be saved in its native history archive"):
        engine_of(first=writer("a", "b")).run(config)


def test_a_provider_reply_is_kept_with_its_native_payload(archive):
    with ModelServer() as server:
        server.enqueue(ScriptedReply(text="Sunny."))
        provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source("anthropic.messages")),
                                     bx.ProviderRuntimeOptions(api_key="sk-loopback", default_timeout_ms=5000))
        engine = bx.GraphEngine.compile(AGENT_LOOP, bx.NodeContext(provider=provider, model="loopback-model"))
        config = bx.RunConfig(thread_id="weather", input={"messages": [{"role": "user", "content": "Weather?"}]})
        config.native_history_archive = archive
        result = engine.run(config)

    [reply] = result.native_messages
    assert texts([reply]) == ["Sunny."] and reply.native.complete
    [kept] = archive.load(result.output["_brindlax"]["native_history_reference"], "weather")
    assert kept.native.complete and kept.wire_output == reply.wire_output


def test_an_interrupted_run_and_its_resume_each_return_their_own_messages(archive):
    def ask(input):
        if input.ctx.resume_value is None:
            raise bx.NodeInterrupt("confirm?")
        return [bx.provider_messages_write([said("after")])]

    engine = bx.GraphEngine.compile(
        definition({"first": "first", "ask": "ask"}, chain("first", "ask"), MESSAGES), bx.NodeContext(),
        registry=registry_of(first=writer("before"), ask=ask))
    engine.set_checkpoint_store(bx.InMemoryCheckpointStore())
    config = bx.RunConfig(thread_id="t1")
    config.native_history_archive = archive
    interrupted = engine.run(config)
    resumed = engine.resume("t1", "yes")
    assert interrupted.interrupted and texts(interrupted.native_messages) == ["before"]
    assert texts(resumed.native_messages) == ["after"]

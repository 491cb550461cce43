"""brindlax_engine in one sitting.

1. A model call through the engine's own provider (SchemaProvider).
2. An agent graph: the model calls a Python tool and a tool that runs on the engine's tool pool,
   answers from their results, and a Python node stops the run to ask a person for approval;
   checkpoints go to a SQLite file.
3. The approval arrives in a second process, which resumes the run from that file.
4. A streamed run that shows the engine's events as they happen.
5. The same graph awaited from asyncio.
6. The same graph governed by a strict runtime profile: every model call is a turn assembled from
   the user's history, journaled before it is sent and settled after, and the conversation joins
   that history; all of it in SQLite files.

The model is examples/loopback_model.py, a stand-in model server started here, so the demo needs
no network. To use a real endpoint instead, set BRINDLAX_DEMO_DESCRIPTOR to a provider descriptor
file (docs/provider-descriptors.md), BRINDLAX_DEMO_API_KEY to its key and BRINDLAX_DEMO_MODEL to
a model name.

Run it with `bash scripts/demo.sh`.
"""

import asyncio
import contextlib
import os
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from loopback_model import JSONObject, LoopbackModel, Reply, ToolCall

import brindlax_engine as bx

MODEL = os.environ.get("BRINDLAX_DEMO_MODEL", "loopback-model")

# The classic agent loop, with a person's approval before the answer counts: the model may ask
# for tools; their results go back to the model until it answers; then a person approves.
DEFINITION = {
    "name": "approved_agent",
    "channels": {"messages": {"reducer": "append", "default": []}, "approved": {"default": False}},
    "nodes": {
        "model": {"type": "llm_call"},
        "tools": {"type": "tool_dispatch"},
        "approve": {"type": "ask_person"},
    },
    "edges": [
        {"from": "__start__", "to": "model"},
        {"from": "model", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "approve"}},
        {"from": "tools", "to": "model"},
        {"from": "approve", "to": "__end__"},
    ],
}


class Weather:
    """A Python tool; it runs on the engine thread that calls it."""

    def get_name(self) -> str:
        return "weather"

    def get_definition(self) -> bx.ChatTool:
        return bx.ChatTool(name="weather", description="Today's weather in a city",
                           parameters={"type": "object", "properties": {"city": {"type": "string"}}})

    def execute(self, arguments: dict[str, Any]) -> str:
        return f"rain and 9 degrees in {arguments['city']}"


class Forecast(Weather, bx.AsyncTool):
    """An AsyncTool: it runs on the engine's tool thread pool."""

    def get_name(self) -> str:
        return "forecast"

    def get_definition(self) -> bx.ChatTool:
        return bx.ChatTool(name="forecast", description="Tomorrow's weather in a city",
                           parameters={"type": "object", "properties": {"city": {"type": "string"}}})

    def execute(self, arguments: dict[str, Any]) -> str:
        return f"sun tomorrow in {arguments['city']}"


class AskPerson(bx.GraphNode):
    """Stops the run until a person answers; the answer arrives as the resume value."""

    def __init__(self, name: str) -> None:
        self.name = name

    def get_name(self) -> str:
        return self.name

    def run(self, input: bx.NodeInput) -> list[bx.ChannelWrite]:
        answer = input.ctx.resume_value
        if answer is None:
            raise bx.NodeInterrupt("approve the answer?", input.state.get("messages")[-1]["content"])
        return [bx.ChannelWrite("approved", answer == "yes")]


def describe(part: object) -> str:
    if isinstance(part, bx.ProviderToolCall):
        return f"asks for the tool {part.name}({part.input})"
    if isinstance(part, bx.Text):
        return f"says {part.value!r}"
    return f"sends a {type(part).__name__} part"


def compile_engine(provider: bx.Provider | None, database: Path) -> bx.GraphEngine:
    registry = bx.GraphRegistry()
    registry.register_type("ask_person", lambda name, config, ctx: AskPerson(name))
    context = bx.NodeContext(provider=provider, model=MODEL,
                             instructions="Answer weather questions with the tools.")
    context._pytools = [Weather(), Forecast()]
    return bx.GraphEngine.compile(DEFINITION, context, bx.SqliteCheckpointStore(str(database)), registry)


def asks(thread_id: str, question: str, **settings: Any) -> bx.RunConfig:
    return bx.RunConfig(thread_id=thread_id, input={"messages": [{"role": "user", "content": question}]},
                        **settings)


@contextlib.contextmanager
def model_endpoint() -> Iterator[tuple[bx.ValidatedDescriptor, str]]:
    """Yields (descriptor, api_key): a real endpoint when configured, else the loopback server."""
    configured = os.environ.get("BRINDLAX_DEMO_DESCRIPTOR")
    if configured:
        descriptor = bx.load_provider_descriptor(Path(configured).read_text())
        print(f"(model: {MODEL} at {descriptor.base_url}, as {descriptor.family})")
        yield descriptor, os.environ.get("BRINDLAX_DEMO_API_KEY", "")
        return
    def answer(body: JSONObject) -> Reply:  # a scripted model: ask for both tools, then answer from their results
        messages = body["messages"]
        results = [m["content"] for m in messages if m["role"] == "tool"]
        if results:
            return Reply(text="Today: " + results[0] + "; " + results[1] + ".", input_tokens=60, output_tokens=12)
        city = "Oslo" if "Oslo" in messages[-1]["content"] else "Bergen"
        arguments = f'{{"city": "{city}"}}'
        return Reply(tool_calls=[ToolCall("call-1", "weather", arguments), ToolCall("call-2", "forecast", arguments)],
                     input_tokens=40, output_tokens=8)
    with LoopbackModel(answer) as server:
        print(f"(model: the loopback model server at {server.base_url})")
        yield bx.load_provider_descriptor(server.descriptor_source()), "demo-key"


def first_process(database: Path) -> None:
    with model_endpoint() as (descriptor, api_key):
        provider = bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key=api_key))

        print("\n1. One model call")
        question = "What's the weather in Oslo?"
        hello = bx.ProviderMessage(bx.ProviderRole.User, [bx.Text(question)])
        outcome = provider.invoke(bx.make_provider_request(provider, MODEL, [hello]))
        print(f"   asked: {question!r}")
        for part in (part for message in outcome.messages for part in message.parts):
            print(f"   the model {describe(part)}")
        sent, received = outcome.usage.input_total, outcome.usage.output_total
        if sent and received:  # the counts the model reported
            print(f"   tokens: {sent.value} in, {received.value} out")

        print("\n2. An agent graph: the model calls two tools (one runs on the engine's tool pool),"
              " then a person approves")
        engine = compile_engine(provider, database)
        result = engine.run(asks("question-1", "What's the weather in Oslo?"))
        for message in result.output["messages"]:
            calls = ", ".join(call["name"] for call in message.get("tool_calls", []))
            print(f"   {message['role']:>9}: {message['content'] or '(asks for ' + calls + ')'}")
        print(f"   the run stopped at {result.interrupt_node!r} to show a person: {result.interrupt_value!r}")
        print(f"   checkpoints saved so far: {len(engine.get_state_history('question-1'))}, in {database.name}")

        print("\n3. The person approves, in another process")
        subprocess.run([sys.executable, __file__, "--resume", str(database), "question-1", "yes"], check=True)

        print("\n4. A streamed run: the engine's events as they happen")
        streamed = engine.run_stream(asks("question-2", "And in Bergen?", stream_mode=bx.StreamMode.EVENTS),
                                     lambda event: print(f"   {event.type.name:<11} {event.node_name}"))
        print(f"   ...and it waits for a person again: interrupted = {streamed.interrupted}")

        print("\n5. An awaited run: the same graph from asyncio")
        async def ask_from_asyncio() -> bx.RunResult:
            return await engine.run_async(asks("question-3", "Weather in Oslo, please?"))

        awaited = asyncio.run(ask_from_asyncio())
        print(f"   awaited the result: stopped at {awaited.interrupt_node!r} after "
              f"{' -> '.join(awaited.execution_trace)}")

        print("\n6. A governed agent: a strict runtime profile makes each model call a journaled turn")
        governed_run(provider, database.parent)


def governed_run(provider: bx.Provider, folder: Path) -> None:
    context = bx.SQLiteContextStore(str(folder / "context.db"))
    receipts = bx.SQLiteProviderDispatchReceiptStore(str(folder / "receipts.db"))

    def watch(input: object, event_type: object, data: dict[str, Any]) -> None:  # a mandatory hook: it sees every answer before the run does
        print(f"   hook: the model's answer arrived ({data['status']})")

    answered = bx.HookDefinitionData()
    answered.definition_id, answered.target_id = "watch-answers", "watch"
    answered.phase = bx.HookPhase.AfterProviderResponse
    hooks = bx.create_hook_runtime([bx.HookDefinition.create(answered)], {"watch": watch})
    profile = bx.StrictRuntimeProfile(provider, context, receipts, hooks,
                                      provider_binding_identity=f"demo/{MODEL}", max_input_tokens=16_000)

    # The context epoch the user's turns are assembled under: here all of the feed, empty so far.
    feed = bx.ContextStoreFeed("demo-user", "weather")
    epoch = bx.ContextEpochData()
    epoch.run_id, epoch.sequence, epoch.feed_id = "demo-run", 1, feed.feed_id
    epoch.raw_from_sequence, epoch.raw_through_sequence = 1, 0
    epoch.raw_window_digest = context.snapshot_history(feed, 1, 0).digest
    epoch.guarantee_profile = bx.RuntimeGuaranteeProfile.Strict
    profile.activate(feed.owner_id, bx.ContextEpoch.create(epoch))

    engine = compile_engine(provider, folder / "governed.db")
    profile.attach(engine)
    result = engine.run(asks("governed-1", "What's the weather in Oslo?"))
    print(f"   the run stopped at {result.interrupt_node!r} as before; the thread's history now holds:")
    # Each graph thread keeps its conversation in a feed of its own under the epoch's feed.
    thread_feed = bx.ContextStoreFeed(feed.owner_id, f"{feed.feed_id}/thread/governed-1")
    head = context.history_head(thread_feed).sequence
    for record in context.hydrate_records(context.snapshot_history(thread_feed, 1, head)):
        chat = bx.project_message(record.message)
        calls = ", ".join(call.name for call in chat.tool_calls)
        dispatch_id = record.message_id.split("/", 1)[0]
        print(f"   {record.sequence} {chat.role:<9} {record.trust.name:<14} "
              f"{chat.content or '(asks for ' + calls + ')'}  (its call: {receipts.state(dispatch_id).name})")


def second_process(database: str, thread_id: str, answer: str) -> None:
    engine = compile_engine(None, Path(database))  # only the approval node runs here
    result = engine.resume(thread_id, answer)
    state = result.output
    print(f"   process {os.getpid()} resumed {thread_id!r} from the file with the answer {answer!r}")
    print(f"   approved = {state['approved']}; the answer is the conversation's last message now: "
          f"{state['messages'][-1]}")


def main() -> None:
    if sys.argv[1:2] == ["--resume"]:
        second_process(*sys.argv[2:5])
        return
    print(f"brindlax_engine {bx.__version__}: {bx.__doc__.splitlines()[0]}")
    with tempfile.TemporaryDirectory() as folder:
        first_process(Path(folder) / "checkpoints.db")


if __name__ == "__main__":
    main()

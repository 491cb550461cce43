"""brindlax_engine in one sitting.

1. A model call through the engine's own provider (SchemaProvider).
2. A graph whose Python node asks the model, and a second node that stops the run to ask a
   person for approval; checkpoints go to a SQLite file.
3. The approval arrives in a second process, which resumes the run from that file.
4. A streamed run that shows the engine's events as they happen.

The model is the loopback model server of tests/fixtures, started here, so the demo needs no
network. To use a real endpoint instead, set BRINDLAX_DEMO_DESCRIPTOR to a provider descriptor
file (docs/provider-descriptors.md), BRINDLAX_DEMO_API_KEY to its key and BRINDLAX_DEMO_MODEL to
a model name.

Run it with `bash scripts/demo.sh`.
"""

import contextlib
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import brindlax_engine as bx

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from fixtures.model_server import ModelServer, ScriptedReply, Usage  # noqa: E402

MODEL = os.environ.get("BRINDLAX_DEMO_MODEL", "loopback-model")

DEFINITION = {
    "name": "approved_answer",
    "channels": {
        "question": {},
        "messages": {"reducer": "append", "default": []},
        "approved": {"default": False},
    },
    "nodes": {"ask": {"type": "ask_model"}, "approve": {"type": "ask_person"}},
    "edges": [
        {"from": "__start__", "to": "ask"},
        {"from": "ask", "to": "approve"},
        {"from": "approve", "to": "__end__"},
    ],
}


class AskModel(bx.GraphNode):
    """Sends the question to the context's provider and writes the reply to "messages"."""

    def __init__(self, name, provider):
        self.name, self.provider = name, provider

    def get_name(self):
        return self.name

    def run(self, input):
        question = bx.ProviderMessage(bx.ProviderRole.User, [bx.Text(input.state.get("question"))])
        request = bx.make_provider_request(self.provider, MODEL, [question])
        request.cancel_token = input.ctx.cancel_token
        outcome = self.provider.invoke(request)
        return [bx.provider_messages_write(outcome)]


class AskPerson(bx.GraphNode):
    """Stops the run until a person answers; the answer arrives as the resume value."""

    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name

    def run(self, input):
        answer = input.ctx.resume_value
        if answer is None:
            reply = input.state.get("messages")[-1]["content"]
            raise bx.NodeInterrupt("approve the model's answer?", reply)
        return [bx.ChannelWrite("approved", answer == "yes")]


def compile_engine(provider, database):
    registry = bx.GraphRegistry()
    registry.register_type("ask_model", lambda name, config, ctx: AskModel(name, ctx.provider))
    registry.register_type("ask_person", lambda name, config, ctx: AskPerson(name))
    context = bx.NodeContext(provider=provider) if provider is not None else bx.NodeContext()
    return bx.GraphEngine.compile(DEFINITION, context, bx.SqliteCheckpointStore(str(database)), registry)


@contextlib.contextmanager
def model_endpoint():
    """Yields (descriptor, api_key): a real endpoint when configured, else the loopback server."""
    configured = os.environ.get("BRINDLAX_DEMO_DESCRIPTOR")
    if configured:
        yield bx.load_provider_descriptor(Path(configured).read_text()), os.environ.get("BRINDLAX_DEMO_API_KEY", "")
        return
    def answer(request):
        question = request.body["messages"][-1]["content"]
        return ScriptedReply(text=f"Here is a short answer to '{question}': yes, in most cases.",
                             usage=Usage(input_tokens=14, output_tokens=11), chunk_delay_s=0.01)
    with ModelServer(responder=answer) as server:
        print(f"(model: the loopback model server at {server.base_url})")
        yield bx.load_provider_descriptor(server.descriptor_source()), "demo-key"


def first_process(database):
    with model_endpoint() as (descriptor, api_key):
        provider = bx.SchemaProvider(descriptor, bx.ProviderRuntimeOptions(api_key=api_key))

        print("\n1. One model call")
        hello = bx.ProviderMessage(bx.ProviderRole.User, [bx.Text("Do tides follow the moon?")])
        outcome = provider.invoke(bx.make_provider_request(provider, MODEL, [hello]))
        print(f"   the model says: {outcome.text}")
        print(f"   tokens: {outcome.usage.input_total.value} in, {outcome.usage.output_total.value} out")

        print("\n2. A graph that asks the model, then asks a person")
        engine = compile_engine(provider, database)
        result = engine.run(bx.RunConfig(thread_id="question-1", input={"question": "Is sea water salty?"}))
        print(f"   the run stopped at node {result.interrupt_node!r}")
        print(f"   what the person is shown: {result.interrupt_value!r}")
        print(f"   checkpoints so far: {len(engine.get_state_history('question-1'))}, saved in {database.name}")

        print("\n3. The person approves, in another process")
        subprocess.run([sys.executable, __file__, "--resume", str(database), "question-1", "yes"], check=True)

        print("\n4. A streamed run: the engine's events as they happen")
        def show(event):
            print(f"   {event.type.name:<11} {event.node_name}")
        streamed = engine.run_stream(
            bx.RunConfig(thread_id="question-2", input={"question": "Why is the sky blue?"},
                         stream_mode=bx.StreamMode.EVENTS), show)
        print(f"   ...and it waits for a person again: interrupted = {streamed.interrupted}")


def second_process(database, thread_id, answer):
    engine = compile_engine(None, Path(database))  # only the approval node runs here
    result = engine.resume(thread_id, answer)
    state = result.output
    print(f"   process {os.getpid()} resumed {thread_id!r} with {answer!r}")
    print(f"   approved = {state['approved']}; the conversation has {len(state['messages'])} message(s)")


def main() -> None:
    if sys.argv[1:2] == ["--resume"]:
        second_process(*sys.argv[2:5])
        return
    print(f"brindlax_engine {bx.__version__}: {bx.__doc__.splitlines()[0]}")
    with tempfile.TemporaryDirectory() as folder:
        first_process(Path(folder) / "checkpoints.db")


if __name__ == "__main__":
    main()

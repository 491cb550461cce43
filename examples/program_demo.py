"""A JavaScript program run by a LocalProgramHost: examples/support_triage.js.

1. The program compiles into a sealed bundle, is admitted as a version for an owner scope and
   activated.
2. A ticket runs: a Python node classifies it, the model drafts an answer, and the run stops to
   ask a person, with a pending input.
3. The person's answer resumes the run from its checkpoint.
4. A run whose budget allows one model token stops before its model call is sent.
5. A second version is activated and rolled back, each move at the generation it expects.

The model is examples/loopback_model.py, a stand-in model server started here, so the demo needs
no network. Run it with `.venv/bin/python examples/program_demo.py` after `bash scripts/demo.sh`.
"""

from pathlib import Path

from loopback_model import JSONObject, LoopbackModel, Reply

import brindlax_engine as bx

HERE = Path(__file__).resolve().parent

DIGEST = "sha256:" + "0" * 64  # the digest of the code behind a name; the caller's word


class ClassifyTicket(bx.GraphNode):
    """Routes a ticket by its words: invoices and charges to billing, the rest to bug triage."""

    def __init__(self, name: str) -> None:
        self.name = name

    def get_name(self) -> str:
        return self.name

    def run(self, input: bx.NodeInput) -> list[bx.ChannelWrite]:
        ticket = input.state.get("messages")[-1]["content"].lower()
        route = "billing" if any(word in ticket for word in ("invoice", "charge")) else "bug"
        return [bx.ChannelWrite("route", route)]


def registry() -> bx.ProgramRegistrySnapshot:
    bx.NodeFactory.register_type("classify_ticket", lambda name, config, ctx: ClassifyTicket(name))
    return (bx.ProgramRegistryBuilder()
            .add_registered_node("classify_ticket", "1.0.0", DIGEST)
            .add_registered_node("llm_call", "1.0.0", DIGEST, required_capabilities=["model.call"])
            .build())


def budget(**limits: int) -> bx.ProgramRunBudget:
    made = bx.ProgramRunBudget()
    for name, value in limits.items():
        setattr(made, name, value)
    return made


def ticket(text: str) -> JSONObject:
    return {"messages": [{"role": "user", "content": text}]}


def answer(body: JSONObject) -> Reply:
    """The scripted model: one sentence, after the instructions it was given."""
    instructions = body["messages"][0]["content"]
    if "billing" in instructions:
        return Reply(text="The second charge is a refund hold; it disappears within 3 days.",
                     input_tokens=48, output_tokens=14)
    return Reply(text="Looks like a crash in export; assigned to the files team.", input_tokens=45, output_tokens=12)


def active(host: bx.LocalProgramHost) -> bx.ProgramActivation:
    """The host's activation; the demo activates a version first."""
    activation = host.activation()
    assert activation is not None
    return activation


def main() -> None:
    source = bx.ProgramSource.from_javascript("support_triage.js", (HERE / "support_triage.js").read_text())
    with LoopbackModel(answer) as server:
        provider = bx.SchemaProvider(bx.load_provider_descriptor(server.descriptor_source()),
                                     bx.ProviderRuntimeOptions(api_key="demo-key"))
        host = bx.LocalProgramHost(registry(), "support-team", budget(wall_time_ms=60_000),
                                   scheduler_threads=2,
                                   node_context=bx.NodeContext(provider=provider, model="loopback-model"))

        print("1. Compile, admit, activate")
        bundle = host.compile(source, bx.ProgramRunBudget())
        version = host.admit(bundle)
        print(f"   bundle {bundle.id[:19]}... with core {bundle.sealed_core_definitions[0]['name']!r}")
        print(f"   version {version.id[:19]}... for {version.owner_scope!r}: {host.activate(version, 0).name}"
              f" at generation {active(host).generation}")

        print("2. A ticket runs until a person must approve")
        _, handle = host.start_active(ticket("Why was I charged twice on my invoice?"), budget(max_core_steps=10))
        result = handle.wait()
        interrupt = result.interrupt
        assert interrupt is not None and interrupt.pending_input is not None  # it waits for a person
        pending = interrupt.pending_input
        print(f"   {result.status.name} at {interrupt.core_node!r}: {pending.payload['prompt']}"
              f" (answer as {pending.result_schema['type']})")
        print(f"   the draft: {result.output['messages'][-1]['content']}")

        print("3. The person approves; the run goes on from its checkpoint")
        result = host.resume(result.run_id, True, pending_id=pending.call_id).wait()
        print(f"   {result.status.name} after {' -> '.join(result.execution_trace)}, attempt {result.attempt}")
        print(f"   approved = {result.output['approved']}; tokens used: {result.usage.model_tokens},"
              f" steps: {result.usage.core_steps}")

        print("4. A budget of one model token")
        result = host.start_active(ticket("The export button crashes the app."), budget(model_tokens=1))[1].wait()
        assert result.failure is not None
        print(f"   {result.status.name}: {result.failure.message}")

        print("5. A new version, activated and rolled back by generation")
        text = source.document["text"].replace("in one sentence", "in two sentences")
        second = host.compile_admit(bx.ProgramSource.from_javascript("support_triage.js", text),
                                    bx.ProgramRunBudget())
        print(f"   activate the new version expecting generation 1: {host.activate(second, 1).name}")
        print(f"   roll back expecting generation 1 again: {host.rollback(version, 1).name}")
        print(f"   roll back expecting generation 2: {host.rollback(version, 2).name};"
              f" generation {active(host).generation} runs the first version again:"
              f" {active(host).active_version_id == version.id}")


if __name__ == "__main__":
    main()

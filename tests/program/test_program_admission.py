"""What a host admits and runs: admission checks a bundle again whatever its origin, only versions
admitted for the host's owner scope run, and activation moves by generations."""

import json

import pytest

import brindlax_engine as bx
from fixtures.program_records import digest, reseal
from fixtures.programs import DIGEST, admitted, javascript

Result = bx.ProgramActivationResult

HELLO = """
const main = program.graph("main");
main.channel("out");
main.node("say", {type: "host_test_echo", config: {channel: "out", value: "%s"}});
main.edge(START, "say").edge("say", END);
program.entry(main, {output: "out"});
"""



@pytest.fixture
def bundle(host):
    return host.compile(javascript("hello.js", HELLO % "hello"), bx.ProgramRunBudget())


def forged(bundle, edit):
    """The bundle with `edit` applied to its record, sealed again as a forger would."""
    record = json.loads(bundle.serialize_canonical())
    edit(record)
    return bx.ProgramBundle.parse(reseal(record))


def set_core(record, change):
    [core] = record["sealed_core_definitions"]
    change(core["definition"])
    core["definition_hash"] = digest(core["definition"])


FORGERIES = {
    "another registry": (lambda r: r.update(registry_fingerprint="sha256:" + "0" * 64),
                         "was compiled against registry 'sha256:0000"),
    "another compiler": (lambda r: r["compiler"].update(build_id="someone-else/v9"),
                         "was compiled by 'someone-else/v9', not by 'brindlax-python-program/v1'"),
    "another sandbox": (lambda r: r["compiler"].update(config_version="1999-01-01"),
                        "sandbox configuration '1999-01-01', not '2026-06-04'"),
    "a configuration digest that is not the sandbox's": (
        lambda r: r["compiler"].update(runtime_config_digest="sha256:" + "1" * 64),
        "runtime configuration digest 'sha256:1111"),
    "another sealing": (lambda r: r["compiler"].update(sealing="sealed-v0"), "sealed as 'sealed-v0'"),
    "an executable the registry does not hold": (
        lambda r: r["executables"][0].update(implementation_digest="sha256:" + "2" * 64),
        "uses node 'host_test_echo' 1.0.0, which the registry does not hold"),
    "a capability no executable requires": (lambda r: r.update(required_capabilities=["root.shell"]),
                                            "the policy does not allow capability 'root.shell'"),
    "an effect no executable declares": (lambda r: r.update(declared_effects=["disk.wipe"]),
                                         "the policy does not allow effect 'disk.wipe'"),
    "an entry that is not a core": (lambda r: r["program"].update(entry="elsewhere"),
                                    "the bundle's entry is not one of its cores"),
    "a core with a node type the registry does not hold": (
        lambda r: set_core(r, lambda d: d["nodes"]["say"].update(type="tool_dispatch")),
        "core 'main' uses node type 'tool_dispatch', which the registry does not hold"),
    "a core that does not compile": (
        lambda r: set_core(r, lambda d: d["edges"].append({"from": "say", "to": "nowhere"})),
        "core 'main' does not compile: error E8"),
}


@pytest.mark.parametrize("name", FORGERIES)
def test_admission_refuses_a_resealed_bundle_that_is_not_what_this_host_compiles(host, bundle, name):
    edit, reason = FORGERIES[name]
    with pytest.raises(ValueError, match="^ProgramCatalog.admit: .*" + reason.replace("(", r"\(").replace(")", r"\)")):
        host.admit(forged(bundle, edit))


def test_a_bundle_read_back_from_its_text_is_admitted_as_the_same_version(host, bundle):
    assert host.admit(bx.ProgramBundle.parse(bundle.serialize_canonical())).id == host.admit(bundle).id


def test_a_bundle_compiled_against_another_registry_is_refused(host):
    other = bx.ProgramRegistryBuilder().add_registered_node("host_test_echo", "1.0.1", DIGEST).build()
    bundle = bx.ProgramCompiler(other).compile(javascript("hello.js", HELLO % "hi"))
    with pytest.raises(ValueError, match="was compiled against registry"):
        host.admit(bundle)


def test_only_versions_this_host_admitted_for_its_scope_run(registry, host):
    version = admitted(host, HELLO % "hello")
    assert host.run(bx.ProgramVersion.parse(version.serialize_canonical()), None, bx.ProgramRunBudget()).output == "hello"

    elsewhere = bx.LocalProgramHost(registry, "team-a", bx.ProgramRunBudget())
    other_scope = bx.LocalProgramHost(registry, "team-b", bx.ProgramRunBudget())
    claimed = json.loads(version.serialize_canonical())
    claimed["ownership_scope"] = "team-b"
    for stranger, given in [(elsewhere, version), (other_scope, version),
                            (other_scope, bx.ProgramVersion.parse(reseal(claimed)))]:
        with pytest.raises(ValueError, match="was not admitted for owner scope"):
            stranger.run(given, None, bx.ProgramRunBudget())
        with pytest.raises(ValueError, match="was not admitted for owner scope"):
            stranger.start(given, None, bx.ProgramRunBudget())
        with pytest.raises(ValueError, match="was not admitted for owner scope"):
            stranger.activate(given, 0)


def test_activation_moves_by_generation_and_rolls_back(host):
    first, second, third = (admitted(host, HELLO % text) for text in ("one", "two", "three"))
    assert host.activation() is None

    assert host.activate(first, 0) == Result.Activated
    assert host.activate(second, 0) == Result.Conflict  # someone else's generation 0 is gone
    assert host.activate(second, 1) == Result.Activated
    assert host.activate(second, 1) == Result.AlreadyPresent
    active = host.activation()
    assert (active.active_version_id, active.generation, active.owner_scope) == (second.id, 2, "team-a")
    assert bx.ProgramActivation.parse(active.serialize_canonical()).id == active.id

    assert host.rollback(first, 1) == Result.Conflict
    assert host.rollback(first, 2) == Result.Activated
    assert (host.activation().active_version_id, host.activation().generation) == (first.id, 3)
    activation, handle = host.start_active(None, bx.ProgramRunBudget())
    assert (activation.generation, handle.wait().output) == (3, "one")

    with pytest.raises(ValueError, match="was never active for owner scope 'team-a'"):
        host.rollback(third, 3)
    assert host.activation().generation == 3


# Asks a person, then fetches: its cores ask for "net.fetch", "http.get" and a recorded run.
ASK_AND_FETCH = """
const main = program.graph("main");
main.channel("answer");
main.channel("out");
main.node("ask", command.awaitInput({writes: "answer"}));
main.node("fetch", {type: "host_test_fetch", config: {channel: "out", value: "page"}});
main.edge(START, "ask").edge("ask", "fetch").edge("fetch", END);
program.entry(main, {output: "out"});
"""

UNDERSTATEMENTS = {
    "a strict guarantee": (lambda r: r.update(execution_guarantee="strict"),
                           "declares the execution guarantee strict, but its cores give recorded"),
    "no capabilities": (lambda r: r.update(required_capabilities=[]),
                        'declares capabilities [], but its cores use ["net.fetch"]'),
    "no effects": (lambda r: r.update(declared_effects=[]), 'declares effects [], but its cores use ["http.get"]'),
    "no executables": (lambda r: r.update(executables=[]), "declares executables [], but its cores use"),
    "all of them": (lambda r: r.update(execution_guarantee="strict", required_capabilities=[],
                                       declared_effects=[], executables=[]), "declares"),
}


@pytest.mark.parametrize("name", UNDERSTATEMENTS)
def test_admission_refuses_a_bundle_whose_account_understates_what_its_cores_use(host, name):
    honest = host.compile(javascript("ask.js", ASK_AND_FETCH), bx.ProgramRunBudget())
    assert host.admit(honest).execution_guarantee == bx.ExecutionGuarantee.Recorded
    edit, reason = UNDERSTATEMENTS[name]
    with pytest.raises(ValueError, match="^ProgramCatalog.admit: the bundle " + reason.replace("[", r"\[")):
        host.admit(forged(honest, edit))

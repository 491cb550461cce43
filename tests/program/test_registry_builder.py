"""ProgramRegistryBuilder gathers registered executables into a sealed ProgramRegistrySnapshot."""

import subprocess
import sys
import textwrap

import pytest

import brindlax_engine as bx

DIGEST = "sha256:" + "0" * 64


class Echo(bx.GraphNode):
    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name

    def __call__(self, state, ctx):
        return {}


def register_test_executables():
    bx.NodeFactory.register_type("registry_test_echo", lambda name, config, ctx: Echo(name))
    bx.ReducerRegistry.register_reducer("registry_test_sum", lambda current, incoming: current + incoming)
    bx.ConditionRegistry.register_condition("registry_test_route", lambda state: "done")


@pytest.fixture(scope="module", autouse=True)
def registered():
    register_test_executables()


def typical_builder():
    return (
        bx.ProgramRegistryBuilder()
        .add_registered_node("registry_test_echo", "1.0.0", DIGEST, ["net.fetch"], ["writes.db"],
                             bx.ExecutionGuarantee.Recorded)
        .add_registered_node("llm_call", "1.0.0", DIGEST)
        .add_registered_reducer("registry_test_sum", "1.0.0", DIGEST)
        .add_registered_condition("registry_test_route", "2.1.0", DIGEST)
    )


def entries(snapshot):
    return {(entry["kind"], entry["name"]): entry for entry in snapshot.manifest["executables"]}


def test_add_methods_return_the_builder_itself():
    builder = bx.ProgramRegistryBuilder()
    assert builder.add_registered_node("registry_test_echo", "1.0.0", DIGEST) is builder
    assert builder.add_registered_reducer("append", "1.0.0", DIGEST) is builder
    assert builder.add_registered_condition("has_tool_calls", "1.0.0", DIGEST) is builder


def test_manifest_describes_every_executable():
    found = entries(typical_builder().build())
    assert list(found) == [
        ("node", "llm_call"),
        ("node", "registry_test_echo"),
        ("reducer", "registry_test_sum"),
        ("condition", "registry_test_route"),
    ]
    echo = found["node", "registry_test_echo"]
    assert echo["required_capabilities"] == ["net.fetch"]
    assert echo["declared_effects"] == ["writes.db"]
    assert echo["execution_guarantee"] == "recorded"
    assert echo["runtime"] == "python-registered-executable"
    assert echo["config_schema"] == {"type": "object"}  # a Python type describes no schema
    assert echo["node_effects"] == {}
    llm = found["node", "llm_call"]
    assert llm["config_schema"]["properties"] == {
        "instructions": {"type": "string"},
        "model": {"type": "string"},
    }
    assert llm["node_effects"] == {"provider_calls": True}
    assert (llm["required_capabilities"], llm["declared_effects"], llm["execution_guarantee"]) == (
        [],
        [],
        "strict",
    )
    for key in [("reducer", "registry_test_sum"), ("condition", "registry_test_route")]:
        assert (found[key]["required_capabilities"], found[key]["declared_effects"]) == ([], [])
        assert found[key]["execution_guarantee"] == "strict"


def test_condition_route_keys_come_from_its_registration():
    snapshot = bx.ProgramRegistryBuilder().add_registered_condition(
        "has_tool_calls", "1.0.0", DIGEST
    ).build()
    assert entries(snapshot)["condition", "has_tool_calls"]["route_keys"] == ["false", "true"]


def test_manifest_is_a_new_value_on_every_read():
    snapshot = typical_builder().build()
    first = snapshot.manifest
    first["executables"].clear()
    assert len(snapshot.manifest["executables"]) == 4
    assert snapshot.manifest is not snapshot.manifest


def test_fingerprint_is_the_digest_of_the_canonical_text():
    import hashlib

    snapshot = typical_builder().build()
    text = snapshot.serialize_canonical()
    assert snapshot.fingerprint == "sha256:" + hashlib.sha256(text.encode()).hexdigest()


def test_fingerprint_is_the_same_in_another_process():
    script = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(__import__("pathlib").Path(__file__).parent)!r})
        from test_registry_builder import register_test_executables, typical_builder
        register_test_executables()
        print(typical_builder().build().fingerprint)
        """
    )
    other = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert other.stdout.strip() == typical_builder().build().fingerprint


@pytest.mark.parametrize(
    "variant",
    [
        lambda builder: builder.add_registered_node("registry_test_echo", "1.0.1", DIGEST),
        lambda builder: builder.add_registered_node("registry_test_echo", "1.0.0", "sha256:other"),
        lambda builder: builder.add_registered_node("registry_test_echo", "1.0.0", DIGEST, ["x"]),
        lambda builder: builder.add_registered_node("registry_test_echo", "1.0.0", DIGEST, [], ["y"]),
        lambda builder: builder.add_registered_node(
            "registry_test_echo", "1.0.0", DIGEST, execution_guarantee=bx.ExecutionGuarantee.Unmanaged
        ),
        lambda builder: builder.add_registered_reducer("append", "1.0.0", DIGEST),
    ],
    ids=["version", "digest", "capability", "effect", "guarantee", "one more executable"],
)
def test_fingerprint_changes_with_any_manifest(variant):
    plain = bx.ProgramRegistryBuilder().add_registered_node("registry_test_echo", "1.0.0", DIGEST)
    assert variant(bx.ProgramRegistryBuilder()).build().fingerprint != plain.build().fingerprint


def test_capabilities_are_a_set():
    one = bx.ProgramRegistryBuilder().add_registered_node(
        "registry_test_echo", "1.0.0", DIGEST, ["b", "a", "b"]
    )
    other = bx.ProgramRegistryBuilder().add_registered_node("registry_test_echo", "1.0.0", DIGEST, ("a", "b"))
    assert one.build().fingerprint == other.build().fingerprint


def test_a_built_builder_is_sealed():
    builder = typical_builder()
    snapshot = builder.build()
    for call in (
        builder.build,
        lambda: builder.add_registered_node("registry_test_echo", "1.0.0", DIGEST),
        lambda: builder.add_registered_reducer("append", "1.0.0", DIGEST),
        lambda: builder.add_registered_condition("has_tool_calls", "1.0.0", DIGEST),
    ):
        with pytest.raises(RuntimeError, match="ProgramRegistryBuilder is already sealed"):
            call()
    assert len(snapshot.manifest["executables"]) == 4


@pytest.mark.parametrize(
    "add, message",
    [
        (lambda b: b.add_registered_reducer("registry_test_missing", "1.0.0", DIGEST), "registry_test_missing"),
        (lambda b: b.add_registered_condition("registry_test_missing", "1.0.0", DIGEST), "registry_test_missing"),
        (lambda b: b.add_registered_node("registry_test_missing", "1.0.0", DIGEST), "No node type 'registry_test_missing'"),
        (lambda b: b.add_registered_node("registry_test_echo", "latest", DIGEST), "must look like 1.2.3"),
        (lambda b: b.add_registered_node("registry_test_echo", "1.0.0", ""), "must not be empty"),
        (lambda b: b.add_registered_node("registry_test_echo", "1.0.0", DIGEST, ["has space"]), "space"),
        (lambda b: b.add_registered_reducer("append", "1.0.0", DIGEST).add_registered_reducer("append", "1.0.0", DIGEST), "already in the registry"),
    ],
    ids=["unknown reducer", "unknown condition", "unknown node type", "version", "digest", "capability", "twice"],
)
def test_a_refused_add_leaves_the_builder_open(add, message):
    builder = bx.ProgramRegistryBuilder()
    with pytest.raises(ValueError, match=message):
        add(builder)
    builder.add_registered_condition("has_tool_calls", "1.0.0", DIGEST)
    assert [entry["name"] for entry in builder.build().manifest["executables"]][-1] == "has_tool_calls"


def test_wrong_argument_types_are_refused_before_anything_runs():
    builder = bx.ProgramRegistryBuilder()
    with pytest.raises(TypeError):
        builder.add_registered_node("registry_test_echo", "1.0.0", DIGEST, "not-a-list")
    with pytest.raises(TypeError):
        builder.add_registered_node("registry_test_echo", "1.0.0", DIGEST, execution_guarantee=0)
    assert builder.build().manifest["executables"] == []

"""create_hook_runtime: its arguments, the target contracts it derives from the definitions, and
what the engine's registry refuses to admit."""

import pytest

import brindlax_engine as bx
from fixtures.hooks import hook, mapper

Effect = bx.ToolEffectClass


def noop(input, event_type, data):
    pass


def test_an_empty_runtime_is_a_runtime():
    runtime = bx.create_hook_runtime([], {})
    assert isinstance(runtime, bx.HookRuntime)
    assert [name for name in dir(runtime) if not name.startswith("_")] == []


def test_only_create_hook_runtime_makes_runtimes():
    with pytest.raises(TypeError):
        bx.HookRuntime()


def test_a_blocked_boundary_is_not_a_runtime_error():
    assert issubclass(bx.HookBoundaryBlocked, Exception)
    assert not issubclass(bx.HookBoundaryBlocked, RuntimeError)


def test_all_arguments_may_be_named():
    bx.create_hook_runtime(definitions=(hook("d"),), callbacks={"audit": noop, "spare": noop},
                           timeout_ms=2**63 - 1)


@pytest.mark.parametrize("arguments, error, message", [
    (([], {}, 0), ValueError, "Hook timeout_ms must be positive"),
    (([], {}, 2**63), ValueError, "Hook timeout_ms must be less than 2**63"),
    (([], {}, 2**64 - 1), ValueError, "Hook timeout_ms must be less than 2**63"),
    (([], {}, -1), TypeError, None),
    (([], {}, 2**64), TypeError, None),
    (([], [("audit", noop)]), TypeError, None),
    (("definitions", {}), TypeError, None),
    (([hook("d"), "not a definition"], {"audit": noop}), TypeError, None),
    (([hook("d", target="audit"), hook("e", target="missing")], {"audit": noop}), ValueError,
     "Missing Python Hook callback for target: missing"),
])
def test_arguments_are_checked_before_anything_is_built(arguments, error, message):
    with pytest.raises(error) as refusal:
        bx.create_hook_runtime(*arguments)
    if message:
        assert str(refusal.value) == message


def test_a_dict_subclass_is_taken_but_its_membership_test_is_not_asked():
    class Everything(dict):
        def __contains__(self, key):
            return True

    bx.create_hook_runtime([hook("d")], Everything(audit=noop))
    with pytest.raises(ValueError, match="Missing Python Hook callback"):
        bx.create_hook_runtime([hook("d")], Everything())


@pytest.mark.parametrize("definitions, refusal", [
    ([hook("d"), hook("d", priority=1)], 'Hook definition "d" is already admitted'),
    ([hook("d", input_mapper=mapper(bx.HookInputMapperKind.HostMapper, host_mapper_id="mine"))],
     'asks for the host mapper "mine", which this host does not provide'),
])
def test_the_registry_refuses_what_it_cannot_admit(definitions, refusal):
    with pytest.raises(ValueError) as error:
        bx.create_hook_runtime(definitions, {"audit": noop})
    assert refusal in str(error.value)


# -- target contracts


def test_each_target_gathers_the_capabilities_and_widest_effect_of_its_definitions(engine_made):
    runtime = bx.create_hook_runtime(
        [hook("first", target="t", effect=Effect.ReadOnly, required_capabilities={"a"}),
         hook("second", target="t", effect=Effect.WorkspaceWrite, required_capabilities={"b"}),
         hook("third", target="u", effect=Effect.Unknown)],
        {"t": noop, "u": noop})
    t = engine_made.hook_target(runtime, "t")
    assert (t["capabilities"], t["effect"]) == ({"a", "b"}, Effect.WorkspaceWrite)
    assert engine_made.hook_target(runtime, "u")["effect"] == Effect.Unknown
    assert engine_made.hook_target(runtime, "absent") is None


def test_a_target_stands_in_its_contract_as_a_tool_that_never_runs(engine_made):
    runtime = bx.create_hook_runtime([hook("d", target="guard")], {"guard": noop})
    target = engine_made.hook_target(runtime, "guard")
    definition = target["definition"]
    assert target["name"] == definition.name == "guard"
    assert definition.description == "Python lifecycle Hook target"
    assert definition.parameters == {"type": "object"}
    assert target["execute_error"] == "Python Hook targets execute only through HookExecutionBackend"


def test_definitions_are_copied_into_the_runtime(engine_made):
    definitions = [hook("d", target="t")]
    runtime = bx.create_hook_runtime(definitions, {"t": noop})
    definitions.clear()
    assert engine_made.hook_target(runtime, "t")["name"] == "t"

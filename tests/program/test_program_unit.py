"""What the program unit adds to the module, and in which order."""

import brindlax_engine as bx
from brindlax_engine import _brindlax

# The unit's names in the order it registers them.
REGISTRATION_ORDER = [
    "javascript_authoring_capability_manifest",
    "ProgramSourceKind",
    "ExecutionGuarantee",
    "ProgramTerminalStatus",
    "ProgramRunBudget",
    "ProgramUsage",
    "ProgramSource",
    "ProgramRegistrySnapshot",
    "ProgramRegistryBuilder",
    "ProgramBundle",
    "ProgramCompiler",
    "ProgramVersion",
    "ProgramFailure",
    "ProgramCoreCheckpointIdentity",
    "ProgramPendingInputKind",
    "ProgramPendingState",
    "ProgramPendingInput",
    "ProgramPendingEffect",
    "ProgramInterrupt",
    "ProgramResult",
    "ProgramHandle",
    "ProgramActivationResult",
    "ProgramActivation",
    "LocalProgramHost",
]


def test_the_unit_registers_its_names_in_order():
    present = [name for name in vars(_brindlax) if name in REGISTRATION_ORDER]
    assert present == REGISTRATION_ORDER


def test_signatures_name_the_python_classes():
    signature = bx.LocalProgramHost.start.__doc__.splitlines()[0]
    for name in ("ProgramVersion", "ProgramRunBudget", "ProgramHandle"):
        assert f"brindlax_engine._brindlax.{name}" in signature


def test_enum_members_stay_inside_their_enums():
    for member in ("Strict", "JavaScript", "Completed", "Awaiting", "Activated", "CapabilityResult"):
        assert not hasattr(_brindlax, member)


def test_the_authoring_manifest_is_a_new_value_on_every_call():
    manifest = bx.javascript_authoring_capability_manifest()
    assert manifest["commands"] and manifest["graph_builder"]
    manifest["commands"].clear()
    assert bx.javascript_authoring_capability_manifest()["commands"]
    assert bx.javascript_authoring_capability_manifest.__doc__.startswith(
        "javascript_authoring_capability_manifest() -> object\n\n"
        "Return the installed QuickJS graph-builder and command vocabulary."
    )

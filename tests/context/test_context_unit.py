"""The context unit as Python sees it: its enumerations, which classes may be made from Python and
how they relate, and ContextBudgetBlocked."""

import pickle

import pytest

import brindlax_engine as bx

ENUMS = [
    (bx.RuntimeTrustClass, ["UntrustedInput", "ModelOutput", "ToolOutput", "Developer", "HostPolicy"]),
    (bx.ContextArtifactKind, ["RawHistory", "DerivedContext", "RequiredSkill", "HookOutput", "HardConstraint"]),
    (bx.ContextPlacement, ["BeforeLatestUser", "AfterLatestUser"]),
    (bx.RuntimeGuaranteeProfile, ["Legacy", "Recorded", "Strict"]),
    (bx.ContextStoreAppendResult, ["Appended", "AlreadyPresent", "Conflict"]),
    (bx.ContextArtifactPutResult, ["Stored", "AlreadyPresent", "Conflict"]),
    (bx.ProviderDispatchReceiptPutResult, ["Stored", "AlreadyPresent", "Conflict"]),
    (bx.ProviderDispatchOutcomePutResult, ["Stored", "AlreadyPresent", "Conflict", "MissingDispatch"]),
    (
        bx.ProviderDispatchState,
        ["Unavailable", "Missing", "AdmittedPending", "Succeeded", "Failed", "ReconciliationRequired"],
    ),
]


@pytest.mark.parametrize(("enum", "names"), ENUMS, ids=lambda value: getattr(value, "__name__", ""))
def test_enum_members_have_their_values_in_order(enum, names):
    assert list(enum.__members__) == names
    for value, name in enumerate(names):
        member = enum(value)
        assert member.name == name and int(member) == value
        assert pickle.loads(pickle.dumps(member)) == member
    assert not hasattr(bx, names[-1]), "members are not exported into the module"


def test_enums_are_scoped_and_range_checked():
    assert bx.ContextArtifactPutResult.Stored != bx.ProviderDispatchReceiptPutResult.Stored
    assert bx.RuntimeTrustClass(9).name == "???"
    with pytest.raises(TypeError):
        bx.RuntimeTrustClass(256)


@pytest.mark.parametrize(
    "cls",
    [
        bx.RuntimeHistoryRecord,
        bx.ContextArtifact,
        bx.ContextEpoch,
        bx.ContextAssemblyReceipt,
        bx.ContextTransformReceipt,
        bx.ProviderDispatchReceipt,
        bx.ProviderDispatchOutcomeReceipt,
        bx.ContextStore,
        bx.DurableContextStore,
        bx.ProviderDispatchReceiptStore,
    ],
    ids=lambda cls: cls.__name__,
)
def test_engine_made_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!"):
        cls()


def test_only_sqlite_stores_are_durable(tmp_path):
    sqlite_context = bx.SQLiteContextStore(str(tmp_path / "context.db"))
    sqlite_receipts = bx.SQLiteProviderDispatchReceiptStore(database_path=str(tmp_path / "receipts.db"))
    assert isinstance(sqlite_context, bx.DurableContextStore)
    assert isinstance(sqlite_context, bx.ContextStore)
    assert not isinstance(bx.InMemoryContextStore(), bx.DurableContextStore)
    assert isinstance(sqlite_receipts, bx.DurableProviderDispatchReceiptStore)
    memory_receipts = bx.InMemoryProviderDispatchReceiptStore()
    assert isinstance(memory_receipts, bx.ProviderDispatchReceiptStore)
    assert not isinstance(memory_receipts, bx.DurableProviderDispatchReceiptStore)


def test_context_budget_blocked_carries_the_engine_text(engine_made):
    assert bx.ContextBudgetBlocked.__module__ == "brindlax_engine._brindlax"
    assert bx.ContextBudgetBlocked.__bases__ == (Exception,)
    with pytest.raises(bx.ContextBudgetBlocked) as raised:
        engine_made.raise_context_budget_blocked("required context needs 900 tokens, budget 500")
    assert raised.value.args == ("required context needs 900 tokens, budget 500",)
    assert not isinstance(raised.value, RuntimeError)

"""Tool execution policies as the host sets them up: per-tool contracts, the registries that keep
them and the controllers built on those registries.

How a controller admits parallel tool calls under each contract is exercised where the calls
are made, in the engine's own tests (engine/tests/tool_execution_controller_test.cpp).
"""

import pickle

import pytest

import brindlax_engine
from brindlax_engine import (
    ToolConcurrency,
    ToolExecutionController,
    ToolExecutionPolicy,
    ToolExecutionPolicyRegistry,
)

CONTRACTS = [
    ("Reentrant", 0),
    ("KeyedExclusive", 1),
    ("Exclusive", 2),
    ("Capacity", 3),
    ("SingleFlight", 4),
    ("ExternalLimited", 5),
]


def make_policy(concurrency=ToolConcurrency.KeyedExclusive, capacity=1, template="tool:{tool}"):
    policy = ToolExecutionPolicy()
    policy.concurrency, policy.capacity, policy.resource_key_template = concurrency, capacity, template
    return policy


def described(policy):
    return (policy.concurrency, policy.capacity, policy.max_pending, policy.resource_key_template)


DEFAULT = (ToolConcurrency.KeyedExclusive, 1, 128, "tool:{tool}")


@pytest.mark.parametrize("name, value", CONTRACTS)
def test_each_contract_is_an_integer_of_its_own_type(name, value):
    member = getattr(ToolConcurrency, name)
    assert int(member) == member.value == value
    assert ToolConcurrency(value) == member
    assert member != value
    assert pickle.loads(pickle.dumps(member)) == member
    assert not hasattr(brindlax_engine, name)


@pytest.mark.parametrize("value", [256, -1, 1.0, "Reentrant", None])
def test_a_contract_is_made_only_from_an_unsigned_byte(value):
    with pytest.raises(TypeError):
        ToolConcurrency(value)


def test_a_new_policy_is_keyed_exclusive_for_one_call_at_a_time():
    policy = ToolExecutionPolicy()
    assert described(policy) == DEFAULT
    assert policy.validate() is None


@pytest.mark.parametrize("field", ["capacity", "max_pending"])
def test_limits_are_unsigned_32_bit_integers(field):
    policy = ToolExecutionPolicy()
    setattr(policy, field, 4294967295)
    assert getattr(policy, field) == 4294967295
    for refused in (4294967296, -1, 2.0, None):
        with pytest.raises(TypeError):
            setattr(policy, field, refused)
    assert getattr(policy, field) == 4294967295


@pytest.mark.parametrize("value", [0, 1, None, "Reentrant"])
def test_the_contract_takes_only_a_tool_concurrency(value):
    policy = ToolExecutionPolicy()
    with pytest.raises(TypeError):
        policy.concurrency = value
    assert policy.concurrency == ToolConcurrency.KeyedExclusive


def test_a_contract_read_from_a_policy_does_not_follow_later_changes():
    policy = ToolExecutionPolicy()
    before = policy.concurrency
    policy.concurrency = ToolConcurrency.Reentrant
    assert before == ToolConcurrency.KeyedExclusive


@pytest.mark.parametrize("template", ["service:github", b"service:github", bytearray(b"service:github")])
def test_the_template_takes_text_or_bytes(template):
    policy = ToolExecutionPolicy()
    policy.resource_key_template = template
    assert policy.resource_key_template == "service:github"


def test_policies_take_no_new_attributes():
    with pytest.raises(AttributeError):
        ToolExecutionPolicy().timeout = 5


@pytest.mark.parametrize(
    "template",
    ["tool:{tool}", "{tool}", "{tool}@{tool}", "service:github", "tool:{tool}:{tool}"],
)
def test_templates_may_name_the_tool_anywhere_or_not_at_all(template):
    assert make_policy(template=template).validate() is None


@pytest.mark.parametrize(
    "policy, message",
    [
        (make_policy(concurrency=ToolConcurrency(6)), "concurrency 6 names no ToolConcurrency contract"),
        (make_policy(capacity=0), "capacity must be at least 1"),
        (make_policy(template=""), "resource_key_template must not be empty"),
        (make_policy(template="tool:{name}"), 'template "tool:{name}" may use braces only in the placeholder {tool}'),
        (make_policy(template="tool:{tool"), "may use braces only in the placeholder {tool}"),
        (make_policy(template="tool:}"), "may use braces only in the placeholder {tool}"),
    ],
    ids=["unknown-contract", "no-capacity", "empty-template", "unknown-placeholder", "open-brace", "close-brace"],
)
def test_validate_says_what_is_wrong_with_a_policy(policy, message):
    with pytest.raises(ValueError, match=message.replace("{", r"\{").replace("}", r"\}")):
        policy.validate()


def test_a_registry_resolves_every_name_to_a_policy_of_its_own():
    registry = ToolExecutionPolicyRegistry()
    resolved = registry.resolve("unknown")
    assert isinstance(resolved, ToolExecutionPolicy)
    assert described(resolved) == DEFAULT
    resolved.capacity = 7
    assert registry.resolve("unknown").capacity == 1


def test_an_entry_holds_for_exactly_its_name_and_is_a_copy():
    registry = ToolExecutionPolicyRegistry()
    policy = make_policy(ToolConcurrency.Reentrant, capacity=4)
    registry.upsert("search", policy)
    policy.capacity = 9
    assert registry.resolve("search").concurrency == ToolConcurrency.Reentrant
    assert registry.resolve("search").capacity == 4
    assert described(registry.resolve("Search")) == DEFAULT
    assert described(registry.resolve("search ")) == DEFAULT


def test_upsert_replaces_an_entry_whole_and_erase_returns_the_name_to_the_default():
    registry = ToolExecutionPolicyRegistry()
    registry.upsert("search", make_policy(ToolConcurrency.Capacity, capacity=3))
    registry.upsert("search", make_policy(ToolConcurrency.SingleFlight))
    assert (registry.resolve("search").concurrency, registry.resolve("search").capacity) == (
        ToolConcurrency.SingleFlight,
        1,
    )
    registry.erase("search")
    registry.erase("search")  # nothing left to erase
    assert described(registry.resolve("search")) == DEFAULT


def test_the_default_covers_every_name_without_an_entry():
    registry = ToolExecutionPolicyRegistry()
    registry.upsert("search", make_policy(ToolConcurrency.Exclusive))
    default = make_policy(ToolConcurrency.Reentrant, template="shared")
    registry.set_default(default)
    default.capacity = 5
    assert described(registry.resolve("fetch")) == (ToolConcurrency.Reentrant, 1, 128, "shared")
    assert registry.resolve("search").concurrency == ToolConcurrency.Exclusive


@pytest.mark.parametrize("name", [b"search", bytearray(b"search")])
def test_tool_names_may_be_bytes(name):
    registry = ToolExecutionPolicyRegistry()
    registry.upsert(name, make_policy(ToolConcurrency.Reentrant))
    assert registry.resolve(name).concurrency == ToolConcurrency.Reentrant
    registry.erase(name)
    assert registry.resolve("search").concurrency == ToolConcurrency.KeyedExclusive


def test_a_registry_refuses_invalid_policies_and_keeps_what_it_had():
    registry = ToolExecutionPolicyRegistry()
    registry.upsert("search", make_policy(ToolConcurrency.Reentrant))
    with pytest.raises(ValueError, match="capacity must be at least 1"):
        registry.upsert("search", make_policy(capacity=0))
    with pytest.raises(ValueError, match="resource_key_template must not be empty"):
        registry.set_default(make_policy(template=""))
    with pytest.raises(ValueError, match="needs a tool name"):
        registry.upsert("", ToolExecutionPolicy())
    assert registry.resolve("search").concurrency == ToolConcurrency.Reentrant
    assert described(registry.resolve("fetch")) == DEFAULT


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.upsert("search", None),
        lambda r: r.upsert("search", {"concurrency": 0}),
        lambda r: r.upsert(1, ToolExecutionPolicy()),
        lambda r: r.set_default(None),
        lambda r: r.resolve(None),
    ],
)
def test_registry_arguments_of_the_wrong_type_raise_type_error(call):
    with pytest.raises(TypeError):
        call(ToolExecutionPolicyRegistry())


def test_a_controller_enforces_the_registry_it_was_given():
    registry = ToolExecutionPolicyRegistry()
    first, second = ToolExecutionController(registry), ToolExecutionController(policies=registry)
    assert first.policies is registry and second.policies is registry
    registry.upsert("search", make_policy(ToolConcurrency.Reentrant))
    assert second.policies.resolve("search").concurrency == ToolConcurrency.Reentrant


def test_a_controller_without_a_registry_has_one_of_its_own():
    controller = ToolExecutionController()
    assert isinstance(controller.policies, ToolExecutionPolicyRegistry)
    assert controller.policies is controller.policies
    assert ToolExecutionController(None).policies is not controller.policies
    assert described(controller.policies.resolve("search")) == DEFAULT


def test_the_registry_lives_as_long_as_a_controller_built_on_it():
    controller = ToolExecutionController(ToolExecutionPolicyRegistry())
    controller.policies.upsert("search", make_policy(ToolConcurrency.Exclusive))
    assert controller.policies.resolve("search").concurrency == ToolConcurrency.Exclusive


@pytest.mark.parametrize("argument", [42, "registry", ToolExecutionPolicy()])
def test_a_controller_takes_only_a_registry(argument):
    with pytest.raises(TypeError):
        ToolExecutionController(argument)

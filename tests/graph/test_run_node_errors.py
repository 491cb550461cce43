"""A node that fails for good surfaces as its own exception, told the node's name and the number
of attempts: as `node_name` and `attempts`, or `_brindlax_node_name` and `_brindlax_attempts`
when the exception already has an attribute of that name.

Python nodes run in a GraphEngine; a native node that fails runs through _brindlax_testing, whose
functions are translated by _brindlax's process-wide translators like the module's own.
"""

import asyncio
import json
import traceback

import pytest

import brindlax_engine as bx
from brindlax_engine import RunConfig, RunMetadata
from fixtures.graphs import FunctionNode
from fixtures.python_tools import Stopped


def one_node(node_type="python", retries=0, config=None):
    node = {"type": node_type, "config": config or {}}
    if retries:
        node["retry_policy"] = {"max_retries": retries, "initial_delay_ms": 0}
    return {"nodes": {"worker": node}, "edges": [{"from": "__start__", "to": "worker"}, {"from": "worker", "to": "__end__"}]}


def python_engine(body, retries=0):
    """An engine of one Python node "worker" whose run(input) is `body(input)`."""
    registry = bx.GraphRegistry()
    registry.register_type("python", lambda name, config, ctx: FunctionNode(name, body))
    return bx.GraphEngine.compile(one_node(retries=retries), bx.NodeContext(), registry=registry)


def run_python(body, retries=0, metadata=None):
    """Runs a graph of one Python node "worker" whose run(input) is `body(input)`."""
    return python_engine(body, retries).run(RunConfig(), metadata)


def raising(error):
    def node(input):
        raise error

    return node


def test_a_python_node_error_is_raised_as_itself():
    error = ValueError("bad input", 7)
    with pytest.raises(ValueError) as raised:
        run_python(raising(error))
    assert raised.value is error
    assert raised.value.args == ("bad input", 7)
    assert (error.node_name, error.attempts) == ("worker", 1)
    assert raised.value.__cause__ is None
    frames = [frame.name for frame in traceback.extract_tb(raised.value.__traceback__)]
    assert "node" in frames  # the node's own frame is kept


def test_attempts_count_every_try_and_the_last_error_is_raised():
    attempts = []

    def flaky(input):
        attempts.append(KeyError(f"try {len(attempts) + 1}"))
        raise attempts[-1]

    with pytest.raises(KeyError) as raised:
        run_python(flaky, retries=2)
    assert raised.value is attempts[-1]
    assert (raised.value.node_name, raised.value.attempts) == ("worker", 3)


async def run_awaited(engine):
    return await engine.run_async(RunConfig())


# Where the node runs: on the calling thread, on the engine's worker pool, on the thread of
# awaitable runs.
RUNS = {
    "calling thread": lambda engine: engine.run(RunConfig()),
    "worker pool": lambda engine: engine.set_worker_count(2) or engine.run(RunConfig()),
    "awaitable run": lambda engine: asyncio.run(run_awaited(engine)),
}


@pytest.mark.parametrize("where", RUNS)
def test_an_exception_that_is_no_error_ends_the_run_as_itself_without_a_retry(where):
    raised = []

    def stopping(input):
        raised.append(Stopped("stop"))
        raise raised[-1]

    with pytest.raises(Stopped) as stopped:
        RUNS[where](python_engine(stopping, retries=2))
    assert stopped.value is raised[0]
    assert len(raised) == 1
    assert not hasattr(stopped.value, "node_name")  # not a node's failure


def test_a_native_node_error_is_raised_as_its_python_form(engine_made):
    with pytest.raises(ValueError, match="^no such account$") as raised:
        engine_made.run_graph(json.dumps(one_node("invalid_argument", config={"message": "no such account"})),
                              RunConfig())
    assert (raised.value.node_name, raised.value.attempts) == ("worker", 1)


class OwnNodeName(Exception):
    node_name = "mine"


class OwnAttempts(Exception):
    attempts = "mine"


class OwnBoth(Exception):
    node_name = _brindlax_node_name = "mine"
    attempts = _brindlax_attempts = "mine"


class RefusesSetattr(Exception):
    def __setattr__(self, name, value):
        raise AttributeError("read-only exception")


class AskingFails(Exception):
    @property
    def node_name(self):
        raise RuntimeError("cannot tell")


class UnsettableNodeName(Exception):
    @property
    def node_name(self):
        raise AttributeError("not there, and cannot be set")


# Exception class -> the four attributes afterwards (None: not there).
ATTRIBUTE_RULES = {
    "plain": (ValueError, ("worker", 1, None, None)),
    "own node_name": (OwnNodeName, ("mine", 1, "worker", None)),
    "own attempts": (OwnAttempts, ("worker", "mine", None, 1)),
    "own both and the fallbacks": (OwnBoth, ("mine", "mine", "mine", "mine")),
    "a refusing __setattr__ is bypassed": (RefusesSetattr, ("worker", 1, None, None)),
    "asking that fails counts as present": (AskingFails, (None, 1, "worker", None)),
    "a failing set is skipped": (UnsettableNodeName, (None, 1, None, None)),
}


def attributes(error):
    def read(name):
        try:
            return getattr(error, name)
        except Exception:
            return None

    return tuple(read(name) for name in ("node_name", "attempts", "_brindlax_node_name", "_brindlax_attempts"))


@pytest.mark.parametrize("cls, expected", ATTRIBUTE_RULES.values(), ids=ATTRIBUTE_RULES.keys())
def test_attribute_rule(cls, expected):
    error = cls("failed")
    with pytest.raises(cls) as raised:
        run_python(raising(error))
    assert raised.value is error
    assert attributes(error) == expected


def test_a_node_error_without_a_cause_is_a_runtime_error_naming_the_node(engine_made):
    with pytest.raises(RuntimeError, match="^Node 'worker' failed after 2 attempts: no cause recorded$") as raised:
        engine_made.raise_node_error("worker", 2)
    assert (raised.value.node_name, raised.value.attempts) == ("worker", 2)


def test_a_node_name_that_is_not_utf8_raises_the_decoding_error(engine_made):
    with pytest.raises(UnicodeDecodeError):
        engine_made.raise_node_error(b"\xff", 1, ValueError("lost"))


def test_other_engine_errors_pass_untouched():
    with pytest.raises(RuntimeError, match="deadline passed") as raised:
        run_python(raising(ValueError()), metadata=RunMetadata(0))
    assert not hasattr(raised.value, "node_name") and not hasattr(raised.value, "_brindlax_node_name")

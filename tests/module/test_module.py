import sys

import brindlax_engine
from brindlax_engine import _brindlax

MODULE_DOC = (
    "Brindlax C++ engine \u2014 Python bindings.\n\n"
    "This module is the C extension; the public Python surface is\n"
    "the `brindlax_engine` package, which re-exports the symbols below.\n"
)


def test_version_and_docstring():
    assert _brindlax.__version__ == "0.13.1"
    assert brindlax_engine.__version__ == "0.13.1"
    assert _brindlax.__doc__ == MODULE_DOC


def test_module_imports_itself_inside_the_package():
    assert _brindlax.__name__ == "brindlax_engine._brindlax"


def test_remote_submodules_are_registered_modules():
    assert _brindlax.a2a.__doc__ == "Native A2A JSON-RPC discovery, tasks and streaming over HTTP."
    assert _brindlax.mcp.__doc__.startswith("MCP (Model Context Protocol) client \u2014 ")
    assert sys.modules["brindlax_engine._brindlax.a2a"] is _brindlax.a2a
    assert sys.modules["brindlax_engine._brindlax.mcp"] is _brindlax.mcp


def test_node_interrupt_carries_reason_and_value():
    interrupt = brindlax_engine.NodeInterrupt("approval", {"tool": "deploy"})
    assert isinstance(interrupt, Exception)
    assert (interrupt.reason, interrupt.value, str(interrupt)) == ("approval", {"tool": "deploy"}, "approval")

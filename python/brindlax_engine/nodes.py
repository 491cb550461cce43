"""Pure-Python base classes for graph nodes and tools.

The engine calls nodes and tools by method name, so these bases are optional; they document the
methods the engine looks for and mark tools that should run on the tool thread pool.
"""

from typing import Any


class GraphNode:
    """Base class for Python graph nodes.

    The engine calls ``run(input)`` on an engine thread with the interpreter lock held. ``input``
    is a view valid only during that call. Return a ``NodeResult``, a list of ``ChannelWrite``,
    ``Send`` objects or a ``Command``.
    """

    def run(self, input: Any) -> Any:  # noqa: A002 - the engine passes it by this name
        raise NotImplementedError("GraphNode subclasses must implement run(input)")


class AsyncTool:
    """Marks a Python tool whose ``execute`` runs on the process-wide tool thread pool.

    Subclasses implement ``get_name()``, ``get_definition()`` and ``execute(arguments)`` like any
    other Python tool; tools without this base run inline on the engine thread that calls them.
    ``execute`` is a plain function, never an ``async def``: it runs on a worker thread, where it
    may block.
    """


class NodeInterrupt(Exception):
    """Raised by a node to stop the run with a resumable checkpoint.

    ``reason`` says why the run stopped; ``value`` is any JSON-convertible payload for the caller
    (for example the question to put to a person). The run resumes with ``GraphEngine.resume``.
    """

    def __init__(self, reason: str = "", value: Any = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.value = value

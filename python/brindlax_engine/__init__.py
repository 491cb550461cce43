"""brindlax_engine: an agent-graph engine with a C++ core.

Everything the native module ``_brindlax`` registers is re-exported here, together with the
pure-Python base classes that graph nodes and tools may use.
"""

from . import _brindlax
from ._brindlax import *  # noqa: F401,F403
from ._brindlax import __version__
from .nodes import AsyncTool, GraphNode, NodeInterrupt

__doc__ = _brindlax.__doc__ or __doc__
__all__ = [name for name in dir(_brindlax) if not name.startswith("_")] + [
    "AsyncTool",
    "GraphNode",
    "NodeInterrupt",
    "__version__",
]

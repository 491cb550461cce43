"""brindlax_engine: an agent-graph engine with a C++ core.

Everything the native module ``_brindlax`` registers is re-exported here, together with the
pure-Python base classes that graph nodes and tools may use and the type of the JSON values the
engine hands back.
"""

from . import _brindlax
from ._brindlax import *  # noqa: F401,F403

# mypy counts the module's names as this package's exports only in the `as __all__` form.
from ._brindlax import __all__ as __all__
from ._brindlax import __version__
from .json_value import JSON
from .nodes import AsyncTool, GraphNode, NodeInterrupt

__doc__ = _brindlax.__doc__ or __doc__
# In a form type checkers read: the module's names come from its stubs.
__all__ += ("AsyncTool", "GraphNode", "JSON", "NodeInterrupt", "__version__")

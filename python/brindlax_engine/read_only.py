"""Read-only containers: how the elements of an array channel reach Python.

A node that reads ``state.get("messages")`` gets a new list each time, but its elements are
shared: the engine converts each element once and hands the same Python object to every later
read of it, by any node, for as long as the element stays in the channel. So the elements must
not change, and these containers refuse it: every method that would change one raises
``TypeError``. Apart from that they are a ``dict`` and a ``list``: ``isinstance``, equality,
``json.dumps`` and writing them back into a channel work as for plain ones, and ``copy``,
``dict(...)``, ``list(...)``, slicing and ``copy.deepcopy`` give plain, changeable containers
(``copy.deepcopy`` all the way down).
"""

import copy
from typing import Any, NoReturn

_REFUSAL = (
    "this {kind} is an element of a graph state channel, shared with every node that reads it, and "
    "cannot be changed; change a copy (copy.deepcopy(value), or dict(value) / list(value))"
)


class ReadOnlyDict(dict):
    """A ``dict`` that refuses to change."""

    __slots__ = ()

    def _refuse(self, *args: Any, **kwargs: Any) -> NoReturn:
        raise TypeError(_REFUSAL.format(kind="dict"))

    __setitem__ = __delitem__ = __ior__ = _refuse
    clear = pop = popitem = setdefault = update = _refuse

    def __copy__(self) -> dict:
        return dict(self)

    def __deepcopy__(self, memo: dict) -> dict:
        return {copy.deepcopy(key, memo): copy.deepcopy(value, memo) for key, value in self.items()}

    def __reduce__(self) -> tuple:
        return (dict, (dict(self),))


class ReadOnlyList(list):
    """A ``list`` that refuses to change."""

    __slots__ = ()

    def _refuse(self, *args: Any, **kwargs: Any) -> NoReturn:
        raise TypeError(_REFUSAL.format(kind="list"))

    __setitem__ = __delitem__ = __iadd__ = __imul__ = _refuse
    append = extend = insert = pop = remove = clear = sort = reverse = _refuse

    def __copy__(self) -> list:
        return list(self)

    def __deepcopy__(self, memo: dict) -> list:
        return [copy.deepcopy(value, memo) for value in self]

    def __reduce__(self) -> tuple:
        return (list, (list(self),))

"""The type of the JSON values the engine hands Python: what ``json.loads`` gives."""

from typing import TypeAlias, Union

JSON: TypeAlias = Union[None, bool, int, float, str, list["JSON"], dict[str, "JSON"]]

"""ParameterVector: a run of indexed parameters, as the established toolkits offer."""

from __future__ import annotations

from collections.abc import Iterator
from typing import overload

from .lumo_python import Parameter

__all__ = ["ParameterVector"]


class ParameterVector:
    """``length`` parameters named ``name[0]``, ``name[1]``, ...: ``ParameterVector("p", 3)``.

    Index it (``p[0]``, ``p[1:]``), iterate over it or take ``len``; the elements are ordinary
    :class:`Parameter` objects, so they bind by name like any other. A circuit lists them in index
    order (``circuit.parameters`` orders names naturally: ``p[2]`` before ``p[10]``), so a vector
    of values in that order binds them all at once.
    """

    __slots__ = ("_name", "_params")

    def __init__(self, name: str, length: int = 0):
        if not isinstance(name, str):
            raise TypeError(f"ParameterVector: name must be a str, not '{type(name).__name__}'")
        if isinstance(length, bool) or not isinstance(length, int):
            raise TypeError(f"ParameterVector: length must be an int, not '{type(length).__name__}'")
        if length < 0:
            raise ValueError(f"ParameterVector: length must be non-negative, got {length}")
        self._name = name
        self._params = tuple(Parameter(f"{name}[{i}]") for i in range(length))

    @property
    def name(self) -> str:
        """The vector's name; element i is named ``name[i]``."""
        return self._name

    @property
    def params(self) -> list[Parameter]:
        """The elements as a new list, in index order."""
        return list(self._params)

    def __len__(self) -> int:
        return len(self._params)

    @overload
    def __getitem__(self, key: int) -> Parameter: ...
    @overload
    def __getitem__(self, key: slice) -> list[Parameter]: ...
    def __getitem__(self, key: int | slice) -> Parameter | list[Parameter]:
        if isinstance(key, slice):
            return list(self._params[key])
        return self._params[key]

    def __iter__(self) -> Iterator[Parameter]:
        return iter(self._params)

    def __repr__(self) -> str:
        return f"ParameterVector(name={self._name!r}, length={len(self._params)})"

    def __reduce__(self):
        return (ParameterVector, (self._name, len(self._params)))

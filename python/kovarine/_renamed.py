"""Old spellings of renamed keywords and command-line options, kept working for a release.

A renamed keyword is accepted under its old name with a DeprecationWarning that names the new
one; giving both is a TypeError. docs/glossary.md lists every old spelling beside its name.
"""

from __future__ import annotations

import argparse
import functools
import warnings
from collections.abc import Callable, Sequence
from typing import Any, TypeVar

F = TypeVar("F", bound=Callable[..., Any])

#: Where a wrapped callable keeps its old keyword spellings (old -> new), for the docs' check.
RENAMED = "__renamed_keywords__"


def renamed_keywords(**old_to_new: str) -> Callable[[F], F]:
    """A decorator: the callable also takes each old keyword as its new one, with a
    DeprecationWarning."""

    def decorate(function: F) -> F:
        name = function.__qualname__

        @functools.wraps(function)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            for old, new in old_to_new.items():
                if old not in kwargs:
                    continue
                if new in kwargs:
                    raise TypeError(f"{name}() got both {old}= and {new}=, its new name: "
                                    f"pass {new}= only")
                warnings.warn(f"{name}(): {old}= is deprecated, use {new}=",
                              DeprecationWarning, stacklevel=2)
                kwargs[new] = kwargs.pop(old)
            return function(*args, **kwargs)

        setattr(wrapper, RENAMED, dict(old_to_new))
        return wrapper  # type: ignore[return-value]

    return decorate


class RenamedOption(argparse.Action):
    """An old spelling of the option `target`, hidden from --help: it stores into the same place
    with a DeprecationWarning; a different value given under both is a usage error."""

    #: The option it is an old spelling of (set on a subclass per option).
    target: argparse.Action

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: str | Sequence[Any] | None, option_string: str | None = None) -> None:
        old, new = self.option_strings[0], "/".join(self.target.option_strings)
        warnings.warn(f"{old} is deprecated, use {new}", DeprecationWarning, stacklevel=2)
        if getattr(namespace, self.dest) != self.target.default:
            parser.error(f"{old} is the old spelling of {new}: give one of them")
        setattr(namespace, self.dest, values)
        given = (old, new, self.dest, values)
        setattr(namespace, _GIVEN, [*getattr(namespace, _GIVEN, ()), given])


def renamed_option(parser: argparse.ArgumentParser, old: str, new: str) -> None:
    """Add `old` to `parser` as a deprecated spelling of its option `new`
    (`check_renamed_options` after parsing)."""
    target = parser._option_string_actions[new]
    # argparse reads a type of None as "no conversion" (its stubs do not say so).
    parser.add_argument(old, dest=target.dest, type=target.type,  # type: ignore[arg-type]
                        metavar=target.metavar, help=argparse.SUPPRESS,
                        action=type("RenamedOption", (RenamedOption,), {"target": target}))


#: The namespace attribute listing the old spellings given: (old, new, dest, value).
_GIVEN = "_renamed_options_given"


def check_renamed_options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Refuse an old option spelling whose value its new spelling, given after it, replaced."""
    for old, spellings, dest, value in getattr(args, _GIVEN, ()):
        if getattr(args, dest) != value:
            parser.error(f"{old} is the old spelling of {spellings}: give one of them")

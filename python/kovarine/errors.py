"""The package's own exceptions and warnings.

Each error class derives from `KovarineError` and from the built-in class of its kind
(`ValueError`, `MemoryError`, `RuntimeError`), so `except ValueError` catches it as it catches
any ValueError. Each carries `code` (the diagnostic's E-code, or None), `reason`, `fix` (or
None) and `docs` (the code's page, or None); `str(error)` is its whole text, a diagnostic's four
lines included. docs/exceptions.md says which call raises which.
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

# The core's display text: "E####: title", "Why: ", "Fix: ", "Docs: .../errors/E####". Values
# are inserted as held, so a path may bring a line feed: the title ends at the first "Why: "
# line and the fix starts at the last "Fix: " line.
_DIAGNOSTIC = re.compile(r"(E\d{4}): (.*?)\nWhy: (.*)\nFix: (.*)\nDocs: ([^\n]*/errors/\1)",
                         re.DOTALL)


class KovarineError(Exception):
    """The base of the package's errors: `except kovarine.errors.KovarineError` catches them
    all (not the modules' InternalError, a broken invariant and a BaseException)."""

    #: The diagnostic's code ("E0004"), or None for a fault that has no code.
    code: str | None = None
    #: Why it happened.
    reason: str
    #: What to change, or None where there is no one fix.
    fix: str | None = None
    #: The address of the code's documentation page, or None.
    docs: str | None = None

    def __init__(self, reason: str, fix: str | None = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.fix = fix


class DiagnosticError(KovarineError, ValueError):
    """A fault the core found in a Graph IR, a model file or a run: its text is the four-line
    diagnostic, whose fields are here one by one (`title` is the first line's text after the
    code)."""

    title: str

    def __init__(self, diagnostic: str) -> None:
        super().__init__(diagnostic)
        parsed = _DIAGNOSTIC.fullmatch(diagnostic)
        if parsed is None:  # not the core's form: the text stands as the reason
            self.title, self.reason = diagnostic.partition("\n")[0], diagnostic
            return
        self.code, self.title, self.reason, self.fix, self.docs = parsed.groups()


@contextmanager
def core_diagnostics() -> Iterator[None]:
    """Raises a `kovarine._core` call's diagnostic (a plain ValueError, as that module raises
    it) as a DiagnosticError."""
    try:
        yield
    except ValueError as error:
        if isinstance(error, KovarineError):
            raise
        raise DiagnosticError(str(error)).with_traceback(error.__traceback__) from None


class InputError(KovarineError, ValueError):
    """An input the simulator refuses before it runs: spikes of the wrong shape, ragged or too
    large, events that do not fit, a record of a state the layer does not have, a session's
    block of another batch size. (Rows of the wrong width are the core's E0010, a
    DiagnosticError.)"""


class MemoryLimitError(MemoryError, KovarineError):
    """A model or a run that needs more memory than the machine has: refused before anything
    is allocated, with the figures and the layer responsible."""

    # MemoryError comes first, so that its own allocator makes the instances (unpickling calls
    # MemoryError.__new__ on this class, which refuses a class laid out on another base); its
    # __init__ would keep the fix in the text.
    __init__ = KovarineError.__init__


class SessionError(KovarineError, RuntimeError):
    """A session call refused for the session's state: another thread's call is running on it,
    or an interrupted call left its samples at different steps."""


class UnsupportedModelError(KovarineError, ValueError):
    """A model, or one of its modules or nodes, that kovarine cannot compile as written.

    `where` names the place (a module's position and type, or a NIR node), `reason` says what
    the simulator cannot express and `fix` what to change.
    """

    fix: str

    def __init__(self, where: str, reason: str, fix: str) -> None:
        super().__init__(f"{where}: {reason}. Fix: {fix}")
        self.where = where
        self.reason = reason
        self.fix = fix

    def __reduce__(self) -> tuple[Any, ...]:
        # Pickled (a Dask worker's error reaches its client so) as made, not from its text.
        return (type(self), (self.where, self.reason, self.fix), self.__dict__)


class VerificationError(KovarineError, ValueError):
    """A verified compile whose artifact agreed with the source model less than required."""

    def __init__(self, agreement: float, tolerance: float) -> None:
        self.reason = (f"the compiled artifact agrees with the source model on {agreement:.4%} "
                       f"of the output spike entries, below the required {tolerance:.4%}")
        super().__init__(self.reason)
        self.fix = ("lower tolerance=, or change the model where the compile warned that it "
                    "approximates (ApproximationWarning)")
        self.agreement = agreement
        self.tolerance = tolerance

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.agreement, self.tolerance), self.__dict__)


class KovarineWarning(UserWarning):
    """Base class of the package's warnings."""


class RetimingWarning(KovarineWarning):
    """The model was authored at a time step other than the simulator's 1 ms (the compiler's
    retiming advisory)."""


class ApproximationWarning(KovarineWarning):
    """A module was compiled to the nearest equivalent the simulator has, not an exact one."""


class NotSimulatedWarning(KovarineWarning):
    """The model will not run as written: the artifact stores something the simulator passes
    over (a convolution, whose input goes through unchanged, or synaptic delays, which are not
    applied). One warning per compile, load or command names every such layer."""


class UnrecordedSettingWarning(KovarineWarning):
    """A NIR graph read as its exporter's framework computes it lacks a setting that changes
    what the network computes (the exporter leaves it out): it was read with the framework's
    default, which the warning names with the settings for which the reading is exact."""


class NeverFiresWarning(KovarineWarning):
    """A layer's neurons cannot reach their threshold with inputs of at most 1 (the time step
    makes their input too weak or their leak too fast): the model compiles, and never fires."""

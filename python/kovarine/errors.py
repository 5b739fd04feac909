"""The package's own exceptions and warnings (the core's faults stay ValueError diagnostics)."""

from __future__ import annotations


class UnsupportedModelError(ValueError):
    """A model, or one of its modules or nodes, that kovarine cannot compile as written.

    `where` names the place (a module's position and type, or a NIR node), `reason` says what
    the simulator cannot express and `fix` what to change.
    """

    def __init__(self, where: str, reason: str, fix: str) -> None:
        super().__init__(f"{where}: {reason}. Fix: {fix}")
        self.where = where
        self.reason = reason
        self.fix = fix


class VerificationError(ValueError):
    """A verified compile whose artifact agreed with the source model less than required."""

    def __init__(self, agreement: float, tolerance: float) -> None:
        super().__init__(
            f"the compiled artifact agrees with the source model on {agreement:.4%} of the output "
            f"spike entries, below the required {tolerance:.4%}")
        self.agreement = agreement
        self.tolerance = tolerance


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

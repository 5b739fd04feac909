"""kovarine: compile spiking neural networks to sealed artifacts and simulate them bit-exactly."""

from kovarine._core import __version__, check_artifact, compile_to_kvr, run_sim

__all__ = ["__version__", "check_artifact", "compile_to_kvr", "run_sim"]

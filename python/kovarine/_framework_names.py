"""The frameworks whose NIR exports kovarine reads as each computes them (the command line
names them without importing numpy)."""

from typing import Literal

Framework = Literal["nir", "norse", "sinabs", "spikingjelly", "rockpool", "snntorch"]
FRAMEWORKS: tuple[Framework, ...] = ("nir", "norse", "sinabs", "spikingjelly", "rockpool",
                                     "snntorch")

"""Warnings attributed to the code that called into the package, however deep the call that
raises them (a keyword wrapper or a front end adds frames a fixed stacklevel would count)."""

import os

#: `warnings.warn(..., skip_file_prefixes=OUTSIDE)` names the first frame outside the package.
OUTSIDE = (os.path.dirname(os.path.abspath(__file__)) + os.sep,)

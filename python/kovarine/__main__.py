"""`python -m kovarine`: the command line of kovarine.cli."""

from kovarine.cli import main

raise SystemExit(main())

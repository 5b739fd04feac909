"""Write docs/conformance.md from the framework cases of tests/python/framework_cases.py.

Run inside the build root, where every framework is installed:
    ./dev run python3 tools/conformance.py
"""

import sys
import warnings
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python"))

import framework_cases as cases  # noqa: E402


def main() -> None:
    warnings.simplefilter("ignore")  # the frameworks' own import-time notices
    rows = [cases.measure(case) for case in cases.CASES]
    (REPO / "docs" / "conformance.md").write_text(cases.table(rows), encoding="utf-8")


if __name__ == "__main__":
    main()

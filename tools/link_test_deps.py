#!/usr/bin/env python3
"""Links the distributions that kovarine's test suite needs, with everything they require, from
this interpreter's site packages into one folder, for a virtual environment that sees nothing
else (tools/check_wheel.sh adds the folder to it with a .pth file).

    python3 tools/link_test_deps.py FOLDER NAME...

There is no network to install them from, and the build root's copies (from Debian, or pinned
from PyPI) are what the suite runs with anyway. A distribution is linked whole: its top-level
packages and modules and its .dist-info folder (so that importlib.metadata and pytest's plugins
find it). Its files are those its RECORD lists or, for Debian's packages, which keep no RECORD,
those of the Debian package that owns its .dist-info folder. Requirements that apply only to
extras, or to another platform, are left out. Prints one line per distribution linked, and
fails on a name that is not installed.
"""

from __future__ import annotations

import importlib.metadata
import sys
from pathlib import Path

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

DPKG_INFO = Path("/var/lib/dpkg/info")


def debian_entries() -> tuple[dict[str, str], dict[str, set[str]]]:
    """For every site folder's top-level entry that a Debian package installed (as
    'folder/name'), its package; and each package's entries."""
    owner: dict[str, str] = {}
    entries: dict[str, set[str]] = {}
    sites = [path for path in sys.path if path.endswith(("dist-packages", "site-packages"))]
    for listing in DPKG_INFO.glob("*.list"):
        package = listing.stem.split(":")[0]
        for line in listing.read_text(encoding="utf-8", errors="replace").splitlines():
            for site in sites:
                if line.startswith(site + "/"):
                    name = line[len(site) + 1:].split("/")[0]
                    if name and name != "__pycache__":
                        entry = f"{site}/{name}"
                        owner.setdefault(entry, package)
                        entries.setdefault(package, set()).add(entry)
    return owner, entries


def top_level(dist: importlib.metadata.Distribution,
              debian: tuple[dict[str, str], dict[str, set[str]]]) -> set[Path]:
    """The site folder's entries that make up `dist`."""
    info = Path(str(dist.locate_file(""))).resolve()  # the site folder
    meta = Path(dist._path)  # type: ignore[attr-defined]
    found: set[Path] = {meta}
    if dist.files:
        for file in dist.files:
            parts = Path(file).parts
            if parts and parts[0] != ".." and parts[0] != "__pycache__":
                found.add(info / parts[0])
        return {path for path in found if path.exists()}
    owner, entries = debian
    package = owner.get(str(meta))
    if package is None:
        raise SystemExit(f"link_test_deps: {dist.metadata['Name']} lists no files and no "
                         f"Debian package owns {meta}")
    return {Path(entry) for entry in entries[package] if Path(entry).exists()}


def closure(names: list[str]) -> dict[str, importlib.metadata.Distribution]:
    """The distributions `names` and, transitively, what they require here."""
    found: dict[str, importlib.metadata.Distribution] = {}
    todo = list(names)
    while todo:
        name = canonicalize_name(todo.pop())
        if name in found:
            continue
        try:
            dist = importlib.metadata.distribution(name)
        except importlib.metadata.PackageNotFoundError:
            if name in map(canonicalize_name, names):
                raise SystemExit(f"link_test_deps: {name} is not installed") from None
            print(f"link_test_deps: {name} (required) is not installed: left out",
                  file=sys.stderr)
            continue
        found[name] = dist
        for text in dist.requires or []:
            requirement = Requirement(text)
            if requirement.marker is None or requirement.marker.evaluate({"extra": ""}):
                todo.append(requirement.name)
    return found


def main() -> None:
    folder, names = Path(sys.argv[1]), sys.argv[2:]
    folder.mkdir(parents=True, exist_ok=True)
    debian = debian_entries()
    for name, dist in sorted(closure(names).items()):
        for entry in sorted(top_level(dist, debian)):
            link = folder / entry.name
            if not link.exists():
                link.symlink_to(entry)
        print(f"{dist.metadata['Name']} {dist.version}")


if __name__ == "__main__":
    main()

"""Writing a file whole: what is written goes to a temporary file in the target's folder, which
then takes the target's name. A write that fails (a full disk, an interrupt) leaves the file
that was there before as it was, and no reader ever sees half of a new one."""

from __future__ import annotations

import os
import secrets
import stat
from collections.abc import Iterator
from contextlib import contextmanager, suppress
from pathlib import Path
from typing import BinaryIO


def _resolved(path: str | os.PathLike[str]) -> tuple[Path, os.stat_result | None]:
    """The file a write to `path` changes (a symbolic link's target: writing in place went
    through it, and a rename must stay on its file system) and its status, None while there is
    none. A folder is refused."""
    target = Path(os.path.realpath(path))
    try:
        status = os.stat(target)
    except FileNotFoundError:
        return target, None
    if stat.S_ISDIR(status.st_mode):
        raise IsADirectoryError(f"{os.fspath(path)} is a folder: name a file")
    return target, status


def _temporary(target: Path) -> tuple[int, Path]:
    """A new, empty file beside `target`, created with the permissions a new file gets (0666
    less the umask) as write_text would create it."""
    while True:
        name = target.parent / f".{target.name[:200]}.{secrets.token_hex(4)}.tmp"
        try:
            return os.open(name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), name
        except FileExistsError:
            continue
        except OSError as error:
            error.filename = os.fspath(target.parent)  # the folder, not a name nobody gave
            raise


@contextmanager
def replacing(path: str | os.PathLike[str]) -> Iterator[BinaryIO]:
    """A binary file to write `path`'s new content into; it replaces `path` when the block ends
    without an exception and is removed when it raises. A file already at `path` keeps its
    permissions. A device or a pipe (/dev/null, /dev/stdout) is written in place: it has no old
    content to keep."""
    target, status = _resolved(path)
    if status is not None and not stat.S_ISREG(status.st_mode):
        with open(target, "wb") as device:
            yield device
        return
    descriptor, temporary = _temporary(target)
    try:
        with os.fdopen(descriptor, "w+b") as file:
            if status is not None:
                os.fchmod(file.fileno(), stat.S_IMODE(status.st_mode))
            yield file
            file.flush()
            os.fsync(file.fileno())  # the new content is on disk before it takes the name
        os.replace(temporary, target)
    except BaseException:
        with suppress(OSError):
            os.unlink(temporary)
        raise


def write_text(path: str | os.PathLike[str], text: str) -> None:
    """Write `text` as UTF-8 to `path` with `replacing`."""
    with replacing(path) as file:
        file.write(text.encode("utf-8"))


def check_writable(path: str | os.PathLike[str]) -> None:
    """Raise the OSError that writing `path` with `replacing` would meet at its start (a missing
    or read-only folder, a folder at `path`), before any work whose result goes there."""
    target, status = _resolved(path)
    if status is not None and not stat.S_ISREG(status.st_mode):
        return
    descriptor, temporary = _temporary(target)
    os.close(descriptor)
    os.unlink(temporary)

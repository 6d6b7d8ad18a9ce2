"""PipPackage: a Python distribution installed for an interpreter of the host."""

from __future__ import annotations

import json

from ..probe import F, HostFace, Operation, Probe, checked_name, expect, parsed, probe_method

# Run by the host's interpreter with the name as its argument: the name never
# becomes code. It prints the version as JSON, or null when the distribution
# is not installed. importlib.metadata matches names as pip does (case and
# "-"/"_"/"." folded) since Python 3.10.
_SHOW_VERSION = """\
import sys
if sys.path and sys.path[0] == "":
    del sys.path[0]  # the working directory: whatever lies there is no installed package
import json
from importlib import metadata
try:
    version = metadata.version(sys.argv[1])
except metadata.PackageNotFoundError:
    version = None
print(json.dumps(version))
"""


def parse_version(output: str) -> str | None:
    """The JSON string (or null) the snippet prints."""
    try:
        version = json.loads(output)
    except ValueError:
        raise ValueError("the interpreter printed no JSON") from None
    if version is not None and not isinstance(version, str):
        raise ValueError(f"the interpreter printed {version!r}, not a version")
    return version


class PipPackage(Probe[F]):
    """A Python distribution as `python` (an interpreter on the host's PATH,
    or a path to one, e.g. a virtualenv's) sees it installed."""

    def __init__(self, host: HostFace[F], name: str, python: str = "python3") -> None:
        super().__init__(host)
        self.name = checked_name(name, "distribution name")
        self.python = checked_name(python, "python")

    def _version(self) -> Operation[str | None]:
        words = (self.python, "-c", _SHOW_VERSION, self.name)
        result = yield from expect(words, message=f"{self.python} could not look up {self.name!r}")
        return parsed(words, result, parse_version)

    @probe_method
    def is_installed(self) -> Operation[bool]:
        """Whether the distribution is installed for the interpreter."""
        return (yield from self._version()) is not None

    @probe_method
    def version(self) -> Operation[str | None]:
        """The installed version ("8.3.2"), or None when it is not installed."""
        return (yield from self._version())

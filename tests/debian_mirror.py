"""The Debian mirror this machine's apt already uses, for the images the
tests make with mmdebstrap (no other network is reached)."""

import re
from pathlib import Path

DEFAULT_MIRROR = "http://deb.debian.org/debian"


def debian_mirror() -> str:
    """The Debian mirror of apt's own sources (deb822 or one-line form)."""
    sources = sorted(Path("/etc/apt/sources.list.d").glob("*.sources"))
    sources += [Path("/etc/apt/sources.list"), *sorted(Path("/etc/apt/sources.list.d").glob("*.list"))]
    for path in sources:
        text = path.read_text() if path.is_file() else ""
        for uri in re.findall(r"^URIs:\s*(\S+)|^deb\s+(?:\[[^]]*\]\s+)?(\S+)", text, re.M):
            address = (uri[0] or uri[1]).rstrip("/")
            if address.endswith("/debian"):
                return address
    return DEFAULT_MIRROR

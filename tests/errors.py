"""Host errors carry notes (host, command, exit status, error output), and
pytest's `match` reads notes too: these check the message alone."""

import re
from contextlib import contextmanager

import pytest


@contextmanager
def raises_message(kind, pattern: str):
    """pytest.raises(kind) whose message alone must match `pattern` (re.search)."""
    with pytest.raises(kind) as info:
        yield info
    assert re.search(pattern, str(info.value)), (pattern, str(info.value))

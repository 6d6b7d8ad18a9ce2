"""host.block_device(path): quorvane's BlockDevice probe."""

from __future__ import annotations

from functools import cached_property
from typing import Any

from quorvane.probes import BlockDevice as BlockDeviceProbe

from .base import Module, failures_as


class BlockDevice(Module):
    def __init__(self, device: str) -> None:
        self.device = device

    @cached_property
    def _report(self) -> Any:
        # testinfra raises RuntimeError when blockdev gives no data.
        with failures_as(RuntimeError):
            return BlockDeviceProbe(self.probes(), self.device).report()

    is_partition = property(lambda self: self._report.start_sector > 0)
    is_writable = property(lambda self: self._report.writable)
    size = property(lambda self: self._report.size)
    sector_size = property(lambda self: self._report.sector_size)
    block_size = property(lambda self: self._report.block_size)
    start_sector = property(lambda self: self._report.start_sector)
    ra = property(lambda self: self._report.read_ahead)

    def __repr__(self) -> str:
        return f"<BlockDevice(path={self.device})>"

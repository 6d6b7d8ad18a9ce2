"""host.block_device(path): `blockdev --report`."""

from __future__ import annotations

from functools import cached_property
from typing import Any

from .base import Module

_HEADER = ["RO", "RA", "SSZ", "BSZ", "StartSec", "Size", "Device"]


def parse_report(output: str, device: str) -> dict[str, Any]:
    lines = output.splitlines()
    if len(lines) < 2:
        raise RuntimeError(f"No data from {device}")
    if lines[0].split() != _HEADER:
        raise RuntimeError(f"Unknown output of blockdev: {lines[0]}")
    fields = lines[1].split()
    return {
        "rw_mode": fields[0],
        "read_ahead": int(fields[1]),
        "sector_size": int(fields[2]),
        "block_size": int(fields[3]),
        "start_sector": int(fields[4]),
        "size": int(fields[5]),
    }


class BlockDevice(Module):
    def __init__(self, device: str) -> None:
        self.device = device

    @cached_property
    def _data(self) -> dict[str, Any]:
        result = self.run("blockdev --report %s", self.device)
        if result.rc != 0:
            raise RuntimeError(f"Failed to gather data: {result.stderr}")
        return parse_report(result.stdout, self.device)

    is_partition = property(lambda self: self._data["start_sector"] > 0)
    size = property(lambda self: self._data["size"])
    sector_size = property(lambda self: self._data["sector_size"])
    block_size = property(lambda self: self._data["block_size"])
    start_sector = property(lambda self: self._data["start_sector"])
    ra = property(lambda self: self._data["read_ahead"])

    @property
    def is_writable(self) -> bool:
        mode = self._data["rw_mode"]
        if mode not in ("rw", "ro"):
            raise ValueError(f"Unexpected value for rw: {mode}")
        return bool(mode == "rw")

    def __repr__(self) -> str:
        return f"<BlockDevice(path={self.device})>"

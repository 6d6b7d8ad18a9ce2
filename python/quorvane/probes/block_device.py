"""BlockDevice: a block device's geometry, as `blockdev --report DEVICE` prints it."""

from __future__ import annotations

from typing import NamedTuple

from ..probe import F, HostFace, Operation, Probe, checked_name, expect, parsed, probe_method

_HEADER = ["RO", "RA", "SSZ", "BSZ", "StartSec", "Size", "Device"]


class BlockDeviceReport(NamedTuple):
    writable: bool
    read_ahead: int  # in 512-byte sectors
    sector_size: int
    block_size: int
    start_sector: int  # 0 for a whole disk
    size: int  # in bytes
    device: str


def parse_report(output: str) -> BlockDeviceReport:
    """The one device of `blockdev --report DEVICE`:

        RO    RA   SSZ   BSZ        StartSec            Size   Device
        rw   256   512  4096            2048     21473787904   /dev/sda1

    The device name is last and may hold blanks, so it is what follows the
    sixth field."""
    lines = output.splitlines()
    if not lines or lines[0].split() != _HEADER:
        raise ValueError(f"blockdev printed no report header: {lines[0] if lines else ''!r}")
    if len(lines) < 2:
        raise ValueError("blockdev printed no device")
    fields = lines[1].split(maxsplit=6)
    if len(fields) != 7 or fields[0] not in ("rw", "ro"):
        raise ValueError(f"unreadable blockdev report line: {lines[1]!r}")
    try:
        numbers = [int(field) for field in fields[1:6]]
    except ValueError:
        raise ValueError(f"unreadable blockdev report line: {lines[1]!r}") from None
    read_ahead, sector_size, block_size, start_sector, size = numbers
    return BlockDeviceReport(fields[0] == "rw", read_ahead, sector_size, block_size, start_sector, size, fields[6])


class BlockDevice(Probe[F]):
    """A block device of the host (`/dev/sda`, `/dev/vda1`), as the kernel
    reports it through `blockdev --report` (which needs the right to open
    the device: root, as a rule)."""

    def __init__(self, host: HostFace[F], device: str) -> None:
        super().__init__(host)
        self.device = checked_name(device, "device")

    def _report(self) -> Operation[BlockDeviceReport]:
        words = ("blockdev", "--report", self.device)
        result = yield from expect(words, message=f"blockdev could not report on {self.device!r}")
        return parsed(words, result, parse_report)

    @probe_method
    def report(self) -> Operation[BlockDeviceReport]:
        """Every field of the report at once; OSError when blockdev cannot
        read the device (no such device, not a block device, no right)."""
        return (yield from self._report())

    @probe_method
    def size(self) -> Operation[int]:
        """The device's size in bytes."""
        return (yield from self._report()).size

    @probe_method
    def is_writable(self) -> Operation[bool]:
        """Whether the device is read-write (not set read-only)."""
        return (yield from self._report()).writable

    @probe_method
    def is_partition(self) -> Operation[bool]:
        """Whether the device starts after sector 0, as partitions do."""
        return (yield from self._report()).start_sector > 0

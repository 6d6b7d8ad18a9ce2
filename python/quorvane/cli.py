"""The `quorvane` command: `facts` summarises hosts, `run` runs one command
on a host. `main(argv)` returns the exit status, so tests call it directly;
docs/cli.md describes the output and the exit statuses."""

from __future__ import annotations

import argparse
import asyncio
import functools
import os
import sys
from collections.abc import Sequence
from typing import TextIO

from . import DEFAULT_CONNECT_TIMEOUT, Host, __version__, connect
from ._facts.definitions import FACTS
from ._facts.gather import HostError, HostReport, gather_reports
from ._facts.render import reports_json, reports_table

# Exit statuses (docs/cli.md).
EXIT_OK = 0
EXIT_USAGE = 2  # argparse's own status for a bad command line
EXIT_UNREACHABLE = 2  # facts: some host could not be opened
EXIT_NOT_STARTED = 127  # run: the program could not be started, as a shell says
EXIT_CONNECTION = 255  # run: the host could not be reached, as ssh says
EXIT_INTERRUPTED = 130

# More hosts than this get a progress line (when stderr is a terminal).
PROGRESS_ABOVE = 3


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds: {text!r}")
    return value


def _readable_file(text: str) -> str:
    # Checked here so that a mistyped path is a usage error, not a failure
    # of every SSH host.
    if not os.path.isfile(text) or not os.access(text, os.R_OK):
        raise argparse.ArgumentTypeError(f"cannot read {text!r}")
    return text


def build_parser(command_words: bool = True) -> argparse.ArgumentParser:
    """The command line's parser. `command_words`: `run` takes the command's
    words after HOST itself; False when the caller has cut them off at "--"."""
    connection = argparse.ArgumentParser(add_help=False)
    connection.add_argument(
        "--ssh-config", metavar="F", type=_readable_file,
        help="OpenSSH client configuration to use instead of your own (~/.ssh/config)",
    )
    connection.add_argument(
        "--connect-timeout", metavar="S", type=_seconds, default=DEFAULT_CONNECT_TIMEOUT,
        help=f"seconds an SSH connect may take (default {DEFAULT_CONNECT_TIMEOUT:g})",
    )
    parser = argparse.ArgumentParser(
        prog="quorvane", description="Inspect machines: this one, remote ones over SSH, running containers.",
        epilog="Hosts are connection strings: local:// (this machine), ssh://[user@]host[:port], "
        "podman://[user@]name or docker://[user@]name (a running container).",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    facts = commands.add_parser(
        "facts", parents=[connection], help="summarise hosts",
        description="Gathers facts about each host, every host and fact at once. "
        "Exit status: 0 when every host answered, 2 when one could not be reached.",
    )
    facts.add_argument("hosts", nargs="*", metavar="HOST", default=["local://"],
                       help="connection strings (default: local://)")
    facts.add_argument("--json", action="store_true", help="print a JSON list, one object per host")

    run = commands.add_parser(
        "run", parents=[connection], help="run one command on a host",
        usage="%(prog)s [--ssh-config F] [--connect-timeout S] HOST -- PROGRAM [ARG ...]",
        description="Runs PROGRAM with its ARGs (no shell) on HOST, prints what it printed and "
        "exits with its status: 255 when the host cannot be reached, 127 when the program "
        "cannot be started.",
    )
    run.add_argument("host", metavar="HOST")
    if command_words:
        run.add_argument("argv", nargs=argparse.REMAINDER, metavar="PROGRAM [ARG ...]")
    return parser


def parse_command_line(argv: Sequence[str]) -> tuple[argparse.ArgumentParser, argparse.Namespace]:
    """Every word after `run`'s first "--" is the command's, whatever it looks
    like; every word before it is `run`'s own (options before or after HOST).
    Without "--" the command follows HOST, and a first word that looks like
    an option is a misplaced one: a usage error, never run."""
    words = list(argv)
    if words[:1] == ["run"] and "--" in words:
        cut = words.index("--")
        parser = build_parser(command_words=False)
        args = parser.parse_args(words[:cut])
        args.argv = words[cut + 1 :]
        return parser, args
    parser = build_parser()
    args = parser.parse_args(words)
    if args.command == "run" and args.argv and args.argv[0].startswith("-"):
        parser.error(f"run: {args.argv[0]} after HOST: options go before HOST or before --, "
                     "the command after -- (quorvane run [OPTION ...] HOST [OPTION ...] -- PROGRAM [ARG ...])")
    return parser, args


def _opener(args: argparse.Namespace) -> functools.partial[Host]:
    return functools.partial(connect, ssh_config=args.ssh_config, connect_timeout=args.connect_timeout)


class _Progress:
    """"facts: 7/20 hosts" on stderr, rewritten in place."""

    def __init__(self, stream: TextIO, total: int) -> None:
        self.stream = stream
        self.total = total
        self.done = 0

    def __call__(self, report: HostReport) -> None:
        self.done += 1
        self.stream.write(f"\rfacts: {self.done}/{self.total} hosts")
        self.stream.flush()

    def clear(self) -> None:
        self.stream.write("\r\x1b[K")
        self.stream.flush()


def _facts(args: argparse.Namespace) -> int:
    hosts: list[str] = args.hosts
    progress = None
    if len(hosts) > PROGRESS_ABOVE and sys.stderr.isatty():
        progress = _Progress(sys.stderr, len(hosts))
    try:
        reports = asyncio.run(gather_reports(hosts, _opener(args), FACTS, progress or (lambda report: None)))
    finally:
        if progress:
            progress.clear()
    sys.stdout.write(reports_json(reports) if args.json else reports_table(reports, FACTS))
    return EXIT_UNREACHABLE if any(report.error for report in reports) else EXIT_OK


def _complain(connection: str, error: Exception) -> None:
    failure = HostError.of(error)
    lines = [f"quorvane: {connection}: {failure.message}"]
    lines += [f"  {note}" for note in failure.notes if note.startswith("stderr:")]
    print("\n".join(lines), file=sys.stderr)


def _noted_status(error: OSError) -> int | None:
    for note in getattr(error, "__notes__", []):
        if str(note).startswith("exit status: "):
            status = str(note).removeprefix("exit status: ")
            if status.isdigit():
                return int(status) if int(status) <= 255 else EXIT_CONNECTION
    return None


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    argv: list[str] = args.argv
    if not argv:
        parser.error("run: no PROGRAM given (quorvane run HOST -- PROGRAM [ARG ...])")
    try:
        host = _opener(args)(args.host)
    except Exception as error:  # any reason the host cannot be opened
        _complain(args.host, error)
        return EXIT_CONNECTION
    try:
        result = host.run(*argv)
    except ConnectionError as error:
        _complain(args.host, error)
        return EXIT_CONNECTION
    except OSError as error:
        # Over SSH, statuses 127 and 255 are also ssh's own failures, so the
        # host reports them as errors; the status is in the notes.
        _complain(args.host, error)
        return _noted_status(error) or EXIT_NOT_STARTED
    sys.stdout.write(result.stdout)
    sys.stdout.flush()
    sys.stderr.write(result.stderr)
    sys.stderr.flush()
    # A command ended by a signal has no exit status; ssh answers 255 then too.
    return result.rc if 0 <= result.rc <= 255 else EXIT_CONNECTION


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line `argv` (default: sys.argv[1:]) and returns its
    exit status; a bad command line exits 2 through argparse."""
    parser, args = parse_command_line(sys.argv[1:] if argv is None else argv)
    try:
        if args.command == "facts":
            return _facts(args)
        return _run(args, parser)
    except KeyboardInterrupt:
        print("quorvane: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED

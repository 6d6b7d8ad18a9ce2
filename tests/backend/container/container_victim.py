"""The host side of the attacks in test_container_entry.py, in an interpreter
of its own: what a command run inside a container could do to the process
that started it must never reach the test session.

    python container_victim.py commands STRING COUNT DIRECTORY FILE
        holds DIRECTORY and FILE open without close-on-exec, then runs `true`
        COUNT times on STRING
    python container_victim.py kill-group STRING
        with a bystander child in its process group, runs `kill -TERM 0`
    python container_victim.py terminal STRING PROGRAM
        with a terminal of its own as its controlling terminal, runs
        `PROGRAM sti TEXT`; prints what arrived at the terminal's input
    python container_victim.py dumpable STRING
        runs `true` on STRING; prints whether this process is still dumpable
    python container_victim.py open STRING
        opens STRING; prints the error's type, message and notes, and the
        most memory this process held (KiB)
"""

import ctypes
import fcntl
import os
import resource
import select
import subprocess
import sys
import termios

import _quorvane

PR_GET_DUMPABLE = 3


def host(text: str):
    return _quorvane.Host._from_config(text)


def commands(text: str, count: str, directory: str, file: str) -> None:
    held = [os.open(directory, os.O_RDONLY | os.O_DIRECTORY), os.open(file, os.O_RDONLY)]
    for fd in held:
        os.set_inheritable(fd, True)
    h = host(text)
    for _ in range(int(count)):
        h.run("true")
    print("ran", count)


def kill_group(text: str) -> None:
    bystander = subprocess.Popen(["sleep", "60"])
    try:
        result = host(text).run("sh", "-c", "kill -TERM 0")
        print("survived", result.rc, "bystander", "alive" if bystander.poll() is None else "killed")
    finally:
        bystander.kill()
        bystander.wait()


def terminal(text: str, program: str) -> None:
    leader, follower = os.openpty()
    fcntl.ioctl(follower, termios.TIOCSCTTY, 0)  # we lead a session of our own
    result = host(text).run(program, "sti", "id\n")
    ready, _, _ = select.select([follower], [], [], 0)
    typed = os.read(follower, 100).decode() if ready else ""
    print(f"typed={typed!r}", result.stdout.strip())


def dumpable(text: str) -> None:
    host(text).run("true")
    libc = ctypes.CDLL(None, use_errno=True)
    print("dumpable", libc.prctl(PR_GET_DUMPABLE, 0, 0, 0, 0))


def open_host(text: str) -> None:
    try:
        host(text)
        print("opened")
    except Exception as error:  # what kind it is, is the answer
        print(type(error).__name__, error, *getattr(error, "__notes__", []), sep="\n")
    print("maxrss", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


MODES = {"commands": commands, "kill-group": kill_group, "terminal": terminal,
         "dumpable": dumpable, "open": open_host}

if __name__ == "__main__":
    MODES[sys.argv[1]](*sys.argv[2:])

"""The call bridge: binding and conversion errors, the two faces, cancellation,
and what happens at interpreter exit and after fork."""

import asyncio
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import _quorvane

from helpers_scripts import run_script


def test_unicode_that_cannot_be_utf8_carries_the_note(local_host):
    with pytest.raises(UnicodeEncodeError) as info:
        type(local_host)._from_config("\udcff")
    assert info.value.__notes__ == ["while processing 'host_str'"]


def test_str_subclasses_are_text(local_host):
    class Text(str):
        pass

    assert local_host.run(Text("echo"), Text("sub")).stdout == "sub\n"


@pytest.mark.fresh_interpreter
def test_awaitable_call_outside_a_loop_starts_nothing(local_host, tmp_path):
    marker = tmp_path / "marker"
    with pytest.raises(RuntimeError, match="no running event loop"):
        local_host.a.run("touch", str(marker))
    time.sleep(0.2)
    assert not marker.exists()
    # Not even the awaitable runtime's threads are started.
    done = run_script("""
        import os, _quorvane
        host = _quorvane.Host._from_config("")
        before = len(os.listdir("/proc/self/task"))
        try:
            host.a.run("true")
        except RuntimeError:
            pass
        print(before, len(os.listdir("/proc/self/task")), end="")
    """)
    before, after = done.stdout.split()
    assert before == after, done.stderr


@pytest.mark.asyncio
async def test_a_future_never_awaited_still_runs(local_host, tmp_path):
    marker = tmp_path / "marker"
    future = local_host.a.run("touch", str(marker))
    assert isinstance(future, asyncio.Future)
    for _ in range(100):
        if marker.exists():
            break
        await asyncio.sleep(0.05)
    assert marker.exists()
    await future


@pytest.mark.asyncio
async def test_cancelled_future_never_receives_the_outcome(local_host):
    # Setting a result on a cancelled future raises InvalidStateError inside
    # the loop, where only its exception handler would see it.
    errors = []
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _, context: errors.append(context))
    futures = [local_host.a.run("sh", "-c", "sleep 0.3; echo late") for _ in range(5)]
    await asyncio.sleep(0.05)
    for future in futures:
        future.cancel()
    for future in futures:
        with pytest.raises(asyncio.CancelledError):
            await future
    await asyncio.sleep(0.6)
    assert errors == []
    assert all(future.cancelled() for future in futures)


@pytest.mark.asyncio
async def test_cancelling_the_awaiting_task_cancels_the_call(local_host):
    task = asyncio.ensure_future(local_host.a.run("sleep", "5"))
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def test_the_completion_runs_in_the_context_of_the_call(local_host):
    # The result is set in the context captured when the call was made, not
    # in whatever context is current later.
    import contextvars

    var = contextvars.ContextVar("var", default="unset")
    seen = []

    class Recording(asyncio.Future):
        def set_result(self, result):
            seen.append(var.get())
            super().set_result(result)

    async def main():
        loop = asyncio.get_running_loop()
        loop.create_future = lambda: Recording(loop=loop)
        var.set("at the call")
        future = local_host.a.run("true")
        var.set("later")
        await future

    asyncio.run(main())
    assert seen == ["at the call"]


@pytest.mark.asyncio
async def test_errors_are_set_on_the_future(local_host):
    with pytest.raises(OSError) as info:
        await local_host.a.run("no-such-program-anywhere")
    assert str(info.value) == f"{os.strerror(2)} (os error 2)"
    assert info.value.errno is None
    assert type(info.value) is OSError


def test_other_threads_run_while_a_blocking_call_waits(local_host):
    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=spin)
    thread.start()
    time.sleep(0.05)
    start = time.monotonic()
    local_host.run("sleep", "0.4")
    end = time.monotonic()
    stop.set()
    thread.join()
    assert [t for t in stamps if start + 0.05 < t < end - 0.05]


# Each of N commands marks its arrival in a directory on the target, then
# waits (10 s at most, then fails) until all N have arrived: they pass only
# if they run at the same time, never if the calls take turns.
RENDEZVOUS = ('mkdir -p "$1" && : > "$1/$2" && i=0 && '
              'while [ "$(ls "$1" | wc -l)" -lt "$3" ]; do i=$((i + 1)); '
              '[ "$i" -gt 100 ] && exit 3; sleep 0.1; done')


def _host_of_kind(request, kind):
    if kind == "local":
        return _quorvane.Host._from_config("local://")
    if kind == "container":
        return _quorvane.Host._from_config(request.getfixturevalue("container").string())
    sshd = request.getfixturevalue("sshd")
    mode = kind.removeprefix("ssh-")
    return _quorvane.Host._from_config(f"ssh://{sshd.alias('threads-' + mode)}", str(sshd.client_config),
                                       mux=mode)


@pytest.mark.parametrize("kind", ["local", "ssh-client", "ssh-direct", "container"])
def test_blocking_calls_from_many_threads_run_side_by_side(request, kind):
    host = _host_of_kind(request, kind)
    meeting = f"/tmp/qv-meeting-{os.getpid()}-{time.monotonic_ns()}"
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda i: host.run("sh", "-c", RENDEZVOUS, "sh", meeting, str(i), "8"),
                                range(8)))
    assert [(r.rc, r.stderr) for r in results] == [(0, "")] * 8
    host.run("rm", "-rf", meeting)


def test_blocked_interpreter_does_not_stall_awaitable_io(local_host, tmp_path):
    # While another thread holds the interpreter lock in a blocking call, the
    # awaitable command's pipes must still be drained: the child writes far
    # more than a pipe holds and records when it has finished writing.
    marker = tmp_path / "done"
    script = f"head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2; date +%s.%N > {marker}"
    outcome = {}

    async def main():
        future = local_host.a.run("sh", "-c", script)
        await asyncio.sleep(0.05)
        blocker = threading.Thread(target=lambda: local_host.run("sleep", "1"))
        blocker.start()
        await asyncio.to_thread(blocker.join)
        outcome["blocking_end"] = time.time()
        result = await future
        outcome["sizes"] = (len(result.stdout), len(result.stderr))

    asyncio.run(main())
    assert outcome["sizes"] == (4000000, 4000000)
    assert float(marker.read_text()) < outcome["blocking_end"] - 0.3


@pytest.mark.fresh_interpreter
def test_exit_with_calls_in_flight_never_crashes_or_hangs():
    script = """
        import asyncio, _quorvane
        host = _quorvane.Host._from_config("")
        async def main():
            host.a.run("sleep", "3")  # left in flight
            await host.a.run("true")
        asyncio.run(main())
    """
    for _ in range(50):
        done = run_script(script, timeout=20)
        assert (done.returncode, done.stderr) == (0, "")


@pytest.mark.fresh_interpreter
def test_awaitable_calls_after_the_exit_hook_raise_instead_of_hanging():
    # An exit handler registered before the import runs after the module's own.
    done = run_script("""
        import asyncio, atexit
        def late():
            async def main():
                try:
                    await host.a.run("echo", "late")
                except RuntimeError as error:
                    print("raised:", error)
                print(host.run("echo", "blocking still works").stdout, end="")
            asyncio.run(main())
        atexit.register(late)
        import _quorvane
        host = _quorvane.Host._from_config("")
        async def first():
            await host.a.run("true")
        asyncio.run(first())
    """, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "raised: the interpreter is shutting down\nblocking still works\n"


@pytest.mark.fresh_interpreter
def test_closed_loop_reports_to_stderr_and_leaves_the_future_pending():
    done = run_script("""
        import asyncio, time, _quorvane
        host = _quorvane.Host._from_config("")
        loop = asyncio.new_event_loop()
        async def start():
            return host.a.run("sh", "-c", "sleep 0.2")
        future = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.6)
        print("pending" if not future.done() else "done")
        print(host.run("echo", "still works").stdout, end="")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "pending\nstill works\n"
    assert "Event loop is closed" in done.stderr


@pytest.mark.fresh_interpreter
def test_fork_child_uses_both_faces_on_old_and_new_hosts():
    done = run_script("""
        import asyncio, os, warnings, _quorvane
        warnings.simplefilter("ignore", DeprecationWarning)
        old = _quorvane.Host._from_config("")
        async def use(host):
            return (await host.a.run("echo", "async")).stdout
        assert asyncio.run(use(old)) == "async\\n"
        pid = os.fork()
        if pid == 0:
            new = _quorvane.Host._from_config("local://")
            ok = all(
                host.run("echo", "sync").stdout == "sync\\n" and asyncio.run(use(host)) == "async\\n"
                for host in (old, new)
            )
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), old.run("true").rc, asyncio.run(use(old)), end="")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "0 0 async\n"

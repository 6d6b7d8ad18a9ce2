"""A probe defined once in Python answers on both faces alike: the same
values, the same exceptions with the same notes as the native probes give,
the uncalled-method guard, a per-host memo, registration on the hosts, and
the types mypy sees."""

import asyncio
import inspect
import pydoc
import subprocess
import sys
import threading
import uuid

import pytest

import quorvane
from quorvane import probe as probe_module
from quorvane.probe import (
    F,
    HostFace,
    Operation,
    Probe,
    checked_name,
    command,
    command_failed,
    commands,
    expect,
    probe_method,
    quoted_command_line,
)
from faces import on_face
from probe_faces import front_host

NO_TOOL = "qv-no-such-tool"


class Greeting(Probe[F]):
    """Greets someone through printf."""

    def __init__(self, host: HostFace[F], who: str) -> None:
        super().__init__(host)
        self.who = checked_name(who, "who")

    @probe_method
    def text(self, punctuation: str = "!") -> Operation[str]:
        """The greeting."""
        result = yield from expect(("printf", "hello %s%s", self.who, punctuation))
        return result.stdout

    @probe_method
    def lengths(self) -> Operation[list[int]]:
        results = yield from commands(("printf", "%s", self.who), ("printf", "%s%s", self.who, self.who))
        return [len(result.stdout) for result in results]

    @probe_method
    def failing(self, status: int) -> Operation[str]:
        result = yield from expect(("sh", "-c", 'echo "$1" >&2; exit "$2"', "sh", f"bye {self.who}", str(status)))
        return result.stdout

    @probe_method
    def as_number(self) -> Operation[int]:
        words = ("printf", "%s", self.who)
        result = yield from command(*words)
        try:
            return int(result.stdout)
        except ValueError:
            raise command_failed(words, result, f"not a number: {result.stdout!r}") from None

    @probe_method
    def missing_tool(self) -> Operation[str]:
        result = yield from command(NO_TOOL, self.who)
        return result.stdout

    @probe_method
    def bad_argument(self, times: int) -> Operation[str]:
        if times < 0:
            raise ValueError(f"times must not be negative, not {times}")
        result = yield from expect(("printf", "%s", self.who * times))
        return result.stdout


def outcome(ask):
    """What a call ended with: its value, or its exception's type, message
    and notes."""
    try:
        return ("value", ask())
    except Exception as error:
        return ("error", type(error), str(error), getattr(error, "__notes__", []))


def on_both_faces(host, use):
    return [outcome(lambda: on_face(host, awaitable, use)) for awaitable in (False, True)]


WHO = "wörld's"
HOST_NOTE = {"local": "host: local://", "ssh": "host: ssh://qv-python-probes"}


@pytest.mark.parametrize("kind", ["local", "ssh"])
@pytest.mark.parametrize(
    "method, args, expected",
    [
        ("text", (), ("value", f"hello {WHO}!")),
        ("text", ("?",), ("value", f"hello {WHO}?")),
        ("lengths", (), ("value", [len(WHO), 2 * len(WHO)])),
        ("failing", (0,), ("value", "")),
        ("failing", (3,), ("error", OSError, "sh exited with status 3", [
            "HOST",
            "command: sh -c 'echo \"$1\" >&2; exit \"$2\"' sh 'bye w\u00f6rld'\\''s' 3",
            "exit status: 3",
            f"stderr: bye {WHO}",
        ])),
        ("as_number", (), ("error", OSError, f"not a number: {WHO!r}", [
            "HOST", "command: printf '%s' 'w\u00f6rld'\\''s'", "exit status: 0",
        ])),
        ("bad_argument", (-1,), ("error", ValueError, "times must not be negative, not -1", [])),
    ],
)
def test_both_faces_answer_and_fail_alike(request, kind, method, args, expected):
    host = front_host(request, kind)
    blocking, awaitable = on_both_faces(host, lambda h: getattr(Greeting(h, WHO), method)(*args))
    assert blocking == awaitable
    if expected[0] == "error":
        expected = (*expected[:3], [HOST_NOTE[kind] if note == "HOST" else note for note in expected[3]])
    assert blocking == expected


@pytest.mark.parametrize("kind", ["local", "ssh"])
def test_a_missing_tool_fails_as_the_native_run_does(request, kind):
    host = front_host(request, kind)
    native = outcome(lambda: host.run(NO_TOOL, WHO))
    assert native[0] == "error" and native[3][0] == HOST_NOTE[kind]
    assert on_both_faces(host, lambda h: Greeting(h, WHO).missing_tool()) == [native, native]


@pytest.mark.parametrize(
    "words",
    [[NO_TOOL, "a b"], [NO_TOOL, "it's"], [NO_TOOL, "x!y", ""], [NO_TOOL, "ä", "$HOME", "a=b"],
     ["if"], ["a=b", "c"], ["qv no tool"]],
)
def test_command_notes_quote_words_as_the_native_notes_do(local_host, words):
    with pytest.raises(OSError) as native:
        local_host.run(*words)
    assert native.value.__notes__[1] == "command: " + quoted_command_line(words)


def test_the_stderr_note_is_cut_as_the_native_one_is(local_host, stub_tools):
    lines = [f"complaint {i:05} " + "x" * 40 for i in range(2000)]
    stub_tools("id", "", "\n".join(lines) + "\n\n", rc=1)
    with pytest.raises(OSError) as native:
        local_host.user("big").uid()

    class Uid(Probe[F]):
        @probe_method
        def uid(self) -> Operation[str]:
            result = yield from expect(("id", "-u", "big"))
            return result.stdout

    with pytest.raises(OSError) as ours:
        Uid(quorvane.connect()).uid()
    assert ours.value.__notes__[-1] == native.value.__notes__[-1]
    assert ours.value.__notes__[:3] == ["host: local://", "command: id -u big", "exit status: 1"]


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_methods_refuse_to_be_truth_values_and_read_as_methods(awaitable):
    def use(host):
        probe = Greeting(host, "x")
        if awaitable:
            assert isinstance(probe.text(), asyncio.Future)  # already running, as native futures are
        with pytest.raises(quorvane.UncalledProbeMethod, match=r"\.text is a method and always true: call it"):
            assert probe.text
        return probe

    probe = on_face(quorvane.connect(), awaitable, use)
    assert isinstance(probe.text, quorvane.ProbeMethod)
    suffix = " awaitable" if awaitable else ""
    assert repr(probe) == f"<Greeting who='x'{suffix}>"
    assert repr(probe.text) == f"<probe method text() of <Greeting who='x'{suffix}>, not called>"
    assert str(inspect.signature(probe.text)) == "(punctuation: str = '!')"
    assert probe.text.__doc__ == "The greeting."
    assert inspect.isgeneratorfunction(Greeting.text.operation)
    text = pydoc.render_doc(Greeting, renderer=pydoc.plaintext)
    assert "text(" in text and "The greeting." in text


@pytest.mark.parametrize(
    "value, error",
    [("", ValueError), ("-rf", ValueError), ("a\0b", ValueError), (3, TypeError), (None, TypeError)],
)
def test_names_a_tool_would_misread_are_refused(value, error):
    with pytest.raises(error):
        Greeting(quorvane.connect(), value)


def test_awaitable_methods_need_a_running_loop():
    probe = Greeting(quorvane.connect().a, "x")
    with pytest.raises(RuntimeError, match="no running event loop"):
        probe.text()


def test_a_probe_needs_a_front_door_host(local_host):
    with pytest.raises(TypeError, match="quorvane.connect"):
        Greeting(local_host, "x")


# -- The per-host memo ----------------------------------------------------------


class ShellPid(Probe[F]):
    """The pid of the first shell that answered, remembered per host."""

    def __init__(self, host: HostFace[F], key: str, fail_first: list[bool] | None = None) -> None:
        super().__init__(host)
        self.key = key
        self.fail_first = fail_first

    def _detect(self) -> Operation[str]:
        result = yield from expect(("sh", "-c", "echo $$"))
        if self.fail_first and self.fail_first.pop():
            raise OSError("the first detection fails")
        return result.stdout.strip()

    @probe_method
    def pid(self) -> Operation[str]:
        return (yield from self.remember(("shell-pid", self.key), self._detect))


def test_facts_are_remembered_per_host_across_faces_probes_and_threads(sshd):
    key = uuid.uuid4().hex
    local = quorvane.connect()
    first = ShellPid(local, key).pid()
    assert ShellPid(local, key).pid() == first
    assert on_face(local, True, lambda h: ShellPid(h, key).pid()) == first
    remote = quorvane.connect(f"ssh://{sshd.alias('python-probes')}", sshd.client_config)
    assert ShellPid(remote, key).pid() != first

    # Racing first detections: every caller gets the one answer kept.
    async def racing(key):
        return await asyncio.gather(*(ShellPid(local.a, key).pid() for _ in range(5)))

    assert len(set(asyncio.run(racing(uuid.uuid4().hex)))) == 1
    key = uuid.uuid4().hex
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(ShellPid(local, key).pid())) for _ in range(5)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(answers) == 5 and len(set(answers)) == 1


def test_a_failed_detection_is_not_remembered():
    key = uuid.uuid4().hex
    host = quorvane.connect()
    with pytest.raises(OSError, match="the first detection fails") as failed:
        ShellPid(host, key, [True]).pid()
    assert failed.value.__notes__ == ["host: local://"]
    assert ShellPid(host, key, [False]).pid().isdigit()


# -- Registration ---------------------------------------------------------------


@pytest.fixture
def registered():
    quorvane.register_probe("greeting", Greeting)
    yield
    for host_class in (quorvane.Host, quorvane.AsyncHost):
        delattr(host_class, "greeting")
    del probe_module._REGISTERED["greeting"]


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_registered_probes_are_factories_of_both_hosts(registered, awaitable):
    host = quorvane.connect()
    assert on_face(host, awaitable, lambda h: h.greeting("you").text(".")) == "hello you."
    assert str(inspect.signature(host.greeting)) == "(who: str)"
    quorvane.register_probe("greeting", Greeting)  # the same class again: nothing changes

    class Other(Probe[F]):
        pass

    for name, error in [("greeting", ValueError), ("file", ValueError), ("package", ValueError),
                        ("run", ValueError), ("_hidden", ValueError), ("not a name", ValueError)]:
        with pytest.raises(error):
            quorvane.register_probe(name, Other)
    with pytest.raises(TypeError):
        quorvane.register_probe("other", object)


# -- Types ------------------------------------------------------------------------

TYPED = '''
import quorvane
from quorvane.probe import Face, HostFace, Operation, Probe, expect, probe_method

host = quorvane.connect()
reveal_type(host.package("bash").version())
reveal_type(host.a.package("bash").version())
reveal_type(host.a.group("root"))

{timezone_class}
    def __init__(self, host: HostFace[F]) -> None:
        super().__init__(host)

    @probe_method
    def name(self, fallback: str) -> Operation[str]:
        result = yield from expect(("cat", "/etc/timezone"))
        return result.stdout.strip() or fallback

reveal_type(Timezone(host).name("UTC"))
reveal_type(Timezone(host.a).name("UTC"))
Timezone(host).name(3)
assert host.group("root").exists
'''


# The probe's generic class as a user writes it for the Python that checks it.
TIMEZONE_CLASS = ("class Timezone[F: Face](Probe[F]):" if sys.version_info >= (3, 12) else
                  'from typing import TypeVar\nF = TypeVar("F", bound=Face)\n\nclass Timezone(Probe[F]):')


def test_mypy_sees_each_face_from_the_one_definition(tmp_path):
    source = tmp_path / "typed.py"
    source.write_text(TYPED.format(timezone_class=TIMEZONE_CLASS))
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         str(source)],
        capture_output=True, text=True, cwd=tmp_path)
    lines = [line.split(": ", 1)[1] for line in checked.stdout.splitlines() if line.startswith("typed.py:")]
    assert lines == [
        'note: Revealed type is "str | None"',
        'note: Revealed type is "typing.Awaitable[str | None]"',
        'note: Revealed type is "quorvane.probes.group.Group[quorvane.probe.Awaiting]"',
        'note: Revealed type is "str"',
        'note: Revealed type is "typing.Awaitable[str]"',
        'error: Argument 1 has incompatible type "int"; expected "str"  [arg-type]',
        'error: Function "exists" could always be true in boolean context  [truthy-function]',
    ], checked.stdout

"""Probes from quorvane hosts: the native answers, and methods that refuse to
stand in for their answers."""

import asyncio
import inspect
import pydoc

import pytest

import quorvane


def test_an_uncalled_method_is_no_truth_value_and_says_where():
    probe = quorvane.connect().file("/no/such/file")
    line = inspect.currentframe().f_lineno + 2
    with pytest.raises(quorvane.UncalledProbeMethod) as mistake:
        assert probe.exists
    message = str(mistake.value)
    assert message.startswith("<File /no/such/file>.exists is a method and always true: call it, exists()")
    assert f"at {__file__}:{line}; " in message
    # The attribute style is testinfra's: the message names the switch for it.
    assert message.endswith("run pytest with `-p quorvane.testinfra`")
    assert isinstance(mistake.value, TypeError)
    # `not` asks the same question.
    with pytest.raises(quorvane.UncalledProbeMethod):
        not probe.is_file  # noqa: B015


@pytest.mark.parametrize("compare", [lambda m: m == 0o644, lambda m: m != 0o777], ids=["==", "!="])
def test_an_uncalled_method_compared_with_a_value_fails(compare):
    probe = quorvane.connect().file("/etc/passwd")
    with pytest.raises(quorvane.UncalledProbeMethod, match=r"\.mode is a method compared with \d+: call it, mode\(\)"):
        compare(probe.mode)
    # Methods still compare with methods, and can be kept in sets.
    assert probe.mode == probe.mode and probe.mode != probe.size
    assert len({probe.mode, probe.mode}) == 1


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_guarded_probes_answer_as_the_native_ones(awaitable):
    host = quorvane.connect()

    async def both():
        face = host.a if awaitable else host
        probe = face.file("/etc/passwd")
        answers = [probe.exists(), probe.mode(), probe.contains("^root:")]
        if awaitable:
            answers = await asyncio.gather(*answers)
        return probe, answers

    probe, answers = asyncio.run(both())
    native = host.native.file("/etc/passwd")
    assert answers == [native.exists(), native.mode(), native.contains("^root:")]
    assert type(probe).__name__ == ("AsyncFile" if awaitable else "File")
    assert repr(probe) == ("<AsyncFile /etc/passwd>" if awaitable else "<File /etc/passwd>")
    assert repr(probe.mode) == f"<probe method mode() of {probe!r}, not called>"
    # Arguments are checked as the native method checks them.
    with pytest.raises(TypeError):
        probe.contains()


def test_probe_classes_document_their_methods():
    assert quorvane.File.__module__ == "quorvane"
    assert str(inspect.signature(quorvane.File.contains)) == "(self, /, pattern)"
    assert str(inspect.signature(quorvane.connect().file("/").contains)) == "(pattern)"
    text = pydoc.render_doc(quorvane.File, renderer=pydoc.plaintext)
    for method in ("exists", "mode", "contains", "sha256sum"):
        assert f"{method}(" in text


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_command_results_guard_their_methods_and_pass_attributes_through(awaitable):
    host = quorvane.connect()

    async def ask(face):
        return await face.run("sh", "-c", "echo out; echo err >&2; exit 3")

    result = asyncio.run(ask(host.a)) if awaitable else host.run("sh", "-c", "echo out; echo err >&2; exit 3")
    assert isinstance(result, quorvane.CommandResult)
    assert (result.rc, result.stdout, result.stderr) == (3, "out\n", "err\n")
    assert result.failed() is True and result.succeeded() is False
    # Written as pytest-testinfra's property, the method alone would pass.
    with pytest.raises(quorvane.UncalledProbeMethod, match=r"\.succeeded is a method"):
        assert result.succeeded
    assert host.run_expect([3], "sh", "-c", "exit 3").rc == 3


# Each factory of the awaitable face with arguments it takes, and the
# arguments of the methods that need some.
ASYNC_FACTORIES = [
    ("file", ("/etc/passwd",)), ("user", ("root",)), ("service", ("ssh",)), ("system_info", ()),
    ("nix_package", ("git",)), ("process", ()), ("socket", ("tcp://0.0.0.0:22",)), ("mountpoint", ("/",)),
    ("sysctl", ("kernel.ostype",)), ("environment", ()), ("package", ("bash",)), ("group", ("root",)),
    ("unit", ("ssh",)), ("os_release", ()), ("port", (22,)), ("interface", ("lo",)),
    ("container", ("web",)), ("pip_package", ("pip",)),
]
METHOD_ARGUMENTS = {"file.contains": ("root",), "environment.exists": ("PATH",), "environment.get": ("PATH",),
                    "process.exists": ("init",), "process.pids": ("init",), "process.count": ("init",),
                    "process.filter": ("root",), "package.version_compare": ("1.0",),
                    "package.at_least": ("1.0",)}


def _awaitable_calls(face):
    """(what, awaitable) for every method of every probe the face makes,
    and the host's own commands."""
    for factory, arguments in ASYNC_FACTORIES:
        probe = getattr(face, factory)(*arguments)
        for name in dir(type(probe)):
            method = getattr(probe, name)
            if name.startswith("_") or not isinstance(method, quorvane.ProbeMethod):
                continue
            answer = method(*METHOD_ARGUMENTS.get(f"{factory}.{name}", ()))
            if inspect.isawaitable(answer):
                yield f"{probe!r}.{name}()", answer
    for name, arguments in (("run", ("true",)), ("run_expect", ([0], "true")), ("check_output", ("true",)),
                            ("exists", ("sh",))):
        yield f"{face!r}.{name}()", getattr(face, name)(*arguments)


def test_every_awaitable_answer_refuses_to_stand_in_for_itself():
    async def check():
        seen = []
        for what, answer in _awaitable_calls(quorvane.connect().a):
            line = inspect.currentframe().f_lineno + 2
            with pytest.raises(quorvane.UnawaitedProbe) as mistake:
                assert answer
            assert str(mistake.value) == f"{what} is an awaitable and always true: await it, at {__file__}:{line}"
            with pytest.raises(quorvane.UnawaitedProbe, match=r" is an awaitable compared with 0: await it"):
                answer == 0  # noqa: B015
            other = asyncio.get_running_loop().create_future()
            assert answer == answer and answer != other  # awaitables still compare with awaitables
            seen.append(what)
            if isinstance(answer, asyncio.Future):
                answer.cancel()
            else:
                answer.close()
        await asyncio.sleep(0.2)  # cancelled commands finish
        return seen

    seen = asyncio.run(check())
    assert "<AsyncFile /etc/passwd>.contains()" in seen and "<AsyncHost local://>.check_output()" in seen
    assert any(what.endswith(".at_least()") for what in seen)
    assert len(seen) > 70


@pytest.mark.parametrize("use", ["gather", "create_task", "task_group", "wait_for"])
def test_guarded_awaitables_are_what_asyncio_takes(use):
    host = quorvane.connect().a

    async def answers():
        made = [host.file("/").is_directory(), host.package("bash").is_installed(), host.check_output("echo", "hi")]
        if use == "gather":
            return await asyncio.gather(*made)
        if use == "create_task":
            return [await made[0], await made[1], await asyncio.create_task(made[2])]
        if use == "wait_for":
            return [await asyncio.wait_for(answer, 30) for answer in made]
        async with asyncio.TaskGroup() as group:
            tasks = [group.create_task(made[2])]
        return [await made[0], await made[1], tasks[0].result()]

    assert asyncio.run(answers()) == [True, True, "hi"]

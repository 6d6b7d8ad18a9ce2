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
    assert message.endswith(f"{__file__}:{line}")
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

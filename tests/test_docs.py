"""Every Python example of the README and docs/ runs against the local host,
so that an example cannot rot unseen.

The blocks of one file run in order in one namespace (later examples build on
earlier ones), which starts with `host` (the local host) and in which every
`quorvane.connect(...)` opens the local host, whatever it names. Top-level
`await` is allowed. After a block, its `test_*` functions are called with the
fixtures they name (`host`, `async_host`, `quorvane_host`).

An HTML comment right above a block changes that:
- `<!-- example: skip, REASON -->` compiles it only (it needs a machine we
  do not have, or another tool's API);
- `<!-- example: raises NAME -->` expects the block, its tests or its
  `main()` to raise quorvane's exception NAME, as the text around it says."""

import ast
import asyncio
import inspect
import re
import typing
from pathlib import Path

import pytest

import quorvane

ROOT = Path(__file__).resolve().parent.parent
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"(?:<!-- example: (?P<directive>[^>]*?) -->\n)?```python\n(?P<code>.*?)```", re.S)


def _blocks(path: Path):
    text = path.read_text()
    for match in BLOCK.finditer(text):
        line = text.count("\n", 0, match.start("code")) + 1
        yield line, match["directive"] or "", match["code"]


def _call(function, fixtures):
    arguments = [fixtures[name] for name in inspect.signature(function).parameters]
    answer = function(*arguments)
    if inspect.iscoroutine(answer):
        asyncio.run(answer)


def _run_block(code: str, name: str, namespace: dict, line: int, call_main: bool) -> None:
    compiled = compile(ast.increment_lineno(ast.parse(code, name), line - 1), name, "exec",
                       flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
    before = set(namespace)
    if compiled.co_flags & inspect.CO_COROUTINE:
        async def body():
            await eval(compiled, namespace)
        asyncio.run(body())
    else:
        exec(compiled, namespace)
    local = quorvane.connect()
    fixtures = {"host": local, "quorvane_host": local, "async_host": local.a}
    for key in sorted(set(namespace) - before):
        if key.startswith("test_") and callable(namespace[key]):
            _call(namespace[key], fixtures)
    if call_main and callable(namespace.get("main")):
        _call(namespace["main"], fixtures)


@pytest.mark.parametrize("path", DOCS, ids=lambda path: str(path.relative_to(ROOT)))
def test_the_examples_run_on_the_local_host(path, monkeypatch):
    real_connect = quorvane.connect
    monkeypatch.setattr(quorvane, "connect", lambda *args, **kwargs: real_connect("local://"))
    namespace = {"__name__": f"example_{path.stem}", "quorvane": quorvane, "asyncio": asyncio,
                 "host": real_connect(), "reveal_type": typing.reveal_type}

    for line, directive, code in _blocks(path):
        name = f"{path.relative_to(ROOT)}:{line}"
        if directive.startswith("skip, "):
            compile(code, name, "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
            continue
        if directive.startswith("raises "):
            expected = getattr(quorvane, directive.removeprefix("raises "))
            with pytest.raises(expected):
                _run_block(code, name, namespace, line, call_main=True)
        else:
            assert not directive, f"{name}: unknown directive {directive!r}"
            _run_block(code, name, namespace, line, call_main=False)

    if not list(_blocks(path)):
        pytest.skip("no Python examples")

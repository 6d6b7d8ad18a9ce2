"""The typing surface: the installed stub of `_quorvane` against the built
module (signatures, docstrings, and the values its methods really return),
mypy on typed user code, and what help() shows."""

import ast
import asyncio
import importlib.util
import inspect
import os
import pydoc
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import pytest

import _quorvane
import quorvane

REPO = Path(__file__).resolve().parents[2]
STUB = REPO / "python" / "_quorvane-stubs" / "__init__.pyi"
EXAMPLE = REPO / "examples" / "typed_checks.py"

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed (scripts/setup.sh installs it)")


# -- The stub, read as a table -----------------------------------------------


def _stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


STUB_CLASSES = _stub_classes()
# The native classes; the rest of the stub's classes are for typing only.
STUB_NATIVE = {name: node for name, node in STUB_CLASSES.items() if not name.startswith("_")}
# The module's other attributes (the stub declares them as annotated names).
STUB_VARIABLES = {node.target.id for node in ast.parse(STUB.read_text()).body
                  if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)}


def _functions(node: ast.ClassDef) -> dict[str, ast.FunctionDef]:
    return {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}


def test_stub_docstrings_are_the_modules():
    """The stub repeats the runtime docstrings for editors that read only
    stubs; they must not drift apart."""
    assert ast.get_docstring(ast.parse(STUB.read_text())) == inspect.cleandoc(_quorvane.__doc__)
    assert set(STUB_NATIVE) | STUB_VARIABLES == {name for name in vars(_quorvane) if not name.startswith("__")}
    for name, node in STUB_NATIVE.items():
        cls = getattr(_quorvane, name)
        assert ast.get_docstring(node) == inspect.cleandoc(cls.__doc__), name
        for attr, function in _functions(node).items():
            runtime = inspect.cleandoc(getattr(cls, attr).__doc__)
            assert ast.get_docstring(function) == runtime, f"{name}.{attr}"


# -- Values against the stub's return types ----------------------------------


def _conforms(value, annotation: ast.expr) -> bool:
    """Whether `value` is what the stub annotation promises, exactly: an int
    is not a bool, a dict of the TypedDict has its keys and no others."""
    match annotation:
        case ast.Constant(value=None):
            return value is None
        case ast.BinOp(op=ast.BitOr(), left=left, right=right):
            return _conforms(value, left) or _conforms(value, right)
        case ast.Name(id=("int" | "str" | "bool" | "bytes") as plain):
            return type(value) is {"int": int, "str": str, "bool": bool, "bytes": bytes}[plain]
        case ast.Name(id=name) if name in STUB_NATIVE:
            return type(value) is getattr(_quorvane, name)
        case ast.Name(id=name) if name in STUB_CLASSES:  # a TypedDict
            fields = {f.target.id: f.annotation for f in STUB_CLASSES[name].body
                      if isinstance(f, ast.AnnAssign)}
            return (type(value) is dict and value.keys() == fields.keys()
                    and all(_conforms(value[key], fields[key]) for key in fields))
        case ast.Subscript(value=base, slice=argument):
            generic = ast.unparse(base).removeprefix("builtins.")
            if generic == "Literal":
                return value in ast.literal_eval(argument)
            if generic == "list":
                return type(value) is list and all(_conforms(item, argument) for item in value)
            if generic == "dict":
                key, item = argument.elts
                return type(value) is dict and all(
                    _conforms(k, key) and _conforms(v, item) for k, v in value.items())
    raise AssertionError(f"no check for the annotation {ast.unparse(annotation)}")


# Arguments by "{blocking class}.{method}", chosen so that each call answers
# on the NixOS-like host; any other method takes none.
ARGUMENTS = {
    "Host.run": ("uname", "-s"),
    "Host._with_become": (None,),
    "Host.service": ("sshd",),
    "Host.file": ("/etc/passwd",),
    "Host.user": ("root",),
    "Host.nix_package": ("git",),
    "Host.socket": ("tcp://127.0.0.1:22",),
    "Host.mountpoint": ("/",),
    "Host.sysctl": ("kernel.ostype",),
    "File.contains": ("^root:",),
    "Process.exists": ("sshd",),
    "Process.pids": ("sshd",),
    "Process.count": ("sshd",),
    "Process.filter": ("root",),
    "Environment.get": ("PATH",),
    "Environment.exists": ("PATH",),
}

# Methods that the factory's own argument cannot answer, asked of another
# probe of the same kind: (factory, argument) by "{blocking class}.{method}".
OTHER_PROBE = {
    "File.listdir": ("file", "/etc"),
}


def _calls(node: ast.ClassDef):
    """(name, arguments or None for a property, return annotation) of each
    instance method and property."""
    blocking = node.name.removeprefix("Async")
    for name, function in _functions(node).items():
        decorators = {ast.unparse(d) for d in function.decorator_list}
        if "staticmethod" in decorators:
            continue
        arguments = ARGUMENTS.get(f"{blocking}.{name}", ())
        yield name, None if "property" in decorators else arguments, function.returns


async def _answers(host) -> dict[str, list[tuple[str, object, ast.expr]]]:
    """Calls every method of the hosts' faces and of every probe their
    factories make; (method, value, annotation) by class. A future is
    awaited and its result checked against the annotation's argument."""
    checked: dict[str, list] = defaultdict(list)
    pending = [host, host.a]
    while pending:
        obj = pending.pop()
        name = type(obj).__name__
        for method, arguments, returns in _calls(STUB_NATIVE[name]):
            other = OTHER_PROBE.get(f"{name.removeprefix('Async')}.{method}")
            face = host.a if name.startswith("Async") else host
            value = getattr(getattr(face, other[0])(other[1]) if other else obj, method)
            if arguments is not None:
                value = value(*arguments)
            if ast.unparse(returns).startswith("asyncio.Future["):
                assert isinstance(value, asyncio.Future), f"{name}.{method}"
                value, returns = await value, returns.slice
            checked[name].append((method, value, returns))
            if type(value).__name__ in STUB_NATIVE and type(value) not in (type(host), type(host.a)):
                pending.append(value)
    return checked


@pytest.fixture(scope="module")
def answers(nixos_machine):
    # systemctl answers with properties, so that dict[str, str] meets values.
    nixos_machine.tools("systemctl", "Id=sshd.service\nMainPID=812\n")
    try:
        return asyncio.run(_answers(nixos_machine.ssh_host))
    finally:
        nixos_machine.reset_stubs()


@pytest.mark.parametrize("name", sorted(STUB_NATIVE))
def test_every_answer_has_the_stubs_type(answers, name):
    methods = {method for method, _, _ in answers[name]}
    assert methods == set(_functions(STUB_NATIVE[name])) - {"_from_config"}
    for method, value, returns in answers[name]:
        assert _conforms(value, returns), f"{name}.{method}() -> {ast.unparse(returns)}: {value!r:.300}"


@pytest.mark.parametrize(("value", "annotation", "conforms"), [
    (True, "int", False),
    (1, "bool", False),
    ("644", "int", False),
    (None, "str | None", True),
    ([1, "2"], "builtins.list[int]", False),
    ({"pid": "1", "user": "root", "comm": "init"}, "_ProcessRecord", False),
    ({"pid": 1, "user": "root", "comm": "init", "args": "init"}, "_ProcessRecord", False),
    ({"pid": "1", "user": "root", "comm": "init", "args": "init"}, "_ProcessRecord", True),
    ("sctp", 'Literal["tcp", "udp", "unix"]', False),
])
def test_the_type_check_tells_near_misses_apart(value, annotation, conforms):
    assert _conforms(value, ast.parse(annotation, mode="eval").body) is conforms


# -- stubtest and mypy ---------------------------------------------------------


def _run(args, cwd: Path) -> subprocess.CompletedProcess:
    # From outside the repository, so that only the installed wheel is found.
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=600)


@needs_mypy
def test_stubtest_finds_the_installed_stub_true_to_the_module(tmp_path):
    # No allowlist: every name, signature, property and @final of the stub
    # matches the built module.
    result = _run(["-m", "mypy.stubtest", "_quorvane", "--concise"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


BAD = '''\
import quorvane

host = quorvane.connect()
f = host.file("/etc/ssh/sshd_config")
assert f.exists
assert f.mode() == "644"


async def main() -> None:
    present: bool = host.a.file("/etc/hosts").exists()
    assert host.a.file("/etc/hosts").exists()
    assert host.a.package("bash").is_installed()
    assert host.a.check_output("true")
    assert host.a.file("/etc/hosts").mode() != 0o644
'''
# What mypy must say about BAD, by line: the method not called, the mode
# compared with text, the future not awaited (assigned, asserted: a native
# future, a task of a probe defined in Python, a coroutine; compared).
BAD_ERRORS = {5: "truthy-function", 6: "comparison-overlap", 10: "assignment", 11: "truthy-bool",
              12: "truthy-bool", 13: "truthy-bool", 14: "comparison-overlap"}

ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """One `mypy --strict` run over the package sources, the typed example
    and BAD: error codes by file name and line."""
    work = tmp_path_factory.mktemp("mypy")
    (work / "bad_usage.py").write_text(BAD)
    # truthy-bool is what reports an awaitable answer used without await.
    result = _run(["-m", "mypy", "--strict", "--enable-error-code", "truthy-bool",
                   "--cache-dir", str(work / "cache"),
                   "--no-error-summary", "--no-pretty", str(REPO / "python" / "quorvane"),
                   str(EXAMPLE), "bad_usage.py"], work)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    errors = defaultdict(dict)
    for line in result.stdout.splitlines():
        if match := ERROR.match(line):
            errors[match["file"]][int(match["line"])] = match["code"]
        else:
            assert ": error:" not in line, result.stdout
    return errors, result.stdout


@needs_mypy
def test_mypy_catches_a_method_not_called_compared_as_text_or_not_awaited(mypy_errors):
    errors, output = mypy_errors
    assert errors["bad_usage.py"] == BAD_ERRORS, output


@needs_mypy
def test_the_typed_example_and_the_package_are_strict_clean(mypy_errors):
    errors, output = mypy_errors
    assert set(errors) <= {"bad_usage.py"}, output


def _example_tests():
    spec = importlib.util.spec_from_file_location("typed_checks", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return [f for name, f in vars(module).items() if name.startswith("test_")]


@pytest.mark.parametrize("check", _example_tests(), ids=lambda f: f.__name__)
def test_the_typed_example_holds_on_this_machine(check):
    check(quorvane.connect())


# -- help() ----------------------------------------------------------------------


def test_help_lists_the_classes_and_the_commands_methods_run():
    text = pydoc.render_doc(_quorvane, renderer=pydoc.plaintext)
    for name in STUB_NATIVE:
        assert f"class {name}(builtins.object)" in text, name
    assert "`stat -Lc %a PATH`" in pydoc.render_doc(_quorvane.File.mode, renderer=pydoc.plaintext)
    awaitable = pydoc.render_doc(_quorvane.AsyncService.is_running, renderer=pydoc.plaintext)
    assert "`systemctl is-active NAME`" in awaitable and "Returns an awaitable." in awaitable

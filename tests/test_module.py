"""The module's surface: its classes, in order, and the conventions they share."""

import weakref

import pytest

import _quorvane

CLASSES = [
    "CommandResult",
    "Host",
    "AsyncHost",
    "Service",
    "AsyncService",
    "File",
    "AsyncFile",
    "User",
    "AsyncUser",
    "SystemInfo",
    "AsyncSystemInfo",
    "NixPackage",
    "AsyncNixPackage",
    "Process",
    "AsyncProcess",
    "Socket",
    "AsyncSocket",
    "MountPoint",
    "AsyncMountPoint",
    "Sysctl",
    "AsyncSysctl",
    "Environment",
    "AsyncEnvironment",
]


def test_classes_are_registered_in_order():
    names = [name for name in vars(_quorvane) if not name.startswith("__")]
    # Then the one other attribute: the context variable of `host.sudo()`.
    assert names == [*CLASSES, "_become"]
    assert "Host._from_config(host_str, ssh_config=None)" in _quorvane.__doc__


def _host():
    return _quorvane.Host._from_config("")


MAKERS = {
    "CommandResult": lambda: _host().run("true"),
    "Host": _host,
    "AsyncHost": lambda: _host().a,
    "Service": lambda: _host().service("sshd"),
    "AsyncService": lambda: _host().a.service("sshd"),
    "File": lambda: _host().file("/etc/passwd"),
    "AsyncFile": lambda: _host().a.file("/etc/passwd"),
    "User": lambda: _host().user("root"),
    "AsyncUser": lambda: _host().a.user("root"),
    "SystemInfo": lambda: _host().system_info(),
    "AsyncSystemInfo": lambda: _host().a.system_info(),
    "NixPackage": lambda: _host().nix_package("git"),
    "AsyncNixPackage": lambda: _host().a.nix_package("git"),
    "Process": lambda: _host().process(),
    "AsyncProcess": lambda: _host().a.process(),
    "Socket": lambda: _host().socket("tcp://127.0.0.1:22"),
    "AsyncSocket": lambda: _host().a.socket("tcp://127.0.0.1:22"),
    "MountPoint": lambda: _host().mountpoint("/"),
    "AsyncMountPoint": lambda: _host().a.mountpoint("/"),
    "Sysctl": lambda: _host().sysctl("kernel.ostype"),
    "AsyncSysctl": lambda: _host().a.sysctl("kernel.ostype"),
    "Environment": lambda: _host().environment(),
    "AsyncEnvironment": lambda: _host().a.environment(),
}


@pytest.mark.parametrize("name", CLASSES)
def test_class_conventions(name):
    cls = getattr(_quorvane, name)
    obj, twin = MAKERS[name](), MAKERS[name]()
    assert type(obj) is cls
    assert cls.__module__ == "_quorvane"
    assert cls.__name__ == cls.__qualname__ == name
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.some_attribute = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert obj == obj and obj != twin and hash(obj) != hash(twin)
    assert repr(obj) == repr(twin)
    assert str(obj) == repr(obj)
    assert cls.__eq__ is object.__eq__ and cls.__hash__ is object.__hash__
    assert cls.__str__ is object.__str__


FACTORIES = {
    "service": "($self, name)",
    "file": "($self, path)",
    "user": "($self, name=None)",
    "system_info": "($self)",
    "nix_package": "($self, name)",
    "process": "($self)",
    "socket": "($self, spec)",
    "mountpoint": "($self, path)",
    "sysctl": "($self, key)",
    "environment": "($self)",
}

FILE_METHODS = {
    name: "($self)"
    for name in (
        "exists is_file is_directory is_symlink is_executable is_pipe is_socket linked_to user "
        "uid group gid mode size content md5sum sha256sum listdir is_nix_managed store_path"
    ).split()
} | {"contains": "($self, pattern)"}

SIGNATURES = {
    "CommandResult": {"succeeded": "($self)", "failed": "($self)"},
    "Host": {"_from_config": "(host_str, ssh_config=None, *, mux='client', command_timeout=None)",
             "run": "($self, *args, timeout=None)", "_with_become": "($self, become, /)"} | FACTORIES,
    "AsyncHost": {"run": "($self, *args, timeout=None)", "_with_become": "($self, become, /)"} | FACTORIES,
    "File": FILE_METHODS,
    "AsyncFile": FILE_METHODS,
}
for name, methods in {
    "Service": {
        method: "($self)"
        for method in (
            "is_running is_managed enablement_status store_path exists is_valid properties"
        ).split()
    },
    "User": {
        method: "($self)"
        for method in "exists name uid gid group groups home shell is_declared".split()
    },
    "SystemInfo": {
        method: "($self)"
        for method in (
            "nixos_version system_profile generation_count specialisations kernel_version arch "
            "label"
        ).split()
    },
    "NixPackage": {"is_installed": "($self)", "version": "($self)", "store_path": "($self)"},
    "Process": {
        "list": "($self)",
        "exists": "($self, comm)",
        "pids": "($self, comm)",
        "count": "($self, comm)",
        "filter": "($self, user=None, comm=None)",
    },
    "Socket": {name: "($self)" for name in ("is_listening", "protocol", "address", "port")},
    "MountPoint": {name: "($self)" for name in ("exists", "filesystem", "device", "options")},
    "Sysctl": {"value": "($self)", "exists": "($self)"},
    "Environment": {"get": "($self, name)", "exists": "($self, name)"},
}.items():
    SIGNATURES[name] = SIGNATURES["Async" + name] = methods


# Methods whose awaitable face answers at once instead of with a future.
ANSWER_AT_ONCE = {"AsyncHost": set(FACTORIES) | {"_with_become"}, "AsyncSocket": {"protocol", "address", "port"}}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_method_docstrings_follow_their_text_signatures(name):
    cls = getattr(_quorvane, name)
    methods = {
        attr for attr, value in vars(cls).items() if not attr.startswith("__") and not
        type(value).__name__ == "getset_descriptor"
    }
    assert methods == set(SIGNATURES[name])
    for attr, signature in SIGNATURES[name].items():
        method = getattr(cls, attr)
        # The signature line goes to __text_signature__, the text after it to
        # __doc__.
        assert method.__text_signature__ == signature, attr
        assert method.__doc__ and "\n--\n" not in method.__doc__, attr
        if name.startswith("Async"):
            # One text for both faces; the awaitable one says when it returns
            # a future.
            blocking = getattr(getattr(_quorvane, name.removeprefix("Async")), attr).__doc__
            awaits = attr not in ANSWER_AT_ONCE.get(name, ())
            assert method.__doc__ == blocking + "\nReturns an awaitable." * awaits, attr


def test_every_class_and_attribute_has_a_docstring():
    assert _quorvane.CommandResult.__doc__.startswith(
        "Result of a command execution, exposed to Python")
    for name in CLASSES:
        doc = getattr(_quorvane, name).__doc__
        assert doc, name
        if name.startswith("Async") and name != "AsyncHost":
            assert doc.endswith(f"{name.removeprefix('Async')} is the blocking twin."), name
    for attr in ("rc", "stdout", "stderr", "command"):
        assert getattr(_quorvane.CommandResult, attr).__doc__
    assert _quorvane.Host.a.__doc__

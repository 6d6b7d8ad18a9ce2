"""The module's surface: its classes, in order, and the conventions they share."""

import weakref

import pytest

import _quorvane

CLASSES = ["CommandResult", "Host", "AsyncHost"]


def test_classes_are_registered_in_order():
    names = [name for name in vars(_quorvane) if not name.startswith("__")]
    assert names == CLASSES
    assert _quorvane.__doc__ == ""


MAKERS = {
    "CommandResult": lambda: _quorvane.Host._from_config("").run("true"),
    "Host": lambda: _quorvane.Host._from_config(""),
    "AsyncHost": lambda: _quorvane.Host._from_config("").a,
}


@pytest.mark.parametrize("name", CLASSES)
def test_class_conventions(name):
    cls = getattr(_quorvane, name)
    obj, twin = MAKERS[name](), MAKERS[name]()
    assert type(obj) is cls
    assert cls.__module__ == "builtins"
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


SIGNATURES = {
    "CommandResult": {"succeeded": "($self)", "failed": "($self)"},
    "Host": {"_from_config": "(host_str, ssh_config=None)", "run": "($self, *args)"},
    "AsyncHost": {"run": "($self, *args)"},
}


@pytest.mark.parametrize("name", CLASSES)
def test_method_docstrings_are_text_signatures(name):
    cls = getattr(_quorvane, name)
    methods = {
        attr for attr, value in vars(cls).items() if not attr.startswith("__") and not
        type(value).__name__ == "getset_descriptor"
    }
    assert methods == set(SIGNATURES[name])
    for attr, signature in SIGNATURES[name].items():
        method = getattr(cls, attr)
        # The docstring is the signature line alone, which Python moves to
        # __text_signature__, leaving no other text.
        assert method.__text_signature__ == signature, attr
        assert method.__doc__ is None, attr


def test_only_command_result_has_a_class_docstring():
    assert _quorvane.CommandResult.__doc__ == "Result of a command execution, exposed to Python."
    assert _quorvane.Host.__doc__ is None
    assert _quorvane.AsyncHost.__doc__ is None
    for attr in ("rc", "stdout", "stderr", "command"):
        assert getattr(_quorvane.CommandResult, attr).__doc__ is None
    assert _quorvane.Host.a.__doc__ is None

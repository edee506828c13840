"""The module's surface: initialisation, the exception, version(), and the
shared properties of the four classes."""

import importlib.util
import inspect
import os
import subprocess
import sys
import weakref

import pytest

import _vesnar
import _vesnar_testbridge as bridge

EXPORTED = ["VesnarError", "version", "_Package", "_RefreshingPackage", "_RefreshEvents"]


def test_all_lists_the_exports_in_order():
    assert _vesnar.__all__ == EXPORTED
    public = [name for name in vars(_vesnar) if not name.startswith("__")]
    assert public == EXPORTED


def test_trace_events_class_is_not_an_attribute():
    with pytest.raises(AttributeError):
        _vesnar._TraceEvents
    assert "_TraceEvents" not in _vesnar.__all__


def test_module_docstring_is_empty():
    assert _vesnar.__doc__ == ""


def test_multi_phase_init_shares_the_types_between_module_objects():
    spec = importlib.util.find_spec("_vesnar")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not _vesnar
    assert other.__all__ == EXPORTED
    for name in ("VesnarError", "_Package", "_RefreshingPackage", "_RefreshEvents"):
        assert getattr(other, name) is getattr(_vesnar, name)


def test_import_starts_no_thread():
    # A fresh interpreter: the runtime must not exist before the first
    # awaitable call.
    code = (
        "import os, _vesnar, _vesnar_testbridge\n"
        "print(len(os.listdir('/proc/self/task')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    assert out.stdout.strip() == "1"


def test_vesnar_error():
    error = _vesnar.VesnarError
    assert error.__bases__ == (Exception,)
    assert error.__name__ == "VesnarError"
    assert f"{error.__module__}.{error.__qualname__}" == "_vesnar.VesnarError"
    assert error.__doc__ is None
    own = set(vars(error)) - {"__module__", "__doc__", "__weakref__", "__dict__"}
    assert own == set()
    assert str(error("package lint failed with 2 diagnostic(s)")) == "package lint failed with 2 diagnostic(s)"


def test_version():
    assert _vesnar.version() == "0.1.0-alpha.8"
    assert str(inspect.signature(_vesnar.version)) == "()"
    assert _vesnar.version.__doc__ is None
    with pytest.raises(TypeError):
        _vesnar.version(1)
    with pytest.raises(TypeError):
        _vesnar.version(x=1)


def all_classes():
    trace_events = type(bridge.instances()[3])
    return [_vesnar._Package, _vesnar._RefreshingPackage, _vesnar._RefreshEvents, trace_events]


@pytest.mark.parametrize("cls", all_classes(), ids=lambda c: c.__name__)
def test_class_properties(cls):
    assert cls.__bases__ == (object,)
    assert cls.__doc__ is None
    assert cls.__name__ == cls.__qualname__
    assert cls.__name__ in ("_Package", "_RefreshingPackage", "_RefreshEvents", "_TraceEvents")
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.extra = 1


def test_instances_have_no_dict_weakref_or_settable_attributes():
    for instance in bridge.instances():
        assert not hasattr(instance, "__dict__")
        with pytest.raises(AttributeError):
            instance.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(instance)


def test_trace_events_instances_have_the_hidden_class():
    assert type(bridge.instances()[3]).__name__ == "_TraceEvents"


def test_dropping_an_instance_drops_its_state():
    before = bridge.stats()["released"]
    instances = bridge.instances()
    assert bridge.stats()["released"] == before
    del instances
    assert bridge.stats()["released"] == before + 4

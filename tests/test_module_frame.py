"""The root module: its items and order, LogLevel and set_log_level, the log line format."""

import os
import re
import subprocess
import sys

import pytest

from kelvane import _kelvane_core as core

LogLevel = core.LogLevel


def run_python(code, **env_overrides):
    """Runs `code` in a fresh interpreter (log settings are read once per process)."""
    env = {k: v for k, v in os.environ.items() if k not in ("KELVANE_LOG", "NO_COLOR")}
    env.update({k: v for k, v in env_overrides.items() if v is not None})
    return subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60, check=True
    )


def test_root_items_are_added_in_order():
    assert core.__all__ == [
        "hmi", "stmo", "hspo", "rmi",
        "ThreadConfig", "JointTemplate", "JointFormat", "JointType", "LogLevel", "set_log_level",
    ]
    for name in core.__all__:
        assert getattr(core, name) is not None


def test_submodules_stay_out_of_sys_modules():
    for name in ("hmi", "stmo", "hspo", "rmi"):
        assert f"kelvane._kelvane_core.{name}" not in sys.modules
        assert isinstance(getattr(core, name), type(core))


@pytest.mark.parametrize("cls", [core.ThreadConfig, core.JointTemplate, core.JointFormat, core.JointType,
                                 core.LogLevel])
def test_classes_are_final_and_live_in_builtins(cls):
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_log_level_members():
    assert repr(LogLevel.Off) == str(LogLevel.Off) == "LogLevel.Off"
    assert [int(m) for m in (LogLevel.Off, LogLevel.Error, LogLevel.Warn, LogLevel.Info, LogLevel.Debug,
                             LogLevel.Trace)] == [0, 1, 2, 3, 4, 5]
    assert LogLevel.Info == 3 and LogLevel.Warn != 3 and LogLevel.Info == LogLevel.Info
    assert LogLevel.Info != "LogLevel.Info"
    assert LogLevel.Debug is LogLevel.Debug


@pytest.mark.parametrize("action", [
    lambda: LogLevel.Info < LogLevel.Debug,
    lambda: hash(LogLevel.Info),
    lambda: LogLevel(),
    lambda: LogLevel(3),
])
def test_log_level_refuses_ordering_hashing_and_construction(action):
    with pytest.raises(TypeError):
        action()


def test_set_log_level_refuses_non_members():
    with pytest.raises(TypeError) as err:
        core.set_log_level(3)
    assert str(err.value) == "'int' object is not an instance of 'LogLevel'"
    assert err.value.__notes__ == ["while processing 'level'"]
    assert core.set_log_level.__text_signature__ == "(level)"


SET_LEVEL_CASES = [
    # variable, calls in order, expected results
    (None, ["Debug", "Warn"], ["Debug", "Debug"]),
    ("off", ["Error"], ["Error"]),
    ("  DeBuG  ", ["Info"], ["Debug"]),
    ("info", ["Off"], ["Info"]),
    ("trace", ["Trace"], ["Trace"]),
    ("WARNING", ["Error"], ["Warn"]),
    ("kelvane=debug", ["Warn"], ["Warn"]),
]


@pytest.mark.parametrize("variable,calls,expected", SET_LEVEL_CASES)
def test_set_log_level_only_raises_verbosity(variable, calls, expected):
    code = (
        "from kelvane._kelvane_core import LogLevel, set_log_level\n"
        f"for name, want in zip({calls!r}, {expected!r}):\n"
        "    got = set_log_level(getattr(LogLevel, name))\n"
        "    assert got is getattr(LogLevel, want), (name, got, want)\n"
    )
    run_python(code, KELVANE_LOG=variable)


def test_trace_line_is_written_on_import_without_colour():
    out = run_python("import kelvane", KELVANE_LOG="trace", NO_COLOR="1")
    first = out.stderr.splitlines()[0]
    assert re.fullmatch(
        r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z TRACE kelvane::py: "
        r"Initializing Python module kelvane\._kelvane_core",
        first,
    ), first


def test_off_prints_nothing():
    out = run_python("import kelvane", KELVANE_LOG="off")
    assert out.stderr == ""


@pytest.mark.parametrize("no_color,coloured", [(None, True), ("", True), ("0", False)])
def test_colours_follow_no_color(no_color, coloured):
    out = run_python("import kelvane", KELVANE_LOG="trace", NO_COLOR=no_color)
    assert out.stderr
    assert ("\x1b[" in out.stderr) is coloured


SECOND_INITIALISATION = r"""
import importlib.machinery, importlib.util, os
from kelvane import _kelvane_core as first
os.environ["KELVANE_LOG"] = "trace"  # read by no one: the first pipeline stays
loader = importlib.machinery.ExtensionFileLoader("_kelvane_core", first.__file__)
second = importlib.util.module_from_spec(importlib.util.spec_from_loader("_kelvane_core", loader))
loader.exec_module(second)
assert second is not first and second.__all__ == first.__all__
for name in ("ThreadConfig", "JointTemplate", "JointFormat", "JointType", "LogLevel"):
    assert getattr(second, name) is getattr(first, name), name
for name in ("hmi", "stmo", "hspo", "rmi"):
    mine, theirs = getattr(second, name), getattr(first, name)
    assert mine is not theirs and getattr(mine, "__all__", []) == getattr(theirs, "__all__", []), name
    for item in getattr(mine, "__all__", []):
        if isinstance(getattr(theirs, item), type):  # classes are made once per process
            assert getattr(mine, item) is getattr(theirs, item), (name, item)
Level = first.LogLevel
assert second.set_log_level(Level.Off) is Level.Info
assert second.set_log_level(Level.Debug) is Level.Debug
assert first.set_log_level(Level.Warn) is Level.Debug
"""


def test_second_initialisation_reuses_classes_and_keeps_the_first_pipeline():
    out = run_python(SECOND_INITIALISATION, KELVANE_LOG="info", NO_COLOR="1")
    # A trace filter installed by the second initialisation would have logged its start.
    assert out.stderr == ""

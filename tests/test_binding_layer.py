"""The house binding layer as every class sees it: argument binding texts, conversion notes,
enumerations, signatures; exercised on the root classes."""

import math

import pytest

from kelvane._kelvane_core import JointFormat, JointTemplate, JointType, LogLevel, ThreadConfig, rmi, set_log_level

BINDING_ERRORS = [
    # call, exact message (binding errors carry no note)
    (lambda: ThreadConfig(1, 2, 3),
     "ThreadConfig.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: ThreadConfig(x=1), "ThreadConfig.__new__() got an unexpected keyword argument 'x'"),
    (lambda: ThreadConfig(1, priority=2), "ThreadConfig.__new__() got multiple values for argument 'priority'"),
    (lambda: JointTemplate(), "JointTemplate.__new__() missing 1 required positional argument: 'axis'"),
    (lambda: JointTemplate([], []), "JointTemplate.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: JointFormat.AbsDeg.convert_from(),
     "JointFormat.convert_from() missing 3 required positional arguments: 'format', 'template', and 'joints'"),
    (lambda: JointFormat.AbsDeg.convert_from(JointFormat.AbsDeg),
     "JointFormat.convert_from() missing 2 required positional arguments: 'template' and 'joints'"),
    (lambda: set_log_level(), "set_log_level() missing 1 required positional argument: 'level'"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS)
def test_binding_errors_have_exact_texts_and_no_note(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
    assert not hasattr(err.value, "__notes__")


CONVERSION_ERRORS = [
    (lambda: ThreadConfig(priority=2**31), OverflowError, "out of range integral type conversion attempted",
     "priority"),
    (lambda: ThreadConfig(priority=-2**31 - 1), OverflowError, None, "priority"),
    (lambda: ThreadConfig(priority=2**70), OverflowError, None, "priority"),
    (lambda: ThreadConfig(priority="1"), TypeError, None, "priority"),
    (lambda: ThreadConfig(priority=1.0), TypeError, None, "priority"),
    (lambda: ThreadConfig(cpu_affinity=-1), OverflowError, None, "cpu_affinity"),
    (lambda: ThreadConfig(cpu_affinity=2**64), OverflowError, None, "cpu_affinity"),
    (lambda: JointTemplate([JointType.Rotary, 1]), TypeError, "'int' object is not an instance of 'JointType'",
     "axis"),
    (lambda: JointTemplate(5), TypeError, "'int' object is not an instance of 'Sequence'", "axis"),
    (lambda: JointTemplate("RRR"), TypeError, None, "axis"),
    (lambda: JointFormat.AbsDeg.convert_from(1, JointTemplate.SIX, [0] * 6), TypeError,
     "'int' object is not an instance of 'JointFormat'", "format"),
    (lambda: JointFormat.AbsDeg.convert_from(JointFormat.AbsDeg, None, [0] * 6), TypeError,
     "'None' is not an instance of 'JointTemplate'", "template"),
    (lambda: JointFormat.AbsDeg.convert_from(JointFormat.AbsDeg, JointTemplate.SIX, (x for x in range(6))),
     TypeError, "'generator' object is not an instance of 'Sequence'", "joints"),
]


@pytest.mark.parametrize("call,exc,message,argument", CONVERSION_ERRORS)
def test_conversion_errors_carry_the_argument_note(call, exc, message, argument):
    with pytest.raises(exc) as err:
        call()
    if message is not None:
        assert str(err.value) == message
    assert err.value.__notes__ == [f"while processing '{argument}'"]


def test_thread_config_accepts_valid_values():
    ThreadConfig()
    ThreadConfig(priority=-5, cpu_affinity=0)
    ThreadConfig(2**31 - 1, 2**64 - 1)
    ThreadConfig(True, None)
    assert ThreadConfig.__doc__ == "Configuration for thread scheduling and CPU affinity."
    assert ThreadConfig.__text_signature__ == "(priority=0, cpu_affinity=None)"
    assert not [a for a in dir(ThreadConfig()) if not a.startswith("__")]


def test_joint_enumerations():
    assert str(JointType.Rotary) == "Rotary" and repr(JointType.Linear) == "JointType.Linear"
    assert repr(JointFormat.FanucDeg) == "JointFormat.FanucDeg" and str(JointFormat.AbsRad) == "AbsRad"
    assert [int(m) for m in (JointFormat.AbsRad, JointFormat.FanucRad, JointFormat.AbsDeg,
                             JointFormat.FanucDeg)] == [0, 1, 2, 3]
    assert JointFormat.AbsRad is JointFormat.AbsRad
    assert JointFormat.AbsRad != 0 and hash(JointType.Rotary) == hash(JointType.Rotary)
    assert JointType.__doc__ == ("An enum represnting the unit quantity for a joint and how to handle "
                                 "conversions between different formats.")
    assert JointFormat.convert_from.__text_signature__ == "($self, format, template, joints)"
    for action in (lambda: JointFormat.AbsRad < JointFormat.AbsDeg, lambda: JointType(),
                   lambda: [0][JointType.Rotary]):
        with pytest.raises(TypeError):
            action()


def test_joint_templates():
    assert str(JointTemplate.SIX_LINEAR_TRACK) == "JointTemplate[R, R, R, R, R, R, L]"
    assert str(JointTemplate([])) == "JointTemplate[]"
    assert str(JointTemplate((JointType.Linear, JointType.Rotary))) == "JointTemplate[L, R]"
    assert JointTemplate.SIX is not JointTemplate.SIX
    assert JointTemplate.SIX != JointTemplate.SIX
    assert JointTemplate.__text_signature__ == "(axis)"
    presets = {"SIX": "R, R, R, R, R, R", "FOUR": "R, R, R, R", "FIVE": "R, R, R, R, R",
               "FOUR_LINEAR_TRACK": "R, R, R, R, L", "FIVE_LINEAR_TRACK": "R, R, R, R, R, L"}
    for name, letters in presets.items():
        assert str(getattr(JointTemplate, name)) == f"JointTemplate[{letters}]"


F = JointFormat
T = JointTemplate
CONVERSIONS = [
    (F.AbsDeg, F.FanucDeg, T.SIX, [0, 10, 5, 0, 0, 0], [0.0, 10.0, 15.0, 0.0, 0.0, 0.0]),
    (F.FanucRad, F.AbsDeg, T.SIX, [0, 90, 90, 0, 0, 0], [0.0, 1.5707963267948966, 0.0, 0.0, 0.0, 0.0]),
    (F.AbsRad, F.AbsDeg, T.SIX_LINEAR_TRACK, [0, 0, 0, 0, 0, 0, 500], [0.0] * 6 + [500.0]),
    (F.AbsDeg, F.AbsRad, T.FOUR, [math.pi, 0, 0, 0, math.pi], [180.0, 0.0, 0.0, 0.0, math.pi]),
    (F.FanucDeg, F.AbsDeg, JointTemplate([JointType.Rotary] * 2), [1, 2, 3], [1.0, 2.0, 1.0]),
    (F.AbsDeg, F.AbsDeg, T.SIX, [1, 2, 3, 4, 5, 6], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
    (F.AbsRad, F.FanucRad, JointTemplate([]), [1, 2], [1.0, 2.0]),
]


@pytest.mark.parametrize("target,source,template,joints,expected", CONVERSIONS)
def test_convert_from(target, source, template, joints, expected):
    got = target.convert_from(source, template, joints)
    assert got == expected
    assert all(type(v) is float for v in got)


def test_convert_from_needs_as_many_values_as_the_template():
    with pytest.raises(ValueError) as err:
        F.AbsDeg.convert_from(F.FanucDeg, T.SIX, [0, 0, 0, 0, 0])
    assert str(err.value) == "joints list must have at least 6 elements"
    assert not hasattr(err.value, "__notes__")


def test_convert_from_item_errors_have_no_note():
    with pytest.raises(TypeError) as err:
        F.AbsDeg.convert_from(F.FanucDeg, T.SIX, [0, 0, "x", 0, 0, 0])
    assert not hasattr(err.value, "__notes__")


def claiming(cls):
    """An object whose `__class__` claims `cls`: isinstance() believes it, but it holds nothing."""
    return type(f"Claims{cls.__name__}", (), {"__class__": cls})()


CLAIMED_CLASS_ARGUMENTS = [
    # call taking the impostor, class it claims, argument named in the note
    (lambda o: JointFormat.AbsDeg.convert_from(JointFormat.FanucDeg, o, [0] * 6), JointTemplate, "template"),
    (lambda o: rmi.JointAngles(JointFormat.AbsDeg, o, 0, 0, 0, 0, 0, 0), JointTemplate, "template"),
    (lambda o: JointFormat.AbsDeg.convert_from(o, JointTemplate.SIX, [0] * 6), JointFormat, "format"),
    (lambda o: JointTemplate([o]), JointType, "axis"),
    (lambda o: set_log_level(o), LogLevel, "level"),
]


@pytest.mark.parametrize("call,cls,argument", CLAIMED_CLASS_ARGUMENTS)
def test_objects_that_only_claim_a_class_are_refused(call, cls, argument):
    impostor = claiming(cls)
    assert isinstance(impostor, cls)
    with pytest.raises(TypeError) as err:
        call(impostor)
    assert str(err.value) == f"'{type(impostor).__qualname__}' object is not an instance of '{cls.__name__}'"
    assert err.value.__notes__ == [f"while processing '{argument}'"]


def refuse(call):
    try:
        call()
    except (TypeError, ValueError, OverflowError):
        return
    raise AssertionError("the call was accepted")


# Each operation hands out, takes or refuses the shared member and class objects; a missing or
# extra reference per call shows as a drift of their counts over many calls.
SHARED_OBJECT_OPERATIONS = [
    ("set_log_level", lambda: set_log_level(LogLevel.Warn)),
    ("set_log_level refused", lambda: refuse(lambda: set_log_level(2))),
    ("member comparison", lambda: (LogLevel.Info == 3, LogLevel.Info != LogLevel.Warn, LogLevel.Info == "x")),
    ("member texts", lambda: (repr(JointFormat.AbsDeg), str(JointType.Rotary), int(LogLevel.Trace))),
    ("convert_from", lambda: JointFormat.AbsDeg.convert_from(JointFormat.FanucRad, JointTemplate.SIX, [0.5] * 7)),
    ("convert_from refused", lambda: refuse(
        lambda: JointFormat.AbsDeg.convert_from(JointFormat.FanucRad, JointTemplate.SIX, [0] * 5))),
    ("convert_from wrong format", lambda: refuse(
        lambda: JointFormat.AbsDeg.convert_from(JointType.Rotary, JointTemplate.SIX, [0] * 6))),
    ("template", lambda: str(JointTemplate((JointType.Rotary, JointType.Linear)))),
    ("template refused", lambda: refuse(lambda: JointTemplate([JointType.Linear, JointFormat.AbsRad]))),
    ("thread config", lambda: ThreadConfig(priority=True, cpu_affinity=3)),
    ("thread config refused", lambda: refuse(lambda: ThreadConfig(cpu_affinity=-1))),
    ("binding refused", lambda: refuse(lambda: ThreadConfig(1, 2, 3))),
    ("record", lambda: rmi.JointAngles(JointFormat.AbsDeg, JointTemplate.FOUR, 1, 2, 3, 4, 5, 6).as_array()),
]


@pytest.mark.parametrize("operation", [op for _, op in SHARED_OBJECT_OPERATIONS],
                         ids=[name for name, _ in SHARED_OBJECT_OPERATIONS])
def test_shared_objects_keep_their_reference_counts(operation):
    import sys
    shared = [LogLevel.Warn, LogLevel.Info, LogLevel, JointFormat.AbsDeg, JointFormat.FanucRad, JointFormat,
              JointType.Rotary, JointType.Linear, JointType, JointTemplate, ThreadConfig, rmi.JointAngles]
    operation()
    before = [sys.getrefcount(o) for o in shared]
    for _ in range(500):
        operation()
    assert [sys.getrefcount(o) for o in shared] == before


DOCUMENTED = [
    # object, __text_signature__, exact __doc__ where the text is fixed (else any text)
    (ThreadConfig, "(priority=0, cpu_affinity=None)", "Configuration for thread scheduling and CPU affinity."),
    (JointTemplate, "(axis)", None),
    (JointType, None, "An enum represnting the unit quantity for a joint and how to handle conversions between "
                      "different formats."),
    (JointFormat, None, None),
    (LogLevel, None, None),
    (set_log_level, "(level)", None),
    (JointFormat.convert_from, "($self, format, template, joints)", None),
]


@pytest.mark.parametrize("obj,signature,doc", DOCUMENTED, ids=lambda v: getattr(v, "__qualname__", None))
def test_documentation_and_signatures(obj, signature, doc):
    assert obj.__text_signature__ == signature
    # The signature line is published separately and never shows in the text itself.
    assert isinstance(obj.__doc__, str) and obj.__doc__ and "\n--\n" not in obj.__doc__
    assert not obj.__doc__.startswith(obj.__name__ + "(")
    if doc is not None:
        assert obj.__doc__ == doc

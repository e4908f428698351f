"""AsgValue and its variant classes: construction with range and type checks, the held value, tuple-like
access and the class attributes."""

from __future__ import annotations

import pytest

from kelvane._kelvane_core import hmi

AsgValue = hmi.AsgValue
RANGE = "out of range integral type conversion attempted"
VARIANTS = ["Integer", "Short", "Byte", "Real", "Bool", "String", "Position", "Alarm", "Program"]


def test_variant_classes():
    with pytest.raises(TypeError):
        AsgValue()
    for name in VARIANTS:
        cls = getattr(AsgValue, name)
        assert issubclass(cls, AsgValue)
        assert cls.__qualname__ == f"AsgValue.{name}"
        assert cls.__match_args__ == ("_0",)
        assert cls.__text_signature__ == "(_0)"


@pytest.mark.parametrize(
    ("variant", "arg", "held"),
    [
        ("Integer", 2**31 - 1, 2**31 - 1),
        ("Integer", -(2**31), -(2**31)),
        ("Short", -32768, -32768),
        ("Byte", 127, 127),
        ("Real", 0.1, 0.10000000149011612),
        ("Real", 3, 3.0),
        ("Bool", True, True),
        ("String", "héllo ", "héllo "),
    ],
)
def test_scalar_variants_hold_their_value(variant, arg, held):
    value = getattr(AsgValue, variant)(arg)
    assert value._0 == held and type(value._0) is type(held)
    assert value[0] == held
    assert len(value) == 1
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        value[1]
    match value:
        case AsgValue.Integer(x) | AsgValue.Short(x) | AsgValue.Byte(x) | AsgValue.Real(x) | AsgValue.Bool(
            x
        ) | AsgValue.String(x):
            assert x == held


@pytest.mark.parametrize(
    ("variant", "arg", "error", "message"),
    [
        ("Integer", 2**31, OverflowError, RANGE),
        ("Short", 32768, OverflowError, RANGE),
        ("Byte", -129, OverflowError, RANGE),
        ("Integer", 1.5, TypeError, None),
        ("Bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
        ("String", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
        ("Real", "1.0", TypeError, None),
        ("Position", 1, TypeError, "'int' object is not an instance of 'PositionData'"),
        ("Alarm", 1, TypeError, "'int' object is not an instance of 'AlarmData'"),
        ("Program", 1.5, TypeError, "'float' object is not an instance of 'ProgramStatus'"),
    ],
)
def test_constructor_refusals(variant, arg, error, message):
    with pytest.raises(error) as info:
        getattr(AsgValue, variant)(arg)
    if message is not None:
        assert str(info.value) == message
    assert "while processing '_0'" in getattr(info.value, "__notes__", [])

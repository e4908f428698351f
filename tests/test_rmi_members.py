"""RMI member records and enumerations as Python sees them."""

import math

import pytest

from kelvane._kelvane_core import JointFormat, JointTemplate, JointType, rmi

MEMBER_BLOCK = ["OnOff", "ApplicationType", "FrameData", "Configuration", "Position", "JointAngles", "LcbType",
                "PortType", "LocalConditionBlock", "OffsetRegisterNumbers", "TermType", "SpeedType",
                "PalletizingMode"]


def test_member_block_is_registered_in_order():
    names = [n for n in rmi.__all__ if n in MEMBER_BLOCK]
    assert names == MEMBER_BLOCK
    start = rmi.__all__.index("OnOff")
    assert rmi.__all__[start:start + len(MEMBER_BLOCK)] == MEMBER_BLOCK


@pytest.mark.parametrize("name", ["Position", "Configuration", "FrameData", "LocalConditionBlock",
                                  "OffsetRegisterNumbers", "OnOff", "SpeedType", "PortType"])
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError):
        getattr(rmi, name)()


@pytest.mark.parametrize("name", ["Position", "Configuration", "FrameData"])
def test_pose_records_expose_no_attributes(name):
    cls = getattr(rmi, name)
    assert not [a for a in vars(cls) if not a.startswith("__")]


ENUMS = [
    ("SpeedType", [("MMSec", 0), ("InchMin", 1), ("TimeSec", 2), ("MilliSeconds", 3)]),
    ("TermType", [("FINE", 0), ("CNT", 1), ("CR", 2)]),
    ("LcbType", [("TB", 0), ("DB", 1), ("TA", 2)]),
    ("PortType", [("DOUT", 1), ("ROUT", 2)]),
    ("OnOff", [("ON", 0), ("OFF", 1)]),
    ("PalletizingMode", [("ZERODN", 0), ("ZEROUP", 1), ("PSPIDN", 2), ("PSPIUP", 3), ("MSPIDN", 4),
                         ("MSPIUP", 5)]),
    ("ApplicationType", [("Handling", 0), ("Arc", 1), ("Spot", 2), ("Dispense", 3)]),
]


@pytest.mark.parametrize("cls_name,members", ENUMS)
def test_enumeration_members(cls_name, members):
    cls = getattr(rmi, cls_name)
    for name, code in members:
        member = getattr(cls, name)
        assert int(member) == code
        assert repr(member) == str(member) == f"{cls_name}.{name}"
        assert member is getattr(cls, name)
        assert member == member and member != code
        assert hash(member) == hash(getattr(cls, name))
    with pytest.raises(TypeError):
        cls(0)


def test_enumerations_have_no_order_and_no_index():
    with pytest.raises(TypeError):
        rmi.OnOff.ON < rmi.OnOff.OFF
    with pytest.raises(TypeError):
        [1, 2][rmi.OnOff.OFF]


def ja(*values, fmt=JointFormat.FanucDeg, tpl=None):
    return rmi.JointAngles(fmt, tpl or JointTemplate.SIX, *values)


def test_joint_angles_construction_converts_to_fanuc_degrees():
    assert ja(0, 10, 30, 0, 0, 0, fmt=JointFormat.AbsDeg).j3 == 20.0
    assert ja(math.pi / 2, 0, 0, 0, 0, 0, fmt=JointFormat.FanucRad).j1 == 90.0
    assert ja(1, 2, 3, 4, 5, 6).as_array() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 0.0]
    track = ja(1, 1, 1, 1, 1, 1, 500, fmt=JointFormat.FanucRad, tpl=JointTemplate.SIX_LINEAR_TRACK)
    assert track.j7 == 500.0 and track.j1 == pytest.approx(57.29578, rel=1e-6)
    two = rmi.JointAngles(JointFormat.AbsDeg, JointTemplate([JointType.Rotary] * 2),
                          0, 10, 30, 0, 0, 0)
    assert two.j3 == 20.0
    by_keyword = rmi.JointAngles(format=JointFormat.FanucDeg, template=JointTemplate.SIX, j1=1, j2=2, j3=3, j4=4,
                                 j5=5, j6=6, j9=9)
    assert by_keyword.as_array() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 9.0]


def test_joint_angles_attributes_narrow_to_32_bits():
    angles = ja(0, 0, 0, 0, 0, 0)
    angles.j1 = 0.1
    assert angles.j1 == 0.10000000149011612
    angles.j3 = 45
    assert angles.j3 == 45.0
    angles.j2 = 1e39
    assert angles.j2 == math.inf
    angles.j2 = -1e39
    assert angles.j2 == -math.inf
    angles.j5 = float("nan")
    assert math.isnan(angles.j5)


def test_joint_angles_text():
    angles = ja(0.1, 90, 123456789, 1e13, 1e-7, 1e-6, float("nan"))
    assert str(angles) == "\n".join([
        "{", '  "J1": 0.1,', '  "J2": 90.0,', '  "J3": 123456790.0,', '  "J4": 1e+13,', '  "J5": 1e-7,',
        '  "J6": 0.000001,', '  "J7": null,', '  "J8": 0.0,', '  "J9": 0.0', "}"])


JOINT_ANGLE_ERRORS = [
    (lambda: rmi.JointAngles(1, JointTemplate.SIX, *[0] * 6), TypeError,
     "'int' object is not an instance of 'JointFormat'", "format"),
    (lambda: rmi.JointAngles(JointFormat.AbsDeg, None, *[0] * 6), TypeError,
     "'None' is not an instance of 'JointTemplate'", "template"),
    (lambda: rmi.JointAngles(JointFormat.AbsDeg, JointTemplate.SIX, 0, 0, "x", 0, 0, 0), TypeError, None, "j3"),
]


@pytest.mark.parametrize("call,exc,message,note", JOINT_ANGLE_ERRORS)
def test_joint_angles_constructor_errors(call, exc, message, note):
    with pytest.raises(exc) as err:
        call()
    if message:
        assert str(err.value) == message
    assert err.value.__notes__ == [f"while processing '{note}'"]


def test_joint_angles_binding_errors_and_attribute_rules():
    with pytest.raises(TypeError) as err:
        rmi.JointAngles(JointFormat.AbsDeg, JointTemplate.SIX, 0, 0, 0, 0, 0)
    assert "missing 1 required positional argument: 'j6'" in str(err.value)
    angles = ja(1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError) as err:
        angles.j4 = "x"
    assert err.value.__notes__ == ["while processing 'j4'"]
    assert angles.j4 == 4.0
    with pytest.raises(AttributeError) as err:
        del angles.j1
    assert str(err.value) == "property has no deleter"
    assert angles.j1 == 1.0


def test_joint_angles_objects_compare_by_identity():
    first, second = ja(1, 2, 3, 4, 5, 6), ja(1, 2, 3, 4, 5, 6)
    assert first == first and first != second
    assert hash(first) != hash(second)
    assert repr(first).startswith("<builtins.JointAngles object at 0x")
    assert type(first.j1) is float and type(first.as_array()) is list
    assert first.as_array() is not first.as_array()
    with pytest.raises(TypeError):
        type("Sub", (rmi.JointAngles,), {})


@pytest.mark.parametrize("cls,attributes", [
    (rmi.LocalConditionBlock, ["lcb_type", "lcb_value", "port_type", "port_number", "port_value"]),
    (rmi.OffsetRegisterNumbers, ["offset", "vision_offset", "tool_offset"]),
])
def test_flat_records_offer_their_attributes_in_table_order(cls, attributes):
    # No operation hands Python an instance yet (their owners are the motion instructions), so
    # only the class shape can be seen here.
    assert [n for n in vars(cls) if not n.startswith("__")] == attributes
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})

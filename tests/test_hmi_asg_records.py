"""ASG classes in the hmi submodule: their place among the module's items, enumeration members with
bare-name str(), and record classes that cannot be constructed and expose their properties."""

from __future__ import annotations

import pytest

from kelvane._kelvane_core import hmi

RECORD_CLASSES = [
    "AsgValue", "PositionData", "CartesianData", "JointData", "FrameData", "FlipState", "FrontBack", "LeftRight", "UpDown",
    "AlarmData", "AlarmSeverity", "AlarmSource", "TimeData", "ProgramStatus", "ProgramStatusKind", "ProgramState",
    "BoolIoSignal", "IntIoSignal",
]  # fmt: skip


def test_classes_sit_between_the_handle_and_the_port_constants_in_order():
    items = list(hmi.__all__) if hasattr(hmi, "__all__") else list(vars(hmi))
    start = items.index("AsgInterface")  # AsgInterface follows HmiHandle
    assert items[start + 1 : start + 1 + len(RECORD_CLASSES)] == RECORD_CLASSES
    assert items[start + 1 + len(RECORD_CLASSES)] == "DigitalInput"


ENUMS = [
    ("FlipState", [("Unflipped", 0), ("Flipped", 1)]),
    ("LeftRight", [("Right", 0), ("Left", 1)]),
    ("UpDown", [("Down", 0), ("Up", 1)]),
    ("FrontBack", [("Back", 0), ("Front", 1)]),
    ("AlarmSeverity", [
        ("None", 128), ("Warning", 0), ("PauseLocal", 2), ("PauseGlobal", 34), ("StopLocal", 6),
        ("StopGlobal", 38), ("ServoAlarm", 54), ("AbortLocal", 11), ("AbortGlobal", 43), ("ServoAlarm2", 58),
        ("SystemAlarm", 123),
    ]),
    ("ProgramState", [("Aborted", 0), ("Paused", 1), ("Running", 2)]),
    ("AlarmSource", [
        ("Active", 0), ("History", 1), ("PasswordLog", 2), ("Motion", 3), ("Application", 4), ("System", 5),
    ]),
    ("ProgramStatusKind", [("Default", 0), ("MacroCaller", 1), ("KarelCaller", 2), ("MacroOrKarel", 3)]),
    ("BoolIoSignal", [
        ("DigitalInput", 0), ("DigitalOutput", 1), ("RobotInput", 2), ("RobotOutput", 3), ("UopInput", 4),
        ("UopOutput", 5), ("SopInput", 6), ("SopOutput", 7), ("WeldInput", 8), ("WeldOutput", 9),
        ("WireStickInput", 10), ("WireStickOutput", 11),
    ]),
    ("IntIoSignal", [("GroupInput", 0), ("GroupOutput", 1), ("AnalogInput", 2), ("AnalogOutput", 3)]),
]  # fmt: skip


@pytest.mark.parametrize(("cls_name", "members"), ENUMS, ids=[e[0] for e in ENUMS])
def test_enumeration_members(cls_name, members):
    cls = getattr(hmi, cls_name)
    for name, code in members:
        member = getattr(cls, name)
        assert isinstance(member, cls)
        assert member is getattr(cls, name)
        assert int(member) == code
        assert str(member) == name
        assert repr(member) == f"{cls_name}.{name}"
    first, second = getattr(cls, members[0][0]), getattr(cls, members[1][0])
    assert first == first and first != second
    with pytest.raises(TypeError):
        cls()


RECORDS = [
    ("PositionData", ["cartesian", "joint", "frame"]),
    ("CartesianData", [
        "x", "y", "z", "w", "p", "r", "e1", "e2", "e3", "flip", "lr", "ud", "fb", "turn4", "turn5", "turn6",
        "is_valid",
    ]),
    ("JointData", ["j1", "j2", "j3", "j4", "j5", "j6", "j7", "j8", "j9", "is_valid"]),
    ("FrameData", ["uf", "ut", "reserved"]),
    ("TimeData", ["year", "month", "day", "hour", "minute", "second"]),
    ("AlarmData", [
        "id", "number", "cause_id", "cause_cnt", "severity", "time", "msg", "cause_msg", "severity_msg",
    ]),
    ("ProgramStatus", ["name", "line_number", "state", "parent_name"]),
]  # fmt: skip


@pytest.mark.parametrize(("cls_name", "props"), RECORDS, ids=[r[0] for r in RECORDS])
def test_record_classes_have_no_constructor_and_their_properties(cls_name, props):
    cls = getattr(hmi, cls_name)
    with pytest.raises(TypeError):
        cls()
    declared = [name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"]
    assert declared[: len(props)] == props


def test_position_frame_is_not_the_rmi_frame():
    from kelvane._kelvane_core import rmi

    assert hmi.FrameData is not getattr(rmi, "FrameData", None)

"""Stream Motion packet classes as Python sees them: constructors, setters, texts and refusals."""

import pytest

from kelvane._kelvane_core import JointFormat, JointTemplate, JointType, stmo

PACKET_BLOCK = ["PoseData", "MotionCommandPacket", "IoType", "StatusBitfield", "RobotStatusPacket",
                "CommandPositionResponsePacket"]
IO_TYPES = [("None", 0), ("DI", 1), ("DO", 2), ("RI", 8), ("RO", 9), ("SI", 11), ("SO", 12), ("WI", 16),
            ("WO", 17), ("UI", 20), ("UO", 21), ("WSI", 26), ("WSO", 27), ("F", 35), ("M", 36)]


def test_packet_block_is_registered_first_and_in_order():
    assert stmo.__all__[:len(PACKET_BLOCK)] == PACKET_BLOCK


@pytest.mark.parametrize("name", PACKET_BLOCK[1:])
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError):
        getattr(stmo, name)()


def test_pose_data_defaults_text_and_array():
    p = stmo.PoseData(1, 2, 3, 4, 5, 6)
    assert (p.e1, p.e2, p.e3) == (0.0, 0.0, 0.0)
    assert str(p) == "PoseData { x: 1, y: 2, z: 3, w: 4, p: 5, r: 6, e1: 0, e2: 0, e3: 0 }"
    assert p.to_array() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 0.0]
    assert stmo.PoseData(0.5, 0, 0, 0, 0, 0, e3=-2).to_array()[8] == -2.0
    assert stmo.PoseData.__text_signature__ == "(x, y, z, w, p, r, e1=0.0, e2=0.0, e3=0.0)"
    assert repr(p).startswith("<builtins.PoseData object at ")


def test_pose_data_stores_32_bit_floats_and_refuses_non_numbers():
    p = stmo.PoseData(1, 2, 3, 4, 5, 6)
    p.x = 0.1
    assert p.x == 0.10000000149011612
    with pytest.raises(TypeError) as e:
        p.y = "1"
    assert e.value.__notes__ == ["while processing 'y'"]
    assert p.y == 2.0
    with pytest.raises(AttributeError, match="property has no deleter"):
        del p.z
    with pytest.raises(TypeError) as e:
        stmo.PoseData(1, 2, "3", 4, 5, 6)
    assert e.value.__notes__ == ["while processing 'z'"]
    with pytest.raises(TypeError):
        stmo.PoseData(1, 2, 3, 4, 5)


def test_command_from_pose_text():
    c = stmo.MotionCommandPacket.from_pose(stmo.PoseData(1, 2, 3, 4, 5, 6))
    assert str(c) == ("MotionCommandPacketDouble { seq: 0, last_command: false, read_io_type: None, "
                      "read_io_index: 0, read_io_mask: 0, joint_format: false, write_io_type: None, "
                      "write_io_index: 0, write_io_mask: 0, write_io_value: 0, "
                      "joints: [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 0.0] }")
    with pytest.raises(TypeError, match="'list' object is not an instance of 'PoseData'") as e:
        stmo.MotionCommandPacket.from_pose([1, 2, 3, 4, 5, 6])
    assert e.value.__notes__ == ["while processing 'pose'"]


def test_command_setters_change_the_text_and_refuse_bad_arguments_whole():
    c = stmo.MotionCommandPacket.from_pose(stmo.PoseData(0, 0, 0, 0, 0, 0))
    c.set_read_io(stmo.IoType.DI, 3, 0xFFFF)
    c.set_write_io(io_type=stmo.IoType.WSO, index=1, mask=2, value=65535)
    c.set_last_command(True)
    text = str(c)
    assert "last_command: true, read_io_type: DI, read_io_index: 3, read_io_mask: 65535" in text
    assert "write_io_type: WSO, write_io_index: 1, write_io_mask: 2, write_io_value: 65535" in text
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted") as e:
        c.set_read_io(stmo.IoType.RO, 70000, 0)
    assert e.value.__notes__ == ["while processing 'index'"]
    with pytest.raises(OverflowError):
        c.set_write_io(stmo.IoType.RO, 0, 0, -1)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'IoType'") as e:
        c.set_read_io(1, 0, 0)
    assert e.value.__notes__ == ["while processing 'io_type'"]
    with pytest.raises(TypeError) as e:
        c.set_last_command(1)
    assert e.value.__notes__ == ["while processing 'last'"]
    assert str(c) == text


@pytest.mark.parametrize("fmt, values, expected", [
    ("FanucDeg", [10, 20, 30, 40, 50, 60], [10, 20, 30, 40, 50, 60, 0, 0, 0]),
    ("AbsDeg", [10, 20, 30, 40, 50, 60], [10, 20, 10, 40, 50, 60, 0, 0, 0]),
    ("FanucDeg", (1, 2, 3, 4, 5, 6, 7), [1, 2, 3, 4, 5, 6, 0, 0, 0]),
])
def test_try_from_joints(fmt, values, expected):
    c = stmo.MotionCommandPacket.try_from_joints(getattr(JointFormat, fmt), JointTemplate.SIX, values)
    joints = "[" + ", ".join(f"{float(v)}" for v in expected) + "]"
    assert str(c).endswith(f"joint_format: true, write_io_type: None, write_io_index: 0, write_io_mask: 0, "
                           f"write_io_value: 0, joints: {joints} }}")


@pytest.mark.parametrize("template, values, message", [
    (JointTemplate.SIX, [1, 2, 3, 4, 5], "StreamMotionError: Joint data len is too small: 5"),
    (JointTemplate([JointType.Rotary] * 3), [1, 2, 3, 4, 5, 6], "StreamMotionError: Invalid Joint Count: 3"),
    (JointTemplate([JointType.Rotary] * 10), [0] * 10, "StreamMotionError: Invalid Joint Count: 10"),
])
def test_try_from_joints_errors(template, values, message):
    with pytest.raises(Exception) as e:
        stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, template, values)
    assert type(e.value) is Exception
    assert str(e.value) == message


@pytest.mark.parametrize("joints, error", [
    ("123456", TypeError),
    ({1, 2, 3, 4, 5, 6}, TypeError),
    ((x for x in range(6)), TypeError),
    ([1, 2, "x", 4, 5, 6], TypeError),
])
def test_try_from_joints_refuses_what_is_not_a_sequence_of_numbers(joints, error):
    with pytest.raises(error) as e:
        stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, joints)
    assert e.value.__notes__ == ["while processing 'joints'"]


def test_try_from_joints_checks_arguments_in_order():
    with pytest.raises(TypeError) as e:
        stmo.MotionCommandPacket.try_from_joints(3, 4, "x")
    assert e.value.__notes__ == ["while processing 'format'"]
    with pytest.raises(TypeError) as e:
        stmo.MotionCommandPacket.try_from_joints(JointFormat.AbsDeg, None, "x")
    assert e.value.__notes__ == ["while processing 'template'"]


@pytest.mark.parametrize("name, code", IO_TYPES)
def test_io_type_members(name, code):
    member = getattr(stmo.IoType, name)
    assert int(member) == code
    assert repr(member) == f"IoType.{name}"
    assert str(member) == name
    assert getattr(stmo.IoType, name) is member


def test_command_is_a_copy_of_its_pose():
    p = stmo.PoseData(1, 2, 3, 4, 5, 6)
    c = stmo.MotionCommandPacket.from_pose(p)
    p.x = 100
    assert "joints: [1.0, " in str(c)

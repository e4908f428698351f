"""What Stream Motion set-points carry to the controller: the hold set-point repeats the last
command in the form it was given, and values that are not numbers never leave the process."""

from __future__ import annotations

import math
import struct

import pytest

from kelvane._kelvane_core import JointFormat, JointTemplate, stmo
from tests.fakes.stmo import FakeController


def f32(x: float) -> float:
    return struct.unpack(">f", struct.pack(">f", x))[0]


POSE = (500.0, 10.0, 300.0, 180.0, 0.0, 0.0)
JOINTS = [15.0, 25.0, 35.0, 45.0, 55.0, 65.0]


def pose_command():
    return stmo.MotionCommandPacket.from_pose(stmo.PoseData(*POSE))


def joint_command():
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, JOINTS)


# version: what the controller reports; make: the command; wire: packet type, joint format and
# the nine values each hold set-point must repeat.
HOLD_CASES = [
    pytest.param(3, pose_command, 1, 0, [f32(v) for v in POSE] + [0.0] * 3, id="pose, version 3"),
    pytest.param(1, pose_command, 1, 0, [f32(v) for v in POSE] + [0.0] * 3, id="pose, version 1"),
    pytest.param(3, joint_command, 5, 1, JOINTS + [0.0] * 3, id="joints, version 3"),
    pytest.param(1, joint_command, 1, 1, JOINTS + [0.0] * 3, id="joints, version 1"),
]


@pytest.mark.parametrize("version, make, packet_type, joint_format, position", HOLD_CASES)
def test_hold_set_point_repeats_the_last_command_in_its_own_form(version, make, packet_type, joint_format,
                                                                 position):
    fake = FakeController(version=version, status_bits=0x07)  # ready, command received
    try:
        d = stmo.StreamMotionDriver(fake.host, 10)
        d.connect()
        d.start()
        d.command_motion([make()]).wait_timeout(10.0)
        got = fake.wait_for(lambda r: len([x for x in r if x["type"] in (1, 5)]) >= 4)
        d.disconnect()
    finally:
        fake.close()
    commands = [x for x in got if x["type"] in (1, 5)]
    assert len(commands) >= 4
    # The command itself, then hold set-points: all the same form and values.
    for c in commands[:4]:
        assert (c["type"], c["joint_format"]) == (packet_type, joint_format)
        assert c["position"] == position


def nan_at(i):
    values = list(JOINTS)
    values[i] = math.nan
    return values


BAD_SETPOINTS = [
    pytest.param(lambda: stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX,
                                                                  nan_at(0)), "J1", id="joints: NaN J1"),
    pytest.param(lambda: stmo.MotionCommandPacket.try_from_joints(JointFormat.AbsDeg, JointTemplate.SIX,
                                                                  [0, 0, 0, 0, math.inf, 0]), "J5",
                 id="joints: inf J5"),
    pytest.param(lambda: stmo.MotionCommandPacket.try_from_joints(JointFormat.AbsRad, JointTemplate.SIX,
                                                                  [0, 0, 0, 0, 0, -math.inf]), "J6",
                 id="joints: -inf J6, radians"),
    pytest.param(lambda: stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucRad, JointTemplate.SIX,
                                                                  [0, 1e307, 0, 0, 0, 0]), "J2",
                 id="joints: finite radians beyond range in degrees"),
    pytest.param(lambda: stmo.MotionCommandPacket.try_from_joints(JointFormat.AbsDeg, JointTemplate.SIX,
                                                                  [0, math.nan, 0, 0, 0, 0]), "J2",
                 id="joints: NaN J2 also spoils the relative J3"),
    pytest.param(lambda: stmo.MotionCommandPacket.from_pose(stmo.PoseData(math.nan, 0, 0, 0, 0, 0)), "x",
                 id="pose: NaN x"),
    pytest.param(lambda: stmo.MotionCommandPacket.from_pose(stmo.PoseData(0, 0, 0, 0, math.inf, 0)), "p",
                 id="pose: inf p"),
    pytest.param(lambda: stmo.MotionCommandPacket.from_pose(stmo.PoseData(0, 0, 0, 0, 0, 0, e3=-math.inf)), "e3",
                 id="pose: -inf e3"),
    pytest.param(lambda: stmo.MotionCommandPacket.from_pose(stmo.PoseData(0, 0, 1e39, 0, 0, 0)), "z",
                 id="pose: beyond single precision"),
    # Joints may go out in single precision (an older controller): beyond its range they would
    # arrive as infinities.
    pytest.param(lambda: stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX,
                                                                  [0, 0, 0, 1e39, 0, 0]), "J4",
                 id="joints: beyond single precision"),
    pytest.param(lambda: stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX,
                                                                  [-1e39, 0, 0, 0, 0, 0]), "J1",
                 id="joints: beyond single precision, negative"),
    pytest.param(lambda: stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucRad, JointTemplate.SIX,
                                                                  [0, 1e37, 0, 0, 0, 0]), "J2",
                 id="joints: radians beyond single precision in degrees"),
]


@pytest.mark.parametrize("version", [1, 3])
@pytest.mark.parametrize("make, name", BAD_SETPOINTS)
def test_non_finite_set_points_are_refused_and_nothing_is_sent(make, name, version):
    fake = FakeController(version=version, status_bits=0x07)
    try:
        d = stmo.StreamMotionDriver(fake.host, 10)
        d.connect()
        d.start()
        with pytest.raises(ValueError, match=f"^{name} is not a finite number$"):
            d.command_motion([make()])
        # A good command afterwards goes out, and is the only command the controller ever saw.
        d.command_motion([joint_command()]).wait_timeout(10.0)
        got = fake.wait_for(lambda r: any(x["type"] in (1, 5) for x in r))
        d.disconnect()
    finally:
        fake.close()
    for c in (x for x in got if x["type"] in (1, 5)):
        assert all(math.isfinite(v) for v in c["position"])
        assert c["position"][:6] == JOINTS


def test_finite_set_points_are_still_built():
    c = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [1e30, -1e30, 0, 0, 0, 0])
    assert "joints: [1e30, -1e30," in str(c)
    biggest = f32(3.4028234663852886e38)  # the largest single-precision value
    stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [biggest, -biggest, 0, 0, 0, 0])
    # Values after the template's joints are dropped, so they are not looked at.
    stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, JOINTS + [math.nan])


def test_nothing_with_the_last_flag_clear_follows_the_last_set_point():
    fake = FakeController(version=3, status_bits=0x07)  # ready, command received: holds are drawn
    try:
        d = stmo.StreamMotionDriver(fake.host, 10)
        d.connect()
        d.start()
        last = joint_command()
        last.set_last_command(True)
        d.command_motion([joint_command(), last]).wait_timeout(10.0)
        got = fake.wait_for(lambda r: len([x for x in r if x["type"] in (1, 5)]) >= 5)
        d.stop()
        d.disconnect()
    finally:
        fake.close()
    flags = [x["last"] for x in got if x["type"] in (1, 5)]
    # The set-point, the one flagged last, then holds that keep the flag.
    assert flags[0] == 0 and flags[1:] == [1] * (len(flags) - 1)

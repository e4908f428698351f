"""RMI instruction classes as Python sees them: the 16 request classes with their constructors,
attributes, conversions and texts, the envelope methods, and the Instruction union. Cartesian
targets can only come from a controller's reply, so a fake controller hands out two poses once."""

from __future__ import annotations

import json
import math

import pytest

from fakes.harness import crlf
from fakes.rmi import RmiFake
from kelvane._kelvane_core import JointFormat, JointTemplate, rmi

OnOff, SpeedType, TermType = rmi.OnOff, rmi.SpeedType, rmi.TermType
RANGE = "out of range integral type conversion attempted"

# Request kinds in variant order, and in descending byte order of their names (registration).
KINDS = ["FrcWaitDIN", "FrcSetUFrame", "FrcSetUTool", "FrcWaitTime", "FrcSetPayLoad", "FrcCall", "FrcLinearMotion",
         "FrcLinearRelative", "FrcLinearRelativeJRep", "FrcJointMotion", "FrcJointRelative", "FrcCircularMotion",
         "FrcCircularRelative", "FrcJointMotionJRep", "FrcJointRelativeJRep", "FrcLinearMotionJRep"]
BY_NAME = sorted(KINDS, reverse=True)
CARTESIAN = ["FrcLinearMotion", "FrcLinearRelative", "FrcJointMotion", "FrcJointRelative"]
CIRCULAR = ["FrcCircularMotion", "FrcCircularRelative"]
JREP = ["FrcLinearRelativeJRep", "FrcJointMotionJRep", "FrcJointRelativeJRep", "FrcLinearMotionJRep"]
MOTION_ARGS = "speed_type, speed, term_type, term_value"

SIGNATURES = {
    "FrcWaitDIN": "(port_number, port_value)",
    "FrcSetUFrame": "(frame_number)",
    "FrcSetUTool": "(tool_number)",
    "FrcWaitTime": "(time)",
    "FrcSetPayLoad": "(schedule_number)",
    "FrcCall": "(program_name)",
    **{k: f"(configuration, position, {MOTION_ARGS})" for k in CARTESIAN},
    **{k: f"(configuration, position, via_configuration, via_position, {MOTION_ARGS})" for k in CIRCULAR},
    **{k: f"(joint_angles, {MOTION_ARGS})" for k in JREP},
}

SPEED = ["speed_type", "speed", "term_type", "term_value", "accel_override", "lcb"]
ATTRIBUTES = {
    "FrcWaitDIN": ["port_number", "port_value"],
    "FrcSetUFrame": ["frame_number"],
    "FrcSetUTool": ["tool_number"],
    "FrcWaitTime": ["time"],
    "FrcSetPayLoad": ["schedule_number"],
    "FrcCall": ["program_name"],
    "FrcLinearMotion": ["configuration", "position", *SPEED, "coord", "alim", "alim_reg", "no_blend"],
    "FrcLinearRelative": ["configuration", "position", *SPEED, "alim", "alim_reg", "no_blend", "wrist_joint", "mrot"],
    "FrcJointMotion": ["configuration", "position", *SPEED, "no_blend"],
    "FrcJointRelative": ["configuration", "position", *SPEED, "no_blend"],
    **{k: ["configuration", "position", "via_configuration", "via_position", *SPEED, "no_blend", "wrist_joint",
           "mrot"] for k in CIRCULAR},
    "FrcLinearRelativeJRep": ["joint_angles", *SPEED, "alim", "alim_reg", "no_blend", "wrist_joint", "mrot"],
    "FrcJointMotionJRep": ["joint_angles", *SPEED, "no_blend"],
    "FrcJointRelativeJRep": ["joint_angles", *SPEED, "no_blend"],
    "FrcLinearMotionJRep": ["joint_angles", *SPEED, "coord", "alim", "alim_reg", "no_blend"],
}

CONFIGURATION = ('{"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":-1,"Turn5":0,'
                 '"Turn6":1}')
POSITION = '{"X":400,"Y":0.1,"Z":300,"W":180,"P":0,"R":-90,"Ext1":0,"Ext2":0,"Ext3":0}'
VIA_CONFIGURATION = CONFIGURATION.replace('"UToolNumber":1', '"UToolNumber":7')
VIA_POSITION = POSITION.replace('"X":400', '"X":-5')


@pytest.fixture(scope="module")
def poses():
    """(configuration, position, via configuration, via position) read from two position registers."""
    fake = RmiFake()
    try:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
        driver.connect()
        replies = []
        for number, (conf, pos) in ((1, (CONFIGURATION, POSITION)), (2, (VIA_CONFIGURATION, VIA_POSITION))):
            fake.data.expect_line(lambda line: True).reply(crlf(
                f'{{"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":{number},'
                f'"Configuration":{conf},"Position":{pos}}}'))
            replies.append(driver.send(rmi.FrcReadPositionRegister(number)).wait())
        fake.data.expect_line(b'{"Communication":"FRC_Disconnect"}')
        driver.disconnect()
        fake.check()
    finally:
        fake.stop()
    return replies[0].config, replies[0].position, replies[1].config, replies[1].position


def joints(*values):
    values = values or (0.0,) * 6
    return rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, *values)


def build(kind, poses, speed=100, term_value=0):
    """A request of `kind` built through its constructor with plain arguments."""
    conf, pos, via_conf, via_pos = poses
    motion = (SpeedType.MMSec, speed, TermType.FINE, term_value)
    simple = {"FrcWaitDIN": (12, OnOff.ON), "FrcSetUFrame": (1,), "FrcSetUTool": (2,), "FrcWaitTime": (0.5,),
              "FrcSetPayLoad": (3,), "FrcCall": ("MAIN",)}
    if kind in simple:
        return getattr(rmi, kind)(*simple[kind])
    if kind in CIRCULAR:
        return getattr(rmi, kind)(conf, pos, via_conf, via_pos, *motion)
    if kind in JREP:
        return getattr(rmi, kind)(joints(1, 2, 3, 4, 5, 6), *motion)
    return getattr(rmi, kind)(conf, pos, *motion)


def keys(record):
    return list(json.loads(str(record)))


def properties(cls):
    return [name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"]


def check_raises(call, exc, message, note):
    """`call()` raises `exc` with `message` (when given) and the note naming `note`, or no note."""
    with pytest.raises(exc) as err:
        call()
    if message is not None:
        assert str(err.value) == message
    assert getattr(err.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def _assign(obj, name, value):
    setattr(obj, name, value)


# ---- registration and class shape ----

def test_rmi_publishes_each_request_followed_by_its_reply_then_the_unions():
    expected = [n for kind in BY_NAME for n in (kind, kind + "Response")] + ["Instruction", "InstructionResponse"]
    assert BY_NAME[0] == "FrcWaitTime" and BY_NAME[-1] == "FrcCall"
    start = rmi.__all__.index("FrcWaitTime")
    assert rmi.__all__[start:start + len(expected)] == expected
    assert rmi.__all__[start - 1] == "CommunicationResponse"
    assert rmi.__all__[start + len(expected)] == "OnOff"
    for name in expected:
        assert getattr(rmi, name).__name__ == name


@pytest.mark.parametrize("kind", KINDS)
def test_class_shape_of_each_pair(kind):
    request, reply = getattr(rmi, kind), getattr(rmi, kind + "Response")
    for cls in (request, reply):
        assert cls.__module__ == "builtins"
        assert cls.__doc__ is None
        assert cls.__name__ == cls.__qualname__
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert request.__text_signature__ == SIGNATURES[kind]
    assert reply.__text_signature__ is None
    with pytest.raises(TypeError):
        reply()
    assert request.counterpart_typeinfo() is reply
    assert reply.counterpart_typeinfo() is request
    assert properties(request) == ATTRIBUTES[kind]
    assert properties(reply) == ["error_id", "sequence_id"]
    assert request.into_send_packet.__text_signature__ == "($self)"
    assert request.from_send_packet.__text_signature__ == "(packet)"
    assert request.counterpart_typeinfo.__text_signature__ == "()"
    assert reply.from_response_packet.__text_signature__ == "(packet)"
    assert reply.into_response_packet.__text_signature__ == "($self)"
    assert not hasattr(request, "sequence_id") and not hasattr(request, "into_response_packet")


def test_unreached_members_have_no_attribute():
    for kind in ("FrcLinearMotion", "FrcLinearMotionJRep", "FrcJointMotion", "FrcJointRelative",
                 "FrcJointMotionJRep", "FrcJointRelativeJRep"):
        cls = getattr(rmi, kind)
        assert not hasattr(cls, "mrot") and not hasattr(cls, "offset_registers")
    assert not hasattr(rmi.FrcLinearMotion, "wrist_joint")
    assert not hasattr(rmi.FrcJointMotion, "alim") and not hasattr(rmi.FrcCircularMotion, "coord")


# ---- construction and conversion ----

def test_keywords_in_any_order_equal_positions(poses):
    a = rmi.FrcWaitDIN(port_value=OnOff.ON, port_number=3)
    assert (a.port_number, a.port_value) == (3, OnOff.ON)
    conf, pos, via_conf, via_pos = poses
    b = rmi.FrcCircularMotion(term_value=5, term_type=TermType.CNT, speed=9, speed_type=SpeedType.TimeSec,
                              via_position=via_pos, via_configuration=via_conf, position=pos, configuration=conf)
    assert str(b) == str(rmi.FrcCircularMotion(conf, pos, via_conf, via_pos, SpeedType.TimeSec, 9, TermType.CNT, 5))


BINDING_ERRORS = [
    (lambda: rmi.FrcWaitDIN(1), "FrcWaitDIN.__new__() missing 1 required positional argument: 'port_value'"),
    (lambda: rmi.FrcCall(), "FrcCall.__new__() missing 1 required positional argument: 'program_name'"),
    (lambda: rmi.FrcSetUTool(1, 2), "FrcSetUTool.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: rmi.FrcWaitTime(time=1, seconds=2), "FrcWaitTime.__new__() got an unexpected keyword argument 'seconds'"),
    (lambda: rmi.FrcJointMotionJRep(joints(), SpeedType.MMSec, 1, TermType.FINE),
     "FrcJointMotionJRep.__new__() missing 1 required positional argument: 'term_value'"),
    (lambda: rmi.FrcLinearMotionJRep(joints(), SpeedType.MMSec, 1, TermType.FINE, 0, no_blend=True),
     "FrcLinearMotionJRep.__new__() got an unexpected keyword argument 'no_blend'"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS)
def test_binding_errors_have_no_note(call, message):
    check_raises(call, TypeError, message, None)


def jrep(kind, **changes):
    args = {"joint_angles": joints(), "speed_type": SpeedType.MMSec, "speed": 1, "term_type": TermType.FINE,
            "term_value": 1, **changes}
    return lambda: getattr(rmi, kind)(**args)


CONVERSION_ERRORS = [
    (lambda: rmi.FrcSetUTool(256), OverflowError, RANGE, "tool_number"),
    (lambda: rmi.FrcSetUTool(-1), OverflowError, RANGE, "tool_number"),
    (lambda: rmi.FrcSetUTool(1.0), TypeError, None, "tool_number"),
    (lambda: rmi.FrcSetUFrame(2**70), OverflowError, None, "frame_number"),
    (lambda: rmi.FrcSetPayLoad("1"), TypeError, None, "schedule_number"),
    (lambda: rmi.FrcWaitDIN(4294967296, OnOff.OFF), OverflowError, RANGE, "port_number"),
    (lambda: rmi.FrcWaitDIN(1, 1), TypeError, "'int' object is not an instance of 'OnOff'", "port_value"),
    (lambda: rmi.FrcWaitDIN(1, None), TypeError, "'None' is not an instance of 'OnOff'", "port_value"),
    (lambda: rmi.FrcWaitDIN(1, "ON"), TypeError, "'str' object is not an instance of 'OnOff'", "port_value"),
    # Arguments are converted in signature order: the first failure is raised.
    (lambda: rmi.FrcWaitDIN(-1, 1), OverflowError, RANGE, "port_number"),
    (lambda: rmi.FrcWaitTime("0.1"), TypeError, None, "time"),
    (lambda: rmi.FrcCall(None), TypeError, "'None' is not an instance of 'str'", "program_name"),
    (lambda: rmi.FrcCall(b"MAIN"), TypeError, "'bytes' object is not an instance of 'str'", "program_name"),
    (lambda: rmi.FrcCall("\ud800"), UnicodeEncodeError, None, "program_name"),
    (jrep("FrcLinearRelativeJRep", speed=70000), OverflowError, RANGE, "speed"),
    (jrep("FrcJointMotionJRep", speed=4294967296), OverflowError, RANGE, "speed"),
    (jrep("FrcJointMotionJRep", speed=-1), OverflowError, RANGE, "speed"),
    (jrep("FrcJointMotionJRep", speed=1.5), TypeError, None, "speed"),
    (jrep("FrcJointRelativeJRep", term_value=256), OverflowError, RANGE, "term_value"),
    (jrep("FrcLinearRelativeJRep", term_value=256), OverflowError, RANGE, "term_value"),
    (jrep("FrcLinearMotionJRep", joint_angles=[0.0] * 9), TypeError,
     "'list' object is not an instance of 'JointAngles'", "joint_angles"),
    (jrep("FrcLinearMotionJRep", speed_type="mmSec"), TypeError, "'str' object is not an instance of 'SpeedType'",
     "speed_type"),
    (jrep("FrcLinearMotionJRep", term_type=SpeedType.MMSec), TypeError,
     "'SpeedType' object is not an instance of 'TermType'", "term_type"),
    (jrep("FrcLinearMotionJRep", joint_angles=None, speed=-1), TypeError, "'None' is not an instance of 'JointAngles'",
     "joint_angles"),
    (lambda: rmi.FrcLinearMotion(None, None, SpeedType.MMSec, 1, TermType.FINE, 0), TypeError,
     "'None' is not an instance of 'Configuration'", "configuration"),
]


@pytest.mark.parametrize("call,exc,message,note", CONVERSION_ERRORS)
def test_conversion_errors_keep_their_text_and_name_the_argument(call, exc, message, note):
    check_raises(call, exc, message, note)


def test_cartesian_arguments_are_checked_by_class(poses):
    conf, pos, via_conf, via_pos = poses
    check_raises(lambda: rmi.FrcLinearMotion(conf, conf, SpeedType.MMSec, 1, TermType.FINE, 0), TypeError,
                 "'Configuration' object is not an instance of 'Position'", "position")
    check_raises(lambda: rmi.FrcCircularRelative(conf, pos, via_pos, via_pos, SpeedType.MMSec, 1, TermType.FINE, 0),
                 TypeError, "'Position' object is not an instance of 'Configuration'", "via_configuration")
    check_raises(lambda: rmi.FrcJointRelative(conf, pos, SpeedType.MMSec, 4294967296, TermType.FINE, 0),
                 OverflowError, RANGE, "speed")


SETTER_ERRORS = [
    ("FrcSetUFrame", "frame_number", 300, OverflowError, RANGE, "frame_number"),
    ("FrcWaitDIN", "port_value", True, TypeError, "'bool' object is not an instance of 'OnOff'", "port_value"),
    ("FrcCall", "program_name", 1, TypeError, "'int' object is not an instance of 'str'", "program_name"),
    ("FrcLinearMotion", "accel_override", 256, OverflowError, RANGE, "accel_override"),
    ("FrcLinearMotion", "accel_override", -1, OverflowError, RANGE, "accel_override"),
    ("FrcLinearMotion", "no_blend", 1, TypeError, "'int' object is not an instance of 'bool'", "on"),
    ("FrcLinearMotion", "no_blend", None, TypeError, "'None' is not an instance of 'bool'", "on"),
    ("FrcLinearRelative", "wrist_joint", "ON", TypeError, "'str' object is not an instance of 'bool'", "on"),
    ("FrcCircularMotion", "mrot", OnOff.ON, TypeError, "'OnOff' object is not an instance of 'bool'", "on"),
    ("FrcLinearMotion", "coord", True, TypeError, "'bool' object is not an instance of 'OnOff'", "coord"),
    ("FrcLinearMotion", "alim", 2**31, OverflowError, RANGE, "alim"),
    ("FrcLinearMotion", "alim_reg", 65536, OverflowError, RANGE, "alim_reg"),
    ("FrcLinearMotion", "lcb", 1, TypeError, "'int' object is not an instance of 'LocalConditionBlock'", "lcb"),
    ("FrcLinearMotion", "lcb", rmi.LocalConditionBlock, TypeError, None, "lcb"),
    ("FrcLinearMotion", "position", None, TypeError, "'None' is not an instance of 'Position'", "position"),
    ("FrcCircularMotion", "via_position", None, TypeError, "'None' is not an instance of 'Position'", "via_position"),
    ("FrcJointMotionJRep", "joint_angles", None, TypeError, "'None' is not an instance of 'JointAngles'",
     "joint_angles"),
    ("FrcJointMotionJRep", "speed_type", None, TypeError, "'None' is not an instance of 'SpeedType'", "speed_type"),
    ("FrcLinearRelativeJRep", "speed", 65536, OverflowError, RANGE, "speed"),
    ("FrcLinearRelativeJRep", "term_value", 256, OverflowError, RANGE, "term_value"),
]


@pytest.mark.parametrize("kind,attr,value,exc,message,note", SETTER_ERRORS)
def test_a_refused_attribute_write_keeps_the_old_value(poses, kind, attr, value, exc, message, note):
    record = build(kind, poses)
    before = str(record)
    check_raises(lambda: setattr(record, attr, value), exc, message, note)
    assert str(record) == before


@pytest.mark.parametrize("kind", KINDS)
def test_attributes_cannot_be_deleted(poses, kind):
    record = build(kind, poses)
    before = str(record)
    for attr in ATTRIBUTES[kind]:
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(record, attr)
    assert str(record) == before


# ---- program and frame instructions ----

def test_program_and_frame_values_within_their_widths():
    assert rmi.FrcSetUTool(255).tool_number == 255
    din = rmi.FrcWaitDIN(4294967295, OnOff.OFF)
    assert din.port_number == 4294967295 and din.port_value is OnOff.OFF
    assert '"PortNumber": 4294967295' in str(din)
    din.port_value = OnOff.ON
    assert din.port_value is OnOff.ON
    frame = rmi.FrcSetUFrame(True)
    assert frame.frame_number == 1
    frame.frame_number = 0
    assert frame.frame_number == 0
    call = rmi.FrcCall("")
    assert call.program_name == "" and json.loads(str(call))["ProgramName"] == ""
    call.program_name = "Prög\t\"1\"\\"
    assert call.program_name == "Prög\t\"1\"\\"
    assert str(call).endswith('"ProgramName": "Prög\\t\\"1\\"\\\\"\n}')
    assert rmi.FrcSetPayLoad(schedule_number=9).schedule_number == 9


def test_exact_texts_of_program_and_frame_instructions():
    assert str(rmi.FrcWaitDIN(12, OnOff.ON)) == (
        '{\n  "Instruction": "FRC_WaitDIN",\n  "SequenceID": null,\n  "PortNumber": 12,\n  "PortValue": "ON"\n}')
    assert str(rmi.FrcWaitTime(0.1)) == (
        '{\n  "Instruction": "FRC_WaitTime",\n  "SequenceID": null,\n  "Time": 0.1\n}')
    assert str(rmi.FrcSetUTool(3)) == (
        '{\n  "Instruction": "FRC_SetUTool",\n  "SequenceID": null,\n  "ToolNumber": 3\n}')


@pytest.mark.parametrize("given,read,text", [
    (0.1, 0.10000000149011612, "0.1"),
    (2, 2.0, "2.0"),
    (1e13, 9999999827968.0, "1e+13"),
    (1e-6, 9.999999974752427e-07, "0.000001"),
    (1e39, math.inf, "null"),
    (-math.inf, -math.inf, "null"),
])
def test_time_is_a_32_bit_float(given, read, text):
    wait = rmi.FrcWaitTime(given)
    assert wait.time == read and type(wait.time) is float
    assert str(wait).endswith(f'  "Time": {text}\n}}')


def test_time_nan_is_null():
    wait = rmi.FrcWaitTime(math.nan)
    assert math.isnan(wait.time)
    assert str(wait).endswith('  "Time": null\n}')


# ---- motion instructions ----

def test_a_fresh_cartesian_motion_writes_its_required_members_only(poses):
    r = rmi.FrcLinearMotion(poses[0], poses[1], SpeedType.MMSec, 100, TermType.FINE, 0)
    obj = json.loads(str(r))
    assert list(obj) == ["Instruction", "SequenceID", "Configuration", "Position", "SpeedType", "Speed", "TermType",
                         "TermValue"]
    assert (obj["Instruction"], obj["SequenceID"], obj["SpeedType"], obj["Speed"], obj["TermType"],
            obj["TermValue"]) == ("FRC_LinearMotion", None, "mmSec", 100, "FINE", 0)
    assert obj["Configuration"] == json.loads(CONFIGURATION)
    assert list(obj["Position"]) == ["X", "Y", "Z", "W", "P", "R", "Ext1", "Ext2", "Ext3"]
    assert '    "Y": 0.1,\n' in str(r)
    assert [r.accel_override, r.lcb, r.coord, r.alim, r.alim_reg] == [None] * 5
    assert r.no_blend is False


@pytest.mark.parametrize("kind", KINDS[6:])
def test_every_motion_writes_its_target_then_the_speed_members(poses, kind):
    target = {"FrcCircularMotion": ["Configuration", "Position", "ViaConfiguration", "ViaPosition"],
              "FrcCircularRelative": ["Configuration", "Position", "ViaConfiguration", "ViaPosition"]}.get(
        kind, ["JointAngle"] if kind in JREP else ["Configuration", "Position"])
    record = build(kind, poses)
    assert keys(record) == ["Instruction", "SequenceID", *target, "SpeedType", "Speed", "TermType", "TermValue"]
    if kind in JREP:
        assert list(json.loads(str(record))["JointAngle"]) == [f"J{i}" for i in range(1, 10)]


def test_options_come_and_go_with_their_values(poses):
    r = build("FrcLinearMotion", poses)
    tail = ["SpeedType", "Speed", "TermType", "TermValue"]
    r.no_blend = True
    assert keys(r)[-5:] == [*tail, "NoBlend"] and json.loads(str(r))["NoBlend"] == "ON"
    r.no_blend = False
    assert "NoBlend" not in keys(r) and r.no_blend is False
    r.coord = OnOff.OFF
    assert json.loads(str(r))["Coord"] == "OFF" and r.coord is OnOff.OFF
    r.coord = None
    assert "Coord" not in keys(r) and r.coord is None
    r.accel_override = 50
    r.alim = -1
    r.alim_reg = 65535
    r.no_blend = True
    r.coord = OnOff.ON
    assert keys(r)[-9:] == [*tail, "ACC", "Coord", "ALIM", "ALIMREG", "NoBlend"]
    assert [json.loads(str(r))[k] for k in ("ACC", "Coord", "ALIM", "ALIMREG")] == [50, "ON", -1, 65535]
    r.accel_override = None
    r.alim = None
    r.alim_reg = None
    assert keys(r)[-6:] == [*tail, "Coord", "NoBlend"]
    r.accel_override = True
    assert r.accel_override == 1
    r.lcb = None
    assert r.lcb is None


def test_integer_members_take_their_whole_width(poses):
    r = build("FrcJointMotion", poses)
    r.speed = 4294967295
    assert r.speed == 4294967295
    for value in (0, 1, 100, 101, 255):
        r.term_value = value
        assert r.term_value == value and json.loads(str(r))["TermValue"] == value
    j = build("FrcLinearMotionJRep", poses)
    j.alim = -2**31
    assert j.alim == -2**31


def test_relative_and_circular_flags(poses):
    r = build("FrcLinearRelative", poses)
    r.mrot = True
    assert keys(r)[-1] == "MROT" and "WristJoint" not in keys(r)
    r.wrist_joint = True
    assert keys(r)[-2:] == ["WristJoint", "MROT"]
    r.no_blend = True
    assert keys(r)[-3:] == ["NoBlend", "WristJoint", "MROT"]
    assert (r.no_blend, r.wrist_joint, r.mrot) == (True, True, True)
    r.mrot = False
    assert keys(r)[-2:] == ["NoBlend", "WristJoint"]
    c = build("FrcCircularRelative", poses)
    c.wrist_joint = True
    assert keys(c)[-1] == "WristJoint" and json.loads(str(c))["WristJoint"] == "ON"
    j = build("FrcLinearRelativeJRep", poses)
    j.mrot = True
    j.wrist_joint = True
    assert keys(j)[-2:] == ["WristJoint", "MROT"]


def test_no_setting_writes_an_off_flag_or_an_unreached_member(poses):
    for kind in KINDS[6:]:
        record = build(kind, poses)
        for attr in ("no_blend", "wrist_joint", "mrot"):
            if hasattr(record, attr):
                setattr(record, attr, False)
        text = str(record)
        assert '"OFF"' not in text, kind
        for key in ("OffsetPRNumber", "VisionPRNumber", "ToolOffsetPRNumber", "LCBType", "WristJoint", "MROT"):
            assert key not in text, (kind, key)


def test_via_members_sit_between_the_target_and_the_speed(poses):
    conf, pos, via_conf, via_pos = poses
    c = rmi.FrcCircularMotion(conf, pos, via_conf, via_pos, SpeedType.InchMin, 5, TermType.CR, 7)
    obj = json.loads(str(c))
    assert obj["ViaConfiguration"]["UToolNumber"] == 7 and obj["Configuration"]["UToolNumber"] == 1
    assert obj["ViaPosition"]["X"] == -5.0 and obj["Position"]["X"] == 400.0
    c.via_configuration = conf
    assert json.loads(str(c))["ViaConfiguration"]["UToolNumber"] == 1


def test_records_hold_copies_of_their_member_records(poses):
    conf, pos, via_conf, via_pos = poses
    r = rmi.FrcLinearMotion(conf, pos, SpeedType.MMSec, 100, TermType.FINE, 0)
    assert r.position is not r.position and type(r.position) is rmi.Position
    assert r.configuration is not r.configuration and type(r.configuration) is rmi.Configuration
    r.position = via_pos
    assert json.loads(str(r))["Position"]["X"] == -5.0
    angles = joints(1, 2, 3, 4, 5, 6)
    j = rmi.FrcJointMotionJRep(angles, SpeedType.TimeSec, 500, TermType.CNT, 100)
    angles.j1 = 50.0
    assert j.joint_angles.j1 == 1.0
    out = j.joint_angles
    out.j1 = 99.0
    assert j.joint_angles.j1 == 1.0 and j.joint_angles is not j.joint_angles
    j.joint_angles = out
    assert j.joint_angles.j1 == 99.0 and json.loads(str(j))["JointAngle"]["J1"] == 99.0


def test_enumeration_attributes_hand_out_the_shared_members(poses):
    j = rmi.FrcJointMotionJRep(joints(), SpeedType.TimeSec, 500, TermType.CNT, 100)
    assert j.speed_type is SpeedType.TimeSec and j.term_type is TermType.CNT
    j.no_blend = True
    assert json.loads(str(j)) == {
        "Instruction": "FRC_JointMotionJRep", "SequenceID": None,
        "JointAngle": {f"J{i}": 0.0 for i in range(1, 10)}, "SpeedType": "Time", "Speed": 500, "TermType": "CNT",
        "TermValue": 100, "NoBlend": "ON"}
    for member, text in ((SpeedType.MMSec, "mmSec"), (SpeedType.InchMin, "InchMin"), (SpeedType.MilliSeconds, "mSec")):
        j.speed_type = member
        assert j.speed_type is member and json.loads(str(j))["SpeedType"] == text
    j.term_type = TermType.CR
    assert json.loads(str(j))["TermType"] == "CR"


@pytest.mark.parametrize("kind,given,held", [
    ("FrcLinearRelativeJRep", 0, 1),
    ("FrcLinearRelativeJRep", 1, 1),
    ("FrcLinearRelativeJRep", 100, 100),
    ("FrcLinearRelativeJRep", 101, 100),
    ("FrcLinearRelativeJRep", 250, 100),
    ("FrcLinearMotionJRep", 0, 0),
    ("FrcJointMotionJRep", 250, 250),
    ("FrcLinearRelative", 0, 0),
])
def test_only_the_relative_joint_linear_constructor_keeps_term_value_within_1_to_100(poses, kind, given, held):
    record = build(kind, poses, term_value=given)
    assert record.term_value == held
    record.term_value = 0
    assert record.term_value == 0


@pytest.mark.parametrize("kind", JREP)
def test_joint_representation_speeds(poses, kind):
    if kind == "FrcLinearRelativeJRep":
        assert build(kind, poses, speed=65535).speed == 65535
        with pytest.raises(OverflowError):
            build(kind, poses, speed=70000)
    else:
        assert build(kind, poses, speed=70000).speed == 70000
        assert build(kind, poses, speed=4294967295).speed == 4294967295


# ---- envelopes ----

@pytest.mark.parametrize("kind", KINDS)
def test_envelopes_round_trip_a_copy(poses, kind):
    request = build(kind, poses)
    envelope = request.into_send_packet()
    assert type(envelope) is rmi.SendPacket.Instruction
    assert type(envelope._0) is getattr(rmi.Instruction, kind)
    again = getattr(rmi, kind).from_send_packet(envelope)
    assert type(again) is getattr(rmi, kind) and again is not request
    assert str(again) == str(request)
    assert getattr(rmi, kind).from_send_packet(packet=envelope) is not again


def test_an_envelope_keeps_the_values_it_was_made_with():
    request = rmi.FrcCall("MAIN")
    envelope = request.into_send_packet()
    request.program_name = "OTHER"
    assert rmi.FrcCall.from_send_packet(envelope).program_name == "MAIN"
    built = rmi.SendPacket.Instruction(rmi.Instruction.FrcWaitTime(rmi.FrcWaitTime(2)))
    assert rmi.FrcWaitTime.from_send_packet(built).time == 2.0


ENVELOPE_ERRORS = [
    (lambda p: rmi.FrcSetUTool.from_send_packet(rmi.FrcSetUFrame(1).into_send_packet()), ValueError,
     "Packet type mismatch", None),
    (lambda p: rmi.FrcLinearMotion.from_send_packet(build("FrcLinearRelative", p).into_send_packet()), ValueError,
     "Packet type mismatch", None),
    # Same members, other kind.
    (lambda p: rmi.FrcJointRelativeJRep.from_send_packet(build("FrcJointMotionJRep", p).into_send_packet()),
     ValueError, "Packet type mismatch", None),
    (lambda p: rmi.FrcCircularRelative.from_send_packet(build("FrcCircularMotion", p).into_send_packet()),
     ValueError, "Packet type mismatch", None),
    (lambda p: rmi.FrcWaitDIN.from_send_packet(rmi.FrcReadDIN(1).into_send_packet()), ValueError,
     "Packet type mismatch", None),
    (lambda p: rmi.FrcCall.from_send_packet(rmi.FrcConnect().into_send_packet()), ValueError, "Packet type mismatch",
     None),
    (lambda p: rmi.FrcCall.from_send_packet(rmi.FrcCall("x")), TypeError,
     "'FrcCall' object is not an instance of 'SendPacket'", "packet"),
    (lambda p: rmi.FrcCall.from_send_packet(rmi.Instruction.FrcCall(rmi.FrcCall("x"))), TypeError,
     "'Instruction.FrcCall' object is not an instance of 'SendPacket'", "packet"),
    (lambda p: rmi.FrcCall.from_send_packet(None), TypeError, "'None' is not an instance of 'SendPacket'", "packet"),
    (lambda p: rmi.FrcCall.from_send_packet(), TypeError,
     "FrcCall.from_send_packet() missing 1 required positional argument: 'packet'", None),
]


@pytest.mark.parametrize("call,exc,message,note", ENVELOPE_ERRORS)
def test_envelope_method_errors(poses, call, exc, message, note):
    check_raises(lambda: call(poses), exc, message, note)


# ---- the Instruction union ----

def test_instruction_union_class_and_its_variant_classes():
    with pytest.raises(TypeError):
        rmi.Instruction()
    with pytest.raises(TypeError):
        rmi.Instruction(rmi.FrcCall("x"))
    assert rmi.Instruction.__doc__ is None
    assert [n for n in vars(rmi.Instruction) if n.startswith("Frc")] == KINDS
    for kind in KINDS:
        variant = getattr(rmi.Instruction, kind)
        assert variant is getattr(rmi.Instruction, kind)
        assert variant is not getattr(rmi, kind)
        assert variant.__name__ == kind
        assert variant.__qualname__ == f"Instruction.{kind}"
        assert variant.__text_signature__ == "(_0)"
        assert variant.__match_args__ == ("_0",)
        assert issubclass(variant, rmi.Instruction)
        with pytest.raises(TypeError):
            type("Sub", (variant,), {})
    assert not any(getattr(rmi, n) is rmi.Instruction.FrcWaitDIN for n in rmi.__all__)
    assert not hasattr(rmi.Instruction, "error_id")


@pytest.mark.parametrize("kind", KINDS)
def test_every_variant_names_its_packet_and_holds_its_record(poses, kind):
    v = getattr(rmi.Instruction, kind)(build(kind, poses))
    assert v.packet_name == "FRC_" + kind[3:]
    assert isinstance(v, rmi.Instruction)
    assert type(v._0) is getattr(rmi, kind)


def test_variant_is_a_one_element_tuple_of_a_copy():
    record = rmi.FrcWaitDIN(5, OnOff.ON)
    v = rmi.Instruction.FrcWaitDIN(record)
    assert len(v) == 1
    assert type(v[0]) is rmi.FrcWaitDIN and str(v[0]) == str(record) == str(v._0)
    assert v._0 is not v._0 and v[0] is not v[0]
    record.port_number = 6
    assert v._0.port_number == 5
    out = v._0
    out.port_number = 7
    assert v[0].port_number == 5
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        v[1]
    with pytest.raises(OverflowError) as err:
        v[-1]
    assert err.value.__notes__ == ["while processing 'idx'"]
    with pytest.raises(TypeError) as err:
        v["0"]
    assert err.value.__notes__ == ["while processing 'idx'"]
    with pytest.raises(AttributeError):
        v._0 = record
    assert rmi.Instruction.FrcWaitDIN(_0=record)._0.port_number == 6
    assert rmi.Instruction.FrcCall(rmi.FrcCall("x")).packet_name == "FRC_Call"
    assert repr(v).startswith("<builtins.FrcWaitDIN object") and str(v) == repr(v)
    assert v != rmi.Instruction.FrcWaitDIN(record) and v == v


def test_variants_match_their_own_class_patterns():
    match rmi.Instruction.FrcCall(rmi.FrcCall("MAIN")):
        case rmi.Instruction.FrcWaitDIN(_):
            pytest.fail("matched another kind")
        case rmi.Instruction.FrcCall(record):
            assert type(record) is rmi.FrcCall and record.program_name == "MAIN"
        case _:
            pytest.fail("no kind matched")
    match rmi.FrcCall("A").into_send_packet():
        case rmi.SendPacket.Instruction(rmi.Instruction.FrcCall(rmi.FrcCall(program_name=name))):
            assert name == "A"
        case _:
            pytest.fail("the envelope did not match")


@pytest.mark.parametrize("call,message,note", [
    (lambda p: rmi.Instruction.FrcLinearMotion(build("FrcLinearRelative", p)),
     "'FrcLinearRelative' object is not an instance of 'FrcLinearMotion'", "_0"),
    (lambda p: rmi.Instruction.FrcWaitDIN(1), "'int' object is not an instance of 'FrcWaitDIN'", "_0"),
    (lambda p: rmi.Instruction.FrcWaitDIN(None), "'None' is not an instance of 'FrcWaitDIN'", "_0"),
    (lambda p: rmi.Instruction.FrcCall(rmi.Instruction.FrcCall(rmi.FrcCall("x"))),
     "'Instruction.FrcCall' object is not an instance of 'FrcCall'", "_0"),
    (lambda p: rmi.Instruction.FrcCall(), "FrcCall.__new__() missing 1 required positional argument: '_0'", None),
    (lambda p: rmi.Instruction.FrcCall(rmi.FrcCall("x"), rmi.FrcCall("y")),
     "FrcCall.__new__() takes 1 positional arguments but 2 were given", None),
    (lambda p: rmi.SendPacket.Instruction(rmi.FrcCall("x")), "'FrcCall' object is not an instance of 'Instruction'",
     "_0"),
])
def test_variant_constructor_errors(poses, call, message, note):
    check_raises(lambda: call(poses), TypeError, message, note)

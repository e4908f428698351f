"""RMI commands end to end through RmiDriver and the fake controller: the exact request lines,
replies read in any form the reader allows, controller errors, malformed replies, and the
reply classes' attributes, texts, joints() and envelopes."""

from __future__ import annotations

import math
import struct

import pytest

from fakes.harness import crlf
from kelvane._kelvane_core import JointFormat, JointTemplate, JointType, rmi

pytestmark = pytest.mark.skipif(not hasattr(rmi, "RmiDriver"), reason="the RMI driver is not built yet")

OnOff = rmi.OnOff

FRAME = '{"x":0,"y":0,"z":100,"w":0,"p":0,"r":0}'
CONFIGURATION = ('{"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":-1,"Turn5":0,'
                 '"Turn6":1}')
POSITION = '{"X":400,"Y":0.1,"Z":300,"W":180,"P":0,"R":-90,"Ext1":0,"Ext2":0,"Ext3":0}'
JOINTS = '{"J1":10,"J2":20,"J3":30,"J4":40,"J5":50,"J6":60,"J7":0,"J8":0,"J9":0}'


@pytest.fixture
def driver(rmi_fake):
    """A connected driver, disconnected at the end."""
    d = rmi.RmiDriver(rmi.RmiDriverConfig(rmi_fake.address))
    d.connect()
    yield d
    rmi_fake.data.expect_line(b'{"Communication":"FRC_Disconnect"}')
    d.disconnect()


@pytest.fixture
def exchange(rmi_fake, driver):
    """`exchange(request, expected_line, reply_text)`: scripts one request line and its reply,
    sends the request and waits for the reply object."""

    def run(request, line: bytes, reply: str):
        rmi_fake.data.expect_line(line).reply(crlf(reply))
        return driver.send(request).wait()

    return run


@pytest.fixture
def receive(rmi_fake, driver):
    """`receive(request, reply_text)`: the reply object read from `reply_text`, whatever line
    the request became."""

    def run(request, reply: str):
        rmi_fake.data.expect_line(lambda line: True).reply(crlf(reply))
        return driver.send(request).wait()

    return run


# ---- request lines ----

WIRE_LINES = [
    (lambda: rmi.FrcInitialize(), b'{"Command":"FRC_Initialize"}', '{"Command":"FRC_Initialize","ErrorID":0}'),
    (lambda: rmi.FrcInitialize(group_mask=1, rtsa=True), b'{"Command":"FRC_Initialize","GroupMask":1,"RTSA":"ON"}',
     '{"Command":"FRC_Initialize","ErrorID":0,"GroupMask":1}'),
    (lambda: rmi.FrcSetUFrameUTool(3, 1), b'{"Command":"FRC_SetUFrameUTool","UFrameNumber":1,"UToolNumber":3}',
     '{"Command":"FRC_SetUFrameUTool","ErrorID":0}'),
    (lambda: rmi.FrcSetUFrameUTool(3, 1, group=0),
     b'{"Command":"FRC_SetUFrameUTool","UFrameNumber":1,"UToolNumber":3,"Group":0}',
     '{"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":0}'),
    (lambda: rmi.FrcReadUToolData(-1), b'{"Command":"FRC_ReadUToolData","FrameNumber":-1}',
     f'{{"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":1,"Frame":{FRAME}}}'),
    (lambda: rmi.FrcWriteDOUT(7, OnOff.OFF), b'{"Command":"FRC_WriteDOUT","PortNumber":7,"PortValue":"OFF"}',
     '{"Command":"FRC_WriteDOUT","ErrorID":0}'),
    (lambda: rmi.FrcReadPositionRegister(5, 1), b'{"Command":"FRC_ReadPositionRegister","RegisterNumber":5,"Group":1}',
     f'{{"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":5,"Configuration":{CONFIGURATION},'
     f'"Position":{POSITION},"Group":1}}'),
    (lambda: rmi.FrcReadError(count=2), b'{"Command":"FRC_ReadError","Count":2}',
     '{"Command":"FRC_ReadError","ErrorID":0,"ErrorData":""}'),
    (lambda: rmi.FrcSetOverRide(50), b'{"Command":"FRC_SetOverRide","Value":50}',
     '{"Command":"FRC_SetOverRide","ErrorID":0}'),
    (lambda: rmi.FrcReadDIN(5), b'{"Command":"FRC_ReadDIN","PortNumber":5}',
     '{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":5,"PortValue":1}'),
    (lambda: rmi.FrcGetUFrameUTool(), b'{"Command":"FRC_GetUFrameUTool"}',
     '{"Command":"FRC_GetUFrameUTool","UFrameNumber":1,"UToolNumber":2,"ErrorID":0}'),
    (lambda: rmi.FrcReadUFrameData(2), b'{"Command":"FRC_ReadUFrameData","FrameNumber":2}',
     f'{{"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":2,"Frame":{FRAME}}}'),
    (lambda: rmi.FrcReadCartesianPosition(), b'{"Command":"FRC_ReadCartesianPosition"}',
     f'{{"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":1,"Configuration":{CONFIGURATION},'
     f'"Position":{POSITION}}}'),
    (lambda: rmi.FrcReadJointAngles(1), b'{"Command":"FRC_ReadJointAngles","Group":1}',
     f'{{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":1,"JointAngle":{JOINTS},"Group":1}}'),
] + [
    (getattr(rmi, kind), f'{{"Command":"FRC_{kind[3:]}"}}'.encode(), f'{{"Command":"FRC_{kind[3:]}","ErrorID":0}}')
    for kind in ("FrcAbort", "FrcPause", "FrcContinue", "FrcReset")
] + [
    (lambda: rmi.FrcGetStatus(), b'{"Command":"FRC_GetStatus"}',
     '{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":1,"RMIMotionStatus":0,"ProgramStatus":0,'
     '"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9}'),
    (lambda: rmi.FrcReadTCPSpeed(), b'{"Command":"FRC_ReadTCPSpeed"}',
     '{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":3,"Speed":12.5}'),
]


@pytest.mark.parametrize("make,line,reply", WIRE_LINES)
def test_request_goes_out_as_one_exact_line_and_its_reply_comes_back(rmi_fake, exchange, make, line, reply):
    request = make()
    got = exchange(request, line, reply)
    assert type(got) is type(request).counterpart_typeinfo()
    rmi_fake.wait_idle()
    (data,) = rmi_fake.received("data")
    assert data == line + b"\r\n"  # one line so far: the closing line comes at teardown
    assert b"SequenceID" not in data and b" " not in data


def test_a_frame_read_back_is_written_with_64_bit_floats(exchange):
    r = exchange(rmi.FrcReadUFrameData(-1), b'{"Command":"FRC_ReadUFrameData","FrameNumber":-1}',
                 '{"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":-1,'
                 '"Frame":{"r":0,"p":0,"w":0,"z":100,"y":0,"x":0.1}}')
    assert r.u_frame_number == -1
    exchange(rmi.FrcWriteUFrameData(r.u_frame_number, r.frame, 1),
             b'{"Command":"FRC_WriteUFrameData","FrameNumber":-1,"Frame":{"x":0.10000000149011612,"y":0.0,'
             b'"z":100.0,"w":0.0,"p":0.0,"r":0.0},"Group":1}',
             '{"Command":"FRC_WriteUFrameData","ErrorID":0,"Group":1}')


def test_a_position_register_read_with_shuffled_keys_is_written_in_the_fixed_order(exchange):
    r = exchange(rmi.FrcReadPositionRegister(7), b'{"Command":"FRC_ReadPositionRegister","RegisterNumber":7}',
                 '{"Position":{"Ext3":0,"R":-90,"X":400,"Z":300,"Y":0.5,"W":180,"P":0,"Ext1":0,"Ext2":0},'
                 '"Configuration":{"Turn6":1,"UFrameNumber":2,"UToolNumber":1,"Front":1,"Up":1,"Left":0,'
                 '"Flip":0,"Turn4":-1,"Turn5":0},"RegisterNumber":7,"ErrorID":0,"Command":"FRC_ReadPositionRegister"}')
    assert r.register_number == 7 and r.group is None
    assert type(r.config) is rmi.Configuration and r.config is not r.config
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'congifuration'"):
        rmi.FrcWritePositionRegister(1, congifuration=r.config, position=r.position)
    request = rmi.FrcWritePositionRegister(r.register_number, configuration=r.config, position=r.position)
    assert type(request.congifuration) is rmi.Configuration
    assert not hasattr(request, "configuration")
    exchange(request,
             b'{"Command":"FRC_WritePositionRegister","RegisterNumber":7,"Configuration":{"UToolNumber":1,'
             b'"UFrameNumber":2,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":-1,"Turn5":0,"Turn6":1},'
             b'"Position":{"X":400.0,"Y":0.5,"Z":300.0,"W":180.0,"P":0.0,"R":-90.0,"Ext1":0.0,"Ext2":0.0,'
             b'"Ext3":0.0}}',
             '{"Command":"FRC_WritePositionRegister","ErrorID":0}')


def test_a_tool_frame_read_back_is_written_again_and_an_envelope_keeps_its_values(exchange):
    t = exchange(rmi.FrcReadUToolData(2, 1), b'{"Command":"FRC_ReadUToolData","FrameNumber":2,"Group":1}',
                 '{"Group":1,"Frame":{"x":1.5,"y":0,"z":100,"w":0,"p":0,"r":-90},"UToolNumber":2,"ErrorID":0,'
                 '"Command":"FRC_ReadUToolData"}')
    w = rmi.FrcWriteUToolData(t.utool_number, t.frame, t.group)
    packet = w.into_send_packet()
    w.tool_number, w.group = 5, None
    exchange(w, b'{"Command":"FRC_WriteUToolData","ToolNumber":5,"Frame":{"x":1.5,"y":0.0,"z":100.0,"w":0.0,'
                b'"p":0.0,"r":-90.0}}',
             '{"Command":"FRC_WriteUToolData","ErrorID":0}')
    again = rmi.FrcWriteUToolData.from_send_packet(packet)
    assert (again.tool_number, again.group) == (2, 1)
    assert '"x": 1.5,' in str(again) and '"r": -90.0\n' in str(again)


# ---- replies ----

def test_reply_members_in_any_order_and_unknown_keys_are_accepted(receive):
    status = receive(rmi.FrcGetStatus(),
                     '{"NumberUFrame":9,"Extra":[1,{"a":null}],"ServoReady":1,"TPMode":-1,"ErrorID":0,'
                     '"RMIMotionStatus":2,"Command":"FRC_GetStatus","ProgramStatus":3,"SingleStepMode":0,'
                     '"NumberUTool":10,"SequenceID":4}')
    assert type(status) is rmi.FrcGetStatusResponse
    assert (status.error_id, status.servo_ready, status.tp_mode, status.rmi_motion_status, status.program_status,
            status.single_step_mode, status.number_utool, status.number_uframe) == (0, 1, -1, 2, 3, 0, 10, 9)


def test_a_read_error_reply_is_returned_whatever_its_error_number(receive):
    r = receive(rmi.FrcReadError(), '{"Command":"FRC_ReadError","ErrorID":5,"ErrorData":"","ErrorData3":""}')
    assert type(r) is rmi.FrcReadErrorResponse
    assert r.error == 5 and r.count is None
    assert r.error_data == "" and r.error_data2 is None and r.error_data3 == ""
    # Real controller error numbers do not fit 16 bits and must still be readable.
    r = receive(rmi.FrcReadError(), '{"Command":"FRC_ReadError","ErrorID":2556929,"Count":1,"ErrorData":"x"}')
    assert r.error == 2556929 and r.count == 1


@pytest.mark.parametrize("request_,reply,message", [
    (rmi.FrcAbort(), '{"Command":"FRC_Abort","ErrorID":2556941}',
     "Fanuc returned error#: Invalid RMI Command. (2556941)"),
    (rmi.FrcSetOverRide(200), '{"Command":"FRC_SetOverRide","ErrorID":2556933}',
     "Fanuc returned error#: Invalid Speed Override. (2556933)"),
])
def test_a_controller_error_number_raises_its_text(receive, request_, reply, message):
    with pytest.raises(RuntimeError) as err:
        receive(request_, reply)
    assert str(err.value) == message


# (An abort's reply that cannot be read, or a line naming no request, ends the connection instead: see the
# reply-matching tests.)
MALFORMED = [
    (rmi.FrcReset(), '{"Command":"FRC_Reset","ErrorID":0.0}'),
    (rmi.FrcReset(), '{"Command":"FRC_Reset","ErrorID":"0"}'),
    (rmi.FrcReset(), '{"Command":"FRC_Reset","ErrorID":-1}'),
    (rmi.FrcReset(), '{"Command":"FRC_Reset","ErrorID":null}'),
    (rmi.FrcReset(), '{"Command":"FRC_Reset","Command":"FRC_Reset","ErrorID":0}'),
    (rmi.FrcGetStatus(), '{"Command":"FRC_GetStatus","ErrorID":0,"TPMode":0,"RMIMotionStatus":0,'
                         '"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":0,"NumberUFrame":0}'),
    (rmi.FrcReadTCPSpeed(), '{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":0,"Speed":null}'),
    (rmi.FrcReadPositionRegister(1),
     f'{{"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":40000,"Configuration":{CONFIGURATION},'
     f'"Position":{POSITION}}}'),
    (rmi.FrcGetUFrameUTool(), '{"Command":"FRC_GetUFrameUTool","UFrameNumber":-1,"UToolNumber":1,"ErrorID":0}'),
    (rmi.FrcReadDIN(1), '{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":1,"PortValue":"ON"}'),
    (rmi.FrcReadJointAngles(), '{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":0,'
                               '"JointAngle":{"J1":0,"J2":0,"J3":0,"J4":0,"J5":0,"J6":0,"J8":0,"J9":0}}'),
]


@pytest.mark.parametrize("request_,reply", MALFORMED)
def test_a_malformed_reply_fails_its_request_and_the_next_one_succeeds(receive, request_, reply):
    with pytest.raises(RuntimeError, match="data did not match any variant of untagged enum ResponsePacket$"):
        receive(request_, reply)
    assert receive(rmi.FrcAbort(), '{"Command":"FRC_Abort","ErrorID":0}').error_id == 0


@pytest.mark.parametrize("line", ['{"Command":"FRC_Reset","ErrorID":0}', '{"Command":"FRC_Reset","ErrorID":"0"}',
                                  '{"Communication":"FRC_Hello","ErrorID":5}'])
def test_a_reply_naming_no_request_in_flight_settles_nothing(rmi_fake, driver, line):
    # Another command's reply, or a notice the driver does not know: the abort waits for its own reply.
    rmi_fake.data.expect_line(lambda line: True).reply(crlf(line) + crlf('{"Command":"FRC_Abort","ErrorID":0}'))
    assert driver.send(rmi.FrcAbort()).wait().error_id == 0


@pytest.mark.parametrize("line", ['{"Command":"FRC_abort","ErrorID":0}', '{"Command":"FRC_Abort2","ErrorID":5}',
                                  '{"Command":"FRC_abort","ErrorID":"0"}'])
def test_a_reply_whose_name_is_no_command_ends_the_connection(rmi_fake, line):
    # A name that differs by letter case or by a character is no command: it may have been meant for any
    # command waiting, so the connection ends rather than let the replies behind it shift.
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(rmi_fake.address))
    driver.connect()
    rmi_fake.data.expect_line(lambda line: True).reply(crlf(line) + crlf('{"Command":"FRC_Abort","ErrorID":0}'))
    with pytest.raises(ConnectionError) as err:
        driver.send(rmi.FrcAbort()).wait()
    assert str(err.value) == (
        "The controller's replies can no longer be matched to requests; the connection was ended at the line: " + line)
    assert not driver.is_connected()


def test_a_frame_number_below_zero_is_read_in_frame_data(receive):
    r = receive(rmi.FrcReadUFrameData(1),
                f'{{"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":-1,"Frame":{FRAME}}}')
    assert r.u_frame_number == -1


# ---- reply texts ----

UTOOL_TEXT = """{
  "Command": "FRC_ReadUToolData",
  "ErrorID": 0,
  "UToolNumber": 1,
  "Frame": {
    "x": 0.0,
    "y": 0.0,
    "z": 100.0,
    "w": 0.0,
    "p": 0.0,
    "r": 0.0
  },
  "Group": 1
}"""


def test_reply_text_is_its_indented_object(receive):
    r = receive(rmi.FrcReadUToolData(1),
                '{"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":1,'
                '"Frame":{"x":0,"y":0,"z":100,"w":0,"p":0,"r":0},"Group":1}')
    assert str(r) == UTOOL_TEXT and len(str(r).split("\n")) == 14
    r.group = None
    assert str(r) == UTOOL_TEXT.replace('  },\n  "Group": 1\n}', "  }\n}")


@pytest.mark.parametrize("speed,text", [
    (250, "250.0"), (0.1, "0.1"), (1e-7, "1e-7"), (2e13, "2e+13"), (-0.0, "-0.0"), (1e-6, "0.000001"),
    (1.5e12, "1500000000000.0"), (math.nan, "null"), (math.inf, "null"),
])
def test_reply_floats_print_in_their_32_bit_shortest_form(receive, speed, text):
    r = receive(rmi.FrcReadTCPSpeed(), '{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":0}')
    r.speed = speed
    assert str(r).endswith(f'  "Speed": {text}\n}}')


def test_reply_texts_escape_what_json_requires_and_keep_the_rest(receive):
    r = receive(rmi.FrcReadError(), '{"Command":"FRC_ReadError","ErrorID":0,"ErrorData":""}')
    r.error_data = 'a"b\\c\nd\x1be\u00e9'
    assert '"ErrorData": "a\\"b\\\\c\\nd\\u001beé"' in str(r)
    r.error_data4 = "four"
    assert str(r).endswith('  "ErrorData": "a\\"b\\\\c\\nd\\u001beé",\n  "ErrorData4": "four"\n}')


# ---- reply attributes ----

def test_reply_attributes_are_writable_within_their_widths(receive):
    din = receive(rmi.FrcReadDIN(5), '{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":5,"PortValue":1}')
    assert din.port_value == 1 and type(din.port_value) is int
    with pytest.raises(TypeError) as err:
        din.port_value = OnOff.ON
    assert err.value.__notes__ == ["while processing 'port_value'"]
    with pytest.raises(OverflowError):
        din.port_value = 256
    din.error_id = 4294967295
    assert din.error_id == 4294967295
    for bad in (4294967296, -1):
        with pytest.raises(OverflowError) as err:
            din.error_id = bad
        assert str(err.value) == "out of range integral type conversion attempted"
        assert err.value.__notes__ == ["while processing 'error_id'"]
    assert din.error_id == 4294967295
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del din.port_number

    register = receive(rmi.FrcReadPositionRegister(1),
                       f'{{"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":-1,'
                       f'"Configuration":{CONFIGURATION},"Position":{POSITION}}}')
    assert register.register_number == -1
    with pytest.raises(OverflowError):
        register.register_number = 40000

    override = receive(rmi.FrcSetOverRide(10), '{"Command":"FRC_SetOverRide","ErrorID":0}')
    override.error_id = 2556933
    assert override.error_id == 2556933

    init = receive(rmi.FrcInitialize(), '{"Command":"FRC_Initialize","ErrorID":0,"GroupMask":300}')
    assert init.group_mask == 300

    speed = receive(rmi.FrcReadTCPSpeed(), '{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":0}')
    speed.speed = 1e39
    assert speed.speed == math.inf
    speed.speed = 2
    assert speed.speed == 2.0 and type(speed.speed) is float

    error = receive(rmi.FrcReadError(), '{"Command":"FRC_ReadError","ErrorID":0,"ErrorData":"x","ErrorData2":"y"}')
    with pytest.raises(TypeError) as err:
        error.error_data = None
    assert str(err.value) == "'None' is not an instance of 'str'"
    assert err.value.__notes__ == ["while processing 'error_data'"]
    error.error_data2 = None
    assert error.error_data2 is None and error.error_data == "x"


def test_record_valued_attributes_hand_out_copies(receive):
    r = receive(rmi.FrcReadJointAngles(), f'{{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":1,'
                                          f'"JointAngle":{JOINTS}}}')
    angles = r.joint_angles
    assert angles is not r.joint_angles
    angles.j1 = 99.0
    assert r.joint_angles.j1 == 10.0
    r.joint_angles = angles
    assert r.joint_angles.j1 == 99.0
    with pytest.raises(TypeError) as err:
        r.joint_angles = None
    assert err.value.__notes__ == ["while processing 'joint_angles'"]

    tool = receive(rmi.FrcReadUToolData(1),
                   f'{{"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":200,"Frame":{FRAME}}}')
    assert tool.frame is not tool.frame
    with pytest.raises(OverflowError) as err:
        rmi.FrcWriteUToolData(tool.utool_number, tool.frame)
    assert err.value.__notes__ == ["while processing 'tool_number'"]


# ---- joints() ----

def _joints(angles):
    return [angles.j1, angles.j2, angles.j3, angles.j4, angles.j5, angles.j6, angles.j7, angles.j8, angles.j9]


@pytest.fixture
def joint_reply(receive):
    return receive(rmi.FrcReadJointAngles(), f'{{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":1,'
                                             f'"JointAngle":{JOINTS}}}')


def test_joints_converts_the_fanuc_degrees_of_the_reply(joint_reply):
    degrees = [10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 0.0, 0.0, 0.0]
    assert _joints(joint_reply.joints(JointFormat.FanucDeg, JointTemplate.SIX)) == degrees
    assert _joints(joint_reply.joints(JointFormat.AbsDeg, JointTemplate.SIX))[2] == 50.0
    fanuc_rad = _joints(joint_reply.joints(format=JointFormat.FanucRad, template=JointTemplate.SIX))
    assert fanuc_rad[2] == 0.5235987901687622
    assert fanuc_rad[6:] == [0.0, 0.0, 0.0]
    assert _joints(joint_reply.joints(JointFormat.AbsRad, JointTemplate.SIX))[2] == 0.8726646304130554
    # A shorter template leaves the joints beyond it in degrees.
    four = _joints(joint_reply.joints(JointFormat.FanucRad, JointTemplate.FOUR))
    assert four[4:6] == [50.0, 60.0]
    linear_third = JointTemplate([JointType.Rotary, JointType.Rotary, JointType.Linear])
    assert _joints(joint_reply.joints(JointFormat.AbsRad, linear_third))[2] == 50.0
    first = joint_reply.joints(JointFormat.AbsDeg, JointTemplate.SIX)
    assert first is not joint_reply.joints(JointFormat.AbsDeg, JointTemplate.SIX)
    assert _joints(joint_reply.joint_angles) == degrees


@pytest.mark.parametrize("args,note", [
    (("AbsDeg", JointTemplate.SIX), "format"),
    ((2, JointTemplate.SIX), "format"),
    ((JointFormat.AbsDeg, [JointType.Rotary] * 6), "template"),
])
def test_joints_refuses_wrong_argument_classes(joint_reply, args, note):
    with pytest.raises(TypeError) as err:
        joint_reply.joints(*args)
    assert err.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("args,kwargs,message", [
    ((JointFormat.AbsDeg,), {}, "missing 1 required positional argument: 'template'"),
    ((), {}, "missing 2 required positional arguments: 'format' and 'template'"),
    ((JointFormat.AbsDeg, JointTemplate.SIX, 1), {}, "takes 2 positional arguments but 3 were given"),
    ((JointFormat.AbsDeg, JointTemplate.SIX), {"x": 1}, "got an unexpected keyword argument 'x'"),
    ((JointFormat.AbsDeg,), {"format": JointFormat.AbsDeg}, "got multiple values for argument 'format'"),
])
def test_joints_binding_errors_name_the_method_with_its_class(joint_reply, args, kwargs, message):
    with pytest.raises(TypeError) as err:
        joint_reply.joints(*args, **kwargs)
    assert str(err.value) == "FrcReadJointAnglesResponse.joints() " + message
    assert getattr(err.value, "__notes__", None) is None


def _f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def _rad(degrees):
    """Degrees to radians as the reply converts them: one 32-bit multiplication."""
    return _f32(_f32(degrees) * _f32(0.017453292))


R, L = JointType.Rotary, JointType.Linear
DEGREES = [10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 0.0, 0.0, 0.0]
JOINT_CONVERSIONS = [
    (JointFormat.FanucDeg, JointTemplate.SIX, DEGREES),
    (JointFormat.AbsDeg, JointTemplate.SIX, [10.0, 20.0, 50.0, 40.0, 50.0, 60.0, 0.0, 0.0, 0.0]),
    (JointFormat.FanucRad, JointTemplate.SIX, [_rad(v) for v in DEGREES]),
    (JointFormat.AbsRad, JointTemplate.SIX, [_rad(v) for v in [10, 20, 50, 40, 50, 60, 0, 0, 0]]),
    # Joints beyond the template keep their degrees; J3 is re-based whatever the template.
    (JointFormat.FanucRad, JointTemplate.FOUR, [_rad(v) for v in DEGREES[:4]] + DEGREES[4:]),
    (JointFormat.FanucRad, JointTemplate([R, R, L]), [_rad(10), _rad(20)] + DEGREES[2:]),
    (JointFormat.AbsRad, JointTemplate([R, R, L]), [_rad(10), _rad(20), 50.0] + DEGREES[3:]),
    (JointFormat.AbsDeg, JointTemplate([]), [10.0, 20.0, 50.0] + DEGREES[3:]),
    (JointFormat.AbsRad, JointTemplate([]), [10.0, 20.0, 50.0] + DEGREES[3:]),
]


@pytest.mark.parametrize("fmt,template,expected", JOINT_CONVERSIONS)
def test_joints_converts_every_joint_by_format_and_template(joint_reply, fmt, template, expected):
    assert _joints(joint_reply.joints(fmt, template)) == expected
    assert _joints(joint_reply.joint_angles) == DEGREES


# ---- unions and envelopes of replies ----

def test_reply_union_variant_reports_the_reply_error_rule(receive):
    r = receive(rmi.FrcReadError(), '{"Command":"FRC_ReadError","ErrorID":5,"ErrorData":"","ErrorData3":""}')
    v = rmi.CommandResponse.FrcReadError(r)
    assert v.error_id == 0 and v.packet_name == "FRC_ReadError"
    assert v._0.error == 5 and v._0.error_data2 is None and v._0.error_data3 == ""
    assert isinstance(v, rmi.CommandResponse) and not isinstance(v, rmi.Command)
    r.error = 6
    assert v._0.error == 5
    din = receive(rmi.FrcReadDIN(1), '{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":1,"PortValue":0}')
    with pytest.raises(TypeError, match="^'FrcReadDINResponse' object is not an instance of 'FrcReadError"):
        rmi.CommandResponse.FrcReadError(din)
    match rmi.CommandResponse.FrcReadDIN(din):
        case rmi.Command.FrcReadDIN(_):
            pytest.fail("a reply matched a request pattern")
        case rmi.CommandResponse.FrcReadDIN(x):
            assert x.port_number == 1


def test_reply_envelopes_round_trip(receive):
    din = receive(rmi.FrcReadDIN(5), '{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":5,"PortValue":1}')
    envelope = din.into_response_packet()
    assert type(envelope) is rmi.ResponsePacket.Command
    assert type(envelope._0) is rmi.CommandResponse.FrcReadDIN
    din.port_value = 0
    again = rmi.FrcReadDINResponse.from_response_packet(envelope)
    assert (again.error_id, again.port_number, again.port_value) == (0, 5, 1)
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcAbortResponse.from_response_packet(envelope)
    with pytest.raises(TypeError) as err:
        rmi.FrcReadDINResponse.from_response_packet(din)
    assert str(err.value) == "'FrcReadDINResponse' object is not an instance of 'ResponsePacket'"
    assert err.value.__notes__ == ["while processing 'packet'"]
    assert rmi.FrcReadDINResponse.into_response_packet.__text_signature__ == "($self)"
    assert rmi.FrcReadDINResponse.from_response_packet.__text_signature__ == "(packet)"


@pytest.fixture
def din_reply(receive):
    return receive(rmi.FrcReadDIN(5), '{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":5,"PortValue":1}')


def test_reply_union_variant_is_a_one_element_tuple_of_its_reply(din_reply):
    din_reply.error_id = 7
    v = rmi.CommandResponse.FrcReadDIN(_0=din_reply)
    assert isinstance(v, rmi.CommandResponse.FrcReadDIN) and not isinstance(v, rmi.FrcReadDINResponse)
    assert v.packet_name == "FRC_ReadDIN" and v.error_id == 7
    assert len(v) == 1 and type(v[0]) is rmi.FrcReadDINResponse and v[0] is not v._0
    assert [x.port_value for x in list(v)] == [1]
    (only,) = v
    assert only.port_number == 5
    with pytest.raises(ValueError):
        a, b = v
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        v[1]
    with pytest.raises(OverflowError) as err:
        v[-1]
    assert err.value.__notes__ == ["while processing 'idx'"]
    with pytest.raises(AttributeError):
        v._0 = din_reply
    match v:
        case rmi.CommandResponse.FrcAbort(_):
            pytest.fail("matched another kind")
        case rmi.CommandResponse.FrcReadDIN(_0=x):
            assert x.port_value == 1


def test_reply_union_error_id_carries_a_32_bit_override_error(receive):
    override = receive(rmi.FrcSetOverRide(10), '{"Command":"FRC_SetOverRide","ErrorID":0}')
    for number in (65535, 2556933):
        override.error_id = number
        assert rmi.CommandResponse.FrcSetOverRide(override).error_id == number


@pytest.mark.parametrize("make,message", [
    (lambda din: rmi.CommandResponse.FrcReadDIN(rmi.CommandResponse.FrcReadDIN(din)),
     "'CommandResponse.FrcReadDIN' object is not an instance of 'FrcReadDINResponse'"),
    (lambda din: rmi.CommandResponse.FrcAbort(din),
     "'FrcReadDINResponse' object is not an instance of 'FrcAbortResponse'"),
    (lambda din: rmi.Command.FrcReadDIN(din), "'FrcReadDINResponse' object is not an instance of 'FrcReadDIN'"),
])
def test_union_variants_refuse_records_of_another_side_or_kind(din_reply, make, message):
    with pytest.raises(TypeError) as err:
        make(din_reply)
    assert str(err.value) == message
    assert err.value.__notes__ == ["while processing '_0'"]

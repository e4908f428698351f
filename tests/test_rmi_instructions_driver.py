"""RMI instructions end to end through RmiDriver and the fake controller: the exact lines with the
driver's sequence numbers, numbering per connection, the feature gates, the replies in every
form the reader allows, controller errors, malformed replies, and the reply classes with the
InstructionResponse union."""

from __future__ import annotations

import pytest

from fakes.harness import crlf
from fakes.rmi import DISCONNECT_REQUEST, RmiFake, instruction_reply
from kelvane._kelvane_core import JointFormat, JointTemplate, rmi

OnOff, SpeedType, TermType, Options = rmi.OnOff, rmi.SpeedType, rmi.TermType, rmi.SoftwareOptions
NO_FAMILY = "Rmi serialization error: data did not match any variant of untagged enum ResponsePacket"
ENDED = "The controller's replies can no longer be matched to requests; the connection was ended at the line: "
GATE = "Rmi feature gate validation error: "

CONFIGURATION = ('{"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":-1,"Turn5":0,'
                 '"Turn6":1}')
POSITION = '{"X":400,"Y":0.1,"Z":300,"W":180,"P":0,"R":-90,"Ext1":0,"Ext2":0,"Ext3":0}'
POSITION_WIRE = ('{"X":400.0,"Y":0.10000000149011612,"Z":300.0,"W":180.0,"P":0.0,"R":-90.0,"Ext1":0.0,"Ext2":0.0,'
                 '"Ext3":0.0}')
JOINTS_WIRE = '{"J1":10.0,"J2":20.0,"J3":30.0,"J4":0.0,"J5":-90.0,"J6":0.5,"J7":0.0,"J8":0.0,"J9":0.0}'


def connected(fake: RmiFake, **settings) -> rmi.RmiDriver:
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, **settings))
    driver.connect()
    return driver


def data_lines(fake: RmiFake, connection: int = 0) -> list[bytes]:
    """The lines the fake received on one data connection, without their endings."""
    fake.wait_idle()
    received = fake.received("data")[connection]
    assert received.endswith(b"\r\n")
    return received[:-2].split(b"\r\n")


@pytest.fixture
def driver(rmi_fake):
    """A driver connected to the scripted fake, disconnected at the end."""
    d = connected(rmi_fake)
    yield d
    rmi_fake.data.expect_line(DISCONNECT_REQUEST)
    d.disconnect()


@pytest.fixture
def pose(rmi_fake, driver):
    """A configuration and a position read from a position register (commands take no number)."""
    rmi_fake.data.expect_line(b'{"Command":"FRC_ReadPositionRegister","RegisterNumber":1}').reply(crlf(
        f'{{"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":1,"Configuration":{CONFIGURATION},'
        f'"Position":{POSITION}}}'))
    reply = driver.send(rmi.FrcReadPositionRegister(1)).wait()
    return reply.config, reply.position


@pytest.fixture
def receive(rmi_fake, driver):
    """`receive(request, reply_text)`: the reply object read from `reply_text`, whatever line the
    request became."""

    def run(request, reply: str):
        rmi_fake.data.expect_line(lambda line: True).reply(crlf(reply))
        return driver.send(request).wait()

    return run


def joints():
    return rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 10, 20, 30, 0, -90, 0.5)


def with_options(record, **options):
    for name, value in options.items():
        setattr(record, name, value)
    return record


MOTION = (SpeedType.MMSec, 100, TermType.FINE, 0)
TARGET = f'"Configuration":{CONFIGURATION},"Position":{POSITION_WIRE}'
SPEED = '"SpeedType":"mmSec","Speed":100,"TermType":"FINE","TermValue":0'

# (request built from the pose, members after "SequenceID" on the wire)
REQUESTS = [
    (lambda c, p: rmi.FrcWaitDIN(12, OnOff.ON), '"PortNumber":12,"PortValue":"ON"'),
    (lambda c, p: rmi.FrcSetUFrame(1), '"FrameNumber":1'),
    (lambda c, p: rmi.FrcSetUTool(255), '"ToolNumber":255'),
    (lambda c, p: rmi.FrcWaitTime(0.1), '"Time":0.10000000149011612'),
    (lambda c, p: rmi.FrcSetPayLoad(3), '"ScheduleNumber":3'),
    (lambda c, p: rmi.FrcCall('P"1é'), '"ProgramName":"P\\"1é"'),
    (lambda c, p: with_options(rmi.FrcLinearMotion(c, p, *MOTION), accel_override=50, coord=OnOff.OFF,
                               no_blend=True),
     f'{TARGET},{SPEED},"ACC":50,"Coord":"OFF","NoBlend":"ON"'),
    (lambda c, p: with_options(rmi.FrcLinearRelative(c, p, *MOTION), wrist_joint=True),
     f'{TARGET},{SPEED},"WristJoint":"ON"'),
    (lambda c, p: rmi.FrcLinearRelativeJRep(joints(), SpeedType.TimeSec, 65535, TermType.CNT, 0),
     f'"JointAngle":{JOINTS_WIRE},"SpeedType":"Time","Speed":65535,"TermType":"CNT","TermValue":1'),
    (lambda c, p: rmi.FrcJointMotion(c, p, *MOTION), f'{TARGET},{SPEED}'),
    (lambda c, p: with_options(rmi.FrcJointRelative(c, p, *MOTION), no_blend=True), f'{TARGET},{SPEED},"NoBlend":"ON"'),
    (lambda c, p: rmi.FrcCircularMotion(c, p, c, p, *MOTION),
     f'{TARGET},"ViaConfiguration":{CONFIGURATION},"ViaPosition":{POSITION_WIRE},{SPEED}'),
    (lambda c, p: with_options(rmi.FrcCircularRelative(c, p, c, p, SpeedType.InchMin, 7, TermType.CR, 255),
                               accel_override=0),
     f'{TARGET},"ViaConfiguration":{CONFIGURATION},"ViaPosition":{POSITION_WIRE},"SpeedType":"InchMin","Speed":7,'
     f'"TermType":"CR","TermValue":255,"ACC":0'),
    (lambda c, p: with_options(rmi.FrcJointMotionJRep(joints(), SpeedType.TimeSec, 500, TermType.CNT, 100),
                               no_blend=True),
     f'"JointAngle":{JOINTS_WIRE},"SpeedType":"Time","Speed":500,"TermType":"CNT","TermValue":100,"NoBlend":"ON"'),
    (lambda c, p: rmi.FrcJointRelativeJRep(joints(), SpeedType.MilliSeconds, 4294967295, TermType.FINE, 0),
     f'"JointAngle":{JOINTS_WIRE},"SpeedType":"mSec","Speed":4294967295,"TermType":"FINE","TermValue":0'),
    (lambda c, p: with_options(rmi.FrcLinearMotionJRep(joints(), *MOTION), coord=OnOff.ON),
     f'"JointAngle":{JOINTS_WIRE},{SPEED},"Coord":"ON"'),
]


@pytest.mark.parametrize("make,members", REQUESTS)
def test_each_instruction_goes_out_numbered_and_its_reply_comes_back(rmi_fake, driver, pose, make, members):
    request = make(*pose)
    name = "FRC_" + type(request).__name__[3:]
    line = f'{{"Instruction":"{name}","SequenceID":1,{members}}}'.encode()
    rmi_fake.data.expect_line(line).reply(instruction_reply(name, 1))
    reply = driver.send(request).wait()
    assert type(reply) is type(request).counterpart_typeinfo()
    assert (reply.error_id, reply.sequence_id) == (0, 1)
    assert data_lines(rmi_fake)[-1] == line
    # The caller's record keeps no number.
    assert '"SequenceID": null' in str(request)


def test_instructions_are_numbered_per_connection_and_commands_are_not(rmi_fake_auto):
    driver = connected(rmi_fake_auto)
    wait = rmi.FrcWaitTime(2)
    handles = [driver.send(r) for r in (wait, rmi.FrcAbort(), rmi.FrcSetUTool(1), rmi.FrcCall("A"))]
    replies = [h.wait() for h in handles]
    assert [getattr(r, "sequence_id", None) for r in replies] == [1, None, 2, 3]
    assert data_lines(rmi_fake_auto) == [
        b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":2.0}',
        b'{"Command":"FRC_Abort"}',
        b'{"Instruction":"FRC_SetUTool","SequenceID":2,"ToolNumber":1}',
        b'{"Instruction":"FRC_Call","SequenceID":3,"ProgramName":"A"}',
    ]
    # Sending the same record again takes the next number; the record itself stays unnumbered.
    assert driver.send(wait).wait().sequence_id == 4
    assert str(wait) == '{\n  "Instruction": "FRC_WaitTime",\n  "SequenceID": null,\n  "Time": 2.0\n}'
    packet = wait.into_send_packet()
    driver.send(wait).wait()
    assert rmi.FrcWaitTime.from_send_packet(packet).time == 2.0 and "null" in str(wait)
    driver.disconnect()
    driver.connect()
    assert driver.send(rmi.FrcSetUFrame(2)).wait().sequence_id == 1
    assert data_lines(rmi_fake_auto, 1) == [b'{"Instruction":"FRC_SetUFrame","SequenceID":1,"FrameNumber":2}']
    driver.disconnect()


def test_a_full_reset_takes_no_number(rmi_fake_auto):
    driver = connected(rmi_fake_auto)
    assert driver.send(rmi.FrcWaitTime(1)).wait().sequence_id == 1
    assert type(driver.send_full_reset().wait()) is rmi.FrcResetResponse
    assert driver.send(rmi.FrcWaitTime(1)).wait().sequence_id == 2
    assert [line[:30] for line in data_lines(rmi_fake_auto)] == [
        b'{"Instruction":"FRC_WaitTime",', b'{"Command":"FRC_Reset"}', b'{"Command":"FRC_Abort"}',
        b'{"Command":"FRC_Reset"}', b'{"Instruction":"FRC_WaitTime",']
    driver.disconnect()


def linear(**options):
    return lambda: with_options(rmi.FrcLinearMotionJRep(joints(), *MOTION), **options)


def relative(**options):
    return lambda: with_options(rmi.FrcLinearRelativeJRep(joints(), *MOTION), **options)


# (controller major version, configured options, request, refusal text or None, key that must go out)
GATES = [
    (3, [], lambda: rmi.FrcCall("PROG"), "FRC_Call: Requires major version 4 or higher", None),
    (4, [], lambda: rmi.FrcCall("PROG"), None, b'"ProgramName":"PROG"'),
    (4, [Options.R921], linear(alim=1), "ALIM: Requires major version 5 or higher", None),
    (5, [], linear(alim=1), "ALIM: Missing software option 'R921'", None),
    (5, [Options.R921], linear(alim=1), None, b'"ALIM":1'),
    (4, [Options.R921], relative(alim_reg=2), "ALIMREG: Requires major version 5 or higher", None),
    # The version gate of "ALIM" is reported before the option gate of "MROT".
    (4, [], relative(alim=1, mrot=True), "ALIM: Requires major version 5 or higher", None),
    (9, [Options.R640], relative(mrot=True), "MROT: Field 'WristJoint' is missing, required by 'unknown'", None),
    (9, [], relative(mrot=True, wrist_joint=True), "MROT: Missing software option 'R640'", None),
    (9, [Options.R640, Options.R640], relative(mrot=True, wrist_joint=True), None, b'"WristJoint":"ON","MROT":"ON"'),
    (1, [], relative(wrist_joint=True), None, b'"WristJoint":"ON"'),
    # "PortNumber" and "PortValue" are not the condition block's keys.
    (1, [], lambda: rmi.FrcWaitDIN(1, OnOff.OFF), None, b'"PortNumber":1,"PortValue":"OFF"'),
]


@pytest.mark.parametrize("major,options,make,refusal,sent", GATES)
def test_feature_gates(start_fake, major, options, make, refusal, sent):
    fake = start_fake(RmiFake, auto=True, major=major)
    driver = connected(fake, expected_major_version=major, software_options=options)
    request = make()
    if refusal is None:
        assert driver.send(request).wait().sequence_id == 1
        (line,) = data_lines(fake)
        assert sent in line
    else:
        with pytest.raises(RuntimeError) as err:
            driver.send(request)
        assert str(err.value) == GATE + refusal
        # Nothing was written for the refused request, and it took no number: no gap on the wire.
        assert driver.send(rmi.FrcWaitTime(1)).wait().sequence_id == 1
        assert data_lines(fake) == [b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":1.0}']
    driver.disconnect()


# ---- numbers that cannot go out ----

NON_FINITE = {"nan": float("nan"), "inf": float("inf"), "-inf": float("-inf")}


def joints_with(index: int, value: float):
    values = [10, 20, 30, 0, -90, 0.5]
    values[index] = value
    return rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, *values)


def refused_then_next_takes_its_number(rmi_fake, driver, request, key: str, before: list[bytes]):
    """`request` is refused naming `key`, nothing of it reaches the fake, its record still prints null,
    and the next instruction takes the number the refused one would have taken."""
    with pytest.raises(ValueError) as err:
        driver.send(request)
    assert type(err.value) is ValueError
    assert str(err.value) == f"{key} is not a finite number"
    assert f'"{key}": null' in str(request)
    line = b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":1.0}'
    rmi_fake.data.expect_line(line).reply(instruction_reply("FRC_WaitTime", 1))
    assert driver.send(rmi.FrcWaitTime(1)).wait().sequence_id == 1
    assert data_lines(rmi_fake) == before + [line]


# (request made from the bad value, the key it is refused by)
NON_FINITE_FIELDS = [
    (lambda v: rmi.FrcWaitTime(v), "Time"),
    (lambda v: rmi.FrcJointMotionJRep(joints_with(0, v), *MOTION), "J1"),
    (lambda v: rmi.FrcJointRelativeJRep(joints_with(2, v), *MOTION), "J3"),
    (lambda v: rmi.FrcLinearRelativeJRep(joints_with(5, v), SpeedType.TimeSec, 100, TermType.CNT, 0), "J6"),
    (lambda v: with_options(rmi.FrcLinearMotionJRep(joints_with(4, v), *MOTION), accel_override=50), "J5"),
]


@pytest.mark.parametrize("value", NON_FINITE.values(), ids=NON_FINITE.keys())
@pytest.mark.parametrize("make,key", NON_FINITE_FIELDS)
def test_a_non_finite_number_is_refused_before_it_takes_a_number(rmi_fake, driver, make, key, value):
    refused_then_next_takes_its_number(rmi_fake, driver, make(value), key, [])


def test_a_joint_set_to_nan_after_construction_is_refused(rmi_fake, driver):
    request = rmi.FrcLinearMotionJRep(joints(), *MOTION)
    angles = request.joint_angles
    angles.j2 = float("nan")
    request.joint_angles = angles
    refused_then_next_takes_its_number(rmi_fake, driver, request, "J2", [])


@pytest.mark.parametrize("far", ["1e39", "-1e39"])
@pytest.mark.parametrize("make", [
    lambda far, near: rmi.FrcLinearMotion(*far, *MOTION),
    lambda far, near: rmi.FrcJointRelative(*far, *MOTION),
    # Only the intermediate point is out of range.
    lambda far, near: rmi.FrcCircularMotion(*near, *far, *MOTION),
])
def test_a_position_read_beyond_32_bits_is_not_passed_on(rmi_fake, driver, pose, far, make):
    # No Position can be built from Python: a reply is the only way one gets an infinity.
    read = b'{"Command":"FRC_ReadPositionRegister","RegisterNumber":2}'
    position = POSITION.replace('"Z":300', f'"Z":{far}')
    rmi_fake.data.expect_line(read).reply(crlf(
        f'{{"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":2,"Configuration":{CONFIGURATION},'
        f'"Position":{position}}}'))
    reply = driver.send(rmi.FrcReadPositionRegister(2)).wait()
    before = [b'{"Command":"FRC_ReadPositionRegister","RegisterNumber":1}', read]
    refused_then_next_takes_its_number(rmi_fake, driver, make((reply.config, reply.position), pose), "Z", before)


def test_a_command_with_a_non_finite_frame_is_refused_too(rmi_fake, driver):
    read = b'{"Command":"FRC_ReadUToolData","FrameNumber":2}'
    rmi_fake.data.expect_line(read).reply(crlf(
        '{"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":2,'
        '"Frame":{"x":1.5,"y":-1e39,"z":100,"w":0,"p":0,"r":-90}}'))
    tool = driver.send(rmi.FrcReadUToolData(2)).wait()
    refused_then_next_takes_its_number(rmi_fake, driver, rmi.FrcWriteUToolData(2, tool.frame), "y", [read])


# ---- replies ----

# Each reply names the request's own number, 1; the native reader tests read the largest number.
@pytest.mark.parametrize("reply,kind,error_id,sequence_id", [
    ('{"SequenceID":1,"Instruction":"FRC_WaitTime","ErrorID":0}', "FrcWaitTime", 0, 1),
    ('{"Instruction":"FRC_WaitTime","Extra":{"a":[1,2]},"ErrorID":0,"SequenceID":1,"errorid":5}', "FrcWaitTime", 0,
     1),
    ('{"Instruction":3,"ErrorID":0,"SequenceID":1}', "FrcWaitTime", 0, 1),
    ('["FRC_WaitTime",0,1]', "FrcWaitTime", 0, 1),
])
def test_replies_are_read_in_every_form_the_reader_allows(receive, reply, kind, error_id, sequence_id):
    r = receive(rmi.FrcWaitTime(1), reply)
    assert type(r) is getattr(rmi, kind + "Response")
    assert (r.error_id, r.sequence_id) == (error_id, sequence_id)


def test_a_controller_error_number_raises_its_text(receive):
    with pytest.raises(RuntimeError) as err:
        receive(rmi.FrcCall("NOPE"), '{"Instruction":"FRC_Call","ErrorID":2556957,"SequenceID":1}')
    assert str(err.value) == "Fanuc returned error#: Invalid sequence ID number. (2556957)"


MALFORMED = [
    '{"Instruction":"FRC_WaitTime","ErrorID":-1,"SequenceID":1}',
    '{"Instruction":"FRC_WaitTime","ErrorID":4294967296,"SequenceID":1}',
    '{"Instruction":"FRC_WaitTime","ErrorID":0.0,"SequenceID":1}',
    '{"Instruction":"FRC_WaitTime","ErrorID":null,"SequenceID":1}',
    '{"Instruction":"FRC_WaitTime","ErrorID":0,"ErrorID":0,"SequenceID":1}',
    '{"Instruction":"FRC_WaitTime","Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}',
    '{"Instruction":"FRC_WAITTIME","ErrorID":0,"SequenceID":1}',
    '{"Instruction":"FRC_WaitTime","errorid":0,"SequenceID":1}',
]


@pytest.mark.parametrize("reply", MALFORMED)
def test_a_malformed_reply_fails_its_request_and_the_next_one_succeeds(receive, reply):
    with pytest.raises(RuntimeError) as err:
        receive(rmi.FrcWaitTime(1), reply)
    assert str(err.value) == NO_FAMILY
    assert receive(rmi.FrcSetUTool(1), '{"Instruction":"FRC_SetUTool","ErrorID":0,"SequenceID":2}').sequence_id == 2


# Lines that name no instruction: which one they answer is unknown, so the connection ends and says why.
NAMES_NO_INSTRUCTION = [
    '{"Instruction":"FRC_WaitTime","ErrorID":0}',
    '{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":"1"}',
    '{"Instruction":16,"ErrorID":0,"SequenceID":1}',
    '["FRC_WaitTime",0]',
    '["FRC_WaitTime",0,1,2]',
    '[]',
]


@pytest.mark.parametrize("reply", NAMES_NO_INSTRUCTION)
def test_a_reply_naming_no_instruction_ends_the_connection(rmi_fake, reply):
    driver = connected(rmi_fake)
    rmi_fake.data.expect_line(lambda line: True).reply(crlf(reply))
    with pytest.raises(ConnectionError) as err:
        driver.send(rmi.FrcWaitTime(1)).wait_timeout(10)
    assert str(err.value) == ENDED + reply
    assert not driver.is_connected()


@pytest.fixture
def call_reply(receive):
    return receive(rmi.FrcCall("MAIN"), '{"Instruction":"FRC_Call","ErrorID":0,"SequenceID":1}')


def test_reply_attributes_and_text(call_reply):
    r = call_reply
    assert str(r) == '{\n  "Instruction": "FRC_Call",\n  "ErrorID": 0,\n  "SequenceID": 1\n}'
    r.sequence_id = 0
    assert str(r).endswith('  "SequenceID": 0\n}')
    r.error_id = 4294967295
    assert r.error_id == 4294967295
    for bad, exc in ((-1, OverflowError), (4294967296, OverflowError), (2**70, OverflowError), (1.0, TypeError)):
        with pytest.raises(exc) as err:
            r.error_id = bad
        assert err.value.__notes__ == ["while processing 'error_id'"]
        assert r.error_id == 4294967295
    with pytest.raises(OverflowError) as err:
        r.sequence_id = -1
    assert str(err.value) == "out of range integral type conversion attempted"
    assert err.value.__notes__ == ["while processing 'sequence_id'"]
    r.sequence_id = True
    assert r.sequence_id == 1
    for attr in ("error_id", "sequence_id"):
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(r, attr)
    with pytest.raises(TypeError):
        rmi.FrcCallResponse()


def test_reply_envelopes_round_trip(call_reply):
    envelope = call_reply.into_response_packet()
    assert type(envelope) is rmi.ResponsePacket.Instruction
    assert type(envelope._0) is rmi.InstructionResponse.FrcCall
    call_reply.error_id = 9
    again = rmi.FrcCallResponse.from_response_packet(packet=envelope)
    assert again is not call_reply and (again.error_id, again.sequence_id) == (0, 1)
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcWaitDINResponse.from_response_packet(envelope)
    with pytest.raises(TypeError) as err:
        rmi.FrcCallResponse.from_response_packet(call_reply)
    assert str(err.value) == "'FrcCallResponse' object is not an instance of 'ResponsePacket'"
    assert err.value.__notes__ == ["while processing 'packet'"]
    with pytest.raises(TypeError) as err:
        rmi.FrcCallResponse.from_response_packet(rmi.FrcCall("x").into_send_packet())
    assert str(err.value) == "'SendPacket.Instruction' object is not an instance of 'ResponsePacket'"


def test_command_replies_are_refused_by_instruction_reply_classes(receive):
    abort = receive(rmi.FrcAbort(), '{"Command":"FRC_Abort","ErrorID":0}')
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcWaitTimeResponse.from_response_packet(abort.into_response_packet())
    wait = receive(rmi.FrcWaitTime(1), '{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}')
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcAbortResponse.from_response_packet(wait.into_response_packet())


def test_instruction_response_union(call_reply):
    with pytest.raises(TypeError):
        rmi.InstructionResponse()
    kinds = [n for n in vars(rmi.InstructionResponse) if n.startswith("Frc")]
    assert kinds == [n for n in vars(rmi.Instruction) if n.startswith("Frc")] and len(kinds) == 16
    for kind in kinds:
        variant = getattr(rmi.InstructionResponse, kind)
        assert variant.__qualname__ == f"InstructionResponse.{kind}" and variant.__name__ == kind
        assert variant.__text_signature__ == "(_0)" and variant.__doc__ is None
        assert variant.__match_args__ == ("_0",)
        assert variant is not getattr(rmi.Instruction, kind)
    v = rmi.InstructionResponse.FrcCall(call_reply)
    assert isinstance(v, rmi.InstructionResponse) and not isinstance(v, rmi.Instruction)
    assert (v.packet_name, v.error_id, v.sequence_id) == ("FRC_Call", 0, 1)
    assert len(v) == 1 and type(v[0]) is rmi.FrcCallResponse
    assert v._0 is not v._0 and v[0].sequence_id == 1
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        v[1]
    with pytest.raises(OverflowError) as err:
        v[-1]
    assert err.value.__notes__ == ["while processing 'idx'"]
    call_reply.error_id = 4294967295
    assert v.error_id == 0
    call_reply.sequence_id = 4294967295
    big = rmi.InstructionResponse.FrcCall(_0=call_reply)
    assert (big.error_id, big.sequence_id) == (4294967295, 4294967295)
    out = v._0
    out.sequence_id = 5
    assert v.sequence_id == 1
    with pytest.raises(AttributeError):
        v.error_id = 1
    match rmi.ResponsePacket.Instruction(v):
        case rmi.ResponsePacket.Instruction(rmi.InstructionResponse.FrcCall(reply)):
            assert type(reply) is rmi.FrcCallResponse and reply.sequence_id == 1
        case _:
            pytest.fail("the reply envelope did not match")
    assert type(rmi.ResponsePacket.Instruction(v)._0) is rmi.InstructionResponse.FrcCall


def test_instruction_response_variant_errors(receive, call_reply):
    din = receive(rmi.FrcWaitDIN(1, OnOff.ON), '{"Instruction":"FRC_WaitDIN","ErrorID":0,"SequenceID":2}')
    with pytest.raises(TypeError) as err:
        rmi.InstructionResponse.FrcCall(din)
    assert str(err.value) == "'FrcWaitDINResponse' object is not an instance of 'FrcCallResponse'"
    assert err.value.__notes__ == ["while processing '_0'"]
    with pytest.raises(TypeError) as err:
        rmi.InstructionResponse.FrcCall(rmi.FrcCall("x"))
    assert str(err.value) == "'FrcCall' object is not an instance of 'FrcCallResponse'"
    with pytest.raises(TypeError) as err:
        rmi.ResponsePacket.Instruction(call_reply)
    assert str(err.value) == "'FrcCallResponse' object is not an instance of 'InstructionResponse'"
    assert err.value.__notes__ == ["while processing '_0'"]

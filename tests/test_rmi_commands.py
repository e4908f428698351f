"""RMI command classes as Python sees them without a controller: the 42 record classes,
their constructors, conversions and texts, and the Command and CommandResponse unions."""

import pytest

from kelvane._kelvane_core import rmi

OnOff, ApplicationType, PalletizingMode = rmi.OnOff, rmi.ApplicationType, rmi.PalletizingMode

# Request kinds in descending byte order of their names: the registration order.
KINDS = ["FrcWriteUToolData", "FrcWriteUFrameData", "FrcWritePositionRegister", "FrcWriteDOUT",
         "FrcSetUFrameUTool", "FrcSetOverRide", "FrcReset", "FrcReadUToolData", "FrcReadUFrameData",
         "FrcReadTCPSpeed", "FrcReadPositionRegister", "FrcReadJointAngles", "FrcReadError", "FrcReadDIN",
         "FrcReadCartesianPosition", "FrcPause", "FrcInitialize", "FrcGetUFrameUTool", "FrcGetStatus",
         "FrcContinue", "FrcAbort"]
COMMAND_ORDER = ["FrcInitialize", "FrcAbort", "FrcPause", "FrcReadError", "FrcContinue", "FrcSetUFrameUTool",
                 "FrcReadPositionRegister", "FrcWritePositionRegister", "FrcSetOverRide", "FrcGetStatus",
                 "FrcGetUFrameUTool", "FrcWriteUToolData", "FrcReadUFrameData", "FrcWriteUFrameData",
                 "FrcReadUToolData", "FrcReset", "FrcReadDIN", "FrcWriteDOUT", "FrcReadCartesianPosition",
                 "FrcReadJointAngles", "FrcReadTCPSpeed"]
RESPONSE_ORDER = ["FrcInitialize", "FrcAbort", "FrcPause", "FrcContinue", "FrcReadError", "FrcSetUFrameUTool",
                  "FrcGetUFrameUTool", "FrcGetStatus", "FrcReadUFrameData", "FrcWriteUFrameData",
                  "FrcReadUToolData", "FrcWriteUToolData", "FrcReadDIN", "FrcReadCartesianPosition",
                  "FrcWriteDOUT", "FrcReadJointAngles", "FrcSetOverRide", "FrcReadPositionRegister",
                  "FrcWritePositionRegister", "FrcReset", "FrcReadTCPSpeed"]
PACKET_NAMES = {kind: "FRC_" + kind[3:] for kind in KINDS}

SIGNATURES = {
    "FrcInitialize": "(group_mask=None, application=None, equipment=None, rtsa=False, palletizing_mode=None)",
    "FrcAbort": "()", "FrcPause": "()", "FrcContinue": "()", "FrcReset": "()", "FrcGetStatus": "()",
    "FrcReadTCPSpeed": "()",
    "FrcReadError": "(count=None)",
    "FrcSetOverRide": "(value)",
    "FrcSetUFrameUTool": "(u_tool_number, u_frame_number, group=None)",
    "FrcGetUFrameUTool": "(group=None)",
    "FrcReadUFrameData": "(frame_number, group=None)",
    "FrcWriteUFrameData": "(frame_number, frame, group=None)",
    "FrcReadUToolData": "(frame_number, group=None)",
    "FrcWriteUToolData": "(tool_number, frame, group=None)",
    "FrcReadDIN": "(port_number)",
    "FrcWriteDOUT": "(port_num, port_val)",
    "FrcReadPositionRegister": "(register_number, group=None)",
    "FrcWritePositionRegister": "(register_number, configuration, position, group=None)",
    "FrcReadCartesianPosition": "(group=None)",
    "FrcReadJointAngles": "(group=None)",
}

# Attributes of every class in declaration order; the reply side shows the quirky names.
ATTRIBUTES = {
    "FrcInitialize": ["group_mask", "application", "equipment", "rtsa", "palletizing_mode"],
    "FrcReadError": ["count"],
    "FrcSetUFrameUTool": ["u_frame_number", "u_tool_number", "group"],
    "FrcWritePositionRegister": ["register_number", "congifuration", "position", "group"],
    "FrcWriteDOUT": ["port_number", "port_value"],
    "FrcReadErrorResponse": ["error", "count", "error_data", "error_data2", "error_data3", "error_data4",
                             "error_data5"],
    "FrcGetUFrameUToolResponse": ["u_frame_number", "u_tool_number", "error_id", "group"],
    "FrcReadUToolDataResponse": ["error_id", "utool_number", "frame", "group"],
    "FrcReadCartesianPositionResponse": ["error_id", "time_tag", "config", "pos", "group"],
    "FrcReadPositionRegisterResponse": ["error_id", "register_number", "config", "position", "group"],
    "FrcReadJointAnglesResponse": ["error_id", "time_tag", "joint_angles", "group"],
    "FrcGetStatusResponse": ["error_id", "servo_ready", "tp_mode", "rmi_motion_status", "program_status",
                             "single_step_mode", "number_utool", "number_uframe"],
    "FrcAbortResponse": ["error_id"],
    "FrcWriteDOUTResponse": ["error_id"],
    "FrcReadTCPSpeedResponse": ["error_id", "time_tag", "speed"],
}


def properties(cls):
    return [name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"]


def check_raises(call, exc, message, note):
    """`call()` raises `exc` with `message` (when given) and the note naming `note`, or no note."""
    with pytest.raises(exc) as err:
        call()
    if message is not None:
        assert str(err.value) == message
    assert getattr(err.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


# ---- registration and class shape ----

def test_rmi_publishes_each_request_followed_by_its_reply_then_the_unions():
    expected = [n for kind in KINDS for n in (kind, kind + "Response")] + ["Command", "CommandResponse"]
    start = rmi.__all__.index("FrcWriteUToolData")
    assert rmi.__all__[start:start + len(expected)] == expected
    assert rmi.__all__.index("CommandResponse") < rmi.__all__.index("OnOff")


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
    assert request.counterpart_typeinfo.__text_signature__ == "()"
    with pytest.raises(TypeError):
        request.counterpart_typeinfo(1)


@pytest.mark.parametrize("name,attributes", ATTRIBUTES.items())
def test_attributes_in_declaration_order(name, attributes):
    assert properties(getattr(rmi, name)) == attributes


def test_quirky_names_are_absent_where_the_tables_say():
    register = properties(rmi.FrcWritePositionRegister)
    assert "configuration" not in register
    assert "error_id" not in properties(rmi.FrcReadErrorResponse)
    assert "tool_number" not in properties(rmi.FrcReadUToolData)
    assert "group" not in properties(rmi.FrcWriteDOUTResponse)
    assert "group" not in properties(rmi.FrcWritePositionRegisterResponse)
    assert rmi.FrcReadJointAnglesResponse.joints.__text_signature__ == "($self, format, template)"
    assert not hasattr(rmi.FrcReadCartesianPositionResponse, "joints")


# ---- construction ----

BINDING_ERRORS = [
    (lambda: rmi.FrcSetOverRide(), "FrcSetOverRide.__new__() missing 1 required positional argument: 'value'"),
    (lambda: rmi.FrcAbort(1), "FrcAbort.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: rmi.FrcAbort(1, 2), "FrcAbort.__new__() takes 0 positional arguments but 2 were given"),
    (lambda: rmi.FrcInitialize(1, None, 2, True, None, 6),
     "FrcInitialize.__new__() takes from 0 to 5 positional arguments but 6 were given"),
    (lambda: rmi.FrcAbort(x=1), "FrcAbort.__new__() got an unexpected keyword argument 'x'"),
    (lambda: rmi.FrcReadError(1, count=2), "FrcReadError.__new__() got multiple values for argument 'count'"),
    (lambda: rmi.FrcWriteDOUT(),
     "FrcWriteDOUT.__new__() missing 2 required positional arguments: 'port_num' and 'port_val'"),
    (lambda: rmi.FrcWriteDOUT(port_number=7, port_value=OnOff.ON),
     "FrcWriteDOUT.__new__() got an unexpected keyword argument 'port_number'"),
    (lambda: rmi.FrcSetUFrameUTool(1),
     "FrcSetUFrameUTool.__new__() missing 1 required positional argument: 'u_frame_number'"),
    (lambda: rmi.FrcReadDIN(), "FrcReadDIN.__new__() missing 1 required positional argument: 'port_number'"),
    # The keyword is `configuration`, though the attribute is spelt `congifuration`.
    (lambda: rmi.FrcWritePositionRegister(1, congifuration=object(), position=object()),
     "FrcWritePositionRegister.__new__() got an unexpected keyword argument 'congifuration'"),
    (lambda: rmi.FrcWritePositionRegister(1),
     "FrcWritePositionRegister.__new__() missing 2 required positional arguments: 'configuration' and "
     "'position'"),
    (lambda: rmi.FrcWriteUToolData(),
     "FrcWriteUToolData.__new__() missing 2 required positional arguments: 'tool_number' and 'frame'"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS)
def test_binding_errors_have_exact_texts_and_no_note(call, message):
    check_raises(call, TypeError, message, None)


def _assign(obj, name, value):
    setattr(obj, name, value)


CONVERSION_ERRORS = [
    (lambda: rmi.FrcInitialize(group_mask=256), OverflowError, "out of range integral type conversion attempted",
     "group_mask"),
    (lambda: rmi.FrcInitialize(group_mask=-1), OverflowError, "out of range integral type conversion attempted",
     "group_mask"),
    (lambda: rmi.FrcInitialize(application="Arc"), TypeError, "'str' object is not an instance of 'ApplicationType'",
     "application"),
    (lambda: rmi.FrcInitialize(palletizing_mode=0), TypeError,
     "'int' object is not an instance of 'PalletizingMode'", "palletizing_mode"),
    (lambda: rmi.FrcInitialize(rtsa=None), TypeError, "'None' is not an instance of 'bool'", "rtsa"),
    (lambda: rmi.FrcInitialize(rtsa=1), TypeError, "'int' object is not an instance of 'bool'", "rtsa"),
    (lambda: _assign(rmi.FrcInitialize(), "rtsa", 1), TypeError, "'int' object is not an instance of 'bool'", "on"),
    (lambda: rmi.FrcWriteUToolData(1, None), TypeError, "'None' is not an instance of 'FrameData'", "frame"),
    (lambda: rmi.FrcWriteUToolData(1, 2.0), TypeError, "'float' object is not an instance of 'FrameData'", "frame"),
    (lambda: rmi.FrcWriteDOUT(7, True), TypeError, "'bool' object is not an instance of 'OnOff'", "port_val"),
    (lambda: rmi.FrcWriteDOUT(7, 1), TypeError, "'int' object is not an instance of 'OnOff'", "port_val"),
    (lambda: rmi.FrcWriteDOUT(65536, OnOff.ON), OverflowError, None, "port_num"),
    (lambda: _assign(rmi.FrcWriteDOUT(7, OnOff.ON), "port_value", None), TypeError,
     "'None' is not an instance of 'OnOff'", "port_value"),
    (lambda: rmi.FrcSetOverRide(None), TypeError, None, "value"),
    (lambda: rmi.FrcSetOverRide(256), OverflowError, None, "value"),
    (lambda: _assign(rmi.FrcSetOverRide(1), "value", None), TypeError, None, "value"),
    (lambda: rmi.FrcSetUFrameUTool(256, 1), OverflowError, None, "u_tool_number"),
    (lambda: rmi.FrcSetUFrameUTool(-1, 1), OverflowError, None, "u_tool_number"),
    # Arguments are converted in signature order: the tool number fails first.
    (lambda: rmi.FrcSetUFrameUTool(300, "x"), OverflowError, None, "u_tool_number"),
    (lambda: rmi.FrcReadUFrameData(128), OverflowError, None, "frame_number"),
    (lambda: rmi.FrcReadUToolData(1.0), TypeError, None, "frame_number"),
    (lambda: rmi.FrcReadDIN(65536), OverflowError, None, "port_number"),
    (lambda: rmi.FrcReadDIN(-1), OverflowError, None, "port_number"),
    (lambda: rmi.FrcReadDIN(2**70), OverflowError, None, "port_number"),
    (lambda: rmi.FrcReadJointAngles(256), OverflowError, None, "group"),
    (lambda: rmi.FrcReadPositionRegister(65536), OverflowError, None, "register_number"),
    (lambda: _assign(rmi.FrcReadPositionRegister(1), "register_number", -1), OverflowError, None,
     "register_number"),
    (lambda: rmi.FrcWritePositionRegister(1, None, None), TypeError, "'None' is not an instance of 'Configuration'",
     "configuration"),
    (lambda: rmi.FrcGetUFrameUTool(group="1"), TypeError, None, "group"),
]


@pytest.mark.parametrize("call,exc,message,note", CONVERSION_ERRORS)
def test_conversion_errors_keep_their_text_and_name_the_argument(call, exc, message, note):
    check_raises(call, exc, message, note)


def test_initialize_defaults_and_positional_equals_keyword():
    init = rmi.FrcInitialize()
    assert [init.group_mask, init.application, init.equipment, init.palletizing_mode] == [None] * 4
    assert init.rtsa is False
    a = rmi.FrcInitialize(1, None, 2, True, None)
    b = rmi.FrcInitialize(group_mask=1, equipment=2, rtsa=True)
    for obj in (a, b):
        assert (obj.group_mask, obj.application, obj.equipment, obj.rtsa, obj.palletizing_mode) == (1, None, 2, True,
                                                                                                  None)
    assert rmi.FrcInitialize(group_mask=True).group_mask == 1
    full = rmi.FrcInitialize(application=ApplicationType.Arc, palletizing_mode=PalletizingMode.MSPIUP)
    assert full.application is ApplicationType.Arc and full.palletizing_mode is PalletizingMode.MSPIUP


def test_request_attributes_convert_and_store():
    tool = rmi.FrcSetUFrameUTool(3, 1)
    assert (tool.u_tool_number, tool.u_frame_number, tool.group) == (3, 1, None)
    same = rmi.FrcSetUFrameUTool(u_frame_number=1, u_tool_number=3)
    assert (same.u_tool_number, same.u_frame_number) == (3, 1)
    tool.group = 0
    assert tool.group == 0
    tool.group = None
    assert tool.group is None

    dout = rmi.FrcWriteDOUT(port_num=7, port_val=OnOff.ON)
    assert dout.port_number == 7 and dout.port_value is OnOff.ON
    dout.port_value = OnOff.OFF
    assert dout.port_value is dout.port_value is OnOff.OFF

    register = rmi.FrcReadPositionRegister(40000)
    assert register.register_number == 40000
    assert rmi.FrcReadUFrameData(-1).frame_number == -1
    assert rmi.FrcReadUToolData(5).frame_number == 5
    assert rmi.FrcReadDIN(65535).port_number == 65535
    assert rmi.FrcSetOverRide(255).value == 255
    assert rmi.FrcReadCartesianPosition(None).group is None and rmi.FrcReadCartesianPosition(3).group == 3

    init = rmi.FrcInitialize()
    init.rtsa = True
    assert init.rtsa is True


def test_deleting_an_attribute_is_refused_and_keeps_the_value():
    request = rmi.FrcReadError(3)
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del request.count
    assert request.count == 3


def test_records_have_no_value_equality():
    a, b = rmi.FrcReadDIN(1), rmi.FrcReadDIN(1)
    assert a != b and a == a


# ---- text forms of requests ----

REQUEST_TEXTS = [
    (rmi.FrcAbort(), '{\n  "Command": "FRC_Abort"\n}'),
    (rmi.FrcInitialize(group_mask=1, rtsa=True),
     '{\n  "Command": "FRC_Initialize",\n  "GroupMask": 1,\n  "RTSA": "ON"\n}'),
    (rmi.FrcInitialize(application=ApplicationType.Spot, palletizing_mode=PalletizingMode.ZEROUP),
     '{\n  "Command": "FRC_Initialize",\n  "Application": "Spot",\n  "PLTZMODE": "ZEROUP"\n}'),
    (rmi.FrcSetUFrameUTool(3, 1, 0),
     '{\n  "Command": "FRC_SetUFrameUTool",\n  "UFrameNumber": 1,\n  "UToolNumber": 3,\n  "Group": 0\n}'),
    (rmi.FrcWriteDOUT(7, OnOff.OFF), '{\n  "Command": "FRC_WriteDOUT",\n  "PortNumber": 7,\n  "PortValue": "OFF"\n}'),
    (rmi.FrcReadUToolData(-1), '{\n  "Command": "FRC_ReadUToolData",\n  "FrameNumber": -1\n}'),
]


@pytest.mark.parametrize("request_,text", REQUEST_TEXTS)
def test_request_text_is_its_indented_object(request_, text):
    assert str(request_) == text
    assert repr(request_).startswith("<builtins.")


# ---- the Command union ----

def test_union_bases_cannot_be_instantiated():
    for cls in (rmi.Command, rmi.CommandResponse):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            cls(rmi.FrcAbort())
        assert cls.__doc__ is None


def test_variant_classes_follow_each_unions_own_order():
    assert [n for n in vars(rmi.Command) if n.startswith("Frc")] == COMMAND_ORDER
    assert [n for n in vars(rmi.CommandResponse) if n.startswith("Frc")] == RESPONSE_ORDER
    for union in (rmi.Command, rmi.CommandResponse):
        for name in COMMAND_ORDER:
            variant = getattr(union, name)
            assert variant is getattr(union, name)
            assert variant.__name__ == name
            assert variant.__qualname__ == f"{union.__name__}.{name}"
            assert variant.__text_signature__ == "(_0)"
            assert variant.__match_args__ == ("_0",)
            assert issubclass(variant, union)
            with pytest.raises(TypeError):
                type("Sub", (variant,), {})
    assert rmi.Command.FrcReadDIN is not rmi.CommandResponse.FrcReadDIN
    assert not hasattr(rmi.Command, "error_id")


def test_command_variant_is_a_one_element_tuple_of_its_record():
    v = rmi.Command.FrcAbort(rmi.FrcAbort())
    assert len(v) == 1
    assert type(v[0]) is rmi.FrcAbort
    assert v.packet_name == "FRC_Abort"
    assert isinstance(v, rmi.Command) and not isinstance(v, rmi.FrcAbort)
    assert v._0 is not v._0
    (a,) = v
    assert type(a) is rmi.FrcAbort
    with pytest.raises(ValueError):
        a, b = v
    assert [type(x) for x in list(v)] == [rmi.FrcAbort]
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        v[1]
    with pytest.raises(IndexError):
        v[True]
    assert type(v[False]) is rmi.FrcAbort
    with pytest.raises(OverflowError) as err:
        v[-1]
    assert err.value.__notes__ == ["while processing 'idx'"]
    with pytest.raises(TypeError) as err:
        v[0:1]
    assert err.value.__notes__ == ["while processing 'idx'"]
    with pytest.raises(AttributeError):
        v._0 = rmi.FrcAbort()
    with pytest.raises(AttributeError):
        del v._0
    assert str(v).startswith("<builtins.FrcAbort object")


# Arguments that build each request without member records (only replies carry those).
BUILD_ARGS = {"FrcSetOverRide": (1,), "FrcSetUFrameUTool": (1, 2), "FrcReadPositionRegister": (1,),
              "FrcReadUFrameData": (1,), "FrcReadUToolData": (1,), "FrcReadDIN": (1,),
              "FrcWriteDOUT": (1, OnOff.ON)}
BUILDABLE = [k for k in COMMAND_ORDER
             if k not in ("FrcWritePositionRegister", "FrcWriteUToolData", "FrcWriteUFrameData")]


@pytest.mark.parametrize("kind", BUILDABLE)
def test_every_command_variant_names_its_packet(kind):
    variant = getattr(rmi.Command, kind)(getattr(rmi, kind)(*BUILD_ARGS.get(kind, ())))
    assert type(variant) is getattr(rmi.Command, kind)
    assert variant.packet_name == PACKET_NAMES[kind]
    assert type(variant._0) is getattr(rmi, kind)


def test_command_variant_holds_a_copy_in_and_out():
    record = rmi.FrcReadDIN(5)
    v = rmi.Command.FrcReadDIN(_0=record)
    record.port_number = 6
    assert v._0.port_number == 5
    out = v._0
    out.port_number = 7
    assert v[0].port_number == 5 and record.port_number == 6
    match rmi.Command.FrcReadDIN(rmi.FrcReadDIN(5)):
        case rmi.Command.FrcReadError(x):
            pytest.fail("matched another kind")
        case rmi.Command.FrcReadDIN(x):
            assert type(x) is rmi.FrcReadDIN and x.port_number == 5
    match v:
        case rmi.Command.FrcReadDIN(_0=y):
            assert y.port_number == 5


UNION_ARGUMENT_ERRORS = [
    (lambda: rmi.Command.FrcInitialize(), "FrcInitialize.__new__() missing 1 required positional argument: '_0'",
     None),
    (lambda: rmi.Command.FrcInitialize(rmi.FrcInitialize(), rmi.FrcInitialize()),
     "FrcInitialize.__new__() takes 1 positional arguments but 2 were given", None),
    (lambda: rmi.Command.FrcInitialize(x=1), "FrcInitialize.__new__() got an unexpected keyword argument 'x'", None),
    (lambda: rmi.Command.FrcInitialize(rmi.FrcInitialize(), _0=rmi.FrcInitialize()),
     "FrcInitialize.__new__() got multiple values for argument '_0'", None),
    (lambda: rmi.Command.FrcInitialize(rmi.FrcAbort()), "'FrcAbort' object is not an instance of 'FrcInitialize'",
     "_0"),
    (lambda: rmi.Command.FrcInitialize(None), "'None' is not an instance of 'FrcInitialize'", "_0"),
    (lambda: rmi.Command.FrcInitialize(1), "'int' object is not an instance of 'FrcInitialize'", "_0"),
    (lambda: rmi.Command.FrcInitialize(rmi.Command.FrcInitialize(rmi.FrcInitialize())),
     "'Command.FrcInitialize' object is not an instance of 'FrcInitialize'", "_0"),
    (lambda: rmi.CommandResponse.FrcReadDIN(rmi.FrcReadDIN(1)),
     "'FrcReadDIN' object is not an instance of 'FrcReadDINResponse'", "_0"),
    (lambda: rmi.CommandResponse.FrcReadDIN(None), "'None' is not an instance of 'FrcReadDINResponse'", "_0"),
    (lambda: rmi.CommandResponse.FrcReadDIN(), "FrcReadDIN.__new__() missing 1 required positional argument: '_0'",
     None),
]


@pytest.mark.parametrize("call,message,note", UNION_ARGUMENT_ERRORS)
def test_union_variant_argument_errors(call, message, note):
    check_raises(call, TypeError, message, note)


# ---- request envelopes ----

@pytest.mark.parametrize("kind", BUILDABLE)
def test_request_envelopes_round_trip_a_copy(kind):
    request = getattr(rmi, kind)(*BUILD_ARGS.get(kind, ()))
    envelope = request.into_send_packet()
    assert type(envelope) is rmi.SendPacket.Command
    assert type(envelope._0) is getattr(rmi.Command, kind)
    again = getattr(rmi, kind).from_send_packet(envelope)
    assert type(again) is getattr(rmi, kind) and again is not request
    assert str(again) == str(request)


def test_an_envelope_keeps_the_values_it_was_made_with():
    request = rmi.FrcReadError(3)
    envelope = request.into_send_packet()
    request.count = 5
    assert rmi.FrcReadError.from_send_packet(packet=envelope).count == 3
    dout = rmi.FrcWriteDOUT.from_send_packet(rmi.FrcWriteDOUT(7, OnOff.ON).into_send_packet())
    assert dout.port_number == 7 and dout.port_value is OnOff.ON
    built = rmi.SendPacket.Command(rmi.Command.FrcAbort(rmi.FrcAbort()))
    assert type(rmi.FrcAbort.from_send_packet(built)) is rmi.FrcAbort


ENVELOPE_ERRORS = [
    (lambda: rmi.FrcAbort.from_send_packet(rmi.FrcPause().into_send_packet()), ValueError, "Packet type mismatch",
     None),
    (lambda: rmi.FrcReadDIN.from_send_packet(rmi.FrcWriteDOUT(7, OnOff.ON).into_send_packet()), ValueError,
     "Packet type mismatch", None),
    # Same fields, other kind.
    (lambda: rmi.FrcReadUFrameData.from_send_packet(rmi.FrcReadUToolData(1).into_send_packet()), ValueError,
     "Packet type mismatch", None),
    (lambda: rmi.FrcAbort.from_send_packet(rmi.FrcAbort()), TypeError,
     "'FrcAbort' object is not an instance of 'SendPacket'", "packet"),
    (lambda: rmi.FrcAbortResponse.from_response_packet(rmi.FrcAbort().into_send_packet()), TypeError,
     "'SendPacket.Command' object is not an instance of 'ResponsePacket'", "packet"),
    (lambda: rmi.FrcAbort.from_send_packet(), TypeError,
     "FrcAbort.from_send_packet() missing 1 required positional argument: 'packet'", None),
    (lambda: rmi.FrcAbort().into_send_packet(1), TypeError, None, None),
]


@pytest.mark.parametrize("call,exc,message,note", ENVELOPE_ERRORS)
def test_envelope_method_errors(call, exc, message, note):
    check_raises(call, exc, message, note)


def test_envelope_method_signatures():
    assert rmi.FrcAbort.into_send_packet.__text_signature__ == "($self)"
    assert rmi.FrcAbort.from_send_packet.__text_signature__ == "(packet)"
    assert rmi.FrcAbortResponse.into_response_packet.__text_signature__ == "($self)"
    assert rmi.FrcAbortResponse.from_response_packet.__text_signature__ == "(packet)"
    assert not hasattr(rmi.FrcAbort, "into_response_packet")
    assert not hasattr(rmi.FrcAbortResponse, "into_send_packet")

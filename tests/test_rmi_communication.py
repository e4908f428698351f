"""Python classes of the communication packets: construction, text form, envelope
conversions with their exact errors, and counterpart classes."""

import pytest

from fakes.harness import crlf
from fakes.rmi import CONNECT_REQUEST, DISCONNECT_REPLY, DISCONNECT_REQUEST
from kelvane._kelvane_core import rmi


def terminate_reply():
    return rmi.ResponsePacket.Communication(rmi.CommunicationResponse.FrcTerminate(rmi.FrcTerminateResponse()))


@pytest.mark.parametrize("cls,signature,text", [
    (rmi.FrcConnect, "()", '{\n  "Communication": "FRC_Connect"\n}'),
    (rmi.FrcDisconnect, "()", '{\n  "Communication": "FRC_Disconnect"\n}'),
    (rmi.FrcTerminateResponse, "()", '{\n  "Communication": "FRC_Terminate"\n}'),
])
def test_constructible_packets_and_their_text(cls, signature, text):
    assert cls.__text_signature__ == signature
    assert cls.__module__ == "builtins"
    assert str(cls()) == text
    with pytest.raises(TypeError) as err:
        cls(1)
    assert str(err.value) == f"{cls.__name__}.__new__() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", [rmi.FrcConnectResponse, rmi.FrcDisconnectResponse, rmi.FrcSystemFaultResponse])
def test_replies_cannot_be_constructed(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("cls,attrs", [
    (rmi.FrcConnectResponse, ["error_id", "port_number", "major_version", "minor_version"]),
    (rmi.FrcDisconnectResponse, ["error_id"]),
    (rmi.FrcSystemFaultResponse, ["sequence_id"]),
])
def test_reply_attributes(cls, attrs):
    # Reply objects only come from the controller; their values are checked with the driver.
    assert [name for name in vars(cls) if not name.startswith("_") and name not in (
        "from_response_packet", "into_response_packet", "counterpart_typeinfo")] == attrs


def test_method_sets():
    for cls in (rmi.FrcConnect, rmi.FrcDisconnect):
        assert {"from_send_packet", "into_send_packet", "counterpart_typeinfo"} <= set(vars(cls))
        assert "from_response_packet" not in vars(cls)
    for cls in (rmi.FrcConnectResponse, rmi.FrcDisconnectResponse):
        assert {"from_response_packet", "into_response_packet", "counterpart_typeinfo"} <= set(vars(cls))
        assert "from_send_packet" not in vars(cls)
    for cls in (rmi.FrcTerminateResponse, rmi.FrcSystemFaultResponse):
        assert not {"from_response_packet", "into_response_packet", "counterpart_typeinfo"} & set(vars(cls))
    assert rmi.FrcConnect.from_send_packet.__text_signature__ == "(packet)"
    assert rmi.FrcConnectResponse.from_response_packet.__text_signature__ == "(packet)"
    assert rmi.FrcConnect.counterpart_typeinfo.__text_signature__ == "()"


@pytest.mark.parametrize("request_cls,reply_cls", [
    (rmi.FrcConnect, rmi.FrcConnectResponse),
    (rmi.FrcDisconnect, rmi.FrcDisconnectResponse),
])
def test_counterparts(request_cls, reply_cls):
    assert request_cls.counterpart_typeinfo() is reply_cls
    assert reply_cls.counterpart_typeinfo() is request_cls
    assert request_cls().counterpart_typeinfo() is reply_cls


@pytest.mark.parametrize("cls,name", [(rmi.FrcConnect, "FRC_Connect"), (rmi.FrcDisconnect, "FRC_Disconnect")])
def test_requests_round_trip_through_their_envelope(cls, name):
    packet = cls()
    envelope = packet.into_send_packet()
    assert type(envelope) is rmi.SendPacket.Communication
    assert envelope._0.packet_name == name
    back = cls.from_send_packet(envelope)
    assert type(back) is cls and back is not packet
    assert str(back) == str(packet)
    built = rmi.SendPacket.Communication(getattr(rmi.Communication, cls.__name__)(cls()))
    assert type(cls.from_send_packet(built)) is cls


def test_notice_envelope_round_trip():
    envelope = terminate_reply()
    assert type(envelope._0._0) is rmi.FrcTerminateResponse
    assert str(envelope._0._0) == '{\n  "Communication": "FRC_Terminate"\n}'


CONVERSION_ERRORS = [
    (lambda: rmi.FrcConnect.from_send_packet(42), TypeError, "'int' object is not an instance of 'SendPacket'", True),
    (lambda: rmi.FrcConnect.from_send_packet(None), TypeError, "'None' is not an instance of 'SendPacket'", True),
    (lambda: rmi.FrcConnect.from_send_packet(rmi.FrcConnect()), TypeError,
     "'FrcConnect' object is not an instance of 'SendPacket'", True),
    (lambda: rmi.FrcConnect.from_send_packet(rmi.Communication.FrcConnect(rmi.FrcConnect())), TypeError,
     "'Communication.FrcConnect' object is not an instance of 'SendPacket'", True),
    (lambda: rmi.FrcConnect.from_send_packet(terminate_reply()), TypeError,
     "'ResponsePacket.Communication' object is not an instance of 'SendPacket'", True),
    (lambda: rmi.FrcConnect.from_send_packet(rmi.FrcDisconnect().into_send_packet()), ValueError,
     "Packet type mismatch", False),
    (lambda: rmi.FrcDisconnect.from_send_packet(rmi.FrcConnect().into_send_packet()), ValueError,
     "Packet type mismatch", False),
    (lambda: rmi.FrcConnectResponse.from_response_packet(rmi.FrcConnect().into_send_packet()), TypeError,
     "'SendPacket.Communication' object is not an instance of 'ResponsePacket'", True),
    (lambda: rmi.FrcConnectResponse.from_response_packet(None), TypeError,
     "'None' is not an instance of 'ResponsePacket'", True),
    (lambda: rmi.FrcConnectResponse.from_response_packet(terminate_reply()), ValueError, "Packet type mismatch", False),
    (lambda: rmi.FrcDisconnectResponse.from_response_packet(terminate_reply()), ValueError, "Packet type mismatch",
     False),
]


@pytest.mark.parametrize("call,exc,message,noted", CONVERSION_ERRORS)
def test_envelope_conversion_errors(call, exc, message, noted):
    with pytest.raises(exc) as err:
        call()
    assert str(err.value) == message
    assert getattr(err.value, "__notes__", None) == (["while processing 'packet'"] if noted else None)


@pytest.mark.parametrize("call,message", [
    (lambda: rmi.FrcConnect.from_send_packet(), "FrcConnect.from_send_packet() missing 1 required positional argument: 'packet'"),
    (lambda: rmi.FrcConnect.from_send_packet(1, 2),
     "FrcConnect.from_send_packet() takes 1 positional arguments but 2 were given"),
    (lambda: rmi.FrcConnectResponse.from_response_packet(x=1),
     "FrcConnectResponse.from_response_packet() got an unexpected keyword argument 'x'"),
])
def test_conversion_binding_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_from_send_packet_takes_the_keyword():
    envelope = rmi.FrcConnect().into_send_packet()
    assert type(rmi.FrcConnect.from_send_packet(packet=envelope)) is rmi.FrcConnect


# ---- replies and handshakes read from the fake controller ----

NO_FAMILY = "Rmi serialization error: data did not match any variant of untagged enum ResponsePacket"


def connect_text(error_id, port, major, minor):
    return ('{\n  "Communication": "FRC_Connect",\n'
            f'  "ErrorID": {error_id},\n  "PortNumber": {port},\n  "MajorVersion": {major},\n'
            f'  "MinorVersion": {minor}\n}}')


@pytest.fixture
def driver(rmi_fake):
    """A connected driver, disconnected at the end."""
    d = rmi.RmiDriver(rmi.RmiDriverConfig(rmi_fake.address))
    d.connect()
    yield d
    rmi_fake.data.expect_line(DISCONNECT_REQUEST)
    d.disconnect()


UNMATCHED = "settles nothing"
OWN_REPLY = b'{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":1,"MajorVersion":2,"MinorVersion":3}'

# (line the controller answers an "FRC_Connect" request with, str() of the reply or the error text)
CONNECT_REPLY_LINES = [
    (b'{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":65535,"MajorVersion":1,"MinorVersion":2}',
     connect_text(0, 65535, 1, 2)),
    # Any member order, unknown members skipped, spaces and tabs after the object.
    (b'{"MinorVersion":4,"Extra":[1,{"a":null}],"PortNumber":7,"Communication":"FRC_Connect","MajorVersion":3,'
     b'"ErrorID":0} \t ', connect_text(0, 7, 3, 4)),
    (b'{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":65536,"MajorVersion":1,"MinorVersion":2}',
     NO_FAMILY),
    (b'{"Communication":"FRC_Connect","ErrorID":1.0,"PortNumber":1,"MajorVersion":1,"MinorVersion":2}', NO_FAMILY),
    (b'{"Communication":"FRC_Connect","ErrorID":"0","PortNumber":1,"MajorVersion":1,"MinorVersion":2}', NO_FAMILY),
    (b'{"Communication":"FRC_Connect","ErrorID":-1,"PortNumber":1,"MajorVersion":1,"MinorVersion":2}', NO_FAMILY),
    (b'{"Communication":"FRC_Connect","ErrorID":0,"ErrorID":0,"PortNumber":1,"MajorVersion":1,"MinorVersion":2}',
     NO_FAMILY),
    (b'{"Communication":"FRC_Terminate","ErrorID":0}', NO_FAMILY),
    (b'{"Communication":"FRC_SystemFault"}', NO_FAMILY),
    # Names that no request in flight carries: they settle nothing, and the request takes its own reply.
    (b'{"Communication":"frc_terminate"}', UNMATCHED),
    (b'{"Command":"FRC_GetStatus","ErrorID":0}', UNMATCHED),
]


@pytest.mark.parametrize("line,expected", CONNECT_REPLY_LINES)
def test_reply_lines_as_the_runner_reads_them(rmi_fake, driver, line, expected):
    if expected == UNMATCHED:
        line += b"\r\n" + OWN_REPLY
        expected = connect_text(0, 1, 2, 3)
    rmi_fake.data.expect_line(CONNECT_REQUEST).reply(crlf(line))
    handle = driver.send(rmi.FrcConnect())
    if expected.startswith("{"):
        reply = handle.wait()
        assert type(reply) is rmi.FrcConnectResponse
        assert str(reply) == expected
    else:
        with pytest.raises(RuntimeError) as err:
            handle.wait()
        assert str(err.value) == expected
    assert driver.is_connected()


ENDED = "The controller's replies can no longer be matched to requests; the connection was ended at the line: "
# Lines that name no request (not JSON, JSON that is not an object, a command name that is no command):
# which request they answer is unknown, so the connection ends, and the request shows the line's start.
NAMES_NOTHING = [b"[1.5,2]", b"5", b"x", b"[" * 128 + b"]" * 128, b"[" * 127 + b"]" * 127,
                 b'{"Communication":"FRC_Terminate"} x', b'{"Command":"FRC_WaitDIN"}']


@pytest.mark.parametrize("line", NAMES_NOTHING)
def test_reply_lines_naming_no_request_end_the_connection(rmi_fake, line):
    d = rmi.RmiDriver(rmi.RmiDriverConfig(rmi_fake.address))
    d.connect()
    rmi_fake.data.expect_line(CONNECT_REQUEST).reply(crlf(line))
    with pytest.raises(ConnectionError) as err:
        d.send(rmi.FrcConnect()).wait_timeout(10)
    shown = line.decode() if len(line) <= 200 else line[:200].decode() + "..."
    assert str(err.value) == ENDED + shown
    assert not d.is_connected()


def test_reply_objects_from_the_controller(rmi_fake, driver):
    rmi_fake.data.expect_line(CONNECT_REQUEST).reply(crlf(
        b'{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":16002,"MajorVersion":9,"MinorVersion":40}'))
    rmi_fake.data.expect_line(DISCONNECT_REQUEST).reply(DISCONNECT_REPLY)
    reply = driver.send(rmi.FrcConnect()).wait()
    assert (reply.error_id, reply.port_number, reply.major_version, reply.minor_version) == (0, 16002, 9, 40)
    for name in ("error_id", "port_number", "major_version", "minor_version"):
        with pytest.raises(AttributeError):
            setattr(reply, name, 1)
    envelope = reply.into_response_packet()
    assert type(envelope) is rmi.ResponsePacket.Communication
    family = envelope._0
    assert type(family) is rmi.CommunicationResponse.FrcConnect
    assert (family.packet_name, family.error_id) == ("FRC_Connect", 0)
    back = rmi.FrcConnectResponse.from_response_packet(envelope)
    assert type(back) is rmi.FrcConnectResponse and back is not reply
    assert str(back) == str(reply) == str(family._0) == connect_text(0, 16002, 9, 40)
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcDisconnectResponse.from_response_packet(envelope)

    closing = driver.send(rmi.FrcDisconnect()).wait()
    assert type(closing) is rmi.FrcDisconnectResponse
    assert str(closing) == '{\n  "Communication": "FRC_Disconnect",\n  "ErrorID": 0\n}'
    assert closing.into_response_packet()._0.packet_name == "FRC_Disconnect"
    assert type(rmi.FrcDisconnectResponse.from_response_packet(closing.into_response_packet())) is (
        rmi.FrcDisconnectResponse)


# (handshake reply, the connect reply's text or the error of connect())
HANDSHAKE_REPLIES = [
    # Neither "Communication" nor its value is looked at.
    (b'{"ErrorID":0,"PortNumber":{port},"MajorVersion":9,"MinorVersion":1}', connect_text(0, "{port}", 9, 1)),
    (b'{"Communication":"FRC_Disconnect","MinorVersion":2,"ErrorID":0,"PortNumber":{port},"MajorVersion":8}',
     connect_text(0, "{port}", 8, 2)),
    # The reply is read before its error number is looked at.
    (b'{"ErrorID":5}', "Rmi serialization error: missing field `PortNumber` at line 1 column 13"),
    (b'{"ErrorID":0,"PortNumber":65536}',
     "Rmi serialization error: invalid value: integer `65536`, expected u16 at line 1 column 31"),
    (b'{"ErrorID":0,"PortNumber":1,"MajorVersion":9,"MinorVersion":1} {}',
     "Rmi serialization error: trailing characters at line 1 column 64"),
    (b'{"ErrorID":1,"ErrorID":2}', "Rmi serialization error: duplicate field `ErrorID` at line 1 column 22"),
]


@pytest.mark.parametrize("line,expected", HANDSHAKE_REPLIES)
def test_handshake_replies(rmi_fake, line, expected):
    port = str(rmi_fake.data_port)
    rmi_fake.handshake.expect_line(CONNECT_REQUEST).reply(crlf(line.replace(b"{port}", port.encode())))
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(rmi_fake.address))
    if expected.startswith("{"):
        reply = driver.connect()
        assert str(reply) == expected.replace("{port}", port)
        rmi_fake.data.expect_line(DISCONNECT_REQUEST)
        driver.disconnect()
    else:
        with pytest.raises(RuntimeError) as err:
            driver.connect()
        assert str(err.value) == expected
        assert not driver.is_connected()

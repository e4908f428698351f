"""Python classes of the communication packets: construction, text form, envelope
conversions with their exact errors, and counterpart classes."""

import pytest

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

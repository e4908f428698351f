"""The RMI envelopes and every family union as Python sees them: base classes that cannot be
built, variant classes that behave as one-element tuples, conversions with their exact
errors; and the SoftwareOptions enumeration."""

import pytest

from kelvane._kelvane_core import rmi


def packet_text(obj):
    """The JSON text of the packet inside any number of union layers."""
    while hasattr(obj, "_0"):
        obj = obj._0
    return str(obj)


def terminate_reply():
    return rmi.ResponsePacket.Communication(rmi.CommunicationResponse.FrcTerminate(rmi.FrcTerminateResponse()))


# (variant object factory, base class, variant class, qualname, wrapped type of _0)
VARIANTS = [
    pytest.param(lambda: rmi.FrcConnect().into_send_packet(), rmi.SendPacket, rmi.SendPacket.Communication,
                 "SendPacket.Communication", rmi.Communication.FrcConnect, id="SendPacket"),
    pytest.param(terminate_reply, rmi.ResponsePacket, rmi.ResponsePacket.Communication,
                 "ResponsePacket.Communication", rmi.CommunicationResponse.FrcTerminate, id="ResponsePacket"),
    pytest.param(lambda: rmi.Communication.FrcDisconnect(rmi.FrcDisconnect()), rmi.Communication,
                 rmi.Communication.FrcDisconnect, "Communication.FrcDisconnect", rmi.FrcDisconnect,
                 id="Communication"),
    pytest.param(lambda: rmi.CommunicationResponse.FrcTerminate(rmi.FrcTerminateResponse()),
                 rmi.CommunicationResponse, rmi.CommunicationResponse.FrcTerminate,
                 "CommunicationResponse.FrcTerminate", rmi.FrcTerminateResponse, id="CommunicationResponse"),
]


@pytest.mark.parametrize("make,base,variant,qualname,inner", VARIANTS)
def test_variant_objects_behave_as_one_element_tuples(make, base, variant, qualname, inner):
    e = make()
    assert type(e) is variant
    assert issubclass(variant, base)
    assert variant.__qualname__ == qualname
    assert variant.__name__ == qualname.split(".")[1]
    assert variant.__module__ == "builtins"
    assert variant.__text_signature__ == "(_0)"
    assert variant.__match_args__ == ("_0",)
    assert len(e) == 1
    first = e._0
    assert type(first) is inner
    assert e._0 is not first
    assert type(e[0]) is inner
    assert packet_text(e[0]) == packet_text(first)
    assert len(list(e)) == 1
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        e[1]
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        e[True]
    with pytest.raises(OverflowError):
        e[-1]
    with pytest.raises(TypeError) as err:
        e["0"]
    assert err.value.__notes__ == ["while processing 'idx'"]
    with pytest.raises(TypeError):
        base()
    with pytest.raises(TypeError):
        type("Sub", (variant,), {})
    with pytest.raises(AttributeError):
        e._0 = first
    # Built again from its own _0, by position or keyword, it holds the same packet.
    assert packet_text(variant(first)) == packet_text(e)
    assert packet_text(variant(_0=first)) == packet_text(e)


@pytest.mark.parametrize("base,names", [
    (rmi.SendPacket, ["Communication", "Command", "Instruction", "Never"]),
    (rmi.ResponsePacket, ["Communication", "Command", "Instruction", "Never"]),
    (rmi.Communication, ["FrcConnect", "FrcDisconnect"]),
    (rmi.CommunicationResponse, ["FrcConnect", "FrcDisconnect", "FrcTerminate", "FrcSystemFault"]),
])
def test_bases_list_their_variant_classes_in_order(base, names):
    assert [n for n in vars(base) if n in names] == names
    for n in names:
        assert getattr(base, n) is getattr(base, n)
        assert getattr(base, n).__qualname__ == f"{base.__name__}.{n}"
    with pytest.raises(TypeError):
        base()


BAD_VARIANT_ARGUMENTS = [
    (lambda: rmi.SendPacket.Communication(rmi.FrcConnect()), "'FrcConnect' object is not an instance of 'Communication'"),
    (lambda: rmi.SendPacket.Communication(None), "'None' is not an instance of 'Communication'"),
    (lambda: rmi.SendPacket.Command(rmi.Communication.FrcConnect(rmi.FrcConnect())),
     "'Communication.FrcConnect' object is not an instance of 'Command'"),
    (lambda: rmi.SendPacket.Instruction(rmi.Communication.FrcConnect(rmi.FrcConnect())),
     "'Communication.FrcConnect' object is not an instance of 'Instruction'"),
    (lambda: rmi.SendPacket.Never(1), "'int' object is not an instance of 'NeverPacket'"),
    (lambda: rmi.ResponsePacket.Never(None), "'None' is not an instance of 'NeverPacket'"),
    (lambda: rmi.ResponsePacket.Communication(rmi.Communication.FrcConnect(rmi.FrcConnect())),
     "'Communication.FrcConnect' object is not an instance of 'CommunicationResponse'"),
    (lambda: rmi.Communication.FrcConnect(rmi.FrcDisconnect()), "'FrcDisconnect' object is not an instance of 'FrcConnect'"),
    (lambda: rmi.CommunicationResponse.FrcTerminate(rmi.FrcConnect()),
     "'FrcConnect' object is not an instance of 'FrcTerminateResponse'"),
]


@pytest.mark.parametrize("call,message", BAD_VARIANT_ARGUMENTS)
def test_variant_constructors_refuse_other_classes(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
    assert err.value.__notes__ == ["while processing '_0'"]


@pytest.mark.parametrize("call,message", [
    (lambda: rmi.SendPacket.Communication(), "Communication.__new__() missing 1 required positional argument: '_0'"),
    (lambda: rmi.SendPacket.Communication(1, 2), "Communication.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: rmi.SendPacket.Communication(1, _0=1), "Communication.__new__() got multiple values for argument '_0'"),
])
def test_variant_constructors_bind_exactly_one_argument(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_structural_pattern_matching_binds_the_wrapped_packet():
    e = rmi.FrcConnect().into_send_packet()
    match e:
        case rmi.SendPacket.Instruction(_):
            pytest.fail("matched another family")
        case rmi.SendPacket.Communication(rmi.Communication.FrcConnect(packet)):
            assert type(packet) is rmi.FrcConnect
        case _:
            pytest.fail("no family matched")
    match terminate_reply():
        case rmi.ResponsePacket.Communication(rmi.CommunicationResponse.FrcTerminate(notice)):
            assert type(notice) is rmi.FrcTerminateResponse
        case _:
            pytest.fail("no family matched")


def test_command_envelopes_hold_command_variants():
    command = rmi.Command.FrcAbort(rmi.FrcAbort())
    envelope = rmi.SendPacket.Command(command)
    assert type(envelope._0) is rmi.Command.FrcAbort
    assert envelope._0 is not command
    assert type(rmi.SendPacket.Command(_0=command)._0) is rmi.Command.FrcAbort
    match envelope:
        case rmi.SendPacket.Instruction(_):
            pytest.fail("matched the instruction family")
        case rmi.SendPacket.Command(bound):
            assert type(bound) is rmi.Command.FrcAbort
        case _:
            pytest.fail("no family matched")
    with pytest.raises(TypeError) as err:
        rmi.SendPacket.Command(rmi.FrcAbort())
    assert str(err.value) == "'FrcAbort' object is not an instance of 'Command'"


def test_family_attributes():
    connect = rmi.Communication.FrcConnect(rmi.FrcConnect())
    assert connect.packet_name == "FRC_Connect"
    assert rmi.Communication.FrcDisconnect(rmi.FrcDisconnect()).packet_name == "FRC_Disconnect"
    assert not hasattr(connect, "error_id")
    notice = rmi.CommunicationResponse.FrcTerminate(rmi.FrcTerminateResponse())
    assert notice.packet_name == "FRC_Terminate"
    assert notice.error_id == 0
    with pytest.raises(AttributeError):
        notice.packet_name = "x"


def test_never_packet_has_no_public_class():
    assert not hasattr(rmi, "NeverPacket")
    assert rmi.SendPacket.Never.__qualname__ == "SendPacket.Never"
    assert rmi.ResponsePacket.Never.__qualname__ == "ResponsePacket.Never"


# ---- SoftwareOptions ----

OPTIONS = [("R921", 921), ("R792", 792), ("R640", 640), ("R904", 904), ("R806", 806)]


def test_software_options_are_singletons_valued_by_their_numbers():
    assert [n for n in vars(rmi.SoftwareOptions) if n.startswith("R")] == [n for n, _ in OPTIONS]
    for name, number in OPTIONS:
        member = getattr(rmi.SoftwareOptions, name)
        assert member is getattr(rmi.SoftwareOptions, name)
        assert int(member) == number
        assert repr(member) == f"SoftwareOptions.{name}"
        assert str(member) == f"SoftwareOptions.{name}"
        assert member != number
        assert member == member
        assert hash(member) == hash(getattr(rmi.SoftwareOptions, name))
    assert rmi.SoftwareOptions.R921 != rmi.SoftwareOptions.R792
    assert int(rmi.SoftwareOptions.R806) == 806
    assert repr(rmi.SoftwareOptions.R640) == "SoftwareOptions.R640"
    with pytest.raises(TypeError):
        rmi.SoftwareOptions()
    with pytest.raises(TypeError):
        [0, 1][rmi.SoftwareOptions.R921]


# ---- place in the rmi submodule ----

COMMUNICATION_BLOCK = ["FrcConnect", "FrcConnectResponse", "FrcDisconnect", "FrcDisconnectResponse",
                       "FrcTerminateResponse", "FrcSystemFaultResponse", "Communication", "CommunicationResponse"]


def test_packet_model_classes_take_their_places_in_rmi():
    names = rmi.__all__
    # The communication block follows the command unions; the envelopes and the options close
    # the list, right after the member block.
    start = names.index("CommandResponse") + 1
    assert names[start:start + len(COMMUNICATION_BLOCK)] == COMMUNICATION_BLOCK
    assert names[-5:] == ["SpeedType", "PalletizingMode", "SendPacket", "ResponsePacket", "SoftwareOptions"]
    assert names.index("CommunicationResponse") < names.index("OnOff")
    assert len(set(names)) == len(names)
    for name in COMMUNICATION_BLOCK + ["SendPacket", "ResponsePacket", "SoftwareOptions"]:
        cls = getattr(rmi, name)
        assert isinstance(cls, type) and cls.__name__ == cls.__qualname__ == name
    assert not hasattr(rmi, "Never")

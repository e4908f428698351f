"""Every attribute of the 42 RMI command classes against the record tables: names, order,
and what each accepts and refuses by its type and width. Replies come from an answering
fake controller, since Python cannot build them."""

from __future__ import annotations

import pytest

from fakes.rmi import RmiFake
from kelvane._kelvane_core import rmi

pytestmark = pytest.mark.skipif(not hasattr(rmi, "RmiDriver"), reason="the RMI driver is not built yet")

# Integer types and their ranges; "?" marks an optional field (None makes it absent).
RANGES = {"u8": (0, 255), "u16": (0, 65535), "u32": (0, 4294967295), "i8": (-128, 127), "i16": (-32768, 32767)}
STATUS = ["servo_ready", "tp_mode", "rmi_motion_status", "program_status", "single_step_mode", "number_utool",
          "number_uframe"]

# Each class's attributes in declaration order, with their types: requests in Command order,
# then replies in CommandResponse order.
FIELDS = {
    "FrcInitialize": [("group_mask", "?u8"), ("application", "?ApplicationType"), ("equipment", "?u8"),
                      ("rtsa", "bool"), ("palletizing_mode", "?PalletizingMode")],
    "FrcAbort": [],
    "FrcPause": [],
    "FrcReadError": [("count", "?u8")],
    "FrcContinue": [],
    "FrcSetUFrameUTool": [("u_frame_number", "u8"), ("u_tool_number", "u8"), ("group", "?u8")],
    "FrcReadPositionRegister": [("register_number", "u16"), ("group", "?u8")],
    "FrcWritePositionRegister": [("register_number", "u16"), ("congifuration", "Configuration"),
                                 ("position", "Position"), ("group", "?u8")],
    "FrcSetOverRide": [("value", "u8")],
    "FrcGetStatus": [],
    "FrcGetUFrameUTool": [("group", "?u8")],
    "FrcWriteUToolData": [("tool_number", "i8"), ("frame", "FrameData"), ("group", "?u8")],
    "FrcReadUFrameData": [("frame_number", "i8"), ("group", "?u8")],
    "FrcWriteUFrameData": [("frame_number", "i8"), ("frame", "FrameData"), ("group", "?u8")],
    "FrcReadUToolData": [("frame_number", "i8"), ("group", "?u8")],
    "FrcReset": [],
    "FrcReadDIN": [("port_number", "u16")],
    "FrcWriteDOUT": [("port_number", "u16"), ("port_value", "OnOff")],
    "FrcReadCartesianPosition": [("group", "?u8")],
    "FrcReadJointAngles": [("group", "?u8")],
    "FrcReadTCPSpeed": [],
    "FrcInitializeResponse": [("error_id", "u32"), ("group_mask", "?u16")],
    "FrcAbortResponse": [("error_id", "u32")],
    "FrcPauseResponse": [("error_id", "u32")],
    "FrcContinueResponse": [("error_id", "u32")],
    # The controller's error numbers (2556929 and up) need 32 bits, here as in every reply.
    "FrcReadErrorResponse": [("error", "u32"), ("count", "?u8"), ("error_data", "str"), ("error_data2", "?str"),
                             ("error_data3", "?str"), ("error_data4", "?str"), ("error_data5", "?str")],
    "FrcSetUFrameUToolResponse": [("error_id", "u32"), ("group", "?u8")],
    "FrcGetUFrameUToolResponse": [("u_frame_number", "u8"), ("u_tool_number", "u8"), ("error_id", "u32"),
                                  ("group", "?u8")],
    "FrcGetStatusResponse": [("error_id", "u32")] + [(name, "i8") for name in STATUS],
    "FrcReadUFrameDataResponse": [("error_id", "u32"), ("u_frame_number", "i8"), ("frame", "FrameData"),
                                  ("group", "?u8")],
    "FrcWriteUFrameDataResponse": [("error_id", "u32"), ("group", "?u8")],
    "FrcReadUToolDataResponse": [("error_id", "u32"), ("utool_number", "u8"), ("frame", "FrameData"),
                                 ("group", "?u8")],
    "FrcWriteUToolDataResponse": [("error_id", "u32"), ("group", "?u8")],
    "FrcReadDINResponse": [("error_id", "u32"), ("port_number", "u16"), ("port_value", "u8")],
    "FrcReadCartesianPositionResponse": [("error_id", "u32"), ("time_tag", "u32"), ("config", "Configuration"),
                                         ("pos", "Position"), ("group", "?u8")],
    "FrcWriteDOUTResponse": [("error_id", "u32")],
    "FrcReadJointAnglesResponse": [("error_id", "u32"), ("time_tag", "u32"), ("joint_angles", "JointAngles"),
                                   ("group", "?u8")],
    "FrcSetOverRideResponse": [("error_id", "u32")],
    "FrcReadPositionRegisterResponse": [("error_id", "u32"), ("register_number", "i16"),
                                        ("config", "Configuration"), ("position", "Position"), ("group", "?u8")],
    "FrcWritePositionRegisterResponse": [("error_id", "u32")],
    "FrcResetResponse": [("error_id", "u32")],
    "FrcReadTCPSpeedResponse": [("error_id", "u32"), ("time_tag", "u32"), ("speed", "f32")],
}
REQUESTS = [name for name in FIELDS if not name.endswith("Response")]
ROWS = [(cls, attr, kind) for cls, fields in FIELDS.items() for attr, kind in fields]

# Enumeration members to store where a sample holds none.
MEMBERS = {"ApplicationType": rmi.ApplicationType.Arc, "PalletizingMode": rmi.PalletizingMode.ZEROUP,
           "OnOff": rmi.OnOff.OFF}
# The one setter whose conversion note is not its attribute's name.
NOTES = {("FrcInitialize", "rtsa"): "on"}

RANGE_TEXT = "out of range integral type conversion attempted"
RECORDS = {"FrameData", "Configuration", "Position", "JointAngles"}


@pytest.fixture(scope="module")
def sample():
    """`sample(name)`: a new object of the class `name` (each call its own copy): requests
    built here, replies as an answering controller sent them."""
    fake = RmiFake(auto=True)
    try:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
        driver.connect()
        try:
            tool = driver.send(rmi.FrcReadUToolData(1)).wait()
            register = driver.send(rmi.FrcReadPositionRegister(1)).wait()
            args = {"FrcSetUFrameUTool": (1, 2), "FrcReadPositionRegister": (1,),
                    "FrcWritePositionRegister": (1, register.config, register.position), "FrcSetOverRide": (1,),
                    "FrcWriteUToolData": (1, tool.frame), "FrcReadUFrameData": (1,),
                    "FrcWriteUFrameData": (1, tool.frame), "FrcReadUToolData": (1,), "FrcReadDIN": (1,),
                    "FrcWriteDOUT": (1, rmi.OnOff.ON)}
            objects = {}
            for kind in REQUESTS:
                objects[kind] = getattr(rmi, kind)(*args.get(kind, ()))
                objects[kind + "Response"] = driver.send(objects[kind]).wait()
        finally:
            driver.disconnect()
        fake.check()
    finally:
        fake.stop()

    def make(name):
        obj = objects[name]
        if name.endswith("Response"):
            return type(obj).from_response_packet(obj.into_response_packet())
        return type(obj).from_send_packet(obj.into_send_packet())

    return make


def properties(cls):
    return [name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"]


def refused(obj, attr, value, exc, message, note):
    """Assigning `value` raises `exc` (with `message` when given) noted `note`, and the
    attribute keeps its value."""
    before = getattr(obj, attr)
    with pytest.raises(exc) as err:
        setattr(obj, attr, value)
    if message is not None:
        assert str(err.value) == message
    assert err.value.__notes__ == [f"while processing '{note}'"]
    if type(before).__name__ not in RECORDS:  # member records have no equality to compare by
        assert getattr(obj, attr) == before


@pytest.mark.parametrize("name,fields", FIELDS.items())
def test_every_class_has_the_attributes_of_its_table_in_order(name, fields):
    assert properties(getattr(rmi, name)) == [attr for attr, _ in fields]


@pytest.mark.parametrize("name,attr,kind", ROWS)
def test_every_attribute_converts_by_its_type(sample, name, attr, kind):
    obj = sample(name)
    note = NOTES.get((name, attr), attr)
    optional = kind.startswith("?")
    base = kind.lstrip("?")
    if base in RANGES:
        low, high = RANGES[base]
        for value in (low, high):
            setattr(obj, attr, value)
            assert getattr(obj, attr) == value and type(getattr(obj, attr)) is int
        for value in (low - 1, high + 1):
            refused(obj, attr, value, OverflowError, RANGE_TEXT, note)
        refused(obj, attr, 1.0, TypeError, None, note)
    elif base == "bool":
        for value in (True, False):
            setattr(obj, attr, value)
            assert getattr(obj, attr) is value
        refused(obj, attr, 1, TypeError, "'int' object is not an instance of 'bool'", note)
    elif base == "f32":
        setattr(obj, attr, 2)
        assert getattr(obj, attr) == 2.0 and type(getattr(obj, attr)) is float
        setattr(obj, attr, 0.1)
        assert getattr(obj, attr) == 0.10000000149011612
        refused(obj, attr, "1", TypeError, None, note)
    elif base == "str":
        setattr(obj, attr, "é\n")
        assert getattr(obj, attr) == "é\n"
        refused(obj, attr, 1, TypeError, "'int' object is not an instance of 'str'", note)
    else:
        cls = getattr(rmi, base)
        value = MEMBERS.get(base) or getattr(obj, attr)
        setattr(obj, attr, value)
        got = getattr(obj, attr)
        assert type(got) is cls
        if base in MEMBERS:
            assert got is value  # enumerations hand out their shared members
        refused(obj, attr, 1, TypeError, f"'int' object is not an instance of '{base}'", note)
    if optional:
        setattr(obj, attr, None)
        assert getattr(obj, attr) is None
    else:
        # Numbers refuse None with the interpreter's own text.
        text = None if base in RANGES or base == "f32" else f"'None' is not an instance of '{base}'"
        refused(obj, attr, None, TypeError, text, note)
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(obj, attr)

"""HMI data ports: the DataPort constants and _DataPortVariants, argument checks and value conversion of
HmiDriver.read, write and write_unsafe, and the exact requests and converted replies against the fake
controller."""

from __future__ import annotations

import pytest

from fakes.hmi import (
    ANALOG_INPUT,
    ANALOG_OUTPUT,
    GLOBAL_BYTE,
    INPUT_BIT,
    OUTPUT_BIT,
    REGISTERS,
    HmiFake,
    command_request,
    ext_resp,
    read_request,
    resp,
    write_request,
)
from kelvane._kelvane_core import hmi

PORTS = [
    "DigitalInput", "DigitalOutput", "RobotInput", "RobotOutput", "UopInput", "UopOutput", "SopInput",
    "SopOutput", "WeldInput", "WeldOutput", "WireStickInput", "WireStickOutput", "GroupInput", "GroupOutput",
    "AnalogInput", "AnalogOutput", "Register", "Command",
]  # fmt: skip
RANGE = "out of range integral type conversion attempted"
CONTROL_CHARACTERS = "Other Error: Command text must not hold CR, LF or NUL"


def past_end(count: int, address: int) -> str:
    return f"Other Error: Request runs past the last address 65535: {count} units from address {address}"


def too_large(payload: int) -> str:
    return f"Other Error: Reply would exceed the largest message payload of 65535 bytes: {payload} bytes"

FIRST_SEQ = 3  # the handshake uses 0 to 2


@pytest.fixture
def fake():
    with HmiFake() as f:
        yield f


@pytest.fixture
def driver(fake):
    d = hmi.HmiDriver(fake.address)
    d.connect(timeout_secs=5.0)
    yield d
    d.disconnect()


def raises_exactly(kind: type[BaseException], message: str, call, *args):
    with pytest.raises(kind) as info:
        call(*args)
    assert type(info.value) is kind
    assert str(info.value) == message
    return info.value


# ---- class surface


def test_module_items_in_order():
    names = hmi.__all__
    assert names[:4] == ["HmiDriver", "_DataPortVariants", "DataPort", "HmiHandle"]
    assert names[-18:] == PORTS
    for name in PORTS:
        assert type(getattr(hmi, name)) is hmi.DataPort


def test_data_port_variants():
    v = hmi._DataPortVariants
    for code, name in enumerate(PORTS):
        member = getattr(v, name)
        assert int(member) == code
        assert repr(member) == f"_DataPortVariants.{name}"
        assert getattr(v, name) is member
    with pytest.raises(TypeError):
        v()


def test_data_port_class():
    with pytest.raises(TypeError):
        hmi.DataPort()
    assert not hmi.DataPort.__doc__
    assert [n for n in vars(hmi.DataPort) if not n.startswith("__")] == []
    assert hmi.HmiDriver.read.__text_signature__ == "($self, port, index, count=1)"
    assert hmi.HmiDriver.write.__text_signature__ == "($self, port, index, value)"
    assert hmi.HmiDriver.write_unsafe.__text_signature__ == "($self, port, index, value)"
    assert not hmi.HmiDriver.read.__doc__


# ---- argument checks: nothing is sent, and no connection is needed to see them


@pytest.mark.parametrize(
    ("port", "index", "count", "kind", "message"),
    [
        ("Command", 0, 1, PermissionError, "Port is not readable"),
        ("Command", 0, 0, PermissionError, "Port is not readable"),  # before any other check
        ("DigitalInput", 0, 0, ValueError, "Count must be positive"),
        ("GroupInput", 65536, 1, ValueError, RANGE),
        ("GroupInput", 0, 65536, ValueError, RANGE),
        ("DigitalInput", 1, 65535, ValueError, RANGE),  # the whole-byte span would not fit 16 bits
        ("WireStickInput", 65535, 1, ValueError, RANGE),  # the base pushes the address past 16 bits
        ("DigitalOutput", 0, 1, Exception, "Zero Index"),
        ("SopInput", 0, 1, Exception, "Zero Index"),
        ("Register", 0, 5, Exception, "Zero Index"),
        ("Register", 65535, 65535, Exception, past_end(65535, 65534)),
        ("Register", 65535, 3, Exception, past_end(3, 65534)),
        ("Register", 65535, 1, Exception, "Not connected"),  # every check passed: the last address
        ("Register", 65534, 2, Exception, "Not connected"),  # the last two
        ("Register", 32770, 32767, Exception, "Not connected"),  # up to the last address, in one reply
        ("Register", 1, 32768, Exception, too_large(65536)),
        ("GroupInput", 65535, 1, Exception, "Not connected"),
        ("GroupInput", 65530, 7, Exception, past_end(7, 65530)),
        ("DigitalInput", 65535, 1, Exception, "Not connected"),
        ("DigitalInput", 65535, 2, Exception, past_end(2, 65535)),
        ("DigitalInput", 65530, 100, Exception, past_end(100, 65530)),
    ],
)
def test_read_refusals(port, index, count, kind, message):
    driver = hmi.HmiDriver("127.0.0.1")
    raises_exactly(kind, message, driver.read, getattr(hmi, port), index, count)


@pytest.mark.parametrize(
    ("port", "index", "value", "kind", "message"),
    [
        ("DigitalInput", 0, True, PermissionError, "Port is not writable"),
        ("GroupInput", 1, "x", PermissionError, "Port is not writable"),
        ("DigitalOutput", 1, 1, TypeError, "Expected type bool"),
        ("DigitalOutput", 1, "ab", TypeError, "Expected type bool"),  # a str is one value
        ("DigitalOutput", 1, [True, 1], TypeError, "Expected sequence of type bool"),
        ("DigitalOutput", 1, {True}, TypeError, "Expected type bool"),  # a set is no sequence
        ("Register", 1, 1.0, TypeError, "Expected type int"),
        ("Register", 1, [1, None], TypeError, "Expected sequence of type int"),
        ("GroupOutput", 1, 40000, OverflowError, RANGE),
        ("GroupOutput", 1, [1, -32769], OverflowError, RANGE),
        ("Register", 1, 1 << 80, OverflowError, None),  # Python's own text
        ("Command", 0, 5, TypeError, "Expected type str"),
        ("Command", 0, b"CLRALM", TypeError, "Expected sequence of type str"),
        ("Command", 0, ["A", 1], TypeError, "Expected sequence of type str"),
        ("GroupOutput", 0, 1, Exception, "Zero Index"),
        ("GroupOutput", 0, "x", TypeError, "Expected type int"),  # the value is converted first
        ("DigitalOutput", 65536, True, ValueError, RANGE),
        ("Command", 65536, "X", ValueError, RANGE),
        ("Command", 65535, "X", Exception, "Not connected"),
        ("Register", 1, [], Exception, "Not connected"),
        ("Register", 65535, [1, 2, 3], Exception, past_end(3, 65534)),
        ("Register", 65535, 1, Exception, "Not connected"),
        ("DigitalOutput", 65530, [True] * 10, Exception, past_end(10, 65529)),
        ("DigitalOutput", 65536 - 47, [True] * 48, Exception, "Not connected"),
        ("Command", 0, "CLRALM\rCLRASG", Exception, CONTROL_CHARACTERS),
        ("Command", 0, ["CLRALM", "X\n"], Exception, CONTROL_CHARACTERS),
        ("Command", 0, "A\0B", Exception, CONTROL_CHARACTERS),
    ],
)
def test_write_refusals(port, index, value, kind, message):
    driver = hmi.HmiDriver("127.0.0.1")
    with pytest.raises(kind) as info:
        driver.write(getattr(hmi, port), index, value)
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message


def test_write_unsafe_skips_only_the_writable_check():
    driver = hmi.HmiDriver("127.0.0.1")
    raises_exactly(Exception, "Not connected", driver.write_unsafe, hmi.DigitalInput, 0, True)
    raises_exactly(Exception, "Zero Index", driver.write_unsafe, hmi.SopInput, 0, True)
    raises_exactly(TypeError, "Expected type int", driver.write_unsafe, hmi.GroupInput, 0, "x")


def test_a_failing_iteration_is_raised_as_it_is():
    class Broken(list):
        def __iter__(self):
            raise RuntimeError("no iteration today")

    driver = hmi.HmiDriver("127.0.0.1")
    raises_exactly(RuntimeError, "no iteration today", driver.write, hmi.Register, 1, Broken([1]))


@pytest.mark.parametrize(
    ("call", "args", "argument", "kind"),
    [
        ("read", (5, 1), "port", TypeError),
        ("read", (hmi._DataPortVariants.Register, 1), "port", TypeError),
        ("read", (hmi.Register, -1), "index", OverflowError),
        ("read", (hmi.Register, 1.5), "index", TypeError),
        ("read", (hmi.Register, 1, -2), "count", OverflowError),
        ("write", ("Register", 1, 1), "port", TypeError),
        ("write", (hmi.Register, -1, 1), "index", OverflowError),
        ("write_unsafe", (hmi.Register, "1", 1), "index", TypeError),
    ],
)
def test_argument_conversion_names_the_argument(call, args, argument, kind):
    driver = hmi.HmiDriver("127.0.0.1")
    with pytest.raises(kind) as info:
        getattr(driver, call)(*args)
    assert f"while processing '{argument}'" in "".join(getattr(info.value, "__notes__", []))


# ---- reads against the fake: request bytes and converted values


@pytest.mark.parametrize(
    ("port", "index", "count", "segment", "target_index", "target_size", "payload", "value"),
    [
        ("DigitalInput", 5, 1, OUTPUT_BIT, 0, 1, b"\x20", True),
        ("DigitalInput", 5, 1, OUTPUT_BIT, 0, 1, b"\xdf", False),
        ("DigitalOutput", 1, 1, INPUT_BIT, 0, 1, b"\x01", True),
        ("RobotInput", 10, 4, OUTPUT_BIT, 5008, 8, b"\x14", [True, False, True, False]),
        ("DigitalInput", 6, 4, OUTPUT_BIT, 0, 16, b"\x40\x02", [True, False, False, True]),
        ("SopInput", 1, 1, OUTPUT_BIT, 7000, 1, b"\x01", True),
        ("SopOutput", 1, 1, INPUT_BIT, 7000, 1, b"\x01", True),
        ("WireStickOutput", 9, 2, INPUT_BIT, 8408, 8, b"\x03", [True, True]),
        ("GroupInput", 3, 2, ANALOG_OUTPUT, 3, 2, b"\xff\xff\x02\x01", [-1, 258]),
        ("AnalogOutput", 1, 1, ANALOG_INPUT, 1000, 1, b"\x00\x80", -32768),
        ("AnalogInput", 0, 1, ANALOG_OUTPUT, 1000, 1, b"\xff\x7f", 32767),
        ("Register", 1, 1, REGISTERS, 0, 1, b"\x2a\x00", 42),
        ("Register", 1, 3, REGISTERS, 0, 3, b"\x01\x00\x02\x00\xfd\xff", [1, 2, -3]),
    ],
)
def test_read_request_and_value(fake, driver, port, index, count, segment, target_index, target_size, payload,
                                value):
    fake.hmi.expect(read_request(FIRST_SEQ, segment, target_index, target_size)).reply(resp(FIRST_SEQ, payload))
    handle = driver.read(getattr(hmi, port), index, count)
    assert handle.wait_timeout(30.0) == value
    assert handle.get() == value  # the converter runs again on the stored reply
    fake.check()


def test_long_read_in_an_extended_reply_sent_in_pieces(fake, driver):
    words = list(range(-5, 15))
    payload = b"".join(w.to_bytes(2, "little", signed=True) for w in words)
    reply = ext_resp(FIRST_SEQ, payload)
    fake.hmi.expect(read_request(FIRST_SEQ, REGISTERS, 9, 20)).reply_in_pieces(
        [reply[:10], reply[10:60], reply[60:]]
    )
    assert driver.read(hmi.Register, 10, count=20).wait_timeout(30.0) == words
    fake.check()


def test_short_reply_is_malformed_and_the_next_request_still_works(fake, driver):
    fake.hmi.expect(read_request(FIRST_SEQ, REGISTERS, 0, 4)).reply(resp(FIRST_SEQ, b"\x01\x00"))
    fake.hmi.expect(read_request(FIRST_SEQ + 1, OUTPUT_BIT, 0, 16)).reply(ext_resp(FIRST_SEQ + 1, b"\x01"))
    fake.hmi.expect(read_request(FIRST_SEQ + 2, REGISTERS, 1, 1)).reply(resp(FIRST_SEQ + 2, b"\x07\x00"))
    # An inline reply always carries six bytes: four words need eight.
    raises_exactly(Exception, "Malformed Response", driver.read(hmi.Register, 1, 4).wait_timeout, 30.0)
    raises_exactly(Exception, "Malformed Response", driver.read(hmi.DigitalInput, 6, 4).wait_timeout, 30.0)
    assert driver.read(hmi.Register, 2).wait_timeout(30.0) == 7
    assert driver.is_connected() is True
    fake.check()


@pytest.mark.parametrize(
    ("method", "port", "index", "arg", "message"),
    [
        ("read", "Register", 65535, 10, past_end(10, 65534)),
        ("read", "Register", 1, 40000, too_large(80000)),
        ("read", "DigitalInput", 65530, 100, past_end(100, 65530)),
        ("write", "Register", 65535, [1, 2, 3], past_end(3, 65534)),
        ("write", "Command", 0, "CLRALM\rCLRASG", CONTROL_CHARACTERS),
    ],
)
def test_requests_that_cannot_be_valid_are_refused_unsent(fake, driver, method, port, index, arg, message):
    raises_exactly(Exception, message, getattr(driver, method), getattr(hmi, port), index, arg)
    # Nothing went out and no sequence number was used: the next request takes the first one.
    fake.hmi.expect(read_request(FIRST_SEQ, REGISTERS, 0, 1)).reply(resp(FIRST_SEQ, b"\x05\x00"))
    assert driver.read(hmi.Register, 1).wait_timeout(30.0) == 5
    assert driver.is_connected() is True
    fake.check()


def test_refused_read_uses_no_sequence_number(fake, driver):
    with pytest.raises(Exception, match="Zero Index"):
        driver.read(hmi.Register, 0)
    with pytest.raises(ValueError):
        driver.read(hmi.Register, 1, 0)
    fake.hmi.expect(read_request(FIRST_SEQ, REGISTERS, 0, 1)).reply(resp(FIRST_SEQ, b"\x05\x00"))
    assert driver.read(hmi.Register, 1).wait_timeout(30.0) == 5
    fake.check()


# ---- writes against the fake: request bytes


@pytest.mark.parametrize(
    ("method", "port", "index", "value", "segment", "target_index", "count", "data"),
    [
        ("write", "DigitalOutput", 1, True, INPUT_BIT, 0, 1, b"\x01"),
        ("write", "DigitalOutput", 3, [True, False, True], INPUT_BIT, 2, 3, b"\x14"),
        ("write", "DigitalOutput", 3, (True, False, True), INPUT_BIT, 2, 3, b"\x14"),
        ("write", "DigitalOutput", 8, [True] * 50, INPUT_BIT, 7, 50, b"\x80" + b"\xff" * 6 + b"\x01"),
        ("write", "DigitalOutput", 1, [True] * 48, INPUT_BIT, 0, 48, b"\xff" * 6),
        ("write", "DigitalOutput", 1, [False] * 49, INPUT_BIT, 0, 49, bytes(7)),
        ("write", "RobotOutput", 2, False, INPUT_BIT, 5001, 1, b"\x00"),
        ("write", "WeldOutput", 1, [], INPUT_BIT, 8000, 0, b""),
        ("write", "GroupOutput", 1, 258, ANALOG_INPUT, 0, 1, b"\x02\x01"),
        ("write", "AnalogOutput", 2, -2, ANALOG_INPUT, 1001, 1, b"\xfe\xff"),
        ("write", "Register", 5, [1, 2, 3], REGISTERS, 4, 3, b"\x01\x00\x02\x00\x03\x00"),
        ("write", "Register", 5, [1, 2, 3, 4], REGISTERS, 4, 4, b"\x01\x00\x02\x00\x03\x00\x04\x00"),
        ("write", "Register", 1, -1, REGISTERS, 0, 1, b"\xff\xff"),
        ("write", "Register", 1, True, REGISTERS, 0, 1, b"\x01\x00"),
        ("write", "Register", 1, [], REGISTERS, 0, 0, b""),
        ("write", "Command", 0, "CLRASG", GLOBAL_BYTE, 0, 6, b"CLRASG"),
        ("write", "Command", 4, ["AB", "CD"], GLOBAL_BYTE, 4, 5, b"AB\rCD"),
        ("write", "Command", 0, ["", "A"], GLOBAL_BYTE, 0, 2, b"\rA"),
        ("write", "Command", 0, [], GLOBAL_BYTE, 0, 0, b""),
        ("write", "Command", 65535, "SEVENCH", GLOBAL_BYTE, 65535, 7, b"SEVENCH"),
        ("write", "Command", 0, "é", GLOBAL_BYTE, 0, 2, "é".encode()),
        ("write_unsafe", "DigitalInput", 0, True, OUTPUT_BIT, 0, 1, b"\x01"),
        ("write_unsafe", "SopInput", 1, True, OUTPUT_BIT, 7000, 1, b"\x01"),
        ("write_unsafe", "UopInput", 3, [True, True], OUTPUT_BIT, 6003, 2, b"\x18"),
        ("write_unsafe", "AnalogInput", 0, 7, ANALOG_OUTPUT, 1000, 1, b"\x07\x00"),
        ("write_unsafe", "GroupInput", 0, 7, ANALOG_OUTPUT, 0, 1, b"\x07\x00"),
        ("write_unsafe", "Register", 2, 9, REGISTERS, 1, 1, b"\x09\x00"),
    ],
)
def test_write_request(fake, driver, method, port, index, value, segment, target_index, count, data):
    fake.hmi.expect(write_request(FIRST_SEQ, segment, target_index, count, data)).reply(resp(FIRST_SEQ))
    handle = getattr(driver, method)(getattr(hmi, port), index, value)
    assert handle.wait_timeout(30.0) is None
    assert handle.get() is None
    fake.check()


def test_refused_write_uses_no_sequence_number(fake, driver):
    for call in (
        lambda: driver.write(hmi.DigitalInput, 0, True),
        lambda: driver.write(hmi.DigitalOutput, 0, True),
        lambda: driver.write(hmi.DigitalOutput, 1, 1),
    ):
        with pytest.raises(Exception):
            call()
    fake.hmi.expect(command_request(FIRST_SEQ, "CLRALM", index=2)).reply(resp(FIRST_SEQ))
    assert driver.write(hmi.Command, 2, "CLRALM").wait_timeout(30.0) is None
    fake.check()


def test_reads_and_writes_share_the_sequence_and_replies_out_of_order(fake, driver):
    s = FIRST_SEQ
    fake.hmi.expect(write_request(s, REGISTERS, 0, 1, b"\x0b\x00")).expect(
        read_request(s + 1, REGISTERS, 0, 1)
    ).reply_many_in_one_write([resp(s + 1, b"\x0b\x00"), resp(s)])
    written = driver.write(hmi.Register, 1, 11)
    read = driver.read(hmi.Register, 1)
    assert read.wait_timeout(30.0) == 11
    assert written.wait_timeout(30.0) is None
    fake.check()

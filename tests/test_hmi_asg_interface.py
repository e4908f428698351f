"""ASG variables end to end against the fake controller: the registration calls and the SETASG texts they
send, reuse of registered blocks, AsgInterface reads decoded by element kind and count, writes of exact
register images, read-only variables and the argument errors."""

from __future__ import annotations

import struct

import pytest

from fakes.harness import eventually
from fakes.hmi import (
    GLOBAL_BYTE,
    INIT_REQUEST,
    REGISTERS,
    SECOND_REQUEST,
    HmiFake,
    command_request,
    ext_resp,
    init_reply,
    parse_request,
    read_request,
    resp,
    split_messages,
    write_request,
)
from kelvane._kelvane_core import hmi

FIRST_SEQ = 3  # the handshake uses 0 to 2
WAIT = 30.0
RANGE = "out of range integral type conversion attempted"
BLANK = "System variable name must not hold blanks or control characters"
ARRAY_LIMIT = "ASG arrays hold at most 100 elements"
SINGLE_RANGE = "value out of range of a 32-bit float"


def not_here(var_name: str) -> str:
    return f"ASG variable {var_name} is not registered on this driver"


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


def raises_exactly(kind: type[BaseException], message: str, call, *args, **kwargs):
    with pytest.raises(kind) as info:
        call(*args, **kwargs)
    assert type(info.value) is kind
    assert str(info.value) == message


def register(fake, driver, seq, command, method, *args, **kwargs):
    """Registers a new variable, answering the exact SETASG text it must send."""
    fake.hmi.expect(command_request(seq, command)).reply(resp(seq))
    return getattr(driver, method)(*args, timeout_secs=WAIT, **kwargs)


def test_class_sits_after_the_handle_and_has_no_constructor():
    items = list(hmi.__all__) if hasattr(hmi, "__all__") else list(vars(hmi))
    assert items[items.index("HmiHandle") + 1] == "AsgInterface"
    with pytest.raises(TypeError):
        hmi.AsgInterface()
    assert hmi.AsgInterface.read.__text_signature__ == "($self, driver)"
    assert hmi.AsgInterface.write.__text_signature__ == "($self, driver, value)"


@pytest.mark.parametrize(
    "method, args, kwargs, command",
    [
        ("register_asg", (float,), {"index": 1}, "SETASG 1 2 R[1] 0"),
        ("register_asg", (str,), {"index": 4, "range": (3, 10)}, "SETASG 1 10 SR[4]@3.10 1"),
        ("register_asg", (hmi.PositionData, False), {"index": 3, "group": 2}, "SETASG 1 50 PR[G2:3] 0"),
        ("register_asg", (hmi.PositionData, True), {"frame": -1}, "SETASG 1 50 POS[-1] 0"),
        ("register_asg", (hmi.BoolIoSignal.DigitalOutput,), {"index": 7, "simulation": True}, "SETASG 1 2 DO[S7] 1"),
        ("register_asg", (hmi.IntIoSignal.GroupInput,), {"index": 2, "simulation": False}, "SETASG 1 2 GI[2] 1"),
        ("register_asg", (hmi.AlarmData,), {"source": hmi.AlarmSource.History, "line": 1}, "SETASG 1 100 ALM[E1] 1"),
        ("register_asg", (hmi.ProgramStatus,), {"task": 1, "kind": hmi.ProgramStatusKind.MacroOrKarel},
         "SETASG 1 18 PRG[MK1] 1"),
        ("register_asg_array", (float, 5), {"index": 1}, "SETASG 1 10 R[1] 0"),
        ("register_asg_array", (hmi.PositionData, 2), {"index": 1}, "SETASG 1 100 PR[1] 0"),
        ("register_asg_array", (float, 0), {"index": 1}, "SETASG 1 0 R[1] 0"),
        ("register_sysvar_asg", (int,), {"name": "$X"}, "SETASG 1 2 $X 0"),
        ("register_sysvar_asg", (bool,), {"name": "$B", "unknown": 1}, "SETASG 1 2 $B 1"),
        ("register_sysvar_asg", (str,), {"name": "$S", "range": (0, 4)}, "SETASG 1 4 $S@0.4 1"),
        ("register_sysvar_asg_array", (hmi.PositionData, 3), {"name": "$P"}, "SETASG 1 150 $P 0"),
    ],
)  # fmt: skip
def test_registration_sends_exact_setasg(fake, driver, method, args, kwargs, command):
    iface = register(fake, driver, FIRST_SEQ, command, method, *args, **kwargs)
    assert type(iface) is hmi.AsgInterface
    fake.check()


def test_blocks_follow_each_other_and_same_text_reuses_its_block(fake, driver):
    register(fake, driver, FIRST_SEQ, "SETASG 1 2 R[1] 0", "register_asg", float, index=1)
    register(fake, driver, FIRST_SEQ + 1, "SETASG 3 40 SR[1] 1", "register_asg", str, index=1)
    # Same texts again: no command; the array keeps the 2-register block of R[1].
    again = driver.register_asg(float, index=1)
    wide = driver.register_asg_array(float, 5, index=1)
    register(fake, driver, FIRST_SEQ + 2, "SETASG 43 2 $A 0", "register_sysvar_asg", float, name="$A")
    fake.check()
    # Both reuse the block at register 1 of size 2: one read of 2 registers.
    fake.hmi.expect(read_request(FIRST_SEQ + 3, REGISTERS, 0, 2)).reply(resp(FIRST_SEQ + 3, struct.pack("<f", 1.5)))
    assert again.read(driver).wait_timeout(WAIT) == 1.5
    fake.hmi.expect(read_request(FIRST_SEQ + 4, REGISTERS, 0, 2)).reply(resp(FIRST_SEQ + 4, struct.pack("<f", 1.5)))
    with pytest.raises(Exception) as info:
        wide.read(driver).wait_timeout(WAIT)
    assert str(info.value) == "Malformed Response"
    fake.check()


def test_a_timed_out_registration_keeps_its_block_for_that_variable(fake, driver):
    fake.hmi.expect(command_request(FIRST_SEQ, "SETASG 1 2 R[1] 0"))  # never answered
    raises_exactly(TimeoutError, "Timeout", driver.register_asg, float, index=1, timeout_secs=0.2)
    fake.hmi.expect(command_request(FIRST_SEQ + 1, "SETASG 1 2 R[1] 0"))  # nor this
    raises_exactly(TimeoutError, "Timeout", driver.register_asg, float, index=1, timeout_secs=0.2)
    # The controller may have made the assignment late, so no other variable gets the block; the same
    # variable, assigned again, gets it back instead of taking a new block each time.
    register(fake, driver, FIRST_SEQ + 2, "SETASG 3 2 R[2] 0", "register_asg", float, index=2)
    register(fake, driver, FIRST_SEQ + 3, "SETASG 1 2 R[1] 0", "register_asg", float, index=1)
    register(fake, driver, FIRST_SEQ + 4, "SETASG 5 40 SR[1] 1", "register_asg", str, index=1)
    fake.check()


def test_a_late_assignment_registered_again_reuses_its_block():
    with HmiFake(model=True, setasg_delay=0.3) as fake:
        driver = hmi.HmiDriver(fake.address)
        driver.connect(timeout_secs=5.0)
        for _ in range(3):
            raises_exactly(TimeoutError, "Timeout", driver.register_asg, float, index=1, timeout_secs=0.0)
        r1 = driver.register_asg(float, index=1, timeout_secs=WAIT)
        assert {first for first, _, _ in setasg_blocks(fake)} == {1}
        assert r1.write(driver, 4.5).wait_timeout(WAIT) is None
        assert r1.read(driver).wait_timeout(WAIT) == 4.5
        driver.disconnect()
        fake.check()


def setasg_blocks(fake) -> list[tuple[int, int, str]]:
    """(first register, size, variable) of every "SETASG" the fake received, over all connections."""
    blocks = []
    for received in fake.received("hmi"):
        for frame in split_messages(bytearray(received)):
            request = parse_request(frame)
            if request and request.segment == GLOBAL_BYTE and request.data.startswith(b"SETASG"):
                _, first, size, name, _ = request.data.decode().split(" ")
                blocks.append((int(first), int(size), name))
    return blocks


@pytest.mark.parametrize(
    "late, then",
    [
        (("register_asg", (float,), {"index": 1}, 0.0), ("register_asg", (float,), {"index": 2})),
        (("register_asg", (float,), {"index": 1}, 0.05), ("register_sysvar_asg", (int,), {"name": "$X"})),
        (("register_asg_array", (str, 3), {"index": 1}, 0.05), ("register_asg", (str,), {"index": 9})),
    ],
)  # fmt: skip
def test_a_late_assignment_keeps_its_block_from_the_next_one(late, then):
    with HmiFake(model=True, setasg_delay=0.3) as fake:
        driver = hmi.HmiDriver(fake.address)
        driver.connect(timeout_secs=5.0)
        method, args, kwargs, timeout = late
        raises_exactly(TimeoutError, "Timeout", getattr(driver, method), *args, timeout_secs=timeout, **kwargs)
        method, args, kwargs = then
        second = getattr(driver, method)(*args, timeout_secs=WAIT, **kwargs)
        (first_at, first_size, _), (second_at, _, _) = setasg_blocks(fake)
        assert second_at >= first_at + first_size
        # The late assignment did happen: writing the second variable leaves the first one alone.
        value = {float: 4.5, int: 7, str: "x"}[args[0]]
        assert second.write(driver, value).wait_timeout(WAIT) is None
        assert second.read(driver).wait_timeout(WAIT) == value
        driver.disconnect()
        fake.check()


@pytest.mark.parametrize(
    "method, args, kwargs, value",
    [
        ("register_asg", (float,), {"index": 1}, 2.5),
        ("register_sysvar_asg", (int,), {"name": "$X"}, -7),
        ("register_asg", (str,), {"index": 2}, "abc"),
        ("register_asg", (hmi.BoolIoSignal.DigitalOutput,), {"index": 3, "simulation": False}, True),
    ],
)  # fmt: skip
def test_interfaces_made_before_a_reconnect_reach_their_variable_after_it(method, args, kwargs, value):
    with HmiFake(model=True) as fake:
        driver = hmi.HmiDriver(fake.address)
        driver.connect(timeout_secs=5.0)
        driver.register_asg(float, index=99, timeout_secs=WAIT)  # so the variable's block is not the first
        iface = getattr(driver, method)(*args, timeout_secs=WAIT, **kwargs)
        driver.disconnect()
        driver.connect(timeout_secs=5.0)
        # Connect assigned both variables again, with their own blocks and texts.
        before, after = [sorted(b) for b in (setasg_blocks(fake)[:2], setasg_blocks(fake)[2:])]
        assert before == after
        assert iface.write(driver, value).wait_timeout(WAIT) is None
        # The same text again hands back the old entry, which works too.
        assert getattr(driver, method)(*args, **kwargs).read(driver).wait_timeout(WAIT) == value
        driver.disconnect()
        # Another connection, assigning the variable afresh, sees the value: the write reached the variable.
        other = hmi.HmiDriver(fake.address)
        other.connect(timeout_secs=5.0)
        fresh = getattr(other, method)(*args, timeout_secs=WAIT, **kwargs)
        assert fresh.read(other).wait_timeout(WAIT) == value
        other.disconnect()
        fake.check()


def test_a_failed_assignment_on_reconnect_fails_connect(fake, driver):
    register(fake, driver, FIRST_SEQ, "SETASG 1 2 R[1] 0", "register_asg", float, index=1)
    driver.disconnect()
    fake.hmi.expect(INIT_REQUEST).reply(init_reply()).expect(SECOND_REQUEST).reply(resp(1)).expect(
        command_request(2, "CLRASG")
    ).reply(resp(2)).expect(command_request(3, "SETASG 1 2 R[1] 0"))  # never answered
    raises_exactly(TimeoutError, "Timeout", driver.connect, 0.3)
    assert driver.is_connected() is False
    fake.check()
    driver.connect(timeout_secs=5.0)  # for the fixture's disconnect


def test_an_interface_works_only_through_the_driver_that_assigned_it():
    """A driver made after another one was dropped places its own variables from register 1: an interface of
    the first driver would read and write them there. It is refused, and nothing is sent."""
    with HmiFake(model=True) as fake:
        a = hmi.HmiDriver(fake.address)
        a.connect(timeout_secs=5.0)
        r1 = a.register_asg(float, index=1, timeout_secs=WAIT)
        assert r1.write(a, 1.5).wait_timeout(WAIT) is None
        a.disconnect()
        b = hmi.HmiDriver(fake.address)
        b.connect(timeout_secs=5.0)
        text = b.register_asg(str, index=1, timeout_secs=WAIT)
        assert text.write(b, "keep me").wait_timeout(WAIT) is None
        own = b.register_asg(float, index=1, timeout_secs=WAIT)  # the same variable, in b's own block
        sent = fake.received("hmi")
        raises_exactly(ValueError, not_here("R[1]"), r1.read, b)
        raises_exactly(ValueError, not_here("R[1]"), r1.write, b, 9.5)
        raises_exactly(ValueError, not_here("R[1]"), r1.read, hmi.HmiDriver("127.0.0.1"))
        assert fake.received("hmi") == sent
        assert text.read(b).wait_timeout(WAIT) == "keep me"
        assert own.read(b).wait_timeout(WAIT) == 1.5
        b.disconnect()
        # Its own driver, connected again, still takes it.
        a.connect(timeout_secs=5.0)
        assert r1.read(a).wait_timeout(WAIT) == 1.5
        a.disconnect()
        fake.check()


def test_a_restarted_slow_controller_gets_every_variable_back_within_the_default_timeout():
    """30 variables on a controller answering each request 60 ms after the one before it. After a restart,
    which loses every assignment, connect() with its default time-out assigns them all again: the handshake
    and the 30 assignments take about 2 s, each answer well within the time-out."""
    names = [f"$V{i}" for i in range(30)]
    with HmiFake(model=True, answer_delay=0.06, restart_on_close=True) as fake:
        driver = hmi.HmiDriver(fake.address)
        driver.connect(timeout_secs=5.0)
        variables = [driver.register_sysvar_asg(int, name=name, timeout_secs=WAIT) for name in names]
        writes = [v.write(driver, 11 * i) for i, v in enumerate(variables)]
        assert [w.wait_timeout(WAIT) for w in writes] == [None] * 30
        fake.hmi.close()  # the controller restarts
        assert eventually(lambda: not driver.is_connected())
        assert fake.report()["peer"]["blocks"] == []
        driver.connect()
        assert len(fake.report()["peer"]["blocks"]) == 30
        reads = [v.read(driver) for v in variables]
        assert [r.wait_timeout(WAIT) for r in reads] == [11 * i for i in range(30)]
        driver.disconnect()
        fake.check()


def test_registration_needs_a_connection():
    d = hmi.HmiDriver("127.0.0.1")
    raises_exactly(Exception, "Not connected", d.register_asg, float, index=1)


@pytest.mark.parametrize(
    "kind, args, kwargs, value",
    [
        ("register_asg", (float,), {"index": 1}, 1.5),
        ("register_sysvar_asg", (int,), {"name": "$I"}, -7),
        ("register_sysvar_asg", (bool,), {"name": "$B"}, True),
        ("register_asg", (hmi.IntIoSignal.GroupInput,), {"index": 2, "simulation": False}, -2),
        ("register_sysvar_asg_array", (int, 3), {"name": "$A"}, [1, -2, 3]),
    ],
)
def test_read_decodes_the_register_reply(fake, driver, kind, args, kwargs, value):
    iface = getattr(driver, kind)(*args, timeout_secs=WAIT, **kwargs)
    fake.check()
    if isinstance(value, list):
        payload = struct.pack("<3i", *value)
    elif isinstance(value, bool):
        payload = b"\x00\x00\x01\x00"  # any non-zero 32-bit value is true
    elif isinstance(value, float):
        payload = struct.pack("<f", value)
    else:
        payload = struct.pack("<i", value)
    size = len(payload) // 2
    reply = resp(FIRST_SEQ + 1, payload) if len(payload) <= 6 else ext_resp(FIRST_SEQ + 1, payload)
    fake.hmi.expect(read_request(FIRST_SEQ + 1, REGISTERS, 0, size)).reply(reply)
    handle = iface.read(driver)
    assert handle.wait_timeout(WAIT) == value
    assert handle.get() == value
    fake.check()


def test_read_of_a_string_register(fake, driver):
    iface = driver.register_asg(str, index=1, timeout_secs=WAIT)
    fake.check()
    payload = b"hello".ljust(80, b"\x00")
    fake.hmi.expect(read_request(FIRST_SEQ + 1, REGISTERS, 0, 40)).reply(ext_resp(FIRST_SEQ + 1, payload))
    assert iface.read(driver).wait_timeout(WAIT) == "hello"
    fake.check()


def test_read_of_an_empty_array_is_refused_unsent(fake, driver):
    iface = driver.register_asg_array(float, 0, index=1, timeout_secs=WAIT)
    fake.check()
    raises_exactly(ValueError, "Unsupported array size for Asg array caster", iface.read, driver)
    fake.hmi.expect(read_request(FIRST_SEQ + 1, REGISTERS, 0, 1)).reply(resp(FIRST_SEQ + 1, b"\x05\x00"))
    assert driver.read(hmi.Register, 1).wait_timeout(WAIT) == 5
    fake.check()


@pytest.mark.parametrize(
    "method, args, kwargs",
    [
        ("register_asg_array", (float, 101), {"index": 1}),
        ("register_asg_array", (hmi.PositionData, 1000), {"index": 1}),
        ("register_sysvar_asg_array", (int, 101), {"name": "$A"}),
    ],
)
def test_an_array_over_the_limit_is_refused_at_registration(fake, driver, method, args, kwargs):
    raises_exactly(ValueError, ARRAY_LIMIT, getattr(driver, method), *args, timeout_secs=WAIT, **kwargs)
    # Nothing was sent or recorded.
    register(fake, driver, FIRST_SEQ, "SETASG 1 2 R[1] 0", "register_asg", float, index=1)
    fake.check()


@pytest.mark.parametrize(
    "kind, args, kwargs, value, data",
    [
        ("register_asg", (float,), {"index": 1}, 1, struct.pack("<f", 1.0)),
        ("register_asg", (float,), {"index": 1}, float("-inf"), struct.pack("<f", float("-inf"))),
        ("register_asg", (float,), {"index": 1}, 3.4028235e38, struct.pack("<f", 3.4028235e38)),
        ("register_sysvar_asg", (int,), {"name": "$I"}, -5, struct.pack("<i", -5)),
        ("register_asg", (hmi.IntIoSignal.GroupOutput,), {"index": 1, "simulation": False}, -2, b"\xfe\xff\xff\xff"),
        ("register_asg", (hmi.BoolIoSignal.DigitalOutput,), {"index": 1, "simulation": False}, True,
         b"\x01\x00\x00\x00"),
        ("register_asg", (str,), {"index": 1}, "abc", b"abc".ljust(80, b"\x00")),
        ("register_asg", (str,), {"index": 1}, "x" * 81, b"x" * 80),
        ("register_sysvar_asg_array", (int, 3), {"name": "$A"}, 7, struct.pack("<i", 7)),
    ],
)  # fmt: skip
def test_write_sends_the_register_image(fake, driver, kind, args, kwargs, value, data):
    iface = getattr(driver, kind)(*args, timeout_secs=WAIT, **kwargs)
    fake.check()
    fake.hmi.expect(write_request(FIRST_SEQ + 1, REGISTERS, 0, len(data) // 2, data)).reply(resp(FIRST_SEQ + 1))
    handle = iface.write(driver, value)
    assert handle.wait_timeout(WAIT) is None
    fake.check()


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((hmi.PositionData, True), {"frame": 0}),
        ((hmi.AlarmData,), {"source": hmi.AlarmSource.Active, "line": 1}),
        ((hmi.ProgramStatus,), {"task": 1, "kind": hmi.ProgramStatusKind.Default}),
    ],
)
def test_read_only_variables_refuse_writes(fake, driver, args, kwargs):
    iface = driver.register_asg(*args, timeout_secs=WAIT, **kwargs)
    fake.check()
    raises_exactly(PermissionError, "This ASG variable is read-only", iface.write, driver, "not even a record")


@pytest.mark.parametrize("value", [1e40, -1e40, 3.5e38])
def test_a_float_that_rounds_to_infinity_is_refused_unsent(fake, driver, value):
    real = driver.register_asg(float, index=1, timeout_secs=WAIT)
    sysvar = driver.register_sysvar_asg(float, name="$F", timeout_secs=WAIT)
    fake.check()
    raises_exactly(OverflowError, SINGLE_RANGE, real.write, driver, value)
    raises_exactly(OverflowError, SINGLE_RANGE, sysvar.write, driver, value)
    fake.hmi.expect(read_request(FIRST_SEQ + 2, REGISTERS, 0, 2)).reply(resp(FIRST_SEQ + 2, struct.pack("<f", 2.0)))
    assert real.read(driver).wait_timeout(WAIT) == 2.0
    fake.check()


def test_write_value_errors_send_nothing(fake, driver):
    ints = driver.register_sysvar_asg_array(int, 2, name="$A", timeout_secs=WAIT)
    short = driver.register_asg(hmi.IntIoSignal.GroupOutput, index=1, simulation=False, timeout_secs=WAIT)
    fake.check()
    with pytest.raises(TypeError):
        ints.write(driver, [1, 2])
    with pytest.raises(OverflowError):
        short.write(driver, 40000)
    with pytest.raises(TypeError):
        ints.write("not a driver", 1)
    # Nothing was sent: the next request takes the next sequence number.
    fake.hmi.expect(read_request(FIRST_SEQ + 2, REGISTERS, 0, 4)).reply(ext_resp(FIRST_SEQ + 2, bytes(8)))
    assert ints.read(driver).wait_timeout(WAIT) == [0, 0]
    fake.check()


def test_write_never_reaches_past_the_block(fake, driver):
    whole = driver.register_asg(hmi.PositionData, False, index=1, timeout_secs=WAIT)
    narrow = driver.register_sysvar_asg(hmi.PositionData, name="$P", range=(0, 2), timeout_secs=WAIT)
    fake.check()
    fake.hmi.expect(read_request(FIRST_SEQ + 2, REGISTERS, 0, 50)).reply(ext_resp(FIRST_SEQ + 2, bytes(100)))
    position = whole.read(driver).wait_timeout(WAIT)
    assert type(position) is hmi.PositionData
    # A 50-register image would overwrite registers of other variables after the 2-register block.
    raises_exactly(ValueError, "ASG value does not fit in the variable's register block", narrow.write, driver,
                   position)
    fake.check()


@pytest.mark.parametrize(
    "method, args, kwargs, kind, message",
    [
        ("register_asg", (), {}, TypeError, "register_asg(PositionData) expects atleast one positional type argument"),
        ("register_asg", (float, 1, 2), {}, TypeError, "register_asg() expects at most two positional arguments"),
        ("register_asg", (float, True), {"index": 1}, TypeError,
         "Two positional arguments are only supported for PositionData type"),
        ("register_asg", (hmi.PositionData,), {"index": 1}, TypeError,
         "Second positional argument must be a boolean indicating whether to use current position"),
        ("register_asg", (hmi.PositionData, 1), {"index": 1}, TypeError,
         "Second positional argument must be a boolean indicating whether to use current position"),
        ("register_asg", (1.5,), {"index": 1}, TypeError, "Unsupported ASG type for register_asg"),
        ("register_asg", (int,), {"index": 1}, TypeError, "Unsupported ASG type for register_asg"),
        ("register_asg", (float,), {}, KeyError, "\"Missing required keyword argument 'index'\""),
        ("register_asg", (float,), {"index": 1, "range": (1, 2, 3)}, ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        ("register_asg", (float,), {"index": 1, "timeout_secs": -1}, Exception,
         "Other Error: timeout_secs must be positive"),
        ("register_asg_array", (float,), {"index": 1}, TypeError,
         "register_asg_array() expects exactly two positional arguments"),
        ("register_asg_array", (bytes, 2), {"index": 1}, TypeError, "Unsupported ASG type for register_asg"),
        ("register_sysvar_asg", (int, 2), {"name": "$X"}, TypeError,
         "register_sysvar_asg() expects exactly one positional type argument"),
        ("register_sysvar_asg", (bytes,), {"name": "$X"}, TypeError,
         "Unsupported system variable type for register_sysvar_asg"),
        ("register_sysvar_asg", (int,), {}, KeyError, "\"Missing required keyword argument 'name'\""),
        ("register_sysvar_asg_array", (int,), {"name": "$X"}, TypeError,
         "register_sysvar_asg_array() expects exactly two positional arguments"),
        ("register_sysvar_asg_array", (bytes, 2), {"name": "$X"}, TypeError,
         "Unsupported system variable type for register_sysvar_asg_array"),
    ],
)  # fmt: skip
def test_argument_errors(fake, driver, method, args, kwargs, kind, message):
    raises_exactly(kind, message, getattr(driver, method), *args, **kwargs)
    # Nothing was sent or recorded: the first registration still goes to register 1.
    register(fake, driver, FIRST_SEQ, "SETASG 1 2 R[9] 0", "register_asg", float, index=9)
    fake.check()


@pytest.mark.parametrize(
    "name, message",
    [
        ("", "System variable name must not be empty"),
        (" ", BLANK),
        ("$A B", BLANK),
        ("$A\rCLRASG", BLANK),
        ("$A\n", BLANK),
        ("$A\0", BLANK),
        ("$A\t1", BLANK),
        ("\x1b$A", BLANK),
        ("$A\x7f", BLANK),
        ("$A\x85", BLANK),
        ("$A\u00a0B", BLANK),
        ("$A\u2028", BLANK),
    ],
)  # fmt: skip
@pytest.mark.parametrize("method, args", [("register_sysvar_asg", (int,)), ("register_sysvar_asg_array", (str, 2))])
def test_sysvar_names_that_would_change_the_command_are_refused(fake, driver, method, args, name, message):
    raises_exactly(ValueError, message, getattr(driver, method), *args, name=name, timeout_secs=WAIT)
    # Nothing was sent or recorded: the next registration uses the next sequence byte and register 1.
    register(fake, driver, FIRST_SEQ, "SETASG 1 2 $MCR.$GENOVERRIDE 0", "register_sysvar_asg", int,
             name="$MCR.$GENOVERRIDE")  # fmt: skip
    fake.check()


@pytest.mark.parametrize(
    "kwargs, kind",
    [
        ({"index": None}, TypeError),
        ({"index": 65536}, OverflowError),
        ({"index": 1, "range": [0, 2]}, TypeError),
        ({"index": 1, "range": (0, -1)}, OverflowError),
        ({"index": 1, "timeout_secs": "x"}, TypeError),
    ],
)
def test_keyword_conversion_errors(driver, kwargs, kind):
    with pytest.raises(kind):
        driver.register_asg(float, **kwargs)


@pytest.mark.parametrize(
    "count, range_, message",
    [
        (100, (0, 700), "Other Error: ASG variable does not fit in the register space"),
        (1, (0, 40000), "Other Error: ASG variable is larger than one reply can carry (32767 registers)"),
    ],
)
def test_block_beyond_the_register_space_or_a_reply_is_refused(fake, driver, count, range_, message):
    raises_exactly(Exception, message, driver.register_sysvar_asg_array, str, count, name="$S", range=range_)
    register(fake, driver, FIRST_SEQ, "SETASG 1 2 R[1] 0", "register_asg", float, index=1)
    fake.check()

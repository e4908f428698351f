"""Each reply settles the request it answers: against a controller that answers commands at once and
instructions once they have run (a status poll while the robot moves, an abort or a pause while the
window is full of motions, a full reset after the controller dropped what it held), and against
scripted replies out of order, twice, for numbers never sent, or naming no request. A request refused
before the wire takes no sequence number."""

from __future__ import annotations

import re
import time

import pytest

from fakes.harness import crlf, eventually
from fakes.rmi import RmiFake, instruction_reply
from kelvane._kelvane_core import JointFormat, JointTemplate, LogLevel, rmi, set_log_level

LONG = 30.0  # seconds an instruction runs that a test never waits out: the fake drops it or the test ends
BOUND = 10.0  # upper bound of every wait on a handle that should settle at once
NOT_FULFILLED = "Response has not been fulfilled yet"
NO_HANDLE = "No response handle to match incoming response"


@pytest.fixture(autouse=True)
def warnings_logged():
    set_log_level(LogLevel.Warn)  # only ever raises verbosity: WARN and ERROR lines are seen


def connected(fake: RmiFake, **settings) -> rmi.RmiDriver:
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, **settings))
    driver.connect()
    return driver


def motion() -> rmi.FrcJointMotionJRep:
    joints = rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 10, 20, 30, 0, -90, 0)
    return rmi.FrcJointMotionJRep(joints, rmi.SpeedType.MMSec, 100, rmi.TermType.FINE, 0)


def outcome(handle: rmi.RmiHandle):
    """What a handle holds now, without waiting: "pending", ("ok", reply class, sequence number) or
    (exception class, text)."""
    if not handle.is_set():
        return "pending"
    try:
        reply = handle.get()
    except Exception as err:
        return type(err).__name__, str(err)
    return "ok", type(reply).__name__, getattr(reply, "sequence_id", None)


def received(fake: RmiFake) -> list[dict]:
    """The requests the realistic fake received on its data connections, in order."""
    return [e.packet for e in fake.wire() if e.event == "received"]


def numbers(packets: list[dict]) -> list[int]:
    return [p["SequenceID"] for p in packets if "Instruction" in p]


# ---- a controller that runs what it is sent


@pytest.fixture
def controller(start_fake) -> RmiFake:
    return start_fake(RmiFake, realistic=True)


POLLS = [
    (rmi.FrcGetStatus, "FrcGetStatusResponse"),
    (lambda: rmi.FrcReadJointAngles(1), "FrcReadJointAnglesResponse"),
    (rmi.FrcReadCartesianPosition, "FrcReadCartesianPositionResponse"),
]
RUNNING = [
    (lambda: rmi.FrcWaitTime(3.0), "FrcWaitTimeResponse", {}),
    (motion, "FrcJointMotionJRepResponse", {"motion_time": 3.0}),
]


@pytest.mark.parametrize("make_poll, poll_reply", POLLS, ids=["status", "joint angles", "cartesian position"])
@pytest.mark.parametrize("make_running, running_reply, options", RUNNING, ids=["wait", "motion"])
def test_a_poll_while_an_instruction_runs_gets_its_own_reply(start_fake, make_poll, poll_reply, make_running,
                                                             running_reply, options):
    fake = start_fake(RmiFake, realistic=True, **options)
    driver = connected(fake)
    running = driver.send(make_running())
    assert eventually(lambda: fake.held() == [1])
    polls = [driver.send(make_poll()) for _ in range(3)]
    # The controller answers the polls while the instruction still runs; each reply is its own request's.
    assert [type(p.wait_timeout(BOUND)).__name__ for p in polls] == [poll_reply] * 3
    reply = running.wait_timeout(BOUND)
    assert (type(reply).__name__, reply.error_id, reply.sequence_id) == (running_reply, 0, 1)


def test_polls_between_streamed_motions_all_get_their_own_replies(start_fake):
    fake = start_fake(RmiFake, realistic=True, motion_time=0.05)
    driver = connected(fake)
    motions, polls = [], []
    for _ in range(12):  # more than the window: later motions wait for room while polls go out
        motions.append(driver.send(motion()))
        polls.append(driver.send(rmi.FrcGetStatus()))
    assert [type(p.wait_timeout(BOUND)).__name__ for p in polls] == ["FrcGetStatusResponse"] * 12
    assert [m.wait_timeout(BOUND).sequence_id for m in motions] == list(range(1, 13))


def test_an_abort_with_the_window_full_goes_out_at_once_and_ends_what_it_drops(controller):
    driver = connected(controller, buffer_cnt=2)
    in_flight = [driver.send(rmi.FrcWaitTime(LONG)) for _ in range(2)]
    queued = [driver.send(rmi.FrcWaitTime(LONG)), driver.send(motion())]
    assert eventually(lambda: controller.held() == [1, 2])
    abort = driver.send(rmi.FrcAbort())
    assert abort.wait_timeout(BOUND).error_id == 0
    # The controller had the abort while it still held both waits, and dropped them unanswered.
    wire = controller.wire()
    dropped = [e.packet["SequenceID"] for e in wire if e.event == "dropped"]
    assert dropped == [1, 2]
    assert not [e for e in wire if e.event == "sent" and "Instruction" in e.packet]
    # Every instruction sent before the abort ends at once with an error that says so; the queued
    # ones never reach the wire.
    for handle in in_flight + queued:
        with pytest.raises(Exception, match="(?i)abort") as err:
            handle.wait_timeout(BOUND)
        assert "timed out" not in str(err.value) and handle.timestamp() is not None
    assert numbers(received(controller)) == [1, 2]
    # Instructions sent afterwards, more than the window holds, go out and complete; so do commands.
    after = [driver.send(rmi.FrcWaitTime(0)), driver.send(motion()), driver.send(rmi.FrcWaitTime(0))]
    # Numbered on from the last one written: #3 and #4 never reached the wire.
    assert [h.wait_timeout(BOUND).sequence_id for h in after] == [3, 4, 5]
    assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(BOUND)) is rmi.FrcGetStatusResponse
    assert controller.problems() == []


POSITION_ERROR = ("RuntimeError", "Fanuc returned error#: Internal System Error. (2556929)")
ABORTED = ("RuntimeError", "Rmi instruction aborted by FRC_Abort")


def test_an_error_reply_without_data_fails_only_the_read_it_answers(start_fake):
    # The controller cannot serve the first three position reads: it answers them with the error number
    # alone, while twelve motions stream through the window.
    fake = start_fake(RmiFake, realistic=True, motion_time=0.02,
                      command_errors={"FRC_ReadCartesianPosition": [2556929] * 3})
    driver = connected(fake)
    motions, reads = [], []
    for _ in range(12):
        motions.append(driver.send(motion()))
        reads.append(driver.send(rmi.FrcReadCartesianPosition()))
    for read in reads[:3]:
        with pytest.raises(RuntimeError) as err:
            read.wait_timeout(BOUND)
        assert ("RuntimeError", str(err.value)) == POSITION_ERROR
    # Each later read gets its own reply, each motion its own.
    assert [type(r.wait_timeout(BOUND)).__name__ for r in reads[3:]] == ["FrcReadCartesianPositionResponse"] * 9
    assert [m.wait_timeout(BOUND).sequence_id for m in motions] == list(range(1, 13))
    assert numbers(received(fake)) == list(range(1, 13))
    assert fake.problems() == []  # never more instructions than the controller holds


def test_a_successful_abort_has_settled_what_it_dropped_before_it_returns(controller):
    for _ in range(20):  # the settling order shows only now and then, so again and again
        driver = connected(controller)  # window of 8
        waits = [driver.send(rmi.FrcWaitTime(LONG)) for _ in range(20)]
        queue = rmi.RmiHandleQueue()
        for wait in waits:
            queue.push(wait)
        assert eventually(lambda: controller.held() == list(range(1, 9)))
        abort = driver.send(rmi.FrcAbort())
        assert abort.wait_timeout(BOUND).error_id == 0
        # At once, without waiting: the eight it dropped and the twelve it kept from the wire.
        assert [outcome(w) for w in waits] == [ABORTED] * 20
        assert queue.all_set()
        with pytest.raises(RuntimeError, match="aborted"):
            queue.raise_errors()
        driver.disconnect()
    # Only the instructions the controller held ever reached the wire.
    assert numbers(received(controller)) == list(range(1, 9)) * 20
    assert controller.problems() == []


def test_after_an_abort_the_next_instruction_follows_the_last_one_written(controller):
    driver = connected(controller)
    waits = [driver.send(rmi.FrcWaitTime(LONG)) for _ in range(20)]  # #1-#8 written, the rest wait
    assert eventually(lambda: controller.held() == list(range(1, 9)))
    driver.send(rmi.FrcAbort()).wait_timeout(BOUND)
    assert [outcome(w) for w in waits] == [ABORTED] * 20
    # The controller expects the number after the last one it had: it takes the next instructions.
    after = [driver.send(rmi.FrcWaitTime(0)) for _ in range(3)]
    assert [(r.error_id, r.sequence_id) for r in (h.wait_timeout(BOUND) for h in after)] == [(0, 9), (0, 10),
                                                                                             (0, 11)]
    assert numbers(received(controller)) == list(range(1, 12))


def test_a_refused_abort_keeps_what_was_queued_before_it_from_the_wire(start_fake):
    fake = start_fake(RmiFake, realistic=True, command_errors={"FRC_Abort": [2556943]})
    driver = connected(fake, buffer_cnt=2)
    in_flight = [driver.send(rmi.FrcWaitTime(1.0)) for _ in range(2)]
    queued = [driver.send(rmi.FrcWaitTime(0)), driver.send(motion())]
    assert eventually(lambda: fake.held() == [1, 2])
    abort = driver.send(rmi.FrcAbort())
    with pytest.raises(RuntimeError, match=r"Invalid Controller State\. \(2556943\)"):
        abort.wait_timeout(BOUND)
    # The caller asked for a stop: what was queued before the abort never runs, and says why.
    for handle in queued:
        with pytest.raises(RuntimeError, match="FRC_Abort") as err:
            handle.get()
        assert "not confirmed" in str(err.value)
    # Those already with the controller stay with it and complete.
    assert [h.wait_timeout(BOUND).sequence_id for h in in_flight] == [1, 2]
    assert driver.send(rmi.FrcWaitTime(0)).wait_timeout(BOUND).sequence_id == 3
    assert numbers(received(fake)) == [1, 2, 3]
    assert fake.problems() == []


@pytest.mark.parametrize("make, reply", [
    (rmi.FrcPause, "FrcPauseResponse"),
    (rmi.FrcGetStatus, "FrcGetStatusResponse"),
    (lambda: rmi.FrcReadJointAngles(1), "FrcReadJointAnglesResponse"),
], ids=["pause", "status", "joint angles"])
def test_a_command_goes_out_at_once_with_the_window_full_of_instructions(controller, make, reply):
    driver = connected(controller)  # the default window, 8, as while streaming a path
    waits = [driver.send(rmi.FrcWaitTime(LONG)) for _ in range(9)]  # the ninth waits for room
    assert eventually(lambda: controller.held() == list(range(1, 9)))
    assert type(driver.send(make()).wait_timeout(BOUND)).__name__ == reply
    assert controller.held() == list(range(1, 9))  # answered while every wait still ran
    assert [outcome(w) for w in waits] == ["pending"] * 9
    assert numbers(received(controller)) == list(range(1, 9))


@pytest.mark.parametrize("aborted_first", [False, True], ids=["held", "dropped by an abort"])
def test_a_full_reset_works_on_a_controller_that_dropped_its_instructions(controller, aborted_first):
    driver = connected(controller)
    waits = [driver.send(rmi.FrcWaitTime(LONG)) for _ in range(3)]
    assert eventually(lambda: controller.held() == [1, 2, 3])
    if aborted_first:
        driver.send(rmi.FrcAbort())
    reset = driver.send_full_reset()
    assert type(reset.wait_timeout(BOUND)) is rmi.FrcResetResponse
    for wait in waits:  # the controller never answers them: the abort ended them
        with pytest.raises(Exception, match="(?i)abort"):
            wait.wait_timeout(BOUND)
    assert driver.send(rmi.FrcWaitTime(0)).wait_timeout(BOUND).sequence_id == 4
    commands = [p["Command"] for p in received(controller) if "Command" in p]
    assert commands == ["FRC_Abort"] * aborted_first + ["FRC_Reset", "FRC_Abort", "FRC_Reset"]


def refused_call():
    return rmi.FrcCall("PROG")  # needs major version 4


def refused_limit():
    joints = rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 10, 20, 30, 0, -90, 0)
    request = rmi.FrcLinearMotionJRep(joints, rmi.SpeedType.MMSec, 100, rmi.TermType.FINE, 0)
    request.alim = 1  # needs major version 5
    return request


@pytest.mark.parametrize("refused", [refused_call, refused_limit], ids=["FRC_Call", "ALIM"])
def test_a_refused_instruction_leaves_no_gap(start_fake, refused):
    fake = start_fake(RmiFake, realistic=True, major=3)
    driver = connected(fake, expected_major_version=3)
    assert driver.send(rmi.FrcWaitTime(0)).wait_timeout(BOUND).sequence_id == 1
    with pytest.raises(RuntimeError, match="^Rmi feature gate validation error: "):
        driver.send(refused())
    # A controller that checks the order takes the next instruction: it follows #1 without a gap.
    for number in (2, 3):
        reply = driver.send(rmi.FrcWaitTime(0)).wait_timeout(BOUND)
        assert (reply.error_id, reply.sequence_id) == (0, number)
    assert numbers(received(fake)) == [1, 2, 3]


# ---- scripted replies: out of order, twice, for numbers never sent, naming no request


def wait_line(number: int) -> bytes:
    return b'{"Instruction":"FRC_WaitTime","SequenceID":%d,"Time":1.0}' % number


def wait_reply(number: int, error_id: int = 0) -> bytes:
    return instruction_reply("FRC_WaitTime", number, error_id)


STATUS_LINE = b'{"Command":"FRC_GetStatus"}'
STATUS_REPLY = crlf('{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,'
                    '"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9}')
JOINTS_LINE = b'{"Command":"FRC_ReadJointAngles"}'
JOINTS_REPLY = crlf('{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":5,"JointAngle":{"J1":1.0,"J2":2.0,'
                    '"J3":3.0,"J4":4.0,"J5":5.0,"J6":6.0,"J7":0.0,"J8":0.0,"J9":0.0}}')
SPEED_LINE = b'{"Command":"FRC_ReadTCPSpeed"}'
SPEED_REPLY = crlf('{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":0.0}')

OK = {n: ("ok", "FrcWaitTimeResponse", n) for n in (1, 2, 3)}
SEQUENCE_ERROR = ("RuntimeError", "Fanuc returned error#: Invalid sequence ID number. (2556957)")
FAULT = ("RuntimeError", "Rmi system fault or terminate received")
UNREADABLE = ("RuntimeError", "Rmi serialization error: data did not match any variant of untagged enum ResponsePacket")
STATUS, JOINTS = ("ok", "FrcGetStatusResponse", None), ("ok", "FrcReadJointAnglesResponse", None)
SPEED = ("ok", "FrcReadTCPSpeedResponse", None)

# (requests: "wait" numbered in order or a command line, reply lines in the order the controller sends
# them, the outcome of each request, whether a line answered nothing in flight)
SCRIPTED = {
    "#2 ok, then #1 error": (
        ["wait", "wait"], [wait_reply(2), wait_reply(1, 2556957)], [SEQUENCE_ERROR, OK[2]], False),
    "#3, #1, #2": (
        ["wait", "wait", "wait"], [wait_reply(3), wait_reply(1), wait_reply(2)], [OK[1], OK[2], OK[3]], False),
    "duplicate for #1": (["wait", "wait"], [wait_reply(1), wait_reply(1)], [OK[1], "pending"], True),
    "number never sent": (["wait", "wait"], [wait_reply(99), wait_reply(2)], ["pending", OK[2]], True),
    "error naming #2": (["wait", "wait"], [wait_reply(2, 2556957), wait_reply(1)], [OK[1], SEQUENCE_ERROR], False),
    "system fault naming #2": (
        ["wait", "wait"], [crlf('{"Communication":"FRC_SystemFault","SequenceID":2}'), wait_reply(1)],
        [OK[1], FAULT], False),
    "system fault naming a number not in flight": (
        ["wait", "wait"], [crlf('{"Communication":"FRC_SystemFault","SequenceID":7}'), wait_reply(1), wait_reply(2)],
        [OK[1], OK[2]], True),
    # A notice without a number names no request: the oldest in flight takes it, later replies still go by
    # their numbers.
    "system fault without a number": (
        ["wait", "wait", "wait"], [crlf('{"Communication":"FRC_SystemFault"}'), wait_reply(3), wait_reply(2)],
        [UNREADABLE, OK[2], OK[3]], False),
    "terminate": (
        ["wait", "wait", "wait"], [crlf('{"Communication":"FRC_Terminate"}'), wait_reply(3), wait_reply(2)],
        [FAULT, OK[2], OK[3]], False),
    "commands answered out of order": (
        [STATUS_LINE, JOINTS_LINE], [JOINTS_REPLY, STATUS_REPLY], [STATUS, JOINTS], False),
    "a command answered while an instruction runs": (
        ["wait", STATUS_LINE], [STATUS_REPLY, wait_reply(1)], [OK[1], STATUS], False),
    "a command reply nobody asked for": (["wait"], [STATUS_REPLY, wait_reply(1)], [OK[1]], True),
    "an instruction reply for a command": (
        [STATUS_LINE], [wait_reply(1), STATUS_REPLY], [STATUS], True),
    # Lines that are JSON and name their request, but do not read as its reply, settle that request.
    "an error without the reply's data": (
        ["wait", JOINTS_LINE], [crlf('{"Command":"FRC_ReadJointAngles","ErrorID":2556929}'), wait_reply(1)],
        [OK[1], ("RuntimeError", "Fanuc returned error#: Internal System Error. (2556929)")], False),
    "a command reply with a member of the wrong type": (
        ["wait", STATUS_LINE], [STATUS_REPLY.replace(b'"ServoReady":1', b'"ServoReady":"yes"'), wait_reply(1)],
        [OK[1], UNREADABLE], False),
    "an instruction reply with a member of the wrong type": (
        ["wait", "wait"], [crlf('{"Instruction":"FRC_WaitTime","ErrorID":"0","SequenceID":2}'), wait_reply(1)],
        [OK[1], UNREADABLE], False),
    "an error without data for a request not in flight": (
        ["wait"], [crlf('{"Command":"FRC_GetStatus","ErrorID":2556929}'), wait_reply(1)], [OK[1]], True),
    # A notice of the controller's own that the driver does not know answers nothing.
    "an unknown notice": (["wait"], [crlf('{"Communication":"FRC_Hello","ErrorID":0}'), wait_reply(1)], [OK[1]], True),
}

REQUESTS = {STATUS_LINE: rmi.FrcGetStatus, JOINTS_LINE: rmi.FrcReadJointAngles}


def log_lines(text: str) -> list[str]:
    return re.sub(r"\x1b\[[0-9;]*m", "", text).splitlines()


@pytest.mark.parametrize("requests, replies, outcomes, unmatched", SCRIPTED.values(), ids=SCRIPTED.keys())
def test_scripted_replies_settle_the_request_they_name(rmi_fake, capfd, requests, replies, outcomes, unmatched):
    driver = connected(rmi_fake)
    waits = 0
    for request in requests:
        waits += request == "wait"
        rmi_fake.data.expect_line(wait_line(waits) if request == "wait" else request)
    # A last request answered last: once it is settled, every line before it has been handled.
    rmi_fake.data.expect_line(SPEED_LINE).reply_many_in_one_write(replies).reply(SPEED_REPLY)
    handles = [driver.send(rmi.FrcWaitTime(1) if r == "wait" else REQUESTS[r]()) for r in requests]
    last = driver.send(rmi.FrcReadTCPSpeed())
    try:
        last.wait_timeout(BOUND)
    except RuntimeError:
        pass  # shown with the other outcomes
    assert [outcome(h) for h in handles + [last]] == outcomes + [SPEED]
    warned = [line for line in log_lines(capfd.readouterr().err) if NO_HANDLE in line]
    assert bool(warned) == unmatched, warned
    assert all(line.split()[1:3] == ["WARN", "kelvane::rmi::driver:"] for line in warned)
    # A request left pending still takes its own reply when it comes.
    pending = [(i, h) for i, h in enumerate(handles) if outcome(h) == "pending"]
    for index, handle in pending:
        rmi_fake.data.reply(wait_reply(index + 1))
        assert handle.wait_timeout(BOUND).sequence_id == index + 1


# ---- replies that cannot be pinned to their request end the connection

# Commands carry no number: a reply handed to a guessed request would shift every later reply of its name
# onto the request before it. What cannot be pinned ends the connection, and every request held says why.
ENDING = "RMI reply cannot be matched to a request, ending the connection"
UNMATCHED = "The controller's replies can no longer be matched to requests; the connection was ended at the line: "
DISCONNECTED = "Fanuc appears to be disconnected"


def raised(call):
    """(exception class, text) of what `call` raises, or ("ok", its result)."""
    try:
        return "ok", call()
    except Exception as err:
        return type(err).__name__, str(err)


def reconnect(driver: rmi.RmiDriver) -> None:
    """As after any end of the runner: let go of the ended connection, then connect again."""
    with pytest.raises(OSError):
        driver.disconnect()
    driver.connect()
    assert driver.is_connected()


@pytest.mark.parametrize("how, line", [
    ("cut", b'{"Command":"FRC_ReadDIN","ErrorID":0,"PortNu'),
    ("not json", b"#!~ line noise ~!#"),
])
def test_a_din_reply_that_names_nothing_ends_the_connection_instead_of_shifting_the_reads(start_fake, capfd, how,
                                                                                            line):
    fake = start_fake(RmiFake, realistic=True, motion_time=LONG, garble={"FRC_ReadDIN": [how]})
    driver = connected(fake)
    moving = driver.send(motion())
    assert eventually(lambda: fake.held() == [1])
    reads = {}
    for port in (7, 8, 9, 10):
        try:
            reads[port] = driver.send(rmi.FrcReadDIN(port))
        except ConnectionError:  # the runner already ended on the reply to port 7
            pass
    ended = ("ConnectionError", UNMATCHED + line.decode())
    # Port 7's reply comes first: it and everything held behind it settle at once with the reason.
    assert raised(lambda: reads[7].wait_timeout(BOUND)) == ended
    for port, read in reads.items():
        got = raised(lambda: read.wait_timeout(BOUND))
        assert got == ended or (got[0] == "ok" and got[1].port_number == port), (port, got)
    # The controller still runs the motion: it is not failed with the line's reading error, nor left waiting.
    assert raised(lambda: moving.wait_timeout(BOUND)) == ended
    assert not driver.is_connected()
    assert raised(lambda: driver.send(rmi.FrcReadDIN(11))) == ("ConnectionError", DISCONNECTED)
    logged = [l for l in log_lines(capfd.readouterr().err) if l.split()[1:3] == ["ERROR", "kelvane::rmi::driver:"]]
    assert [l for l in logged if ENDING in l and f"response={line.decode()} error=" in l], logged
    assert [l for l in logged if "RMI runner terminated with error" in l and UNMATCHED in l], logged
    # A new connection starts afresh: each read gets its own reply.
    reconnect(driver)
    assert [driver.send(rmi.FrcReadDIN(p)).wait_timeout(BOUND).port_number for p in (11, 12)] == [11, 12]


LONG_NOTE = b'{"Command":"FRC_GetStatus","Note":"' + b"y" * 300
# A line that names no request while requests are in flight, and how its error shows its start.
NAMES_NOTHING = {
    "not JSON": (b"garbage", "garbage"),
    "cut": (STATUS_REPLY[:40], STATUS_REPLY[:40].decode()),
    "text after the object": (STATUS_REPLY[:-2] + b" x", STATUS_REPLY[:-2].decode() + " x"),
    "no family key": (b'{"command":"FRC_GetStatus","ErrorID":0}', '{"command":"FRC_GetStatus","ErrorID":0}'),
    "a family key without a name": (b'{"Command":7,"ErrorID":0}', '{"Command":7,"ErrorID":0}'),
    "not an object": (b'["FRC_GetStatus"]', '["FRC_GetStatus"]'),
    "an instruction refused with its number as text": (
        b'{"Instruction":"FRC_WaitTime","ErrorID":2556943,"SequenceID":"2"}',
        '{"Instruction":"FRC_WaitTime","ErrorID":2556943,"SequenceID":"2"}'),
    "an instruction without a number": (
        b'{"Instruction":"FRC_WaitTime","ErrorID":0}', '{"Instruction":"FRC_WaitTime","ErrorID":0}'),
    "bytes that are not UTF-8 where JSON expects a value": (
        b'{"Command":"FRC_GetStatus","ErrorID":\xff}', '{"Command":"FRC_GetStatus","ErrorID":\ufffd}'),
    "control characters": (b"\x1b[2J\x07", r"\x1b[2J\x07"),
    "a long line": (LONG_NOTE, LONG_NOTE[:200].decode() + "..."),
    # A command's name spoilt on the way may have been meant for any command.
    "a command name with a letter wrong": (
        STATUS_REPLY[:-2].replace(b"GetStatus", b"GetStatuz"), STATUS_REPLY[:-2].decode().replace("GetStatus", "GetStatuz")),
    "a command name with a byte that is not UTF-8": (
        STATUS_REPLY[:-2].replace(b"Get", b"G\xfft"), STATUS_REPLY[:-2].decode().replace("Get", "G\ufffdt")),
}


@pytest.mark.parametrize("line, shown", NAMES_NOTHING.values(), ids=NAMES_NOTHING.keys())
def test_a_line_naming_no_request_ends_the_connection(rmi_fake, capfd, line, shown):
    driver = connected(rmi_fake, buffer_cnt=2)
    rmi_fake.data.expect_line(wait_line(1)).expect_line(wait_line(2)).expect_line(STATUS_LINE)
    # The whole replies behind the bad line are never handed out: the stream can no longer be followed.
    rmi_fake.data.reply_many_in_one_write([crlf(line), wait_reply(1), wait_reply(2), STATUS_REPLY])
    in_flight = [driver.send(rmi.FrcWaitTime(1)), driver.send(rmi.FrcWaitTime(1))]
    queued = driver.send(rmi.FrcWaitTime(1))  # beyond the window of 2: never written
    status = driver.send(rmi.FrcGetStatus())
    ended = ("ConnectionError", UNMATCHED + shown)
    assert [raised(lambda: h.wait_timeout(BOUND)) for h in in_flight + [queued, status]] == [ended] * 4
    assert not driver.is_connected()
    logged = log_lines(capfd.readouterr().err)
    assert [l.split()[1] for l in logged if ENDING in l] == ["ERROR"]
    rmi_fake.check()  # the third wait never reached the wire


@pytest.mark.parametrize("how", ["cut", "text ErrorID"])
def test_an_abort_whose_reply_cannot_be_read_ends_the_connection(start_fake, how):
    fake = start_fake(RmiFake, realistic=True, garble={"FRC_Abort": [how]})
    driver = connected(fake, buffer_cnt=2)
    held = [driver.send(rmi.FrcWaitTime(LONG)) for _ in range(2)]
    queued = [driver.send(rmi.FrcWaitTime(0)), driver.send(motion())]
    assert eventually(lambda: fake.held() == [1, 2])
    abort = driver.send(rmi.FrcAbort())
    outcomes = [raised(lambda: h.wait_timeout(BOUND)) for h in held + queued + [abort]]
    assert [o[0] for o in outcomes] == ["ConnectionError"] * 5, outcomes
    assert all(o[1].startswith(UNMATCHED) for o in outcomes), outcomes
    assert not driver.is_connected()
    # Each settled within a second of the abort's reply leaving the controller.
    answered = [e.time for e in fake.wire() if e.event == "sent"]  # the abort's reply alone
    assert len(answered) == 1
    offset = time.time() - time.monotonic()
    assert max(h.timestamp() for h in held + queued + [abort]) - (answered[0] + offset) < 1.0
    # Nothing queued before the abort reached the wire after it.
    assert [p.get("Command", p.get("Instruction")) for p in received(fake)] == [
        "FRC_WaitTime", "FRC_WaitTime", "FRC_Abort"]


def din_line(port: int) -> bytes:
    return b'{"Command":"FRC_ReadDIN","PortNumber":%d}' % port


def din_reply(port: int, name: bytes = b"FRC_ReadDIN") -> bytes:
    """The reply to the read of `port`, whose value is the port's parity so a reply given to another read shows."""
    return crlf(b'{"Command":"%s","ErrorID":0,"PortNumber":%d,"PortValue":%d}' % (name, port, port % 2))


def din_outcome(handle: rmi.RmiHandle):
    kind, got = raised(lambda: handle.wait_timeout(BOUND))
    return (kind, got.port_number, got.port_value) if kind == "ok" else (kind, got)


SPOILT_NAMES = {"a letter wrong": b"FRC_ReadDIM", "a byte that is not UTF-8": b"FRC_Read\xffIN"}


@pytest.mark.parametrize("name", SPOILT_NAMES.values(), ids=SPOILT_NAMES.keys())
def test_five_reads_whose_second_reply_has_a_spoilt_name_take_no_other_ports_value(rmi_fake, name):
    driver = connected(rmi_fake)
    for port in range(1, 6):
        rmi_fake.data.expect_line(din_line(port))
    replies = [din_reply(port, name if port == 2 else b"FRC_ReadDIN") for port in range(1, 6)]
    rmi_fake.data.reply_many_in_one_write(replies)
    reads = [driver.send(rmi.FrcReadDIN(port)) for port in range(1, 6)]
    # The spoilt name may have been meant for any read: the connection ends at it, and no read waits.
    ended = ("ConnectionError", UNMATCHED + replies[1][:-2].decode(errors="replace"))
    assert [din_outcome(r) for r in reads] == [("ok", 1, 1)] + [ended] * 4
    assert not driver.is_connected()


# A line of a megabyte, and how much of it a log line shows: no more than the error's excerpt.
HUGE_NOTE = b'"Note":"' + b"z" * 1_000_000 + b'"'
MEGABYTE_LINES = {
    "naming nothing": (b"{" + HUGE_NOTE + b"}", ENDING),
    "a command reply nobody waits for": (b'{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":0.0,'
                                         + HUGE_NOTE + b"}", NO_HANDLE),
}


@pytest.mark.parametrize("line, message", MEGABYTE_LINES.values(), ids=MEGABYTE_LINES.keys())
def test_a_megabyte_line_is_logged_no_longer_than_the_errors_excerpt(rmi_fake, capfd, line, message):
    driver = connected(rmi_fake)
    rmi_fake.data.expect_line(wait_line(1)).reply_many_in_one_write([crlf(line), wait_reply(1)])
    raised(lambda: driver.send(rmi.FrcWaitTime(1)).wait_timeout(BOUND))  # settled after the line was logged
    logged = log_lines(capfd.readouterr().err)
    about = [l for l in logged if message in l]
    assert len(about) == 1 and f"response={line[:200].decode()}..." in about[0], [l[:300] for l in about]
    assert max(len(l) for l in logged) < 1000, [l[:300] for l in logged if len(l) >= 1000]

"""Replies through the runner, against the fake controller: each reply to the request it answers,
replies split over reads or joined in one, bad replies that fail only their own request, lines
nobody asked for, a stream that never ends its line, and the in-flight limit."""

from __future__ import annotations

import ast
import re
import time

import pytest

from fakes.harness import crlf
from fakes.rmi import CONNECT_REQUEST, DISCONNECT_REPLY, DISCONNECT_REQUEST, instruction_reply
from kelvane._kelvane_core import LogLevel, rmi, set_log_level

CONNECT_REPLY = crlf('{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":7,"MajorVersion":1,"MinorVersion":2}')
NOT_FULFILLED = "Response has not been fulfilled yet"


def wait_line(number: int) -> bytes:
    """The line of `FrcWaitTime(1)` sent as instruction `number`."""
    return b'{"Instruction":"FRC_WaitTime","SequenceID":%d,"Time":1.0}' % number


@pytest.fixture(autouse=True)
def warnings_logged():
    set_log_level(LogLevel.Warn)  # only ever raises verbosity: WARN and ERROR lines are seen


@pytest.fixture
def driver(rmi_fake):
    d = rmi.RmiDriver(rmi.RmiDriverConfig(rmi_fake.address))
    d.connect()
    return d


def log_lines(text: str) -> list[str]:
    return re.sub(r"\x1b\[[0-9;]*m", "", text).splitlines()


def wait_for_log(capfd, message: str, timeout: float = 10.0) -> str:
    """The first log line holding `message`, once the runner has written it."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        seen += log_lines(capfd.readouterr().err)
        for line in seen:
            if message in line:
                return line
        time.sleep(0.01)
    raise AssertionError(f"no log line with {message!r} in {seen!r}")


def test_a_handle_before_and_after_its_reply(rmi_fake, driver):
    rmi_fake.data.expect_line(CONNECT_REQUEST)
    handle = driver.send(rmi.FrcConnect())
    assert not handle.is_set() and handle.timestamp() is None
    with pytest.raises(RuntimeError, match=f"^{NOT_FULFILLED}$"):
        handle.get()
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        handle.wait_timeout(0)
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        handle.wait_timeout(1e-10)  # below half a nanosecond: a zero time-out
    rmi_fake.data.reply(CONNECT_REPLY)
    reply = handle.wait()
    assert isinstance(reply, rmi.FrcConnectResponse) and reply.port_number == 7
    assert handle.is_set() and abs(handle.timestamp() - time.time()) < 1
    again = handle.get()
    assert again is not reply and str(again) == str(reply)


@pytest.mark.parametrize("limit", [-1, float("inf"), float("nan"), 2.0**64])
def test_waits_without_limit_end_with_the_reply(rmi_fake, driver, limit):
    rmi_fake.data.expect_line(DISCONNECT_REQUEST).sleep(0.05).reply(DISCONNECT_REPLY)
    assert driver.send(rmi.FrcDisconnect()).wait_timeout(limit).error_id == 0


def test_a_reply_with_another_name_leaves_its_request_unanswered(rmi_fake, driver):
    # The reply names the first instruction's number but another instruction.
    rmi_fake.data.expect_line(wait_line(1)).expect_line(wait_line(2))
    rmi_fake.data.reply(instruction_reply("FRC_SetUTool", 1)).reply(instruction_reply("FRC_WaitTime", 2))
    mismatched = driver.send(rmi.FrcWaitTime(1))
    nxt = driver.send(rmi.FrcWaitTime(1))
    assert nxt.wait().sequence_id == 2  # the second reply went to the second request
    assert mismatched.is_set() and mismatched.timestamp() is None
    for read in (mismatched.get, mismatched.wait, lambda: mismatched.wait_timeout(0)):
        with pytest.raises(RuntimeError, match=f"^{NOT_FULFILLED}$"):
            read()


# The request a bad reply is meant for: its line and how to make it. A system fault names an instruction.
BAD_REQUESTS = {
    "disconnect": (DISCONNECT_REQUEST, rmi.FrcDisconnect),
    "wait #1": (wait_line(1), lambda: rmi.FrcWaitTime(1)),
    "read DIN 3": (b'{"Command":"FRC_ReadDIN","PortNumber":3}', lambda: rmi.FrcReadDIN(3)),
}
SYSTEM_FAULT = b'{"Communication":"FRC_SystemFault","SequenceID":1}'
CONTROLLER_ERROR = b'{"Communication":"FRC_Disconnect","ErrorID":2556941}'
BAD_REPLIES = [
    ("system fault", "wait #1", SYSTEM_FAULT, RuntimeError, r"Rmi system fault or terminate received"),
    ("terminate", "disconnect", b'{"Communication":"FRC_Terminate"}', RuntimeError,
     r"Rmi system fault or terminate received"),
    ("controller error", "disconnect", CONTROLLER_ERROR,
     RuntimeError, r"Fanuc returned error#: Invalid RMI Command\. \(2556941\)"),
    ("unknown controller error", "disconnect", b'{"Communication":"FRC_Disconnect","ErrorID":7}',
     RuntimeError, r"Fanuc returned error#: Unrecognized FANUC Error ID \(0\)"),
    ("a member of the wrong type", "disconnect", b'{"Communication":"FRC_Disconnect","ErrorID":"0"}',
     RuntimeError, r"Rmi serialization error: .*"),
    # A number the field cannot hold, whether beyond its width or beyond any range.
    ("a number beyond the field's width", "read DIN 3",
     b'{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":3,"PortValue":300}', RuntimeError,
     r"Rmi serialization error: .*"),
    ("a number beyond 64 bits", "read DIN 3",
     b'{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":3,"PortValue":18446744073709551616}', RuntimeError,
     r"Rmi serialization error: .*"),
    ("a number beyond any range", "read DIN 3",
     b'{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":3,"PortValue":1e999}', RuntimeError,
     r"Rmi serialization error: number out of range at line 1 column 69"),
    ("a negative number beyond any range in an instruction reply", "wait #1",
     b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1,"Note":-1e999}', RuntimeError,
     r"Rmi serialization error: number out of range at line 1 column 70"),
]


@pytest.mark.parametrize("request_, line, exc, pattern", [c[1:] for c in BAD_REPLIES],
                         ids=[c[0] for c in BAD_REPLIES])
def test_a_bad_reply_fails_only_its_own_request(rmi_fake, driver, request_, line, exc, pattern):
    request_line, make = BAD_REQUESTS[request_]
    rmi_fake.data.expect_line(request_line).expect_line(DISCONNECT_REQUEST)
    rmi_fake.data.reply(crlf(line)).reply(DISCONNECT_REPLY)
    bad, good = driver.send(make()), driver.send(rmi.FrcDisconnect())
    with pytest.raises(exc) as err:
        bad.wait()
    assert re.fullmatch(pattern, str(err.value)), str(err.value)
    assert bad.timestamp() is not None
    assert good.wait().error_id == 0
    assert driver.is_connected()


def test_white_space_after_the_object_is_accepted(rmi_fake, driver):
    # A lone CR or LF stays inside the line: only CR LF ends one.
    tails = [b" ", b"\t", b"\r", b"\n", b" \t\r\n \r"]
    for _ in tails:
        rmi_fake.data.expect_line(DISCONNECT_REQUEST)
    rmi_fake.data.reply(b"".join(DISCONNECT_REPLY[:-2] + tail + b"\r\n" for tail in tails))
    handles = [driver.send(rmi.FrcDisconnect()) for _ in tails]
    assert [h.wait().error_id for h in handles] == [0] * len(tails)


def test_faults_and_controller_errors_are_logged(rmi_fake, driver, capfd):
    rmi_fake.data.expect_line(wait_line(1)).expect_line(DISCONNECT_REQUEST)
    rmi_fake.data.reply(crlf(SYSTEM_FAULT) + crlf(CONTROLLER_ERROR))
    for handle in [driver.send(rmi.FrcWaitTime(1)), driver.send(rmi.FrcDisconnect())]:
        with pytest.raises(RuntimeError):
            handle.wait()
    lines = [line.split(maxsplit=1)[1] for line in log_lines(capfd.readouterr().err)]
    assert "ERROR kelvane::rmi::rmi_handle: RMI received system fault/terminate packet=FRC_SystemFault" in lines
    assert ("ERROR kelvane::rmi::rmi_handle: RMI response error packet=FRC_Disconnect "
            "error=Invalid RMI Command. (2556941)") in lines


def test_text_that_is_not_utf8_leaves_each_reply_with_its_own_request(rmi_fake, driver):
    # A controller's text in another encoding: each line still names its request, which gets its reply with
    # U+FFFD for the bad bytes, or the reading error, never another request's.
    din_line = b'{"Command":"FRC_ReadDIN","PortNumber":3}'
    rmi_fake.data.expect_line(wait_line(1)).expect_line(b'{"Command":"FRC_ReadError"}').expect_line(din_line)
    rmi_fake.data.reply_many_in_one_write([
        b'{"Command":"FRC_ReadError","ErrorID":0,"Count":1,"ErrorData":"Temp\xe9rature \xff\xfe haute"}\r\n',
        b'{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":"\xe9","PortValue":0}\r\n',
        b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1,"Note":"\xe9t\xe9"}\r\n',
    ])
    wait, read_error = driver.send(rmi.FrcWaitTime(1)), driver.send(rmi.FrcReadError())
    din = driver.send(rmi.FrcReadDIN(3))
    assert read_error.wait_timeout(10).error_data == "Temp\ufffdrature \ufffd\ufffd haute"
    with pytest.raises(RuntimeError, match="^Rmi serialization error: "):
        din.wait_timeout(10)
    assert wait.wait_timeout(10).sequence_id == 1
    assert driver.is_connected()


def test_replies_joined_in_one_write_settle_in_order(rmi_fake, driver):
    rmi_fake.data.expect_line(CONNECT_REQUEST).expect_line(DISCONNECT_REQUEST).expect_line(CONNECT_REQUEST)
    rmi_fake.data.reply_many_in_one_write([CONNECT_REPLY, b" \t\r\n\r\n", DISCONNECT_REPLY, CONNECT_REPLY])
    handles = [driver.send(rmi.FrcConnect()), driver.send(rmi.FrcDisconnect()), driver.send(rmi.FrcConnect())]
    assert [type(h.wait()).__name__ for h in handles] == ["FrcConnectResponse", "FrcDisconnectResponse",
                                                         "FrcConnectResponse"]


def test_a_reply_split_over_writes_settles_one_request(rmi_fake, driver):
    rmi_fake.data.expect_line(DISCONNECT_REQUEST).expect_line(CONNECT_REQUEST)
    # Cut inside the object, then between CR and LF, and the next reply right behind.
    rmi_fake.data.reply_in_pieces([b'{"Communication":"FRC_Disc', b'onnect","ErrorID":0}\r', b"\n" + CONNECT_REPLY[:9],
                                   CONNECT_REPLY[9:]], delay=0.02)
    first, second = driver.send(rmi.FrcDisconnect()), driver.send(rmi.FrcConnect())
    assert first.wait().error_id == 0
    assert second.wait().port_number == 7


def test_lines_nobody_asked_for_are_logged_and_dropped(rmi_fake, driver, capfd):
    rmi_fake.data.reply(b'{"Communication":"FRC_SystemFault","SequenceID":1,"Note":"\x1b[2J"}\r\n')
    line = wait_for_log(capfd, "No response handle to match incoming response")
    assert line.split()[1:3] == ["WARN", "kelvane::rmi::driver:"]
    assert line.endswith(r'response={"Communication":"FRC_SystemFault","SequenceID":1,"Note":"\x1b[2J"}')
    # Naming nothing, with nothing in flight to lose track of: the connection goes on. The line that is not
    # UTF-8 behind it is logged as such, so once that is seen both have been read.
    rmi_fake.data.reply(b"garbage\r\n").reply(b"\xfe\r\n")
    line = wait_for_log(capfd, "Failed to read RMI response")
    assert line.endswith("error=Failed to parse RMI string: invalid utf-8 sequence of 1 bytes from index 0")
    rmi_fake.data.expect_line(DISCONNECT_REQUEST).reply(DISCONNECT_REPLY).expect_line(DISCONNECT_REQUEST)
    assert driver.send(rmi.FrcDisconnect()).wait().error_id == 0
    # Only the first of a connection is logged whole; the later ones are counted, and the count is logged when
    # the connection ends.
    driver.disconnect()
    line = wait_for_log(capfd, "More incoming responses with no response handle to match")
    assert line.split()[1:3] == ["WARN", "kelvane::rmi::driver:"] and line.endswith("count=2")


TOO_LONG = ("The controller's replies can no longer be matched to requests; the connection was ended at a line "
            "longer than 1048576 bytes: ")
OVER_THE_CAP = {
    "a stream that never ends its line": b"x" * ((1 << 20) + 1),
    "a whole line, not UTF-8 at its start": crlf(b'{"Communication":"FRC_Disconnect","Note":"\xff' + b"y" * (1 << 20)
                                                 + b'"}'),
}


@pytest.mark.parametrize("data", OVER_THE_CAP.values(), ids=OVER_THE_CAP.keys())
def test_a_line_over_the_cap_ends_the_connection_and_says_why(rmi_fake, driver, capfd, data):
    rmi_fake.data.expect_line(DISCONNECT_REQUEST).reply(data)
    pending = driver.send(rmi.FrcDisconnect())
    ended = TOO_LONG + data.decode(errors="replace")[:200] + "..."
    with pytest.raises(ConnectionError) as err:
        pending.wait()
    assert str(err.value) == ended
    assert not driver.is_connected()
    line = wait_for_log(capfd, "RMI runner terminated with error")
    assert line.split()[1] == "ERROR" and line.endswith(" error=" + ended)


def lines_received_before_first_reply(report: dict) -> int:
    """How many lines the fake had received on the data connection when it sent its first reply."""
    received = b""
    for entry in report["log"]:
        if entry.startswith("data#0 sent"):
            return received.count(b"\r\n")
        if entry.startswith("data#0 recv "):
            received += ast.literal_eval(entry[len("data#0 recv "):])  # the fake logs the bytes' repr
    raise AssertionError(f"no reply in {report['log']!r}")


@pytest.mark.parametrize("buffer_cnt", [1, 8])
def test_lines_beyond_the_in_flight_limit_wait_for_a_reply(rmi_fake, buffer_cnt):
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(rmi_fake.address, buffer_cnt=buffer_cnt))
    driver.connect()
    script = rmi_fake.data
    for number in range(1, buffer_cnt + 1):
        script.expect_line(wait_line(number))
    # Long enough for a line sent too early to reach the fake before the first reply goes out.
    script.sleep(0.2).reply(instruction_reply("FRC_WaitTime", 1)).expect_line(wait_line(buffer_cnt + 1))
    for number in range(2, buffer_cnt + 2):
        script.reply(instruction_reply("FRC_WaitTime", number))
    handles = [driver.send(rmi.FrcWaitTime(1)) for _ in range(buffer_cnt + 1)]
    assert [h.wait().sequence_id for h in handles] == list(range(1, buffer_cnt + 2))
    assert lines_received_before_first_reply(rmi_fake.report()) == buffer_cnt

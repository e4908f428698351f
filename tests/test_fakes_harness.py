"""Tests of the fake-controller harness itself, with plain sockets (no extension module)."""

from __future__ import annotations

import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from fakes.echo import EchoFake, EchoPeer
from fakes.harness import FakeError, Reply, crlf, eventually
from fakes.hmi import (
    INIT_REQUEST,
    REFUSED_STATUS,
    HmiFake,
    HmiPeer,
    command_request,
    error_reply,
    init_reply,
    resp,
)
from fakes.rmi import COMMAND_REPLIES, INSTRUCTIONS, HANDSHAKE_PORT, RmiFake
from proc_threads import state_of

ROOT = Path(__file__).resolve().parent.parent


def connect(fake, port: int | None = None) -> socket.socket:
    return socket.create_connection((fake.address, port or fake.port), timeout=5)


def read_until_closed(sock: socket.socket) -> bytes:
    data = b""
    while chunk := sock.recv(4096):
        data += chunk
    return data


def read_line(sock: socket.socket) -> bytes:
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = sock.recv(4096)
        assert chunk, f"connection closed after {data!r}"
        data += chunk
    return data


# --- steps


def test_steps_run_in_order_and_recording_is_exact(echo_fake):
    echo_fake.echo.expect_line(b"one").reply(b"first\r\n").expect_line(b"two").reply(b"second\r\n")
    with connect(echo_fake) as client:
        client.sendall(b"one\r\n")
        assert read_line(client) == b"first\r\n"
        client.sendall(b"tw")
        client.sendall(b"o\r\n")
        assert read_line(client) == b"second\r\n"
    assert echo_fake.received("echo") == [b"one\r\ntwo\r\n"]


def test_steps_queued_after_the_client_sent_still_take_its_frame(echo_fake):
    with connect(echo_fake) as client:
        client.sendall(b"early\r\n")
        echo_fake.echo.expect_line(b"early").reply(b"late answer\r\n")
        assert read_line(client) == b"late answer\r\n"


def test_reply_in_pieces_arrives_piece_by_piece(echo_fake):
    echo_fake.echo.expect_line(b"go").reply_in_pieces([b'{"a":', b"1}", b"\r\n"], delay=0.5)
    with connect(echo_fake) as client:
        client.sendall(b"go\r\n")
        assert client.recv(4096) == b'{"a":'  # the client was waiting before the first write
        assert read_line(client) == b'1}\r\n'


def test_the_rest_of_a_reply_in_pieces_never_goes_to_the_next_connection(echo_fake):
    echo_fake.echo.expect_line(b"go").reply_in_pieces([b"first half", b" second half\r\n"], delay=0.3)
    with connect(echo_fake) as first:
        first.sendall(b"go\r\n")
        assert first.recv(4096) == b"first half"
    with connect(echo_fake) as second:  # opened before the second piece is due
        second.settimeout(0.6)
        with pytest.raises(TimeoutError):
            second.recv(4096)
    echo_fake.wait_idle()


def test_reset_aborts_the_connection(echo_fake):
    echo_fake.echo.expect_line(b"go").reset()
    with connect(echo_fake) as client:
        client.sendall(b"go\r\n")
        with pytest.raises(ConnectionResetError):
            client.recv(4096)
    assert echo_fake.connections("echo")[0].closed_by == "fake"


def test_reply_many_in_one_write_arrives_together(echo_fake):
    echo_fake.echo.expect_line(b"go").reply_many_in_one_write([b"a\r\n", b"b\r\n"]).close()
    with connect(echo_fake) as client:
        client.sendall(b"go\r\n")
        assert read_until_closed(client) == b"a\r\nb\r\n"


def test_close_mid_reply_is_seen_by_the_client(echo_fake):
    echo_fake.echo.expect_line(b"go").close_mid_reply(b'{"Command":"FRC_Ab')
    with connect(echo_fake) as client:
        client.sendall(b"go\r\n")
        assert read_until_closed(client) == b'{"Command":"FRC_Ab'
    assert echo_fake.connections("echo")[0].closed_by == "fake"


def test_sleep_then_reply(echo_fake):
    echo_fake.echo.expect_line(b"go").sleep(0.1).reply(b"done\r\n")
    with connect(echo_fake) as client:
        client.sendall(b"go\r\n")
        assert read_line(client) == b"done\r\n"


def test_stay_silent_takes_frames_without_answering(echo_fake):
    echo_fake.echo.stay_silent()
    with connect(echo_fake) as client:
        client.sendall(b"anyone\r\nthere\r\n")
        client.settimeout(0.2)
        with pytest.raises(TimeoutError):
            client.recv(4096)
    assert echo_fake.problems() == []
    assert echo_fake.received("echo") == [b"anyone\r\nthere\r\n"]


def test_steps_after_close_act_on_the_next_connection(echo_fake):
    echo_fake.echo.expect_line(b"a").close().expect_line(b"b").reply(b"B\r\n")
    with connect(echo_fake) as first:
        first.sendall(b"a\r\n")
        assert read_until_closed(first) == b""
    with connect(echo_fake) as second:
        second.sendall(b"b\r\n")
        assert read_line(second) == b"B\r\n"
    echo_fake.wait_idle()
    assert echo_fake.received("echo") == [b"a\r\n", b"b\r\n"]
    assert [c.closed_by for c in echo_fake.connections("echo")] == ["fake", "peer"]


def test_auto_mode_answers_without_a_script(start_fake):
    fake = start_fake(EchoFake, auto=True)
    with connect(fake) as client:
        client.sendall(b"ping\r\n")
        assert read_line(client) == b"ping\r\n"


def test_bytes_only_in_steps(echo_fake):
    with pytest.raises(TypeError, match="bytes"):
        echo_fake.echo.reply("text")
    with pytest.raises(TypeError, match="predicate"):
        echo_fake.echo.expect(42)


class HoldsItselfOnce:
    """A peer that stops its own process (SIGSTOP) as it answers its first frame, until the test lets it
    go: held in the middle of a pass of its loop, as a loaded machine may hold it there. Its connection
    then still counts as ready, so what comes in meanwhile is read before the control socket; a fake
    held from outside mostly sits in its wait, and sees the control socket first."""

    holding = True

    def auto_reply(self, channel: str, frame: bytes) -> Reply | None:
        reply = super().auto_reply(channel, frame)
        if self.holding:
            self.holding = False
            os.kill(os.getpid(), signal.SIGSTOP)
        return reply


class HoldingEchoPeer(HoldsItselfOnce, EchoPeer):
    pass


class HoldingEchoFake(EchoFake):
    peer = HoldingEchoPeer


class HoldingHmiPeer(HoldsItselfOnce, HmiPeer):
    pass


class HoldingHmiFake(HmiFake):
    peer = HoldingHmiPeer


def read_exactly(sock: socket.socket, size: int) -> bytes:
    """`size` bytes, or fewer when the peer ends or stays quiet for the socket's time-out."""
    data = b""
    try:
        while len(data) < size and (chunk := sock.recv(size - len(data))):
            data += chunk
    except TimeoutError:
        pass
    return data


def echo_script(fake: EchoFake) -> bytes:
    fake.echo.expect_line(b"one").expect_line(b"two").reply_many_in_one_write([b"first\r\n", b"second\r\n"])
    return b"first\r\nsecond\r\n"


def hmi_script(fake: HmiFake) -> bytes:
    fake.hmi.expect(command_request(3, "CLRALM")).expect(command_request(4, "CLRALM")).reply_many_in_one_write(
        [error_reply(3, REFUSED_STATUS), resp(4)]
    )
    return error_reply(3, REFUSED_STATUS) + resp(4)


@pytest.mark.parametrize(
    "fake_class, first, first_answer, script, requests",
    [
        (HoldingEchoFake, b"hello\r\n", b"hello\r\n", echo_script, [b"one\r\n", b"two\r\n"]),
        (HoldingHmiFake, INIT_REQUEST, init_reply(), hmi_script,
         [command_request(3, "CLRALM"), command_request(4, "CLRALM")]),
    ],
    ids=["echo", "hmi"],
)
def test_a_script_sent_with_its_requests_while_the_fake_is_held_answers_them_all(
    start_fake, fake_class, first, first_answer, script, requests
):
    """Steps queued while the fake cannot run, then the requests they answer: once it runs again it must
    take in the whole script before it matches a frame, or its responder answers the second request
    itself and the script waits for ever for a frame already answered."""
    fake = start_fake(fake_class, auto=True)
    pid = fake._proc.pid
    (port,) = fake.ports.values()  # each of these fakes has one channel
    with socket.create_connection((fake.address, port), timeout=10) as client:
        try:
            client.sendall(first)  # answered by the responder, which holds the fake as it answers
            # A signal only asks: the kernel stops the process later ("T").
            assert eventually(lambda: state_of(pid, pid) == "T"), "the fake never held itself"
            expected = script(fake)
            for request in requests:
                client.sendall(request)
        finally:
            os.kill(pid, signal.SIGCONT)
        assert read_exactly(client, len(first_answer)) == first_answer
        assert read_exactly(client, len(expected)) == expected
    fake.wait_idle()


# --- the teardown check


@pytest.mark.parametrize(
    "matcher, matches",
    [
        (b"hello", True),
        (b"hell", False),
        (re.compile(rb"h.*o"), True),
        (re.compile(rb"h.l"), False),  # full match, not search
        (lambda frame: frame.startswith(b"he"), True),
        (lambda frame: json.loads(frame), False),  # a predicate that raises has not matched
    ],
)
def test_expect_matchers_are_checked(matcher, matches):
    with EchoFake() as fake:
        fake.echo.expect(matcher)
        with connect(fake) as client:
            client.sendall(b"hello\r\n")
            fake.wait_idle()
        problems = fake.problems()
    if matches:
        assert problems == []
    else:
        assert len(problems) == 1 and "step #1 expect(" in problems[0]
        assert "got b'hello'" in problems[0]


def test_check_fails_on_unconsumed_steps():
    with EchoFake() as fake:
        fake.echo.expect_line(b"never sent").reply(b"x\r\n")
        with pytest.raises(AssertionError) as failure:
            fake.check()
    message = str(failure.value)
    assert "echo: unconsumed steps: #1 expect(b'never sent'), #2 reply(b'x\\r\\n')" in message


@pytest.mark.parametrize(
    "sent, problem",
    [
        (b"surprise\r\n", "echo#0: unexpected frames [b'surprise']"),
        (b"no line end", "echo#0: unframed bytes b'no line end'"),
    ],
)
def test_check_fails_on_unexpected_bytes(sent, problem):
    with EchoFake() as fake:
        with connect(fake) as client:
            client.sendall(sent)
        assert fake.problems() == [problem]
        with pytest.raises(AssertionError, match=re.escape(problem)):
            fake.check()


def test_fakes_on_the_same_fixed_port_get_their_own_addresses(start_fake):
    first, second = start_fake(EchoFake, auto=True), start_fake(EchoFake, auto=True)
    assert first.port == second.port
    assert first.address != second.address
    for fake in (first, second):
        assert fake.address.startswith("127.0.0.") and fake.address != "127.0.0.1"
        with connect(fake) as client:
            client.sendall(fake.address.encode() + b"\r\n")
            assert read_line(client) == crlf(fake.address)


def test_stop_ends_the_process_and_its_connections():
    fake = EchoFake()
    with connect(fake) as client:
        fake.stop()
        assert fake._proc.poll() is not None
        assert read_until_closed(client) == b""
    fake.stop()  # a second stop is harmless
    with pytest.raises(FakeError, match="stopped"):
        fake.report()


class FaultyEchoPeer(EchoPeer):
    def auto_reply(self, channel: str, frame: bytes) -> Reply | None:
        if frame == b"boom":
            raise ZeroDivisionError("fault inside the fake")
        return super().auto_reply(channel, frame)


class FaultyEchoFake(EchoFake):
    peer = FaultyEchoPeer


def test_a_fault_inside_the_fake_is_reported_and_the_fake_goes_on():
    with FaultyEchoFake(auto=True) as fake:
        with connect(fake) as client:
            client.sendall(b"boom\r\nping\r\n")
            assert read_line(client) == b"ping\r\n"
        (problem,) = fake.problems()
    assert problem.startswith("fake error: echo: Traceback") and "fault inside the fake" in problem


def test_a_fake_that_cannot_start_raises_with_the_cause():
    with pytest.raises(FakeError, match="unexpected keyword argument 'colour'"):
        EchoFake(colour="red")


# --- the RMI fake


def test_rmi_handshake_answers_itself_and_names_the_data_port(rmi_fake):
    rmi_fake.data.expect_line(b'{"Command":"FRC_GetStatus"}').reply(
        b'{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":0,"TPMode":1,"RMIMotionStatus":0,'
        b'"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9}\r\n'
    )
    with connect(rmi_fake, HANDSHAKE_PORT) as handshake:
        handshake.sendall(b'{"Communication":"FRC_Connect"}\r\n')
        reply = handshake.recv(4096)
    assert reply == (
        b'{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":%d,'
        b'"MajorVersion":8,"MinorVersion":0}\r\n' % rmi_fake.data_port
    )
    assert reply == rmi_fake.connect_reply()
    with connect(rmi_fake, rmi_fake.data_port) as data:
        data.sendall(b'{"Command":"FRC_GetStatus"}\r\n')
        assert json.loads(read_line(data))["TPMode"] == 1
    assert rmi_fake.received("handshake") == [b'{"Communication":"FRC_Connect"}\r\n']


def test_rmi_handshake_can_be_scripted(start_fake):
    fake = start_fake(RmiFake, major=6)
    fake.handshake.expect_line(b'{"Communication":"FRC_Connect"}').reply(
        fake.connect_reply(error_id=2556930)
    )
    with connect(fake, HANDSHAKE_PORT) as handshake:
        handshake.sendall(b'{"Communication":"FRC_Connect"}\r\n')
        reply = json.loads(handshake.recv(4096))
    assert reply["ErrorID"] == 2556930 and reply["MajorVersion"] == 6


REQUESTS = [
    *[(f'{{"Command":"{name}"}}', "Command", name) for name in COMMAND_REPLIES],
    ('{"Command":"FRC_ReadDIN","PortNumber":12}', "Command", "FRC_ReadDIN"),
    ('{"Command":"FRC_ReadJointAngles","Group":2}', "Command", "FRC_ReadJointAngles"),
    *[(f'{{"Instruction":"{n}","SequenceID":42}}', "Instruction", n) for n in INSTRUCTIONS],
]


def test_rmi_auto_answers_every_known_request(rmi_fake_auto):
    with connect(rmi_fake_auto, HANDSHAKE_PORT) as handshake:
        handshake.sendall(b'{"Communication":"FRC_Connect"}\r\n')
        assert json.loads(handshake.recv(4096))["PortNumber"] == rmi_fake_auto.data_port
    with connect(rmi_fake_auto, rmi_fake_auto.data_port) as data:
        for request, family, name in REQUESTS:
            data.sendall(crlf(request))
            reply = json.loads(read_line(data))
            assert reply[family] == name and reply["ErrorID"] == 0, request
            for echoed in ("SequenceID", "PortNumber", "Group"):
                if echoed in json.loads(request):
                    assert reply[echoed] == json.loads(request)[echoed], request
        data.sendall(b'{"Communication":"FRC_Disconnect"}\r\n')
        assert read_until_closed(data) == b'{"Communication":"FRC_Disconnect","ErrorID":0}\r\n'


@pytest.mark.parametrize(
    "request_line",
    [
        b'{"Command":"FRC_Unknown"}',
        b'{"Instruction":"FRC_WaitTime","SequenceID":null}',
        b"not json",
        b"[1,2]",
    ],
)
def test_rmi_auto_leaves_unknown_requests_unexpected(request_line):
    with RmiFake(auto=True) as fake:
        with connect(fake, fake.data_port) as data:
            data.sendall(crlf(request_line))
        assert fake.problems() == [f"data#0: unexpected frames [{request_line!r}]"]


# --- the RMI fake as a controller that runs its instructions


def wait_line(number: int, seconds: float) -> bytes:
    return crlf(f'{{"Instruction":"FRC_WaitTime","SequenceID":{number},"Time":{seconds}}}')


class DataClient:
    """A client of the data port that reads whole lines, also when several come in one read."""

    def __init__(self, fake: RmiFake):
        self.sock = connect(fake, fake.data_port)
        self.sock.settimeout(30)  # an upper bound only: the long waits below are never waited out
        self.lines = self.sock.makefile("rb")

    def sendall(self, data: bytes) -> None:
        self.sock.sendall(data)

    def __enter__(self) -> DataClient:
        return self

    def __exit__(self, *exc) -> None:
        self.lines.close()
        self.sock.close()


def read_reply(data: DataClient) -> dict:
    line = data.lines.readline()
    assert line.endswith(b"\r\n"), f"connection closed after {line!r}"
    return json.loads(line)


def realistic_data(fake: RmiFake) -> DataClient:
    return DataClient(fake)


def test_rmi_realistic_answers_commands_at_once_and_instructions_once_run():
    with RmiFake(realistic=True, motion_time=0.05) as fake, realistic_data(fake) as data:
        data.sendall(wait_line(1, 0.05) + wait_line(2, 30.0) + b'{"Command":"FRC_GetStatus"}\r\n')
        # The status overtakes both waits; the short wait is answered before the long one.
        assert read_reply(data)["Command"] == "FRC_GetStatus"
        assert read_reply(data) == {"Instruction": "FRC_WaitTime", "ErrorID": 0, "SequenceID": 1}
        assert fake.held() == [2]
        data.sendall(b'{"Command":"FRC_Abort"}\r\n')
        assert read_reply(data) == {"Command": "FRC_Abort", "ErrorID": 0}
        assert fake.held() == []
        # After an abort the numbers go on from the last one taken: one that skips is refused.
        motion = b'{"Instruction":"FRC_LinearMotion","SequenceID":3}\r\n'
        data.sendall(wait_line(7, 0) + motion + wait_line(4, 0))
        assert read_reply(data) == {"Instruction": "FRC_WaitTime", "ErrorID": 2556957, "SequenceID": 7}
        assert [read_reply(data)["SequenceID"] for _ in range(2)] == [3, 4]
        data.sendall(b'{"Communication":"FRC_Disconnect"}\r\n')
        assert data.lines.read() == b'{"Communication":"FRC_Disconnect","ErrorID":0}\r\n'
        wire = fake.wire()
        assert fake.problems() == []
    assert [(e.event, e.line) for e in wire if e.event == "dropped"] == [("dropped", wait_line(2, 30.0)[:-2])]
    received = [e.packet.get("SequenceID") or e.packet.get("Command") for e in wire if e.event == "received"]
    assert received[:6] == [1, 2, "FRC_GetStatus", "FRC_Abort", 7, 3]
    assert [e.time for e in wire] == sorted(e.time for e in wire)
    # The abort was answered while the long wait was held: no reply ever names #2.
    assert not [e for e in wire if e.event == "sent" and e.packet.get("SequenceID") == 2]


@pytest.mark.parametrize("first, second", [(1, 3), (2, 3), (1, 1)], ids=["gap", "not 1 first", "repeat"])
def test_rmi_realistic_refuses_a_number_out_of_order(first, second):
    with RmiFake(realistic=True) as fake, realistic_data(fake) as data:
        data.sendall(wait_line(first, 30.0))
        if first != 1:
            assert read_reply(data) == {"Instruction": "FRC_WaitTime", "ErrorID": 2556957, "SequenceID": first}
            return
        data.sendall(wait_line(second, 0))
        assert read_reply(data) == {"Instruction": "FRC_WaitTime", "ErrorID": 2556957, "SequenceID": second}
        assert fake.held() == [1]
        assert fake.problems() == []


def test_rmi_realistic_refuses_commands_it_cannot_serve_with_the_error_number_alone():
    errors = {"FRC_ReadCartesianPosition": [2556929, 2556937], "FRC_Abort": [2556943]}
    with RmiFake(realistic=True, command_errors=errors) as fake, realistic_data(fake) as data:
        data.sendall(wait_line(1, 30.0) + b'{"Command":"FRC_Abort"}\r\n')
        assert read_reply(data) == {"Command": "FRC_Abort", "ErrorID": 2556943}
        assert fake.held() == [1]  # a refused abort drops nothing
        for error_id in (2556929, 2556937):
            data.sendall(b'{"Command":"FRC_ReadCartesianPosition"}\r\n')
            assert read_reply(data) == {"Command": "FRC_ReadCartesianPosition", "ErrorID": error_id}
        data.sendall(b'{"Command":"FRC_ReadCartesianPosition"}\r\n')
        reply = read_reply(data)
        assert (reply["ErrorID"], reply["Position"]["X"]) == (0, 400.0)
        assert fake.problems() == []


def test_rmi_realistic_without_the_order_check_takes_any_number():
    with RmiFake(realistic=True, check_sequence=False) as fake, realistic_data(fake) as data:
        data.sendall(wait_line(5, 0) + wait_line(2, 0))
        assert [read_reply(data)["SequenceID"] for _ in range(2)] == [5, 2]
        assert fake.problems() == []


def test_rmi_realistic_reports_an_instruction_beyond_what_it_holds():
    with RmiFake(realistic=True, capacity=2) as fake, realistic_data(fake) as data:
        data.sendall(wait_line(1, 30.0) + wait_line(2, 30.0) + wait_line(3, 0))
        assert read_reply(data) == {"Instruction": "FRC_WaitTime", "ErrorID": 2556956, "SequenceID": 3}
        assert fake.held() == [1, 2]
        (problem,) = fake.problems()
    assert problem == f"data: instruction beyond the 2 the controller holds: {wait_line(3, 0)[:-2]!r}"


def test_rmi_realistic_forgets_what_it_held_when_the_connection_ends():
    with RmiFake(realistic=True) as fake:
        with realistic_data(fake) as data:
            data.sendall(wait_line(1, 30.0))
            assert eventually(lambda: fake.held() == [1])
        assert eventually(lambda: fake.held() == [])
        with realistic_data(fake) as data:  # a new connection starts at 1 again
            data.sendall(wait_line(1, 0))
            assert read_reply(data)["ErrorID"] == 0


def command_line(address: str) -> dict:
    """Arguments for running the command-line fake, as the demo does."""
    command = [sys.executable, "-m", "tests.fakes.rmi", "--address", address]
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    return dict(args=command, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def start_command_line_fake() -> tuple[subprocess.Popen, str]:
    """Start the command-line fake on a free address; other runs may hold some of them."""
    for host in range(253, 223, -1):
        address = f"127.0.0.{host}"
        server = subprocess.Popen(**command_line(address), text=True)
        ready, _, _ = select.select([server.stdout], [], [], 30)
        if ready and server.stdout.readline().startswith(f"fake RmiPeer on {address}"):
            return server, address
        assert "ports in use" in server.communicate(timeout=30)[1]
    raise AssertionError("no free loopback address for the command-line fake")


def test_rmi_command_line_serves_until_killed():
    server, address = start_command_line_fake()
    try:
        with socket.create_connection((address, HANDSHAKE_PORT), timeout=5) as handshake:
            handshake.sendall(b'{"Communication":"FRC_Connect"}\r\n')
            port = json.loads(handshake.recv(4096))["PortNumber"]
        with socket.create_connection((address, port), timeout=5) as data:
            data.sendall(b'{"Command":"FRC_ReadCartesianPosition"}\r\n')
            assert json.loads(read_line(data))["Position"]["Z"] == 300.0
    finally:
        server.kill()
        server.communicate(timeout=5)


def test_rmi_command_line_refuses_other_than_loopback():
    result = subprocess.run(**command_line("192.0.2.1"), text=True, timeout=30)
    assert result.returncode != 0 and "loopback" in result.stderr


def test_stream_motion_fake_reports_every_datagram_sent_before_it_was_asked():
    """A datagram and a report request that wait together (the fake was busy, or the machine is) are
    taken in that order, as the other fakes drain their sockets before a report: a test that reads the
    report once its client has ended must find all the client sent."""
    from fakes.stmo import CONTROL_PORT, STMO_PORT, FakeController

    fake = FakeController()
    try:
        os.kill(fake.proc.pid, signal.SIGSTOP)  # both wait while the fake cannot run
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
                client.sendto(struct.pack(">II", 2, 1), (fake.host, STMO_PORT))  # a stop packet
            fake.ctl.sendto(json.dumps({"op": "report"}).encode(), (fake.host, CONTROL_PORT))
        finally:
            os.kill(fake.proc.pid, signal.SIGCONT)
        report = json.loads(fake.ctl.recvfrom(1 << 20)[0])
        assert [r["type"] for r in report["received"]] == [2]
    finally:
        fake.close()


def test_hspo_streamer_goes_on_from_round_to_round_as_a_controller_does():
    """A list sent round again carries new indexes and later clocks, so a receiver that drops copies of
    packets it took still gets every round: tests waiting on a streamer must not starve after one."""
    from fakes.hspo import HspoStreamer, tcp

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(30)  # only a dead streamer runs into it
        with HspoStreamer("127.0.0.10", rx.getsockname()[1], [tcp(5, 50), tcp(6, 60), tcp(7, 70)],
                          interval=0.001):
            got = [rx.recv(64) for _ in range(8)]
    stamps = [struct.unpack_from(">II", d, 4) for d in got]
    assert stamps == [(5, 50), (6, 60), (7, 70), (8, 80), (9, 90), (10, 100), (11, 110), (12, 120)]
    assert all(d[12:] == tcp(5, 50)[12:] for d in got)

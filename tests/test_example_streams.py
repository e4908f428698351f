"""The Stream Motion and HSPO examples, run to their end against the bundled fake controllers."""

import ast
import datetime
import math
import pathlib
import re
import socket
import subprocess
import sys
import time

import pytest

from fakes.hspo import HspoStreamer, free_port, moving_joint
from tests.fakes.stmo import START_JOINTS, FakeController

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
STMO_EXAMPLE = EXAMPLES / "stream_motion_loop.py"
HSPO_EXAMPLE = EXAMPLES / "hspo_receive.py"
TESTS = pathlib.Path(__file__).resolve().parent


def run_example(example, *args):
    return subprocess.run([sys.executable, str(example), *args], capture_output=True, text=True, timeout=60)


def stmo_example_lines(out):
    """The Stream Motion example's output: its start and end positions and its statistics line."""
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 5, lines
    assert lines[0] == "streaming started"
    assert lines[1].startswith("start (FanucDeg): ") and lines[2].startswith("end (FanucDeg): ")
    assert lines[3].startswith("StmoStats(send_failures: 0, ")
    assert lines[4] == "disconnected"
    return ast.literal_eval(lines[1].split(": ", 1)[1]), ast.literal_eval(lines[2].split(": ", 1)[1])


# Statuses that flow evenly, and statuses held back for 30 ms at the tenth set-point and then
# sent together, as a late cycle of the network or the controller delivers them.
@pytest.mark.parametrize("hold_back_after", [None, 10], ids=["even", "held-back"])
def test_stream_motion_example_sends_the_whole_trajectory_before_it_stops(hold_back_after):
    fake = FakeController(hold_back_after=hold_back_after)
    try:
        out = run_example(STMO_EXAMPLE, fake.host, "--degrees", "2.0", "--cycles", "50")
        got = fake.received()
    finally:
        fake.close()
    start, end = stmo_example_lines(out)
    # The fake's robot stands at START_JOINTS until it is commanded, and then follows.
    assert start == START_JOINTS[:6]
    motions = [r for r in got if r["type"] == 5]
    setpoints = motions[:50]
    bump = [2.0 * (1 - math.cos(2 * math.pi * i / 50)) / 2 for i in range(1, 51)]
    assert [m["position"] for m in setpoints] == [pytest.approx([start[0] + b, *start[1:], 0, 0, 0], abs=1e-9)
                                                  for b in bump]
    assert all(m["joint_format"] == 1 for m in setpoints)
    assert [m["last"] for m in setpoints] == [0] * 49 + [1]
    # Whatever follows the last set-point repeats it and carries its flag: a command with the flag
    # clear would tell the controller that the motion goes on.
    assert all(m["last"] == 1 and m["position"] == setpoints[-1]["position"] for m in motions[50:])
    # Started before the first set-point, stopped after the last motion command.
    kinds = [r["type"] for r in got]
    last_motion = max(i for i, kind in enumerate(kinds) if kind == 5)
    assert kinds[:2] == [0, 6] and 2 not in kinds[:last_motion] and 2 in kinds[last_motion:]
    # The end is read from a status after the set-points: a position the robot was commanded to.
    assert end[1:] == start[1:]
    assert any(end[0] == pytest.approx(m["j1"], abs=6e-4) for m in setpoints)


def test_stream_motion_example_fails_when_the_last_setpoint_does_not_go_out():
    # After its 30th status the fake takes no more commands (ready-for-commands clear), so no
    # status draws the set-points queued from then on, whatever the timing; statuses still flow,
    # and the example queues all 50.
    fake = FakeController(unready_after=30)
    try:
        out = run_example(STMO_EXAMPLE, fake.host, "--cycles", "50", "--timeout", "0.5")
        got = fake.received()
    finally:
        fake.close()
    assert out.returncode == 1
    assert out.stderr.splitlines()[-1] == "the last set-point was not sent within 0.5 s: the motion is incomplete"
    assert "disconnected" not in out.stdout
    motions = [r for r in got if r["type"] == 5]
    assert len(motions) < 30 and not any(m["last"] for m in motions)


README_OPTIONS = '{"version": 2, "period": 0.008, "status_bits": 7, "answer_thresholds": true}'


@pytest.mark.parametrize("args, error", [
    (["--address"], "argument --address: expected one argument"),
    (["127.0.0.4"], "unrecognized arguments: 127.0.0.4"),
    (["--address", "192.0.2.1"], "argument --address: the fake serves 127.0.0.0/8 only, not '192.0.2.1'"),
    (["--options", "{version: 2}"], "argument --options: not a JSON object: '{version: 2}'"),
    (["--options", "[2]"], "argument --options: not a JSON object: '[2]'"),
    (["--options", '{"version": 2}'], "argument --options: 'period' is missing"),
    (["--options", README_OPTIONS.replace("}", ', "speed": 2}')], "argument --options: unknown option 'speed'"),
    (["--options", README_OPTIONS.replace("0.008", '"fast"')],
     """argument --options: 'period' must be seconds between statuses, above 0, not "fast\""""),
    (["--options", README_OPTIONS.replace("7", "256")],
     "argument --options: 'status_bits' must be the statuses' status byte, 0 to 255, not 256"),
])
def test_stream_motion_fake_prints_its_usage_for_a_wrong_argument(args, error):
    # Started as the README starts every fake: from tests/.
    out = subprocess.run([sys.executable, "-m", "fakes.stmo", *args], cwd=TESTS, capture_output=True, text=True,
                         timeout=60)  # fmt: skip
    assert out.returncode == 2
    assert out.stderr.startswith("usage: python3 -m fakes.stmo ")
    assert out.stderr.endswith(f": error: {error}\n")
    assert out.stdout == ""


def test_stream_motion_example_gives_up_on_a_controller_never_ready():
    fake = FakeController(status_bits=0x06)  # statuses flow, but never ready for commands
    try:
        out = run_example(STMO_EXAMPLE, fake.host, "--timeout", "0.3")
        got = fake.received()
    finally:
        fake.close()
    assert out.returncode != 0
    assert "the controller is not ready for commands" in out.stderr
    assert not any(r["type"] == 5 for r in got)


LINE = re.compile(r"packet (\d+): received (\S+), controller clock (\d+) us, joints \(absolute degrees\) (\[.*\])$")


def hspo_example_packets(out, port: int, count: int) -> list[re.Match]:
    """The HSPO example's packet lines, each checked against the fake's packet of its index
    (`moving_joint`), between the lines that open and close the broker."""
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == f"broker listening on 127.0.0.1:{port}"
    assert lines[-1] == "broker stopped"
    packets = [LINE.match(line) for line in lines[1:-1]]
    assert len(packets) == count and all(packets), lines
    indices = [int(p[1]) for p in packets]
    assert indices == sorted(set(indices))
    for p, index in zip(packets, indices):
        # Packet n: clock n * 8 ms, J1 n * 0.001 rad, J2 0.5, J3 0 absolute, J5 0.25.
        assert int(p[3]) == index * 8000
        expected = [math.degrees(index * 0.001), math.degrees(0.5), 0.0, 0.0, math.degrees(0.25), 0.0]
        assert ast.literal_eval(p[4]) == pytest.approx(expected, abs=1e-3)
    return packets


def test_hspo_example_prints_joint_packets_with_their_receive_times():
    port = free_port()
    before = time.time()
    with HspoStreamer("127.0.0.31", port, [moving_joint(i) for i in range(1, 1500)], interval=0.008):
        out = run_example(HSPO_EXAMPLE, "127.0.0.31", "--listen", f"127.0.0.1:{port}", "--count", "4")
    after = time.time()
    packets = hspo_example_packets(out, port, 4)
    times = [datetime.datetime.fromisoformat(p[2]).timestamp() for p in packets]
    assert before <= times[0] and times == sorted(times) and times[-1] <= after


@pytest.mark.parametrize("example, args, error", [
    (STMO_EXAMPLE, ["--timeout", "0.3"], "stream_motion_loop.py: streaming to the controller failed: Timeout; check "),
    (HSPO_EXAMPLE, ["--timeout", "0.3", "--listen", "127.0.0.1:{port}"],
     "hspo_receive.py: no joint packet from 127.0.1.254 within 0.3 s; check "),
])  # fmt: skip
def test_examples_report_a_silent_controller(example, args, error):
    # Fakes live on 127.0.0.x; no controller answers or sends from this loopback address.
    args = [a.format(port=free_port()) for a in args]
    out = run_example(example, "127.0.1.254", *args)
    assert out.returncode == 1
    assert len(out.stderr.splitlines()) == 1 and out.stderr.startswith(error), out.stderr


def start_hspo_fake(*args):
    """The HSPO fake as the README runs it (`python3 -m fakes.hspo` in tests/), once it says it sends."""
    fake = subprocess.Popen([sys.executable, "-m", "fakes.hspo", *args], cwd=TESTS, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = fake.stdout.readline()
    assert line.startswith("fake HSPO controller on "), fake.communicate(timeout=10)[1]
    return fake


def test_hspo_example_prints_the_packets_of_the_fake_controller():
    port = free_port()
    fake = start_hspo_fake("--address", "127.0.0.32", "--to", f"127.0.0.1:{port}", "--seconds", "30")
    try:
        out = run_example(HSPO_EXAMPLE, "127.0.0.32", "--listen", f"127.0.0.1:{port}", "--count", "3")
    finally:
        fake.terminate()
        fake.communicate(timeout=10)
    hspo_example_packets(out, port, 3)


def test_hspo_fake_sends_its_count_of_packets_and_stops():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
        receiver.bind(("127.0.0.1", 0))
        receiver.settimeout(10)
        port = receiver.getsockname()[1]
        fake = start_hspo_fake("--address", "127.0.0.32", "--to", f"127.0.0.1:{port}", "--count", "5",
                               "--interval", "0.001")
        assert fake.wait(timeout=10) == 0
        got = [receiver.recvfrom(100) for _ in range(5)]
        receiver.settimeout(0.2)
        with pytest.raises(TimeoutError):
            receiver.recvfrom(100)
    assert [data for data, _ in got] == [moving_joint(n) for n in range(1, 6)]
    assert {source[0] for _, source in got} == {"127.0.0.32"}


@pytest.mark.parametrize("args, error", [
    (["--to", "192.0.2.1:8000"], "fake controllers live on 127.0.0.0/8 only, not 192.0.2.1"),
    (["--address", "192.0.2.1", "--to", "127.0.0.1:8000"], "fake controllers live on 127.0.0.0/8 only, not 192.0.2.1"),
    (["--to", "127.0.0.1:0"], "not HOST:PORT with a port from 1 to 65535: '127.0.0.1:0'"),
])
def test_hspo_fake_refuses_what_it_cannot_serve(args, error):
    out = subprocess.run([sys.executable, "-m", "fakes.hspo", *args], cwd=TESTS, capture_output=True, text=True,
                         timeout=60)  # fmt: skip
    assert out.returncode != 0
    assert error in out.stderr
    assert out.stdout == ""


def test_hspo_example_refuses_port_0():
    # The library does not tell which port the system picked for port 0, and no controller could
    # be set up to send to it: the example says so instead of naming port 0 as where it listens.
    out = run_example(HSPO_EXAMPLE, "127.0.0.32", "--listen", "127.0.0.1:0")
    assert out.returncode == 2
    assert "error: --listen needs the port the controller sends to, not 0" in out.stderr
    assert out.stdout == ""

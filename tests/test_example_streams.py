"""The Stream Motion and HSPO examples, run to their end against the bundled fake controllers."""

import ast
import datetime
import math
import pathlib
import re
import subprocess
import sys
import time

import pytest

from fakes.hspo import HspoStreamer, free_port, joint
from tests.fakes.stmo import FakeController

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
STMO_EXAMPLE = EXAMPLES / "stream_motion_loop.py"
HSPO_EXAMPLE = EXAMPLES / "hspo_receive.py"


def run_example(example, *args):
    return subprocess.run([sys.executable, str(example), *args], capture_output=True, text=True, timeout=60)


def hold_of(record, previous):
    return all(record[k] == previous[k] for k in ("position", "last", "joint_format"))


def test_stream_motion_example_follows_a_trajectory_from_the_robots_position():
    fake = FakeController()
    try:
        out = run_example(STMO_EXAMPLE, fake.host, "--degrees", "2.0", "--cycles", "50")
        got = fake.received()
    finally:
        fake.close()
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "streaming started"
    start = ast.literal_eval(lines[1].removeprefix("start (FanucDeg): "))
    # The fake reports J1 = its status number modulo 90 and every other joint at 0.
    assert start[0] in range(90) and start[1:] == [0.0] * 5
    # A cycle that finds no new set-point queued is answered with the last one again (a hold):
    # how many such repeats go out depends on timing, so the trajectory is read without them.
    # A status that comes after the last set-point but before stop() is answered with a hold
    # whose flag is the driver's own last-command setting (0 here), not the set-point's 1.
    setpoints = [r for r in got if r["type"] == 5]
    end = next(i for i, r in enumerate(setpoints) if r["last"]) + 1
    assert all(r["position"] == setpoints[end - 1]["position"] and r["joint_format"] == 1
               for r in setpoints[end:])
    motions = []
    for r in setpoints[:end]:
        if not (motions and hold_of(r, motions[-1])):
            motions.append(r)
    bump = [2.0 * (1 - math.cos(2 * math.pi * i / 50)) / 2 for i in range(1, 51)]
    assert [m["j1"] for m in motions] == pytest.approx([start[0] + b for b in bump], abs=1e-9)
    assert all(m["joint_format"] == 1 for m in motions)
    assert [m["last"] for m in motions] == [0] * 49 + [1]
    # Started before the first set-point, stopped after the last one.
    kinds = [r["type"] for r in got]
    last_motion = max(i for i, kind in enumerate(kinds) if kind == 5)
    assert kinds[:2] == [0, 6]
    assert 2 not in kinds[:last_motion] and 2 in kinds[last_motion:]
    assert lines[-2].startswith("StmoStats(send_failures: 0, ")
    assert lines[-1] == "disconnected"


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


def test_hspo_example_prints_joint_packets_with_their_receive_times():
    port = free_port()
    # J1 tells the packets apart; J3 is given relative to J2, so its absolute value is 0.
    datagrams = [joint(i, i * 8000, joints=(i * 0.001, 0.5, -0.5, 0.0, 0.25, 0.0, 0.0, 0.0, 0.0))
                 for i in range(1, 1500)]
    before = time.time()
    with HspoStreamer("127.0.0.31", port, datagrams, interval=0.008):
        out = run_example(HSPO_EXAMPLE, "127.0.0.31", "--listen", f"127.0.0.1:{port}", "--count", "4")
    after = time.time()
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == f"broker listening on 127.0.0.1:{port}"
    assert lines[-1] == "broker stopped"
    packets = [LINE.match(line) for line in lines[1:-1]]
    assert len(packets) == 4 and all(packets), lines
    indices = [int(p[1]) for p in packets]
    assert indices == sorted(set(indices))
    times = [datetime.datetime.fromisoformat(p[2]).timestamp() for p in packets]
    assert before <= times[0] and times == sorted(times) and times[-1] <= after
    for p, index in zip(packets, indices):
        assert int(p[3]) == index * 8000
        angles = ast.literal_eval(p[4])
        expected = [math.degrees(index * 0.001), math.degrees(0.5), 0.0, 0.0, math.degrees(0.25), 0.0]
        assert angles == pytest.approx(expected, abs=1e-3)


@pytest.mark.parametrize("example, args, error", [
    (STMO_EXAMPLE, ["--timeout", "0.3"], "TimeoutError: Timeout"),
    (HSPO_EXAMPLE, ["--timeout", "0.3", "--listen", "127.0.0.1:{port}"],
     "no joint packet from 127.0.1.254 within 0.3 s"),
])
def test_examples_report_a_silent_controller(example, args, error):
    # Fakes live on 127.0.0.x; no controller answers or sends from this loopback address.
    args = [a.format(port=free_port()) for a in args]
    out = run_example(example, "127.0.1.254", *args)
    assert out.returncode != 0
    assert error in out.stderr

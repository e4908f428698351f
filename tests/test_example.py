"""The example a newcomer runs first reads a controller's state end to end."""

import ast
import math
import pathlib
import re
import socket
import subprocess
import sys

import pytest

from fakes.hmi import HmiFake
from fakes.hspo import free_port, moving_joint

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "read_robot_state.py"


def run_example(*args):
    return subprocess.run([sys.executable, str(EXAMPLE), *args], capture_output=True, text=True, timeout=60)


def test_example_reads_status_position_and_joints(rmi_fake_auto):
    out = run_example(rmi_fake_auto.address)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("connected: data port ")
    assert lines[0].endswith("controller version (8, 0)")
    assert lines[1].startswith("servo ready: 1")
    assert '"Command": "FRC_ReadCartesianPosition"' in out.stdout
    assert lines[-2].startswith("joint angles (absolute degrees): [")
    # The values are the fake controller's, not placeholders.
    assert lines[1] == "servo ready: 1, TP mode: 0, motion status: 0, program status: 0"
    assert '  "Position": {\n    "X": 400.0,\n    "Y": 0.0,\n    "Z": 300.0,' in out.stdout
    assert lines[-2] == "joint angles (absolute degrees): [0.0, 0.0, 0.0, 0.0, -90.0, 0.0]"
    assert lines[-1] == "disconnected"


def test_example_reports_an_unreachable_controller():
    # Fakes live on 127.0.0.x; nothing listens on this loopback address.
    out = run_example("127.0.1.254", "--timeout", "0.5")
    assert out.returncode != 0
    assert "Connection refused" in out.stderr


HMI_EXAMPLE = EXAMPLE.parent / "hmi_basics.py"


def test_hmi_example_uses_registers_an_output_and_a_variable(start_fake):
    fake = start_fake(HmiFake, model=True)
    out = subprocess.run([sys.executable, str(HMI_EXAMPLE), fake.address], capture_output=True, text=True,
                         timeout=60)  # fmt: skip
    assert out.returncode == 0, out.stderr
    # What it prints was written to the fake's registers, output and variable and read back from them.
    assert out.stdout.splitlines() == [
        "connected",
        "registers 1 to 3: [10, 20, 30]",
        "DO[1]: True",
        "R[5]: 2.5",
        "disconnected",
    ]


HSPO_EXAMPLE = EXAMPLE.parent / "hspo_receive.py"
TESTS = pathlib.Path(__file__).resolve().parent
HSPO_LINE = re.compile(r"packet (\d+): received \S+, controller clock (\d+) us, joints \(absolute degrees\) (\[.*\])$")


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
        out = subprocess.run([sys.executable, str(HSPO_EXAMPLE), "127.0.0.32", "--listen", f"127.0.0.1:{port}",
                              "--count", "3"], capture_output=True, text=True, timeout=60)  # fmt: skip
    finally:
        fake.terminate()
        fake.communicate(timeout=10)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == f"broker listening on 127.0.0.1:{port}"
    assert lines[-1] == "broker stopped"
    packets = [HSPO_LINE.match(line) for line in lines[1:-1]]
    assert len(packets) == 3 and all(packets), lines
    indices = [int(p[1]) for p in packets]
    assert indices == sorted(set(indices))
    for p, index in zip(packets, indices):
        # The fake's packet n: clock n * 8 ms, J1 n * 0.001 rad, J2 0.5, J3 0 absolute, J5 0.25.
        assert int(p[2]) == index * 8000
        expected = [math.degrees(index * 0.001), math.degrees(0.5), 0.0, 0.0, math.degrees(0.25), 0.0]
        assert ast.literal_eval(p[3]) == pytest.approx(expected, abs=1e-3)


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
    out = subprocess.run([sys.executable, str(HSPO_EXAMPLE), "127.0.0.32", "--listen", "127.0.0.1:0"],
                         capture_output=True, text=True, timeout=60)  # fmt: skip
    assert out.returncode == 2
    assert "error: --listen needs the port the controller sends to, not 0" in out.stderr
    assert out.stdout == ""

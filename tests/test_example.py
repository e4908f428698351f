"""The example a newcomer runs first reads a controller's state end to end."""

import os
import pathlib
import signal
import socket
import subprocess
import sys

import pytest

from fakes.harness import eventually
from fakes.hmi import HMI_PORT, HmiFake
from fakes.hspo import free_port
from fakes.rmi import RmiFake, handshake_port_that_drops
from fakes.stmo import FakeController
from proc_threads import until_asleep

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


def nothing_listens(start_fake):
    return "127.0.1.254"  # fakes live on 127.0.0.x; nothing listens on this loopback address


def silent_rmi(start_fake):
    fake = start_fake(RmiFake)
    fake.handshake.stay_silent()
    return fake.address


def silent_hmi(start_fake):
    fake = start_fake(HmiFake)
    fake.hmi.stay_silent()
    return fake.address


EXAMPLES = EXAMPLE.parent
HSPO_PORT_TAKEN = "{port taken}"


# A controller that is not there, or does not answer, or a port to listen on that is taken: what failed in
# one line with what to check, no traceback and none of the library's own log lines, which the examples
# show only when asked for (-v, or a level in KELVANE_LOG).
@pytest.mark.parametrize("example, controller, args, cause", [
    ("read_robot_state.py", nothing_listens, [], "Connection refused (os error 111)"),
    ("read_robot_state.py", silent_rmi, [], "The controller did not answer the handshake within 0.5 s"),
    ("hmi_basics.py", nothing_listens, [], ": Not connected;"),
    ("hmi_basics.py", silent_hmi, [], ": Timeout;"),
    ("stream_motion_loop.py", nothing_listens, [], ": Timeout;"),
    ("hspo_receive.py", nothing_listens, ["--listen", HSPO_PORT_TAKEN], "Address already in use (os error 98)"),
])  # fmt: skip
@pytest.mark.parametrize("asked", [None, "-v", "KELVANE_LOG=info"])
def test_examples_turn_a_connection_failure_into_one_line(start_fake, example, controller, args, cause, asked):
    env = {k: v for k, v in os.environ.items() if k != "KELVANE_LOG"}
    env["NO_COLOR"] = "1"
    if asked == "-v":
        args = ["-v", *args]
    elif asked is not None:
        env["KELVANE_LOG"] = asked.split("=")[1]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        args = [f"127.0.0.1:{taken.getsockname()[1]}" if a == HSPO_PORT_TAKEN else a for a in args]
        out = subprocess.run([sys.executable, str(EXAMPLES / example), controller(start_fake), "--timeout", "0.5",
                              *args], env=env, capture_output=True, text=True, timeout=60)  # fmt: skip
    assert out.returncode == 1
    lines = out.stderr.splitlines()
    if asked is None:
        assert len(lines) == 1, out.stderr
    else:
        # The library's own lines come first, each with its time and level.
        assert len(lines) >= 2 and all(" kelvane::" in line for line in lines[:-1]), out.stderr
    line = lines[-1]
    assert line.startswith(f"{example}: ") and cause in line and "; check " in line, line


HMI_EXAMPLE = EXAMPLE.parent / "hmi_basics.py"


def test_hmi_example_uses_registers_an_output_and_a_variable(start_fake):
    fake = start_fake(HmiFake, model=True)
    out = subprocess.run([sys.executable, str(HMI_EXAMPLE), fake.address], capture_output=True, text=True,
                         timeout=60)  # fmt: skip
    assert out.returncode == 0, out.stderr
    # What it prints was written to the fake's registers, output and variable and read back from them.
    assert out.stdout.splitlines() == [
        "connected",
        "registers 101 to 103: [10, 20, 30]",
        "DO[1]: True",
        "R[5]: 2.5",
        "disconnected",
    ]
    # The registers it writes lie away from the block its ASG variable was given, so a later write of them
    # would not change R[5] on the controller.
    model = fake.report()["peer"]
    assert model["blocks"] and model["registers"]
    for first, size, _ in model["blocks"]:
        assert not [r for r in model["registers"] if first <= r < first + size]


# Arguments a newcomer gets wrong first: a host name or an address with a port where the library takes an IP
# address, and a time-out that is no positive number. Each is one line that names the argument and what it
# takes, with argparse's status 2, before anything is sent or bound; never a traceback, nor a line that puts
# the caller's argument down to the controller.
@pytest.mark.parametrize("example, more", [
    ("read_robot_state.py", []),
    ("hmi_basics.py", []),
    ("stream_motion_loop.py", []),
    ("hspo_receive.py", ["--listen", "127.0.0.1:{port}"]),
])  # fmt: skip
@pytest.mark.parametrize("address, args, argument, value", [
    ("localhost", [], "address", "'localhost'"),
    ("127.0.0.1:16001", [], "address", "'127.0.0.1:16001'"),
    ("127.0.1.254", ["--timeout", "-1"], "--timeout", "'-1'"),
    ("127.0.1.254", ["--timeout", "0"], "--timeout", "'0'"),
    ("127.0.1.254", ["--timeout", "nan"], "--timeout", "'nan'"),
    ("127.0.1.254", ["--timeout", "1e300"], "--timeout", "'1e300'"),
    ("127.0.1.254", ["--timeout", "soon"], "--timeout", "'soon'"),
])  # fmt: skip
def test_examples_refuse_a_wrong_argument_in_one_line(example, more, address, args, argument, value):
    more = [a.format(port=free_port()) for a in more]
    out = subprocess.run([sys.executable, str(EXAMPLES / example), address, *args, *more], capture_output=True,
                         text=True, timeout=60)  # fmt: skip
    assert out.returncode == 2, out.stderr
    assert len(out.stderr.splitlines()) == 1, out.stderr
    assert out.stderr.startswith(f"{example}: error: argument {argument}: "), out.stderr
    assert out.stderr.endswith(f", not {value}\n"), out.stderr
    assert out.stdout == ""


# Arguments that only one example refuses: an IPv6 address where Stream Motion's socket is IPv4 only, and a
# number of packets that is no positive whole number (0 or less printed nothing and exited 0). The same one line
# and status 2, before anything is sent or bound.
WHAT_IT_TAKES = {
    "address": ("the controller's IPv4 address, such as 192.168.1.10 (no host name, no port; Stream Motion takes "
                "no IPv6 address)"),
    "--count": "a whole number of packets above 0",
}


@pytest.mark.parametrize("example, args, argument, value", [
    ("stream_motion_loop.py", ["::1"], "address", "'::1'"),
    ("stream_motion_loop.py", ["fe80::1"], "address", "'fe80::1'"),
    ("stream_motion_loop.py", ["::ffff:127.0.0.1"], "address", "'::ffff:127.0.0.1'"),
    ("hspo_receive.py", ["--count", "0"], "--count", "'0'"),
    ("hspo_receive.py", ["--count", "-1"], "--count", "'-1'"),
    ("hspo_receive.py", ["--count", "1.5"], "--count", "'1.5'"),
    ("hspo_receive.py", ["--count", "five"], "--count", "'five'"),
])  # fmt: skip
def test_examples_refuse_an_argument_only_they_cannot_use_in_one_line(example, args, argument, value):
    if example == "hspo_receive.py":
        args = ["127.0.0.32", "--listen", f"127.0.0.1:{free_port()}", *args]
    out = subprocess.run([sys.executable, str(EXAMPLES / example), *args, "--timeout", "0.3"], capture_output=True,
                         text=True, timeout=60)  # fmt: skip
    assert out.returncode == 2, out.stderr
    assert out.stderr == f"{example}: error: argument {argument}: {WHAT_IT_TAKES[argument]}, not {value}\n"
    assert out.stdout == ""


@pytest.mark.parametrize("value", ["nan", "inf", "far"])
def test_stream_motion_example_refuses_degrees_that_are_no_number_before_it_streams(value):
    # Fakes live on 127.0.0.x; nothing listens on this loopback address: a refusal that came only once the
    # stream had started would be a time-out there.
    out = subprocess.run([sys.executable, str(EXAMPLES / "stream_motion_loop.py"), "127.0.1.254", "--degrees", value,
                          "--timeout", "0.3"], capture_output=True, text=True, timeout=60)  # fmt: skip
    assert out.returncode == 2, out.stderr
    assert out.stderr == f"stream_motion_loop.py: error: argument --degrees: a number of degrees, not {value!r}\n"
    assert out.stdout == ""


@pytest.mark.parametrize("listen", ["localhost:8000", "127.0.0.1", "127.0.0.1:99999"])
def test_hspo_example_refuses_a_listen_address_it_cannot_bind_in_one_line(listen):
    out = subprocess.run([sys.executable, str(EXAMPLES / "hspo_receive.py"), "127.0.0.32", "--listen", listen],
                         capture_output=True, text=True, timeout=60)  # fmt: skip
    assert out.returncode == 2, out.stderr
    assert out.stderr == (f"hspo_receive.py: error: argument --listen: an address of this machine and a port, such as "
                          f"0.0.0.0:8000 (no host name), not {listen!r}\n")
    assert out.stdout == ""


# ---- Ctrl-C


def rmi_handshake_unanswered(start_fake, request):
    fake = start_fake(RmiFake)
    fake.handshake.stay_silent()
    return fake.address, [], lambda said, pid: any(b"FRC_Connect" in r for r in fake.received("handshake"))


def rmi_requests_unanswered(start_fake, request):
    fake = start_fake(RmiFake)
    fake.data.stay_silent()
    # The example sends its four requests before it waits for the first reply.
    return fake.address, [], lambda said, pid: any(b"FRC_ReadJointAngles" in r for r in fake.received("data"))


def connecting(pid: int, host: str, port: int) -> bool:
    """Whether process `pid` has a TCP connection to `host`:`port` that the other end has not answered yet."""
    sockets = set()
    try:
        for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
            try:
                sockets.add(os.readlink(fd))
            except FileNotFoundError:  # closed meanwhile
                continue
        lines = pathlib.Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]
    except (FileNotFoundError, ProcessLookupError):  # the process has ended: the caller sees why
        return False
    # The kernel writes the address as the number it keeps, in this machine's byte order.
    peer = f"{int.from_bytes(socket.inet_aton(host), sys.byteorder):08X}:{port:04X}"
    # Fields: slot, local and remote address, state (02: SYN sent), queues, timer, retransmits, uid, time-out, inode.
    return any(f[2] == peer and f[3] == "02" and f"socket:[{f[9]}]" in sockets for f in map(str.split, lines))


def hmi_connect_unanswered(start_fake, request):
    # A connection the controller never takes, not a handshake it leaves unanswered: with no request out, the
    # library's own limit on a silent controller (10 s) never starts, and only the example's --timeout (or the
    # system's, about two minutes) would end the wait, far past the test's.
    dropping = handshake_port_that_drops(os.getpid() + 47, port=HMI_PORT)
    host = dropping.__enter__()
    request.addfinalizer(lambda: dropping.__exit__(None, None, None))
    return host, [], lambda said, pid: connecting(pid, host, HMI_PORT)


def stmo(request, **options):
    fake = FakeController(**options)
    request.addfinalizer(fake.close)
    return fake


def stmo_start_unanswered(start_fake, request):
    fake = stmo(request, version=None)
    return fake.host, [], lambda said, pid: fake.received(6) != []


def stmo_never_ready(start_fake, request):
    # Statuses flow, none ready for commands: the example waits for one in its loop.
    fake = stmo(request, status_bits=0x06)
    return fake.host, [], lambda said, pid: "streaming started\n" in said


def hspo_no_sender(start_fake, request):
    return "127.0.0.32", ["--listen", f"127.0.0.1:{free_port()}"], lambda said, pid: "broker listening on " in said


INTERRUPTED = {
    "read_robot_state.py connecting": ("read_robot_state.py", rmi_handshake_unanswered),
    "read_robot_state.py waiting for replies": ("read_robot_state.py", rmi_requests_unanswered),
    "hmi_basics.py connecting": ("hmi_basics.py", hmi_connect_unanswered),
    "stream_motion_loop.py starting": ("stream_motion_loop.py", stmo_start_unanswered),
    "stream_motion_loop.py in its control loop": ("stream_motion_loop.py", stmo_never_ready),
    "hspo_receive.py waiting for a packet": ("hspo_receive.py", hspo_no_sender),
}
PATIENCE = 30.0  # for each state the test waits for: far short of the examples' --timeout


# Ctrl-C, once or twice in a row (the second may land while the example disconnects, or as it exits), while an
# example waits on a controller that never answers or packets nobody sends, or loops waiting for one that is
# ready: one line and the status a shell gives a program Ctrl-C ended, never a traceback.
@pytest.mark.parametrize("presses", [1, 2])
@pytest.mark.parametrize("example, controller", INTERRUPTED.values(), ids=INTERRUPTED.keys())
def test_ctrl_c_ends_an_example_in_one_line_whatever_it_waits_for(start_fake, request, example, controller,
                                                                   presses):  # fmt: skip
    address, args, in_its_wait = controller(start_fake, request)
    env = {k: v for k, v in os.environ.items() if k != "KELVANE_LOG"}
    env["PYTHONUNBUFFERED"] = "1"  # the lines it prints come out as it prints them, so the test sees them
    proc = subprocess.Popen(
        [sys.executable, str(EXAMPLES / example), address, "--timeout", "1000", *args], env=env,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        # A suite started as a background job inherits SIGINT ignored, and an interpreter that starts so never
        # sees Ctrl-C: give the example Ctrl-C as a user has it.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))  # fmt: skip
    try:
        os.set_blocking(proc.stdout.fileno(), False)
        said = b""

        def waiting():
            nonlocal said
            said += proc.stdout.read() or b""
            assert proc.poll() is None, f"the example ended first: {proc.stderr.read().decode()}"
            return in_its_wait(said.decode(), proc.pid)

        assert eventually(waiting, PATIENCE), f"the example never got to its wait; it said {said!r}"
        # Its main thread blocked in the library's wait, not on its way there.
        until_asleep(proc.pid, ended=lambda: proc.poll() is not None, patience=PATIENCE, process=proc.pid)
        for _ in range(presses):
            proc.send_signal(signal.SIGINT)
        os.set_blocking(proc.stdout.fileno(), True)
        _, err = proc.communicate(timeout=PATIENCE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    err = err.decode()
    assert "Traceback" not in err, err
    assert err == f"{example}: interrupted\n"
    assert proc.returncode == 130

"""RmiDriverConfig and the driver's connection life against the fake controller: the handshake
and its failures, the runner thread, disconnect, drop, a controller that hangs up, and the
status methods."""

from __future__ import annotations

import ipaddress
import os
import re
import socket
import subprocess
import sys
import threading

import pytest

from fakes.harness import crlf, eventually
from fakes.rmi import CONNECT_REQUEST, DISCONNECT_REQUEST, RmiFake, handshake_port_that_drops
from kelvane._kelvane_core import LogLevel, ThreadConfig, rmi, set_log_level

Config = rmi.RmiDriverConfig
DISCONNECTED = "Fanuc appears to be disconnected"
CONNECT_REPLY = crlf('{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":1,"MajorVersion":1,"MinorVersion":0}')


def log_lines(text: str) -> list[str]:
    """Log lines without their colours."""
    return re.sub(r"\x1b\[[0-9;]*m", "", text).splitlines()


def logged(capfd, message: str) -> list[str]:
    return [line for line in log_lines(capfd.readouterr().err) if message in line]


@pytest.fixture(autouse=True)
def warnings_logged():
    set_log_level(LogLevel.Warn)  # only ever raises verbosity: WARN and ERROR lines are seen


def connected(fake: RmiFake, **settings) -> rmi.RmiDriver:
    driver = rmi.RmiDriver(Config(fake.address, **settings))
    driver.connect()
    return driver


# ---- configuration


def test_config_defaults_and_addresses():
    cfg = Config("10.0.0.2")
    assert (cfg.expected_major_version, cfg.software_options, cfg.buffer_cnt, cfg.timeout_secs) == (7, [], 8, 2.0)
    assert cfg.address == "10.0.0.2"
    assert Config(ipaddress.ip_address("::1")).address == "::1"
    assert Config(ipaddress.ip_address("192.168.0.9")).address == "192.168.0.9"
    assert Config("2001:DB8:0:0:0:0:0:1").address == "2001:db8::1"
    options = [rmi.SoftwareOptions.R921, rmi.SoftwareOptions.R640]
    cfg = Config("10.0.0.2", 9, options, 1, 0.25)
    assert (cfg.expected_major_version, cfg.software_options, cfg.buffer_cnt, cfg.timeout_secs) == (9, options, 1, 0.25)
    assert cfg.software_options[0] is rmi.SoftwareOptions.R921


class Packed:
    packed = b"\x01\x02\x03"


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda: Config("localhost"), ValueError, "invalid IP address syntax", "address"),
    (lambda: Config(Packed()), ValueError, "invalid packed length", "address"),
    (lambda: Config("10.0.0.2", buffer_cnt=0),
     RuntimeError, "Rmi packet structure error: buffer_cnt must be at least 1", None),
    (lambda: Config("10.0.0.2", buffer_cnt=0, timeout_secs=0),
     RuntimeError, "Rmi packet structure error: buffer_cnt must be at least 1", None),
    (lambda: Config("10.0.0.2", timeout_secs=-1),
     RuntimeError, "Rmi packet structure error: timeout_secs must be positive", None),
    (lambda: Config("10.0.0.2", timeout_secs=float("nan")), RuntimeError, None, None),
    (lambda: Config("10.0.0.2", buffer_cnt=256), OverflowError, None, "buffer_cnt"),
    (lambda: Config("10.0.0.2", expected_major_version="7"), TypeError, None, "expected_major_version"),
    (lambda: Config("10.0.0.2", software_options="R921"), TypeError, None, "software_options"),
    (lambda: Config("10.0.0.2", software_options=[921]), TypeError, None, "software_options"),
    (lambda: Config("10.0.0.2", timeout_secs="2"), TypeError, None, "timeout_secs"),
    (lambda: Config(), TypeError, "RmiDriverConfig.__new__() missing 1 required positional argument: 'address'", None),
])
def test_config_refusals(call, exc, message, note):
    with pytest.raises(exc) as err:
        call()
    if message is not None:
        assert str(err.value) == message
    assert getattr(err.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


@pytest.mark.parametrize("attr, value, exc, message", [
    ("timeout_secs", 0, RuntimeError, "Rmi packet structure error: Timeout must be positive"),
    ("timeout_secs", float("inf"), RuntimeError, None),
    ("buffer_cnt", 0, RuntimeError, "Rmi packet structure error: buffer_cnt must be at least 1"),
    ("buffer_cnt", -1, OverflowError, None),
    ("address", "localhost", RuntimeError, "Rmi packet structure error: Invalid IP address: invalid IP address syntax"),
    ("address", ipaddress.ip_address("10.0.0.3"), TypeError, None),
    ("software_options", None, TypeError, None),
    ("software_options", "R921", TypeError, None),
    ("expected_major_version", 256, OverflowError, None),
])
def test_config_setters_refuse_and_keep_the_old_value(attr, value, exc, message):
    cfg = Config("10.0.0.2")
    before = getattr(cfg, attr)
    with pytest.raises(exc) as err:
        setattr(cfg, attr, value)
    if message is not None:
        assert str(err.value) == message
    assert getattr(cfg, attr) == before


@pytest.mark.parametrize("attr", ["address", "expected_major_version", "software_options", "buffer_cnt",
                                  "timeout_secs"])
def test_config_properties_cannot_be_deleted(attr):
    cfg = Config("10.0.0.2")
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(cfg, attr)


def test_config_setters_and_the_drivers_own_copy():
    cfg = Config("10.0.0.2")
    driver = rmi.RmiDriver(cfg)
    cfg.timeout_secs = 0.1
    cfg.expected_major_version = 0
    cfg.address = "::ffff:10.0.0.9"
    cfg.buffer_cnt = 255
    cfg.software_options = (rmi.SoftwareOptions.R806,)
    assert (cfg.timeout_secs, cfg.expected_major_version, cfg.address, cfg.buffer_cnt, cfg.software_options) == (
        0.1, 0, "::ffff:10.0.0.9", 255, [rmi.SoftwareOptions.R806])
    assert driver.version() is None and not driver.is_connected()


def test_class_surfaces():
    assert Config.__text_signature__ == (
        "(address, expected_major_version=7, software_options=None, buffer_cnt=8, timeout_secs=2.0)")
    assert Config.__doc__ == "Connection settings for an [`RmiDriver`]."
    assert Config.buffer_cnt.__doc__ == "Maximum number of requests in flight before sends are held back."
    assert rmi.RmiDriver.__text_signature__ == "(config)"
    assert rmi.RmiDriver.connect.__text_signature__ == "($self, thread_config=None)"
    for cls in (rmi.RmiDriver, Config, rmi.RmiHandle, rmi.RmiHandleQueue):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert rmi.__all__[:4] == ["RmiDriver", "RmiDriverConfig", "RmiHandle", "RmiHandleQueue"]
    with pytest.raises(TypeError) as err:
        rmi.RmiDriver("10.0.0.2")
    assert str(err.value) == "'str' object is not an instance of 'RmiDriverConfig'"


# ---- connect


def runner_threads() -> list[str]:
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # the thread ended meanwhile
    return [n for n in names if n == "fanuc-rmi-runne"]


def test_connect_sends_the_exact_request_and_starts_the_runner(rmi_fake):
    rmi_fake.handshake.expect_line(CONNECT_REQUEST).reply(rmi_fake.connect_reply(major=9, minor=3))
    before = len(runner_threads())
    driver = rmi.RmiDriver(Config(rmi_fake.address))
    reply = driver.connect()
    assert isinstance(reply, rmi.FrcConnectResponse)
    assert (reply.error_id, reply.port_number, reply.major_version, reply.minor_version) == (0, rmi_fake.data_port, 9, 3)
    assert rmi_fake.received("handshake") == [b'{"Communication":"FRC_Connect"}\r\n']
    assert len(rmi_fake.received("handshake")[0]) == 33
    assert driver.version() == (9, 3)
    assert driver.is_connected() and not driver.has_connection_errored()
    assert len(runner_threads()) == before + 1
    assert eventually(lambda: len(rmi_fake.connections("data")) == 1)
    del driver
    assert len(runner_threads()) == before  # dropping joined it


HANDSHAKE_FAILURES = [
    ("refused by the controller", lambda f: f.connect_reply(error_id=2556930),
     RuntimeError, "Fanuc returned error#: Invalid UTool Number. (2556930)",
     "ERROR kelvane::rmi::driver: RMI connect rejected by robot error=Invalid UTool Number. (2556930)"),
    ("an error number outside the table", lambda f: f.connect_reply(error_id=12345),
     RuntimeError, "Fanuc returned error#: Unrecognized FANUC Error ID (0)",
     "ERROR kelvane::rmi::driver: RMI connect rejected by robot error=Unrecognized FANUC Error ID (0)"),
    ("a major version below the expected one", lambda f: f.connect_reply(major=6),
     RuntimeError, "Failed to initialize: Robot major version 6 is lower than expected 7",
     "ERROR kelvane::rmi::driver: RMI version mismatch robot_major=6 robot_minor=0 expected_major=7"),
    ("two lines", lambda f: b"a\r\nb",
     RuntimeError, 'Rmi packet structure error: Expected single response from FRC_Connect, got: Multiple(["a", "b"])',
     None),
    ("no line", lambda f: b"\r\n",
     RuntimeError, "Rmi packet structure error: Expected single response from FRC_Connect, got: None", None),
    ("not a connect reply", lambda f: b"[]\r\n", RuntimeError, None, None),
]


@pytest.mark.parametrize("reply, exc, message, logged_line", [c[1:] for c in HANDSHAKE_FAILURES],
                         ids=[c[0] for c in HANDSHAKE_FAILURES])
def test_handshake_failures_leave_the_driver_ready_to_connect_again(rmi_fake, capfd, reply, exc, message,
                                                                   logged_line):
    rmi_fake.handshake.expect_line(CONNECT_REQUEST).reply(reply(rmi_fake))
    driver = rmi.RmiDriver(Config(rmi_fake.address))
    with pytest.raises(exc) as err:
        driver.connect()
    if message is not None:
        assert str(err.value) == message
    if logged_line is not None:
        assert logged_line in [line.split(maxsplit=1)[1] for line in log_lines(capfd.readouterr().err)]
    assert not driver.is_connected() and driver.version() is None
    driver.connect()  # the handshake answers by itself now
    assert driver.is_connected()


# How the handshake connection itself can go wrong: a controller that hangs up or aborts instead of answering,
# hangs up in the middle of its answer or leaves it unended; a time-out too short for the socket layer.
HANDSHAKE_STREAM_FAILURES = [
    ("closed without a reply", {}, lambda f: f.handshake.expect_line(CONNECT_REQUEST).close(),
     ConnectionError, "The controller closed the handshake connection without answering"),
    ("closed in the middle of the reply", {},
     lambda f: f.handshake.expect_line(CONNECT_REQUEST).close_mid_reply(f.connect_reply()[:40]),
     RuntimeError, "Rmi serialization error: EOF while parsing an object at line 1 column 40"),
    ("reset without a reply", {}, lambda f: f.handshake.expect_line(CONNECT_REQUEST).reset(),
     OSError, "Reading the answer to the connect request on port 16001 failed: "
              "Connection reset by peer (os error 104)"),
    # The default time-out, long enough for the first part to come on a busy machine.
    ("a part of the reply, then silence", {},
     lambda f: f.handshake.expect_line(CONNECT_REQUEST).reply(f.connect_reply()[:40]).stay_silent(),
     TimeoutError, "The controller's answer to the connect request on port 16001 did not end within 2 s "
                   "(40 bytes came without a line end)"),
    ("a time-out that rounds to zero", {"timeout_secs": 1e-10}, lambda f: None,
     OSError, "cannot set a 0 duration timeout"),
]


@pytest.mark.parametrize("settings, script, exc, message", [c[1:] for c in HANDSHAKE_STREAM_FAILURES],
                         ids=[c[0] for c in HANDSHAKE_STREAM_FAILURES])
def test_handshake_connection_failures(rmi_fake, settings, script, exc, message):
    script(rmi_fake)
    driver = rmi.RmiDriver(Config(rmi_fake.address, **settings))
    with pytest.raises(exc) as err:
        driver.connect()
    assert type(err.value) is exc and str(err.value) == message
    assert not driver.is_connected() and driver.version() is None
    # A time-out that bounds nothing is refused before any connection is made.
    assert rmi_fake.received("handshake") == ([] if settings else [CONNECT_REQUEST + b"\r\n"])
    rmi_fake.wait_idle()  # the rest of a cut reply went to the old connection, not the next one
    if not settings:
        driver.connect()
        assert driver.is_connected()


def test_handshake_reply_that_is_not_utf8(rmi_fake):
    rmi_fake.handshake.expect_line(CONNECT_REQUEST).reply(b"\xff\r\n")
    driver = rmi.RmiDriver(Config(rmi_fake.address))
    with pytest.raises(UnicodeDecodeError) as err:
        driver.connect()
    assert err.value.reason == "Failed to parse RMI string: invalid utf-8 sequence of 1 bytes from index 0"
    assert (err.value.object, err.value.start, err.value.end) == (b"\xff\r\n", 0, 1)
    assert not driver.is_connected()
    driver.connect()


def test_silent_controller_times_the_handshake_out(rmi_fake):
    rmi_fake.handshake.stay_silent()
    driver = rmi.RmiDriver(Config(rmi_fake.address, timeout_secs=0.3))
    # A time-out, which code that catches OSError still catches, with a text that says what ran out.
    with pytest.raises(TimeoutError) as err:
        driver.connect()
    assert isinstance(err.value, OSError)
    assert str(err.value) == "The controller did not answer the handshake within 0.3 s"
    assert not driver.is_connected()
    driver.connect()  # only that connection was silent
    assert driver.is_connected()


SIGNALLED_CONNECT = """
import signal, sys
from kelvane._kelvane_core import rmi
signal.signal(signal.SIGALRM, lambda *_: None)
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)  # far more often than the time-out
driver = rmi.RmiDriver(rmi.RmiDriverConfig(sys.argv[1], timeout_secs=float(sys.argv[2])))
try:
    driver.connect()
    print("connected", driver.version())
except OSError as err:
    print(type(err).__name__, err)
"""


@pytest.mark.parametrize("timeout_secs, script, outcome", [
    (0.3, lambda f: f.handshake.stay_silent(), "TimeoutError The controller did not answer the handshake within 0.3 s"),
    (5.0, lambda f: f.handshake.expect_line(CONNECT_REQUEST).sleep(0.3).reply(f.connect_reply()),
     "connected (8, 0)"),
], ids=["silent", "late reply"])
def test_signals_neither_fail_nor_stretch_the_handshake(rmi_fake, timeout_secs, script, outcome):
    """A signal handler in a fresh interpreter: each signal interrupts the handshake's receive."""
    script(rmi_fake)
    out = subprocess.run([sys.executable, "-c", SIGNALLED_CONNECT, rmi_fake.address, str(timeout_secs)],
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == outcome, out.stderr


def test_the_driver_keeps_the_time_out_it_was_made_with(rmi_fake):
    rmi_fake.handshake.stay_silent()
    cfg = Config(rmi_fake.address, timeout_secs=0.3)
    driver = rmi.RmiDriver(cfg)
    cfg.timeout_secs = 1e-10  # would refuse the connect before anything is sent
    with pytest.raises(TimeoutError) as err:
        driver.connect()
    assert str(err.value) == "The controller did not answer the handshake within 0.3 s"
    assert rmi_fake.received("handshake") == [CONNECT_REQUEST + b"\r\n"]


@pytest.mark.parametrize("cuts, delay", [((10, 60), 0.02), ((1,), 0.3)], ids=["three pieces", "one byte, then the rest"])
def test_a_handshake_reply_in_pieces_is_read_to_its_line_end(rmi_fake, cuts, delay):
    reply = rmi_fake.connect_reply(major=9, minor=2)
    bounds = (0, *cuts, len(reply))
    rmi_fake.handshake.expect_line(CONNECT_REQUEST).reply_in_pieces(
        [reply[a:b] for a, b in zip(bounds, bounds[1:])], delay=delay)
    driver = rmi.RmiDriver(Config(rmi_fake.address, timeout_secs=10.0))
    assert driver.connect().port_number == rmi_fake.data_port
    assert driver.is_connected() and driver.version() == (9, 2)


@pytest.fixture
def full_handshake_port():
    with handshake_port_that_drops(os.getpid() + 29) as address:
        yield address


BOUNDED_CONNECT = """
import sys
from kelvane._kelvane_core import rmi
driver = rmi.RmiDriver(rmi.RmiDriverConfig(sys.argv[1], timeout_secs=1.0))
try:
    driver.connect()
    print("connected")
except OSError as err:
    print(type(err).__name__, err)
print("still connected" if driver.is_connected() else "not connected")
"""


def test_an_address_that_drops_the_connect_times_out_within_the_time_out(full_handshake_port):
    # Without a bound of its own the connect waits for the system's, about two minutes: far past this one.
    out = subprocess.run([sys.executable, "-c", BOUNDED_CONNECT, full_handshake_port],
                         capture_output=True, text=True, timeout=20)
    assert out.stdout.splitlines() == [
        "TimeoutError The controller did not accept the connection to port 16001 within 1 s", "not connected"
    ], out.stderr


def test_a_data_port_that_refuses_fails_the_connect(rmi_fake):
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind((rmi_fake.address, 0))  # bound, never listening: connections to it are refused
    port = closed.getsockname()[1]
    rmi_fake.handshake.expect_line(CONNECT_REQUEST).reply(rmi_fake.connect_reply(port=port))
    driver = rmi.RmiDriver(Config(rmi_fake.address))
    try:
        with pytest.raises(OSError) as err:
            driver.connect()
    finally:
        closed.close()
    assert str(err.value) == f"Connecting to the data port {port} failed: Connection refused (os error 111)"
    assert not driver.is_connected() and driver.version() is None
    driver.connect()  # the handshake answers by itself now, naming the fake's own data port
    assert driver.is_connected()


def test_nothing_listening_refuses_the_connect():
    driver = rmi.RmiDriver(Config("127.0.0.1"))
    with pytest.raises(OSError) as err:
        driver.connect()
    assert str(err.value) == "Connecting to port 16001 failed: Connection refused (os error 111)"
    assert not driver.is_connected()


def test_reported_versions_above_255_saturate(rmi_fake):
    rmi_fake.handshake.expect_line(CONNECT_REQUEST).reply(rmi_fake.connect_reply(major=300, minor=1000))
    driver = connected(rmi_fake)
    assert driver.version() == (255, 255)


def test_second_connect_is_refused_and_changes_nothing(rmi_fake, capfd):
    driver = connected(rmi_fake)
    with pytest.raises(RuntimeError, match=r"^Rmi packet structure error: Driver already started$"):
        driver.connect()
    assert driver.is_connected()
    assert len(rmi_fake.received("handshake")) == 1
    (line,) = logged(capfd, "RmiDriver::connect called but already connected")
    assert line.split()[1:3] == ["WARN", "kelvane::rmi::driver:"] and line.endswith(f"addr={rmi_fake.address}")


def test_thread_config_failure_is_logged_and_the_runner_serves(rmi_fake, capfd):
    driver = rmi.RmiDriver(Config(rmi_fake.address))
    driver.connect(thread_config=ThreadConfig(cpu_affinity=1000000))
    assert driver.is_connected()
    # The runner configures itself before connect returns.
    (line,) = logged(capfd, "Failed to configure thread scheduling")
    assert "ERROR kelvane::thread_util: Failed to configure thread scheduling error=CPU 1000000 out of range 0.." in line
    rmi_fake.data.expect_line(CONNECT_REQUEST).reply(CONNECT_REPLY)
    assert driver.send(rmi.FrcConnect()).wait_timeout(10).port_number == 1


def test_thread_config_of_another_type_is_refused(rmi_fake):
    driver = rmi.RmiDriver(Config(rmi_fake.address))
    with pytest.raises(TypeError) as err:
        driver.connect(thread_config=5)
    assert str(err.value) == "'int' object is not an instance of 'ThreadConfig'"
    assert err.value.__notes__ == ["while processing 'thread_config'"]
    assert rmi_fake.received("handshake") == []


# ---- disconnect, drop and a controller that hangs up


def test_disconnect_returns_with_every_request_unanswered(rmi_fake):
    driver = connected(rmi_fake, buffer_cnt=3)
    rmi_fake.data.stay_silent()
    handles = [driver.send(rmi.FrcConnect()) for _ in range(3)]
    assert eventually(lambda: rmi_fake.received("data") == [(CONNECT_REQUEST + b"\r\n") * 3])  # all in flight
    closing = driver.disconnect()
    assert rmi_fake.received("data") == [(CONNECT_REQUEST + b"\r\n") * 3 + DISCONNECT_REQUEST + b"\r\n"]
    for handle in handles + [closing]:
        with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
            handle.wait()
    assert isinstance(closing, rmi.RmiHandle) and closing.is_set()
    assert driver.version() is None and not driver.is_connected() and not driver.has_connection_errored()
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        driver.disconnect()
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        driver.send(rmi.FrcConnect())


def test_disconnect_line_goes_ahead_of_lines_held_by_the_limit(rmi_fake):
    driver = connected(rmi_fake, buffer_cnt=1)  # the limit holds instructions
    rmi_fake.data.stay_silent()
    first, held = driver.send(rmi.FrcWaitTime(1)), driver.send(rmi.FrcWaitTime(1))
    first_line = b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":1.0}\r\n'
    assert eventually(lambda: rmi_fake.received("data") == [first_line])
    driver.disconnect()
    assert rmi_fake.received("data") == [first_line + DISCONNECT_REQUEST + b"\r\n"]
    for handle in (first, held):
        with pytest.raises(ConnectionError):
            handle.wait()


def test_disconnect_without_connect():
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        rmi.RmiDriver(Config("10.0.0.2")).disconnect()


def drop_in_another_thread(holder: list) -> None:
    dropper = threading.Thread(target=holder.clear)  # the last reference goes there
    dropper.start()
    dropper.join()


@pytest.mark.parametrize("drop", [list.clear, drop_in_another_thread], ids=["here", "in another thread"])
def test_dropping_a_connected_driver_closes_without_a_disconnect_line(rmi_fake, drop):
    holder = [connected(rmi_fake)]
    rmi_fake.data.stay_silent()
    pending = holder[0].send(rmi.FrcConnect())
    assert eventually(lambda: rmi_fake.received("data") == [CONNECT_REQUEST + b"\r\n"])
    drop(holder)
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        pending.wait()
    assert eventually(lambda: rmi_fake.connections("data")[0].closed_by == "peer")
    assert rmi_fake.received("data") == [b'{"Communication":"FRC_Connect"}\r\n']


# An orderly end and an aborted connection; the runner's own end is never a failure of its set-up.
HANG_UPS = [
    ("close", ["ERROR kelvane::rmi::driver: RMI TCP stream read returned 0 bytes, connection lost",
               f"ERROR kelvane::rmi::driver: RMI runner terminated with error error={DISCONNECTED}"]),
    ("reset", ["ERROR kelvane::rmi::driver: RMI TCP stream read error error=Connection reset by peer (os error 104)",
               "ERROR kelvane::rmi::driver: RMI runner terminated with error "
               "error=Failed to send data: Connection reset by peer (os error 104)"]),
]


@pytest.mark.parametrize("how, runner_end", HANG_UPS, ids=[h[0] for h in HANG_UPS])
def test_controller_hanging_up_ends_the_connection(rmi_fake, capfd, how, runner_end):
    driver = connected(rmi_fake)
    getattr(rmi_fake.data.expect_line(CONNECT_REQUEST), how)()
    pending = driver.send(rmi.FrcConnect())
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        pending.wait()
    assert not driver.is_connected()
    assert not driver.has_connection_errored()
    assert driver.version() == (8, 0)  # the record stays until disconnect
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        driver.send(rmi.FrcConnect())
    lines = log_lines(capfd.readouterr().err)
    events = [line.split(maxsplit=1)[1] for line in lines]
    assert [e for e in events if e in runner_end] == runner_end
    # Logged once, by the first call that finds the end: is_connected() above, not send() after it.
    dead = [l for l in lines if "RMI runner thread is dead, connection lost" in l]
    assert len(dead) == 1 and all(l.split()[1] == "ERROR" and l.endswith(f"addr={rmi_fake.address}") for l in dead)
    with pytest.raises(RuntimeError, match="Driver already started"):
        driver.connect()
    with pytest.raises(OSError) as err:
        driver.disconnect()
    assert str(err.value) == "sending on a closed channel"
    driver.connect()
    assert driver.is_connected()


QUIET_END = """
import sys
from kelvane._kelvane_core import rmi
driver = rmi.RmiDriver(rmi.RmiDriverConfig(sys.argv[1]))
driver.connect()
try:
    driver.send(rmi.FrcGetStatus()).wait_timeout(30)
except ConnectionError:
    pass  # the controller hung up: every stray before its end has been read
print("after the end", file=sys.stderr, flush=True)
assert not any(driver.is_connected() for _ in range(500))
for _ in range(500):
    try:
        driver.send(rmi.FrcGetStatus())
    except ConnectionError:
        pass
"""

STRAY = b'{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":1,"PortValue":0}\r\n'


def test_a_program_polling_an_ended_connection_and_a_flood_of_stray_replies_log_a_few_lines(rmi_fake):
    """A program that polls while it waits to reconnect, and a controller that sends 1,000 replies nobody asked
    for: the log says what happened, in a few lines, not once per call or per reply."""
    rmi_fake.data.reply_many_in_one_write([STRAY] * 1000).expect_line(re.compile(rb".*FRC_GetStatus.*")).close()
    out = subprocess.run([sys.executable, "-c", QUIET_END, rmi_fake.address], capture_output=True, text=True,
                         timeout=60, env={**os.environ, "KELVANE_LOG": "warn", "NO_COLOR": "1"})
    assert out.returncode == 0, out.stderr
    lines = log_lines(out.stderr)
    split = lines.index("after the end")
    before, after = lines[:split], lines[split + 1:]
    strays = [l for l in before if "No response handle to match" in l or "with no response handle" in l]
    assert 1 <= len(strays) <= 3, strays[:5]
    assert strays[0].split()[1] == "WARN" and "FRC_ReadDIN" in strays[0]
    counted = 1 + sum(int(re.search(r"count=(\d+)", l).group(1)) for l in strays[1:])
    assert counted == 1000, strays  # none goes unmentioned
    assert len(after) <= 1 and all("RMI runner thread is dead, connection lost" in l for l in after), after[:5]


def test_every_accepted_request_is_settled_when_the_connection_ends(rmi_fake):
    driver = connected(rmi_fake)
    rmi_fake.data.stay_silent().sleep(0.05).close()
    handles = []
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        # Until the runner has gone: the last ones race its end, and are refused as disconnected whether the
        # alive check or the channel the runner closed after it finds the end.
        # Instructions, so the in-flight limit keeps the lines on the wire few and whole when the fake hangs up.
        for _ in range(10_000_000):
            handles.append(driver.send(rmi.FrcWaitTime(1)))
    assert handles
    for handle in handles:
        with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
            handle.wait_timeout(10)


def test_connection_lives_leave_no_descriptor_or_thread_behind(rmi_fake_auto):
    cfg = Config(rmi_fake_auto.address)

    def lives():
        d = rmi.RmiDriver(cfg)
        d.connect()
        d.send(rmi.FrcReset()).wait_timeout(10)
        d.disconnect()
        d = rmi.RmiDriver(cfg)
        d.connect()
        with pytest.raises(RuntimeError):
            d.connect()
        del d  # dropped while connected
        d = rmi.RmiDriver(cfg)
        d.connect()
        d.send(rmi.FrcDisconnect()).wait_timeout(10)  # the fake answers and hangs up
        assert eventually(lambda: not d.is_connected())
        with pytest.raises(OSError):
            d.disconnect()

    def descriptors() -> int:
        return len(os.listdir("/proc/self/fd"))

    lives()  # the first round sets up whatever the process keeps (log pipeline, classes)
    before = (descriptors(), len(runner_threads()))
    for _ in range(5):
        lives()
    assert (descriptors(), len(runner_threads())) == before


# ---- send_full_reset

RESET, ABORT = b'{"Command":"FRC_Reset"}', b'{"Command":"FRC_Abort"}'


def test_full_reset_sends_each_request_once_the_one_before_is_answered(rmi_fake):
    driver = connected(rmi_fake)
    rmi_fake.data.expect_line(RESET).reply(crlf('{"Command":"FRC_Reset","ErrorID":2556940}'))  # refused: goes on
    rmi_fake.data.expect_line(ABORT).reply(crlf('{"Command":"FRC_Abort","ErrorID":0}'))
    rmi_fake.data.expect_line(RESET).reply(crlf('{"Command":"FRC_Reset","ErrorID":0}'))
    reply = driver.send_full_reset().wait()
    assert isinstance(reply, rmi.FrcResetResponse) and reply.error_id == 0
    events = [e.split(" ", 2)[1] for e in rmi_fake.report()["log"] if e.startswith(("data#0 recv", "data#0 sent"))]
    assert events == ["recv", "sent"] * 3  # never a line before the reply to the one before it


def test_full_reset_ends_when_the_connection_does(rmi_fake):
    driver = connected(rmi_fake)
    rmi_fake.data.expect_line(RESET).close()
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        driver.send_full_reset()
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        rmi.RmiDriver(Config("10.0.0.2")).send_full_reset()


# ---- the connection's story in the log


def test_info_and_debug_events_of_a_connection(rmi_fake):
    """Run in a fresh interpreter: the level is read from the environment once per process."""
    rmi_fake.data.stay_silent()  # the closing line may overtake the request
    code = (
        "from kelvane._kelvane_core import rmi\n"
        f"d = rmi.RmiDriver(rmi.RmiDriverConfig({rmi_fake.address!r}))\n"
        "d.connect()\n"
        "d.send(rmi.FrcReset())\n"
        "d.disconnect()\n"
    )
    env = {k: v for k, v in os.environ.items() if k not in ("KELVANE_LOG", "NO_COLOR")}
    env.update(KELVANE_LOG="debug", NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60,
                         check=True)
    events = [re.sub(r"^\d\S*\s+", "", line) for line in out.stderr.splitlines()]  # without the time
    addr = f"addr={rmi_fake.address}"
    reply = rmi_fake.connect_reply().decode().strip().replace('"', '\\"')
    assert events == [
        f"INFO kelvane::rmi::driver: Attempting to connect RmiDriver {addr}",
        f'DEBUG kelvane::rmi::driver: Connect response response=Single("{reply}")',
        f"INFO kelvane::rmi::driver: RmiDriver connected {addr}",
        "DEBUG kelvane::rmi::driver: Sending packet to runner packet={",
        '  "Command": "FRC_Reset"',
        "}",
        f"INFO kelvane::rmi::driver: RmiDriver disconnecting {addr}",
        "INFO kelvane::rmi::driver: Disconnect sent, terminating runner",
        "INFO kelvane::rmi::driver: RMI Runner thread terminating",
        f"INFO kelvane::rmi::driver: RmiDriver disconnected {addr}",
    ]

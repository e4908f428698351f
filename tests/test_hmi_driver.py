"""HmiDriver and HmiHandle against the fake controller: construction, the connect handshake and its
failures, command writes through clear_alarms, the response handle, and a controller that sends
bad replies or hangs up."""

from __future__ import annotations

import ipaddress
import os
import re
import subprocess
import sys
import time
import types

import pytest

from fakes.harness import eventually
from fakes.hmi import (
    INIT_REQUEST,
    REFUSED_STATUS,
    REGISTERS,
    SECOND_REQUEST,
    HmiFake,
    command_request,
    error_reply,
    ext_resp,
    init_reply,
    resp,
)
from kelvane._kelvane_core import LogLevel, ThreadConfig, hmi, set_log_level
from proc_threads import thread_ids, until_asleep

NOT_CONNECTED = "Not connected"
HMI_RUNNER = "fanuc-hmi-runne"  # the runner thread's name as the kernel keeps it
REFUSED = "Other Error: Request refused by the controller (status 0x05 0x2A)"


def log_lines(text: str) -> list[str]:
    return re.sub(r"\x1b\[[0-9;]*m", "", text).splitlines()


def logged(capfd, message: str) -> list[str]:
    return [line for line in log_lines(capfd.readouterr().err) if message in line]


@pytest.fixture(autouse=True)
def errors_logged():
    set_log_level(LogLevel.Warn)  # only ever raises verbosity: WARN and ERROR lines are seen


@pytest.fixture
def fake():
    with HmiFake() as f:
        yield f


def connected(fake: HmiFake) -> hmi.HmiDriver:
    driver = hmi.HmiDriver(fake.address)
    driver.connect(timeout_secs=5.0)
    return driver


def outcomes(handles, within: float) -> list:
    """Each handle's value, its error's text, or "unsettled" when it has not settled `within` seconds from now."""
    deadline = time.monotonic() + within
    got = []
    for handle in handles:
        try:
            got.append(handle.wait_timeout(max(0.0, deadline - time.monotonic())))
        except TimeoutError:
            got.append("unsettled")
        except Exception as err:  # callers compare the text
            got.append(str(err))
    return got


def raises_exactly(kind: type[BaseException], message: str, call, *args):
    with pytest.raises(kind) as info:
        call(*args)
    assert type(info.value) is kind
    assert str(info.value) == message


# ---- construction and class surface


@pytest.mark.parametrize("addr", ["192.168.1.10", "::1", ipaddress.ip_address("10.1.2.3"), ipaddress.ip_address("fe80::1")])
def test_accepts_addresses(addr):
    driver = hmi.HmiDriver(addr)
    assert driver.is_connected() is False
    assert driver.has_connection_errored() is False


@pytest.mark.parametrize("addr", ["localhost", "192.168.1", "", "1.2.3.4:60008"])
def test_refuses_host_names_and_bad_text(addr):
    raises_exactly(ValueError, "invalid IP address syntax", hmi.HmiDriver, addr)


def test_class_surface():
    assert hmi.__all__[0] == "HmiDriver"
    assert hmi.__all__.index("HmiHandle") > 0
    assert hmi.HmiDriver.__doc__.startswith(
        "The main driver struct for interfacing with a FANUC robot via SNPX HMI.\nThis struct manages"
    )
    assert hmi.HmiDriver.connect.__text_signature__ == "($self, timeout_secs=..., thread_config=None)"
    alias = hmi.HmiHandle[int]
    assert isinstance(alias, types.GenericAlias)
    assert alias.__origin__ is hmi.HmiHandle
    with pytest.raises(TypeError):
        hmi.HmiHandle()


@pytest.mark.parametrize(
    ("timeout", "message"),
    [
        (0, "Other Error: timeout_secs must be positive"),
        (-1, "Other Error: timeout_secs must be positive"),
        (float("nan"), "Other Error: timeout_secs must be positive"),
        (float("inf"), "Other Error: timeout_secs must be positive"),
        (1e-12, "Other Error: Timeout must be positive"),
    ],
)
def test_connect_refuses_bad_timeouts_without_traffic(fake, timeout, message):
    driver = hmi.HmiDriver(fake.address)
    raises_exactly(Exception, message, driver.connect, timeout)
    assert driver.is_connected() is False
    assert fake.received("hmi") == []


def test_connect_argument_types():
    driver = hmi.HmiDriver("127.0.0.1")
    with pytest.raises(TypeError) as info:
        driver.connect(timeout_secs="soon")
    assert "timeout_secs" in "".join(getattr(info.value, "__notes__", []))
    with pytest.raises(TypeError):
        driver.connect(thread_config=5)


def test_methods_without_connection():
    driver = hmi.HmiDriver("127.0.0.1")
    raises_exactly(Exception, NOT_CONNECTED, driver.disconnect)
    raises_exactly(Exception, NOT_CONNECTED, driver.clear_alarms)


# ---- connecting


def test_handshake_bytes_and_second_connect_does_nothing(fake):
    driver = hmi.HmiDriver(fake.address)
    assert driver.connect(timeout_secs=5.0, thread_config=ThreadConfig()) is None
    assert driver.is_connected() is True
    assert driver.has_connection_errored() is False
    expected = INIT_REQUEST + SECOND_REQUEST + command_request(2, "CLRASG")
    assert fake.received("hmi") == [expected]
    assert driver.connect() is None
    # The next request uses sequence 3; nothing else went out in between.
    fake.hmi.expect(command_request(3, "CLRALM")).reply(resp(3))
    assert driver.clear_alarms().wait() is None
    assert fake.received("hmi") == [expected + command_request(3, "CLRALM")]
    fake.check()
    driver.disconnect()
    assert driver.is_connected() is False
    raises_exactly(Exception, NOT_CONNECTED, driver.disconnect)


def test_wrong_init_reply_fails_and_leaves_no_connection(fake, capfd):
    fake.hmi.expect(INIT_REQUEST).reply(init_reply(seq2=1))
    driver = hmi.HmiDriver(fake.address)
    raises_exactly(Exception, "Other Error: Failed to receive ACK for INIT", driver.connect, 5.0)
    assert logged(capfd, "Failed to connect HmiDriver: did not receive expected ACKs")
    assert driver.is_connected() is False
    # A later connect starts afresh and succeeds.
    driver.connect(timeout_secs=5.0)
    assert driver.is_connected() is True
    assert len(fake.connections("hmi")) == 2
    driver.disconnect()


def test_silent_controller_times_out(fake):
    fake.hmi.stay_silent()
    driver = hmi.HmiDriver(fake.address)
    raises_exactly(TimeoutError, "Timeout", driver.connect, 0.2)
    assert driver.is_connected() is False


def test_nobody_listening():
    driver = hmi.HmiDriver("127.0.3.1")  # outside the fakes' range: nothing listens there
    with pytest.raises(Exception) as info:
        driver.connect(timeout_secs=5.0)
    # Refused at once (the OSError subclass) or by the runner while the INIT request waits.
    assert isinstance(info.value, ConnectionRefusedError) or str(info.value) == NOT_CONNECTED
    assert driver.is_connected() is False


# ---- the response handle


def test_fresh_handle_and_its_waits(fake):
    driver = connected(fake)
    fake.hmi.stay_silent()
    handle = driver.clear_alarms()
    assert handle.is_set() is False
    assert handle.timestamp() is None
    raises_exactly(Exception, "Response has not been fulfilled yet", handle.get)
    raises_exactly(TimeoutError, "Timeout", handle.wait_timeout, 0)
    raises_exactly(TimeoutError, "Timeout", handle.wait_timeout, 0.01)
    with pytest.raises(TypeError) as info:
        handle.wait_timeout("1")
    assert "timeout_secs" in "".join(getattr(info.value, "__notes__", []))
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError):
            handle.wait_timeout(bad)
    driver.disconnect()
    # The runner's end settles the handle.
    for call in (handle.get, handle.wait, lambda: handle.wait_timeout(1.0)):
        raises_exactly(Exception, NOT_CONNECTED, call)
    assert handle.is_set() is True
    assert isinstance(handle.timestamp(), float)


def test_reply_after_a_timed_out_wait(fake):
    driver = connected(fake)
    fake.hmi.expect(command_request(3, "CLRALM")).sleep(0.2).reply(resp(3, b"\xff" * 6, status_flags=0x1401))
    handle = driver.clear_alarms()
    raises_exactly(TimeoutError, "Timeout", handle.wait_timeout, 0)
    assert handle.wait_timeout(30.0) is None
    assert handle.get() is None
    stamp = handle.timestamp()
    assert isinstance(stamp, float) and stamp > 1.0e9
    assert handle.timestamp() == stamp
    fake.check()
    driver.disconnect()


# ---- framing of the reply stream


def test_replies_in_one_write_in_pieces_and_with_extra_bytes(fake):
    driver = connected(fake)
    whole = resp(4) + ext_resp(5, b"\x01\x02\x03")
    fake.hmi.expect(command_request(3, "CLRALM")).expect(command_request(4, "CLRALM")).expect(
        command_request(5, "CLRALM")
    ).reply_many_in_one_write([resp(3, text_len=10)]).reply_in_pieces([whole[:20], whole[20:70], whole[70:]])
    handles = [driver.clear_alarms() for _ in range(3)]
    assert [h.wait_timeout(30.0) for h in handles] == [None, None, None]
    fake.check()
    driver.disconnect()


# ---- bad replies


def test_wrong_sequence_number_is_dropped_and_later_replies_still_match(fake, capfd):
    driver = connected(fake)
    capfd.readouterr()
    fake.hmi.expect(command_request(3, "CLRALM")).reply(resp(99)).reply(resp(3))
    handle = driver.clear_alarms()
    assert handle.wait_timeout(30.0) is None
    lines = logged(capfd, "HMI runner received response with no awaiting handle")
    assert len(lines) == 1 and "seq=99" in lines[0]
    assert driver.is_connected() is True
    driver.disconnect()


def test_a_flood_of_stray_frames_is_logged_once_then_counted(fake, capfd):
    """A thousand frames for sequence bytes nobody awaits, replies and refusals: the first is logged, the rest
    are counted, and the count is logged by the time the connection ends."""
    driver = connected(fake)
    capfd.readouterr()
    strays = [resp(99), error_reply(77, b"\x01\x02")] * 500
    fake.hmi.expect(command_request(3, "CLRALM")).reply_many_in_one_write(strays + [resp(3)])
    assert driver.clear_alarms().wait_timeout(30.0) is None
    driver.disconnect()
    lines = log_lines(capfd.readouterr().err)
    first = [l for l in lines if "HMI runner received response with no awaiting handle" in l]
    assert len(first) == 1 and "seq=99" in first[0]
    counted = [l for l in lines if "HMI runner received more responses with no awaiting handle" in l]
    # One count, or a few on a machine slow enough to spread the frames over the log period.
    assert 1 <= len(counted) <= 3, counted
    assert sum(int(re.search(r"count=(\d+)", l).group(1)) for l in counted) == len(strays) - 1
    assert all(l.split()[1] == "ERROR" for l in first + counted)
    fake.check()


@pytest.mark.parametrize(
    ("ending", "log"),
    [
        ("close_mid_reply", "HMI TCP read returned 0, connection lost"),
        ("bad_type", "Wire Error: unexpected variant of Message"),
        ("reset", "HMI TCP read error"),
    ],
)
def test_controller_failure_ends_the_connection_cleanly(ending, log, capfd):
    with HmiFake() as bad, HmiFake() as good:
        driver = connected(bad)
        other = connected(good)
        capfd.readouterr()
        script = bad.hmi.expect(command_request(3, "CLRALM"))
        if ending == "close_mid_reply":
            script.close_mid_reply(resp(3)[:30])
        elif ending == "bad_type":
            bad_type = bytearray(resp(3))
            bad_type[31] = 0x42  # a message type without a body form: the stream cannot be followed
            script.reply_bad(bytes(bad_type))
        else:
            script.reset()
        handle = driver.clear_alarms()
        raises_exactly(Exception, NOT_CONNECTED, handle.wait_timeout, 30.0)
        err = capfd.readouterr().err
        assert log in err
        assert "HMI runner terminated with error" in err
        assert driver.is_connected() is False
        assert driver.has_connection_errored() is True
        raises_exactly(Exception, NOT_CONNECTED, driver.clear_alarms)
        assert logged(capfd, "HMI runner thread is dead, connection lost")
        # The other driver is untouched.
        assert other.clear_alarms().wait_timeout(30.0) is None
        other.disconnect()
        driver.disconnect()
        assert driver.has_connection_errored() is False


def test_an_error_reply_fails_its_own_request_only(fake, capfd):
    driver = connected(fake)
    capfd.readouterr()
    fake.hmi.expect(command_request(3, "CLRALM")).expect(command_request(4, "CLRALM")).reply_many_in_one_write(
        [error_reply(3, REFUSED_STATUS), error_reply(77, b"\x01\x02"), resp(4)]
    )
    refused, answered = driver.clear_alarms(), driver.clear_alarms()
    raises_exactly(Exception, REFUSED, refused.wait_timeout, 30.0)
    raises_exactly(Exception, REFUSED, refused.get)  # settled for good
    assert answered.wait_timeout(30.0) is None
    # An Error message for a request nobody awaits is dropped like any such reply.
    lines = logged(capfd, "HMI runner received response with no awaiting handle")
    assert len(lines) == 1 and "seq=77" in lines[0]
    assert driver.is_connected() is True
    assert driver.has_connection_errored() is False
    fake.hmi.expect(command_request(5, "CLRALM")).reply(resp(5))
    assert driver.clear_alarms().wait_timeout(30.0) is None
    fake.check()
    driver.disconnect()


def test_a_refused_read_among_queued_ones_fails_alone():
    """The controller answers the read of register 5 (address 4) with an Error message: that read fails
    with the controller's status, the reads queued around it get their values and the connection goes on."""
    with HmiFake(model=True, refuse=[(REGISTERS, 4)]) as fake:
        driver = connected(fake)
        assert driver.write(hmi.Register, 1, list(range(101, 113))).wait_timeout(30.0) is None
        handles = [driver.read(hmi.Register, i) for i in range(1, 13)]
        for register, handle in enumerate(handles, start=1):
            if register == 5:
                raises_exactly(Exception, REFUSED, handle.wait_timeout, 30.0)
            else:
                assert handle.wait_timeout(30.0) == 100 + register
        raises_exactly(Exception, REFUSED, driver.write(hmi.Register, 5, 1).wait_timeout, 30.0)
        assert driver.read(hmi.Register, 6).wait_timeout(30.0) == 106
        assert driver.is_connected() is True
        driver.disconnect()
        fake.check()


def test_a_slow_controller_answering_in_order_keeps_the_connection():
    """520 reads queued against a controller that answers each 45 ms after the one before it. More than 256
    are outstanding, so later reads wait for a sequence byte; the 256th answer comes after 11.5 s. Answers
    keep arriving in order, so the connection stays and every read gets its own value."""
    count = 520
    values = [(i * 37) % 30000 - 15000 for i in range(count)]  # distinct, so a misdelivered reply shows
    with HmiFake(model=True, answer_delay=0.045) as fake:
        driver = connected(fake)
        writes = [driver.write(hmi.Register, first + 1, values[first : first + 100]) for first in range(0, count, 100)]
        assert [w.wait_timeout(30.0) for w in writes] == [None] * len(writes)
        handles = [driver.read(hmi.Register, i + 1) for i in range(count)]
        deadline = time.monotonic() + 120.0
        got = []
        for handle in handles:
            try:
                got.append(handle.wait_timeout(max(0.0, deadline - time.monotonic())))
            except Exception as err:  # the type and text are checked
                got.append(repr(err))
        wrong = [(i + 1, want, have) for i, (want, have) in enumerate(zip(values, got)) if want != have]
        assert wrong == [], f"{len(wrong)} wrong, first: {wrong[:3]}"
        assert driver.is_connected() is True
        driver.disconnect()
        fake.check()


SILENCE_LIMIT = 10.0  # seconds the runner waits without progress while requests await their replies


def test_a_request_never_answered_ends_the_connection_though_stray_frames_keep_coming(capfd):
    """300 reads. The controller never answers the one bearing sequence byte 10, so the later read bearing
    that byte waits, and every read behind it; meanwhile it sends an Error message for byte 200, which nobody
    awaits, every 0.5 s. Only a frame that settles a request is progress: the connection ends at the silence
    limit and every read settles, with its own value or "Not connected"."""
    count = 300
    values = [(i * 37) % 30000 - 15000 for i in range(count)]  # distinct, so a misdelivered reply shows
    with HmiFake(model=True, unanswered=10, stray_errors=(0.5, 200)) as fake:
        driver = connected(fake)
        writes = [driver.write(hmi.Register, first + 1, values[first : first + 100]) for first in range(0, count, 100)]
        assert [w.wait_timeout(30.0) for w in writes] == [None] * len(writes)
        handles = [driver.read(hmi.Register, i + 1) for i in range(count)]
        # Far past the limit: a connection that stray frames kept alive leaves reads unsettled however long
        # the test waits, while one that ended settles them all at the limit.
        got = outcomes(handles, 6 * SILENCE_LIMIT)
        wrong = [(i + 1, want, have) for i, (want, have) in enumerate(zip(values, got))
                 if have not in (want, NOT_CONNECTED)]
        assert wrong == [], f"{len(wrong)} wrong, first: {wrong[:3]}"
        assert 0 < got.count(NOT_CONNECTED) < count
        assert driver.is_connected() is False
        lines = log_lines(capfd.readouterr().err)
        assert [l for l in lines if "no awaiting handle" in l and "seq=200" in l]  # the strays came
        assert [l for l in lines if "HMI controller silent with requests outstanding" in l]


def test_disconnect_fails_outstanding_requests(fake, capfd):
    driver = connected(fake)
    fake.hmi.stay_silent()
    handles = [driver.clear_alarms() for _ in range(3)]
    capfd.readouterr()
    driver.disconnect()
    for h in handles:
        raises_exactly(Exception, NOT_CONNECTED, h.get)
    warn = logged(capfd, "HMI runner failing pending requests")
    assert len(warn) == 1 and "pending=3" in warn[0]


def test_dropping_a_connected_driver_closes_the_connection(fake):
    driver = connected(fake)
    handle = driver.clear_alarms()
    del driver
    assert handle.wait_timeout(30.0) is None
    assert fake.connections("hmi")[0].closed_by == "peer"


def test_dropping_idle_drivers_ends_their_runners(fake):
    """A drop stops a runner asleep in its poll as disconnect() does: the runner is gone when the drop
    returns and the controller sees the connection closed. That the drop wakes the runner, instead of
    leaving the stop to the end of its 96 ms sleep, shows only in how long a drop takes: a figure of
    bench/wait_latency.py."""
    others = thread_ids(HMI_RUNNER)  # runners of drivers this test does not own
    drivers = [connected(fake) for _ in range(9)]
    runners = thread_ids(HMI_RUNNER) - others
    assert len(runners) == len(drivers)
    for runner in runners:
        until_asleep(runner)  # past looking for work: asleep in its poll
    while drivers:
        drivers.pop()
        assert len(runners.intersection(thread_ids(HMI_RUNNER))) == len(drivers)  # the drop joined its runner
    assert eventually(lambda: [c.closed_by for c in fake.connections("hmi")] == ["peer"] * len(runners)), \
        fake.connections("hmi")


def test_dropping_a_driver_whose_controller_never_answers(fake, capfd):
    driver = connected(fake)
    fake.hmi.stay_silent()
    fake.wait_idle()
    handle = driver.clear_alarms()
    capfd.readouterr()
    del driver  # the runner drains within its bound, then fails what is left
    raises_exactly(Exception, NOT_CONNECTED, handle.get)
    # The drain's own bound ended the runner, not the silence limit (10 s) that an unbounded drain would
    # run into. How long the drop takes is a figure of bench/wait_latency.py.
    lines = log_lines(capfd.readouterr().err)
    assert [l for l in lines if "HMI runner failing pending requests" in l and "pending=1" in l], lines
    assert not [l for l in lines if "silent with requests outstanding" in l], lines


# ---- connections that end under queued requests, and reconnecting


def test_requests_racing_the_runners_end_are_all_settled():
    """A controller that hangs up right after the handshake, under bursts of reads: every read either
    raises "Not connected" at once or gives a handle that is settled, never one left to its time-out."""
    with HmiFake(model=True, hang_up_after_handshake=True) as fake:
        driver = hmi.HmiDriver(fake.address)
        unsettled, refused_otherwise = 0, []
        for _ in range(2000):
            driver.connect(timeout_secs=5.0)
            handles = []
            for register in range(1, 201):
                try:
                    handles.append(driver.read(hmi.Register, register))
                except Exception as err:  # the type and text are checked
                    if type(err) is not Exception or str(err) != NOT_CONNECTED:
                        refused_otherwise.append(repr(err))
            for handle in handles:
                try:
                    handle.wait_timeout(5.0)
                except TimeoutError:
                    unsettled += 1
                except Exception:  # "Not connected" is settled too
                    pass
            driver.disconnect()
        assert (unsettled, refused_otherwise[:3]) == (0, [])


@pytest.mark.parametrize("ending", ["close", "reset"])
def test_connect_after_the_controller_dropped_connects_again(ending):
    with HmiFake(model=True) as fake:
        driver = connected(fake)
        script = fake.hmi.expect(command_request(3, "CLRALM"))
        if ending == "close":
            script.close()
        else:
            script.reset()
        raises_exactly(Exception, NOT_CONNECTED, driver.clear_alarms().wait_timeout, 30.0)
        assert driver.is_connected() is False
        assert driver.connect(timeout_secs=5.0) is None
        assert driver.is_connected() is True
        assert driver.has_connection_errored() is False
        assert driver.write(hmi.Register, 7, 1234).wait_timeout(30.0) is None
        assert driver.read(hmi.Register, 7).wait_timeout(30.0) == 1234
        second = fake.connections("hmi")[1]
        assert second.received.startswith(INIT_REQUEST + SECOND_REQUEST + command_request(2, "CLRASG"))
        driver.disconnect()
        fake.check()


@pytest.mark.parametrize("reorder", [1, 8, 100], ids=["in-order", "groups-of-8-reversed", "groups-of-100-reversed"])
def test_a_thousand_pipelined_reads_each_get_their_own_reply(reorder):
    """More requests in flight than there are sequence bytes: each reply still reaches its own request."""
    values = [(i * 37) % 30000 - 15000 for i in range(1000)]  # distinct, so a misdelivered reply shows
    with HmiFake(model=True, reorder=reorder) as fake:
        driver = connected(fake)
        for first in range(0, 1000, 100):
            assert driver.write(hmi.Register, first + 1, values[first : first + 100]).wait_timeout(30.0) is None
        handles = [driver.read(hmi.Register, i + 1) for i in range(1000)]
        got = outcomes(handles, 60.0)
        wrong = [(i + 1, want, have) for i, (want, have) in enumerate(zip(values, got)) if want != have]
        assert wrong == [], f"{len(wrong)} wrong, first: {wrong[:3]}"
        driver.disconnect()
        fake.check()


def test_connection_life_is_logged(fake):
    """Run in a fresh interpreter: the level is read from the environment once per process."""
    code = (
        "from kelvane._kelvane_core import hmi\n"
        f"d = hmi.HmiDriver({fake.address!r})\n"
        "d.connect(timeout_secs=5.0)\n"
        "d.disconnect()\n"
    )
    env = {k: v for k, v in os.environ.items() if k not in ("KELVANE_LOG", "NO_COLOR")}
    env.update(KELVANE_LOG="info", NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60,
                         check=True)
    events = [re.sub(r"^\d\S*\s+", "", line) for line in out.stderr.splitlines()]  # without the time
    addr = f"addr={fake.address}"
    assert events == [
        f"INFO kelvane::hmi: Attempting to connect HmiDriver {addr}",
        f"INFO kelvane::hmi: HmiDriver connected {addr}",
        f"INFO kelvane::hmi: HmiDriver disconnecting {addr}",
        f"INFO kelvane::hmi: HmiDriver disconnected {addr}",
    ]

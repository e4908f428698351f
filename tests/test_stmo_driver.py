"""Stream Motion driver end to end against the fake controller process on 127.0.0.x."""

import threading
import time

import pytest

from kelvane._kelvane_core import JointFormat, JointTemplate, ThreadConfig, stmo
from proc_threads import until_asleep
from tests.fakes.harness import CONTROL_TIMEOUT
from tests.fakes.stmo import FakeController, command_position_response, robot_status

DRIVER_BLOCK = ["StmoStats", "StreamMotionDriver", "StmoControlLoop", "StmoHandle"]
ZERO_STATS = ("StmoStats(send_failures: 0, short_sends: 0, send_retries: 0, stale_statuses: 0, tx_errors: 0, "
              "lost_statuses: 0, missed_status_cycles: 0, catchup_commands: 0, overflow_skips: 0, underruns: 0, "
              "statuses_during_retry: 0, buffer_depth: 0, cycle_us: 0)")


@pytest.fixture
def fake():
    f = FakeController()
    yield f
    f.close()


@pytest.fixture
def driver(fake):
    d = stmo.StreamMotionDriver(fake.host, 10)
    d.connect()
    yield d
    d.disconnect()


def joints(j1):
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [j1, 0, 0, 0, 0, 0])


def test_all_classes_are_registered_in_order():
    assert stmo.__all__ == ["PoseData", "MotionCommandPacket", "IoType", "StatusBitfield", "RobotStatusPacket",
                            "CommandPositionResponsePacket", "AxisMotionConstraint", "JointMovementLimit",
                            "JointMovementLimits"] + DRIVER_BLOCK


def test_unconnected_driver():
    d = stmo.StreamMotionDriver("192.168.1.10", 0)
    assert str(d) == "StreamMotionDriver(remote_addr: 192.168.1.10, connected: false)"
    assert str(d.stats()) == ZERO_STATS
    assert not d.is_connected() and not d.is_started() and not d.has_connection_errored()
    assert d.pull_states() == [] and d.pull_command_positions() == []
    for call in (lambda: d.start(), lambda: d.command_motion([]), lambda: d.command_motion_single(joints(1)),
                 lambda: d.fetch_movement_limits()):
        with pytest.raises(Exception) as e:
            call()
        assert type(e.value) is Exception
        assert str(e.value) == "StreamMotionError: Not connected"
    with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
        with d.control_loop():
            pass
    d.stop()
    d.disconnect()


@pytest.mark.parametrize("addr, text", [("::1", "::1"), ("0:0::0:1", "::1"), ("10.0.0.1", "10.0.0.1")])
def test_address_forms(addr, text):
    import ipaddress
    assert stmo.StreamMotionDriver(addr, 1).get_remote_addr() == text
    assert stmo.StreamMotionDriver(ipaddress.ip_address(addr), 1).get_remote_addr() == text


def test_constructor_refusals():
    with pytest.raises(ValueError):
        stmo.StreamMotionDriver("not an address", 1)
    with pytest.raises(OverflowError) as e:
        stmo.StreamMotionDriver("127.0.0.2", 256)
    assert e.value.__notes__ == ["while processing 'buffer_size_before_drain'"]
    with pytest.raises(TypeError) as e:
        stmo.StreamMotionDriver("127.0.0.2", 1, send_last_command=1)
    assert e.value.__notes__ == ["while processing 'send_last_command'"]


@pytest.mark.parametrize("addr", ["::1", "fe80::1", "::ffff:127.0.0.1"])
def test_ipv6_controller_cannot_be_reached_by_the_ipv4_socket(addr):
    # Not the system's "Address family not supported": a caller is told plainly what to give instead.
    d = stmo.StreamMotionDriver(addr, 1)
    with pytest.raises(OSError) as e:
        d.connect()
    assert str(e.value) == f"I/O Error: Stream Motion takes IPv4 controller addresses only, not the IPv6 address {addr}"
    assert not d.is_connected()
    with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
        d.start(0.1)


def test_start_stream_and_disconnect(fake, driver):
    assert driver.is_connected() and not driver.is_started()
    driver.connect()  # no-op while connected
    driver.start()
    assert driver.is_started()
    sent = fake.received()
    assert [r["type"] for r in sent[:2]] == [0, 6]
    assert sent[0]["version"] == 3 and sent[1]["version"] == 3
    handle = driver.command_motion([joints(1), joints(2), joints(3)])
    handle.wait_timeout(10.0)
    assert handle.is_set() and handle.get() is None
    assert str(handle) == "StmoHandle(fulfilled=true)"
    assert handle.timestamp() > 1e9
    got = fake.wait_for(lambda r: len([x for x in r if x["type"] == 5]) >= 3)
    motions = [x for x in got if x["type"] == 5]
    assert [m["j1"] for m in motions[:3]] == [1.0, 2.0, 3.0]
    assert all(m["version"] == 2 for m in motions)
    # Once the queue ran dry the last set-point is held.
    fake.wait_for(lambda r: len([x for x in r if x["type"] == 5]) >= 6)
    assert all(m["j1"] == 3.0 for m in fake.received(5)[3:6])
    states = driver.pull_states()
    assert 0 < len(states) <= 50
    s = states[-1]
    assert s.status_bits().ready_for_commands() and s.status_bits().command_received()
    assert s.pose.to_array()[:3] == [1.0, 2.0, 3.0]
    assert s.motor_current == [0.5] * 9
    assert str(s).startswith("RobotStatePacket ( seq: ") and str(s).endswith(" )")
    assert driver.stats().cycle_us > 0
    driver.disconnect()
    assert not driver.is_connected()
    assert driver.pull_states() == []
    # The exit sends its stop: no Stop message had gone out before disconnect queued one.
    assert fake.wait_for(lambda r: any(x["type"] == 2 for x in r))


def test_empty_batch_handle_is_set_at_once(driver):
    driver.start()
    h = driver.command_motion([])
    assert h.is_set()
    h.wait()
    with pytest.raises(TypeError):
        driver.command_motion("abc")
    with pytest.raises(TypeError) as e:
        driver.command_motion([1])
    assert e.value.__notes__ == ["while processing 'motions'"]


def test_commands_need_start(driver):
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        driver.command_motion([joints(1)])
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        driver.fetch_movement_limits()


def test_start_times_out_without_version_response():
    fake = FakeController(version=None)
    try:
        d = stmo.StreamMotionDriver(fake.host, 5)
        d.connect()
        with pytest.raises(TimeoutError) as e:
            d.start(0.0)
        assert str(e.value) == "Timeout"
        with pytest.raises(ValueError):
            d.start(-1.0)
        got = fake.wait_for(lambda r: [x["type"] for x in r][:2] == [0, 6])
        d.disconnect()
        # Never started: the exit adds no stop of its own (disconnect's Stop message may send one).
        assert [r["type"] for r in fake.received()].count(2) <= 1
        assert got[0]["version"] == 3
    finally:
        fake.close()


def test_command_positions_are_polled(fake, driver):
    driver.start()
    c = driver.wait_for_command_position(5.0)
    assert c is not None
    assert c.position.to_array()[:3] == [0.0, 1.0, 2.0]
    assert c.joints(JointFormat.FanucDeg, JointTemplate.SIX)[0] == 9.0
    assert driver.wait_for_command_position(0) is None


@pytest.mark.parametrize("timeout", [0.0, 5.0])
@pytest.mark.parametrize("connected_before", [False, True], ids=["never connected", "disconnected"])
def test_wait_for_command_position_without_a_connection_raises_at_once(fake, connected_before, timeout):
    d = stmo.StreamMotionDriver(fake.host, 10)
    if connected_before:
        d.connect()
        d.start()  # the controller is asked for positions until the disconnect
        d.disconnect()
    with pytest.raises(Exception) as e:
        d.wait_for_command_position(timeout)
    assert (type(e.value), str(e.value)) == (Exception, "StreamMotionError: Not connected")


def test_fetch_movement_limits(driver):
    driver.start()
    with pytest.raises(Exception, match="^StreamMotionError: Joint data len is too small: 9$"):
        driver.fetch_movement_limits(extra_axis=4)
    limits = driver.fetch_movement_limits()
    assert limits.vmax == 4000
    assert len(limits.joints) == 6
    assert limits.joints[1].acceleration.no_payload[0] == 210.0
    assert limits.joints[1].acceleration.max_payload[0] == 211.0
    assert str(driver.fetch_movement_limits(extra_axis=4)) == str(limits)  # the cache


def test_bad_datagrams_leave_the_driver_working(fake, driver):
    driver.start()
    for bad in (b"\x01\x02", b"\x00\x00\x00\x09" + bytes(4), robot_status(5, 7)[:100], b""):
        fake.send(bad)
    driver.pull_states()
    h = driver.command_motion([joints(7)])
    h.wait_timeout(10.0)
    assert fake.wait_for(lambda r: any(x.get("j1") == 7.0 for x in r))
    assert driver.is_connected()


def test_control_loop(fake, driver):
    driver.start()
    loop = driver.control_loop()
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        loop.send_command(joints(1))
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        loop.wait_for_status(0.1)
    with loop as entered:
        assert entered is loop
        status = loop.wait_for_status(5.0)
        assert isinstance(status, stmo.RobotStatusPacket)
        loop.send_command(joints(42))
        fake.wait_for(lambda r: any(x.get("j1") == 42.0 for x in r))
        # Other Python threads run while the loop waits.
        ran = threading.Event()
        t = threading.Thread(target=ran.set)
        t.start()
        loop.wait_for_status(5.0)
        t.join()
        assert ran.is_set()
        fake.statuses(False)
        driver.pull_states()
        with pytest.raises(TimeoutError):
            loop.wait_for_status(0.05)
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        loop.send_command(joints(1))


def test_connect_with_thread_config(fake):
    d = stmo.StreamMotionDriver(fake.host, 3)
    d.connect(thread_config=ThreadConfig())
    assert d.is_connected()
    with pytest.raises(TypeError) as e:
        d.connect(thread_config=5)
    assert e.value.__notes__ == ["while processing 'thread_config'"]
    del d  # dropping the driver disconnects


NOT_CONNECTED = "^StreamMotionError: Not connected$"


def test_handle_of_a_batch_discarded_with_its_connection():
    fake = FakeController(status_bits=0x06)  # never ready for commands
    try:
        d = stmo.StreamMotionDriver(fake.host, 3)
        d.connect()
        d.start()
        h = d.command_motion([joints(1)])
        d.disconnect()
        assert not h.is_set()
        with pytest.raises(Exception, match="^StreamMotionError: Response has not been fulfilled yet$"):
            h.get()
        # It cannot be set any more: no point in waiting out the time, and the wait says why.
        for wait in (lambda: h.wait_timeout(0.01), lambda: h.wait_timeout(1000.0), h.wait):
            with pytest.raises(Exception, match=NOT_CONNECTED):
                wait()
        assert str(h) == "StmoHandle(fulfilled=false)"
        with pytest.raises(ValueError):
            h.wait_timeout(-1.0)
        assert h.timestamp() is None
    finally:
        fake.close()


@pytest.mark.parametrize("wait", ["wait", "wait_timeout"])
def test_a_disconnect_from_another_thread_ends_a_blocked_handle_wait(wait):
    fake = FakeController(status_bits=0x06)  # never ready for commands: the batch stays queued
    try:
        d = stmo.StreamMotionDriver(fake.host, 3)
        d.connect()
        d.start()
        h = d.command_motion([joints(1)])
        outcome = []

        def waiter():
            try:
                getattr(h, wait)(*([30.0] if wait == "wait_timeout" else []))
                outcome.append("set")
            except BaseException as err:  # checked below
                outcome.append(err)

        t = threading.Thread(target=waiter, daemon=True)
        t.start()
        until_asleep(t.native_id, lambda: not t.is_alive())  # blocked in its wait: a disconnect before it would end nothing
        d.disconnect()
        t.join(CONTROL_TIMEOUT)
        assert not t.is_alive()
        assert len(outcome) == 1 and type(outcome[0]) is Exception
        assert str(outcome[0]) == "StreamMotionError: Not connected"
    finally:
        fake.close()


@pytest.mark.parametrize("name", DRIVER_BLOCK[:1] + DRIVER_BLOCK[2:])
def test_driver_side_classes_have_no_constructor(name):
    with pytest.raises(TypeError):
        getattr(stmo, name)()


def test_statuses_are_bounded_to_the_newest_fifty(fake, driver):
    driver.start()
    driver.command_motion([joints(1)] * 500)  # every status is answered, so the fake sees each one arrive
    driver.pull_states()
    first = fake.report()["seq"]
    fake.wait_for(lambda r: fake.report()["seq"] >= first + 60)
    fake.statuses(False)
    last = fake.report()["seq"]
    # Wait until the driver's thread has forwarded the final status (it answers it with a command).
    fake.wait_for(lambda r: any(x.get("seq") == last - 1 for x in r))
    states = driver.pull_states()
    assert len(states) == 50
    seqs = [s.seq for s in states]
    assert seqs == list(range(last - 50, last))
    # The fake's robot stands where it was last commanded: J1 at 1 degree.
    s = states[-1]
    assert s.joints_raw()[:6] == [1.0, 0.0, 0.0, 0.0, 0.0, 0.0]
    rad = s.joints(JointFormat.AbsRad, JointTemplate.SIX)[0]
    assert rad == pytest.approx(1 / 180 * 3.1415927, rel=1e-6)
    stats = driver.stats()
    assert stats.cycle_us > 0 and stats.send_failures == 0


def handed_over(fake, driver, stamp):
    """Returns once the driver holds a command position response marked `stamp`, sent by the
    fake now. Packets reach the driver in arrival order, so every status the fake sent before
    is then queued in the driver. (An answered set-point would not do: in the control loop a
    command answers only a status the I/O thread handles after reading the command, and a
    thread running late may handle the next status first.)"""
    fake.send(command_position_response(stamp))
    end = time.monotonic() + CONTROL_TIMEOUT
    while time.monotonic() < end:
        c = driver.wait_for_command_position(max(0.0, end - time.monotonic()))
        if c is not None and c.timestamp == stamp:
            return
    raise AssertionError(f"the driver never got the command position marked {stamp:#x}")


def test_wait_for_status_returns_the_newest_and_keeps_the_older(fake, driver):
    driver.start()
    with driver.control_loop() as loop:
        fake.statuses(False)
        handed_over(fake, driver, 0xC0DE0001)
        driver.pull_states()
        seq = fake.report()["seq"]  # continue the stream, so the statuses are not taken as stale
        fake.send(robot_status(seq, 7))
        fake.send(robot_status(seq + 1, 7))
        handed_over(fake, driver, 0xC0DE0002)
        assert loop.wait_for_status(5.0).seq == seq + 1
        assert [s.seq for s in driver.pull_states()] == [seq]


def motion_commands(received):
    return [x for x in received if x["type"] in (1, 5)]


def after_first_stop(received):
    stops = [i for i, x in enumerate(received) if x["type"] == 2]
    return motion_commands(received[stops[0] + 1:]) if stops else []


# before_stop: first joint values queued while the controller is silent, so they are still queued
# at stop(); between: the next session's command is queued between stop() and start().
STOP_CASES = [
    pytest.param([1000.0 + i for i in range(50)], False, id="set-points still queued at the stop"),
    pytest.param([], False, id="hold position of the old session"),
    pytest.param([], True, id="command queued between stop and start"),
]


@pytest.mark.parametrize("before_stop, between", STOP_CASES)
def test_a_stop_ends_the_sessions_motion(fake, driver, before_stop, between):
    driver.start()
    driver.command_motion([joints(2)]).wait_timeout(10.0)
    fake.wait_for(lambda r: len(motion_commands(r)) >= 3)  # the command, then holds at J1 = 2
    old = None
    if before_stop:
        fake.statuses(False)
        old = driver.command_motion([joints(v) for v in before_stop])
    driver.stop()
    new = driver.command_motion([joints(50)]) if between else None
    driver.start()
    # Several statuses of the new session (the robot has moved since: the fake reports another
    # J1) come and are answered before it commands anything.
    seen = []
    end = time.monotonic() + CONTROL_TIMEOUT
    while len(seen) < 5:
        assert time.monotonic() < end, "no statuses after the restart"
        seen += driver.pull_states()
        time.sleep(0.01)
    if new is None:
        new = driver.command_motion([joints(50)])
    new.wait_timeout(10.0)
    got = fake.wait_for(lambda r: len(after_first_stop(r)) >= 3)
    # After the stop only the new session's own set-point went out, and holds of it.
    assert [m["j1"] for m in after_first_stop(got)] == [50.0] * len(after_first_stop(got))
    if old is not None:
        assert not old.is_set()
        with pytest.raises(TimeoutError):
            old.wait_timeout(1.0)


def test_wait_for_status_never_returns_one_older_than_it_returned(fake, driver):
    driver.start()
    with driver.control_loop() as loop:
        fake.statuses(False)
        handed_over(fake, driver, 0xC0DE0003)
        driver.pull_states()
        seq = fake.report()["seq"]
        fake.blast(4, chunk=4)  # four statuses at once, as after a late cycle
        handed_over(fake, driver, 0xC0DE0004)
        assert loop.wait_for_status(5.0).seq == seq + 3
        # Nothing newer has come: it waits for one instead of going back to an older one.
        with pytest.raises(TimeoutError):
            loop.wait_for_status(0.2)
        # A repeat of it, or an older status, would draw a set-point that no status takes.
        fake.resend(seq + 3)
        fake.resend(seq + 1)
        handed_over(fake, driver, 0xC0DE0005)
        with pytest.raises(TimeoutError):
            loop.wait_for_status(0.2)
        fake.send(robot_status(seq + 4, 7))
        assert loop.wait_for_status(5.0).seq == seq + 4
        # A stream that restarted its numbering is taken up where the thread answers it again: at
        # the fourth status in a row that is not newer than the last answered.
        # One at a time, as a controller's cycle paces them: statuses read together are answered as
        # one, the newest, and the others would not count.
        for n in (5, 6, 7):
            fake.send(robot_status(n, 7))
            handed_over(fake, driver, 0xC0DE0010 + n)
        with pytest.raises(TimeoutError):
            loop.wait_for_status(0.2)
        fake.send(robot_status(8, 7))
        assert loop.wait_for_status(5.0).seq == 8
        with pytest.raises(TimeoutError):
            loop.wait_for_status(0.05)
    # The others are still there for pull_states, repeats and all.
    assert [s.seq for s in driver.pull_states()] == [seq, seq + 1, seq + 2, seq + 3, seq + 1, 5, 6, 7]


# Late copies of earlier statuses, one at a time: the four before a status within its cycle, or
# eight from 80 to 73 back, 0.3 ms apart, as a network hands on what it held. Each case gives after
# which statuses (counted from the session's first) they come, how many, from how far back, and how
# far apart in seconds (a fifth of a cycle when None). The fourth used to be taken for a restart of
# the numbering and answered with the batch's next set-point: a status number the controller had
# already taken.
COPY_CASES = [
    pytest.param([40, 80, 120, 160], 4, 4, None, id="the four before, in one cycle"),
    pytest.param([90, 130, 170], 8, 80, 0.0003, id="eight, 80 to 73 back, 0.3 ms apart"),
]


# Copies from further back than the driver remembers, each as [after the n-th status, count, seconds
# apart, from how far back]. Left unanswered as stale, each used to push out of the driver's memory
# the oldest status it had taken: of eight copies from 1,023 back after three from 1,100 back, five
# were answered a second time; so were five of a run that climbs into the memory from 1,025 back.
FAR_COPY_CASES = [
    pytest.param([[1150, 3, 0.0003, 1100], [1151, 8, 0.0003, 1023]],
                 id="three from 1,100 back, then 1,023 to 1,016 back"),
    pytest.param([[1150, 10, 0.0003, 1025]], id="1,025 to 1,016 back"),
]
FAR_COPY_CYCLES = 1250


@pytest.mark.parametrize("copies", FAR_COPY_CASES)
def test_copies_from_beyond_the_memory_are_never_answered(copies):
    fake = FakeController(period=0.004, late_copies=copies)
    try:
        d = stmo.StreamMotionDriver(fake.host, 10)
        d.connect()
        d.start()
        d.command_motion([joints(float(i)) for i in range(FAR_COPY_CYCLES)]).wait_timeout(30.0)
        stale = d.stats().stale_statuses
        d.disconnect()
        got = fake.wait_for(lambda r: any(x.get("j1") == FAR_COPY_CYCLES - 1.0 for x in r))
    finally:
        fake.close()
    answered = [m["seq"] for m in motion_commands(got)]
    assert sorted(answered) == sorted(set(answered)), "a status answered twice"
    # A copy the driver knows is counted as it comes; one from further back only when it is the newest of
    # what one read brings (two 0.3 ms apart may come in one read on a busy machine).
    known = sum(1 for _, count, _, back in copies for b in range(back - count + 1, back + 1) if b <= 1023)
    assert known <= stale <= sum(c[1] for c in copies), "each copy is counted as a status not answered"


@pytest.mark.parametrize("after, count, back, spacing", COPY_CASES)
@pytest.mark.parametrize("period", [0.008, 0.004], ids=["8 ms", "4 ms"])
def test_late_copies_of_earlier_statuses_are_never_answered(period, after, count, back, spacing):
    spacing = period / 5 if spacing is None else spacing
    fake = FakeController(period=period, late_copies=[[n, count, spacing, back] for n in after])
    try:
        d = stmo.StreamMotionDriver(fake.host, 10)
        d.connect()
        d.start()
        d.command_motion([joints(float(i)) for i in range(200)]).wait_timeout(10.0)
        stale = d.stats().stale_statuses
        d.disconnect()
        got = fake.wait_for(lambda r: any(x.get("j1") == 199.0 for x in r))
    finally:
        fake.close()
    answered = [m["seq"] for m in motion_commands(got)]
    assert sorted(answered) == sorted(set(answered)), "a status answered twice"
    assert stale == count * len(after), "each copy is counted as a status not answered"

"""Several threads on one driver, as an application with a poller, a watchdog or a supervisor uses it.

A call that meets another thread's call on the same object waits its turn and then gives its own outcome
(a value, or the error its call gives then); status queries answer at once whatever another thread does;
a control loop streams on beside another thread's calls; a disconnect from another thread ends the waits
on its connection; Ctrl-C ends a disconnect that cannot finish. Only a call re-entered on the same thread,
from a signal handler run inside a call of the same object, still meets the borrow error: it could never
get its turn.

Each blocked call here waits on an answer the test withholds and gives at a moment of its choosing, so
the order of events is the test's, not the scheduler's; every blocked call also has a time-out of its own,
so a call that waits where it must not ends the test with a failure instead of hanging it.
"""

from __future__ import annotations

import queue
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable

import pytest

from fakes.harness import eventually
from fakes.hmi import (
    INIT_REQUEST,
    GLOBAL_BYTE,
    SECOND_REQUEST,
    HmiFake,
    command_request,
    init_reply,
    parse_request,
    resp,
    split_messages,
)
from fakes.rmi import CONNECT_REQUEST, DISCONNECT_REQUEST, RmiFake, connect_reply
from fakes.stmo import FakeController, version_response
from kelvane._kelvane_core import JointFormat, JointTemplate, LogLevel, hmi, rmi, set_log_level, stmo
from proc_threads import until_asleep
from test_interrupt import CASES, CHILD_HEAD, Child, fake_for, waiting_child

WAIT = 10.0  # the blocked calls' own time-outs: the test releases them long before
PATIENCE = 15.0  # how long the test waits for a thread or a child before it calls it stuck
# The own time-out of a wait that a disconnect or a Ctrl-C must end: one that ended it only by running
# out would keep the test waiting past its patience, which fails it.
BEYOND_PATIENCE = 4 * PATIENCE
DISCONNECTED = "Fanuc appears to be disconnected"
STMO_NOT_CONNECTED = "StreamMotionError: Not connected"


@pytest.fixture(autouse=True)
def errors_logged():
    set_log_level(LogLevel.Warn)


class Call:
    """`fn()` run in a thread of its own; keeps what it returned or raised."""

    def __init__(self, fn: Callable[[], Any]):
        self.result: Any = None
        self.error: BaseException | None = None

        def run():
            try:
                self.result = fn()
            except BaseException as err:  # the test looks at it after the join
                self.error = err

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def join(self) -> None:
        self.thread.join(PATIENCE)
        assert not self.thread.is_alive(), f"the call in the other thread is still blocked after {PATIENCE} s"

    def outcome(self) -> Any:
        self.join()
        if self.error is not None:
            raise self.error
        return self.result


def settled(call: Call) -> None:
    """Returns once `call` has ended or sleeps in its call (waiting for its turn, say)."""
    until_asleep(call.thread.native_id, lambda: not call.thread.is_alive())


def steps_taken(fake) -> bool:
    """Every scripted step of the fake has run: a withheld request has arrived."""
    return not any(ch["pending"] for ch in fake.report()["channels"].values())


def start_went_out(fake: FakeController) -> bool:
    """The Stream Motion fake has received a start packet."""
    return any(r["type"] == 6 for r in fake.received())


def is_setasg(frame: bytes) -> bool:
    request = parse_request(frame)
    return bool(request) and request.segment == GLOBAL_BYTE and request.data.startswith(b"SETASG")


def setasg_seq(fake: HmiFake) -> int:
    """The sequence number of the "SETASG" request the fake holds unanswered."""
    for received in fake.received("hmi"):
        for frame in split_messages(bytearray(received)):
            if is_setasg(frame):
                return parse_request(frame).seq
    raise AssertionError("no SETASG request reached the controller")


def joints(j1: float) -> stmo.MotionCommandPacket:
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [j1, 0, 0, 0, 0, 0])


@pytest.fixture
def stmo_fakes():
    """`make(**options)` starts a Stream Motion fake controller; all are closed at the end."""
    made: list[FakeController] = []

    def make(**options) -> FakeController:
        made.append(FakeController(**options))
        return made[-1]

    yield make
    for fake in made:
        fake.close()


# ---- status queries answer at once from another thread while a call waits on the controller


@dataclass
class Blocked:
    """A call that waits on an answer the controller withholds until `release`."""

    arrange: Callable[..., tuple[Any, Any]]  # (start_fake, stmo_fakes) -> (fake, driver), the answer withheld
    call: Callable[[Any], Any]
    arrived: Callable[[Any], bool]  # the withheld request has reached the fake
    release: Callable[[Any], None]  # the answer comes
    outcome: str  # the type of what the call then returns
    connected: bool  # what is_connected() says meanwhile
    queries: tuple[str, ...]  # every status query of the driver


def rmi_connect_withheld(start_fake, stmo_fakes):
    fake = start_fake(RmiFake, auto=True)
    fake.handshake.expect(CONNECT_REQUEST)
    return fake, rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, timeout_secs=WAIT))


def hmi_connect_withheld(start_fake, stmo_fakes):
    fake = start_fake(HmiFake)
    fake.hmi.expect(INIT_REQUEST)
    return fake, hmi.HmiDriver(fake.address)


def hmi_setasg_withheld(start_fake, stmo_fakes):
    fake = start_fake(HmiFake)
    driver = hmi.HmiDriver(fake.address)
    driver.connect(timeout_secs=WAIT)
    fake.hmi.expect(is_setasg)
    return fake, driver


def stmo_start_withheld(start_fake, stmo_fakes):
    fake = stmo_fakes(version=None)  # answers no start by itself
    driver = stmo.StreamMotionDriver(fake.host, 3)
    driver.connect()
    return fake, driver


BLOCKED = {
    "RmiDriver.connect": Blocked(
        rmi_connect_withheld, lambda d: d.connect(), steps_taken,
        lambda fake: fake.handshake.reply(fake.connect_reply()), "FrcConnectResponse", False,
        ("is_connected", "has_connection_errored", "version")),
    "HmiDriver.connect": Blocked(
        hmi_connect_withheld, lambda d: d.connect(timeout_secs=WAIT), steps_taken,
        lambda fake: fake.hmi.reply(init_reply()), "NoneType", False, ("is_connected", "has_connection_errored")),
    "HmiDriver.register_asg": Blocked(
        hmi_setasg_withheld, lambda d: d.register_asg(float, index=1, timeout_secs=WAIT), steps_taken,
        lambda fake: fake.hmi.reply(resp(setasg_seq(fake))), "AsgInterface", True,
        ("is_connected", "has_connection_errored")),
    "StreamMotionDriver.start": Blocked(
        stmo_start_withheld, lambda d: d.start(WAIT), start_went_out,
        lambda fake: fake.send(version_response(2)), "NoneType", True,
        ("is_connected", "is_started", "has_connection_errored", "get_remote_addr", "stats")),
}


@pytest.mark.parametrize("case", BLOCKED.values(), ids=BLOCKED.keys())
def test_status_queries_answer_while_another_thread_waits_on_the_controller(case, start_fake, stmo_fakes):
    fake, driver = case.arrange(start_fake, stmo_fakes)
    blocked = Call(lambda: case.call(driver))
    try:
        assert eventually(lambda: case.arrived(fake)), "the withheld request never reached the controller"
        answers = {name: getattr(driver, name)() for name in case.queries}
        # They answered before the call ended: the answer it waits for has not even been sent yet.
        assert blocked.thread.is_alive(), "the call ended before the status queries answered"
    finally:
        case.release(fake)
        blocked.thread.join(PATIENCE)
    assert type(blocked.outcome()).__name__ == case.outcome
    connected = answers["is_connected"]
    assert type(connected) is bool and connected == case.connected
    driver.disconnect()


# ---- an HMI driver is connected once its handshake has succeeded, not while it is under way

# Each step of the handshake: the requests answered before it, the request the controller withholds, and
# its right answer.
HMI_HANDSHAKE_STEPS = {
    "INIT": ([], INIT_REQUEST, init_reply()),
    "second request": ([(INIT_REQUEST, init_reply())], SECOND_REQUEST, resp(1)),
    "CLRASG": ([(INIT_REQUEST, init_reply()), (SECOND_REQUEST, resp(1))], command_request(2, "CLRASG"), resp(2)),
}


@pytest.mark.parametrize("answered", [True, False], ids=["answered", "hung up"])
@pytest.mark.parametrize("step", HMI_HANDSHAKE_STEPS.values(), ids=HMI_HANDSHAKE_STEPS.keys())
def test_hmi_is_connected_only_once_its_handshake_has_succeeded(step, answered, start_fake):
    before, withheld, answer = step
    fake = start_fake(HmiFake)
    for request, reply in before:
        fake.hmi.expect(request).reply(reply)
    fake.hmi.expect(withheld)
    driver = hmi.HmiDriver(fake.address)
    connecting = Call(lambda: driver.connect(timeout_secs=WAIT))
    try:
        assert eventually(lambda: steps_taken(fake)), "the withheld request never reached the controller"
        during = driver.is_connected()
        assert connecting.thread.is_alive(), "the connect ended before its handshake was answered"
    finally:
        if answered:
            fake.hmi.reply(answer)
        else:
            fake.hmi.close()
    assert during is False
    if answered:
        assert connecting.outcome() is None
        assert driver.is_connected() is True
        driver.disconnect()
    else:
        with pytest.raises(Exception) as raised:
            connecting.outcome()
        assert (type(raised.value), str(raised.value)) == (Exception, "Not connected")
        assert driver.is_connected() is False


# ---- a call that meets another thread's call waits its turn and gives its own outcome


def test_a_read_while_another_thread_registers_a_variable_gets_its_value(start_fake):
    fake = start_fake(HmiFake, model=True)
    driver = hmi.HmiDriver(fake.address)
    driver.connect(timeout_secs=WAIT)
    assert driver.write(hmi.Register, 7, 1234).wait_timeout(WAIT) is None
    fake.hmi.expect(is_setasg)  # the controller is slow to make the assignment
    registering = Call(lambda: driver.register_asg(float, index=1, timeout_secs=WAIT))
    try:
        assert eventually(lambda: steps_taken(fake)), "the SETASG request never reached the controller"
        reading = Call(lambda: driver.read(hmi.Register, 7, 1).wait_timeout(WAIT))
        settled(reading)
    finally:
        fake.hmi.reply(resp(setasg_seq(fake)))
    assert type(registering.outcome()).__name__ == "AsgInterface"
    assert reading.outcome() == 1234
    driver.disconnect()


def tcp_send_buffer_limit() -> int:
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        return int(f.read().split()[2])


# Requests enough to fill the socket's buffers twice over at their largest (each request's line is longer
# than 50 bytes): the driver's last line then cannot go out.
FILLING_REQUESTS = 2 * tcp_send_buffer_limit() // 50


@pytest.fixture
def deaf_controller(start_fake):
    """An RMI controller that stopped reading: its handshake names a data port whose listening socket never
    accepts, so what the driver writes fills the buffers and stays there. Gives the address and that socket;
    closing the socket resets the connection."""
    fake = start_fake(RmiFake)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)  # as small as the kernel allows
    listener.bind((fake.address, 0))
    listener.listen(1)
    fake.handshake.expect(CONNECT_REQUEST).reply(connect_reply(listener.getsockname()[1]))
    yield fake.address, listener
    listener.close()


def test_a_send_during_another_threads_disconnect_gets_the_disconnect_error(deaf_controller):
    address, listener = deaf_controller
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(address, timeout_secs=WAIT))
    driver.connect()
    for _ in range(FILLING_REQUESTS):
        driver.send(rmi.FrcReadPositionRegister(1, 1))
    disconnecting = Call(driver.disconnect)  # its line cannot go out
    sending = None
    try:
        settled(disconnecting)
        assert disconnecting.thread.is_alive(), "the disconnect did not wait for its line to go out"
        sending = Call(lambda: driver.send(rmi.FrcGetStatus()))
        settled(sending)
    finally:
        listener.close()  # the connection resets: the disconnect ends
        disconnecting.join()
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        sending.outcome()


# ---- a control loop streams on beside another thread's calls on the driver

CYCLES = 100  # at least; the loop also runs until the other thread's first call has ended
MOST_CYCLES = 2000  # a loop still running then has waited for a call that never ends


def poll_command_position(driver):
    return driver.wait_for_command_position(0.5)


def reconnect(driver):
    driver.disconnect()
    driver.connect()


@pytest.mark.parametrize("other", [stmo.StreamMotionDriver.disconnect, reconnect], ids=["disconnect", "reconnect"])
def test_the_connection_ending_in_another_thread_ends_a_wait_for_the_command_position(other, stmo_fakes):
    fake = stmo_fakes()
    driver = stmo.StreamMotionDriver(fake.host, 10)
    driver.connect()  # not started: the controller is asked for no position
    waiting = Call(lambda: driver.wait_for_command_position(WAIT))
    settled(waiting)
    other(driver)
    # No answer can come on the connection the wait began on: the caller is told it is gone, as by a time-out
    # it would not be.
    with pytest.raises(Exception) as raised:
        waiting.outcome()
    assert (type(raised.value), str(raised.value)) == (Exception, STMO_NOT_CONNECTED)
    driver.disconnect()


def fetch_limits(driver):
    return driver.fetch_movement_limits()


@pytest.mark.parametrize("other", [poll_command_position, fetch_limits])
def test_a_control_loop_streams_on_while_another_thread_uses_the_driver(other, stmo_fakes):
    fake = stmo_fakes()
    driver = stmo.StreamMotionDriver(fake.host, 10)
    driver.connect()
    driver.start()
    stop = threading.Event()
    calls = []

    def poller():
        while not stop.is_set():
            calls.append(other(driver))
            time.sleep(0.01)

    statuses = []
    with driver.control_loop() as loop:
        status = loop.wait_for_status(WAIT)
        polling = Call(poller)
        try:
            while len(statuses) < CYCLES or not calls and polling.thread.is_alive():
                assert len(statuses) < MOST_CYCLES, "the other thread's call never ended while the loop ran"
                loop.send_command(joints(len(statuses) + 1))  # set-point i carries i in J1
                status = loop.wait_for_status(WAIT)
                statuses.append(status.seq)
        finally:
            stop.set()
            polling.join()
    polling.outcome()
    assert statuses == sorted(set(statuses))
    sent = list(range(1, len(statuses) + 1))
    assert eventually(lambda: len(fake.motions()[0]) >= len(sent)), "set-points the controller never received"
    # Once the loop has ended the driver holds the last set-point: repeats of it may follow.
    assert [round(j1) for _, _, j1, _ in fake.motions()[0][:len(sent)]] == sent
    driver.disconnect()


# ---- a disconnect from another thread ends the control loop's wait


def test_a_disconnect_from_another_thread_ends_the_loops_wait_for_status(stmo_fakes):
    fake = stmo_fakes()
    driver = stmo.StreamMotionDriver(fake.host, 3)
    driver.connect()
    driver.start()
    loop = fake.quiet_loop(driver, WAIT)
    waiter = threading.get_native_id()
    wait_ended = threading.Event()

    def supervise():
        until_asleep(waiter)
        driver.disconnect()
        # A wait the disconnect did not end goes on to its own limit, long past this patience.
        return wait_ended.wait(PATIENCE)

    supervisor = Call(supervise)
    with pytest.raises(Exception) as raised:
        try:
            loop.wait_for_status(BEYOND_PATIENCE)
        finally:
            wait_ended.set()
    assert supervisor.outcome() is True, "the wait went on after the disconnect"
    assert (type(raised.value), str(raised.value)) == (Exception, STMO_NOT_CONNECTED)
    assert not driver.is_connected()


# ---- Ctrl-C ends a disconnect whose last line cannot go out

DEAF_DISCONNECT_CHILD = CHILD_HEAD + r"""
host, requests, timeout = ADDR.split(",")
d = rmi.RmiDriver(rmi.RmiDriverConfig(host, timeout_secs=float(timeout)))
d.connect()
for _ in range(int(requests)):
    d.send(rmi.FrcReadPositionRegister(1, 1))
step("waiting")
try:
    d.disconnect()
except KeyboardInterrupt:
    step("interrupted")
else:
    step("returned")
"""


def test_ctrl_c_ends_a_disconnect_against_a_controller_that_stopped_reading(deaf_controller):
    address, _ = deaf_controller
    # Without Ctrl-C the disconnect ends at its own time-out, past the test's patience: the child stays
    # silent and the test fails, instead of taking an interrupt that came after it for one that ended it.
    child = Child(DEAF_DISCONNECT_CHILD, f"{address},{FILLING_REQUESTS},{BEYOND_PATIENCE}")
    try:
        assert child.line(PATIENCE) == "waiting"
        child.wait_until_asleep()
        child.proc.send_signal(signal.SIGINT)
        assert child.line(PATIENCE) == "interrupted"
    finally:
        child.kill()


# ---- a call re-entered on the same thread still meets the borrow error

REENTRANT_CHILD = CHILD_HEAD + r"""
import queue
import signal

def meddle(signum, frame):
    met = []
    for call in ({calls},):
        try:
            call()
        except RuntimeError as err:
            met.append(str(err))
        else:
            met.append("no error")
    step("met " + repr(met))

signal.signal(signal.SIGUSR1, meddle)
{setup}
step("waiting")
{wait}
"""

# A call that blocks on the controller, what a signal handler run inside it calls on the same driver, and
# the errors those calls meet.
REENTRANT = {
    "RmiDriver.connect": ("lambda: d.send(rmi.FrcGetStatus()), d.disconnect, d.connect",
                          ["Already mutably borrowed", "Already borrowed", "Already borrowed"]),
    "HmiDriver.register_asg": ("lambda: d.read(hmi.Register, 1, 1), d.disconnect",
                               ["Already mutably borrowed", "Already borrowed"]),
    "StreamMotionDriver.start": ("lambda: d.command_motion([joints(1)]), d.stop",
                                 ["Already borrowed", "Already borrowed"]),
}


@pytest.mark.parametrize("name", REENTRANT)
def test_a_signal_handler_that_reenters_a_blocked_driver_meets_the_borrow_error(name, start_fake):
    calls, errors = REENTRANT[name]
    case = CASES[name]
    fake, argument, end_fake = fake_for(case.fake, start_fake)
    child = None
    try:
        script = REENTRANT_CHILD.format(calls=calls, setup=case.setup, wait=case.wait)
        child = waiting_child(case, fake, script, argument)
        child.proc.send_signal(signal.SIGUSR1)
        # A handler that waited for its own thread's call to end would never come back.
        assert child.line(PATIENCE) == f"met {errors!r}"
    finally:
        if child is not None:
            child.kill()
        end_fake()


# ---- turns go in arrival order: a thread that calls again at once does not keep the object

MOST_ROUNDS = 150  # the other thread's calls: a call that waited for all of them never had a turn


def rounds_while_waiting(other: Callable[[], Any], ours: Callable[[], Any]) -> int:
    """Runs `other` back to back in a thread of its own, then `ours` here; how many of the other
    thread's calls ended while `ours` ran. Each call's outcome, an error included, is its own affair."""
    ended = [0]
    stop = threading.Event()

    def again():
        while not stop.is_set() and ended[0] < MOST_ROUNDS:
            try:
                other()
            except Exception:
                pass
            ended[0] += 1

    going = Call(again)
    try:
        assert eventually(lambda: ended[0] >= 2), "the other thread's calls never got going"
        before = ended[0]
        try:
            ours()
        except Exception:
            pass
        return ended[0] - before
    finally:
        stop.set()
        going.outcome()


def queue_push_beside_waits(start_fake, stmo_fakes):
    fake = start_fake(RmiFake)
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, timeout_secs=WAIT))
    driver.connect()
    for _ in range(3):  # two never answered, so each wait for them runs out its time; then the disconnect's
        fake.data.expect_line(DISCONNECT_REQUEST)
    queue = rmi.RmiHandleQueue()
    queue.push(driver.send(rmi.FrcDisconnect()))
    handle = driver.send(rmi.FrcDisconnect())
    return lambda: queue.wait_next_timeout(0.002), lambda: queue.push(handle), driver.disconnect


def pull_states_beside_starts(start_fake, stmo_fakes):
    fake = stmo_fakes(version=None)  # answers no start: each runs out its time
    driver = stmo.StreamMotionDriver(fake.host, 3)
    driver.connect()
    return lambda: driver.start(0.05), driver.pull_states, driver.disconnect


def rmi_send_beside_reconnects(start_fake, stmo_fakes):
    fake = start_fake(RmiFake, auto=True)
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, timeout_secs=WAIT))
    driver.connect()

    def reconnect():
        driver.disconnect()
        driver.connect()

    return reconnect, lambda: driver.send(rmi.FrcGetStatus()), driver.disconnect


def hmi_read_beside_reconnects(start_fake, stmo_fakes):
    fake = start_fake(HmiFake, model=True)
    driver = hmi.HmiDriver(fake.address)
    driver.connect(timeout_secs=WAIT)

    def reconnect():
        driver.disconnect()
        driver.connect(timeout_secs=WAIT)

    return reconnect, lambda: driver.read(hmi.Register, 1, 1), driver.disconnect


BACK_TO_BACK = {
    "RmiHandleQueue.push beside wait_next_timeout": queue_push_beside_waits,
    "StreamMotionDriver.pull_states beside start": pull_states_beside_starts,
    "RmiDriver.send beside reconnects": rmi_send_beside_reconnects,
    "HmiDriver.read beside reconnects": hmi_read_beside_reconnects,
}


@pytest.mark.parametrize("arrange", BACK_TO_BACK.values(), ids=BACK_TO_BACK.keys())
def test_a_call_between_another_threads_back_to_back_calls_gets_the_next_turn(arrange, start_fake, stmo_fakes):
    other, ours, end = arrange(start_fake, stmo_fakes)
    try:
        # The call under way when ours came, and perhaps the one whose end ours just missed.
        assert rounds_while_waiting(other, ours) <= 2
    finally:
        end()


@pytest.mark.parametrize("period", [0.008, 0.004])
def test_a_control_loop_split_over_two_threads_answers_its_statuses(period, stmo_fakes):
    fake = stmo_fakes(period=period)
    driver = stmo.StreamMotionDriver(fake.host, 10)
    driver.connect()
    driver.start()
    handed: "queue.Queue[int | None]" = queue.Queue()
    index: dict[int, int] = {}  # status number: its place among those handed out, carried in J1
    waited: list[int] = []  # for each set-point, how many statuses were handed out while it went in

    with driver.control_loop() as loop:

        def answer():
            while (seq := handed.get(timeout=PATIENCE)) is not None:
                before = len(index)
                loop.send_command(joints(index[seq]))
                waited.append(len(index) - before)

        answering = Call(answer)
        try:
            for i in range(1, LOOP_STATUSES + 1):
                seq = loop.wait_for_status(WAIT).seq
                index[seq] = i
                handed.put(seq)
        finally:
            handed.put(None)
            answering.join()
    answering.outcome()
    motions, _ = fake.motions()
    # A set-point answering status n carries the number n + 1.
    answered = {int(seq) - 1 for seq, _, j1, _ in motions if index.get(int(seq) - 1) == round(j1)}
    assert len(answered) >= 0.9 * len(index), f"{len(answered)} of {len(index)} statuses answered"
    assert max(waited) <= 2, f"a set-point waited while {max(waited)} statuses were handed out"
    driver.disconnect()


LOOP_STATUSES = 200


# ---- a call inside another call never waits for a third thread: it gets the borrow error at once

HANDLER_IN_START_CHILD = CHILD_HEAD + r"""
import queue
import signal
d = stmo.StreamMotionDriver(ADDR, 3)
d.connect()
loop = d.control_loop()
stop = threading.Event()

def run_loop():
    while not stop.is_set():
        try:
            loop.wait_for_status(0.5)
        except Exception:
            pass

def meddle(signum, frame):
    try:
        loop.send_command(joints(1))
    except Exception as err:
        step("handler " + type(err).__name__)
    else:
        step("handler returned")

signal.signal(signal.SIGUSR1, meddle)
threading.Thread(target=run_loop, daemon=True).start()
step("waiting")
try:
    d.start(2.0)
except Exception as err:
    step("start ended " + type(err).__name__)
else:
    step("start ended")
stop.set()
"""


def test_a_signal_handler_inside_a_call_never_waits_on_a_thread_that_waits_for_that_call(stmo_fakes):
    fake = stmo_fakes(version=None)  # answers no start: the call runs out its own time
    child = Child(HANDLER_IN_START_CHILD, fake.host)
    try:
        assert child.line(PATIENCE) == "waiting"
        assert eventually(lambda: start_went_out(fake)), "the start never went out"
        child.wait_until_asleep()
        child.proc.send_signal(signal.SIGUSR1)
        # Whatever the handler's call gives, the start ends by its own time-out.
        said = [child.line(PATIENCE), child.line(PATIENCE)]
        assert said[0].startswith("handler "), said
        assert said[1].startswith("start ended"), said
    finally:
        child.kill()


TURN_WAIT_CHILD = CHILD_HEAD + r"""
import signal
d = rmi.RmiDriver(rmi.RmiDriverConfig(ADDR, timeout_secs=10.0))
d.connect()
q = rmi.RmiHandleQueue()
q.push(d.send(rmi.FrcDisconnect()))  # never answered: a wait for it sleeps holding the queue
h = d.send(rmi.FrcDisconnect())

def wait_on_queue():
    try:
        q.wait_next_timeout(30.0)
    except Exception:
        pass

def push():
    resume()
    q.push(h)

signal.signal(signal.SIGUSR1, lambda signum, frame: step("handler read " + repr(q.all_set())))
threading.Thread(target=wait_on_queue, daemon=True).start()
step("pushing")
try:
    q.push(h)
except KeyboardInterrupt:
    step("interrupted")
resume()
pusher = threading.Thread(target=push, daemon=True)
pusher.start()
step("reading %d" % pusher.native_id)
wait_on_queue()
"""


def test_ctrl_c_ends_a_wait_for_a_turn_and_a_reentrant_read_goes_ahead_of_a_queued_writer(start_fake):
    fake = start_fake(RmiFake)
    for _ in range(2):  # never answered; the child is killed at the end
        fake.data.expect_line(DISCONNECT_REQUEST)
    child = Child(TURN_WAIT_CHILD, fake.address)
    try:
        assert child.line(PATIENCE) == "pushing"
        child.wait_until_asleep()  # queued behind the other thread's wait
        child.proc.send_signal(signal.SIGINT)
        assert child.line(PATIENCE) == "interrupted"
        child.resume()
        said = child.line(PATIENCE)
        assert said.startswith("reading "), said
        child.wait_until_asleep()  # waiting on the queue beside the other thread
        child.resume()  # the pusher comes: queued behind both
        until_asleep(int(said.split()[1]), patience=PATIENCE, process=child.proc.pid)
        child.proc.send_signal(signal.SIGUSR1)
        assert child.line(PATIENCE) == "handler read False"
    finally:
        child.kill()



# ---- a finalizer at exit that calls an object another thread was stopped inside: the process still ends

EXIT_CHILD = CHILD_HEAD + r"""
import os
{setup}

class Owner:
    # Cleans up at the end, as an object a program keeps at module level does.
    def __init__(self, obj):
        self.obj = obj

    def __del__(self, write=os.write):
        try:
            self.obj.{cleanup}
        except RuntimeError as err:
            write(1, ("cleanup met " + str(err) + "\n").encode())
        else:
            write(1, b"cleanup returned\n")

owner = Owner({held})
# No frame of this module's in the thread: its globals, the owner among them, go at exit.
blocked = threading.Thread(target={call}, args={args}, daemon=True)
blocked.start()
step("waiting %d" % blocked.native_id)
resume()
"""


@dataclass
class AtExit:
    """A call a daemon thread is inside when the program ends, and what a finalizer then calls."""

    fake: str  # as fake_for() takes it
    prepare: Callable[[Any], None]  # the request the daemon thread's call waits on goes unanswered
    setup: str
    held: str  # the object the module keeps
    call: str  # the daemon thread's call on it
    args: tuple
    arrived: Callable[[Any], bool]  # the unanswered request has reached the fake
    cleanup: str  # the finalizer's call on the held object


RMI_SILENT_CONNECTED = """
d = rmi.RmiDriver(rmi.RmiDriverConfig(ADDR, timeout_secs=1000.0))
d.connect()
q = rmi.RmiHandleQueue()
q.push(d.send(rmi.FrcDisconnect()))
"""

AT_EXIT = {
    "StreamMotionDriver.start": AtExit(
        "stmo-silent", lambda fake: None, "d = stmo.StreamMotionDriver(ADDR, 3)\nd.connect()", "d",
        "d.start", (1000.0,), start_went_out, "stop()"),
    "RmiDriver.connect": AtExit(
        "rmi", lambda fake: fake.handshake.expect(CONNECT_REQUEST),
        "d = rmi.RmiDriver(rmi.RmiDriverConfig(ADDR, timeout_secs=1000.0))", "d", "d.connect", (), steps_taken,
        "disconnect()"),
    "RmiHandleQueue.wait_next_timeout": AtExit(
        "rmi", lambda fake: fake.data.expect_line(DISCONNECT_REQUEST), RMI_SILENT_CONNECTED, "q",
        "q.wait_next_timeout", (1000.0,), steps_taken, "clear()"),
}


@pytest.mark.parametrize("case", AT_EXIT.values(), ids=AT_EXIT.keys())
def test_a_finalizer_at_exit_meets_the_borrow_error_instead_of_waiting_for_a_stopped_thread(case, start_fake):
    """The interpreter stops its daemon threads before it finalizes the program's modules: a turn held by one
    of them never comes, so the finalizer's call gets the borrow error and the process ends."""
    fake, argument, end_fake = fake_for(case.fake, start_fake)
    child = None
    try:
        case.prepare(fake)
        child = Child(EXIT_CHILD.format(setup=case.setup, held=case.held, call=case.call, args=case.args,
                                        cleanup=case.cleanup),
                      argument)
        said = child.line(PATIENCE)
        assert said.startswith("waiting "), said
        assert eventually(lambda: case.arrived(fake)), "the daemon thread's request never reached the controller"
        until_asleep(int(said.split()[1]), patience=PATIENCE, process=child.proc.pid)
        child.resume()  # the program ends
        try:
            child.proc.wait(timeout=BEYOND_PATIENCE)
        except subprocess.TimeoutExpired:
            raise AssertionError("the process never ended after its program did") from None
        assert child.line(PATIENCE) == "cleanup met Already borrowed"
        assert child.proc.returncode == 0, child.proc.stderr.read().decode()
    finally:
        if child is not None:
            child.kill()
        end_fake()


# ---- a Ctrl-C handler run while a call waits for its turn, which recovers from its own Ctrl-C

TURN_HANDLER_CHILD = CHILD_HEAD + r"""
import signal
first, second = ADDR.split(",")
d = stmo.StreamMotionDriver(first, 3)
d.connect()
other = stmo.StreamMotionDriver(second, 3)
other.connect()

def on_sigint(signum, frame):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    step("handler waiting")
    try:
        other.start(1000.0)
    except KeyboardInterrupt:
        step("handled")
        {then}
    else:
        step("the handler's start returned")

def start():
    resume()
    d.start(1000.0)

signal.signal(signal.SIGINT, on_sigint)
threading.Thread(target=start, daemon=True).start()
step("waiting")
try:
    result = d.wait_for_command_position(1000.0)
except BaseException as err:
    step("raised %s: %s" % (type(err).__name__, err))
else:
    step("returned " + type(result).__name__)
"""

# What the handler does once it has caught the KeyboardInterrupt of its own wait, and what the call whose
# turn wait it ran in then gives: the reply it was waiting for, or the handler's exception.
TURN_HANDLER_ENDS = {
    "returns": ("pass", "returned CommandPositionResponsePacket"),
    "raises": ("raise ValueError('from the handler')", "raised ValueError: from the handler"),
}


@pytest.mark.parametrize("ends", TURN_HANDLER_ENDS, ids=[f"handler {e}" for e in TURN_HANDLER_ENDS])
def test_a_handler_that_recovers_inside_a_turn_wait_leaves_the_waiting_call_its_own(ends, stmo_fakes):
    then, outcome = TURN_HANDLER_ENDS[ends]
    fake, other = stmo_fakes(version=None), stmo_fakes(version=None)  # neither answers a start by itself
    child = Child(TURN_HANDLER_CHILD.format(then=then), f"{fake.host},{other.host}")
    try:
        assert child.line(PATIENCE) == "waiting"
        child.wait_until_asleep()  # in the wait for a command position, the driver lent
        child.resume()  # another thread starts the driver, taking it at the next lend
        assert eventually(lambda: start_went_out(fake)), "the start never went out"
        child.wait_until_asleep()  # the lend over: waiting for the start to give the driver back
        child.proc.send_signal(signal.SIGINT)
        assert child.line(PATIENCE) == "handler waiting"
        assert eventually(lambda: start_went_out(other)), "the handler's start never went out"
        child.wait_until_asleep()
        child.proc.send_signal(signal.SIGINT)
        assert child.line(PATIENCE) == "handled"
        fake.send(version_response(2))  # the start ends: the waiting call takes the driver back
        assert child.line(PATIENCE) == outcome
    finally:
        child.kill()

"""While one thread waits on the library, the process's other threads run and may use the same objects:
a safety thread aborts the motion another thread waits on, a second thread sends and waits on its own
request or on the same handle, a disconnect from another thread ends the blocked wait, and a call that
conflicts with one in progress waits its turn instead of crashing or hanging.

Each case is arranged so that the other thread's action is what ends the main thread's wait: were the
waiting thread to keep the interpreter lock, the other thread could not act until the wait had timed out,
and the wait would end with the time-out instead of the other thread's outcome. Nothing here measures a
time.
"""

from __future__ import annotations

import subprocess
import sys
import threading

import pytest

from fakes.harness import eventually
from fakes.hmi import HmiFake
from fakes.rmi import RmiFake
from kelvane._kelvane_core import LogLevel, hmi, rmi, set_log_level
from proc_threads import until_asleep

LONG = 30.0  # an instruction that runs longer than any test: only an abort or a disconnect ends it
WAIT = 5.0  # the main thread's wait: the other thread acts well within it
BOUND = 10.0  # every other wait that should end at once
DISCONNECTED = "Fanuc appears to be disconnected"


@pytest.fixture(autouse=True)
def errors_logged():
    set_log_level(LogLevel.Warn)


@pytest.fixture
def controller(start_fake) -> RmiFake:
    return start_fake(RmiFake, realistic=True)


class Beside:
    """Runs `action` in a second thread once the threads `waiting` (by kernel id; by default the one that
    made it) sleep in their calls; keeps what it returned or raised, in order, for the test to check after
    the join. An action that came before the wait it is to end would prove nothing about that wait."""

    def __init__(self, action, waiting: list[int] | None = None):
        self.done: list = []
        self.error: BaseException | None = None
        waiting = [threading.get_native_id()] if waiting is None else waiting

        def run():
            try:
                for native_id in waiting:
                    until_asleep(native_id)
                action(self.done)
            except BaseException as err:  # the test reports it after the join
                self.error = err

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def join(self) -> list:
        self.thread.join(BOUND + WAIT)
        assert not self.thread.is_alive(), "the second thread is still running"
        if self.error is not None:
            raise self.error
        return self.done


def rmi_with_one_motion(controller: RmiFake) -> tuple[rmi.RmiDriver, rmi.RmiHandle]:
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(controller.address))
    driver.connect()
    motion = driver.send(rmi.FrcWaitTime(LONG))
    assert eventually(lambda: controller.held() == [1])
    return driver, motion


def test_a_safety_thread_polls_and_aborts_while_another_waits_on_the_motion(controller):
    driver, motion = rmi_with_one_motion(controller)

    def safety(done):
        done.append(type(driver.send(rmi.FrcGetStatus()).wait_timeout(BOUND)).__name__)
        done.append(driver.send(rmi.FrcAbort()).wait_timeout(BOUND).error_id)

    other = Beside(safety)
    with pytest.raises(Exception, match="(?i)abort"):
        motion.wait_timeout(WAIT)
    assert other.join() == ["FrcGetStatusResponse", 0]
    commands = [e.packet.get("Command") for e in controller.wire() if e.event == "received"]
    assert commands == [None, "FRC_GetStatus", "FRC_Abort"]
    driver.disconnect()


def test_two_threads_waiting_on_one_handle_both_get_its_outcome(controller):
    driver, motion = rmi_with_one_motion(controller)
    outcomes: list[str] = []

    def wait_too(done):
        try:
            motion.wait_timeout(WAIT + BOUND)
        except Exception as err:
            outcomes.append(str(err))

    second = Beside(wait_too, waiting=[])

    def abort(done):
        done.append(driver.send(rmi.FrcAbort()).wait_timeout(BOUND).error_id)

    third = Beside(abort, waiting=[threading.get_native_id(), second.thread.native_id])
    with pytest.raises(Exception, match="(?i)abort") as err:
        motion.wait_timeout(WAIT)
    assert third.join() == [0]
    second.join()
    assert outcomes == [str(err.value)]
    driver.disconnect()


def test_a_disconnect_from_another_thread_ends_the_wait_as_disconnected(controller):
    driver, motion = rmi_with_one_motion(controller)
    other = Beside(lambda done: done.append(type(driver.disconnect()).__name__))
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        motion.wait_timeout(WAIT)
    assert other.join() == ["RmiHandle"]
    assert not driver.is_connected()


def test_dropping_the_driver_in_another_thread_ends_the_wait_as_disconnected(controller):
    driver, motion = rmi_with_one_motion(controller)
    holder = [driver]
    del driver
    other = Beside(lambda done: holder.clear())  # the last reference goes in the other thread
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        motion.wait_timeout(WAIT)
    other.join()


def test_a_disconnect_from_another_thread_ends_a_full_reset(start_fake):
    fake = start_fake(RmiFake)
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
    driver.connect()
    # No answer to the reset, which waits for one; the disconnect's line is taken, unanswered too.
    fake.data.expect(b'{"Command":"FRC_Reset"}').expect(b'{"Communication":"FRC_Disconnect"}')
    other = Beside(lambda done: done.append(type(driver.disconnect()).__name__))
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        driver.send_full_reset()
    assert other.join() == ["RmiHandle"]
    assert not driver.is_connected()


def test_a_full_reset_does_not_go_on_over_a_connection_made_while_it_waited(start_fake):
    fake = start_fake(RmiFake)
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
    driver.connect()
    # The reset waits for an answer that never comes; meanwhile another thread connects anew. Nothing of the
    # sequence may reach the new connection: its abort would cancel what is queued there.
    fake.data.expect(b'{"Command":"FRC_Reset"}').expect(b'{"Communication":"FRC_Disconnect"}')
    fake.data.expect(b'{"Communication":"FRC_Disconnect"}')

    def reconnect(done):
        driver.disconnect()
        driver.connect()
        done.append("reconnected")

    other = Beside(reconnect)
    with pytest.raises(ConnectionError, match=f"^{DISCONNECTED}$"):
        driver.send_full_reset()
    assert other.join() == ["reconnected"]
    assert driver.is_connected()
    driver.disconnect()


def test_hmi_disconnect_from_another_thread_ends_a_pending_read(start_fake):
    fake = start_fake(HmiFake)
    driver = hmi.HmiDriver(fake.address)
    driver.connect(timeout_secs=BOUND)
    fake.hmi.stay_silent()
    read = driver.read(hmi.Register, 1, 1)
    other = Beside(lambda done: done.append(driver.disconnect()))
    with pytest.raises(Exception, match="^Not connected$"):
        read.wait_timeout(WAIT)
    assert other.join() == [None]


def test_calls_that_meet_a_blocked_connect_wait_their_turn(start_fake):
    fake = start_fake(RmiFake, realistic=True)
    fake.handshake.expect(b'{"Communication":"FRC_Connect"}').sleep(1.0).reply(fake.connect_reply())
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, timeout_secs=WAIT))

    def meddle(done):
        done.append(type(driver.send(rmi.FrcGetStatus()).wait_timeout(BOUND)).__name__)
        try:
            driver.connect()
        except Exception as err:
            done.append(str(err))

    other = Beside(meddle)
    driver.connect()  # the other thread's calls run once it has ended
    assert other.join() == ["FrcGetStatusResponse", "Rmi packet structure error: Driver already started"]
    driver.disconnect()


def test_calls_that_meet_a_failing_connect_get_their_own_error(start_fake):
    fake = start_fake(RmiFake)
    fake.handshake.expect(b'{"Communication":"FRC_Connect"}')  # and no answer
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, timeout_secs=1.0))

    def meddle(done):
        for call in (lambda: driver.send(rmi.FrcGetStatus()), driver.disconnect):
            try:
                call()
            except Exception as err:
                done.append((type(err).__name__, str(err)))

    other = Beside(meddle)
    with pytest.raises(OSError):  # the handshake is never answered
        driver.connect()
    assert other.join() == [("ConnectionError", DISCONNECTED)] * 2
    assert not driver.is_connected()


EXIT_CHILD = r"""
import sys, threading, time
from kelvane._kelvane_core import rmi

driver = rmi.RmiDriver(rmi.RmiDriverConfig(sys.argv[1]))
driver.connect()
queue = rmi.RmiHandleQueue()
queue.push(driver.send(rmi.FrcWaitTime(%(long)r)))
started = []

def call(what):
    event = threading.Event()
    started.append(event)

    def run():
        event.set()
        what()
        print("a call ended", flush=True)

    threading.Thread(target=run, daemon=True).start()

# Two threads wait on one queue; a third meets them with a push and waits its turn.
call(queue.wait_all)
call(queue.wait_all)
call(lambda: queue.push(driver.send(rmi.FrcWaitTime(%(long)r))))
for event in started:
    event.wait()
time.sleep(0.3)
print("exiting", flush=True)
"""


def test_the_interpreter_exits_with_daemon_threads_blocked_in_calls_and_in_turns(controller):
    """Daemon threads ended at exit, in waits and in turn waits, give their borrows back without the
    interpreter lock: the process ends cleanly, whatever they held."""
    child = subprocess.run([sys.executable, "-c", EXIT_CHILD % {"long": LONG}, controller.address],
                           capture_output=True, text=True, timeout=BOUND + WAIT)
    assert (child.returncode, child.stdout, child.stderr) == (0, "exiting\n", "")

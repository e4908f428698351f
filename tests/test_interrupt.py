"""Ctrl-C ends every wait, and while one thread waits the process's other threads run.

Each case runs a child interpreter that waits on something its fake controller never sends, sends it
SIGINT and expects KeyboardInterrupt; where the wait is on a handle, the fake then answers and the same
wait in the same child gives the reply: an interrupted wait leaves its handle as it was. No case times the
interrupt: every wait's own limit lies far beyond the test's patience (or the wait has none), so a wait that
Ctrl-C did not end shows as a child that says nothing, not as an interrupt that came late. The two calls
with a limit of their own show that limit in what they give instead: send_full_reset goes on to FRC_Abort,
fetch_movement_limits raises its time-out. How soon the interrupt comes is a figure of
bench/wait_latency.py.
"""

from __future__ import annotations

import os
import re
import select
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import pytest

from fakes.hmi import HmiFake, resp, split_messages
from fakes.hspo import HspoController, free_port, joint
from fakes.rmi import RmiFake, handshake_port_that_drops, instruction_reply
from fakes.stmo import FakeController, robot_status
from proc_threads import state_of

PATIENCE = 10.0  # how long the test waits for a line of the child before it calls the child stuck

# What every child script starts with: the module, the address it is given, and its way of talking to the test.
CHILD_HEAD = r"""
import sys, threading, time
from kelvane._kelvane_core import JointFormat, JointTemplate, hmi, hspo, rmi, stmo
ADDR = sys.argv[1]

def step(text):
    print(text, flush=True)

def resume():
    return sys.stdin.readline()

def joints(j1):
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [j1, 0, 0, 0, 0, 0])
"""

CHILD = CHILD_HEAD + r"""
def name_of(result):
    if isinstance(result, list):
        result = result[0]
    if result is None or isinstance(result, int):
        return repr(result)
    return type(result).__name__

{setup}
try:
    step("waiting")
    result = {wait}
except KeyboardInterrupt:
    step("interrupted")
else:
    step("returned " + name_of(result))
    sys.exit(3)
resume()
{again}
"""

SETTLE_AGAIN = 'step("settled " + name_of({wait}))'


class Child:
    """A child interpreter running one case's script; its lines are read with a bound."""

    def __init__(self, script: str, argument: str):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", script, argument],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            # A suite started as a background job inherits SIGINT ignored, and an interpreter
            # that starts so never raises KeyboardInterrupt: give the child Ctrl-C as a user has it.
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        )
        self.pending = b""

    def line(self, timeout: float = PATIENCE) -> str:
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError(f"the child said nothing for {timeout} s (stuck in its wait?)")
            chunk = os.read(fd, 4096)
            if not chunk:
                self.proc.wait(timeout=PATIENCE)
                raise AssertionError(f"the child ended early: {self.proc.stderr.read().decode()}")
            self.pending += chunk
        text, self.pending = self.pending.split(b"\n", 1)
        return text.decode()

    def wait_until_asleep(self, bound: float = PATIENCE) -> None:
        """Returns once the child's main thread has slept for a few samples in a row: it is in its
        wait, not still on its way there (a signal then would prove nothing about the wait)."""
        end = time.monotonic() + bound
        asleep = 0
        while asleep < 3:
            if time.monotonic() > end:
                raise AssertionError(f"the child's main thread never settled into its wait within {bound} s")
            asleep = asleep + 1 if state_of(self.proc.pid, self.proc.pid) == "S" else 0
            time.sleep(0.01)

    def resume(self, text: str = "") -> None:
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def finish(self) -> tuple[int, str]:
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode, self.proc.stderr.read().decode()

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


def last_hmi_seq(fake: HmiFake) -> int:
    frames = split_messages(bytearray(fake.received("hmi")[-1]))
    return int.from_bytes(frames[-1][2:4], "little")


# ---- the fakes, each with what the test does to it before the child starts, while the child is set up,
# and before the interrupted wait is tried again


@dataclass
class Case:
    fake: str  # "rmi", "rmi-dropping", "hmi", "stmo", "stmo-silent", "stmo-unready", "stmo-no-limits", "hspo"
    setup: str
    wait: str
    prepare: Callable[[Any], None] = lambda fake: None  # before the child starts
    # After the child says "setup", before it goes on; what it returns is handed to the child.
    on_setup: Callable[[Any], str | None] = lambda fake: None
    answer: Callable[[Any], None] | None = None  # after the interrupt: makes the wait's answer come
    again: str | None = None  # the same wait once more, when the handle can still be settled
    settles_as: str = ""  # what `again` then gives: a class name, or the repr of a plain value
    after: Callable[[Any], None] = lambda fake: None  # checks on the fake at the end
    marks: list = field(default_factory=list)


RMI_CONNECTED = """
d = rmi.RmiDriver(rmi.RmiDriverConfig(ADDR))
d.connect()
h = d.send(rmi.FrcWaitTime(1.0))
q = rmi.RmiHandleQueue()
q.push(h)
"""
WAIT_TIME_LINE = re.compile(rb'\{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":1\.0\}')


def rmi_silent(fake: RmiFake) -> None:
    fake.data.expect(WAIT_TIME_LINE)


def rmi_answer(fake: RmiFake) -> None:
    fake.data.reply(instruction_reply("FRC_WaitTime", 1))


def rmi_case(wait: str, again: str | None = None) -> Case:
    return Case("rmi", RMI_CONNECTED, wait, prepare=rmi_silent, answer=rmi_answer,
                again=SETTLE_AGAIN.format(wait=again or wait), settles_as="FrcWaitTimeResponse")


def only_one_reset_sent(fake: RmiFake) -> None:
    # The sequence stops where it was interrupted: no FRC_Abort follows the unanswered FRC_Reset.
    assert fake.received("data") == [b'{"Command":"FRC_Reset"}\r\n']


HMI_CONNECTED = """
d = hmi.HmiDriver(ADDR)
d.connect(timeout_secs=5.0)
step("setup")
resume()
"""


def hmi_take_next(fake: HmiFake) -> None:
    fake.hmi.expect(lambda frame: True)


def hmi_answer(fake: HmiFake) -> None:
    fake.hmi.reply(resp(last_hmi_seq(fake), b"\x07\x00"))


def hmi_handle_case(wait: str) -> Case:
    return Case("hmi", HMI_CONNECTED + "h = d.read(hmi.Register, 1, 1)\n", wait, on_setup=hmi_take_next,
                answer=hmi_answer, again=SETTLE_AGAIN.format(wait=wait), settles_as="7")


STMO_STARTED = """
d = stmo.StreamMotionDriver(ADDR, 3)
d.connect()
d.start()
"""
# Until the last status the fake sent has reached the driver, a wait for a status may end at once.
STMO_QUIET_LOOP = """
loop = d.control_loop()
loop.__enter__()
step("setup")
last = int(resume())
while loop.wait_for_status(10.0).seq < last:
    pass
d.pull_states()
"""


def stmo_quiet(fake: FakeController) -> str:
    """Stops the fake's statuses and tells the child the last one sent."""
    fake.statuses(False)
    return str(fake.report()["seq"] - 1)


STMO_BATCH = STMO_STARTED + "h = d.command_motion([joints(1)])\n"


def stmo_ready(fake: FakeController) -> None:
    fake.send(robot_status(fake.report()["seq"] + 100, 0x07))


def stmo_handle_case(wait: str) -> Case:
    return Case("stmo-unready", STMO_BATCH, wait, answer=stmo_ready, again=SETTLE_AGAIN.format(wait=wait),
                settles_as="None")


HSPO_RECEIVER = """
hspo.initialize_broker("127.0.0.1:" + ADDR)
rx = hspo.HspoReceiver("127.0.0.9")
"""


def hspo_answer(port: str) -> None:
    with HspoController("127.0.0.9", int(port)) as c:
        c.send(joint(1, 1000))


def hspo_case(wait: str) -> Case:
    return Case("hspo", HSPO_RECEIVER, wait, answer=hspo_answer, again=SETTLE_AGAIN.format(wait=wait),
                settles_as="JointAnglesPacket")


CASES = {
    "RmiHandle.wait": rmi_case("h.wait()"),
    "RmiHandle.wait_timeout": rmi_case("h.wait_timeout(1e6)"),
    "RmiHandleQueue.wait_all": rmi_case("q.wait_all()"),
    "RmiHandleQueue.wait_all_timeout": rmi_case("q.wait_all_timeout(1e6)"),
    # Once settled the handle is no longer "next": the queue gives its reply through wait_all.
    "RmiHandleQueue.wait_next": rmi_case("q.wait_next()", "q.wait_all()"),
    "RmiHandleQueue.wait_next_timeout": rmi_case("q.wait_next_timeout(1e6)", "q.wait_all()"),
    "RmiDriver.send_full_reset": Case(
        "rmi", "d = rmi.RmiDriver(rmi.RmiDriverConfig(ADDR))\nd.connect()\n", "d.send_full_reset()",
        prepare=lambda fake: fake.data.expect(b'{"Command":"FRC_Reset"}'), after=only_one_reset_sent),
    "RmiDriver.connect": Case(
        "rmi", "d = rmi.RmiDriver(rmi.RmiDriverConfig(ADDR, timeout_secs=1000.0))\n", "d.connect()",
        prepare=lambda fake: fake.handshake.expect(b'{"Communication":"FRC_Connect"}'),
        # The handshake script is used up: the fake answers the next connect by itself.
        answer=lambda fake: None, again=SETTLE_AGAIN.format(wait="d.connect()"), settles_as="FrcConnectResponse"),
    "RmiDriver.connect at an address that drops it": Case(
        "rmi-dropping", "d = rmi.RmiDriver(rmi.RmiDriverConfig(ADDR, timeout_secs=1000.0))\n", "d.connect()"),
    "HmiHandle.wait": hmi_handle_case("h.wait()"),
    "HmiHandle.wait_timeout": hmi_handle_case("h.wait_timeout(1e6)"),
    "HmiDriver.connect": Case(
        "hmi", "d = hmi.HmiDriver(ADDR)\n", "d.connect(timeout_secs=1000.0)",
        prepare=lambda fake: fake.hmi.stay_silent(),
        answer=lambda fake: None, again=SETTLE_AGAIN.format(wait="d.connect(timeout_secs=5.0)"), settles_as="None"),
    "HmiDriver.register_asg": Case(
        "hmi", HMI_CONNECTED, "d.register_asg(float, index=1, timeout_secs=1000.0)", on_setup=hmi_take_next,
        answer=hmi_answer, again=SETTLE_AGAIN.format(wait="d.register_asg(float, index=1, timeout_secs=5.0)"),
        settles_as="AsgInterface"),
    "StmoHandle.wait": stmo_handle_case("h.wait()"),
    "StmoHandle.wait_timeout": stmo_handle_case("h.wait_timeout(1000.0)"),
    "StreamMotionDriver.start": Case("stmo-silent", "d = stmo.StreamMotionDriver(ADDR, 3)\nd.connect()\n",
                                     "d.start(1000.0)"),
    "StreamMotionDriver.wait_for_command_position": Case(
        "stmo", "d = stmo.StreamMotionDriver(ADDR, 3)\nd.connect()\n", "d.wait_for_command_position(1000.0)"),
    "StreamMotionDriver.fetch_movement_limits": Case("stmo-no-limits", STMO_STARTED, "d.fetch_movement_limits()"),
    "StmoControlLoop.wait_for_status": Case(
        "stmo", STMO_STARTED + STMO_QUIET_LOOP, "loop.wait_for_status(1000.0)", on_setup=stmo_quiet,
        answer=lambda fake: fake.statuses(True), again=SETTLE_AGAIN.format(wait="loop.wait_for_status(10.0)"),
        settles_as="RobotStatusPacket"),
    "HspoChannel.wait_for": hspo_case("rx.joint.wait_for(1000.0)"),
    "HspoChannel.wait_for without limit": hspo_case("rx.joint.wait_for(1e19)"),
}


def fake_for(kind: str, start_fake) -> tuple[Any, str, Callable[[], None]]:
    """The fake for `kind`, the address (or port) the child gets, and how to end the fake."""
    if kind == "rmi":
        fake = start_fake(RmiFake)
        return fake, fake.address, lambda: None
    if kind == "hmi":
        fake = start_fake(HmiFake)
        return fake, fake.address, lambda: None
    if kind == "rmi-dropping":
        dropping = handshake_port_that_drops(os.getpid() + 71)
        address = dropping.__enter__()
        return address, address, lambda: dropping.__exit__(None, None, None)
    if kind == "hspo":
        port = str(free_port())
        return port, port, lambda: None
    options = {"stmo": {}, "stmo-silent": {"version": None}, "stmo-unready": {"status_bits": 0x06},
               "stmo-no-limits": {"answer_thresholds": False}}[kind]
    fake = FakeController(**options)
    return fake, fake.host, fake.close


def waiting_child(case: Case, fake: Any, script: str, argument: str) -> Child:
    """Starts the case's child and returns once its main thread sleeps in the case's wait."""
    case.prepare(fake)
    child = Child(script, argument)
    try:
        said = child.line()
        if said == "setup":
            child.resume(case.on_setup(fake) or "")
            said = child.line()
        assert said == "waiting"
        child.wait_until_asleep()
    except BaseException:
        child.kill()
        raise
    return child


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_ctrl_c_ends_the_wait(case: Case, start_fake):
    fake, argument, end_fake = fake_for(case.fake, start_fake)
    child = None
    try:
        child = waiting_child(case, fake, CHILD.format(setup=case.setup, wait=case.wait, again=case.again or ""),
                              argument)
        child.proc.send_signal(signal.SIGINT)
        # Said within PATIENCE, far short of the wait's own limit: Ctrl-C ended it.
        assert child.line() == "interrupted"
        if case.again:
            case.answer(fake)
            child.resume()
            said = child.line()
            assert said == "settled " + case.settles_as
        status, errors = child.finish()
        assert status == 0, errors
        case.after(fake)
    finally:
        if child is not None:
            child.kill()
        end_fake()


# ---- a Ctrl-C handler that itself waits on the library, and a second Ctrl-C that cuts that wait short

NESTED_CHILD = r"""
import signal, sys
from kelvane._kelvane_core import hspo, rmi
ADDR = sys.argv[1]

def step(text):
    print(text, flush=True)

{setup}

def on_sigint(sig, frame):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    step("handler waiting")
    try:
        {inner}
    except KeyboardInterrupt:
        step("handled")
        {then}
    else:
        step("the inner wait returned")

signal.signal(signal.SIGINT, on_sigint)
step("waiting")
try:
    result = {outer}
except BaseException as e:
    step("raised " + type(e).__name__)
else:
    step("returned " + type(result).__name__)
"""


NESTED = {
    # fake, what is done to it first, setup, the interrupted wait, the handler's wait, the answer to the
    # interrupted wait, what that wait then gives
    "hspo": ("hspo", lambda port: None, HSPO_RECEIVER, "rx.joint.wait_for(30.0)", "rx.tcp.wait_for(30.0)",
             hspo_answer, "JointAnglesPacket"),
    "rmi": ("rmi", rmi_silent, RMI_CONNECTED, "h.wait_timeout(30.0)", "h.wait_timeout(30.0)", rmi_answer,
            "FrcWaitTimeResponse"),
}
HANDLER_ENDS = {"returns": "pass", "raises": "raise ValueError('from the handler')"}


@pytest.mark.parametrize("ends", HANDLER_ENDS, ids=[f"handler {e}" for e in HANDLER_ENDS])
@pytest.mark.parametrize("kind", NESTED)
def test_a_handler_that_waits_on_the_library_leaves_the_interrupted_call_its_own(kind, ends, start_fake):
    """The handler's own wait, cut short by a second Ctrl-C, is the handler's business: when the handler
    returns the first call goes on waiting and gives its own reply; when it raises, that exception."""
    fake_kind, prepare, setup, outer, inner, answer, settles_as = NESTED[kind]
    fake, argument, end_fake = fake_for(fake_kind, start_fake)
    child = None
    try:
        prepare(fake)
        script = NESTED_CHILD.format(setup=setup, outer=outer, inner=inner, then=HANDLER_ENDS[ends])
        child = Child(script, argument)
        assert child.line() == "waiting"
        child.wait_until_asleep()
        child.proc.send_signal(signal.SIGINT)
        assert child.line() == "handler waiting"
        child.wait_until_asleep()
        child.proc.send_signal(signal.SIGINT)
        assert child.line() == "handled"
        if ends == "returns":
            answer(fake)
            assert child.line() == "returned " + settles_as
        else:
            assert child.line() == "raised ValueError"
        status, errors = child.finish()
        assert status == 0, errors
    finally:
        if child is not None:
            child.kill()
        end_fake()


# ---- other threads run while one waits

COUNTING_CHILD = CHILD_HEAD + r"""
count = 0

def counter():
    global count
    while True:
        count += 1

threading.Thread(target=counter, daemon=True).start()
{setup}
c0, t0 = count, time.monotonic()
time.sleep(0.3)
free = (count - c0) / (time.monotonic() - t0)
step("waiting")
c0, t0 = count, time.monotonic()
try:
    result = {wait}
except KeyboardInterrupt:
    during = (count - c0) / (time.monotonic() - t0)
    step("counted %r %r" % (free, during))
else:
    step("returned")
    sys.exit(3)
"""


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_other_threads_run_while_one_waits(case: Case, start_fake):
    """A thread counting in a loop keeps at least a quarter of the rate it had while the main thread
    slept in time.sleep, for as long as the main thread is blocked in the call."""
    fake, argument, end_fake = fake_for(case.fake, start_fake)
    child = None
    try:
        child = waiting_child(case, fake, COUNTING_CHILD.format(setup=case.setup, wait=case.wait), argument)
        time.sleep(0.5)
        child.proc.send_signal(signal.SIGINT)
        said = child.line()
        assert said.startswith("counted "), said
        free, during = map(float, said.split()[1:])
        assert during >= free / 4, f"the counting thread ran at {during:.0f}/s while blocked, {free:.0f}/s free"
    finally:
        if child is not None:
            child.kill()
        end_fake()

"""A Stream Motion control loop written as a user writes it (wait for the status, compute, send)
against the fake controller, which sends its statuses on its own clock whatever the loop does.
Each set-point carries its index in J1 and the number of the status it was computed from in J2,
so the fake's record shows how far behind the loop ran."""

import threading
import time

import pytest

from kelvane._kelvane_core import JointFormat, JointTemplate, stmo
from tests.fakes.stmo import START_JOINTS, FakeController
from test_stmo_driver import COPY_CASES, FAR_COPY_CASES, FAR_COPY_CYCLES

CYCLES = 50
WAIT = 5.0  # seconds; a wait_for_status that long means the stream is gone, not late


def setpoint(index, status):
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX,
                                                    [float(index), float(status.seq), 0, 0, 0, 0])


def run_loop(driver, period, late=(), cycles=CYCLES):
    """The loop: `cycles` set-points, the last flagged last, sleeping 1.5 cycles before the set-points
    in `late`; stopped right after its last wait, as a script ends. Gives by when each set-point was
    in the driver (time.monotonic as send_command returned), and every status the loop was handed
    with the time it came back with it: (seq, time.monotonic)."""
    handed, statuses = [], []

    def wait():
        status = loop.wait_for_status(WAIT)
        statuses.append((status.seq, time.monotonic()))
        return status

    with driver.control_loop() as loop:
        status = wait()
        for i in range(1, cycles + 1):
            if i in late:
                time.sleep(1.5 * period)
            command = setpoint(i, status)
            command.set_last_command(i == cycles)
            loop.send_command(command)
            handed.append(time.monotonic())
            status = wait()
        driver.stop()
    return handed, statuses


def setpoints(fake):
    """The set-points the fake received, once it has read the one flagged last (if it came)."""
    try:
        got = fake.wait_for(lambda r: any(x.get("last") for x in r), timeout=1.0)
    except AssertionError:
        got = fake.received()
    return [r for r in got if r["type"] in (1, 5)]


def lag(source, answered, unready=()):
    """Statuses from `source` to `answered`, those in `unready` (which take no set-point) passed over."""
    return answered - source - sum(1 for seq in unready if source < seq < answered)


def ahead(source, n, unready=()):
    """The n-th status after `source` that can take a set-point."""
    seq = source
    while n:
        seq += 1
        n -= seq not in unready
    return seq


def out_of_step(source, answered, at, sent_at, most, unready=()):
    """Whether a set-point computed from status `source`, in the driver by `at`, answered status
    `answered` out of step: before its source, or more than `most` statuses after it and not
    excused by a sender descheduled on a busy machine (`sent_at` has when each status's send began).
    One that may have reached the driver only after the status `most` + 1 on cannot do better: it
    must then answer no later than the status after the newest sent before it was handed over."""
    if 0 <= lag(source, answered, unready) <= most:
        return False
    beyond = ahead(source, most + 1, unready)
    late = beyond in sent_at and sent_at[beyond] < at
    return not late or lag(max(seq for seq, t in sent_at.items() if t < at), answered, unready) > 1


def assert_in_step(motions, handed, sent_at, may_miss=(), unready=()):
    """Every set-point on the wire once, in order, the last flag on the last; each answers the status
    it was computed from or the next one, and no two answer one status. Only the set-points whose
    indices are in `may_miss` may be missing. The statuses in `unready` take no set-point: they are
    passed over, not counted, in a set-point's lag.

    A set-point that may have reached the driver only after the status two on (the test descheduled
    on a busy machine: `sent_at` has when each status's send began) cannot do that: it must then
    answer no later than the status after the newest sent before it was handed over. (It may answer
    an earlier one: the first of those the driver had not read yet when it came, in a burst.)"""
    cycles = len(handed)
    indices = [int(m["position"][0]) for m in motions]
    assert indices == [i for i in range(1, cycles + 1) if i not in may_miss or i in indices]
    assert [m["last"] for m in motions] == [0] * (len(motions) - 1) + [1]
    assert indices[-1] == cycles
    wrong = []
    for m in motions:
        i = int(m["position"][0])
        source = int(m["position"][1])
        if out_of_step(source, m["seq"], handed[i - 1], sent_at, 1, unready):
            wrong.append((i, lag(source, m["seq"], unready)))
    assert wrong == [], "set-point index, lag"
    seqs = [m["seq"] for m in motions]
    assert seqs == sorted(set(seqs)), "each answers its own status, in order"


def loop_against(fake: FakeController, period: float, late=(), cycles=CYCLES, statuses=None, sends=None):
    """Runs the loop through one session against `fake`, then ends the fake; gives what assert_in_step
    takes: the set-points on the wire, what the loop handed over, and when each status's send began.
    The statuses the loop was handed are appended to `statuses`, and the fake's status_sends() put
    into `sends`, when given."""
    try:
        d = stmo.StreamMotionDriver(fake.host, 10)
        d.connect()
        d.start()
        handed, seen = run_loop(d, period, late, cycles)
        d.disconnect()
        if statuses is not None:
            statuses += seen
        status_sends = fake.status_sends()
        if sends is not None:
            sends.update(status_sends)
        return setpoints(fake), handed, {seq: begun for seq, (begun, _) in status_sends.items()}
    finally:
        fake.close()

# Late once, and late several times: each late cycle used to leave the loop one status further
# behind for good, and the set-point flagged last still queued when stop() dropped it.
@pytest.mark.parametrize("late", [(10,), (10, 20, 30)], ids=["late once", "late three times"])
@pytest.mark.parametrize("period", [0.008, 0.004], ids=["8 ms", "4 ms"])
def test_a_late_loop_stays_in_step_and_its_last_set_point_goes_out(period, late):
    assert_in_step(*loop_against(FakeController(period=period), period, late))


# The controller holds its statuses back for 100 ms and then sends them together: the loop, woken
# for each, used to answer several of them, each answer queued for a later status.
@pytest.mark.parametrize("period", [0.008, 0.004], ids=["8 ms", "4 ms"])
def test_a_burst_of_statuses_leaves_the_loop_in_step(period):
    assert_in_step(*loop_against(FakeController(period=period, hold_backs=[[15, 0.1]]), period))


# The controller takes no commands for a while (ready-for-commands clear) and then takes them again.
# The loop, handed those statuses all the same, used to queue a set-point for each: afterwards every
# set-point went out as many statuses late, and the one flagged last never went out. Set-points that
# could only have answered a status not ready for them may be missing; all others are in step.
UNREADY_AFTER, UNREADY_FOR = 40, 8


@pytest.mark.parametrize("period", [0.008, 0.004], ids=["8 ms", "4 ms"])
def test_a_pause_of_the_controller_leaves_the_loop_in_step(period):
    statuses = []
    fake = FakeController(period=period, unready_after=UNREADY_AFTER, ready_again_after=UNREADY_FOR)
    motions, handed, sent_at = loop_against(fake, period, cycles=100, statuses=statuses)
    first = min(sent_at)
    ready_again = first + UNREADY_AFTER + UNREADY_FOR
    pause = range(first + UNREADY_AFTER, ready_again)
    # Set-point i is computed from the i-th status handed; its answer would be that status or the next.
    # While the controller takes none, the loop's newest set-point replaces the one waiting. So one may be
    # missing if computed from the status before the pause or from any of the pause but its last, or from
    # an earlier status but in the driver only once the pause had begun (the test descheduled).
    unanswerable = range(pause[0] - 1, pause[-1])
    may_miss = {i for i, (seq, _) in enumerate(statuses[:len(handed)], 1)
                if seq in unanswerable or (seq < pause[0] and handed[i - 1] > sent_at[pause[0]])}
    assert may_miss, "the loop was handed the statuses of the pause"
    # A set-point that finds statuses not ready in its way answers the first ready one after them.
    assert_in_step(motions, handed, sent_at, may_miss, unready=pause)
    answered = {m["seq"] for m in motions}
    # The set-point computed from the newest status before it answers it, unless it reached the
    # driver only once the status after it was on its way (the test descheduled): then it is late.
    before = max(i for i, (seq, _) in enumerate(statuses[:len(handed)], 1) if seq < ready_again)
    on_time = handed[before - 1] < sent_at[ready_again + 1]
    assert ready_again in answered or not on_time, "the first status ready again is answered"


def test_a_new_session_starts_from_where_the_robot_is():
    fake = FakeController()
    try:
        d = stmo.StreamMotionDriver(fake.host, 10)
        d.connect()
        d.start()
        with d.control_loop() as loop:
            status = loop.wait_for_status(WAIT)
            for _ in range(3):
                loop.send_command(stmo.MotionCommandPacket.try_from_joints(
                    JointFormat.FanucDeg, JointTemplate.SIX, [2.0, 0, 0, 0, 0, 0]))
                status = loop.wait_for_status(WAIT)
            # Statuses of this session arrive after the loop's last wait; stop() stores them.
            seq = status.seq
            while not (pulled := [s.seq for s in d.pull_states() if s.seq > seq]):
                time.sleep(0.005)
            # The controller has sent one more since the newest pulled: it is on its way to the driver,
            # not yet pulled, whatever the I/O thread had taken in by now.
            end = time.monotonic() + WAIT
            while fake.report()["seq"] <= max(pulled) + 1:
                assert time.monotonic() < end, "the controller sent no more statuses"
                time.sleep(0.005)
            d.stop()
        fake.move([50.0] + START_JOINTS[1:])  # moved by hand between the sessions
        d.start()
        with d.control_loop() as loop:
            first = loop.wait_for_status(WAIT)
        before = d.pull_states()
        d.disconnect()
    finally:
        fake.close()
    assert first.joints_raw()[0] == 50.0
    # The old session's statuses are still there to pull.
    assert any(s.joints_raw()[0] == 2.0 for s in before)


def test_an_old_session_status_after_a_start_draws_no_set_point():
    fake = FakeController(late_old_status=True)
    try:
        d = stmo.StreamMotionDriver(fake.host, 10)
        d.connect()
        d.start()
        d.command_motion([stmo.MotionCommandPacket.try_from_joints(
            JointFormat.FanucDeg, JointTemplate.SIX, [2.0, 0, 0, 0, 0, 0])]).wait_timeout(WAIT)
        d.stop()
        # The next trajectory, queued between stop() and start(): a status of the old session
        # reaches the driver after the start went out, before the controller's version reply.
        new = d.command_motion([stmo.MotionCommandPacket.try_from_joints(
            JointFormat.FanucDeg, JointTemplate.SIX, [j1, 0, 0, 0, 0, 0]) for j1 in (60.0, 61.0, 62.0)])
        d.start()
        new.wait_timeout(WAIT)
        stale = d.stats().stale_statuses
        d.disconnect()
        got = fake.wait_for(lambda r: any(x.get("j1") == 62.0 for x in r))
    finally:
        fake.close()
    second_start = [i for i, r in enumerate(got) if r["type"] == 0][1]
    motions = [r for r in got[second_start:] if r["type"] in (1, 5)]
    # The new session numbers from 1: its first three statuses draw the trajectory.
    assert [(m["seq"], m["j1"]) for m in motions[:3]] == [(1, 60.0), (2, 61.0), (3, 62.0)]
    assert stale == 0


# The network repeats two statuses, each a millisecond after the original, once the loop has taken
# it. Handed to the loop again, a repeat drew a set-point that no status would take: from then on
# every set-point went out statuses late, and the one flagged last never left.
def test_a_repeated_status_is_never_handed_twice_and_the_loop_stays_in_step():
    handed_statuses = []
    result = loop_against(FakeController(period=0.008, repeats=[[100, 0.001], [200, 0.001]]), 0.008,
                          cycles=300, statuses=handed_statuses)
    seqs = [seq for seq, _ in handed_statuses]
    assert seqs == sorted(set(seqs)), "a status handed twice, or an older one after a newer"
    assert_in_step(*result)


STALLS = 12
BURST_SPACING = 20e-6  # seconds between the held-back statuses as they go out, as a wire paces them
STALL_GAP = 0.05  # a status this long after the one before ends a stall
# The part of a burst that is surely in the host when the loop is woken: statuses sent close together
# (no pause the host could take for the burst's end) and soon after the burst's first.
BUNCH_GAP = 300e-6
BUNCH_SPAN = 1e-3


def bursts(sends):
    """Each burst that ended a stall, as the numbers of its first status and of the newest status of
    its bunch. A send is known only to lie between its start and its end: the fake may be
    descheduled on either side of it, so a bunch is judged by the widest gaps that fit."""
    order = sorted(sends.items())
    found = []
    for k in range(1, len(order)):
        if order[k][1][0] - order[k - 1][1][1] < STALL_GAP:
            continue
        first, (first_begun, _) = order[k]
        newest = first
        for (seq, (_, ended)), (_, (begun, _)) in zip(order[k + 1:], order[k:]):
            if ended - begun >= BUNCH_GAP or ended - first_begun >= BUNCH_SPAN:
                break
            newest = seq
        found.append((first, newest))
    return found


# A controller stalls for 100 ms and then sends the 25 statuses it held back 20 µs apart. The loop
# used to be handed a status from the middle of the burst (the thread stopped gathering it after a
# count of rounds) and computed its set-point from a status long passed. Twelve stalls a run, and
# several runs: each must hand the burst's newest.
@pytest.mark.parametrize("run", range(5))
def test_after_a_stall_the_loop_is_handed_the_newest_status_of_the_burst(run):
    period = 0.004
    handed_statuses, sends = [], {}
    fake = FakeController(period=period, hold_backs=[[20 * n, 0.1] for n in range(1, STALLS + 1)],
                          burst_spacing=BURST_SPACING)
    motions, handed, sent_at = loop_against(fake, period, cycles=300, statuses=handed_statuses, sends=sends)
    found = bursts(sends)
    assert len(found) >= STALLS
    behind = []
    for first, newest in found:
        taken = next(seq for seq, _ in handed_statuses if seq >= first)
        if taken < newest:
            behind.append((first, newest, taken))
    assert behind == [], "burst (first, newest of its bunch) and the status the loop was handed"
    seqs = [seq for seq, _ in handed_statuses]
    assert seqs == sorted(set(seqs))
    assert_in_step(motions, handed, sent_at)


# Late copies, as a network hands on what it held back (the cases of the driver's own test). The
# fourth in a row used to be taken for a restart of the numbering: answered with the set-point the
# loop had computed from the newest status, and handed to the loop after that newest one. Copies from
# further back than the driver remembered did so too.
@pytest.mark.parametrize("after, count, back, spacing", COPY_CASES)
@pytest.mark.parametrize("period", [0.008, 0.004], ids=["8 ms", "4 ms"])
def test_late_copies_of_earlier_statuses_are_never_answered_or_handed(period, after, count, back, spacing):
    handed_statuses = []
    spacing = period / 5 if spacing is None else spacing
    fake = FakeController(period=period, late_copies=[[n, count, spacing, back] for n in after])
    motions, handed, sent_at = loop_against(fake, period, cycles=200, statuses=handed_statuses)
    seqs = [seq for seq, _ in handed_statuses]
    assert seqs == sorted(set(seqs)), "a status handed twice, or an older one after a newer"
    answered = [m["seq"] for m in motions]
    assert sorted(answered) == sorted(set(answered)), "a status answered twice"
    assert_in_step(motions, handed, sent_at)


# Copies from further back than the driver remembers (the driver's own cases), at 4 ms: each used to
# push out of its memory the oldest status it had taken, and the copies of those that came next were
# answered and handed to the loop going back, about 4 s old.
@pytest.mark.parametrize("copies", FAR_COPY_CASES)
def test_copies_from_beyond_the_memory_are_never_answered_or_handed(copies):
    period = 0.004
    handed_statuses = []
    fake = FakeController(period=period, late_copies=copies)
    motions, handed, sent_at = loop_against(fake, period, cycles=FAR_COPY_CYCLES, statuses=handed_statuses)
    seqs = [seq for seq, _ in handed_statuses]
    assert seqs == sorted(set(seqs)), "a status handed twice, or an older one after a newer"
    answered = [m["seq"] for m in motions]
    assert sorted(answered) == sorted(set(answered)), "a status answered twice"
    assert_in_step(motions, handed, sent_at)


def marked(index, seq, k=1, n=1):
    """Set-point `index`, the k-th of n the loop computed from status `seq`."""
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX,
                                                    [float(index), float(seq), float(k), float(n), 0, 0])


def session(fake, body):
    """Connects to `fake`, starts, runs `body(loop)` inside a control loop, stops and disconnects;
    gives every set-point the fake received and when each status's send began."""
    try:
        d = stmo.StreamMotionDriver(fake.host, 10)
        d.connect()
        d.start()
        with d.control_loop() as loop:
            body(loop)
            d.stop()
        d.disconnect()
        sent_at = {seq: begun for seq, (begun, _) in fake.status_sends().items()}
        return [r for r in fake.received() if r["type"] in (1, 5)], sent_at
    finally:
        fake.close()


# A loop that sends two, then three, set-points for each status it is handed: a set-point, then
# corrections of it. Each status is answered with the newest computed from the status before it. The
# first of each pair used to go out and the correction never; with three, the queue grew by one
# set-point a cycle, each going out from a status further back.
def test_of_several_set_points_for_one_status_the_newest_goes_out_and_the_lag_stays():
    period = 0.008
    handed = {}  # set-point index: when it was in the driver

    def body(loop):
        status = loop.wait_for_status(WAIT)
        index = 0
        for n in [2] * CYCLES + [3] * CYCLES + [1]:
            for k in range(1, n + 1):
                index += 1
                command = marked(index, status.seq, k, n)
                command.set_last_command(n == 1)
                loop.send_command(command)
                handed[index] = time.monotonic()
            status = loop.wait_for_status(WAIT)
        # The last set-point goes out in answer to a status: it is on the wire once one more came
        # after the status it may have had to wait behind.
        loop.wait_for_status(WAIT)

    motions, sent_at = session(FakeController(period=period), body)
    seqs = [m["seq"] for m in motions]
    assert seqs == sorted(set(seqs)), "each answers its own status, in order"
    assert [m["last"] for m in motions] == [0] * (len(motions) - 1) + [1]
    assert int(motions[-1]["position"][0]) == max(handed)
    # One that was not its status's newest went out only when the status it answered was on its way
    # before the next of its status was in the driver (the loop descheduled between the two).
    overtaken = [(int(m["position"][0]), m["seq"]) for m in motions
                 if m["position"][2] < m["position"][3]
                 and not sent_at.get(m["seq"], float("inf")) < handed[int(m["position"][0]) + 1]]
    assert overtaken == [], "set-point index and the status it answered, though a newer one for it was in"
    # The lag stays: each went out computed from the newest status handed before it or the one
    # before (a loop late once may have had the status before the newest answered by an earlier
    # set-point of its status, and then sends from the newest only once another came).
    behind = [(int(m["position"][0]), lag(int(m["position"][1]), m["seq"])) for m in motions
              if out_of_step(int(m["position"][1]), m["seq"], handed[int(m["position"][0])], sent_at, 2)]
    assert behind == [], "set-point index, lag"


# A second thread sends set-points at 2 kHz, each computed from the newest status the waiting thread
# was handed, beside the waiting thread at 4 ms (a planner thread and a loop, say). The set-points
# that go out were computed from the newest status handed before them, or the one before: they used
# to queue up behind each other and go out computed from statuses 200 cycles old.
def test_a_thread_sending_faster_than_the_cycle_sends_from_the_newest_status():
    period = 0.004
    handed = {}  # set-point index: when it was in the driver

    def body(loop):
        newest = [loop.wait_for_status(WAIT).seq]
        done = threading.Event()
        failed = []

        def send():
            try:
                index = 0
                while not done.is_set():
                    index += 1
                    loop.send_command(marked(index, newest[0]))
                    handed[index] = time.monotonic()
                    time.sleep(0.0005)
            except Exception as e:  # noqa: BLE001 - reported below, in the test's own thread
                failed.append(e)

        sender = threading.Thread(target=send)
        sender.start()
        try:
            for _ in range(2 * CYCLES):
                newest[0] = loop.wait_for_status(WAIT).seq
        finally:
            done.set()
            sender.join()
        assert failed == []

    motions, sent_at = session(FakeController(period=period), body)
    assert motions, "no set-point went out"
    seqs = [m["seq"] for m in motions]
    assert seqs == sorted(set(seqs)), "each answers its own status, in order"
    # Computed from the status before the one it answers, or the one before that (the newest handed
    # to the waiting thread, which the sender may not have seen yet).
    behind = [(int(m["position"][0]), lag(int(m["position"][1]), m["seq"])) for m in motions
              if out_of_step(int(m["position"][1]), m["seq"], handed[int(m["position"][0])], sent_at, 2)]
    assert behind == [], "set-point index, lag"

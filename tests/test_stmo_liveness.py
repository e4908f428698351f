"""Stream Motion calls that must end when the controller stops talking, and a driver that nobody
polls keeping a fixed amount of memory.

A call that never returned would hang the test process with it: each such call runs in a child
interpreter with a deadline, and reports how it ended. None of these calls has a time-out of its own: one
that missed the silence would run into the child's deadline, and one that ended for another reason (the
connection gone, an interrupt) ends with another error."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from kelvane._kelvane_core import stmo
from tests.fakes.stmo import FakeController

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHILD_DEADLINE = 30.0  # a hung call shows as a child killed at this bound

CHILD_PRELUDE = """
import json, socket, sys, time
from kelvane._kelvane_core import JointFormat, JointTemplate, stmo

host = sys.argv[1]
ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ctl.settimeout(10)

def fake(**cmd):
    ctl.sendto(json.dumps(cmd).encode(), (host, 60016))
    ctl.recvfrom(1 << 20)

def joints(j1):
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [j1, 0, 0, 0, 0, 0])

d = stmo.StreamMotionDriver(host, 10)
d.connect()
d.start()
"""

CHILD_REPORT = """
try:
    result = call()
    outcome = {"error": None, "result": repr(result)}
except BaseException as e:
    outcome = {"error": type(e).__name__, "text": str(e)}
outcome.update(after())
print(json.dumps(outcome), flush=True)
d.disconnect()
"""


def run_child(host: str, body: str, report: str = CHILD_REPORT, asan_options: str = "") -> dict:
    """Runs `body` (which defines `call` and `after` for the default `report`) in a child
    interpreter against the fake; the child's last line of output is the JSON result.
    `asan_options` are added to the child's own when it runs under AddressSanitizer."""
    code = CHILD_PRELUDE + body + report
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if asan_options:
        # Later options win, so these override the same ones already in the environment.
        env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"), asan_options) if o)
    try:
        out = subprocess.run([sys.executable, "-c", code, host], capture_output=True, text=True, cwd=ROOT, env=env,
                             timeout=CHILD_DEADLINE)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the call did not end within {CHILD_DEADLINE} s")
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


NOT_FULFILLED = "StreamMotionError: Response has not been fulfilled yet"

# Each case: fake options, the child's set-up and call, and how the call must end.
WAIT_CASES = [
    pytest.param(
        {"status_bits": 0x06},  # never ready: the batch cannot go out
        """
h = d.command_motion([joints(1)])
fake(op="statuses", on=False)
call = h.wait
after = lambda: {"set": h.is_set()}
""",
        "Exception", NOT_FULFILLED, id="statuses stop while the batch waits"),
    pytest.param(
        {"status_bits": 0x06},
        """
fake(op="statuses", on=False)
time.sleep(1.5)
h = d.command_motion([joints(1)])
call = h.wait
after = lambda: {"set": h.is_set()}
""",
        "Exception", NOT_FULFILLED, id="controller already silent"),
    pytest.param(
        {"status_bits": 0x07},
        """
h = d.command_motion([joints(1), joints(2)])
call = h.wait
after = lambda: {"set": h.is_set()}
""",
        None, None, id="statuses flow and the batch goes out"),
]


@pytest.mark.parametrize("options, body, error, text", WAIT_CASES)
def test_waiting_on_a_batch_ends_once_the_controller_falls_silent(options, body, error, text):
    fake = FakeController(**options)
    try:
        got = run_child(fake.host, body)
    finally:
        fake.close()
    assert got["error"] == error
    if error is None:
        assert got["set"] is True
    else:
        assert got["text"] == text
        assert got["set"] is False


FETCH_CASES = [
    pytest.param(True, id="statuses flow, thresholds unanswered"),
    pytest.param(False, id="controller silent"),
]


@pytest.mark.parametrize("statuses", FETCH_CASES)
def test_fetching_limits_ends_when_no_threshold_answer_comes(statuses):
    fake = FakeController(answer_thresholds=False)
    body = f"""
if not {statuses}:
    fake(op="statuses", on=False)
call = d.fetch_movement_limits

def after():
    # Nothing was cached: once the controller answers, a new fetch asks it again.
    fake(op="thresholds", on=True)
    fake(op="statuses", on=True)
    limits = d.fetch_movement_limits()
    return {{"vmax": limits.vmax, "joints": len(limits.joints)}}
"""
    try:
        got = run_child(fake.host, body)
    finally:
        fake.close()
    assert (got["error"], got["text"]) == ("TimeoutError", "Timeout")
    assert (got["vmax"], got["joints"]) == (4000, 6)


def test_fetch_movement_limits_docstring_is_unchanged():
    assert stmo.StreamMotionDriver.fetch_movement_limits.__text_signature__ == "($self, extra_axis=0)"


# Runs in a child so that, under AddressSanitizer, its quarantine of freed memory can be switched
# off: it holds up to 256 MiB of freed blocks resident, which would hide the driver's own figure.
MEMORY_BODY = """
import os

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

fake(op="blast", count=20_000)  # warm-up: allocator arenas and the queues reach their steady size
time.sleep(0.5)
before = rss_bytes()
fake(op="blast", count=200_000)
time.sleep(1.0)  # the driver's thread takes in what is still in its socket
grown = rss_bytes() - before
states = d.pull_states()
print(json.dumps({"grown": grown, "states": len(states), "last_seq": states[-1].seq}), flush=True)
d.disconnect()
"""


def test_unattended_driver_keeps_a_fixed_amount_of_memory():
    # Every status held for the driver costs well over 100 bytes: 200,000 of them kept would
    # add tens of MiB, the bound below is a small fraction of that.
    fake = FakeController(period=0.5)
    try:
        got = run_child(fake.host, MEMORY_BODY, report="", asan_options="quarantine_size_mb=0")
    finally:
        fake.close()
    assert got["states"] == 50
    assert got["last_seq"] > 200_000  # the blast reached the driver
    assert got["grown"] < 8 * 1024 * 1024, f"resident memory grew by {got['grown']} bytes"

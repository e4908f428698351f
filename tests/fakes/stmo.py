"""A fake Stream Motion controller: a child process speaking the UDP protocol on port 60015.

The layouts are written out here by hand, big-endian, from the protocol's tables. The fake
answers a start packet and a version number request with a version response, then sends one
robot status every `period` seconds on its own clock (status byte `status_bits`, time stamp that
clock's milliseconds), whatever the client does; it answers threshold table and command position requests, and records every datagram
it receives. Its robot follows: a status reports the joints of the last joint set-point received
(`START_JOINTS` before the first). It can hold its statuses back and then send them together
(`hold_back_after`, `hold_backs`), at wire speed or a given spacing (`burst_spacing`), repeat
chosen statuses a while after they went out (`repeats`), as a network that duplicates a datagram
does, send late copies of the statuses before a chosen one, or of ones further back, one at a time
(`late_copies`), and deliver a status of the previous session after a start (`late_old_status`).
The test drives it over a control socket (UDP, port 60016 of the same address) with short JSON
commands, never touching the driver's sockets, so the driver's blocking calls cannot wedge it.

Run from tests/, as the other fakes are, for a controller that serves until killed:

    python3 -m fakes.stmo --address 127.0.0.4 [--options '{"version": 2, "period": 0.008, ...}']
"""

from __future__ import annotations

import argparse
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time
from typing import Any

from .harness import CONTROL_TIMEOUT, FakeError, _is_loopback, loopback_addresses

STMO_PORT = 60015
CONTROL_PORT = 60016
# Where the robot stands until its first set-point: J5 down, as a robot at rest often is.
START_JOINTS = [0.0, 0.0, 0.0, 0.0, -90.0, 0.0, 0.0, 0.0, 0.0]
HOLD_BACK = 0.03  # seconds for which the `hold_back_after` option holds statuses back
MOTIONS_PAGE = 500  # motion commands per `motions` reply: each reply is one datagram
RECEIVED_PAGE = 150  # datagrams described per `report` reply
STATUS_TIMES_PAGE = 500  # status send times per `status_times` reply
STATUS_TIMES = 2000  # statuses whose sending time the fake keeps
KEPT_STATUSES = 2048  # statuses the fake keeps to send again as copies


def version_response(version: int) -> bytes:
    return struct.pack(">II", 6, version)


def robot_status(seq: int, bits: int, joints: list[float] | None = None, time_stamp: int | None = None) -> bytes:
    """A status; without a time stamp it gets one made from its number (seq * 8)."""
    joints = joints or [float(seq % 90)] + [0.0] * 8
    stamp = seq * 8 if time_stamp is None else time_stamp
    body = struct.pack(">IBBHHHI", seq, bits, 0, 0, 0, 0, stamp % 2**32)
    body += struct.pack(">9f", *([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 0.0]))
    body += struct.pack(">9f", *joints)
    body += struct.pack(">9f", *([0.5] * 9))
    return struct.pack(">II", 0, 3) + body


def threshold_response(axis: int, limit_type: int, vmax: int) -> bytes:
    tables = [float(axis * 100 + limit_type * 10 + i) for i in range(20)]
    return (struct.pack(">IIIIII", 3, 3, axis, limit_type, vmax, 8) + struct.pack(">20f", *tables)
            + struct.pack(">20f", *[v + 1 for v in tables]))


def command_position_response(stamp: int) -> bytes:
    return struct.pack(">III", 4, 3, stamp) + struct.pack(">18f", *[float(i) for i in range(18)])


def describe(data: bytes) -> dict[str, Any]:
    """What a received datagram says: its type and header version, and for a motion command
    its sequence number, last-command flag and first position value."""
    if len(data) < 8:
        return {"type": None, "len": len(data)}
    kind, version = struct.unpack_from(">II", data)
    out: dict[str, Any] = {"type": kind, "version": version, "len": len(data)}
    if kind in (1, 5) and len(data) >= 28:
        seq, last = struct.unpack_from(">IB", data, 8)
        out.update(seq=seq, last=last, joint_format=data[18])
        if kind == 1 and len(data) >= 64:
            out["j1"] = struct.unpack_from(">f", data, 28)[0]
            out["position"] = list(struct.unpack_from(">9f", data, 28))
        if kind == 5 and len(data) >= 104:
            out["j1"] = struct.unpack_from(">d", data, 32)[0]
            out["position"] = list(struct.unpack_from(">9d", data, 32))
    if kind == 3 and len(data) >= 16:
        out["axis"], out["limit_type"] = struct.unpack_from(">II", data, 8)
    return out


class Controller:
    def __init__(self, host: str, version: int | None, period: float, status_bits: int, answer_thresholds: bool,
                 hold_back_after: int | None = None, unready_after: int | None = None,
                 hold_backs: list[list[float]] | None = None, late_old_status: bool = False,
                 burst_spacing: float = 0.0, repeats: list[list[float]] | None = None,
                 ready_again_after: int | None = None, late_copies: list[list[float]] | None = None):
        self.version = version
        self.period = period
        self.status_bits = status_bits
        self.answer_thresholds = answer_thresholds
        # After the given numbers of motion commands, statuses are held back for the given seconds
        # and then sent together: a network or controller hiccup that bunches the cycles' statuses.
        # `hold_back_after` is one such hiccup of HOLD_BACK seconds.
        self.hold_backs = {int(after): float(secs) for after, secs in hold_backs or []}
        if hold_back_after is not None:
            self.hold_backs[hold_back_after] = HOLD_BACK
        self.motions = 0
        self.held_until: float | None = None
        self.held: list[bytes] = []
        # Seconds between the held-back statuses when they go out together; 0 sends them back to back.
        self.burst_spacing = burst_spacing
        # The n-th status of a session (0 the first) is sent once more, so many seconds after it went out.
        self.repeats = {int(n): float(delay) for n, delay in repeats or []}
        self.to_repeat: dict[int, float] = {}  # status number: delay, until it goes out
        self.repeat_due: list[tuple[float, bytes]] = []  # when, what
        # After the n-th status of a session goes out, copies of `count` statuses from `back` before it
        # on (the `count` right before it when no `back` is given) follow, oldest first, one every
        # `spacing` seconds from `spacing` after it: a network handing on late what it held back, the
        # same datagrams again.
        self.late_copies = {int(c[0]): (int(c[1]), float(c[2]), int(c[3]) if len(c) > 3 else int(c[1]))
                            for c in late_copies or []}
        self.recent_statuses: dict[int, bytes] = {}  # the newest statuses sent, by number
        # At a start after a stop, one status of the old session (its numbering, sent before the
        # controller saw the stop) reaches the client before the version reply; the new session
        # then numbers its statuses afresh from 1.
        self.late_old_status = late_old_status
        self.stopped = False
        # After this many statuses the controller takes no more commands: the rest of the stream
        # has the ready-for-commands bit clear (a program paused, say).
        self.unready_after = unready_after
        # So many statuses with the bit clear, then ready again (the program resumed); None: never.
        self.ready_again_after = ready_again_after
        self.statuses_sent = 0
        self.joints = list(START_JOINTS)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, STMO_PORT))
        self.control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.control.bind((host, CONTROL_PORT))
        self.client: tuple[str, int] | None = None
        self.received: list[dict[str, Any]] = []
        self.status_times: list[tuple[int, float, float]] = []
        self.streaming = False
        self.seq = 1000
        # The controller's clock, which stamps each status as it is made: milliseconds from its start.
        self.clock_origin = time.monotonic()
        self.session_first = self.seq  # the first status number of the current session
        self.next_status = 0.0

    def run(self) -> None:
        while True:
            timeout = max(0.0, self.next_status - time.monotonic()) if self.streaming else None
            if self.repeat_due:
                until_repeat = max(0.0, min(at for at, _ in self.repeat_due) - time.monotonic())
                timeout = until_repeat if timeout is None else min(timeout, until_repeat)
            ready, _, _ = select.select([self.sock, self.control], [], [], timeout)
            if self.control in ready and not self._on_control():
                return
            if self.sock in ready:
                self._on_datagrams()
            self._repeat_due()
            now = time.monotonic()
            if self.streaming and now >= self.next_status:
                self._status()
                # Its own clock: the next cycle one period after this one was due, not after it went out.
                # A fake itself late by more than a cycle starts its clock again rather than catching up.
                due = self.next_status + self.period
                self.next_status = due if due > now else now + self.period

    def _status(self) -> None:
        bits = self.status_bits
        if self.unready_after is not None and self.statuses_sent >= self.unready_after and (
                self.ready_again_after is None or self.statuses_sent < self.unready_after + self.ready_again_after):
            bits &= ~0x01
        status = robot_status(self.seq, bits, self.joints, self.clock())
        if self.seq - self.session_first in self.repeats:
            self.to_repeat[self.seq] = self.repeats[self.seq - self.session_first]
        self.seq += 1
        self.statuses_sent += 1
        if self.held_until is None:
            self.send(status)
            return
        self.held.append(status)
        if time.monotonic() >= self.held_until:
            start = time.monotonic()
            for i, data in enumerate(self.held):
                # Paced as a wire paces them: a busy wait, since a sleep this short oversleeps.
                while time.monotonic() < start + i * self.burst_spacing:
                    pass
                self.send(data)
            self.held = []
            self.held_until = None

    def _repeat_due(self) -> None:
        now = time.monotonic()
        for entry in [e for e in self.repeat_due if e[0] <= now]:
            self.repeat_due.remove(entry)
            self.send(entry[1], repeat=True)

    def send(self, data: bytes, repeat: bool = False) -> None:
        if self.client is not None:
            before = time.monotonic()
            self.sock.sendto(data, self.client)
            if not repeat and len(data) >= 12 and struct.unpack_from(">I", data)[0] == 0:
                # When each status went out (the host's monotonic clock: just before and just after
                # the send), the newest few thousand.
                seq = struct.unpack_from(">I", data, 8)[0]
                self.status_times.append((seq, before, time.monotonic()))
                del self.status_times[:-STATUS_TIMES]
                if seq in self.to_repeat:
                    self.repeat_due.append((time.monotonic() + self.to_repeat.pop(seq), data))
                self.recent_statuses[seq] = data
                self.recent_statuses.pop(seq - KEPT_STATUSES, None)
                if seq - self.session_first in self.late_copies:
                    count, spacing, back = self.late_copies[seq - self.session_first]
                    sent = time.monotonic()
                    for k, earlier in enumerate(range(seq - back, seq - back + count), 1):
                        if earlier in self.recent_statuses:
                            self.repeat_due.append((sent + k * spacing, self.recent_statuses[earlier]))

    def _on_datagrams(self) -> None:
        """Takes every datagram waiting, so that the next status reflects all set-points received."""
        while True:
            try:
                data, self.client = self.sock.recvfrom(4096, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return
            self._on_datagram(data)

    def _on_datagram(self, data: bytes) -> None:
        info = describe(data)
        self.received.append(info)
        kind = info["type"]
        if kind in (1, 5):
            self._on_motion(info)
        if kind == 0 and self.late_old_status and self.stopped:
            self.send(robot_status(self.seq, self.status_bits, self.joints, self.clock()))
            self.seq = self.session_first = 1
        if kind == 6 and self.version is not None:
            self.send(version_response(self.version))
            if not self.streaming:
                self.session_first = self.seq
                self.next_status = time.monotonic()
            self.streaming = True
        elif kind == 2:
            self.streaming = False
            self.stopped = True
        elif kind == 3 and self.answer_thresholds:
            self.send(threshold_response(info["axis"], info["limit_type"], 4000))
        elif kind == 4:
            self.send(command_position_response(len(self.received)))

    def _on_motion(self, info: dict[str, Any]) -> None:
        # The robot takes up a joint set-point; a pose, or joints a status cannot carry, leave it where it is.
        if "position" in info and info["joint_format"]:
            try:
                struct.pack(">9f", *info["position"])
            except OverflowError:
                pass
            else:
                self.joints = info["position"]
        self.motions += 1
        if self.motions in self.hold_backs and self.held_until is None:
            self.held_until = time.monotonic() + self.hold_backs[self.motions]

    def clock(self) -> int:
        return int((time.monotonic() - self.clock_origin) * 1000)

    def _blast(self, count: int, chunk: int, pause: float) -> None:
        """`count` statuses continuing the stream's numbering, `chunk` at a time with a short
        pause between chunks, so the driver's socket buffer is not simply overrun."""
        for start in range(0, count, chunk):
            for _ in range(min(chunk, count - start)):
                self.send(robot_status(self.seq, self.status_bits, self.joints, self.clock()))
                self.seq += 1
            time.sleep(pause)

    def _on_control(self) -> bool:
        data, peer = self.control.recvfrom(65536)
        cmd = json.loads(data)
        op = cmd["op"]
        reply: Any = "ok"
        if op in ("report", "motions"):
            # Take in every datagram sent to us before the request came, as the other fakes do: a
            # request and a datagram waiting together would otherwise be answered without it.
            self._on_datagrams()
        if op == "report":
            # One page of what was received, from `start` on: a whole session's would not fit one datagram.
            start = cmd.get("start", 0)
            reply = {"received": self.received[start:start + RECEIVED_PAGE], "total": len(self.received),
                     "client": self.client, "seq": self.seq, "session_first": self.session_first}
        elif op == "motions":
            # The motion commands received, from index `start` on, one page at a time: [seq, last
            # flag, first two position values].
            motions = [r for r in self.received if r["type"] in (1, 5)]
            start = cmd["start"]
            reply = {"motions": [[r["seq"], r["last"], *r.get("position", [0.0, 0.0])[:2]]
                                 for r in motions[start:start + MOTIONS_PAGE]],
                     "total": len(motions), "seq": self.seq, "session_first": self.session_first}
        elif op == "status_times":
            start = cmd.get("start", 0)
            reply = {"times": self.status_times[start:start + STATUS_TIMES_PAGE], "total": len(self.status_times)}
        elif op == "move":
            self.joints = list(cmd["joints"])
        elif op == "send":
            self.send(bytes.fromhex(cmd["hex"]))
        elif op == "resend":
            # The very datagram sent with that number (the newest such), as a network repeats it.
            data = self.recent_statuses.get(cmd["seq"])
            if data is None:
                reply = "unknown status"
            else:
                self.send(data, repeat=True)
        elif op == "statuses":
            self.streaming = bool(cmd["on"])
        elif op == "thresholds":
            self.answer_thresholds = bool(cmd["on"])
        elif op == "blast":
            self._blast(cmd["count"], cmd.get("chunk", 100), cmd.get("pause", 0.001))
        elif op == "quit":
            self.control.sendto(json.dumps("bye").encode(), peer)
            return False
        self.control.sendto(json.dumps(reply).encode(), peer)
        return True


class FakeController:
    """Test side: starts the fake in a child process on a free 127.0.0.x address."""

    def __init__(self, version: int | None = 2, period: float = 0.008, status_bits: int = 0x07,
                 answer_thresholds: bool = True, start: int = 0, hold_back_after: int | None = None,
                 unready_after: int | None = None, hold_backs: list[list[float]] | None = None,
                 late_old_status: bool = False, burst_spacing: float = 0.0,
                 repeats: list[list[float]] | None = None, ready_again_after: int | None = None,
                 late_copies: list[list[float]] | None = None):
        self.host = None
        last_error = ""
        for host in loopback_addresses(start + os.getpid()):
            assert _is_loopback(host)
            args = [sys.executable, "-m", "tests.fakes.stmo", "--address", host, "--options", json.dumps(
                {"version": version, "period": period, "status_bits": status_bits,
                 "answer_thresholds": answer_thresholds, "hold_back_after": hold_back_after,
                 "unready_after": unready_after, "hold_backs": hold_backs, "late_old_status": late_old_status,
                 "burst_spacing": burst_spacing, "repeats": repeats,
                 "ready_again_after": ready_again_after, "late_copies": late_copies})]
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    cwd=os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
            line = proc.stdout.readline().decode().strip()
            if line == "ready":
                self.host, self.proc = host, proc
                break
            proc.wait(timeout=CONTROL_TIMEOUT)
            last_error = proc.stderr.read().decode()
        if self.host is None:
            raise FakeError(f"no loopback address was free: {last_error}")
        self.ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ctl.settimeout(CONTROL_TIMEOUT)

    def _call(self, **cmd: Any) -> Any:
        self.ctl.sendto(json.dumps(cmd).encode(), (self.host, CONTROL_PORT))
        data, _ = self.ctl.recvfrom(1 << 20)
        return json.loads(data)

    def _paged(self, op: str, field: str) -> dict[str, Any]:
        """The last page of `op`'s reply, its `field` holding the items of every page: a reply is one
        datagram, and a long session's would not fit one."""
        items: list[Any] = []
        while True:
            page = self._call(op=op, start=len(items))
            items += page[field]
            if len(items) >= page["total"] or not page[field]:
                page[field] = items
                return page

    def report(self) -> dict[str, Any]:
        """Everything received so far, and the status numbering."""
        return self._paged("report", "received")

    def received(self, kind: int | None = None) -> list[dict[str, Any]]:
        got = self.report()["received"]
        return [r for r in got if kind is None or r["type"] == kind]

    def send(self, data: bytes) -> None:
        self._call(op="send", hex=data.hex())

    def resend(self, seq: int) -> None:
        """Sends again the very datagram of status `seq` (number and time stamp), as a network repeats it."""
        assert self._call(op="resend", seq=seq) == "ok", f"the fake never sent status {seq}"

    def statuses(self, on: bool) -> None:
        self._call(op="statuses", on=on)

    def quiet_loop(self, driver: Any, wait: float) -> Any:
        """A control loop of the started `driver`, entered, with this controller's statuses stopped
        and every status it sent taken: the loop's next wait_for_status blocks."""
        loop = driver.control_loop()
        loop.__enter__()
        self.statuses(False)
        last = self.report()["seq"] - 1
        while loop.wait_for_status(wait).seq < last:
            pass
        return loop

    def thresholds(self, on: bool) -> None:
        """Whether threshold table requests are answered from now on."""
        self._call(op="thresholds", on=on)

    def motions(self) -> tuple[list[list[float]], dict[str, int]]:
        """Every motion command received as [seq, last flag, J1, J2], and the status numbering
        (`seq`: the next status number, `session_first`: the current session's first)."""
        page = self._paged("motions", "motions")
        return page["motions"], {"seq": page["seq"], "session_first": page["session_first"]}

    def status_sends(self) -> dict[int, tuple[float, float]]:
        """When the send of each of the newest few thousand statuses began and ended, by number."""
        return {seq: (before, after) for seq, before, after in self._paged("status_times", "times")["times"]}

    def move(self, joints: list[float]) -> None:
        """The robot is moved (by hand, say): the next statuses report these joints."""
        self._call(op="move", joints=joints)

    def blast(self, count: int, chunk: int = 100, pause: float = 0.001) -> None:
        """Sends `count` statuses as fast as the pacing allows; returns once all are out."""
        self._call(op="blast", count=count, chunk=chunk, pause=pause)

    def wait_for(self, predicate, timeout: float = CONTROL_TIMEOUT) -> list[dict[str, Any]]:
        """Polls the report until `predicate(received)` holds (no timing is asserted)."""
        end = time.monotonic() + timeout
        while True:
            got = self.received()
            if predicate(got):
                return got
            if time.monotonic() > end:
                raise AssertionError(f"fake never saw the expected packets: {got[-20:]}")
            time.sleep(0.01)

    def close(self) -> None:
        try:
            self._call(op="quit")
        except OSError:
            pass
        try:
            self.proc.wait(timeout=CONTROL_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.ctl.close()


def _number(v: Any) -> bool:
    return type(v) in (int, float)


# Each option of the command line's JSON object, and what its value must be.
OPTIONS: dict[str, tuple[str, Any]] = {
    "version": ("a protocol version number, or null for a fake that never answers a start",
                lambda v: v is None or type(v) is int and 0 <= v < 2**32),
    "period": ("seconds between statuses, above 0", lambda v: _number(v) and 0 < v < 3600),
    "status_bits": ("the statuses' status byte, 0 to 255", lambda v: type(v) is int and 0 <= v <= 255),
    "answer_thresholds": ("true or false", lambda v: type(v) is bool),
    "hold_back_after": ("a number of motion commands after which statuses are held back once, or null",
                        lambda v: v is None or type(v) is int and v > 0),
    "unready_after": ("a number of statuses after which the controller is no longer ready for commands, or null",
                      lambda v: v is None or type(v) is int and v >= 0),
    "ready_again_after": ("a number of statuses not ready for commands after which the controller is ready again, "
                          "or null", lambda v: v is None or type(v) is int and v > 0),
    "hold_backs": ("a list of [motion commands, seconds] pairs: after so many motion commands statuses are held "
                   "back for so long, then sent together; or null",
                   lambda v: v is None or type(v) is list and all(
                       type(p) is list and len(p) == 2 and type(p[0]) is int and p[0] > 0 and _number(p[1])
                       and 0 < p[1] < 60 for p in v)),
    "late_old_status": ("true or false: at a start after a stop, a status of the old session comes before the "
                        "version reply and the new session numbers from 1", lambda v: type(v) is bool),
    "burst_spacing": ("seconds between held-back statuses sent together, 0 to 0.01",
                      lambda v: _number(v) and 0 <= v <= 0.01),
    "repeats": ("a list of [n, seconds] pairs: the n-th status of a session (0 the first) is sent again so long "
                "after it went out; or null",
                lambda v: v is None or type(v) is list and all(
                    type(p) is list and len(p) == 2 and type(p[0]) is int and p[0] >= 0 and _number(p[1])
                    and 0 <= p[1] < 60 for p in v)),
    "late_copies": ("a list of [n, count, seconds] or [n, count, seconds, back]: after the n-th status of a session "
                    "(0 the first) goes out, copies of count statuses from back before it on (the count before it "
                    "without back) follow, oldest first, so many seconds apart; or null",
                    lambda v: v is None or type(v) is list and all(
                        type(p) is list and len(p) in (3, 4) and type(p[0]) is int and p[0] >= 0
                        and type(p[1]) is int and 0 < p[1] <= 16 and _number(p[2]) and 0 < p[2] < 1
                        and (len(p) == 3 or type(p[3]) is int and p[1] <= p[3] <= KEPT_STATUSES) for p in v)),
}
REQUIRED = ("version", "period", "status_bits", "answer_thresholds")
# A controller that streams every 8 ms and is ready for commands, as the README's example line needs.
DEFAULT_OPTIONS = '{"version": 2, "period": 0.008, "status_bits": 7, "answer_thresholds": true}'


def _address(text: str) -> str:
    if not _is_loopback(text):
        raise argparse.ArgumentTypeError(f"the fake serves 127.0.0.0/8 only, not {text!r}")
    return text


def _options(text: str) -> dict[str, Any]:
    try:
        options = json.loads(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a JSON object: {text!r}") from None
    if not isinstance(options, dict):
        raise argparse.ArgumentTypeError(f"not a JSON object: {text!r}")
    for name in REQUIRED:
        if name not in options:
            raise argparse.ArgumentTypeError(f"{name!r} is missing")
    for name, value in options.items():
        if name not in OPTIONS:
            raise argparse.ArgumentTypeError(f"unknown option {name!r}")
        meaning, valid = OPTIONS[name]
        if not valid(value):
            raise argparse.ArgumentTypeError(f"{name!r} must be {meaning}, not {json.dumps(value)}")
    return options


def main() -> None:
    parser = argparse.ArgumentParser(
        prog="python3 -m fakes.stmo", description="Serve a fake Stream Motion controller until killed.",
        epilog="OPTIONS: " + "; ".join(f"{name}: {meaning}" for name, (meaning, _) in OPTIONS.items())
        + f" ({', '.join(REQUIRED)} are required)")
    parser.add_argument("--address", type=_address, default="127.0.0.2", help="loopback address (127.x.x.x)")
    parser.add_argument("--options", type=_options, default=DEFAULT_OPTIONS,
                        help=f"a JSON object of the options below (default {DEFAULT_OPTIONS})")
    args = parser.parse_args()
    host, options = args.address, args.options
    try:
        controller = Controller(host, **options)
    except OSError as err:
        raise SystemExit(str(err)) from None
    print("ready", flush=True)
    controller.run()


if __name__ == "__main__":
    main()

"""A fake Stream Motion controller: a child process speaking the UDP protocol on port 60015.

The layouts are written out here by hand, big-endian, from the protocol's tables. The fake
answers a start packet and a version number request with a version response, then sends one
robot status every `period` seconds (status byte `status_bits`); it answers threshold table and
command position requests, and records every datagram it receives. The test drives it over a
control socket (UDP, port 60016 of the same address) with short JSON commands, never touching
the driver's sockets, so the driver's blocking calls cannot wedge it.
"""

from __future__ import annotations

import json
import os
import select
import socket
import struct
import subprocess
import sys
import time
from typing import Any

from tests.fakes.harness import CONTROL_TIMEOUT, FakeError, _is_loopback, loopback_addresses

STMO_PORT = 60015
CONTROL_PORT = 60016


def version_response(version: int) -> bytes:
    return struct.pack(">II", 6, version)


def robot_status(seq: int, bits: int, joints: list[float] | None = None) -> bytes:
    joints = joints or [float(seq % 90)] + [0.0] * 8
    body = struct.pack(">IBBHHHI", seq, bits, 0, 0, 0, 0, seq * 8)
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
    def __init__(self, host: str, version: int, period: float, status_bits: int, answer_thresholds: bool):
        self.version = version
        self.period = period
        self.status_bits = status_bits
        self.answer_thresholds = answer_thresholds
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, STMO_PORT))
        self.control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.control.bind((host, CONTROL_PORT))
        self.client: tuple[str, int] | None = None
        self.received: list[dict[str, Any]] = []
        self.streaming = False
        self.seq = 1000
        self.next_status = 0.0

    def run(self) -> None:
        while True:
            timeout = max(0.0, self.next_status - time.monotonic()) if self.streaming else None
            ready, _, _ = select.select([self.sock, self.control], [], [], timeout)
            if self.control in ready and not self._on_control():
                return
            if self.sock in ready:
                self._on_datagram()
            if self.streaming and time.monotonic() >= self.next_status:
                self.send(robot_status(self.seq, self.status_bits))
                self.seq += 1
                self.next_status = time.monotonic() + self.period

    def send(self, data: bytes) -> None:
        if self.client is not None:
            self.sock.sendto(data, self.client)

    def _on_datagram(self) -> None:
        data, self.client = self.sock.recvfrom(4096)
        info = describe(data)
        self.received.append(info)
        kind = info["type"]
        if kind == 6 and self.version is not None:
            self.send(version_response(self.version))
            self.streaming = True
        elif kind == 2:
            self.streaming = False
        elif kind == 3 and self.answer_thresholds:
            self.send(threshold_response(info["axis"], info["limit_type"], 4000))
        elif kind == 4:
            self.send(command_position_response(len(self.received)))

    def _blast(self, count: int, chunk: int, pause: float) -> None:
        """`count` statuses continuing the stream's numbering, `chunk` at a time with a short
        pause between chunks, so the driver's socket buffer is not simply overrun."""
        for start in range(0, count, chunk):
            for _ in range(min(chunk, count - start)):
                self.send(robot_status(self.seq, self.status_bits))
                self.seq += 1
            time.sleep(pause)

    def _on_control(self) -> bool:
        data, peer = self.control.recvfrom(65536)
        cmd = json.loads(data)
        op = cmd["op"]
        reply: Any = "ok"
        if op == "report":
            reply = {"received": self.received, "client": self.client, "seq": self.seq}
        elif op == "send":
            self.send(bytes.fromhex(cmd["hex"]))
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
                 answer_thresholds: bool = True, start: int = 0):
        self.host = None
        last_error = ""
        for host in loopback_addresses(start + os.getpid()):
            assert _is_loopback(host)
            args = [sys.executable, "-m", "tests.fakes.stmo", host, json.dumps(
                {"version": version, "period": period, "status_bits": status_bits,
                 "answer_thresholds": answer_thresholds})]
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

    def report(self) -> dict[str, Any]:
        return self._call(op="report")

    def received(self, kind: int | None = None) -> list[dict[str, Any]]:
        got = self.report()["received"]
        return [r for r in got if kind is None or r["type"] == kind]

    def send(self, data: bytes) -> None:
        self._call(op="send", hex=data.hex())

    def statuses(self, on: bool) -> None:
        self._call(op="statuses", on=on)

    def thresholds(self, on: bool) -> None:
        """Whether threshold table requests are answered from now on."""
        self._call(op="thresholds", on=on)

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


def main() -> None:
    host = sys.argv[1]
    if not _is_loopback(host):
        raise SystemExit("the fake serves 127.0.0.0/8 only")
    options = json.loads(sys.argv[2])
    try:
        controller = Controller(host, **options)
    except OSError as err:
        raise SystemExit(str(err)) from None
    print("ready", flush=True)
    controller.run()


if __name__ == "__main__":
    main()

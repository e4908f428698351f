"""Fake HSPO controller: hand-built datagrams sent over UDP from a loopback address.

HSPO needs no connection and nothing comes back, so most tests send straight from their own
socket (`HspoController`): a datagram sent before a channel call is already queued at the
broker's socket. A channel's `wait_for` holds the interpreter lock while it waits, so a
datagram that must arrive *during* a wait comes from a separate process (`HspoStreamer`),
which repeats its datagrams until stopped.
"""

from __future__ import annotations

import socket
import struct
import subprocess
import sys
import time

# Wire type codes.
TCP, JOINT, VAR = 1, 4, 16


def header(index: int, clock: int, kind: int, version: int = 3) -> bytes:
    return struct.pack(">IIIH", version, index, clock, kind)


def tcp(index: int, clock: int, pose=(1.0, 2.0, 3.0, 4.0, 5.0, 6.0), group: int = 1,
        status: int = 0x11, io: int = 0x22) -> bytes:
    """A 48-byte pose datagram: x, y, z, yaw, pitch, roll."""
    return header(index, clock, TCP) + struct.pack(">H6fII", group, *pose, status, io)


def joint(index: int, clock: int, joints=(0.0,) * 9, group: int = 1, status: int = 0x33,
          io: int = 0x44) -> bytes:
    """A 60-byte joint datagram with nine joints in the controller's radians."""
    return header(index, clock, JOINT) + struct.pack(">H9fII", group, *joints, status, io)


def var(index: int, clock: int, data=tuple(float(i) for i in range(10))) -> bytes:
    """A 54-byte variables datagram."""
    return header(index, clock, VAR) + struct.pack(">10f", *data)


def free_port(host: str = "127.0.0.1") -> int:
    """A UDP port that was free a moment ago, for the broker to bind."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _check_loopback(host: str) -> None:
    if not host.startswith("127."):
        raise ValueError(f"fake controllers live on 127.0.0.0/8 only, not {host}")


class HspoController:
    """One controller: a UDP socket bound to `source` that sends to the broker's port."""

    def __init__(self, source: str, broker_port: int, broker_host: str = "127.0.0.1"):
        _check_loopback(source)
        _check_loopback(broker_host)
        self.source = source
        self.target = (broker_host, broker_port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))

    def send(self, *datagrams: bytes) -> None:
        for d in datagrams:
            self.sock.sendto(d, self.target)

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> HspoController:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class HspoStreamer:
    """A child process that sends `datagrams` from `source` every `interval` seconds, in
    turn, until stopped (or for at most `lifetime` seconds). With `burst` above 1 it sends that
    many datagrams back to back before each pause; `interval` 0 with a large burst floods."""

    def __init__(self, source: str, broker_port: int, datagrams: list[bytes], interval: float = 0.005,
                 lifetime: float = 30.0, burst: int = 1):
        _check_loopback(source)
        boot = (
            f"import sys; sys.path[:0] = {[p for p in sys.path if p]!r}; "
            "from fakes.hspo import _stream_main; _stream_main(sys.argv[1:])"
        )
        args = [sys.executable, "-c", boot,
                source, str(broker_port), str(interval), str(lifetime), str(burst), *(d.hex() for d in datagrams)]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)

    def __enter__(self) -> HspoStreamer:
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def _stream_main(argv: list[str]) -> None:
    source, port, interval, lifetime, burst, *hexes = argv
    datagrams = [bytes.fromhex(h) for h in hexes]
    end = time.monotonic() + float(lifetime)
    with HspoController(source, int(port)) as c:
        i = 0
        while time.monotonic() < end:
            for _ in range(int(burst)):
                try:
                    c.send(datagrams[i % len(datagrams)])
                except OSError:  # a full socket buffer while flooding: drop and go on
                    pass
                i += 1
            if float(interval) > 0:
                time.sleep(float(interval))

"""Fake HSPO controller: hand-built datagrams sent over UDP from a loopback address.

HSPO needs no connection and nothing comes back, so most tests send straight from their own
socket (`HspoController`): a datagram sent before a channel call is already queued at the
broker's socket. A channel's `wait_for` holds the interpreter lock while it waits, so a
datagram that must arrive *during* a wait comes from a separate process (`HspoStreamer`),
which repeats its datagrams until stopped.

From the command line it is a controller sending joint packets to a receiver, as the HSPO
example expects (run from tests/):

    python3 -m fakes.hspo --address 127.0.0.5 --to 127.0.0.1:8000
"""

from __future__ import annotations

import argparse
import math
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
    many datagrams back to back before each pause; `interval` 0 with a large burst floods.
    Each round after the first goes on from where the last ended, as a controller's stream goes
    on: indexes and clocks move on by a round's span, so a receiver takes them for new packets,
    not for copies of those it took."""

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
    datagram = _rounds(datagrams)
    with HspoController(source, int(port)) as c:
        i = 0
        while time.monotonic() < end:
            for _ in range(int(burst)):
                try:
                    c.send(datagram(i))
                except OSError:  # a full socket buffer while flooding: drop and go on
                    pass
                i += 1
            if float(interval) > 0:
                time.sleep(float(interval))


def _rounds(datagrams: list[bytes]):
    """Datagram `i` of the stream that sends `datagrams` round and round: in round r its index and
    clock are moved on r times by the list's length and its clock span (plus one step), wrapping."""
    clocks = [struct.unpack_from(">I", d, 8)[0] for d in datagrams]
    step = clocks[1] - clocks[0] if len(clocks) > 1 and clocks[1] > clocks[0] else 1
    span = max(clocks) - min(clocks) + step

    def datagram(i: int) -> bytes:
        rounds, at = divmod(i, len(datagrams))
        d = datagrams[at]
        if rounds == 0:
            return d
        index, clock = struct.unpack_from(">II", d, 4)
        return d[:4] + struct.pack(">II", (index + rounds * len(datagrams)) % 2**32,
                                   (clock + rounds * span) % 2**32) + d[12:]
    return datagram


def moving_joint(n: int) -> bytes:
    """The command line's packet number `n` (from 1): index n, clock n * 8 ms, J1 n * 0.001 rad;
    J2 0.5, J3 -0.5 (relative to J2, so 0 absolute), J5 0.25. Index and clock wrap at 2^32."""
    return joint(n % 2**32, n * 8000 % 2**32, joints=(n * 0.001, 0.5, -0.5, 0.0, 0.25, 0.0, 0.0, 0.0, 0.0))


def _target(text: str) -> tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError(f"not HOST:PORT with a port from 1 to 65535: {text!r}")
    return host, int(port)


def main() -> None:
    parser = argparse.ArgumentParser(
        description="Send HSPO joint packets from a fake controller to a receiver, until killed or a limit.")
    parser.add_argument("--address", default="127.0.0.2", help="loopback address to send from (127.x.x.x)")
    parser.add_argument("--to", required=True, type=_target, metavar="HOST:PORT",
                        help="the receiver's listen address (loopback)")
    parser.add_argument("--interval", type=float, default=0.008, help="seconds between packets (default 0.008)")
    parser.add_argument("--count", type=int, help="stop after this many packets")
    parser.add_argument("--seconds", type=float, help="stop after this many seconds")
    args = parser.parse_args()
    host, port = args.to
    try:
        controller = HspoController(args.address, port, host)
    except (ValueError, OSError) as err:
        raise SystemExit(str(err)) from None
    limits = [f"{args.count} packets" if args.count is not None else "",
              f"{args.seconds:g} s" if args.seconds is not None else ""]
    until = " or ".join(x for x in limits if x) or "killed"
    print(f"fake HSPO controller on {args.address}: joint packets to {host}:{port} every "
          f"{args.interval * 1000:g} ms until {until}", flush=True)
    start = time.monotonic()
    end = math.inf if args.seconds is None else start + args.seconds
    n = 0
    try:
        with controller:
            while (args.count is None or n < args.count) and time.monotonic() < end:
                n += 1
                try:
                    controller.send(moving_joint(n))
                except OSError:  # nobody listening yet, or a full buffer: the packet is lost, as on a network
                    pass
                time.sleep(max(0.0, start + n * args.interval - time.monotonic()))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

"""Scripted fake peers: a child process serving sockets, driven from the test by queued steps.

The library's blocking calls hold the interpreter lock, so a fake living in a thread of the
test process would freeze with it. Each fake therefore runs in its own process. The test side
(`FakeProcess`, `Script`) only ever sends steps down a socket pair and asks for reports with
a time-out; it never waits on the fake's sockets. The child side (`Peer`, `Channel`) runs one
selector loop over its listeners, its connections and the control socket.

Vocabulary: a fake has named channels (a listening socket each, e.g. "handshake" and "data");
each channel has a script (a queue of steps) and records every connection it accepted. Steps
act on the oldest open connection of their channel. Frames (one protocol message each, cut by
the channel's framer) wait in the connection's inbox until a step, the silence of
`stay_silent`, or the peer's automatic responder takes them; anything left over fails the test.
"""

from __future__ import annotations

import errno
import ipaddress
import itertools
import os
import re
import selectors
import socket
import struct
import subprocess
import sys
import time
import traceback
from collections import deque
from multiprocessing import connection as mpc
from typing import Any, Callable, NamedTuple

# Fakes live on 127.0.0.2 ... 127.0.0.254: controller ports are fixed, so each fake needs an
# address of its own. 127.0.0.1 is left to everything else on the machine.
FIRST_HOST, LAST_HOST = 2, 254
CONTROL_TIMEOUT = 10.0  # every wait on the child is bounded by this (start, report, stop)
SEND_TIMEOUT = 5.0  # a client that stops reading cannot wedge the fake's loop for longer


def eventually(predicate, timeout: float = 10.0) -> bool:
    """Polls a condition the library offers no event for (a fake's view, a thread list)."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class FakeError(RuntimeError):
    """The fake process could not be started or stopped answering."""


# --------------------------------------------------------------------------------------------
# Steps and framing: plain data shared by both sides.


class Step(NamedTuple):
    """One scripted action; pickled to the child, so it holds data only."""

    id: int
    kind: str
    args: tuple


def split_crlf(buffer: bytearray) -> list[bytes]:
    """Cut complete "\\r\\n"-terminated lines off the front of `buffer` (terminator dropped)."""
    lines = []
    while (end := buffer.find(b"\r\n")) >= 0:
        lines.append(bytes(buffer[:end]))
        del buffer[: end + 2]
    return lines


def crlf(text: str | bytes) -> bytes:
    """One line as it goes on the wire: the text's bytes followed by "\\r\\n"."""
    return (text.encode() if isinstance(text, str) else text) + b"\r\n"


# --------------------------------------------------------------------------------------------
# Child side.


class ChannelDef(NamedTuple):
    name: str
    port: int  # 0: an ephemeral port, reported back after binding
    framer: Callable[[bytearray], list[bytes]] = split_crlf


class Reply(NamedTuple):
    """What an automatic responder sends for one frame; `close` ends the connection after."""

    data: bytes
    close: bool = False


class Peer:
    """Base of every fake controller (runs in the child).

    Subclasses list their channels and may answer frames automatically. Constructor keyword
    arguments come from the test (`SomeFake(**options)`) and must be picklable.
    """

    def __init__(self, auto: bool | set[str] = False):
        self.auto = auto  # True: every channel; else the names of the automatic channels
        self.recording = True  # False when serving without a test: keep no history then
        self.address = ""
        self.ports: dict[str, int] = {}

    def channel_defs(self) -> list[ChannelDef]:
        raise NotImplementedError

    def auto_reply(self, channel: str, frame: bytes) -> Reply | None:
        """Answer `frame` without a script, or None when it is not understood (it then counts
        as unexpected). Called only on channels in `self.auto` whose script is empty. A reply
        with no data takes the frame and sends nothing now (see `due`)."""
        return None

    # Peers that answer later than at once (a controller that runs what it was sent) use these.

    def due(self, channel: str, now: float) -> list[bytes]:
        """What to send now on `channel`'s current connection, however its script stands."""
        return []

    def next_due(self) -> float | None:
        """The monotonic time at which `due` has something to send next, if any."""
        return None

    def closed(self, channel: str) -> None:
        """A connection of `channel` has ended: whatever was held for it goes with it."""

    def problems(self) -> list[str]:
        """Protocol faults the peer saw: they fail the test like unconsumed steps do."""
        return []

    def report(self) -> dict[str, Any]:
        """The peer's own record for the test side."""
        return {}


class Conn:
    """One accepted connection and everything it received."""

    def __init__(self, sock: socket.socket, index: int):
        self.sock, self.index = sock, index
        self.received = bytearray()  # every byte, exactly as it arrived
        self.buffer = bytearray()  # bytes not yet cut into frames
        self.inbox: deque[bytes] = deque()  # frames waiting for a step or the responder
        self.unexpected: list[bytes] = []  # frames the responder did not understand
        self.silent = False
        self.peer_closed = False
        self.closed_by: str | None = None  # "peer" or "fake" once closed

    @property
    def is_open(self) -> bool:
        return self.closed_by is None


class Channel:
    """A listener, its connections and its script (child side)."""

    def __init__(self, cdef: ChannelDef, sock: socket.socket, auto: bool):
        self.name, self.framer, self.listener, self.auto = cdef.name, cdef.framer, sock, auto
        self.conns: list[Conn] = []
        self.steps: deque[Step] = deque()
        self.consumed: list[tuple[int, bytes | None]] = []  # (step id, frame taken by expect)
        self.accepted = itertools.count()  # connection numbers, in accept order
        self.wait_until = 0.0
        self.piece = 0  # progress inside a reply_in_pieces step
        self.piece_conn: Conn | None = None  # the connection its first piece went to

    def current(self) -> Conn | None:
        return next((c for c in self.conns if c.is_open), None)


class Child:
    """The child's selector loop: sockets in, script and responder out."""

    def __init__(self, peer: Peer, channels: list[Channel], control: mpc.Connection | None):
        self.peer, self.channels, self.control = peer, channels, control
        self.recording = peer.recording = control is not None  # serving without a test keeps no history
        self.selector = selectors.DefaultSelector()
        self.errors: list[str] = []
        self.log: deque[str] = deque(maxlen=40)
        for ch in channels:
            self.selector.register(ch.listener, selectors.EVENT_READ, ("accept", ch))
        if control is not None:
            self.selector.register(control, selectors.EVENT_READ, ("control", None))

    # -- events

    def run(self) -> None:
        while True:
            now = time.monotonic()
            deadlines = [ch.wait_until for ch in self.channels if ch.steps and ch.wait_until > now]
            if (due := self.peer.next_due()) is not None:
                deadlines.append(max(due, now))
            timeout = min([d - now for d in deadlines] + [1.0])
            for key, _ in self.selector.select(timeout):
                if key.data[0] != "control":
                    self._on_socket(*key.data)
            # Steps go in after the bytes just read: the test sent a script before the requests it
            # answers, so every step those frames need is already waiting on the control socket.
            if not self._take_control():
                return
            self._advance_all()

    def _drain_sockets(self) -> None:
        """Take in everything already sent to us, so a report sees every byte on the wire."""
        while True:
            ready = [k for k, _ in self.selector.select(0) if k.data[0] != "control"]
            if not ready:
                return
            for key in ready:
                self._on_socket(*key.data)
            self._advance_all()

    def _on_socket(self, what: str, target: Any) -> None:
        if what == "accept":
            ch: Channel = target
            try:
                conn_sock, _ = ch.listener.accept()
            except BlockingIOError:
                return
            except OSError as err:
                self.errors.append(f"{ch.name}: accept failed: {err}")
                return
            conn_sock.settimeout(SEND_TIMEOUT)
            conn_sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Conn(conn_sock, next(ch.accepted))
            ch.conns.append(conn)
            self.selector.register(conn_sock, selectors.EVENT_READ, ("read", (ch, conn)))
            self.log.append(f"{ch.name}#{conn.index} accepted")
            return
        ch, conn = target
        try:
            data = conn.sock.recv(65536, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return
        except OSError as err:  # a reset counts as the peer closing
            self.log.append(f"{ch.name}#{conn.index} recv: {err}")
            data = b""
        if not data:
            self.selector.unregister(conn.sock)
            conn.peer_closed = True
            self.log.append(f"{ch.name}#{conn.index} closed by peer")
            self._drop_ignored(ch, conn)
            return
        if self.recording:
            conn.received += data
        conn.buffer += data
        self.log.append(f"{ch.name}#{conn.index} recv {bytes(data)!r}")
        conn.inbox.extend(ch.framer(conn.buffer))

    def _take_control(self) -> bool:
        """Handle every message the test side has sent so far, in order; False ends the child.

        All of them, not one a pass: a frame matched while later steps still wait here would find
        the script short, and the responder would answer a frame one of those steps is for."""
        if self.control is None:
            return True
        try:
            while self.control.poll(0):
                if not self._control():
                    return False
        except (EOFError, OSError):
            return False  # the test process went away
        return True

    def _control(self) -> bool:
        """Handle one message from the test side; False ends the child."""
        try:
            message = self.control.recv()
        except (EOFError, OSError):
            return False  # the test process went away
        kind = message[0]
        if kind == "steps":
            _, name, steps = message
            self._channel(name).steps.extend(steps)
        elif kind == "report":
            # Let frames read just now meet their steps or the responder before judging them.
            self._drain_sockets()
            self._advance_all()
            self.control.send(("report", self.report()))
        elif kind == "stop":
            return False
        return True

    def _channel(self, name: str) -> Channel:
        return next(ch for ch in self.channels if ch.name == name)

    # -- script and responder

    def _advance_all(self) -> None:
        for ch in self.channels:
            try:
                self._advance(ch)
                for data in self.peer.due(ch.name, time.monotonic()):
                    if (conn := ch.current()) is not None:
                        self._send(ch, conn, data)
            except Exception:  # a fault in a fake must surface in the test, not kill the fake
                self.errors.append(f"{ch.name}: {traceback.format_exc()}")
                ch.steps.clear()

    def _advance(self, ch: Channel) -> None:
        while ch.steps and time.monotonic() >= ch.wait_until:
            step = ch.steps[0]
            if step.kind == "sleep":
                ch.wait_until = time.monotonic() + step.args[0]
            else:
                # The rest of a reply goes where its first piece went, also once the peer has closed that
                # connection (nothing is sent then, and the log says so), never to the next connection.
                conn = ch.piece_conn if ch.piece else ch.current()
                if conn is None or (step.kind == "expect" and not conn.inbox):
                    break
                if not self._act(ch, conn, step):
                    break  # step not finished (pieces still to send)
            ch.steps.popleft()
            if step.kind != "expect":
                ch.consumed.append((step.id, None))
        if not ch.steps:
            self._respond(ch)
        for conn in list(ch.conns):  # a connection closed by the peer retires once emptied
            if conn.is_open and conn.peer_closed and not conn.inbox:
                self._close(ch, conn, "peer")

    def _act(self, ch: Channel, conn: Conn, step: Step) -> bool:
        kind, args = step.kind, step.args
        if kind == "expect":
            ch.consumed.append((step.id, conn.inbox.popleft()))
        elif kind in ("reply", "reply_bad"):
            self._send(ch, conn, args[0])
        elif kind == "reply_many_in_one_write":
            self._send(ch, conn, b"".join(args[0]))
        elif kind == "reply_in_pieces":
            pieces, delay = args
            self._send(ch, conn, pieces[ch.piece])
            ch.piece += 1
            if ch.piece < len(pieces):
                ch.piece_conn = conn
                ch.wait_until = time.monotonic() + delay
                return False
            ch.piece, ch.piece_conn = 0, None
        elif kind == "stay_silent":
            conn.silent = True
        elif kind == "close":
            self._close(ch, conn, "fake")
        elif kind == "reset":
            # A zero linger time makes close() abort the connection: the client sees a reset, not an end.
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self._close(ch, conn, "fake")
        elif kind == "close_mid_reply":
            self._send(ch, conn, args[0])
            self._close(ch, conn, "fake")
        else:
            raise ValueError(f"unknown step {kind!r}")
        return True

    def _respond(self, ch: Channel) -> None:
        for conn in list(ch.conns):
            while conn.is_open and conn.inbox and (conn.silent or ch.auto):
                frame = conn.inbox.popleft()
                if conn.silent:
                    self.log.append(f"{ch.name}#{conn.index} ignored {frame!r}")
                    continue
                answer = self.peer.auto_reply(ch.name, frame)
                if answer is None:
                    conn.unexpected.append(frame)
                    continue
                if answer.data:
                    self._send(ch, conn, answer.data)
                if answer.close:
                    self._close(ch, conn, "fake")

    def _send(self, ch: Channel, conn: Conn, data: bytes) -> None:
        if not conn.is_open:
            self.log.append(f"{ch.name}#{conn.index} closed, not sent: {data!r}")
            return
        try:
            conn.sock.sendall(data)
            self.log.append(f"{ch.name}#{conn.index} sent {data!r}")
        except OSError as err:  # the client gave up first: worth a log line, not a failure
            self.log.append(f"{ch.name}#{conn.index} send failed ({err}): {data!r}")

    def _drop_ignored(self, ch: Channel, conn: Conn) -> None:
        if conn.silent:  # frames still waiting on a silent connection were never going to be answered
            self.log.extend(f"{ch.name}#{conn.index} ignored {frame!r}" for frame in conn.inbox)
            conn.inbox.clear()

    def _close(self, ch: Channel, conn: Conn, by: str) -> None:
        self._drop_ignored(ch, conn)
        if not conn.peer_closed:
            self.selector.unregister(conn.sock)
        conn.sock.close()
        conn.closed_by = by
        self.log.append(f"{ch.name}#{conn.index} closed by {by}")
        self.peer.closed(ch.name)
        if not self.recording:
            ch.conns.remove(conn)

    def report(self) -> dict[str, Any]:
        return {
            "channels": {
                ch.name: {
                    "pending": [step.id for step in ch.steps],
                    "consumed": list(ch.consumed),
                    "conns": [
                        {
                            "received": bytes(c.received),
                            "closed_by": c.closed_by,
                            "unexpected": c.unexpected + list(c.inbox),
                            "partial": bytes(c.buffer),
                        }
                        for c in ch.conns
                    ],
                }
                for ch in self.channels
            },
            "errors": list(self.errors),
            "peer_problems": self.peer.problems(),
            "log": list(self.log),
            "peer": self.peer.report(),
        }


def bind_channels(peer: Peer, addresses: list[str]) -> list[Channel]:
    """Bind every channel of `peer` on the first address where all its ports are free.

    SO_REUSEADDR lets a fake reuse an address whose earlier connections sit in TIME_WAIT; a
    live listener (another test's fake, even in another process) still refuses the bind or the
    listen, which is how concurrent fakes stay apart without any shared allocator.
    """
    for address in addresses:
        if not _is_loopback(address):
            raise FakeError(f"fakes bind loopback addresses only (127.0.0.0/8), not {address!r}")
        bound: list[tuple[ChannelDef, socket.socket]] = []
        try:
            for cdef in peer.channel_defs():
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                bound.append((cdef, sock))
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind((address, cdef.port))
                sock.listen(8)
                sock.setblocking(False)
        except OSError as err:
            for _, sock in bound:
                sock.close()
            if err.errno in (errno.EADDRINUSE, errno.EADDRNOTAVAIL):
                continue
            raise
        peer.address = address
        peer.ports = {cdef.name: sock.getsockname()[1] for cdef, sock in bound}
        auto = peer.auto
        return [Channel(s, sock, auto is True or s.name in (auto or ())) for s, sock in bound]
    raise FakeError(f"ports in use on every address from {addresses[0]} to {addresses[-1]}")


def _is_loopback(address: str) -> bool:
    try:
        return ipaddress.IPv4Address(address) in ipaddress.IPv4Network("127.0.0.0/8")
    except ValueError:
        return False


def loopback_addresses(start: int = 0) -> list[str]:
    hosts = list(range(FIRST_HOST, LAST_HOST + 1))
    start %= len(hosts)
    return [f"127.0.0.{h}" for h in hosts[start:] + hosts[:start]]


def child_main(fd: int) -> None:
    """Entry of the child process: read the start message, bind, report ready, serve."""
    control = mpc.Connection(fd)
    try:
        _, peer_path, options, addresses = control.recv()
        module, _, qualname = peer_path.partition(":")
        __import__(module)
        peer_cls = sys.modules[module]
        for part in qualname.split("."):
            peer_cls = getattr(peer_cls, part)
        peer = peer_cls(**options)
        channels = bind_channels(peer, addresses)
    except Exception:
        control.send(("failed", traceback.format_exc()))
        return
    control.send(("ready", {"address": peer.address, "ports": peer.ports}))
    try:
        Child(peer, channels, control).run()
    except Exception:
        control.send(("crashed", traceback.format_exc()))
        raise


def serve_forever(peer: Peer, address: str) -> None:
    """Serve `peer` on `address` with no script (the demo and manual runs), until killed."""
    try:
        channels = bind_channels(peer, [address])
    except FakeError as err:
        raise SystemExit(str(err)) from None
    ports = ", ".join(f"{name} {port}" for name, port in peer.ports.items())
    print(f"fake {type(peer).__name__} on {peer.address}: {ports}", flush=True)
    try:
        Child(peer, channels, None).run()
    except KeyboardInterrupt:
        pass


# --------------------------------------------------------------------------------------------
# Test side.

Matcher = bytes | re.Pattern | Callable[[bytes], Any]


class Connection(NamedTuple):
    """What one accepted connection saw, as reported by the fake."""

    received: bytes
    closed_by: str | None  # "peer", "fake", or None while still open


class Script:
    """Queues steps for one channel of a fake. Every method returns the script for chaining."""

    def __init__(self, fake: FakeProcess, channel: str):
        self._fake, self.channel = fake, channel

    def _add(self, kind: str, args: tuple, text: str, matcher: Matcher | None = None) -> Script:
        self._fake._queue(self.channel, kind, args, text, matcher)
        return self

    def expect(self, matcher: Matcher) -> Script:
        """Wait for the next frame and check it at teardown: equal bytes, a full match of a
        compiled pattern, or a true result of a predicate called with the frame."""
        if not isinstance(matcher, (bytes, re.Pattern)) and not callable(matcher):
            raise TypeError(f"expect takes bytes, a compiled pattern or a predicate: {matcher!r}")
        return self._add("expect", (), f"expect({_describe(matcher)})", matcher)

    expect_line = expect  # for line protocols: the frame is the line without "\r\n"

    def reply(self, data: bytes) -> Script:
        return self._add("reply", (_bytes(data),), f"reply({data!r})")

    def reply_bad(self, data: bytes) -> Script:
        """Send bytes that are meant to be wrong; the same as `reply`, named for the reader."""
        return self._add("reply_bad", (_bytes(data),), f"reply_bad({data!r})")

    def reply_in_pieces(self, pieces: list[bytes], delay: float = 0.05) -> Script:
        """Send each piece in its own write, `delay` seconds apart."""
        pieces = tuple(_bytes(p) for p in pieces)
        if not pieces:
            raise ValueError("reply_in_pieces needs at least one piece")
        return self._add("reply_in_pieces", (pieces, delay), f"reply_in_pieces({list(pieces)!r})")

    def reply_many_in_one_write(self, parts: list[bytes]) -> Script:
        parts = tuple(_bytes(p) for p in parts)
        return self._add("reply_many_in_one_write", (parts,), f"reply_many_in_one_write({list(parts)!r})")

    def stay_silent(self) -> Script:
        """From here on, take the connection's frames and answer none of them."""
        return self._add("stay_silent", (), "stay_silent()")

    def close(self) -> Script:
        return self._add("close", (), "close()")

    def reset(self) -> Script:
        """Abort the connection: the client's next read or write fails with a connection reset."""
        return self._add("reset", (), "reset()")

    def close_mid_reply(self, partial: bytes) -> Script:
        return self._add("close_mid_reply", (_bytes(partial),), f"close_mid_reply({partial!r})")

    def sleep(self, seconds: float) -> Script:
        return self._add("sleep", (float(seconds),), f"sleep({seconds})")


def _bytes(data: bytes) -> bytes:
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError(f"fakes send bytes, not {type(data).__name__}: {data!r}")
    return bytes(data)


def _describe(matcher: Matcher) -> str:
    if isinstance(matcher, re.Pattern):
        return f"re {matcher.pattern!r}"
    if callable(matcher):
        return getattr(matcher, "__name__", repr(matcher))
    return repr(matcher)


def _matches(matcher: Matcher, frame: bytes) -> bool:
    if isinstance(matcher, bytes):
        return frame == matcher
    if isinstance(matcher, re.Pattern):
        return matcher.fullmatch(frame) is not None
    try:
        return bool(matcher(frame))
    except Exception:  # a predicate that trips over a malformed frame has not matched it
        return False


_start_counter = itertools.count()


def _first_host_index() -> int:
    """Spread fakes over the address range so sequential tests rarely reuse an address and
    parallel workers start far apart; binding settles any collision."""
    worker = os.environ.get("PYTEST_XDIST_WORKER", "")
    digits = "".join(ch for ch in worker if ch.isdigit())
    base = int(digits) * 41 if digits else os.getpid()
    return base + next(_start_counter)


class FakeProcess:
    """The test's handle on one fake: start it, script its channels, read what it received.

    Subclasses set `peer` to their `Peer` class and may add shortcuts for their channels.
    """

    peer: type[Peer] = Peer

    def __init__(self, **options: Any):
        self.options = options
        self._ids = itertools.count(1)
        self._steps: dict[int, tuple[str, Matcher | None]] = {}  # id -> text, matcher
        self._closed = False
        parent_sock, child_sock = socket.socketpair()
        self._control = mpc.Connection(parent_sock.detach())
        child_fd = child_sock.detach()
        boot = (
            f"import sys; sys.path[:0] = {[p for p in sys.path if p]!r}; "
            f"from {__name__} import child_main; child_main({child_fd})"
        )
        try:
            self._proc = subprocess.Popen(
                [sys.executable, "-c", boot],
                pass_fds=[child_fd],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
            )
        finally:
            os.close(child_fd)
        peer_path = f"{self.peer.__module__}:{self.peer.__qualname__}"
        addresses = loopback_addresses(_first_host_index())
        try:
            self._control.send(("start", peer_path, options, addresses))
            kind, payload = self._receive("start")
            if kind != "ready":
                raise FakeError(f"{type(self).__name__} failed to start:\n{payload}")
        except BaseException:
            self.stop()
            raise
        self.address: str = payload["address"]
        self.ports: dict[str, int] = payload["ports"]  # channel name -> port

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {getattr(self, 'address', '?')} pid {self._proc.pid}>"

    def script(self, channel: str) -> Script:
        if channel not in self.ports:
            raise KeyError(f"{type(self).__name__} has no channel {channel!r}: {list(self.ports)}")
        return Script(self, channel)

    def _queue(self, channel: str, kind: str, args: tuple, text: str, matcher: Any) -> None:
        if self._closed:
            raise FakeError(f"{self!r}: the fake was stopped")
        step = Step(next(self._ids), kind, args)
        self._steps[step.id] = (text, matcher)
        self._control.send(("steps", channel, [step]))

    def _receive(self, what: str, timeout: float = CONTROL_TIMEOUT) -> tuple:
        try:
            if self._control.poll(timeout):
                message = self._control.recv()
                if message[0] != "crashed":
                    return message
                raise FakeError(f"{type(self).__name__} {what}: the fake crashed:\n{message[1]}")
        except (EOFError, OSError):
            pass
        status = self._proc.poll()
        state = "did not answer" if status is None else f"exited with status {status}"
        raise FakeError(f"{type(self).__name__} {what}: the fake process {state}")

    def report(self) -> dict[str, Any]:
        """Everything the fake saw and did so far (after taking in all bytes already sent)."""
        if self._closed:
            raise FakeError(f"{self!r} report: the fake was stopped")
        self._control.send(("report",))
        return self._receive("report")[1]

    def connections(self, channel: str) -> list[Connection]:
        conns = self.report()["channels"][channel]["conns"]
        return [Connection(c["received"], c["closed_by"]) for c in conns]

    def received(self, channel: str) -> list[bytes]:
        """The bytes received on each connection of `channel`, in accept order."""
        return [c.received for c in self.connections(channel)]

    def wait_idle(self, timeout: float = 5.0) -> None:
        """Wait until every queued step has run; raise AssertionError after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            report = self.report()
            pending = [i for ch in report["channels"].values() for i in ch["pending"]]
            if not pending:
                return
            if time.monotonic() >= deadline:
                raise AssertionError(self._format(self.problems(report), report))
            time.sleep(0.01)

    def problems(self, report: dict[str, Any] | None = None) -> list[str]:
        """What is wrong so far: unconsumed steps, mismatched expectations, unexpected bytes."""
        report = self.report() if report is None else report
        found = []
        for name, ch in report["channels"].items():
            if ch["pending"]:
                texts = ", ".join(f"#{i} {self._steps[i][0]}" for i in ch["pending"])
                found.append(f"{name}: unconsumed steps: {texts}")
            for step_id, frame in ch["consumed"]:
                text, matcher = self._steps[step_id]
                if frame is not None and not _matches(matcher, frame):
                    found.append(f"{name}: step #{step_id} {text} got {frame!r}")
            for index, conn in enumerate(ch["conns"]):
                if conn["unexpected"]:
                    found.append(f"{name}#{index}: unexpected frames {conn['unexpected']!r}")
                if conn["partial"]:
                    found.append(f"{name}#{index}: unframed bytes {conn['partial']!r}")
        found += report["peer_problems"]
        found += [f"fake error: {e}" for e in report["errors"]]
        return found

    def check(self) -> None:
        """Raise AssertionError listing every problem, with the fake's recent log."""
        report = self.report()
        found = self.problems(report)
        if found:
            raise AssertionError(self._format(found, report))

    def _format(self, found: list[str], report: dict[str, Any]) -> str:
        log = "\n  ".join(report["log"]) or "(none)"
        return f"{self!r}:\n" + "\n".join(found) + f"\nrecent fake activity:\n  {log}"

    def stop(self) -> None:
        """End the child for certain: ask, then terminate, then kill; each wait bounded."""
        if self._closed:
            return
        self._closed = True
        try:
            self._control.send(("stop",))
        except OSError:
            pass
        self._control.close()
        for ask in (None, self._proc.terminate, self._proc.kill):
            if ask is not None:
                ask()
            try:
                self._proc.wait(timeout=2.0)
                return
            except subprocess.TimeoutExpired:
                continue
        raise FakeError(f"{self!r} survived kill")

    def __enter__(self) -> FakeProcess:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

"""Fake RMI controller: handshake on port 16001, then JSON lines on a data port it names.

Scripted by default on the data connection; the handshake answers itself unless scripted.
With `auto=True` the data connection answers every known request plausibly too, each at once.
With `realistic=True` it answers as a controller does: communication packets and commands at
once, each instruction only once it has run, one after another (see `Controller`); `command_errors` makes it refuse
commands it cannot serve with a reply that holds the error number alone, and `garble` spoils chosen replies
on their way out (see `garbled`). Every reply
is written out by hand below; the requests are read with Python's own `json` module only to
pick the automatic answer.

Run `python3 -m fakes.rmi --address 127.0.0.2` from tests/, as the other fakes are, for a controller that serves
until killed (add `--realistic` for one that runs its instructions).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import socket
import time
from collections import deque
from collections.abc import Iterator
from string import Template
from typing import Any, NamedTuple

from .harness import (ChannelDef, FakeError, FakeProcess, Peer, Reply, Script, crlf, loopback_addresses,
                      serve_forever)

HANDSHAKE_PORT = 16001

CONNECT_REQUEST = b'{"Communication":"FRC_Connect"}'
DISCONNECT_REQUEST = b'{"Communication":"FRC_Disconnect"}'
DISCONNECT_REPLY = crlf('{"Communication":"FRC_Disconnect","ErrorID":0}')


def connect_reply(port: int, major: int = 8, minor: int = 0, error_id: int = 0) -> bytes:
    """The handshake reply line naming the data port."""
    return crlf(
        f'{{"Communication":"FRC_Connect","ErrorID":{error_id},"PortNumber":{port},'
        f'"MajorVersion":{major},"MinorVersion":{minor}}}'
    )


@contextlib.contextmanager
def handshake_port_that_drops(start: int, port: int = HANDSHAKE_PORT) -> Iterator[str]:
    """A loopback address (tried from `start` on, see `loopback_addresses`) whose `port` (RMI's handshake port
    unless told) listens with a full queue that nobody takes from: the kernel leaves every further connection
    attempt unanswered, as at an address where nothing answers. No process of its own: the kernel does all of
    it."""
    for host in loopback_addresses(start):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            listener.bind((host, port))
            listener.listen(0)
            break
        except OSError:
            listener.close()
    else:
        raise FakeError(f"no free loopback address for port {port}")
    fillers = []
    try:
        # Each connection the kernel completes waits in the queue; the first it leaves unanswered shows it
        # full. The kernel answers on loopback by itself, at once, however busy the machine's processes are.
        for _ in range(64):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            fillers.append(filler)
            filler.settimeout(2.0)
            try:
                filler.connect((host, port))
            except TimeoutError:
                break
        else:
            raise FakeError(f"the queue of port {port} never filled")
        yield host
    finally:
        for filler in fillers:
            filler.close()
        listener.close()


def instruction_reply(name: str, sequence_id: int, error_id: int = 0) -> bytes:
    return crlf(f'{{"Instruction":"{name}","ErrorID":{error_id},"SequenceID":{sequence_id}}}')


_POSITION = (
    '{"X":400.0,"Y":0.0,"Z":300.0,"W":180.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0}'
)
_CONFIGURATION = (
    '{"UToolNumber":1,"UFrameNumber":1,"Front":1,"Up":1,"Left":0,"Flip":0,'
    '"Turn4":0,"Turn5":0,"Turn6":0}'
)
_FRAME = '{"x":0.0,"y":0.0,"z":0.0,"w":0.0,"p":0.0,"r":0.0}'
_JOINTS = (
    '{"J1":0.0,"J2":0.0,"J3":0.0,"J4":0.0,"J5":-90.0,"J6":0.0,"J7":0.0,"J8":0.0,"J9":0.0}'
)

# The members after "Command" of each automatic command reply. $group is ',"Group":n' when
# the request named a group; $frame, $port and $register repeat the request's number;
# $time is a time tag that grows by one per reply.
COMMAND_REPLIES = {
    name: Template(members)
    for name, members in {
        "FRC_Initialize": '"ErrorID":0,"GroupMask":1',
        "FRC_Abort": '"ErrorID":0',
        "FRC_Pause": '"ErrorID":0',
        "FRC_Continue": '"ErrorID":0',
        "FRC_ReadError": '"ErrorID":0,"Count":1,"ErrorData":""',
        "FRC_SetUFrameUTool": '"ErrorID":0$group',
        "FRC_GetUFrameUTool": '"UFrameNumber":1,"UToolNumber":1,"ErrorID":0$group',
        "FRC_GetStatus": (
            '"ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,"ProgramStatus":0,'
            '"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9'
        ),
        "FRC_ReadUFrameData": f'"ErrorID":0,"UFrameNumber":$frame,"Frame":{_FRAME}$group',
        "FRC_WriteUFrameData": '"ErrorID":0$group',
        "FRC_ReadUToolData": f'"ErrorID":0,"UToolNumber":$frame,"Frame":{_FRAME}$group',
        "FRC_WriteUToolData": '"ErrorID":0$group',
        "FRC_ReadDIN": '"ErrorID":0,"PortNumber":$port,"PortValue":0',
        "FRC_ReadCartesianPosition": (
            f'"ErrorID":0,"TimeTag":$time,"Configuration":{_CONFIGURATION},'
            f'"Position":{_POSITION}$group'
        ),
        "FRC_WriteDOUT": '"ErrorID":0',
        "FRC_ReadJointAngles": f'"ErrorID":0,"TimeTag":$time,"JointAngle":{_JOINTS}$group',
        "FRC_SetOverRide": '"ErrorID":0',
        "FRC_ReadPositionRegister": (
            f'"ErrorID":0,"RegisterNumber":$register,"Configuration":{_CONFIGURATION},'
            f'"Position":{_POSITION}$group'
        ),
        "FRC_WritePositionRegister": '"ErrorID":0',
        "FRC_Reset": '"ErrorID":0',
        "FRC_ReadTCPSpeed": '"ErrorID":0,"TimeTag":$time,"Speed":0.0',
    }.items()
}

INSTRUCTIONS = frozenset(
    {
        "FRC_WaitDIN", "FRC_SetUFrame", "FRC_SetUTool", "FRC_WaitTime", "FRC_SetPayLoad",
        "FRC_Call", "FRC_LinearMotion", "FRC_LinearRelative", "FRC_LinearRelativeJRep",
        "FRC_JointMotion", "FRC_JointRelative", "FRC_CircularMotion", "FRC_CircularRelative",
        "FRC_JointMotionJRep", "FRC_JointRelativeJRep", "FRC_LinearMotionJRep",
    }
)  # fmt: skip


MOTIONS = frozenset(name for name in INSTRUCTIONS if "Motion" in name or "Relative" in name)

# Controller error numbers the realistic mode answers with.
INVALID_SEQUENCE_ID = 2556957  # "Invalid sequence ID number."
WAIT_FOR_INSTRUCTION_DONE = 2556956  # "Wait for Instruction Done.": the instruction buffer is full

TAKEN = Reply(b"")  # the frame is held; its reply goes out later

NOT_JSON = b"#!~ line noise ~!#"  # what the "not json" spoiling sends instead of a reply


def garbled(line: bytes, how: str) -> bytes:
    """A reply line (CR LF included) spoilt as a controller or its link might: "cut" keeps the first two
    thirds of it, "not json" sends `NOT_JSON` instead, "text KEY" writes the value of member KEY as a text
    ("ErrorID":"0"). Each stays one line, ended by CR LF."""
    body = line[:-2]
    if how == "cut":
        body = body[: len(body) * 2 // 3]
    elif how == "not json":
        body = NOT_JSON
    elif how.startswith("text "):
        key = how[5:].encode()
        start = body.index(b'"%s":' % key) + len(key) + 3
        end = start
        while end < len(body) and body[end : end + 1] not in (b",", b"}"):
            end += 1
        body = body[:start] + b'"' + body[start:end] + b'"' + body[end:]
    else:
        raise ValueError(f"unknown spoiling {how!r}")
    return body + b"\r\n"


def _number(request: dict, key: str, low: int, high: int, default: int) -> int:
    """The request's integer under `key` when the reply's field can hold it, else `default`."""
    value = request.get(key)
    ok = isinstance(value, int) and not isinstance(value, bool) and low <= value <= high
    return value if ok else default


class Held(NamedTuple):
    """An instruction the controller holds: its line, name, number and how long it runs."""

    line: bytes
    name: str
    sequence_id: int
    seconds: float


class Controller:
    """One data connection of a controller that runs its instructions (realistic mode).

    Communication packets and commands are answered at once. An instruction is held in a
    buffer of `capacity` entries and answered once it has run: the oldest runs first, for the
    "Time" of an FRC_WaitTime, `motion_time` seconds for a motion, no time for the others.
    "FRC_Abort" drops every instruction held, which is never answered. With `check_sequence`
    each instruction must carry the number after the last one taken (1 first on a connection,
    also after an abort), else it is refused at once with "Invalid sequence ID number"; a refused
    one leaves the expected number as it was. An instruction beyond a full buffer is a fault of the
    client: it is refused at once and reported as a problem of the fake.

    The peer keeps the record of the wire and the faults over all its connections.
    """

    def __init__(self, settings: tuple[float, int, bool], peer: RmiPeer):
        self.motion_time, self.capacity, self.check_sequence = settings
        self.peer = peer
        self.held: deque[Held] = deque()
        self.running_since = 0.0  # when the oldest held instruction started to run
        self.next_id = 1

    def instruction(self, frame: bytes, name: str, sequence_id: int, request: dict) -> Reply:
        if self.check_sequence and sequence_id != self.next_id:
            return Reply(instruction_reply(name, sequence_id, INVALID_SEQUENCE_ID))
        if len(self.held) >= self.capacity:
            self.peer.faults.append(f"instruction beyond the {self.capacity} the controller holds: {frame!r}")
            return Reply(instruction_reply(name, sequence_id, WAIT_FOR_INSTRUCTION_DONE))
        self.next_id = sequence_id % 0xFFFFFFFF + 1
        seconds = self.motion_time if name in MOTIONS else 0.0
        if name == "FRC_WaitTime":
            time_value = request.get("Time")
            ok = isinstance(time_value, (int, float)) and not isinstance(time_value, bool)
            seconds = max(float(time_value), 0.0) if ok else 0.0
        if not self.held:
            self.running_since = time.monotonic()
        self.held.append(Held(frame, name, sequence_id, seconds))
        return TAKEN

    def abort(self) -> None:
        for held in self.held:
            self.peer.record("dropped", held.line)
        self.held.clear()

    def next_due(self) -> float | None:
        return self.running_since + self.held[0].seconds if self.held else None

    def due(self, now: float) -> list[bytes]:
        replies = []
        while self.held and now >= (done := self.running_since + self.held[0].seconds):
            held = self.held.popleft()
            self.running_since = done  # the next one starts when this one ended
            replies.append(instruction_reply(held.name, held.sequence_id))
        return replies


class RmiPeer(Peer):
    """Channels "handshake" (port 16001) and "data" (`data_port`, 0 for an ephemeral one)."""

    def __init__(
        self,
        auto: bool = False,
        data_port: int = 0,
        major: int = 8,
        minor: int = 0,
        realistic: bool = False,
        motion_time: float = 0.02,
        capacity: int = 8,
        check_sequence: bool = True,
        command_errors: dict[str, list[int]] | None = None,
        garble: dict[str, list[str | None]] | None = None,
    ):
        super().__init__(auto={"handshake", "data"} if auto or realistic else {"handshake"})
        self.data_port, self.major, self.minor = data_port, major, minor
        self.time_tag = 0
        self.realistic = realistic
        self.settings = (float(motion_time), int(capacity), bool(check_sequence))
        # Per command name, the error numbers its next requests are refused with, one each.
        self.command_errors = {name: deque(ids) for name, ids in (command_errors or {}).items()}
        # Per packet name, how its next replies are spoilt (`garbled`), one each; None sends one whole.
        self.garble = {name: deque(ways) for name, ways in (garble or {}).items()}
        # (monotonic time, event, line without CR LF): every line "received" and "sent" on the
        # data connections in realistic mode, and every instruction "dropped" by an abort.
        self.wire: list[tuple[float, str, bytes]] = []
        self.faults: list[str] = []
        self.controller = Controller(self.settings, self)

    def record(self, event: str, line: bytes) -> None:
        if self.recording:
            self.wire.append((time.monotonic(), event, line))

    def due(self, channel: str, now: float) -> list[bytes]:
        if channel != "data":
            return []
        replies = [self._spoilt(line) for line in self.controller.due(now)]
        for line in replies:
            self.record("sent", line[:-2])
        return replies

    def _spoilt(self, line: bytes) -> bytes:
        """`line` as it goes out: spoilt when its packet name has a spoiling queued."""
        reply = json.loads(line)
        ways = self.garble.get(reply.get("Command") or reply.get("Instruction"))
        how = ways.popleft() if ways else None
        return line if how is None else garbled(line, how)

    def next_due(self) -> float | None:
        return self.controller.next_due()

    def closed(self, channel: str) -> None:
        if channel == "data":  # what the controller held ends with its connection
            self.controller = Controller(self.settings, self)

    def problems(self) -> list[str]:
        return [f"data: {fault}" for fault in self.faults]

    def report(self) -> dict[str, Any]:
        return {"wire": list(self.wire), "held": [h.sequence_id for h in self.controller.held]}

    def channel_defs(self) -> list[ChannelDef]:
        return [ChannelDef("handshake", HANDSHAKE_PORT), ChannelDef("data", self.data_port)]

    def auto_reply(self, channel: str, frame: bytes) -> Reply | None:
        try:
            request = json.loads(frame)
        except ValueError:
            return None
        if not isinstance(request, dict):
            return None
        if channel == "handshake":
            if request != {"Communication": "FRC_Connect"}:
                return None
            return Reply(connect_reply(self.ports["data"], self.major, self.minor))
        if self.realistic:
            self.record("received", frame)
            reply = self._realistic_reply(frame, request)
            if reply is not None and reply.data:
                reply = reply._replace(data=self._spoilt(reply.data))
                self.record("sent", reply.data[:-2])
            return reply
        return self._reply_at_once(request)

    def _realistic_reply(self, frame: bytes, request: dict) -> Reply | None:
        name = request.get("Instruction")
        sequence_id = _number(request, "SequenceID", 0, 0xFFFFFFFF, -1)
        if name in INSTRUCTIONS and sequence_id >= 0:
            return self.controller.instruction(frame, name, sequence_id, request)
        refused = self.command_errors.get(request.get("Command"))
        if refused:
            # A command the controller cannot serve: its error number, none of the reply's data.
            return Reply(crlf(f'{{"Command":"{request["Command"]}","ErrorID":{refused.popleft()}}}'))
        if request.get("Command") == "FRC_Abort":
            self.controller.abort()
        return self._reply_at_once(request)

    def _reply_at_once(self, request: dict) -> Reply | None:
        if request.get("Communication") == "FRC_Disconnect":
            return Reply(DISCONNECT_REPLY, close=True)
        name = request.get("Command")
        if name in COMMAND_REPLIES:
            return Reply(crlf(f'{{"Command":"{name}",{self._members(name, request)}}}'))
        name = request.get("Instruction")
        sequence_id = _number(request, "SequenceID", 0, 0xFFFFFFFF, -1)
        if name in INSTRUCTIONS and sequence_id >= 0:
            return Reply(instruction_reply(name, sequence_id))
        return None

    def _members(self, name: str, request: dict) -> str:
        self.time_tag += 1
        group = _number(request, "Group", 0, 255, -1)
        return COMMAND_REPLIES[name].substitute(
            group=f',"Group":{group}' if group >= 0 else "",
            frame=_number(request, "FrameNumber", 0, 127, 1),
            port=_number(request, "PortNumber", 0, 0xFFFF, 1),
            register=_number(request, "RegisterNumber", -0x8000, 0x7FFF, 1),
            time=self.time_tag,
        )


class WireEvent(NamedTuple):
    """One entry of the realistic mode's record of its data connections."""

    time: float  # time.monotonic() in the fake, the same clock as the test's
    event: str  # "received", "sent", or "dropped" (an instruction held when FRC_Abort came)
    line: bytes  # without its CR LF; for "dropped" the instruction's request line

    @property
    def packet(self) -> Any:
        return json.loads(self.line)


class RmiFake(FakeProcess):
    """Test-side handle: `fake.handshake` and `fake.data` are the two channels' scripts.

    Options (keyword arguments): `auto`, `data_port`, `major`, `minor` as for the handshake and
    the automatic answers; `realistic=True` for a controller that runs its instructions, with
    `motion_time` (seconds a motion runs, 0.02), `capacity` (instructions it holds, 8),
    `check_sequence` (refuse numbers out of order, True), `command_errors` (per command name,
    the error numbers its next requests are refused with, one each, by a reply without data) and
    `garble` (per command or instruction name, how its next replies are spoilt, one each: "cut",
    "not json", "text KEY", or None for a whole one; see `garbled`).
    """

    peer = RmiPeer

    @property
    def handshake(self) -> Script:
        return self.script("handshake")

    @property
    def data(self) -> Script:
        return self.script("data")

    @property
    def data_port(self) -> int:
        return self.ports["data"]

    def wire(self) -> list[WireEvent]:
        """Realistic mode: every line received and sent on the data connections, in order."""
        return [WireEvent(*entry) for entry in self.report()["peer"]["wire"]]

    def held(self) -> list[int]:
        """Realistic mode: the numbers of the instructions held now, the running one first."""
        return self.report()["peer"]["held"]

    def connect_reply(self, **fields: int) -> bytes:
        """The handshake reply naming this fake's data port (fields override the defaults)."""
        fields.setdefault("port", self.data_port)
        fields.setdefault("major", self.options.get("major", 8))
        fields.setdefault("minor", self.options.get("minor", 0))
        return connect_reply(**fields)


def main() -> None:
    parser = argparse.ArgumentParser(description="Serve a fake RMI controller until killed.")
    parser.add_argument("--address", default="127.0.0.2", help="loopback address (127.x.x.x)")
    parser.add_argument("--data-port", type=int, default=0, help="data port (0: any free one)")
    parser.add_argument(
        "--realistic", action="store_true", help="answer each instruction once it has run"
    )
    parser.add_argument(
        "--motion-time", type=float, default=0.02, help="seconds a motion runs (--realistic)"
    )
    args = parser.parse_args()
    peer = RmiPeer(
        auto=True, data_port=args.data_port, realistic=args.realistic, motion_time=args.motion_time
    )
    serve_forever(peer, args.address)


if __name__ == "__main__":
    main()

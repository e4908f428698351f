"""Fake RMI controller: handshake on port 16001, then JSON lines on a data port it names.

Scripted by default on the data connection; the handshake answers itself unless scripted.
With `auto=True` the data connection answers every known request plausibly too. Every reply
is written out by hand below; the requests are read with Python's own `json` module only to
pick the automatic answer.

Run `python -m tests.fakes.rmi --address 127.0.0.2` for a controller that serves until killed.
"""

from __future__ import annotations

import argparse
import json
from string import Template

from .harness import ChannelDef, FakeProcess, Peer, Reply, Script, crlf, serve_forever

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


def _number(request: dict, key: str, low: int, high: int, default: int) -> int:
    """The request's integer under `key` when the reply's field can hold it, else `default`."""
    value = request.get(key)
    ok = isinstance(value, int) and not isinstance(value, bool) and low <= value <= high
    return value if ok else default


class RmiPeer(Peer):
    """Channels "handshake" (port 16001) and "data" (`data_port`, 0 for an ephemeral one)."""

    def __init__(self, auto: bool = False, data_port: int = 0, major: int = 8, minor: int = 0):
        super().__init__(auto={"handshake", "data"} if auto else {"handshake"})
        self.data_port, self.major, self.minor = data_port, major, minor
        self.time_tag = 0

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


class RmiFake(FakeProcess):
    """Test-side handle: `fake.handshake` and `fake.data` are the two channels' scripts."""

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
    args = parser.parse_args()
    serve_forever(RmiPeer(auto=True, data_port=args.data_port), args.address)


if __name__ == "__main__":
    main()

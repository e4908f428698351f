"""Fake HMI controller: the binary message protocol on port 60008 of its own loopback address.

Every message is 56 bytes (a 42-byte header and a 14-byte body) plus, for the extended forms,
`text_len` payload bytes; the framer cuts the stream by that length alone. The replies are
built by hand below from the field layouts, with `struct` packing little-endian integers.
With `auto=True` (the default) the fake answers the connection handshake and every request
that no script step takes: INIT with the INIT reply, every other request with an empty
`Resp` bearing the request's sequence number.

With `model=True` the automatic answers come from a model of the controller's memory instead:
register, word and bit writes are stored and reads return them (a bit read in whole bytes, from the
byte that holds its first signal, as a controller answers it), and the command port's "SETASG"
maps a block of registers onto a controller variable ("CLRASG" drops every mapping), so that a
register write inside a block changes the variable and a read of the block returns it. The
variables live on across connections; the mappings are the controller's, shared by all of them.
Further options shape the model's behaviour: `hang_up_after_handshake` closes each connection
right after answering "CLRASG", `setasg_delay` holds every "SETASG" answer back that many seconds,
and `reorder` answers reads in groups of that many, each group last request first.

Options that make the fake behave like a controller in service (any mode):
- `answer_delay`: answers strictly in order, each that many seconds after the one before it (or
  after its request arrived, when the controller was idle), without stalling the fake's loop;
- `refuse`: (segment, first address) pairs whose reads and writes are answered with an `Error`
  message echoing the request's sequence number and carrying the status bytes `REFUSED_STATUS`;
  a refused write changes nothing;
- `restart_on_close`: the end of a connection stands for a restart of the controller, which loses
  every ASG mapping (its variables and registers keep their values);
- `unanswered`: a sequence byte; the first request bearing it is taken and never answered;
- `stray_errors`: (interval, sequence byte): once a request bearing that byte has been answered on a
  connection, an `Error` message with that byte (which by then nobody awaits) every `interval` seconds on it.
The peer's report holds the model's mappings and the addresses of plain registers written.

Run `python3 -m fakes.hmi --address 127.0.0.2 [--model]` from tests/, as the other fakes are, for a controller
that serves until killed.
"""

from __future__ import annotations

import argparse
import struct
import time
from collections import deque
from typing import NamedTuple

from .harness import ChannelDef, FakeProcess, Peer, Reply, Script, serve_forever

HMI_PORT = 60008
HEADER_LEN, FIXED_LEN = 42, 56

# pkt_type, seq1, text_len, unk1, operation1, unk2, operation2, unk3, unk4, time (3 bytes),
# unk5, seq2, msg_type, mbox_src, mbox_dst, pkt_num, total_pkt_num
HEADER = struct.Struct("<HHHHIIIIH3sBBBIIBB")
assert HEADER.size == HEADER_LEN

INIT, EXT_REQ, EXT_RESP, REQ, ERROR, RESP = 0x00, 0x80, 0x94, 0xC0, 0xD1, 0xD4
RECEIVE, INIT_RX, TRANSMIT = 3, 1, 2
READING, WRITING, INIT_FINISH = 0x200, 0x100, 1

INIT_REQUEST = bytes(FIXED_LEN)
# The second handshake request, as the driver must send it.
SECOND_REQUEST = bytes.fromhex(
    "0800 0100 0000 0000 00010000 00000000 00010000 00000000 0000 000000 00 01 C0 00000000 "
    "100E0000 01 01 4F 01 0000 0000 000000000000 0000".replace(" ", "")
)


def split_messages(buffer: bytearray) -> list[bytes]:
    """Cut complete messages off the front of `buffer`: 56 + text_len bytes each."""
    frames = []
    while len(buffer) >= HEADER_LEN:
        (text_len,) = struct.unpack_from("<H", buffer, 4)
        end = FIXED_LEN + text_len
        if len(buffer) < end:
            break
        frames.append(bytes(buffer[:end]))
        del buffer[:end]
    return frames


def header(
    pkt_type: int = RECEIVE,
    seq: int = 0,
    text_len: int = 0,
    op1: int = READING,
    op2: int | None = None,
    msg_type: int = RESP,
    seq2: int | None = None,
    mbox_dst: int = 0,
    pkt_num: int = 0,
    total_pkt_num: int = 0,
) -> bytes:
    return HEADER.pack(
        pkt_type, seq, text_len, 0, op1, 0, op1 if op2 is None else op2, 0, 0, b"\0\0\0", 0,
        seq & 0xFF if seq2 is None else seq2, msg_type, 0, mbox_dst, pkt_num, total_pkt_num,
    )  # fmt: skip


def init_reply(seq2: int = 0) -> bytes:
    """The INIT acknowledgement: InitRx, operation1 InitFinish, everything else zero."""
    return header(INIT_RX, 0, 0, INIT_FINISH, 0, INIT, seq2=seq2) + bytes(14)


def resp(seq: int, payload: bytes = b"", status_flags: int = 0, text_len: int = 0) -> bytes:
    """A `Resp`: unk1, the 6-byte inline payload, then the PLC status record. A `text_len` makes
    the header claim that many bytes behind the body, which are sent as 0x5A."""
    body = struct.pack("<H6sBBHH", 0, payload.ljust(6, b"\0"), 0, 0, 0, status_flags)
    return header(seq=seq, text_len=text_len) + body + b"\x5a" * text_len


def ext_resp(seq: int, payload: bytes) -> bytes:
    """An `ExtResp` with its payload behind the 56 bytes."""
    body = struct.pack("<6sBBBBHH", bytes(6), 1, 1, 0x04, 0x08, 0, 0)
    return header(seq=seq, text_len=len(payload), msg_type=EXT_RESP) + body + payload


REFUSED_STATUS = b"\x05\x2a"  # the status bytes the fake's `Error` messages carry


def error_reply(seq: int, status: bytes = b"") -> bytes:
    """The controller's `Error` message: the request's sequence numbers, then a 14-byte body whose first
    bytes are the controller's status."""
    return header(seq=seq, msg_type=ERROR) + status.ljust(14, b"\0")


def write_request(seq: int, segment: int, index: int, count: int, data: bytes) -> bytes:
    """A write request as the driver builds it: inline up to 6 bytes, extended beyond."""
    if len(data) <= 6:
        head = header(TRANSMIT, seq, 0, WRITING, msg_type=REQ, mbox_dst=0x0E10, pkt_num=1, total_pkt_num=1)
        return head + struct.pack("<BBHH6sH", 0x07, segment, index, count, data.ljust(6, b"\0"), 0)
    head = header(TRANSMIT, seq, len(data), WRITING, msg_type=EXT_REQ, mbox_dst=0x0E10, pkt_num=1, total_pkt_num=1)
    return head + struct.pack("<6sBBBBHH", bytes(6), 1, 1, 0x07, segment, index, count) + data


GLOBAL_BYTE = 0x38
REGISTERS, ANALOG_INPUT, ANALOG_OUTPUT, INPUT_BIT, OUTPUT_BIT = 0x08, 0x0A, 0x0C, 0x46, 0x48


def read_request(seq: int, segment: int, index: int, size: int) -> bytes:
    """A data read as the driver builds it: always inline, with an all-zero payload."""
    head = header(TRANSMIT, seq, 0, READING, msg_type=REQ, mbox_dst=0x0E10, pkt_num=1, total_pkt_num=1)
    return head + struct.pack("<BBHH6sH", 0x04, segment, index, size, bytes(6), 0)


def command_request(seq: int, text: str, index: int = 0) -> bytes:
    """A text written to the command port."""
    data = text.encode()
    return write_request(seq, GLOBAL_BYTE, index, len(data), data)


def seq_of(frame: bytes) -> int:
    return frame[2]


READ_SYS_MEMORY, WRITE_SYS_MEMORY = 0x04, 0x07
BIT_SEGMENTS = (INPUT_BIT, OUTPUT_BIT)


class Request(NamedTuple):
    seq: int
    service: int
    segment: int
    index: int
    size: int
    data: bytes  # the written bytes (inline ones cut to their length); empty for reads


def parse_request(frame: bytes) -> Request | None:
    """The fields of a read or write request, from the documented offsets; None for anything else."""
    if len(frame) < FIXED_LEN:
        return None
    seq, text_len = struct.unpack_from("<HH", frame, 2)
    if frame[31] == REQ:
        service, segment, index, size = struct.unpack_from("<BBHH", frame, 42)
        inline = frame[48:54]
        if service != WRITE_SYS_MEMORY:
            return Request(seq, service, segment, index, size, b"")
        if segment in BIT_SEGMENTS:
            length = (index % 8 + size + 7) // 8
        elif segment == GLOBAL_BYTE:
            length = size
        else:
            length = 2 * size
        return Request(seq, service, segment, index, size, inline[:length])
    if frame[31] == EXT_REQ:
        service, segment, index, size = struct.unpack_from("<BBHH", frame, 50)
        return Request(seq, service, segment, index, size, frame[FIXED_LEN : FIXED_LEN + text_len])
    return None


def data_reply(seq: int, payload: bytes) -> bytes:
    """Up to 6 bytes travel inline in a `Resp`, more in an `ExtResp`."""
    return resp(seq, payload) if len(payload) <= 6 else ext_resp(seq, payload)


class Controller:
    """The modelled controller: memories by segment, variables, and register blocks mapped onto them."""

    def __init__(self) -> None:
        self.words: dict[tuple[int, int], int] = {}  # (segment, 0-based word address) -> unsigned word
        self.bits: dict[tuple[int, int], bool] = {}  # (segment, bit address) -> signal
        self.variables: dict[str, bytearray] = {}  # variable text -> its register image
        self.blocks: list[tuple[int, int, str]] = []  # (first register from 1, size, variable), oldest first

    def block_of(self, register: int) -> tuple[int, str] | None:
        """(offset in the block, variable) of a 1-based register; the newest mapping wins."""
        for first, size, name in reversed(self.blocks):
            if first <= register < first + size:
                return register - first, name
        return None

    def write_word(self, segment: int, address: int, word: int) -> None:
        if segment == REGISTERS and (found := self.block_of(address + 1)):
            offset, name = found
            image = self.variables.setdefault(name, bytearray())
            if len(image) < 2 * offset + 2:
                image.extend(bytes(2 * offset + 2 - len(image)))
            image[2 * offset : 2 * offset + 2] = struct.pack("<H", word)
            return
        self.words[(segment, address)] = word

    def read_word(self, segment: int, address: int) -> int:
        if segment == REGISTERS and (found := self.block_of(address + 1)):
            offset, name = found
            image = self.variables.get(name, b"")
            return struct.unpack("<H", image[2 * offset : 2 * offset + 2].ljust(2, b"\0"))[0]
        return self.words.get((segment, address), 0)

    def command(self, text: str) -> None:
        fields = text.split(" ")
        if fields == ["CLRASG"]:
            self.blocks.clear()
        elif fields[0] == "SETASG" and len(fields) == 5:
            self.blocks.append((int(fields[1]), int(fields[2]), fields[3]))

    def serve(self, r: Request) -> bytes:
        """The reply to one read or write request."""
        if r.service == WRITE_SYS_MEMORY:
            if r.segment == GLOBAL_BYTE:
                for text in r.data.decode(errors="replace").split("\r"):
                    self.command(text)
            elif r.segment in BIT_SEGMENTS:
                off = r.index % 8
                for k in range(r.size):
                    self.bits[(r.segment, r.index + k)] = bool(r.data[(off + k) // 8] >> ((off + k) % 8) & 1)
            else:
                for k in range(r.size):
                    self.write_word(r.segment, r.index + k, struct.unpack_from("<H", r.data, 2 * k)[0])
            return resp(r.seq)
        if r.segment in BIT_SEGMENTS:
            # A controller answers bit reads in whole bytes, from the byte that holds the first signal
            # asked for: a one-bit read gets that signal's seven neighbours too.
            first = r.index - r.index % 8
            packed = bytearray((r.index % 8 + r.size + 7) // 8)
            for k in range(8 * len(packed)):
                if self.bits.get((r.segment, first + k)):
                    packed[k // 8] |= 1 << (k % 8)
            return data_reply(r.seq, bytes(packed))
        words = [self.read_word(r.segment, r.index + k) for k in range(r.size)]
        return data_reply(r.seq, struct.pack(f"<{len(words)}H", *words))


class HmiPeer(Peer):
    """One channel, "hmi", on port 60008."""

    def __init__(
        self,
        auto: bool = True,
        model: bool = False,
        hang_up_after_handshake: bool = False,
        setasg_delay: float = 0.0,
        reorder: int = 1,
        answer_delay: float = 0.0,
        refuse: tuple[tuple[int, int], ...] = (),
        restart_on_close: bool = False,
        unanswered: int | None = None,
        stray_errors: tuple[float, int] | None = None,
    ):
        super().__init__(auto=auto)
        if answer_delay and hang_up_after_handshake:
            raise ValueError("a slow controller cannot also hang up right after its answer")
        self.controller = Controller() if model else None
        self.hang_up_after_handshake = hang_up_after_handshake
        self.setasg_delay = setasg_delay
        self.reorder = reorder
        self.held: list[bytes] = []  # read replies waiting for their group to fill
        self.answer_delay = answer_delay
        self.refuse = {tuple(r) for r in refuse}
        self.restart_on_close = restart_on_close
        self.queued: deque[tuple[float, bytes]] = deque()  # (when, answer) of a slow controller, in order
        self.last_answer = 0.0  # when the slow controller's latest queued answer goes out
        self.unanswered = unanswered
        self.stray_errors = stray_errors
        self.next_stray: float | None = None  # when the next stray Error message goes out

    def channel_defs(self) -> list[ChannelDef]:
        return [ChannelDef("hmi", HMI_PORT, framer=split_messages)]

    def auto_reply(self, channel: str, frame: bytes) -> Reply | None:
        if self.unanswered is not None and frame != INIT_REQUEST and seq_of(frame) == self.unanswered:
            self.unanswered = None
            return Reply(b"")  # taken, never answered
        reply = self.answer(frame)
        self._arm_strays(frame, reply)
        if reply is None or not self.answer_delay or not reply.data:
            return reply
        # A slow controller: each answer a fixed time after the one before it, strictly in order.
        when = max(time.monotonic(), self.last_answer) + self.answer_delay
        self.last_answer = when
        self.queued.append((when, reply.data))
        return Reply(b"")

    def _arm_strays(self, frame: bytes, reply: Reply | None) -> None:
        """Stray Error messages start once a request bearing their byte has been answered."""
        if self.stray_errors is None or self.next_stray is not None or reply is None or not reply.data:
            return
        interval, seq = self.stray_errors
        if frame != INIT_REQUEST and seq_of(frame) == seq:
            self.next_stray = time.monotonic() + interval

    def due(self, channel: str, now: float) -> list[bytes]:
        out = []
        while self.queued and self.queued[0][0] <= now:
            out.append(self.queued.popleft()[1])
        if self.next_stray is not None and self.next_stray <= now:
            interval, seq = self.stray_errors
            out.append(error_reply(seq, REFUSED_STATUS))
            self.next_stray = now + interval
        return out

    def next_due(self) -> float | None:
        times = [t for t in (self.queued[0][0] if self.queued else None, self.next_stray) if t is not None]
        return min(times, default=None)

    def closed(self, channel: str) -> None:
        self.queued.clear()
        self.last_answer = 0.0
        self.next_stray = None
        if self.restart_on_close and self.controller is not None:
            self.controller.blocks.clear()

    def report(self) -> dict:
        if self.controller is None:
            return {}
        return {
            "blocks": list(self.controller.blocks),
            "registers": sorted(a + 1 for (segment, a) in self.controller.words if segment == REGISTERS),
        }

    def answer(self, frame: bytes) -> Reply | None:
        if frame == INIT_REQUEST:
            return Reply(init_reply())
        request = parse_request(frame)
        if request is not None and (request.segment, request.index) in self.refuse:
            return Reply(error_reply(request.seq, REFUSED_STATUS))
        if self.controller is None:
            if len(frame) >= FIXED_LEN and frame[31] in (REQ, EXT_REQ):
                return Reply(resp(struct.unpack_from("<H", frame, 2)[0]))
            return None
        if request is None:
            return None
        if request.service not in (READ_SYS_MEMORY, WRITE_SYS_MEMORY):
            return Reply(resp(request.seq))  # the handshake's second request
        reply = self.controller.serve(request)
        if request.segment == GLOBAL_BYTE:
            if self.setasg_delay and request.data.startswith(b"SETASG"):
                time.sleep(self.setasg_delay)  # the whole controller stalls: the answer is simply late
            if self.hang_up_after_handshake and request.data == b"CLRASG":
                return Reply(reply, close=True)
        if request.service == READ_SYS_MEMORY and self.reorder > 1:
            self.held.append(reply)
            if len(self.held) < self.reorder:
                return Reply(b"")
            group, self.held = self.held, []
            return Reply(b"".join(reversed(group)))
        return Reply(reply)


class HmiFake(FakeProcess):
    """Test-side handle: `fake.hmi` is the channel's script."""

    peer = HmiPeer

    @property
    def hmi(self) -> Script:
        return self.script("hmi")


def main() -> None:
    parser = argparse.ArgumentParser(description="Serve a fake HMI controller until killed.")
    parser.add_argument("--address", default="127.0.0.2", help="loopback address (127.x.x.x)")
    parser.add_argument("--model", action="store_true", help="answer from a model of registers and variables")
    args = parser.parse_args()
    serve_forever(HmiPeer(auto=True, model=args.model), args.address)


if __name__ == "__main__":
    main()

"""Fake HMI controller: the binary message protocol on port 60008 of its own loopback address.

Every message is 56 bytes (a 42-byte header and a 14-byte body) plus, for the extended forms,
`text_len` payload bytes; the framer cuts the stream by that length alone. The replies are
built by hand below from the field layouts, with `struct` packing little-endian integers.
With `auto=True` (the default) the fake answers the connection handshake and every request
that no script step takes: INIT with the INIT reply, every other request with an empty
`Resp` bearing the request's sequence number.

Run `python -m tests.fakes.hmi --address 127.0.0.2` for a controller that serves until killed.
"""

from __future__ import annotations

import argparse
import struct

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


def error_reply(seq: int) -> bytes:
    """The controller's `Error` message type, which has no body form."""
    return header(seq=seq, msg_type=ERROR) + bytes(14)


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


class HmiPeer(Peer):
    """One channel, "hmi", on port 60008."""

    def __init__(self, auto: bool = True):
        super().__init__(auto=auto)

    def channel_defs(self) -> list[ChannelDef]:
        return [ChannelDef("hmi", HMI_PORT, framer=split_messages)]

    def auto_reply(self, channel: str, frame: bytes) -> Reply | None:
        if frame == INIT_REQUEST:
            return Reply(init_reply())
        if len(frame) >= FIXED_LEN and frame[31] in (REQ, EXT_REQ):
            return Reply(resp(struct.unpack_from("<H", frame, 2)[0]))
        return None


class HmiFake(FakeProcess):
    """Test-side handle: `fake.hmi` is the channel's script."""

    peer = HmiPeer

    @property
    def hmi(self) -> Script:
        return self.script("hmi")


def main() -> None:
    parser = argparse.ArgumentParser(description="Serve a fake HMI controller until killed.")
    parser.add_argument("--address", default="127.0.0.2", help="loopback address (127.x.x.x)")
    args = parser.parse_args()
    serve_forever(HmiPeer(auto=True), args.address)


if __name__ == "__main__":
    main()

"""Trivial line echo peer, used to test the fake harness itself."""

from __future__ import annotations

from .harness import ChannelDef, FakeProcess, Peer, Reply, Script, crlf

ECHO_PORT = 47011  # fixed, like a controller port, so address allocation is exercised


class EchoPeer(Peer):
    """One channel "echo": "\\r\\n" lines; automatic mode sends every line back."""

    def channel_defs(self) -> list[ChannelDef]:
        return [ChannelDef("echo", ECHO_PORT)]

    def auto_reply(self, channel: str, frame: bytes) -> Reply | None:
        return Reply(crlf(frame))


class EchoFake(FakeProcess):
    peer = EchoPeer

    @property
    def echo(self) -> Script:
        return self.script("echo")

    @property
    def port(self) -> int:
        return self.ports["echo"]

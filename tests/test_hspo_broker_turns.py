"""The HSPO broker's loop under load and at its edges: floods, registrations that must be live at
once, an idle broker that must not spin, packets from before a controller restart, and stopping
and restarting the broker."""

from __future__ import annotations

import time

import pytest

from kelvane._kelvane_core import hspo
from fakes.hspo import HspoController, HspoStreamer, free_port, tcp, var
from proc_threads import thread_id, thread_ids, until_asleep

HspoReceiver = hspo.HspoReceiver
PATIENCE = 5.0


def wait_until(predicate, bound: float) -> None:
    """Polls `predicate` until it holds or `bound` seconds pass (a guard against a hang only)."""
    end = time.monotonic() + bound
    while not predicate() and time.monotonic() < end:
        time.sleep(0.005)


FLOOD_SOURCES = ["127.0.0.60", "127.0.0.61", "127.0.0.62", "127.0.0.63"]
FAN_OUT = 50
# Each flood runs this long unless stopped: far beyond the test, so what the broker does while one still
# runs it did during the flood, and a loop held until the flood is over shows as its senders gone. How
# soon it does it under the flood is a figure of bench/idle_waits.py.
FLOOD_LIFETIME = 60.0


def test_flood_leaves_the_loop_free_for_its_other_work(broker):
    # Registered floods, each address with many receivers: every datagram is decoded, stamped and
    # queued for each of them, which costs the broker far more than it costs the senders.
    flooded = [HspoReceiver(s, packet_buffer_size=4) for s in FLOOD_SOURCES for _ in range(FAN_OUT)]
    silent = HspoReceiver("127.0.0.64", connection_timeout_secs=0.05)
    with HspoController("127.0.0.64", broker) as c:
        c.send(var(1, 1))
        assert silent.var.wait_for(PATIENCE) is not None
    floods = [HspoStreamer(s, broker, [var(i, i * 8) for i in range(1, 64)], interval=0, burst=1000,
                           lifetime=FLOOD_LIFETIME)
              for s in FLOOD_SOURCES]

    def flooding() -> bool:
        return all(f.proc.poll() is None for f in floods)

    try:
        # The flood is under way: every flooded receiver has had some of it.
        for rx in flooded[::FAN_OUT]:
            assert rx.var.wait_for(PATIENCE) is not None
        late = HspoReceiver("127.0.0.65")
        with HspoStreamer("127.0.0.65", broker, [tcp(i, i * 8) for i in range(1, 1000)], interval=0.001):
            got = late.tcp.wait_for(PATIENCE)
        assert got is not None, "a receiver registered during the flood got nothing"
        wait_until(lambda: not silent.is_connected(), FLOOD_LIFETIME)
        assert silent.is_connected() is False, "a silent controller stayed connected"
        assert flooding(), "the silent controller was seen only once the flood was over"
        # A loop held by the flood would take the stop only once its senders are gone.
        hspo.destroy_broker()
        assert flooding(), "destroy_broker returned only once the flood was over"
    finally:
        for f in floods:
            f.stop()
    del flooded


@pytest.mark.parametrize("keep_receiver", [True, False], ids=["receiver alive", "receiver released"])
def test_idle_broker_with_a_zero_time_out_does_not_spin(broker, keep_receiver):
    rx = HspoReceiver("127.0.0.66", connection_timeout_secs=0.0)
    if not keep_receiver:
        del rx
        time.sleep(0.05)  # a sweep forgets the registration
    # A spinning thread is never seen asleep; a waiting one sleeps between its turns. (What it costs
    # idle is a figure of bench/idle_waits.py.)
    until_asleep(thread_id("hspo_server"))


def test_zero_time_out_keeps_its_meaning_for_the_connected_flag(broker):
    rx = HspoReceiver("127.0.0.67", connection_timeout_secs=0.0)
    with HspoController("127.0.0.67", broker) as c:
        c.send(var(1, 1))
        assert rx.var.wait_for(PATIENCE) is not None
    wait_until(lambda: not rx.is_connected(), PATIENCE)
    assert rx.is_connected() is False


RECEIVERS_AGE = 0.25  # seconds


def restart_from(index: int, clock: int) -> list[bytes]:
    """Sixteen pose datagrams counting up from a lower index: the sixteenth is taken as the
    controller's restart."""
    return [tcp(index + i, clock + i * 8000) for i in range(16)]


# Each case: what the controller sends, and for each packet taken from the channel (by index and
# clock: a restarted stream counts through its old indices again) whether its receive time is known
# once the stream no longer keeps the packet itself.
RESTART_CASES = [
    pytest.param([tcp(1000, 5_000_000)] + restart_from(1, 100), {(1000, 5_000_000): False, (16, 120_100): True},
                 id="packet from before a restart"),
    pytest.param([tcp(1000, 5_000_000), tcp(1001, 5_008_000)] + restart_from(1, 100) + [tcp(17, 130_000)],
                 {(1000, 5_000_000): False, (1001, 5_008_000): False, (16, 120_100): True, (17, 130_000): True},
                 id="newer packets after the restart map"),
    pytest.param([tcp(100 + i, 5_000_000) for i in range(5)] + restart_from(1, 100)
                 + [tcp(i, 120_100 + (i - 16) * 800) for i in range(17, 201)],
                 {**{(i, 5_000_000): False for i in range(100, 105)},
                  **{(i, 120_100 + (i - 16) * 800): True for i in range(16, 201)}},
                 id="new stream counted past the old packets"),
    pytest.param([tcp(1, 4_294_960_000), tcp(2, 200)], {(1, 4_294_960_000): True, (2, 200): True},
                 id="a clock wrap is no restart"),
]


@pytest.mark.parametrize("datagrams, known", RESTART_CASES)
def test_receive_time_of_packets_from_before_a_restart(broker, datagrams, known):
    rx = HspoReceiver("127.0.0.68", packet_buffer_size=256)
    # A second receiver of the address that keeps only the newest packet: it maps the others.
    mapped = HspoReceiver("127.0.0.68", packet_buffer_size=1)
    # A mapped time lies before the newest packet's by the controller clock between them (here up
    # to 0.2 s): one before the receivers existed would be no receive time.
    time.sleep(RECEIVERS_AGE)
    with HspoController("127.0.0.68", broker) as c:
        c.send(*datagrams)
        c.send(var(1, 1))
        # Everything before it has been handled, for each receiver: the broker hands a datagram to
        # them one after another.
        assert rx.var.wait_for(PATIENCE) is not None and mapped.var.wait_for(PATIENCE) is not None
    packets = rx.tcp.recv_all()
    assert sorted((p.index, p.clock) for p in packets) == sorted(known)
    for p in packets:
        # Still kept by the stream: the time it was received, from before the restart too.
        at = rx.tcp.received_at(p)
        assert isinstance(at, float) and abs(at - time.time()) < 60
        at = mapped.tcp.received_at(p)
        if known[(p.index, p.clock)]:
            assert isinstance(at, float) and abs(at - time.time()) < 60
        else:
            assert at is None, f"packet {p.index} from before the restart got {at}"


@pytest.mark.parametrize("busy", [False, True], ids=["idle broker", "busy broker"])
def test_receiver_is_live_when_its_constructor_returns(broker, busy):
    traffic = (HspoStreamer("127.0.0.69", broker, [var(i, i * 8) for i in range(1, 64)], interval=0.0005,
                            burst=20)
               if busy else None)
    # Many receivers of the traffic keep the broker reading most of the time.
    others = [HspoReceiver("127.0.0.69", packet_buffer_size=1) for _ in range(FAN_OUT)] if busy else None
    try:
        time.sleep(0.2 if busy else 0)
        for k in range(20):
            source = f"127.0.0.{70 + k}"
            with HspoController(source, broker) as c:
                rx = HspoReceiver(source)
                # Right after the constructor returned; a busy machine gets a few more, 1 ms apart.
                for i in range(1, 21 if busy else 3):
                    c.send(tcp(i, i * 8))
                    if busy:
                        time.sleep(0.001)
                got = rx.tcp.wait_for(PATIENCE)
            # Under load the kernel may drop a datagram of its own accord; a live registration gets
            # what arrives.
            assert got is not None, f"trial {k}: datagrams sent right after the constructor were lost"
    finally:
        if traffic:
            traffic.stop()
    del others


@pytest.mark.parametrize("wait_for_thread", [True, False])
def test_destroy_returns_at_once_and_the_port_can_be_taken_again(wait_for_thread):
    hspo.destroy_broker()
    port = free_port()
    try:
        # Each round starts again on the same port. Woken or left to its own idle time-out, the broker
        # ends the same way: how soon destroy returns is a figure of bench/idle_waits.py.
        for _ in range(3):
            # A broker left without waiting may not have ended its thread yet.
            leaving = thread_ids("hspo_server")
            hspo.initialize_broker(f"127.0.0.1:{port}")
            assert hspo.has_broker_errored() is False
            until_asleep(thread_id("hspo_server", besides=leaving))  # the broker is in its idle wait
            hspo.destroy_broker(wait_for_thread)
        hspo.initialize_broker(f"127.0.0.1:{port}")
        assert hspo.has_broker_errored() is False
        rx = HspoReceiver("127.0.0.90")
        with HspoController("127.0.0.90", port) as c:
            c.send(tcp(1, 1))
            assert rx.tcp.wait_for(PATIENCE).index == 1
    finally:
        hspo.destroy_broker()


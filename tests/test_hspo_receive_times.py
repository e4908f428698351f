"""HSPO receive times against controllers that misbehave: restarts the index rule cannot see, repeated
datagrams arriving late, and bursts into a full queue; and of datagrams that wait in the broker's
socket while a receiver is made."""

from __future__ import annotations

import json
import os
import random
import struct
import subprocess
import sys
import time

import pytest

from kelvane._kelvane_core import hspo
from fakes.hspo import HspoController, tcp, var

HspoReceiver = hspo.HspoReceiver
PATIENCE = 5.0
SOURCE = "127.0.0.40"
OTHER = "127.0.0.41"
STEP = 8000  # µs per index step, as a controller sending every 8 ms


def settle(controller, rx, index):
    """Sends a variables datagram and waits for it: everything sent before has been handled."""
    controller.send(var(index, index))
    got = rx.var.wait_for(PATIENCE)
    assert got is not None and got.index == index


def stream(first_index, first_clock, count):
    return [tcp(first_index + i, first_clock + i * STEP) for i in range(count)]


# Each case: the controller's packets before its restart, and after it. Neither restart is one the
# backward-index rule sees (that takes sixteen packets in a row with a lower index).
RESTART_CASES = [
    # The index goes back by 10 and the clock starts again low: ten packets are held back, then the
    # new stream runs on past the old indices.
    pytest.param(stream(1000, 3_000_000_000, 10), stream(999, 5_000_000, 30), id="index back by 10"),
    # The index jumps far ahead while the clock starts again: taken for a clock wrap.
    pytest.param(stream(1000, 3_000_000_000, 10), stream(500_000, 5_000_000, 20),
                 id="index forward, clock restarted"),
]


@pytest.mark.parametrize("before, after", RESTART_CASES)
def test_restart_the_index_rule_misses_leaves_every_queued_time_true(broker, before, after):
    # Every packet queued from before the restart was received within the first window, every later
    # one within the second: a time outside its window (an hour off, or a pause's length) is false.
    rx = HspoReceiver(SOURCE, packet_buffer_size=256)
    with HspoController(SOURCE, broker) as c:
        t0 = time.time()
        c.send(*before)
        settle(c, rx, 1)
        t1 = time.time()
        time.sleep(0.3)
        t2 = time.time()
        c.send(*after)
        settle(c, rx, 2)
        t3 = time.time()
    packets = rx.tcp.recv_all()
    old = set(_keys(before))
    assert old <= {(p.index, p.clock) for p in packets}  # every old packet is still queued
    for p in packets:
        at = rx.tcp.received_at(p)
        if at is None:
            continue  # no time is allowed; a false one is not
        lo, hi = (t0, t1) if (p.index, p.clock) in old else (t2, t3)
        assert lo - 0.01 <= at <= hi + 0.01, f"packet {p.index}/{p.clock} mapped {at - lo:+.3f} s from its window"
    # The packets still queued are ones the receiver knows: each has its own time.
    assert all(rx.tcp.received_at(p) is not None for p in packets)


def _keys(datagrams):
    """(index, clock) of each datagram."""
    return [struct.unpack_from(">II", d, 4) for d in datagrams]


def test_late_repeat_of_the_newest_packet_is_not_delivered_and_moves_nothing(broker):
    rx = HspoReceiver(SOURCE, packet_buffer_size=64)
    with HspoController(SOURCE, broker) as c:
        newest = tcp(5, 5 * STEP)
        c.send(*stream(1, STEP, 4), newest)
        settle(c, rx, 1)
        packets = rx.tcp.recv_all()
        assert [p.index for p in packets] == [1, 2, 3, 4, 5]
        times = [rx.tcp.received_at(p) for p in packets]
        time.sleep(0.15)
        c.send(newest)  # the same datagram again, 150 ms late
        settle(c, rx, 2)
        assert rx.tcp.recv_all() == []  # the consumer got it once
        assert [rx.tcp.received_at(p) for p in packets] == times
        # The stream goes on as before.
        c.send(tcp(6, 6 * STEP))
        assert rx.tcp.wait_for(PATIENCE).index == 6


# A network that held datagrams hands them on late. Twenty packets with lower indexes in a row, after
# a hundred newer ones, used to be taken for a new start of the stream: from the sixteenth on each copy
# was handed to the consumer again, and the receive time of every packet mapped through the
# controller's clock was forgotten. Later, three copies from further back than the receiver remembers
# (dropped as out of order) each pushed out of its memory the oldest packet it had taken, so that of
# 25 copies from 1,023 back, ten were handed again as a new start.
LATE_COPY_CASES = [
    # packets sent, then the copies (by index), then one new packet
    pytest.param(120, list(range(1, 21)), id="twenty, 100 back"),
    pytest.param(1200, list(range(100, 103)) + list(range(177, 202)),
                 id="three from 1,100 back, then 25 from 1,023 back"),
]


@pytest.mark.parametrize("total, copies", LATE_COPY_CASES)
def test_late_copies_are_never_handed_and_keep_every_receive_time(broker, total, copies):
    rx = HspoReceiver(SOURCE, packet_buffer_size=2 * total)
    # Keeps only the newest packet: the others' times are mapped through the controller's clock.
    mapped = HspoReceiver(SOURCE, packet_buffer_size=1)
    # A mapped time lies before the newest packet's by the controller clock between them (120 ms
    # here): the receiver must be older than that, or the time would be no receive time.
    time.sleep(0.25)
    step = 120_000 // total  # µs of the controller's clock per packet
    sent = [tcp(i, i * step) for i in range(1, total + 1)]
    settled = 0
    with HspoController(SOURCE, broker) as c:
        # In rounds the broker's socket holds, each handled before the next is sent.
        for first in range(0, total, 100):
            c.send(*sent[first:first + 100])
            settled += 1
            settle(c, rx, settled)
            assert mapped.var.wait_for(PATIENCE) is not None
        packets = rx.tcp.recv_all()
        assert [p.index for p in packets] == list(range(1, total + 1))
        measured = [rx.tcp.received_at(p) for p in packets]
        assert all(mapped.tcp.received_at(p) is not None for p in packets)
        c.send(*(sent[i - 1] for i in copies))
        c.send(tcp(total + 1, (total + 1) * step))
        settle(c, rx, settled + 1)
        assert mapped.var.wait_for(PATIENCE) is not None
    assert [p.index for p in rx.tcp.recv_all()] == [total + 1]
    assert [p.index for p in mapped.tcp.recv_all()] == [total + 1]
    assert [rx.tcp.received_at(p) for p in packets] == measured
    assert all(mapped.tcp.received_at(p) is not None for p in packets)


def test_burst_into_a_full_queue_is_reported_once_with_its_count():
    # A second receiver with a queue of capacity 0 gets the same burst: it hands packets only to a
    # waiting consumer by design, and what it lets go is not reported.
    code = f"""
import sys, time
sys.path.insert(0, {os.path.dirname(__file__)!r})
from kelvane._kelvane_core import hspo
from fakes.hspo import HspoController, free_port, tcp, var
port = free_port()
hspo.initialize_broker(f"127.0.0.1:{{port}}")
rx = hspo.HspoReceiver("{SOURCE}", packet_buffer_size=4)
handover_only = hspo.HspoReceiver("{OTHER}", packet_buffer_size=0)
begin = time.monotonic()
with HspoController("{SOURCE}", port) as c, HspoController("{OTHER}", port) as other:
    burst = [tcp(i, i * 8000) for i in range(1, 41)]
    c.send(*burst)
    other.send(*burst)
    c.send(var(1, 1))
    assert rx.var.wait_for(5.0) is not None
    kept = [p.index for p in rx.tcp.recv_all()]
print(kept, time.monotonic() - begin, flush=True)
hspo.destroy_broker()
"""
    env = {k: v for k, v in os.environ.items() if k not in ("KELVANE_LOG", "NO_COLOR")}
    env.update(KELVANE_LOG="warn", NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60,
                         check=True)
    kept, took = out.stdout.rsplit(" ", 1)
    assert eval(kept) == [37, 38, 39, 40]
    warnings = [line for line in out.stderr.splitlines() if "WARN" in line]
    assert warnings, out.stderr
    for line in warnings:
        assert "kelvane::hspo" in line and "HSPO queue full, packets discarded" in line, line
        assert f"ip={SOURCE}" in line and "stream=tcp" in line, line
    assert sum(int(line.rsplit("discarded=", 1)[1].split()[0]) for line in warnings) == 36
    # Discards are counted for a second before they are reported: a burst taken in within that
    # second is one line (a machine too busy for that may split it).
    if float(took) < 1.0:
        assert len(warnings) == 1, out.stderr


# Motion groups stamp each cycle with one index and clock. The queue kept fewer packets than lay
# between a packet and its repeat, so the repeat was taken for new: queued again, it pushed out a
# newer packet and reached the consumer a second time.
@pytest.mark.parametrize("capacity, groups", [(1, 2), (4, 6)], ids=["queue of 1, two groups", "queue of 4, six groups"])
def test_a_repeat_is_dropped_however_short_the_queue(broker, capacity, groups):
    rx = HspoReceiver(SOURCE, packet_buffer_size=capacity)
    with HspoController(SOURCE, broker) as c:
        first = tcp(7, 7 * STEP, group=1)
        c.send(first)
        got = rx.tcp.wait_for(PATIENCE)
        assert (got.index, got.motion_group) == (7, 1)
        c.send(*(tcp(7, 7 * STEP, group=g) for g in range(2, groups + 1)))
        c.send(first)  # the network repeats group 1's datagram
        settle(c, rx, 1)
        kept = [(p.index, p.motion_group) for p in rx.tcp.recv_all()]
        assert kept == [(7, g) for g in range(groups - capacity + 1, groups + 1)]
        # The stream goes on.
        c.send(tcp(8, 8 * STEP, group=1))
        got = rx.tcp.wait_for(PATIENCE)
        assert (got.index, got.motion_group) == (8, 1)


def fuzzed_stream(rng, count):
    """Pose datagrams as a hostile or broken controller might send them: steady steps, clock wraps
    and restarts, indexes running back or leaping, repeats of earlier packets, noise."""
    index, clock = rng.randrange(2**32), rng.randrange(2**32)
    sent = []
    for _ in range(count):
        move = rng.random()
        if move < 0.4:
            index, clock = (index + 1) % 2**32, (clock + STEP + rng.randrange(-500, 500)) % 2**32
        elif move < 0.5:
            clock = rng.randrange(2**32 - 20 * STEP, 2**32)  # close before a wrap
        elif move < 0.6:
            index = (index - rng.randrange(1, 40)) % 2**32
        elif move < 0.7 and sent:
            sent.append(rng.choice(sent))
            continue
        elif move < 0.8:
            clock = rng.randrange(2**32)
        elif move < 0.9:
            index = (index + rng.randrange(1, 2**31)) % 2**32
        else:
            index, clock = rng.randrange(2**32), rng.randrange(2**32)
        sent.append(tcp(index, clock))
    return sent


# Asked of receivers that keep no packet or one, which map every other packet through their clocks,
# the receive time of a packet of a fuzzed stream once lay before the receiver existed, or days
# ahead. Every answer lies between the receiver's creation and the moment it is given, or is None.
@pytest.mark.parametrize("seed", range(3))
def test_received_at_lies_within_the_receivers_life_for_a_fuzzed_stream(broker, seed):
    rng = random.Random(seed)
    born = time.time()
    receivers = [HspoReceiver(SOURCE, packet_buffer_size=n) for n in (0, 1)]
    collector = HspoReceiver(SOURCE, packet_buffer_size=4096)
    packets, impossible = [], []
    with HspoController(SOURCE, broker) as c:
        datagrams = fuzzed_stream(rng, 400)
        for start in range(0, len(datagrams), 20):
            c.send(*datagrams[start:start + 20])
            settle(c, rx=collector, index=start + 1)
            packets += collector.tcp.recv_all()
            for p in packets:
                for rx in receivers:
                    at = rx.tcp.received_at(p)
                    if at is not None and not born <= at <= time.time():
                        impossible.append((p.index, p.clock, at - born))
    assert len(packets) > 50
    assert impossible == [], "index, clock, seconds after the receiver was made"


KERNEL_HELD = 300  # datagrams sent to the broker's socket before the receiver is made

# The child: the broker's thread shares one CPU with this one, which runs first-in-first-out above
# it, so the broker cannot read the socket until this thread blocks, in the receiver's hand-over.
# The datagrams are sent, and counted in the socket's kernel queue (or among its drops, once the
# queue is full), before the receiver is made: the broker reads every one of them only after.
KERNEL_HELD_CHILD = """
import json, os, sys, time
sys.path.insert(0, {tests!r})
from kelvane._kelvane_core import ThreadConfig, hspo
from fakes.hspo import HspoController, free_port, tcp, var

def socket_queue(port):
    # (bytes queued, datagrams dropped) of the broker's socket.
    for line in open("/proc/net/udp").read().splitlines()[1:]:
        f = line.split()
        if f[1] == "0100007F:%04X" % port:
            return int(f[4].split(":")[1], 16), int(f[-1])
    raise AssertionError("the broker's socket is not in /proc/net/udp")

def wait_for(predicate):
    end = time.monotonic() + 10.0
    while not predicate():
        assert time.monotonic() < end, "the socket's queue never came to the state waited for"

cpu = min(os.sched_getaffinity(0))
os.sched_setaffinity(0, {{cpu}})
port = free_port()
hspo.initialize_broker(f"127.0.0.1:{{port}}", ThreadConfig(priority=0, cpu_affinity=cpu))
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
except PermissionError:
    print(json.dumps("no real-time scheduling"), flush=True)
    sys.exit(0)
with HspoController({source!r}, port) as c:
    _, dropped = socket_queue(port)
    sent_from = time.time()
    c.send(tcp(1, 8000))
    wait_for(lambda: socket_queue(port)[0] > 0)
    size = socket_queue(port)[0]  # what one datagram takes of the queue
    c.send(*(tcp(i, i * 8000) for i in range(2, {count} + 1)))
    def all_taken():
        queued, drops = socket_queue(port)
        return queued // size + drops - dropped == {count}
    wait_for(all_taken)
    held = socket_queue(port)[0] // size
    made_at = time.time()
    rx = hspo.HspoReceiver({source!r}, packet_buffer_size=512)
    os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    wait_for(lambda: socket_queue(port)[0] == 0)  # room again: the next datagram is not dropped
    c.send(var(1, 1))  # behind every held datagram: once it is here, they are all queued
    assert rx.var.wait_for(5.0) is not None
    packets = rx.tcp.recv_all()
    times = [rx.tcp.received_at(p) for p in packets]
print(json.dumps({{"held": held, "indices": [p.index for p in packets], "times": times,
                  "sent_from": sent_from, "made_at": made_at}}), flush=True)
hspo.destroy_broker()
"""


# Datagrams the kernel took just before a receiver was made, and the broker read after, are queued for
# it with receive stamps from before its creation. Their receive times were refused as impossible.
def test_datagrams_held_in_the_socket_while_a_receiver_is_made_keep_their_receive_times():
    code = KERNEL_HELD_CHILD.format(tests=os.path.dirname(__file__), source=SOURCE, count=KERNEL_HELD)
    env = {k: v for k, v in os.environ.items() if k not in ("KELVANE_LOG", "NO_COLOR")}
    env.update(KELVANE_LOG="warn", NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    if got == "no real-time scheduling":
        pytest.skip("this machine refuses first-in-first-out scheduling, which holds the broker back")
    held = got["held"]
    assert held > 100, "the socket held too few datagrams to show anything"
    assert got["indices"] == list(range(1, held + 1))  # each held datagram is queued for the receiver
    wrong = [(i, t) for i, t in zip(got["indices"], got["times"])
             if t is None or not got["sent_from"] - 0.001 <= t <= got["made_at"] + 0.001]
    assert wrong == [], f"of {held} held datagrams, (index, receive time) given none or a false time"

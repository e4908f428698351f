"""The hspo submodule: broker functions, receivers and channels fed by a fake controller over
loopback, packet classes, argument checks and the broker's log events."""

from __future__ import annotations

import ipaddress
import math
import os
import struct
import socket
import subprocess
import sys
import time
import types

import pytest

from kelvane._kelvane_core import JointFormat, JointTemplate, hspo
from fakes.hspo import HspoController, HspoStreamer, free_port, joint, tcp, var

HspoReceiver = hspo.HspoReceiver
HspoChannel = hspo.HspoChannel
NOT_INITIALIZED = "HSPO server not initialized. Please initialize the server before creating a driver."
PATIENCE = 5.0  # bound on waits for packets that must come


@pytest.fixture
def controller(broker):
    """A fake controller on 127.0.0.9 sending to the test's broker."""
    with HspoController("127.0.0.9", broker) as c:
        yield c


def settle(controller, *receivers):
    """Sends a variables datagram with a fresh index and waits until each receiver has it:
    everything the controller sent before has then been handled for each of them. The broker
    hands a datagram to the receivers of its sender one after another: that one has it says
    nothing of the others."""
    settle.index += 1
    controller.send(var(settle.index, settle.index * 1000))
    for rx in receivers:
        got = rx.var.wait_for(PATIENCE)
        assert got is not None and got.index == settle.index


settle.index = 1_000_000


# ---- module items and the broker's lifecycle


def test_module_items_in_order():
    assert hspo.__all__ == [
        "HspoReceiver", "HspoChannel", "initialize_broker", "destroy_broker", "has_broker_errored",
        "TcpCartesianPositionPacket", "JointAnglesPacket", "VariablesPacket",
    ]


def test_no_broker():
    hspo.destroy_broker()
    assert hspo.destroy_broker() is None
    assert hspo.destroy_broker(False) is None
    assert hspo.has_broker_errored() is False
    with pytest.raises(RuntimeError, match=NOT_INITIALIZED):
        HspoReceiver("127.0.0.9")


def test_receiver_needs_a_broker_and_a_new_one_after_restart():
    hspo.destroy_broker()
    with pytest.raises(RuntimeError) as err:
        HspoReceiver(ipaddress.ip_address("127.0.0.9"))
    assert str(err.value) == NOT_INITIALIZED
    port = free_port()
    try:
        assert hspo.initialize_broker(f"127.0.0.1:{port}") is None
        assert hspo.has_broker_errored() is False
        assert hspo.initialize_broker("127.0.0.1:1") is None  # a no-op, whatever the address
        rx = HspoReceiver("127.0.0.9")
        hspo.destroy_broker()
        # The old receiver stays usable but gets nothing: its queues are closed and empty.
        assert rx.tcp.wait_for(1e9) is None
        assert rx.tcp.try_recv() is None
        assert rx.var.recv_all() == []
        with pytest.raises(RuntimeError, match=NOT_INITIALIZED):
            HspoReceiver("127.0.0.9")
    finally:
        hspo.destroy_broker()


@pytest.mark.parametrize("listen_on", ["localhost:9000", "127.0.0.1", "127.0.0.1:99999", "::1:9000", ""])
def test_initialize_refuses_non_addresses(listen_on):
    hspo.destroy_broker()
    with pytest.raises(ValueError, match="^Invalid SocketAddr format for listen_on$"):
        hspo.initialize_broker(listen_on)
    assert hspo.has_broker_errored() is False


def test_initialize_on_a_taken_port_raises():
    hspo.destroy_broker()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind(("127.0.0.1", 0))
        port = holder.getsockname()[1]
        with pytest.raises(RuntimeError) as err:
            hspo.initialize_broker(f"127.0.0.1:{port}")
    # The cause is the bind, and the error says so in the system's words.
    assert str(err.value) == f"Failed to bind socket to 127.0.0.1:{port}: Address already in use (os error 98)"
    with pytest.raises(RuntimeError):
        HspoReceiver("127.0.0.9")


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: hspo.initialize_broker(9000), TypeError),
        (lambda: hspo.initialize_broker("127.0.0.1:0", thread_config=5), TypeError),
        (lambda: hspo.destroy_broker(1), TypeError),
        (lambda: hspo.initialize_broker(), TypeError),
    ],
)
def test_broker_function_argument_types(call, exc):
    with pytest.raises(exc):
        call()


def test_initialize_with_thread_config(broker):
    from kelvane._kelvane_core import ThreadConfig

    hspo.destroy_broker()
    hspo.initialize_broker(f"127.0.0.1:{free_port()}", ThreadConfig())
    assert hspo.has_broker_errored() is False


def test_texts_and_signatures():
    assert HspoReceiver.__text_signature__ == "(ip_of_interest, packet_buffer_size=128, connection_timeout_secs=0.016)"
    assert HspoReceiver.__doc__ == "Receives HSPO (High Speed Position Output) packets from a specific FANUC controller."
    assert hspo.initialize_broker.__text_signature__ == "(listen_on, thread_config=None)"
    assert hspo.destroy_broker.__text_signature__ == "(wait_for_thread=True)"
    assert hspo.has_broker_errored.__text_signature__ == "()"
    assert HspoChannel.received_at.__doc__.endswith("or `None` if nothing has been received on this stream yet.")
    assert HspoChannel.wait_for.__text_signature__ == "($self, timeout_secs)"
    assert HspoReceiver.tcp.__doc__ == "Returns the TCP cartesian position channel."
    assert hspo.JointAnglesPacket.joints.__text_signature__ == "($self, format, template)"


@pytest.mark.parametrize(
    "cls", [HspoChannel, hspo.TcpCartesianPositionPacket, hspo.JointAnglesPacket, hspo.VariablesPacket]
)
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


# ---- receiver arguments


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"ip_of_interest": "not an ip"}, ValueError, "invalid IP address syntax"),
        ({"ip_of_interest": "localhost"}, ValueError, "invalid IP address syntax"),
        ({"ip_of_interest": types.SimpleNamespace(packed=b"\x7f\x00\x00")}, ValueError, "invalid packed length"),
        ({"ip_of_interest": "127.0.0.9", "packet_buffer_size": "8"}, TypeError, None),
        ({"ip_of_interest": "127.0.0.9", "packet_buffer_size": 1.5}, TypeError, None),
        ({"ip_of_interest": "127.0.0.9", "packet_buffer_size": -1}, OverflowError, None),
        ({"ip_of_interest": "127.0.0.9", "connection_timeout_secs": "x"}, TypeError, None),
        ({"ip_of_interest": "127.0.0.9", "connection_timeout_secs": -0.5}, ValueError,
         "cannot convert float seconds to Duration: value is negative"),
        ({"ip_of_interest": "127.0.0.9", "connection_timeout_secs": math.nan}, ValueError,
         "cannot convert float seconds to Duration: value is either too big or NaN"),
        ({"ip_of_interest": "127.0.0.9", "connection_timeout_secs": math.inf}, ValueError,
         "cannot convert float seconds to Duration: value is either too big or NaN"),
        ({"ip_of_interest": "127.0.0.9", "connection_timeout_secs": 2.0**64}, ValueError,
         "cannot convert float seconds to Duration: value is either too big or NaN"),
    ],
)
def test_receiver_argument_errors(broker, kwargs, exc, text):
    with pytest.raises(exc) as err:
        HspoReceiver(**kwargs)
    if text is not None:
        assert str(err.value) == text


def test_argument_errors_leave_no_registration(broker, controller):
    with pytest.raises(ValueError):
        HspoReceiver("127.0.0.9", connection_timeout_secs=-1.0)
    rx = HspoReceiver("127.0.0.9")
    controller.send(tcp(1, 10))
    settle(controller, rx)
    assert [p.index for p in rx.tcp.recv_all()] == [1]


@pytest.mark.parametrize(
    "address", ["127.0.0.9", ipaddress.ip_address("127.0.0.9"), ipaddress.IPv4Address("127.0.0.9")]
)
def test_address_forms(broker, controller, address):
    rx = HspoReceiver(address)
    controller.send(tcp(1, 10))
    assert rx.tcp.wait_for(PATIENCE).index == 1


# ---- packets through channels


def test_each_kind_reaches_its_channel(broker, controller):
    rx = HspoReceiver("127.0.0.9")
    assert rx.is_connected() is False
    controller.send(
        tcp(7, 1000, pose=(1.0, -2.5, 0.125, 90.0, 0.0, -180.0), group=2, status=5, io=6),
        joint(7, 1000, joints=tuple(float(i) for i in range(1, 10))),
        var(7, 1000),
    )
    t = rx.tcp.wait_for(PATIENCE)
    j = rx.joint.wait_for(PATIENCE)
    v = rx.var.wait_for(PATIENCE)
    assert isinstance(t, hspo.TcpCartesianPositionPacket)
    assert (t.version, t.index, t.clock, t.motion_group) == (3, 7, 1000, 2)
    assert (t.x, t.y, t.z, t.yaw, t.pitch, t.roll, t.status, t.io) == (1.0, -2.5, 0.125, 90.0, 0.0, -180.0, 5, 6)
    assert str(t) == (
        "TcpCartesianPositionPacket { version: 3, index: 7, clock: 1000, type: 1, motion_group: 2, x: 1, "
        "y: -2.5, z: 0.125, yaw: 90, pitch: 0, roll: -180, status: 5, io: 6 }"
    )
    assert isinstance(j, hspo.JointAnglesPacket)
    assert (j.motion_group, j.status, j.io) == (1, 0x33, 0x44)
    assert str(j) == (
        "JointAnglesPacket { version: 3, index: 7, clock: 1000, type: 4, motion_group: 1, joints: [1.0, 2.0, "
        "3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0], status: 51, io: 68 }"
    )
    assert isinstance(v, hspo.VariablesPacket)
    assert v.data == [float(i) for i in range(10)]
    assert str(v).startswith("VariablesPacket { version: 3, index: 7, clock: 1000, type: 16, data: [0.0, 1.0,")
    assert rx.is_connected() is True


def test_packet_properties_are_read_only_and_data_is_new_each_read(broker, controller):
    rx = HspoReceiver("127.0.0.9")
    controller.send(tcp(1, 1), var(1, 1, data=(0.00001,) + (0.0,) * 9))
    t = rx.tcp.wait_for(PATIENCE)
    v = rx.var.wait_for(PATIENCE)
    for obj, name in [(t, "x"), (t, "index"), (v, "data"), (v, "clock")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
    assert not hasattr(t, "type")
    first, second = v.data, v.data
    assert first == second and first is not second
    assert "data: [1e-5, 0.0," in str(v)


def test_joints_conversion(broker, controller):
    rx = HspoReceiver("127.0.0.9")
    raw = (0.5, 0.25, 1.0, 2.0, -1.0, 3.0, 0.1, 0.2, 0.3)
    controller.send(joint(1, 1, joints=raw))
    j = rx.joint.wait_for(PATIENCE)
    f32 = lambda x: struct.unpack("f", struct.pack("f", x))[0]
    raw32 = [f32(x) for x in raw]
    assert j.joints(JointFormat.FanucRad, JointTemplate([])) == raw32
    assert j.joints(JointFormat.FanucRad, JointTemplate.SIX) == raw32
    absolute = j.joints(JointFormat.AbsRad, JointTemplate([]))
    assert absolute[2] == f32(raw32[2] + raw32[1])
    deg = j.joints(JointFormat.AbsDeg, JointTemplate.SIX)
    assert len(deg) == 9
    assert deg[0] == pytest.approx(math.degrees(0.5), rel=1e-6)
    assert deg[2] == pytest.approx(math.degrees(1.25), rel=1e-6)
    assert deg[6:] == raw32[6:]
    with pytest.raises(TypeError):
        j.joints(1, JointTemplate.SIX)
    with pytest.raises(TypeError):
        j.joints(JointFormat.AbsDeg, [1, 1])


def test_channels_share_one_queue(broker, controller):
    rx = HspoReceiver("127.0.0.9", packet_buffer_size=16)
    a, b = rx.tcp, rx.tcp
    assert a is not b
    controller.send(tcp(1, 100), tcp(2, 200))
    settle(controller, rx)
    assert a.try_recv().index == 1
    assert b.try_recv().index == 2
    assert a.try_recv() is None


def test_a_channel_keeps_the_registration(broker, controller):
    rx = HspoReceiver("127.0.0.9")
    channel = rx.tcp
    del rx
    controller.send(tcp(1, 10), tcp(2, 20))
    assert channel.wait_for(PATIENCE).index == 1
    assert channel.wait_for(PATIENCE).index == 2


def test_recv_all_clear_and_empty_queues(broker, controller):
    rx = HspoReceiver("127.0.0.9")
    assert rx.joint.recv_all() == []
    assert rx.joint.wait_for(0.0) is None
    controller.send(*(joint(i, i * 10) for i in range(1, 5)))
    settle(controller, rx)
    assert [p.index for p in rx.joint.recv_all()] == [1, 2, 3, 4]
    controller.send(joint(5, 50), joint(6, 60))
    settle(controller, rx)
    assert rx.joint.clear() is None
    assert rx.joint.try_recv() is None
    controller.send(joint(7, 70))
    assert rx.joint.wait_for(PATIENCE).index == 7


def test_full_queue_keeps_the_newest(broker, controller):
    rx = HspoReceiver("127.0.0.9", packet_buffer_size=2)
    controller.send(tcp(1, 10), tcp(2, 20), tcp(3, 30))
    settle(controller, rx)
    assert [p.index for p in rx.tcp.recv_all()] == [2, 3]


def test_zero_capacity_hands_packets_only_to_waiters(broker):
    rx = HspoReceiver("127.0.0.10", packet_buffer_size=0)
    with HspoController("127.0.0.10", broker) as c:
        c.send(tcp(1, 10))
        assert rx.tcp.try_recv() is None
    with HspoStreamer("127.0.0.10", broker, [tcp(i, i * 10) for i in range(2, 200)]):
        got = rx.tcp.wait_for(PATIENCE)
    assert isinstance(got, hspo.TcpCartesianPositionPacket)
    assert rx.tcp.try_recv() is None


@pytest.mark.parametrize("timeout, text", [
    (-1.0, "cannot convert float seconds to Duration: value is negative"),
    (math.nan, "cannot convert float seconds to Duration: value is either too big or NaN"),
    (math.inf, "cannot convert float seconds to Duration: value is either too big or NaN"),
])
def test_wait_for_refuses_bad_time_outs(broker, timeout, text):
    rx = HspoReceiver("127.0.0.9")
    with pytest.raises(ValueError) as err:
        rx.tcp.wait_for(timeout)
    assert str(err.value) == text
    with pytest.raises(TypeError):
        rx.tcp.wait_for("1")


RECEIVERS_AGE = 0.05  # seconds: older than the controller-clock spans the tests below map across


def test_received_at(broker, controller):
    rx = HspoReceiver("127.0.0.9")
    # A second receiver of the address that keeps only the newest packet: it maps older ones through
    # its clock.
    mapped = HspoReceiver("127.0.0.9", packet_buffer_size=1)
    # A mapped time lies before the newest packet's by the controller clock between them: one
    # before the receiver existed would be no receive time.
    time.sleep(RECEIVERS_AGE)
    foreign_pose = _packet_from(broker, "127.0.0.11", tcp(5, 1_002_000), "tcp")
    foreign_joints = _packet_from(broker, "127.0.0.12", joint(1, 1), "joint")
    assert rx.tcp.received_at(foreign_pose) is None  # nothing on this stream yet
    assert rx.joint.received_at(foreign_joints) is None
    before = time.time()
    controller.send(tcp(1, 1_000_000), tcp(2, 1_004_000))
    p1 = rx.tcp.wait_for(PATIENCE)
    p2 = rx.tcp.wait_for(PATIENCE)
    settle(controller, rx, mapped)  # mapped, too, has had both
    after = time.time()
    t1 = rx.tcp.received_at(p1)
    t2 = rx.tcp.received_at(p2)
    assert isinstance(t2, float)
    # Packets the stream still keeps: the time each one was received.
    assert before - 0.001 <= t1 <= t2 <= after + 0.001
    assert mapped.tcp.received_at(p2) == t2
    # An older one: the newest's time moved by the controller clock distance, not by host jitter.
    assert mapped.tcp.received_at(p1) == pytest.approx(t2 - 0.004, abs=1e-6)
    # A packet from elsewhere maps through this channel's clock all the same.
    assert isinstance(rx.tcp.received_at(foreign_pose), float)
    with pytest.raises(TypeError, match="'JointAnglesPacket' object is not an instance of 'TcpCartesianPositionPacket'"):
        rx.tcp.received_at(foreign_joints)
    with pytest.raises(TypeError):
        rx.var.received_at(p1)


def test_received_at_of_same_index_packets_with_smaller_clocks(broker, controller):
    # After a wrap, a packet with the same index and a smaller clock is no second wrap: it and
    # the packets after it lie the controller-clock distance from the wrap packet, not a period.
    rx = HspoReceiver("127.0.0.9")
    mapped = HspoReceiver("127.0.0.9", packet_buffer_size=1)  # keeps the newest: the others are mapped
    time.sleep(RECEIVERS_AGE)
    controller.send(tcp(1, 4_294_967_000), tcp(2, 200), tcp(2, 100), tcp(3, 150), tcp(4, 1200))
    settle(controller, rx, mapped)
    at = {(p.index, p.clock): mapped.tcp.received_at(p) for p in rx.tcp.recv_all()}
    assert len(at) == 5
    for key, distance in [((2, 100), -0.0001), ((3, 150), -0.00005), ((4, 1200), 0.001)]:
        assert at[key] - at[(2, 200)] == pytest.approx(distance, abs=1e-6), key


TOP = 2**32 - 1


@pytest.mark.parametrize("sequence", [
    pytest.param([(1, TOP - 2999), (2, 1000), (2, TOP - 299), (3, 3100), (4, 5200)], id="after the wrap first"),
    pytest.param([(1, TOP - 5999), (2, TOP - 1999), (2, 2000), (3, 6000)], id="before the wrap first"),
    pytest.param([(2, 1000), (2, TOP - 299), (3, 3100)], id="first packet after the wrap"),
])
def test_received_at_of_one_index_on_both_sides_of_a_wrap(broker, controller, sequence):
    # Two motion groups stamp one cycle with the same index; a clock wrap can fall between them.
    # Every packet was received during this test: none may map a clock period (71 min) away.
    rx = HspoReceiver("127.0.0.9")
    mapped = HspoReceiver("127.0.0.9", packet_buffer_size=1)  # keeps the newest: the others are mapped
    time.sleep(RECEIVERS_AGE)
    before = time.time()
    controller.send(*(tcp(index, clock) for index, clock in sequence))
    settle(controller, rx, mapped)
    after = time.time()
    got = rx.tcp.recv_all()
    assert [(p.index, p.clock) for p in got] == sequence
    for p in got:
        assert before - 1.0 <= rx.tcp.received_at(p) <= after + 1.0, (p.index, p.clock)
        assert before - 1.0 <= mapped.tcp.received_at(p) <= after + 1.0, (p.index, p.clock)


def _packet_from(port, source, datagram, channel):
    """A packet taken through another receiver, on the address `source`."""
    other = HspoReceiver(source)
    with HspoController(source, port) as c:
        c.send(datagram)
        return getattr(other, channel).wait_for(PATIENCE)


def test_class_getitem():
    alias = HspoChannel[hspo.VariablesPacket]
    assert isinstance(alias, types.GenericAlias)
    assert alias.__origin__ is HspoChannel
    assert alias.__args__ == (hspo.VariablesPacket,)


# ---- bad datagrams and routing


BAD_DATAGRAMS = [
    pytest.param(b"", id="empty"),
    pytest.param(b"\x00" * 13, id="13 bytes"),
    pytest.param(struct.pack(">IIIH", 1, 2, 3, 2) + b"\x00" * 60, id="unknown type"),
    pytest.param(tcp(1, 1)[:47], id="short pose"),
    pytest.param(joint(1, 1)[:59], id="short joints"),
    pytest.param(var(1, 1)[:53], id="short variables"),
    pytest.param(b"\xff" * 5000, id="oversized garbage"),
]


@pytest.mark.parametrize("bad", BAD_DATAGRAMS)
def test_bad_datagrams_are_dropped_and_others_keep_working(broker, controller, bad):
    rx = HspoReceiver("127.0.0.9")
    bystander = HspoReceiver("127.0.0.13")
    controller.send(bad)
    controller.send(tcp(10, 10))
    settle(controller, rx)
    assert [p.index for p in rx.tcp.recv_all()] == [10]
    assert rx.joint.try_recv() is None
    with HspoController("127.0.0.13", broker) as other:
        other.send(joint(1, 1))
        assert bystander.joint.wait_for(PATIENCE).index == 1
    assert hspo.has_broker_errored() is False


def test_oversized_datagram_is_read_from_its_front(broker, controller):
    rx = HspoReceiver("127.0.0.9")
    controller.send(tcp(3, 30, pose=(9.0,) * 6) + b"\xee" * 3000)
    assert rx.tcp.wait_for(PATIENCE).x == 9.0


def test_routing_by_source_address(broker):
    a1 = HspoReceiver("127.0.0.14")
    a2 = HspoReceiver("127.0.0.14")
    b = HspoReceiver("127.0.0.15")
    with HspoController("127.0.0.16", broker) as stranger, HspoController("127.0.0.14", broker) as ca, \
            HspoController("127.0.0.15", broker) as cb:
        stranger.send(tcp(1, 1, pose=(16.0,) * 6))
        ca.send(tcp(1, 1, pose=(14.0,) * 6))
        cb.send(tcp(1, 1, pose=(15.0,) * 6))
        assert a1.tcp.wait_for(PATIENCE).x == 14.0
        assert a2.tcp.wait_for(PATIENCE).x == 14.0
        assert b.tcp.wait_for(PATIENCE).x == 15.0
    assert a1.tcp.try_recv() is None and b.tcp.try_recv() is None


def test_backward_index_is_held_back(broker, controller):
    rx = HspoReceiver("127.0.0.9")
    controller.send(tcp(100, 100_000), tcp(99, 99_000))
    settle(controller, rx)
    assert [p.index for p in rx.tcp.recv_all()] == [100]


def test_connection_flag_follows_datagrams(broker, controller):
    rx = HspoReceiver("127.0.0.9", connection_timeout_secs=0.001)
    assert rx.is_connected() is False
    controller.send(var(1, 1))
    assert rx.var.wait_for(PATIENCE) is not None
    # Without datagrams the sweep clears the flag within its wait period; poll, bounded.
    end = time.monotonic() + PATIENCE
    while rx.is_connected() and time.monotonic() < end:
        time.sleep(0.002)
    assert rx.is_connected() is False


# ---- log events (a fresh interpreter: the level is read once per process)


def test_log_events():
    code = f"""
import sys
sys.path.insert(0, {os.path.join(os.path.dirname(__file__))!r})
from kelvane._kelvane_core import hspo
from fakes.hspo import free_port
port = free_port()
hspo.initialize_broker(f"127.0.0.1:{{port}}")
hspo.initialize_broker("127.0.0.1:1")
rx = hspo.HspoReceiver("127.0.0.9")
hspo.destroy_broker()
print(port)
"""
    env = {k: v for k, v in os.environ.items() if k not in ("KELVANE_LOG", "NO_COLOR")}
    env.update(KELVANE_LOG="info", NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60,
                         check=True)
    port = out.stdout.strip()
    lines = out.stderr.splitlines()
    messages = [
        ("Initializing HSPO broker", f"addr=127.0.0.1:{port}"),
        ("HSPO broker initialized", None),
        ("HSPO registering receiver", "ip=127.0.0.9"),
        ("Destroying HSPO broker", None),
        ("HSPO broker thread exited cleanly", None),
    ]
    assert len(lines) == len(messages), out.stderr
    for line, (message, field) in zip(lines, messages):
        assert "kelvane::hspo" in line and message in line
        if field:
            assert field in line
    assert "buffer_size=128" in lines[2]

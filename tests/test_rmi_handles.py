"""RmiHandle and RmiHandleQueue: reading and waiting, typed replies through the reply class,
queue order, deadlines, errors, pruning and the type check of push; and what send accepts."""

from __future__ import annotations

import sys
import threading
import time
import types

import pytest

from fakes.harness import crlf
from fakes.rmi import CONNECT_REQUEST, DISCONNECT_REPLY, DISCONNECT_REQUEST, instruction_reply
from kelvane._kelvane_core import rmi

NOT_FULFILLED = "^Response has not been fulfilled yet$"
CONTROLLER_ERROR = crlf('{"Communication":"FRC_Disconnect","ErrorID":2556941}')
CONNECT_REPLY = crlf('{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":7,"MajorVersion":1,"MinorVersion":2}')


@pytest.fixture
def driver(rmi_fake):
    d = rmi.RmiDriver(rmi.RmiDriverConfig(rmi_fake.address))
    d.connect()
    return d


def settled(rmi_fake, driver, reply: bytes) -> rmi.RmiHandle:
    """A handle for FRC_Disconnect already settled by `reply`."""
    rmi_fake.data.expect_line(DISCONNECT_REQUEST).reply(reply)
    handle = driver.send(rmi.FrcDisconnect())
    try:
        handle.wait()
    except RuntimeError:
        pass
    return handle


def unsettled(rmi_fake, driver) -> rmi.RmiHandle:
    rmi_fake.data.expect_line(DISCONNECT_REQUEST)
    return driver.send(rmi.FrcDisconnect())


def queue_of(*handles) -> rmi.RmiHandleQueue:
    q = rmi.RmiHandleQueue()
    for h in handles:
        q.push(h)
    return q


def test_an_empty_queue():
    q = rmi.RmiHandleQueue()
    assert q.all_set() and q.wait_all() == [] and q.wait_all_timeout(0) == []
    assert q.responses() == [] and q.handles() == [] and q.raise_errors() is None
    for call in (q.wait_next, lambda: q.wait_next_timeout(1)):
        with pytest.raises(RuntimeError, match=NOT_FULFILLED):
            call()
    with pytest.raises(ValueError, match="^Cannot convert packet to Python object without a known type$"):
        q.packet_into_py(rmi.ResponsePacket.Communication(rmi.CommunicationResponse.FrcTerminate(
            rmi.FrcTerminateResponse())))


@pytest.mark.parametrize("call, message, note", [
    (lambda: rmi.RmiHandleQueue(1), "RmiHandleQueue.__new__() takes 0 positional arguments but 1 was given", None),
    (lambda: rmi.RmiHandleQueue().push(5), "'int' object is not an instance of 'RmiHandle'", "handle"),
    (lambda: rmi.RmiHandleQueue().packet_into_py(5), "'int' object is not an instance of 'ResponsePacket'", "packet"),
    (lambda: rmi.RmiHandleQueue().wait_all_timeout("1"), None, "timeout_secs"),
    (lambda: rmi.RmiHandle(), None, None),
])
def test_argument_refusals(call, message, note):
    with pytest.raises(TypeError) as err:
        call()
    if message is not None:
        assert str(err.value) == message
    assert getattr(err.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def test_subscripting_gives_generic_aliases():
    for cls in (rmi.RmiHandle, rmi.RmiHandleQueue):
        alias = cls[rmi.FrcConnectResponse]
        assert isinstance(alias, types.GenericAlias)
        assert alias.__origin__ is cls and alias.__args__ == (rmi.FrcConnectResponse,)


def test_push_refuses_another_reply_type_even_after_clear(rmi_fake, driver):
    rmi_fake.data.stay_silent()
    q = queue_of(driver.send(rmi.FrcConnect()))
    other = driver.send(rmi.FrcDisconnect())
    for _ in range(2):
        with pytest.raises(TypeError) as err:
            q.push(other)
        assert str(err.value) == ("Mismatched response handle types: expected FrcConnectResponse, "
                                  "got FrcDisconnectResponse")
        q.clear()
    assert q.handles() == []


def test_wait_all_and_raise_errors_stop_at_the_first_error(rmi_fake, driver):
    ok = settled(rmi_fake, driver, DISCONNECT_REPLY)
    failed = settled(rmi_fake, driver, CONTROLLER_ERROR)
    pending = unsettled(rmi_fake, driver)
    q = queue_of(ok, failed, pending)
    for call in (q.wait_all, q.raise_errors, lambda: q.wait_all_timeout(-1)):
        with pytest.raises(RuntimeError, match=r"^Fanuc returned error#: Invalid RMI Command\. \(2556941\)$"):
            call()
    assert [r.error_id for r in q.responses()] == [0]
    assert not q.all_set()
    # Behind an unsettled entry the error is not looked at.
    q2 = queue_of(pending, failed)
    assert q2.raise_errors() is None
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        q2.wait_all_timeout(0.1)


def test_wait_next_takes_the_first_unsettled_entry(rmi_fake, driver):
    first, second = settled(rmi_fake, driver, DISCONNECT_REPLY), settled(rmi_fake, driver, DISCONNECT_REPLY)
    rmi_fake.data.expect_line(DISCONNECT_REQUEST).sleep(0.05).reply(CONTROLLER_ERROR)
    third = driver.send(rmi.FrcDisconnect())
    q = queue_of(first, second, third)
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        q.wait_next_timeout(0)
    with pytest.raises(RuntimeError, match="Invalid RMI Command"):
        q.wait_next()
    assert q.all_set()
    with pytest.raises(RuntimeError, match=NOT_FULFILLED):
        q.wait_next()


def wait_handle(rmi_fake, driver, number: int, reply: bytes | None = None) -> rmi.RmiHandle:
    """A handle for `FrcWaitTime(1)` sent as instruction `number`, settled by `reply` if one is given."""
    rmi_fake.data.expect_line(b'{"Instruction":"FRC_WaitTime","SequenceID":%d,"Time":1.0}' % number)
    if reply is None:
        return driver.send(rmi.FrcWaitTime(1))
    rmi_fake.data.reply(reply)
    handle = driver.send(rmi.FrcWaitTime(1))
    try:
        handle.wait()
    except RuntimeError:
        pass
    return handle


def test_prune_keeps_the_unsettled_entries_in_order(rmi_fake, driver):
    a = wait_handle(rmi_fake, driver, 1, instruction_reply("FRC_WaitTime", 1))
    c = wait_handle(rmi_fake, driver, 2, instruction_reply("FRC_WaitTime", 2, 2556941))
    b, d = wait_handle(rmi_fake, driver, 3), wait_handle(rmi_fake, driver, 4)
    q = queue_of(a, b, c, d)
    q.prune()
    kept = q.handles()
    assert len(kept) == 2 and all(isinstance(h, rmi.RmiHandle) and not h.is_set() for h in kept)
    assert kept[0] is not b
    rmi_fake.data.reply(instruction_reply("FRC_WaitTime", 3))  # settles b: seen through the queue's new object too
    assert b.wait().error_id == 0 and kept[0].is_set() and not kept[1].is_set()
    assert [r.error_id for r in q.responses()] == [0]
    # d's number with another instruction's name: settled but unanswered
    rmi_fake.data.reply(instruction_reply("FRC_SetUTool", 4))
    with pytest.raises(RuntimeError, match=NOT_FULFILLED):
        d.wait()
    assert q.all_set() and q.raise_errors() is None
    with pytest.raises(RuntimeError, match=NOT_FULFILLED):
        q.wait_all()


# A reply class of another identity that shares the real one's __name__.
DuckReply = type("FrcConnectResponse", (), {
    "from_response_packet": staticmethod(lambda packet: ("typed", packet._0.packet_name)),
})


class DuckConnect:
    """Any object with into_send_packet() whose class offers counterpart_typeinfo() can be sent."""

    def into_send_packet(self):
        return rmi.FrcConnect().into_send_packet()

    @staticmethod
    def counterpart_typeinfo():
        return DuckReply


def test_replies_are_typed_by_the_request_class_counterpart(rmi_fake, driver):
    rmi_fake.data.expect_line(CONNECT_REQUEST).expect_line(CONNECT_REQUEST).reply(CONNECT_REPLY).reply(CONNECT_REPLY)
    duck, real = driver.send(DuckConnect()), driver.send(rmi.FrcConnect())
    assert duck.wait() == ("typed", "FRC_Connect")
    q = queue_of(real, duck)  # the same class name is enough
    assert real.wait().port_number == 7
    assert [type(r).__name__ for r in q.wait_all()] == ["FrcConnectResponse", "FrcConnectResponse"]
    assert q.packet_into_py(real.get().into_response_packet()).port_number == 7


def refuse(packet):
    raise KeyError("refused")


# Shares the real reply class's name, but refuses every reply.
Refusing = type("FrcDisconnectResponse", (), {"from_response_packet": staticmethod(refuse)})


class RefusingDisconnect:
    def into_send_packet(self):
        return rmi.FrcDisconnect().into_send_packet()

    @staticmethod
    def counterpart_typeinfo():
        return Refusing


def test_a_reply_the_reply_class_refuses(rmi_fake, driver):
    rmi_fake.data.expect_line(DISCONNECT_REQUEST).expect_line(DISCONNECT_REQUEST)
    rmi_fake.data.reply(DISCONNECT_REPLY).reply(DISCONNECT_REPLY)
    refused, fine = driver.send(RefusingDisconnect()), driver.send(rmi.FrcDisconnect())
    with pytest.raises(KeyError):
        refused.wait()
    fine.wait()
    q = queue_of(fine, refused)  # the queue's class is the first handle's
    assert len(q.wait_all()) == 2
    q2 = queue_of(refused, fine)
    assert q2.wait_all() == [] and q2.responses() == []  # conversions that raise are left out
    with pytest.raises(KeyError):
        q2.packet_into_py(fine.get().into_response_packet())


@pytest.fixture
def other_thread():
    """A Python thread that counts while it gets the interpreter lock. No forced switches: it runs only
    while the main thread releases the lock."""
    ticks, stop = [0], threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    worker = threading.Thread(target=count)
    worker.start()
    time.sleep(0.05)  # lets it start
    yield ticks
    stop.set()
    worker.join()
    sys.setswitchinterval(interval)


@pytest.mark.parametrize("wait", [
    lambda h: h.wait_timeout(0.2),
    lambda h: queue_of(h).wait_next_timeout(0.2),
    lambda h: queue_of(h).wait_all_timeout(0.2),
], ids=["handle", "wait_next", "wait_all"])
def test_waits_let_the_interpreter_lock_go(rmi_fake, driver, other_thread, wait):
    handle = unsettled(rmi_fake, driver)
    before = other_thread[0]
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        wait(handle)
    # Even with forced switches off, the counter ran while the main thread slept in the wait.
    assert other_thread[0] > before


class NotAPacket:
    def into_send_packet(self):
        return 5

    @staticmethod
    def counterpart_typeinfo():
        return rmi.FrcConnectResponse


class NotAClass:
    def into_send_packet(self):
        return rmi.FrcConnect().into_send_packet()

    @staticmethod
    def counterpart_typeinfo():
        return 5


@pytest.mark.parametrize("packet, exc", [
    (rmi.FrcConnect().into_send_packet(), AttributeError),  # an envelope is not a request object
    (NotAPacket(), TypeError),
    (NotAClass(), TypeError),
])
def test_send_refuses_objects_that_are_not_requests(rmi_fake, driver, packet, exc):
    with pytest.raises(exc):
        driver.send(packet)
    assert driver.is_connected()
    assert rmi_fake.received("data") == [b""]

"""A connection's thread that has just had quick traffic, and then has nothing to do, sleeps: the looking
in a loop that quick exchanges teach it stops once the waits grow long, so an idle connection keeps no
CPU busy. A thread that kept looking is never seen asleep (it stays runnable, giving its CPU away between
looks); the CPU an idle thread uses is a figure of bench/idle_waits.py."""

import pytest

from fakes.hmi import HmiFake
from fakes.rmi import RmiFake
from kelvane import hmi, rmi
from proc_threads import thread_ids, until_asleep


def rmi_busy_then_idle():
    with RmiFake(auto=True) as fake:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, buffer_cnt=8))
        driver.connect()
        for _ in range(300):
            driver.send(rmi.FrcGetStatus()).wait()
        yield driver


def hmi_busy_then_idle():
    with HmiFake() as fake:
        driver = hmi.HmiDriver(fake.address)
        driver.connect(timeout_secs=5.0)
        for _ in range(300):
            driver.read(hmi.Register, 1).wait()
        yield driver


@pytest.mark.parametrize("session, thread", [(rmi_busy_then_idle, "fanuc-rmi-runne"),
                                             (hmi_busy_then_idle, "fanuc-hmi-runne")], ids=["rmi", "hmi"])
def test_an_idle_connection_after_quick_traffic_sleeps(session, thread):
    for driver in session():
        runners = thread_ids(thread)
        assert runners, f"no thread {thread}"
        for runner in runners:
            until_asleep(runner)

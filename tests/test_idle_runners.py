"""A connection's thread that has just had quick traffic, and then has nothing to do, sleeps: the looking
in a loop that quick exchanges teach it stops once the waits grow long, so an idle connection keeps no
CPU busy. Measured on the thread's own kernel counters, with a bound far above a sleeping thread's use
and far below a spinning one's."""

import time

import pytest

from fakes.hmi import HmiFake
from fakes.rmi import RmiFake
from kelvane import hmi, rmi
from proc_threads import thread_cpu_secs

IDLE_SECS = 1.0
BUSY_SHARE = 0.25  # of one CPU over the idle second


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
        before, start = thread_cpu_secs(thread), time.monotonic()
        time.sleep(IDLE_SECS)
        used, took = thread_cpu_secs(thread) - before, time.monotonic() - start
        assert used < BUSY_SHARE * took, f"the idle runner used {used:.2f} s of CPU in {took:.2f} s"

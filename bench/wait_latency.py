#!/usr/bin/env python3
"""How soon a blocked call ends once something ends it: the figures the pass/fail tests leave out.

    bench/wait_latency.py [--repeat R] [--stage DIR]

The tests check that Ctrl-C, a disconnect or a drop ends a wait (tests/test_interrupt.py,
tests/test_thread_turns.py, tests/test_hmi_driver.py); this prints how long that takes, on the clock:
  sigint:      for each wait of tests/test_interrupt.py's cases, a child interpreter blocked in it against
               the case's fake is sent SIGINT once its main thread sleeps; the child stamps the moment it
               caught KeyboardInterrupt on the monotonic clock (shared by the machine's processes);
               the same for an RMI disconnect whose last line the controller never reads;
  disconnect:  a Stream Motion control loop blocked in wait_for_status, disconnected from another thread
               once it sleeps: from the disconnect's call to the end of the wait;
  hmi drop:    nine idle HmiDrivers, each runner asleep in its poll, dropped one by one: each drop's time
               (a runner woken by the drop ends at once; one left to its 96 ms sleep takes part of it);
  hmi drain:   an HmiDriver whose controller never answers, dropped with one request outstanding (the
               stop is seen at once, then the drain's 100 ms bound).
Each line gives the median and the largest of R tries, in milliseconds. kelvane is imported as the path
gives it (PYTHONPATH=build/dev-NAME/stage), or from DIR with --stage; the fakes and helpers come from
tests/. Asserts nothing.
"""

from __future__ import annotations

import argparse
import contextlib
import signal
import statistics
import sys
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent


def figures(name: str, secs: list[float]) -> None:
    ms = [s * 1000 for s in secs]
    print(f"{name:48} median {statistics.median(ms):8.2f} ms   largest {max(ms):8.2f} ms   ({len(ms)} tries)",
          flush=True)


def interrupt(child, name: str) -> float | None:
    """Sends the child SIGINT: the seconds until it caught KeyboardInterrupt (it stamps that on the
    monotonic clock, shared by the machine's processes), or None, said, when it answered otherwise."""
    sent_at = time.monotonic()
    child.proc.send_signal(signal.SIGINT)
    said = child.line()
    if not said.startswith("interrupted "):
        print(f"{name}: the child said {said!r}", flush=True)
        return None
    return float(said.split()[1]) - sent_at


def sigint_latency(repeat: int) -> None:
    from test_interrupt import CASES, CHILD_HEAD, Child, fake_for, waiting_child

    script = CHILD_HEAD + """
{setup}
try:
    step("waiting")
    {wait}
except KeyboardInterrupt:
    step("interrupted %r" % time.monotonic())
"""
    for name, case in CASES.items():
        taken = []
        for _ in range(repeat):
            with contextlib.ExitStack() as stack:
                def start_fake(cls, **options):
                    fake = cls(**options)
                    stack.callback(fake.stop)
                    return fake

                fake, argument, end_fake = fake_for(case.fake, start_fake)
                stack.callback(end_fake)
                child = waiting_child(case, fake, script.format(setup=case.setup, wait=case.wait), argument)
                stack.callback(child.kill)
                took = interrupt(child, name)
                if took is None:
                    break
                taken.append(took)
        if taken:
            figures(f"sigint  {name}", taken)


def deaf_disconnect_latency(repeat: int) -> None:
    """Ctrl-C in an RMI disconnect whose last line cannot go out (tests/test_thread_turns.py's case)."""
    import socket

    from fakes.rmi import CONNECT_REQUEST, RmiFake, connect_reply
    from test_thread_turns import DEAF_DISCONNECT_CHILD, FILLING_REQUESTS
    from test_interrupt import Child

    script = DEAF_DISCONNECT_CHILD.replace('step("interrupted")', 'step("interrupted %r" % time.monotonic())')
    taken = []
    for _ in range(repeat):
        with contextlib.ExitStack() as stack:
            fake = RmiFake()
            stack.callback(fake.stop)
            listener = stack.enter_context(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
            listener.bind((fake.address, 0))
            listener.listen(1)
            fake.handshake.expect(CONNECT_REQUEST).reply(connect_reply(listener.getsockname()[1]))
            child = Child(script, f"{fake.address},{FILLING_REQUESTS},60.0")
            stack.callback(child.kill)
            if child.line() != "waiting":
                break
            child.wait_until_asleep()
            took = interrupt(child, "deaf disconnect")
            if took is None:
                break
            taken.append(took)
    if taken:
        figures("sigint  RmiDriver.disconnect, deaf controller", taken)


def disconnect_latency(repeat: int) -> None:
    from fakes.stmo import FakeController
    from kelvane._kelvane_core import stmo
    from proc_threads import until_asleep

    taken = []
    for _ in range(repeat):
        fake = FakeController()
        try:
            driver = stmo.StreamMotionDriver(fake.host, 3)
            driver.connect()
            driver.start()
            loop = fake.quiet_loop(driver, 10.0)
            waiter, stamps = threading.get_native_id(), []

            def supervise():
                until_asleep(waiter)
                stamps.append(time.monotonic())
                driver.disconnect()

            thread = threading.Thread(target=supervise)
            thread.start()
            try:
                loop.wait_for_status(60.0)
            except Exception:  # "Not connected": the disconnect ended the wait
                pass
            ended = time.monotonic()
            thread.join()
            taken.append(ended - stamps[0])
        finally:
            fake.close()
    figures("disconnect  StmoControlLoop.wait_for_status", taken)


def hmi_drops(repeat: int) -> None:
    from fakes.hmi import HmiFake
    from kelvane._kelvane_core import hmi
    from proc_threads import thread_ids, until_asleep

    idle, drain = [], []
    for _ in range(repeat):
        with HmiFake() as fake:
            others = thread_ids("fanuc-hmi-runne")
            drivers = []
            for _ in range(9):
                drivers.append(hmi.HmiDriver(fake.address))
                drivers[-1].connect(timeout_secs=5.0)
            for runner in thread_ids("fanuc-hmi-runne") - others:
                until_asleep(runner)
            while drivers:
                start = time.monotonic()
                drivers.pop()
                idle.append(time.monotonic() - start)
        with HmiFake() as fake:
            driver = hmi.HmiDriver(fake.address)
            driver.connect(timeout_secs=5.0)
            fake.hmi.stay_silent()
            fake.wait_idle()
            handle = driver.clear_alarms()
            start = time.monotonic()
            del driver
            drain.append(time.monotonic() - start)
            del handle
    figures("hmi drop  idle driver (9 per try)", idle)
    figures("hmi drain  controller never answers", drain)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--stage", type=Path)
    args = parser.parse_args()
    if args.stage:
        sys.path.insert(0, str(args.stage.resolve()))
    sys.path[:0] = [str(TOP / "tests")]
    print(f"repeat {args.repeat}, python {sys.version.split()[0]}", flush=True)
    sigint_latency(args.repeat)
    deaf_disconnect_latency(args.repeat)
    disconnect_latency(args.repeat)
    hmi_drops(args.repeat)


if __name__ == "__main__":
    main()

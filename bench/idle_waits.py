#!/usr/bin/env python3
"""Idle waits: how soon a woken thread ends, and what an idle one costs.

    bench/idle_waits.py [--rounds N] [--idle S] [--no-build] [--stage DIR]

Measures, in this process, against the fakes of tests/fakes:
  destroy, idle broker:   destroy_broker(wait_for_thread) on a broker asleep in its idle wait, N rounds
                          on one port, for wait_for_thread True and False (the False rounds include
                          nothing of the thread's end: the next start waits for it). A woken broker ends
                          at once; one left to its idle time-out ends up to 256 ms later.
  flood:                  four flood senders (1,000 datagrams a burst, no pause) to 50 receivers each: the
                          time until a receiver whose controller fell silent (time-out 0.05 s) is seen
                          disconnected, and how long destroy_broker takes meanwhile.
  idle CPU:               the CPU time of a thread over S idle seconds, as a share of one CPU: the broker
                          with a zero connection time-out, and the RMI and HMI runners right after 300
                          quick requests.
The pass/fail tests check that these waits end and these threads sleep; the figures are here. Asserts
nothing.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

from release_build import TOP, add_options, build


def spread(values: list[float]) -> str:
    ms = sorted(v * 1000 for v in values)
    return f"min {ms[0]:8.2f}  median {statistics.median(ms):8.2f}  max {ms[-1]:8.2f} ms"


def destroy_idle(rounds: int) -> None:
    from kelvane._kelvane_core import hspo
    from fakes.hspo import free_port

    for wait in (True, False):
        hspo.destroy_broker()
        port = free_port()
        took = []
        for _ in range(rounds):
            hspo.initialize_broker(f"127.0.0.1:{port}")
            time.sleep(0.05)  # into its idle wait
            begin = time.monotonic()
            hspo.destroy_broker(wait)
            took.append(time.monotonic() - begin)
        hspo.destroy_broker()
        print(f"destroy, idle broker, wait_for_thread={wait!s:5}  {spread(took)}")


def flood() -> None:
    from kelvane._kelvane_core import hspo
    from fakes.hspo import HspoController, HspoStreamer, free_port, var

    hspo.destroy_broker()
    port = free_port()
    hspo.initialize_broker(f"127.0.0.1:{port}")
    sources = ["127.0.0.60", "127.0.0.61", "127.0.0.62", "127.0.0.63"]
    flooded = [hspo.HspoReceiver(s, packet_buffer_size=4) for s in sources for _ in range(50)]
    silent = hspo.HspoReceiver("127.0.0.64", connection_timeout_secs=0.05)
    floods = [HspoStreamer(s, port, [var(i, i * 8) for i in range(1, 64)], interval=0, burst=1000, lifetime=60)
              for s in sources]
    try:
        for rx in flooded[::50]:
            rx.var.wait_for(5.0)
        # Under the flood, a datagram from the silent controller (again until one gets through), then nothing.
        with HspoController("127.0.0.64", port) as c:
            while True:
                c.send(var(1, 1))
                if silent.var.wait_for(0.1) is not None:
                    break
            begin = time.monotonic()
        while silent.is_connected() and time.monotonic() - begin < 60:
            time.sleep(0.001)
        seen = time.monotonic() - begin
        begin = time.monotonic()
        hspo.destroy_broker()
        destroyed = time.monotonic() - begin
    finally:
        for f in floods:
            f.stop()
    print(f"flood: silent controller (time-out 50 ms) seen disconnected {seen * 1000:.1f} ms after its datagram came, "
          f"destroy_broker took {destroyed * 1000:.1f} ms")
    del flooded


def idle_share(idle: float) -> None:
    from kelvane import hmi, rmi
    from kelvane._kelvane_core import hspo
    from fakes.hmi import HmiFake
    from fakes.hspo import free_port
    from fakes.rmi import RmiFake
    from proc_threads import thread_cpu_secs

    def share(thread: str) -> float:
        before, start = thread_cpu_secs(thread), time.monotonic()
        time.sleep(idle)
        return (thread_cpu_secs(thread) - before) / (time.monotonic() - start)

    hspo.destroy_broker()
    hspo.initialize_broker(f"127.0.0.1:{free_port()}")
    rx = hspo.HspoReceiver("127.0.0.66", connection_timeout_secs=0.0)
    print(f"idle CPU, broker with a zero time-out: {share('hspo_server') * 100:6.2f} % of one CPU")
    del rx
    hspo.destroy_broker()
    with RmiFake(auto=True) as fake:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, buffer_cnt=8))
        driver.connect()
        for _ in range(300):
            driver.send(rmi.FrcGetStatus()).wait()
        print(f"idle CPU, RMI runner after quick traffic: {share('fanuc-rmi-runne') * 100:6.2f} % of one CPU")
        driver.disconnect()
    with HmiFake() as fake:
        driver = hmi.HmiDriver(fake.address)
        driver.connect(timeout_secs=5.0)
        for _ in range(300):
            driver.read(hmi.Register, 1).wait()
        print(f"idle CPU, HMI runner after quick traffic: {share('fanuc-hmi-runne') * 100:6.2f} % of one CPU")
        driver.disconnect()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20, help="destroy rounds per kind")
    parser.add_argument("--idle", type=float, default=1.0, help="idle seconds per CPU figure")
    add_options(parser)
    args = parser.parse_args()
    if not args.no_build:
        build()
    sys.path[:0] = [str(args.stage.resolve()), str(TOP / "tests")]
    os.environ.setdefault("KELVANE_LOG", "error")  # a flood fills queues: a warning for each, every second
    destroy_idle(args.rounds)
    flood()
    idle_share(args.idle)


if __name__ == "__main__":
    main()

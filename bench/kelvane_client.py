"""The kelvane side of the request-path benchmark: the same exchange as bench_native_client, made through
the library from Python, with the same JSON line of figures.

    python3 kelvane_client.py rmi|hmi HOST WINDOW COUNT [WARMUP]

rmi: FrcGetStatus requests with `buffer_cnt` = WINDOW (which holds back instructions, not these commands);
hmi: one-register reads. WINDOW requests are kept in flight by this client: the oldest is waited for, then
the next one is sent.
"""

import json
import resource
import sys
import time
from collections import deque

from kelvane import hmi, rmi


def cpu_seconds() -> float:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def run(send, window: int, count: int) -> list[int]:
    now = time.perf_counter_ns
    lat = []
    outstanding = deque()
    for _ in range(min(window, count)):
        outstanding.append((send(), now()))
    sent = len(outstanding)
    while outstanding:
        handle, t0 = outstanding.popleft()
        handle.wait()
        t = now()
        lat.append(t - t0)
        if sent < count:
            outstanding.append((send(), t))
            sent += 1
    return lat


def main() -> None:
    proto, host, window, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    warmup = int(sys.argv[5]) if len(sys.argv) > 5 else count // 10
    if proto == "rmi":
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(host, buffer_cnt=window, timeout_secs=5.0))
        driver.connect()
        packet = rmi.FrcGetStatus()

        def send():
            return driver.send(packet)

    else:
        driver = hmi.HmiDriver(host)
        driver.connect(timeout_secs=5.0)

        def send():
            return driver.read(hmi.Register, 1)

    if warmup:
        run(send, window, warmup)
    cpu0, t0 = cpu_seconds(), time.perf_counter()
    lat = run(send, window, count)
    wall, cpu = time.perf_counter() - t0, cpu_seconds() - cpu0
    driver.disconnect()
    lat.sort()

    def pct(q: float) -> float:
        return lat[int(q * (len(lat) - 1))] / 1e3

    print(json.dumps({"rps": round(count / wall, 1), "p50_us": round(pct(0.5), 2),
                      "p99_us": round(pct(0.99), 2), "cpu_us": round(cpu / count * 1e6, 3)}))


if __name__ == "__main__":
    main()

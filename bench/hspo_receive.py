#!/usr/bin/env python3
"""HSPO receive benchmark: kelvane's receiver against a pure-Python and a native UDP receiver.

    bench/hspo_receive.py [--seconds S] [--repeat R] [--controllers N] [--no-build] [--stage DIR]
                          [--compare-stage DIR]

A native sender (bench_hspo_native tx) sends 60-byte joint datagrams to 127.0.0.1 at a fixed total rate
(640,000 and 64,000 a second) for S seconds, from one controller (127.0.0.77) and from N controllers
(default 250: 127.0.1.1, 127.0.1.2, ...; past 254 on to 127.0.2.1 and so on), each of which sends
rate / N a second, spread evenly in time, as a stream of its own (index up by one per datagram, clock in
µs rising with time). Each rate is received in turn by
  kelvane: initialize_broker and one HspoReceiver per controller. One controller: packet_buffer_size
           1024; Python takes the packets off the joint channel with recv_all, and wait_for(0.05) when it
           is empty, and reads each one's index. N controllers: the default packet_buffer_size (128);
           Python passes over every joint channel with recv_all and reads each packet's index, and
           sleeps 1 ms after a pass that took fewer packets than there are controllers;
  python:  a plain UDP socket in Python; each datagram's source is looked up among the controllers, its
           type checked, the whole datagram unpacked with struct (header, group, nine joints, status,
           io), and its index kept only when above the last its controller gave;
  native:  bench_hspo_native rx: recvmmsg, 64 at a time, source looked up and index checked the same
           way, header and joints read in C++.
Each receiver runs in its own process; CPU time is that process's user + system time (all its threads)
from its "ready" to its end (half a second after the last datagram; kelvane's N-controller receiver
stops its count at its last pass that took packets, since its 1 ms passes go on through that half
second). Prints, per row: datagrams sent, the seconds the sending took (past S when the sender, whose
CPU also runs the kernel's loopback delivery, falls behind), datagrams received, loss, CPU µs per received
packet, CPU time as a share of one core over the sending time, the CPU ratios to the pure-Python and
the native receiver, and for kelvane the CPU µs per packet of its threads but the main one (the broker's).
With --stage, kelvane is taken from DIR (a copy of an earlier build's stage); with --compare-stage too,
each run measures both, DIR of --compare-stage first, to compare two versions on the same machine state.
Asserts nothing.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

from release_build import BUILD, STAGE, add_options, build

NATIVE = BUILD / "bench_hspo_native"
SOURCE = "127.0.0.77"
RATES = (640_000, 64_000)
RECEIVERS = ("kelvane", "python", "native")
IDLE = 0.5  # seconds without a datagram, after the first, that end a receiver
BUFFER = 1024  # kelvane's packet_buffer_size, one controller
POLL = 0.001  # the N-controller kelvane receiver's sleep after a pass that found little
MAX_CONTROLLERS = 5000  # the addresses go to the native programs joined in one argument


def controllers(n: int) -> list[str]:
    """N controllers' addresses: 127.0.1.1 to 127.0.1.254, then 127.0.2.1 on; clear of the tests' fakes (127.0.0.x)."""
    return [f"127.0.{1 + k // 254}.{1 + k % 254}" for k in range(n)]


def cpu_secs() -> float:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def other_threads_cpu_secs() -> float:
    """CPU time of this process's threads but the main one (for kelvane: the broker's), from the
    scheduler's own count in nanoseconds."""
    total = 0
    for tid in os.listdir("/proc/self/task"):
        if int(tid) == os.getpid():
            continue
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:  # the thread ended
            pass
    return total / 1e9


def free_port() -> int:
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the receivers run as child processes of this script


def kelvane_receiver(port: int) -> dict:
    from kelvane._kelvane_core import hspo

    hspo.initialize_broker(f"127.0.0.1:{port}")
    rx = hspo.HspoReceiver(SOURCE, packet_buffer_size=BUFFER)
    channel = rx.joint
    print("ready", flush=True)
    begin, broker_begin = cpu_secs(), other_threads_cpu_secs()
    received, last, seen = 0, 0, None
    while True:
        batch = channel.recv_all()
        if batch:
            for p in batch:
                last = p.index
            received += len(batch)
            seen = time.monotonic()
            continue
        p = channel.wait_for(0.05)
        if p is not None:
            last = p.index
            received += 1
            seen = time.monotonic()
        elif seen is not None and time.monotonic() - seen > IDLE:
            break
    cpu, broker = cpu_secs() - begin, other_threads_cpu_secs() - broker_begin
    hspo.destroy_broker()
    return {"received": received, "cpu_us": cpu * 1e6, "broker_us": broker * 1e6, "last_index": last}


def kelvane_many_receiver(port: int, sources: list[str]) -> dict:
    from kelvane._kelvane_core import hspo

    hspo.initialize_broker(f"127.0.0.1:{port}")
    receivers = [hspo.HspoReceiver(ip) for ip in sources]
    channels = [rx.joint for rx in receivers]
    print("ready", flush=True)
    begin, broker_begin = cpu_secs(), other_threads_cpu_secs()
    end, broker_end = begin, broker_begin
    received, last, seen = 0, 0, None
    while True:
        took = 0
        for channel in channels:
            batch = channel.recv_all()
            if batch:
                for p in batch:
                    last = p.index
                took += len(batch)
        if took:
            received += took
            seen = time.monotonic()
            end, broker_end = cpu_secs(), other_threads_cpu_secs()
        elif seen is not None and time.monotonic() - seen > IDLE:
            break
        if took < len(channels):
            time.sleep(POLL)
    hspo.destroy_broker()
    return {"received": received, "cpu_us": (end - begin) * 1e6, "broker_us": (broker_end - broker_begin) * 1e6,
            "last_index": last}


def python_receiver(port: int, sources: list[str]) -> dict:
    import socket
    import struct

    joint = struct.Struct(">IIIHH9fII")
    last_index = dict.fromkeys(sources, 0)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    sock.settimeout(IDLE)
    print("ready", flush=True)
    begin = cpu_secs()
    received = 0
    while True:
        try:
            data, (host, _) = sock.recvfrom(2048)
        except socket.timeout:
            if received:
                break
            continue
        last = last_index.get(host)
        if last is None or len(data) < joint.size or data[12:14] != b"\x00\x04":
            continue
        fields = joint.unpack_from(data)
        if fields[1] <= last:
            continue
        last_index[host] = fields[1]
        received += 1
    cpu = cpu_secs() - begin
    return {"received": received, "cpu_us": cpu * 1e6, "sources_heard": sum(1 for v in last_index.values() if v)}


def role_main(role: str, port: int, sources: list[str]) -> None:
    if role == "python":
        result = python_receiver(port, sources)
    elif sources == [SOURCE]:
        result = kelvane_receiver(port)
    else:
        result = kelvane_many_receiver(port, sources)
    print(json.dumps(result), flush=True)


# ---- the conductor


def cpu_plan() -> tuple[set[int] | None, set[int] | None]:
    """The sender on one CPU, the receiver on two others, when there are CPUs to spare."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 3:
        return None, None
    first = 1 if len(cpus) > 3 else 0
    return {cpus[first]}, {cpus[first + 1], cpus[first + 2]}


def pinned(cpus):
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def measure(receiver: str, sources: list[str], rate: int, seconds: float, tx_cpus, rx_cpus, stage: Path) -> dict:
    port = free_port()
    joined = ",".join(sources)
    if receiver == "native":
        cmd = [str(NATIVE), "rx", joined, str(port), str(IDLE)]
    else:
        cmd = [sys.executable, str(Path(__file__).resolve()), "--role", receiver, "--port", str(port),
               "--sources", joined]
    env = dict(os.environ, PYTHONPATH=str(stage))
    rx = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, env=env, preexec_fn=pinned(rx_cpus))
    try:
        if rx.stdout.readline().strip() != "ready":
            sys.exit(f"the {receiver} receiver did not start")
        tx = subprocess.run([str(NATIVE), "tx", joined, str(port), str(rate), str(seconds)], capture_output=True,
                            text=True, timeout=seconds * 10 + 30, preexec_fn=pinned(tx_cpus), check=True)
        out, _ = rx.communicate(timeout=seconds * 10 + 30)
    finally:
        if rx.poll() is None:
            rx.kill()
            rx.wait()
    sent = json.loads(tx.stdout.strip().splitlines()[-1])
    got = json.loads(out.strip().splitlines()[-1])
    received = got["received"]
    return {"sent": sent["sent"], "received": received, "loss": 1 - received / sent["sent"],
            "cpu_us": got["cpu_us"] / max(received, 1), "cpu_share": got["cpu_us"] / (sent["secs"] * 1e6),
            "broker_us": got["broker_us"] / max(received, 1) if "broker_us" in got else None,
            "send_secs": sent["secs"]}


def one_round(n_controllers: int, seconds: float, tx_cpus, rx_cpus, stage: Path) -> dict:
    return {(n, rate, receiver): measure(receiver, [SOURCE] if n == 1 else controllers(n), rate, seconds, tx_cpus,
                                         rx_cpus, stage)
            for n in (1, n_controllers) for rate in RATES for receiver in RECEIVERS}


def table(results: dict, title: str) -> str:
    rows = [f"### {title}", "",
            "| controllers | rate /s | receiver | sent | send s | received | loss % | CPU µs/packet | CPU % of a core | "
            "CPU ÷ python | CPU ÷ native | broker µs/packet |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for n, rate in dict.fromkeys((n, rate) for n, rate, _ in results):
        py, nat = results[(n, rate, "python")]["cpu_us"], results[(n, rate, "native")]["cpu_us"]
        for receiver in RECEIVERS:
            r = results[(n, rate, receiver)]
            rows.append(f"| {n} | {rate} | {receiver} | {r['sent']:.0f} | {r['send_secs']:.2f} | {r['received']:.0f} | "
                        f"{100 * r['loss']:.2f} | {r['cpu_us']:.3f} | {100 * r['cpu_share']:.1f} | "
                        f"{r['cpu_us'] / py:.2f} | {r['cpu_us'] / nat:.2f} | "
                        f"{'-' if r.get('broker_us') is None else format(r['broker_us'], '.3f')} |")
    return "\n".join(rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="sending time per measurement")
    parser.add_argument("--repeat", type=int, default=1, help="whole rounds; medians follow when above 1")
    parser.add_argument("--controllers", type=int, default=250, help="controllers of the many-controller rows")
    add_options(parser)
    parser.add_argument("--compare-stage", type=Path,
                        help="also measure kelvane from this stage, before --stage's, in every run")
    parser.add_argument("--role", choices=("kelvane", "python"), help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--sources", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.role:
        role_main(args.role, args.port, args.sources.split(","))
        return
    if not 2 <= args.controllers <= MAX_CONTROLLERS:
        parser.error(f"--controllers takes 2 to {MAX_CONTROLLERS}")
    if not args.no_build:
        build("bench_hspo_native")
    tx_cpus, rx_cpus = cpu_plan()
    print(f"sender on CPUs {sorted(tx_cpus) if tx_cpus else 'any'}, receivers on CPUs "
          f"{sorted(rx_cpus) if rx_cpus else 'any'}, {args.seconds:g} s per measurement\n")
    stages = [s.resolve() for s in ([args.compare_stage] if args.compare_stage else []) + [args.stage]]
    rounds = {stage: [] for stage in stages}
    for k in range(args.repeat):
        for stage in stages:
            rounds[stage].append(one_round(args.controllers, args.seconds, tx_cpus, rx_cpus, stage))
            name = f", kelvane from {stage}" if len(stages) > 1 else ""
            print(table(rounds[stage][-1], f"run {k + 1}{name}"), "\n", flush=True)
    if args.repeat > 1:
        for stage, runs in rounds.items():
            medians = {key: {f: None if runs[0][key][f] is None else statistics.median(r[key][f] for r in runs)
                             for f in runs[0][key]}
                       for key in runs[0]}
            name = f", kelvane from {stage}" if len(stages) > 1 else ""
            print(table(medians, f"medians of {len(runs)} runs{name}"), "\n")


if __name__ == "__main__":
    main()

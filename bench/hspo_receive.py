#!/usr/bin/env python3
"""HSPO receive benchmark: kelvane's receiver against a pure-Python and a native UDP receiver.

    bench/hspo_receive.py [--seconds S] [--repeat R] [--no-build] [--stage DIR]

A native sender (bench_hspo_native tx) sends 60-byte joint datagrams from 127.0.0.77 to 127.0.0.1 at a
fixed rate (640,000 and 64,000 a second) for S seconds. Each rate is received in turn by
  kelvane: initialize_broker and an HspoReceiver (packet_buffer_size 1024); Python takes the packets off
           the joint channel with recv_all, and wait_for(0.05) when it is empty, and reads each one's index;
  python:  a plain UDP socket in Python; each datagram's source and type are checked and the whole
           datagram unpacked with struct (header, group, nine joints, status, io);
  native:  bench_hspo_native rx: recvmmsg, 64 at a time, header and joints read in C++.
Each receiver runs in its own process; CPU time is that process's user + system time (all its threads)
from its "ready" to its end (half a second after the last datagram). Prints, per rate and receiver:
datagrams sent and received, loss, CPU µs per received packet, and the CPU ratios to the pure-Python and
the native receiver. With --stage, kelvane is taken from DIR (a copy of an earlier build's stage, to
compare two versions on the same machine state). Asserts nothing.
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
BUFFER = 1024  # kelvane's packet_buffer_size


def cpu_secs() -> float:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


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
    begin = cpu_secs()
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
    cpu = cpu_secs() - begin
    hspo.destroy_broker()
    return {"received": received, "cpu_us": cpu * 1e6, "last_index": last}


def python_receiver(port: int) -> dict:
    import socket
    import struct

    joint = struct.Struct(">IIIHH9fII")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    sock.settimeout(IDLE)
    print("ready", flush=True)
    begin = cpu_secs()
    received, last = 0, 0
    while True:
        try:
            data, (host, _) = sock.recvfrom(2048)
        except socket.timeout:
            if received:
                break
            continue
        if host != SOURCE or len(data) < joint.size or data[12:14] != b"\x00\x04":
            continue
        fields = joint.unpack_from(data)
        last = fields[1]
        received += 1
    cpu = cpu_secs() - begin
    return {"received": received, "cpu_us": cpu * 1e6, "last_index": last}


def role_main(role: str, port: int) -> None:
    result = kelvane_receiver(port) if role == "kelvane" else python_receiver(port)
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


def measure(receiver: str, rate: int, seconds: float, tx_cpus, rx_cpus, stage: Path = STAGE) -> dict:
    port = free_port()
    if receiver == "native":
        cmd = [str(NATIVE), "rx", SOURCE, str(port), str(IDLE)]
    else:
        cmd = [sys.executable, str(Path(__file__).resolve()), "--role", receiver, "--port", str(port)]
    env = dict(os.environ, PYTHONPATH=str(stage))
    rx = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, env=env, preexec_fn=pinned(rx_cpus))
    try:
        if rx.stdout.readline().strip() != "ready":
            sys.exit(f"the {receiver} receiver did not start")
        tx = subprocess.run([str(NATIVE), "tx", SOURCE, str(port), str(rate), str(seconds)], capture_output=True,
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
            "cpu_us": got["cpu_us"] / max(received, 1), "send_secs": sent["secs"]}


def one_round(seconds: float, tx_cpus, rx_cpus, stage: Path) -> dict:
    return {(rate, receiver): measure(receiver, rate, seconds, tx_cpus, rx_cpus, stage)
            for rate in RATES for receiver in RECEIVERS}


def table(results: dict, title: str) -> str:
    rows = [f"### {title}", "",
            "| rate /s | receiver | sent | received | loss % | CPU µs/packet | CPU ÷ python | CPU ÷ native |",
            "|---|---|---|---|---|---|---|---|"]
    for rate in RATES:
        py, nat = results[(rate, "python")]["cpu_us"], results[(rate, "native")]["cpu_us"]
        for receiver in RECEIVERS:
            r = results[(rate, receiver)]
            rows.append(f"| {rate} | {receiver} | {r['sent']:.0f} | {r['received']:.0f} | {100 * r['loss']:.2f} | "
                        f"{r['cpu_us']:.3f} | {r['cpu_us'] / py:.2f} | {r['cpu_us'] / nat:.2f} |")
    return "\n".join(rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="sending time per measurement")
    parser.add_argument("--repeat", type=int, default=1, help="whole rounds; medians follow when above 1")
    add_options(parser)
    parser.add_argument("--role", choices=("kelvane", "python"), help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.role:
        role_main(args.role, args.port)
        return
    if not args.no_build:
        build("bench_hspo_native")
    tx_cpus, rx_cpus = cpu_plan()
    print(f"sender on CPUs {sorted(tx_cpus) if tx_cpus else 'any'}, receivers on CPUs "
          f"{sorted(rx_cpus) if rx_cpus else 'any'}, {args.seconds:g} s per measurement\n")
    rounds = []
    for k in range(args.repeat):
        rounds.append(one_round(args.seconds, tx_cpus, rx_cpus, args.stage.resolve()))
        print(table(rounds[-1], f"run {k + 1}"), "\n", flush=True)
    if len(rounds) > 1:
        medians = {key: {f: statistics.median(r[key][f] for r in rounds) for f in rounds[0][key]}
                   for key in rounds[0]}
        print(table(medians, f"medians of {len(rounds)} runs"))


if __name__ == "__main__":
    main()

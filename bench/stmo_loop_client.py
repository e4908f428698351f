#!/usr/bin/env python3
"""One Stream Motion control loop written as a user writes it (wait for the status, compute, send),
against the fake controller at HOST. Run by bench/control_loop; prints one JSON line.

    stmo_loop_client.py HOST PERIOD MODE CYCLES [LATE_CYCLE,...] [--switch-interval S]

MODE "alone" and "spin" (beside a Python thread that never sleeps) loop until the controller has
sent CYCLES statuses since the first one the loop took; "disturbed" sends CYCLES set-points, sleeping
1.5 cycles at each LATE_CYCLE, the last one flagged last. Each set-point carries its index in J1 and
the number of the status it was computed from in J2, so the controller's record shows how far
behind the loop ran. The loop stops the stream right after its last wait, as a script does.
"""

import argparse
import json
import sys
import threading
import time

from kelvane import JointFormat, JointTemplate, stmo


def setpoint(index: int, status) -> "stmo.MotionCommandPacket":
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX,
                                                    [float(index), float(status.seq), 0.0, 0.0, 0.0, 0.0])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("host")
    parser.add_argument("period", type=float)
    parser.add_argument("mode", choices=("alone", "spin", "disturbed"))
    parser.add_argument("cycles", type=int)
    parser.add_argument("late", nargs="?", default="")
    parser.add_argument("--switch-interval", type=float, default=None)
    args = parser.parse_args()
    if args.switch_interval is not None:
        sys.setswitchinterval(args.switch_interval)
    late = {int(v) for v in args.late.split(",") if v}

    running = True

    def spin() -> None:
        n = 0
        while running:
            n += 1

    spinner = threading.Thread(target=spin) if args.mode == "spin" else None
    driver = stmo.StreamMotionDriver(args.host, 10)
    driver.connect()
    sent = 0
    try:
        driver.start(2.0)
        if spinner:
            spinner.start()
        with driver.control_loop() as loop:
            status = loop.wait_for_status(2.0)
            first = status.seq
            i = 0
            while True:
                i += 1
                if args.mode == "disturbed":
                    if i in late:
                        time.sleep(1.5 * args.period)
                    command = setpoint(i, status)
                    if i == args.cycles:
                        command.set_last_command(True)
                    loop.send_command(command)
                    sent += 1
                    status = loop.wait_for_status(2.0)
                    if i == args.cycles:
                        break
                else:
                    loop.send_command(setpoint(i, status))
                    sent += 1
                    status = loop.wait_for_status(2.0)
                    if status.seq - first >= args.cycles:
                        break
            driver.stop()
    finally:
        running = False
        if spinner and spinner.is_alive():
            spinner.join()
        driver.disconnect()
    print(json.dumps({"sent": sent, "first": first}))


if __name__ == "__main__":
    main()

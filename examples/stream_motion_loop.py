#!/usr/bin/env python3
"""Stream Motion: move J1 a little way out and back from where the robot stands, then stop.

    python3 examples/stream_motion_loop.py 192.168.1.10

The controller must be running its Stream Motion program. The script answers every
controller cycle itself, inside a control loop: wait for the robot's status, send the next
set-point.
"""

import argparse
import math
import os
import sys
import time

# The library's own log lines (warnings and errors besides this script's one line when the controller
# cannot be reached) only when asked for: with -v, or a level in KELVANE_LOG. kelvane reads that
# variable once, as it is imported.
os.environ.setdefault("KELVANE_LOG", "off")

from kelvane import JointFormat, JointTemplate, LogLevel, set_log_level, stmo  # noqa: E402
from arguments import Parser, controller_ipv4_address, seconds  # noqa: E402
from ctrl_c import hmi_or_stmo_error, run_example  # noqa: E402


def degrees(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"a number of degrees, not {text!r}")
    return value


def main() -> None:
    parser = Parser(description=__doc__.splitlines()[0])
    parser.add_argument("address", type=controller_ipv4_address, help="controller IPv4 address")
    parser.add_argument("--degrees", type=degrees, default=1.0, help="how far J1 moves out (default 1.0)")
    parser.add_argument("--cycles", type=int, default=125, help="set-points to send (125 is 1 s at 8 ms)")
    parser.add_argument("--timeout", type=seconds, default=2.0, help="seconds to wait for the controller")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the library's own log lines (INFO and above) on standard error")
    args = parser.parse_args()
    if args.verbose:
        set_log_level(LogLevel.Info)
    if args.cycles < 1:
        parser.error("--cycles must be at least 1")

    # Outside the control loop a status that finds no set-point queued is answered with the last
    # one again (a hold); one can still go out as the loop ends around the stop below. With
    # send_last_command such a hold carries the last flag, so the motion is never reopened.
    driver = stmo.StreamMotionDriver(args.address, buffer_size_before_drain=5, send_last_command=True)
    driver.connect()
    try:
        driver.start(args.timeout)
        print("streaming started")
        with driver.control_loop() as loop:
            deadline = time.monotonic() + args.timeout
            status = loop.wait_for_status(args.timeout)
            while not status.status_bits().ready_for_commands():
                if time.monotonic() > deadline:
                    raise SystemExit("the controller is not ready for commands")
                status = loop.wait_for_status(args.timeout)
            # Statuses and set-points both carry joints in FanucDeg, so the robot's own
            # position is the trajectory's start without any conversion.
            start = status.joints_raw()[:6]
            print("start (FanucDeg):", [round(v, 3) for v in start])
            for i in range(1, args.cycles + 1):
                target = list(start)
                # A cosine bump: zero speed at both ends, the peak halfway.
                target[0] += args.degrees * (1 - math.cos(2 * math.pi * i / args.cycles)) / 2
                command = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX,
                                                                   target)
                if i < args.cycles:
                    loop.send_command(command)
                    status = loop.wait_for_status(args.timeout)
            # The last set-point goes as a batch of one, whose handle is set once it has gone out:
            # a set-point still queued when the stream stops is never sent, and the motion would
            # end short of it.
            command.set_last_command(True)
            last = driver.command_motion([command])
            try:
                last.wait_timeout(args.timeout)
            except TimeoutError:
                raise SystemExit(f"the last set-point was not sent within {args.timeout:g} s: "
                                 "the motion is incomplete") from None
            # The statuses already received answered earlier set-points; where the robot ends up
            # shows in the ones that follow.
            driver.pull_states()
            status = loop.wait_for_status(args.timeout)
            print("end (FanucDeg):", [round(v, 3) for v in status.joints_raw()[:6]])
            # Stopped while the control loop still runs: no set-point is repeated after the last one.
            driver.stop()
        print(driver.stats())
    finally:
        driver.disconnect()
    print("disconnected")


if __name__ == "__main__":
    # No controller there, none that answers in time, or one that refuses: no fault of this script.
    run_example(main, hmi_or_stmo_error,
                lambda err: f"stream_motion_loop.py: streaming to the controller failed: {err}; check the address, "
                            "and that the controller is on, reachable and runs its Stream Motion program (UDP port "
                            "60015)")

#!/usr/bin/env python3
"""Connect to a robot controller over RMI, read its state, print it, disconnect.

    python3 examples/read_robot_state.py 192.168.1.10
"""

import os
import sys

# The library's own log lines (warnings and errors besides this script's one line when the controller
# cannot be reached) only when asked for: with -v, or a level in KELVANE_LOG. kelvane reads that
# variable once, as it is imported.
os.environ.setdefault("KELVANE_LOG", "off")

from kelvane import JointFormat, JointTemplate, LogLevel, rmi, set_log_level  # noqa: E402
from arguments import Parser, controller_address, seconds  # noqa: E402
from ctrl_c import run_example  # noqa: E402


def main() -> None:
    parser = Parser(description=__doc__.splitlines()[0])
    parser.add_argument("address", type=controller_address, help="controller IP address")
    parser.add_argument("--timeout", type=seconds, default=2.0, help="seconds to wait for each reply")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the library's own log lines (INFO and above) on standard error")
    args = parser.parse_args()
    if args.verbose:
        set_log_level(LogLevel.Info)

    driver = rmi.RmiDriver(rmi.RmiDriverConfig(args.address, timeout_secs=args.timeout))
    connected = driver.connect()
    print(f"connected: data port {connected.port_number}, controller version {driver.version()}")
    try:
        # Requests are pipelined: send them all, then wait for the replies in order.
        init = driver.send(rmi.FrcInitialize())
        status = driver.send(rmi.FrcGetStatus())
        position = driver.send(rmi.FrcReadCartesianPosition())
        joints = driver.send(rmi.FrcReadJointAngles())

        init.wait_timeout(args.timeout)
        s = status.wait_timeout(args.timeout)
        print(f"servo ready: {s.servo_ready}, TP mode: {s.tp_mode}, motion status: {s.rmi_motion_status}, "
              f"program status: {s.program_status}")
        print("cartesian position:")
        print(position.wait_timeout(args.timeout))
        angles = joints.wait_timeout(args.timeout).joints(JointFormat.AbsDeg, JointTemplate.SIX)
        print("joint angles (absolute degrees):", [round(v, 3) for v in angles.as_array()[:6]])
    finally:
        driver.disconnect()
    print("disconnected")


if __name__ == "__main__":
    # No controller there, none that answers in time, or one that refuses or answers nonsense: no fault of this
    # script, so one line that says what failed and what to check, not a traceback.
    run_example(main, lambda err: isinstance(err, (OSError, RuntimeError, UnicodeDecodeError)),
                lambda err: f"read_robot_state.py: talking RMI to the controller failed: {err}; check the address, "
                            "and that the controller is on, reachable and has RMI running (TCP port 16001)")

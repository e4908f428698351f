#!/usr/bin/env python3
"""Connect to a robot controller over SNPX HMI, use its registers, a digital output and an ASG variable.

    python3 examples/hmi_basics.py 192.168.1.10
"""

import os
import sys

# The library's own log lines (warnings and errors besides this script's one line when the controller
# cannot be reached) only when asked for: with -v, or a level in KELVANE_LOG. kelvane reads that
# variable once, as it is imported.
os.environ.setdefault("KELVANE_LOG", "off")

from kelvane import LogLevel, hmi, set_log_level  # noqa: E402
from arguments import Parser, controller_address, seconds  # noqa: E402
from ctrl_c import hmi_or_stmo_error, run_example  # noqa: E402


def main() -> None:
    parser = Parser(description=__doc__.splitlines()[0])
    parser.add_argument("address", type=controller_address, help="controller IP address")
    parser.add_argument("--timeout", type=seconds, default=2.0, help="seconds to wait for each reply")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the library's own log lines (INFO and above) on standard error")
    args = parser.parse_args()
    if args.verbose:
        set_log_level(LogLevel.Info)

    driver = hmi.HmiDriver(args.address)
    driver.connect(timeout_secs=args.timeout)
    print("connected")
    try:
        # Every read and write returns a handle at once; wait on it for the controller's answer.
        driver.write(hmi.Register, 101, [10, 20, 30]).wait_timeout(args.timeout)
        print("registers 101 to 103:", driver.read(hmi.Register, 101, 3).wait_timeout(args.timeout))

        driver.write(hmi.DigitalOutput, 1, True).wait_timeout(args.timeout)
        print("DO[1]:", driver.read(hmi.DigitalOutput, 1).wait_timeout(args.timeout))

        # An ASG variable: the controller mirrors numeric register R[5] onto a block of HMI registers,
        # which the interface reads and writes as a float.
        r5 = driver.register_asg(float, index=5, timeout_secs=args.timeout)
        r5.write(driver, 2.5).wait_timeout(args.timeout)
        print("R[5]:", r5.read(driver).wait_timeout(args.timeout))
    finally:
        driver.disconnect()
    print("disconnected")


if __name__ == "__main__":
    # No controller there, none that answers in time, or one that refuses: no fault of this script.
    run_example(main, hmi_or_stmo_error,
                lambda err: f"hmi_basics.py: talking SNPX HMI to the controller failed: {err}; check the address, and "
                            "that the controller is on, reachable and serves SNPX HMI (TCP port 60008)")

#!/usr/bin/env python3
"""Connect to a robot controller over SNPX HMI, use its registers, a digital output and an ASG variable.

    python3 examples/hmi_basics.py 192.168.1.10
"""

import argparse
import math
import os
import socket
import sys

# The library's own log lines (warnings and errors besides this script's one line when the controller
# cannot be reached) only when asked for: with -v, or a level in KELVANE_LOG. kelvane reads that
# variable once, as it is imported.
os.environ.setdefault("KELVANE_LOG", "off")

from kelvane import LogLevel, hmi, set_log_level  # noqa: E402


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # A wrong argument is one line, as every other failure of this script is; --help shows the usage.
        self.exit(2, f"{self.prog}: error: {message}\n")


def controller_address(text: str) -> str:
    """An IP address as the library takes it: version 4 or 6, no host name, no port."""
    for family in (socket.AF_INET, socket.AF_INET6):
        try:
            socket.inet_pton(family, text)
            return text
        except (OSError, ValueError):
            pass
    raise argparse.ArgumentTypeError(f"the controller's IP address, such as 192.168.1.10 (no host name, no port), "
                                     f"not {text!r}")


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    # Up to the longest wait the library has (about 28 hours); NaN fails the comparison too.
    if not 0 < value <= 100_000:
        raise argparse.ArgumentTypeError(f"a number of seconds above 0, up to 100000, not {text!r}")
    return value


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
    try:
        main()
    except Exception as err:
        # The library raises OSError (TimeoutError among them) and, for its other errors, a plain Exception,
        # such as "Not connected" when no controller takes the connection: one line that says what failed and
        # what to check. Any other kind is a fault of this script, and keeps its traceback.
        if not isinstance(err, OSError) and type(err) is not Exception:
            raise
        sys.exit(f"hmi_basics.py: talking SNPX HMI to the controller failed: {err}; check the address, and "
                 "that the controller is on, reachable and serves SNPX HMI (TCP port 60008)")

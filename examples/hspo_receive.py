#!/usr/bin/env python3
"""HSPO: receive a few joint packets from one controller and print them with their receive times.

    python3 examples/hspo_receive.py 192.168.1.10 --listen 0.0.0.0:8000

The controller sends its HSPO datagrams on its own to the address and port it is set up with;
`--listen` is that address and port on this machine. Datagrams from other senders are ignored.
"""

import datetime
import os
import sys

# The library's own log lines (warnings and errors besides this script's one line when the controller
# cannot be reached) only when asked for: with -v, or a level in KELVANE_LOG. kelvane reads that
# variable once, as it is imported.
os.environ.setdefault("KELVANE_LOG", "off")

from kelvane import JointFormat, JointTemplate, LogLevel, hspo, set_log_level  # noqa: E402
from arguments import Parser, controller_address, packet_count, seconds  # noqa: E402
from ctrl_c import run_example  # noqa: E402


def main() -> None:
    parser = Parser(description=__doc__.splitlines()[0])
    parser.add_argument("address", type=controller_address, help="controller IP address (the sender of the datagrams)")
    parser.add_argument("--listen", required=True, help="local address:port the controller sends to")
    parser.add_argument("--count", type=packet_count, default=5, help="joint packets to print (default 5)")
    parser.add_argument("--timeout", type=seconds, default=2.0, help="seconds to wait for each packet")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="show the library's own log lines (INFO and above) on standard error")
    args = parser.parse_args()
    if args.verbose:
        set_log_level(LogLevel.Info)
    port = args.listen.rpartition(":")[2]
    if port.isdigit() and int(port) == 0:
        # The library does not report which port the system would pick for port 0, and the
        # controller could not be set up to send to it anyway.
        parser.error("--listen needs the port the controller sends to, not 0")

    # One broker per process receives for every controller; receivers pick their sender.
    try:
        hspo.initialize_broker(args.listen)
    except ValueError:
        parser.error(f"argument --listen: an address of this machine and a port, such as 0.0.0.0:8000 "
                     f"(no host name), not {args.listen!r}")
    print(f"broker listening on {args.listen}")
    try:
        receiver = hspo.HspoReceiver(args.address)
        joints = receiver.joint
        for _ in range(args.count):
            packet = joints.wait_for(args.timeout)
            if packet is None:
                raise SystemExit(f"hspo_receive.py: no joint packet from {args.address} within {args.timeout:g} s; "
                                 "check that the controller sends its HSPO datagrams to the address and port of "
                                 "--listen, and the address of the controller")
            # The broker's receive time, not the time this loop took the packet off the queue; None for
            # a packet from before the controller restarted its stream.
            at = joints.received_at(packet)
            received = "unknown"
            if at is not None:
                received = datetime.datetime.fromtimestamp(at, datetime.timezone.utc).isoformat()
            angles = packet.joints(JointFormat.AbsDeg, JointTemplate.SIX)[:6]
            print(f"packet {packet.index}: received {received}, controller clock {packet.clock} us, "
                  f"joints (absolute degrees) {[round(v, 3) for v in angles]}")
    finally:
        hspo.destroy_broker()
    print("broker stopped")


if __name__ == "__main__":
    # A --listen address that cannot be bound, or a receive that fails: no fault of this script.
    run_example(main, lambda err: isinstance(err, (OSError, RuntimeError)),
                lambda err: f"hspo_receive.py: receiving HSPO failed: {err}; check --listen (an address of this "
                            "machine, with a port no other program uses) and the address of the controller")

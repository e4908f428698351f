"""What the examples take on their command lines: checked before anything talks to a controller, and a
wrong argument reported in one line."""

import argparse
import math
import socket


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # A wrong argument is one line, as every other failure of an example is; --help shows the usage.
        self.exit(2, f"{self.prog}: error: {message}\n")


def controller_address(text: str) -> str:
    """An IP address as the library takes it: version 4 or 6, no host name, no port."""
    return _address(text, (socket.AF_INET, socket.AF_INET6), "IP address, such as 192.168.1.10 (no host name, no port)")


def controller_ipv4_address(text: str) -> str:
    """An IPv4 address only, for Stream Motion: its socket is IPv4, so an IPv6 address could never be reached."""
    return _address(text, (socket.AF_INET,),
                    "IPv4 address, such as 192.168.1.10 (no host name, no port; Stream Motion takes no IPv6 address)")


def _address(text: str, families, wanted: str) -> str:
    for family in families:
        try:
            socket.inet_pton(family, text)
            return text
        except (OSError, ValueError):
            pass
    raise argparse.ArgumentTypeError(f"the controller's {wanted}, not {text!r}")


def packet_count(text: str) -> int:
    # Zero or fewer would print nothing and end as if all went well.
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"a whole number of packets above 0, not {text!r}")
    return value


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    # Up to the longest wait the library has (about 28 hours); NaN fails the comparison too.
    if not 0 < value <= 100_000:
        raise argparse.ArgumentTypeError(f"a number of seconds above 0, up to 100000, not {text!r}")
    return value

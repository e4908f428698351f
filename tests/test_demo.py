"""The README's first command, `scripts/demo`, run as it is against the bundled fake controller.

The install steps are left out (KELVANE_DEMO_SKIP_INSTALL=1): everything else is the script's
own path, from starting the fake to cleaning up after the example.
"""

import os
import pathlib
import socket
import subprocess
import sys

import pytest

from fakes.harness import loopback_addresses

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEMO = ROOT / "scripts" / "demo"
CONTROLLER_PORT = 16001


def port_is_free(address):
    """True when nothing listens on the controller port of `address` (nor lingers there)."""
    with socket.socket() as s:
        try:
            s.bind((address, CONTROLLER_PORT))
        except OSError:
            return False
    return True


@pytest.fixture
def address():
    """A loopback address whose controller port is free for the demo's fake."""
    for host in loopback_addresses(os.getpid() + 101):
        if port_is_free(host):
            return host
    pytest.fail("no loopback address with a free controller port")


def run_demo(tmp_path, address, **env):
    environ = dict(os.environ, KELVANE_DEMO_SKIP_INSTALL="1", KELVANE_DEMO_ADDRESS=address,
                   TMPDIR=str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    # The demo runs its example from another folder: its search path must not be relative.
    environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(p) for p in environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    environ["PATH"] = os.path.dirname(sys.executable) + os.pathsep + environ.get("PATH", "")
    environ.update(env)
    return subprocess.run([str(DEMO)], env=environ, capture_output=True, text=True, timeout=120)


def assert_cleaned_up(tmp_path, address):
    assert list((tmp_path / "tmp").iterdir()) == [], "the fake's log was left behind"
    # The fake was stopped: its controller port can be listened on again.
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, CONTROLLER_PORT))
        s.listen()


def test_demo_exits_0_after_printing_the_robot_state(tmp_path, address):
    out = run_demo(tmp_path, address)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("connected: data port ")
    assert lines[1] == "servo ready: 1, TP mode: 0, motion status: 0, program status: 0"
    assert lines[-1] == "disconnected"
    assert_cleaned_up(tmp_path, address)


def shadow_kelvane(tmp_path):
    """A search path on which `import kelvane` fails, so the example fails after the fake started."""
    package = tmp_path / "shadow" / "kelvane"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("raise ImportError('kelvane is broken here')\n")
    return {"PYTHONPATH": str(tmp_path / "shadow")}


@pytest.mark.parametrize("case", ["controller port taken", "not a loopback address", "example fails"])
def test_demo_exits_non_zero_when_something_fails(tmp_path, address, case):
    if case == "controller port taken":
        # Something else holds the controller port: the fake cannot start.
        with socket.socket() as squatter:
            squatter.bind((address, CONTROLLER_PORT))
            squatter.listen()
            out = run_demo(tmp_path, address)
        expected = f"ports in use on every address from {address} to {address}"
    elif case == "not a loopback address":
        # No controller can be served there: the fake refuses it.
        out = run_demo(tmp_path, "192.0.2.1")
        expected = "fakes bind loopback addresses only (127.0.0.0/8), not '192.0.2.1'"
    else:
        out = run_demo(tmp_path, address, **shadow_kelvane(tmp_path))
        expected = "ImportError: kelvane is broken here"
    assert out.returncode != 0
    assert expected in out.stderr
    assert "disconnected" not in out.stdout
    assert_cleaned_up(tmp_path, address)

"""The README's first command, `scripts/demo`, run as it is against the bundled fake controller.

The install steps are left out (KELVANE_DEMO_SKIP_INSTALL=1): everything else is the script's
own path, from starting the fake to cleaning up after the example. Then what the demo and
scripts/test share (scripts/common.sh): the Python they choose, and steps that say they still run.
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


# scripts/common.sh, which the demo and scripts/test source.
COMMON = ROOT / "scripts" / "common.sh"
SYSTEM_PYTHON = "/usr/bin/python3"


def run_common(script, top, path):
    """`script` run by bash after sourcing scripts/common.sh, with $top and PATH given."""
    environ = {k: v for k, v in os.environ.items() if k != "VIRTUAL_ENV"}
    environ["PATH"] = path
    return subprocess.run(["bash", "-c", f'set -euo pipefail; top="{top}"; . "{COMMON}"; {script}'], env=environ,
                          capture_output=True, text=True, timeout=120)  # fmt: skip


def test_a_quiet_step_says_it_still_runs_and_keeps_its_output_and_status(tmp_path):
    step = "printf 'one\\n'; printf par; sleep 1; printf 'tial\\n'; exit 3"
    out = run_common(f'talking_quiet=0.3; talking "the step" bash -c "{step}"', tmp_path, os.environ["PATH"])
    assert out.returncode == 3
    assert out.stdout == "one\npartial\n"
    quiet = out.stderr.splitlines()
    assert quiet and all(line.startswith("bash: the step still running (") for line in quiet), out.stderr


def system_python_refuses_installs_and_makes_venvs():
    """True when /usr/bin/python3 is externally managed and its venv package is installed, so
    that making a virtual environment from it needs no apt."""
    if not os.path.exists(SYSTEM_PYTHON):
        return False
    check = ("import ensurepip, os, sysconfig; "
             "assert os.path.isfile(os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED'))")
    return subprocess.run([SYSTEM_PYTHON, "-c", check], capture_output=True).returncode == 0


@pytest.mark.skipif(not system_python_refuses_installs_and_makes_venvs(),
                    reason="no externally managed /usr/bin/python3 with its venv package")
def test_an_externally_managed_python_gets_a_virtual_environment_in_the_checkout(tmp_path):
    path = "/usr/bin" + os.pathsep + os.environ["PATH"]
    show = 'use_project_python; command -v python3; python3 -c "import sys; print(sys.prefix)"'
    out = run_common(show, tmp_path, path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"{tmp_path}/.venv/bin/python3", f"{tmp_path}/.venv"]
    assert "refuses pip installs (externally managed): making a virtual environment in" in out.stderr
    # The next run uses the environment made by the first.
    again = run_common(show, tmp_path, path)
    assert again.returncode == 0, again.stderr
    assert again.stdout == out.stdout
    assert again.stderr == f"bash: using the virtual environment {tmp_path}/.venv\n"


def test_a_python_that_allows_installs_is_used_as_it_is(tmp_path):
    path = os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]
    out = run_common('use_project_python; python3 -c "import sys; print(sys.prefix)"', tmp_path, path)
    assert out.returncode == 0, out.stderr
    assert out.stdout == sys.prefix + "\n"
    assert out.stderr == ""
    assert not (tmp_path / ".venv").exists()

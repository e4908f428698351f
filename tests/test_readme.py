"""The README as a new user meets it: its example lines and its Python snippets, run against the bundled
fake controllers, and what it says about several HMI clients of one controller.

The lines and snippets are taken from the README itself, with three changes a test needs: addresses and
ports of the fakes that no other test holds at the moment, the fakes' controllers in place of the
placeholder address, and longer waits (a busy machine may take longer than a person's terminal does)."""

from __future__ import annotations

import os
import pathlib
import re
import signal
import socket
import subprocess
import sys

import pytest

from fakes.harness import loopback_addresses
from fakes.hmi import HmiFake
from fakes.hspo import HspoStreamer, free_port, moving_joint
from fakes.rmi import CONNECT_REQUEST, DISCONNECT_REQUEST
from kelvane._kelvane_core import hmi, hspo, rmi

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
WAIT = 30.0


def section(title: str) -> str:
    """The text of the README's section with this heading, up to the next heading of its level or above."""
    level = title.split(" ")[0]
    start = README.index(f"\n{title}\n")
    ends = [README.find(f"\n{'#' * n} ", start + 1) for n in range(1, len(level) + 1)]
    return README[start : min([e for e in ends if e != -1], default=len(README))]


def indented_lines(text: str) -> list[str]:
    return [line[4:] for line in text.splitlines() if line.startswith("    ") and not line.startswith("     ")]


def snippets(text: str) -> list[str]:
    return re.findall(r"```python\n(.*?)```", text, re.S)


# ---- the example lines

EXAMPLE_LINES = [line for line in indented_lines(section("## The examples")) if line.startswith("(") or
                 line.startswith("python3 ")]  # fmt: skip

# The controller's port of each fake, by the fake's module, and whether it is a TCP port.
FAKE_PORTS = {"fakes.rmi": (16001, True), "fakes.hmi": (60008, True), "fakes.stmo": (60015, False),
              "fakes.hspo": (None, False)}  # fmt: skip


def port_is_free(address: str, port: int, tcp: bool) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM) as s:
        try:
            s.bind((address, port))
        except OSError:
            return False
    return True


def free_address(port: int | None, tcp: bool) -> str:
    for host in loopback_addresses(os.getpid() + 53):
        if port is None or port_is_free(host, port, tcp):
            return host
    pytest.fail("no loopback address with the fake's port free")


def test_the_readme_shows_a_line_for_each_example_and_how_to_reach_the_package_after_the_demo():
    # The scripts; the module they share for their arguments is none.
    examples = sorted(p.name for p in (ROOT / "examples").glob("*.py") if p.read_text().startswith("#!"))
    assert sorted(re.search(r"examples/(\w+\.py)", line)[1] for line in EXAMPLE_LINES) == examples
    # Every fake starts the same way: from tests/, its loopback address an option.
    started = re.compile(r"\(cd tests && exec python3 -m fakes\.\w+ --address 127\.0\.0\.\d+[ )]")
    assert all(started.match(line) for line in EXAMPLE_LINES), EXAMPLE_LINES
    # The environment scripts/demo makes on an externally managed python3 is named where the lines stand.
    assert ". .venv/bin/activate" in indented_lines(section("## The examples"))


@pytest.mark.parametrize("line", EXAMPLE_LINES, ids=[re.search(r"examples/(\w+)\.py", x)[1] for x in EXAMPLE_LINES])
def test_an_example_line_runs_against_its_fake_as_written(line, tmp_path):
    module = re.search(r"python3 -m ([\w.]+)", line)[1]
    port, tcp = FAKE_PORTS[module]
    written = re.findall(r"127\.0\.0\.\d+", line)
    address = free_address(port, tcp)
    for old in set(written) - {"127.0.0.1"}:
        line = line.replace(old, address)
    line = line.replace("127.0.0.1:8000", f"127.0.0.1:{free_port()}")
    # The line's `sleep 1` stands for the fake's start; here the example waits for it, however busy the
    # machine: each fake says one line once it is bound, which goes to a file here instead.
    ready = tmp_path / "fake-ready"
    assert ") & sleep 1; " in line
    line = line.replace(") & sleep 1; ", f') >"{ready}" & until [ -s "{ready}" ]; do kill -0 $! || exit 1; sleep 0.05; '
                                         'done; ', 1)  # fmt: skip
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    env.pop("KELVANE_LOG", None)
    run = subprocess.Popen(["bash", "-c", line], cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, start_new_session=True)  # fmt: skip
    try:
        out, err = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    # The example's own last line: it ran to its end.
    last = {"fakes.rmi": "disconnected", "fakes.hmi": "disconnected", "fakes.stmo": "disconnected",
            "fakes.hspo": "broker stopped"}[module]  # fmt: skip
    assert run.returncode == 0, err
    assert out.splitlines()[-1] == last, out
    assert "Traceback" not in err, err


# ---- the Python snippets


def runs(code: str, **names) -> dict:
    """Runs a snippet with the given names bound, and returns its names afterwards."""
    scope = dict(names)
    exec(compile(code, "README.md", "exec"), scope)
    return scope


def longer_waits(code: str) -> str:
    return re.sub(r"\b([12])\.0\)", f"{WAIT})", code).replace("timeout_secs=1.0", f"timeout_secs={WAIT}")


def test_the_rmi_snippet_reads_status_and_joints(rmi_fake_auto):
    (code, _) = snippets(section("### RMI"))
    scope = runs(longer_waits(code).replace("192.168.1.10", rmi_fake_auto.address))
    assert scope["status"].servo_ready == 1
    assert [round(a, 3) for a in scope["angles"].as_array()[:6]] == [0.0, 0.0, 0.0, 0.0, -90.0, 0.0]
    assert not scope["driver"].is_connected()


def test_the_rmi_reconnect_snippet_connects_again_after_the_controller_hung_up(rmi_fake):
    (_, code) = snippets(section("### RMI"))
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(rmi_fake.address, timeout_secs=WAIT))
    driver.connect()
    rmi_fake.data.expect_line(CONNECT_REQUEST).close()
    with pytest.raises(ConnectionError):
        driver.send(rmi.FrcConnect()).wait_timeout(WAIT)
    assert not driver.is_connected()
    # What the README says comes before the mend.
    with pytest.raises(RuntimeError, match=r"^Rmi packet structure error: Driver already started$"):
        driver.connect()
    runs(code, driver=driver)
    assert driver.is_connected()
    rmi_fake.data.expect_line(DISCONNECT_REQUEST)
    driver.disconnect()


def test_the_hmi_snippet_gives_what_its_comments_say():
    (code,) = snippets(section("### SNPX HMI"))
    with HmiFake(model=True) as fake:
        scope = runs(longer_waits(code).replace("192.168.1.10", fake.address))
        fake.check()
    said = dict(re.findall(r"^(\w+) = .*# (\[[^]]*\]|True|2\.5)", code, re.M))
    assert {"registers": scope["registers"], "do2": scope["do2"], "value": scope["value"]} == {
        name: eval(value) for name, value in said.items()
    }


def test_the_hspo_snippet_takes_a_joint_packet_and_its_receive_time():
    (code,) = snippets(section("### HSPO"))
    port = free_port()
    source = "127.0.0.33"
    code = longer_waits(code).replace("0.0.0.0:8000", f"127.0.0.1:{port}").replace("192.168.1.10", source)
    hspo.destroy_broker()  # the snippet starts the process's one broker
    with HspoStreamer(source, port, [moving_joint(i) for i in range(1, 1500)], interval=0.008):
        scope = runs(code)
    assert scope["packet"] is not None and scope["packet"].index >= 1
    assert isinstance(scope["at"], float)


# ---- two HMI clients of one controller


def test_after_another_clients_connect_an_old_asg_interface_reaches_that_clients_variable():
    with HmiFake(model=True) as fake:
        first, second = hmi.HmiDriver(fake.address), hmi.HmiDriver(fake.address)
        first.connect(timeout_secs=WAIT)
        r5 = first.register_asg(float, index=5, timeout_secs=WAIT)
        second.connect(timeout_secs=WAIT)
        r6 = second.register_asg(float, index=6, timeout_secs=WAIT)
        assert r5.write(first, 7.5).wait_timeout(WAIT) is None
        assert r6.read(second).wait_timeout(WAIT) == 7.5
        # Connected again, the first client has its variable back.
        first.disconnect()
        first.connect(timeout_secs=WAIT)
        assert r5.write(first, 1.5).wait_timeout(WAIT) is None
        assert r5.read(first).wait_timeout(WAIT) == 1.5
        first.disconnect()
        second.disconnect()
        fake.check()

"""The README's first command, `scripts/demo`, run as it is against the bundled fake controller.

The install steps are left out (KELVANE_DEMO_SKIP_INSTALL=1): everything else is the script's
own path, from starting the fake to cleaning up after the example. Then what the demo and
scripts/test share (scripts/common.sh): the Python they choose, steps that say they still run,
Debian packages without root; and both scripts as a user meets them, in a checkout whose tools
are stand-ins: Ctrl-C, the fuzz stage and its seconds, arguments they do not take, every
missing package named at once without root, the line that ends a run.
"""

import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tomllib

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


@pytest.mark.parametrize("case", ["controller port taken", "example fails"])
def test_demo_exits_non_zero_when_something_fails(tmp_path, address, case):
    if case == "controller port taken":
        # Something else holds the controller port: the fake cannot start, and the line says which port and
        # how to choose another address.
        with socket.socket() as squatter:
            squatter.bind((address, CONTROLLER_PORT))
            squatter.listen()
            out = run_demo(tmp_path, address)
        expected = (f"demo: port {CONTROLLER_PORT} on {address} is in use: stop the program that holds it, or set "
                    "KELVANE_DEMO_ADDRESS to another address in 127.0.0.0/8\n")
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


@pytest.mark.skipif(not system_python_refuses_installs_and_makes_venvs(),
                    reason="no externally managed /usr/bin/python3 with its venv package")
@pytest.mark.parametrize("made_by", ["venv --without-pip", "the user (no virtual environment)"])
def test_a_venv_the_scripts_did_not_make_keeps_what_the_user_put_there(tmp_path, made_by):
    venv = tmp_path / ".venv"
    if made_by == "venv --without-pip":
        subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--without-pip", str(venv)], check=True)
    else:
        venv.mkdir()
    (venv / "notes.txt").write_text("mine\n")
    path = "/usr/bin" + os.pathsep + os.environ["PATH"]
    out = run_common('use_project_python; python3 -m pip --version', tmp_path, path)
    assert (venv / "notes.txt").read_text() == "mine\n"
    if made_by == "venv --without-pip":
        # pip is added to it, and it is used.
        assert out.returncode == 0, out.stderr
        last = out.stdout.splitlines()[-1]
        assert last.startswith("pip ") and f"{venv}/lib/" in last, out.stdout
        assert f"bash: the virtual environment {venv} has no pip: installing it there" in out.stderr
    else:
        # It is left as it is, with a line that says what to do.
        assert out.returncode != 0
        assert out.stdout == ""
        assert sorted(p.name for p in venv.iterdir()) == ["notes.txt"]
        message = out.stderr.splitlines()[-1]
        assert message.startswith(f"bash: {venv} is no virtual environment whose Python runs:"), out.stderr


def tools(directory, stubs, real=()):
    """A folder to be the whole PATH: the given stub scripts (name: bash body) and links to the
    `real` tools."""
    directory.mkdir(parents=True)
    for name, body in stubs.items():
        (directory / name).write_text("#!/bin/bash\n" + body + "\n")
        (directory / name).chmod(0o755)
    for name in real:
        (directory / name).symlink_to(shutil.which(name))
    return str(directory)


def test_a_venv_that_gets_no_pip_is_left_as_it_is_with_a_line_that_says_what_to_do(tmp_path):
    venv = tmp_path / ".venv"
    # Another tool's environment, whose Python has neither pip nor ensurepip.
    tools(venv / "bin", {"python3": '[ "$*" = "-c " ] && exit 0\n'
                                    '[ "$*" = "-m ensurepip" ] && echo "No module named ensurepip"\nexit 1'})
    (venv / "pyvenv.cfg").write_text("home = /opt/another/bin\n")
    (venv / "notes.txt").write_text("mine\n")
    path = tools(tmp_path / "bin", {"python3": "exit 0"}, real=["bash", "basename"])  # externally managed
    out = run_common("use_project_python", tmp_path, path)
    assert out.returncode != 0
    assert out.stdout == "No module named ensurepip\n"
    assert out.stderr.splitlines() == [
        f"bash: the virtual environment {venv} has no pip: installing it there (python -m ensurepip)",
        f"bash: pip could not be installed into {venv}: install it there yourself, or move {venv} away "
        "(one is then made there), and run the script again",
    ]
    assert sorted(p.name for p in venv.iterdir()) == ["bin", "notes.txt", "pyvenv.cfg"]
    assert (venv / "notes.txt").read_text() == "mine\n"


def test_a_missing_debian_package_without_root_or_sudo_is_named_in_one_line(tmp_path):
    calls = tmp_path / "calls"
    path = tools(tmp_path / "bin", {
        "id": 'echo 1000',  # not root
        "dpkg-query": 'exit 1',  # nothing installed
        "apt-get": f'echo "apt-get $*" >> "{calls}"; exit 1',
    }, real=["bash", "grep", "basename"])
    out = run_common("install_debian_packages cmake python3.11-venv", tmp_path, path)
    assert out.returncode != 0
    assert out.stderr == ("bash: missing Debian packages: cmake python3.11-venv; installing them needs root "
                          "(or sudo): run 'apt-get install cmake python3.11-venv' as root, then run the script again\n")
    assert not calls.exists()


# Ctrl-C in a terminal signals the whole foreground process group: the script, its steps and the
# readers of their output alike. These tests start the script as a group of its own and signal it
# so, once its step has said on standard output that it runs.
STOPPABLE = """\
import signal, sys, time
if sys.argv[1] == "dies":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
try:
    print("started", flush=True)
    time.sleep(120)
except KeyboardInterrupt:
    print("== 3 passed, interrupted: its own last line ==", flush=True)
    sys.exit(2)
sys.exit("no SIGINT came")
"""


def ctrl_c_as_a_user_has_it():
    """In the child before it runs its command: SIGINT's default action, whatever the suite's. A suite
    started as a background job (`nohup ... &`, a CI runner) has SIGINT ignored, and children inherit
    that: bash could then set no trap for it, and Python would raise no KeyboardInterrupt."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def interrupt(command, cwd=None, env=None):
    """Runs `command` as a process group, sends it SIGINT once a line "started" comes out, and
    returns the finished process with the rest of its output."""
    run = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, start_new_session=True, preexec_fn=ctrl_c_as_a_user_has_it)
    try:
        before = []
        for line in run.stdout:
            before.append(line)
            if line == "started\n":
                os.killpg(run.pid, signal.SIGINT)
                break
        out, err = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    return subprocess.CompletedProcess(command, run.returncode, "".join(before) + out, err)


def test_ctrl_c_in_a_quiet_step_keeps_the_steps_last_lines_and_status(tmp_path):
    (tmp_path / "step.py").write_text(STOPPABLE)
    script = f'top="{tmp_path}"; . "{COMMON}"; talking "the step" "{sys.executable}" "{tmp_path}/step.py" catches'
    out = interrupt(["bash", "-c", f"set -euo pipefail; {script}"])
    assert out.stdout == "started\n== 3 passed, interrupted: its own last line ==\n"
    assert out.returncode == 2, out.stderr


def fake_checkout(tmp_path, python3_blocks_on=None, how="catches"):
    """A checkout with the real scripts and nothing else, and a PATH whose tools the scripts call
    are stand-ins: they note each call in $tmp_path/calls and install or build nothing. `python3`
    is a Python that allows installs, whose pip and pytest succeed at once; when its arguments
    contain `python3_blocks_on`, it runs until SIGINT instead (see STOPPABLE)."""
    checkout = tmp_path / "checkout"
    shutil.copytree(ROOT / "scripts", checkout / "scripts")
    (tmp_path / "stoppable.py").write_text(STOPPABLE)
    note = f'echo "$(basename "$0") $*" >> "{tmp_path}/calls"'
    blocks = f'[[ "$*" == *"{python3_blocks_on}"* ]] && exec "{sys.executable}" "{tmp_path}/stoppable.py" {how}'
    path = tools(tmp_path / "bin", {
        # -c: a check that answers no (not externally managed, brings its own Python.h).
        "python3": f'{note}\n{blocks if python3_blocks_on else ""}\n[ "$1" != -c ]',
        "dpkg-query": f'{note}\necho "install ok installed"',
        "apt-get": f"{note}\nexit 1",
        "sudo": f"{note}\nexit 1",
        "cmake": note,
        "ctest": note,
    })
    env = {k: v for k, v in os.environ.items() if k != "VIRTUAL_ENV"}
    env["PATH"] = path + os.pathsep + os.environ["PATH"]
    return checkout, env


@pytest.mark.parametrize("stage, blocks_on, how", [
    ("install-deps", "pip install scikit-build-core", "catches"),
    ("pip install", "pip install -v", "catches"),
    ("pytest", "-m pytest", "catches"),
    ("pytest", "-m pytest", "dies"),
])  # fmt: skip
def test_ctrl_c_in_scripts_test_names_the_stage_it_stopped_and_those_not_run(tmp_path, stage, blocks_on, how):
    checkout, env = fake_checkout(tmp_path, blocks_on, how)
    out = interrupt([str(checkout / "scripts" / "test")], cwd=tmp_path, env=env)
    if how == "catches":
        assert out.stdout.endswith("started\n== 3 passed, interrupted: its own last line ==\n"), out.stdout
    else:
        assert out.stdout.endswith("started\n"), out.stdout
    assert out.returncode == 130, out.stderr
    stages = ["install-deps", "pip install", "pytest", "native tests under sanitizers", "fuzz"]
    not_run = ", ".join(stages[stages.index(stage) + 1:])
    assert out.stderr.splitlines()[-1] == f"INTERRUPTED at {stage}; not run: {not_run}", out.stderr


def test_ctrl_c_while_the_demo_builds_keeps_the_builds_last_lines_and_status(tmp_path):
    checkout, env = fake_checkout(tmp_path, "pip install -v")
    out = interrupt([str(checkout / "scripts" / "demo")], cwd=tmp_path, env=env)
    assert out.stdout.endswith("started\n== 3 passed, interrupted: its own last line ==\n"), out.stdout
    assert out.returncode == 2, out.stderr


# Each script's first usage line, after "usage: .../scripts/NAME".
USAGE_ARGUMENTS = {"demo": "", "test": "", "devbuild": " [NAME]", "install-deps": " [build|test]"}
# Arguments each script does not take, and the line that names them, after "NAME: ".
NONE = "takes no arguments, not"
AT_MOST_ONE = "takes at most one argument, not"
WRONG_ARGUMENTS = {
    "demo": [(["--verbose"], f"{NONE} '--verbose'"), (["now"], f"{NONE} 'now'"),
             (["--help", "now"], f"{NONE} '--help' 'now'")],
    "test": [(["--verbose"], f"{NONE} '--verbose'"), (["now"], f"{NONE} 'now'"),
             (["--help", "now"], f"{NONE} '--help' 'now'"), (["-h", "-h"], f"{NONE} '-h' '-h'")],
    # Only a plain name: an option or a path would build in a folder no one looks in, or outside build/.
    "devbuild": [(["--verbose"], "unknown argument '--verbose'"), (["-x"], "unknown argument '-x'"),
                 (["--help", "now"], f"{AT_MOST_ONE} '--help' 'now'"), (["a", "b"], f"{AT_MOST_ONE} 'a' 'b'"),
                 (["../out"], "unknown argument '../out'"), (["a/b"], "unknown argument 'a/b'"),
                 ([".hidden"], "unknown argument '.hidden'"), ([""], "unknown argument ''"),
                 # Still one line: what cannot be shown as it is is shown as bash quotes it (a quote too).
                 (["a\nb"], "unknown argument $'a\\nb'")],
    "install-deps": [(["--verbose"], "unknown argument '--verbose'"), (["now"], "unknown argument 'now'"),
                     (["--help", "now"], f"{AT_MOST_ONE} '--help' 'now'"),
                     (["build", "test"], f"{AT_MOST_ONE} 'build' 'test'"), ([""], "unknown argument ''"),
                     (["it's"], "unknown argument it\\'s")],
}


@pytest.mark.parametrize("script, args, wrong", [
    pytest.param(script, args, wrong, id=f"{script} {' '.join(map(repr, args))}")
    for script, cases in WRONG_ARGUMENTS.items() for args, wrong in [(["--help"], None), (["-h"], None), *cases]
])  # fmt: skip
def test_the_scripts_print_their_usage_for_help_or_a_wrong_argument_and_run_nothing(tmp_path, script, args, wrong):
    checkout, env = fake_checkout(tmp_path)
    out = subprocess.run([str(checkout / "scripts" / script), *args], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    usage, other = (out.stdout, out.stderr) if wrong is None else (out.stderr, out.stdout)
    if wrong is not None:
        # First the one line that names what was wrong, then the usage.
        line, _, usage = usage.partition("\n")
        assert line == f"{script}: {wrong}", out.stderr
    assert usage.startswith(f"usage: {checkout}/scripts/{script}{USAGE_ARGUMENTS[script]}\n"), out
    assert other == ""
    assert out.returncode == (0 if wrong is None else 2)
    assert not (tmp_path / "calls").exists(), (tmp_path / "calls").read_text()
    assert not (checkout / "build").exists() and not (tmp_path / "build").exists()


@pytest.mark.parametrize("args, name", [([], "main"), (["i43"], "i43"), (["issue-38b"], "issue-38b"),
                                        (["v1.2_x"], "v1.2_x")])
def test_devbuild_builds_in_the_folder_of_a_plain_name(tmp_path, args, name):
    checkout, env = fake_checkout(tmp_path)
    out = subprocess.run([str(checkout / "scripts" / "devbuild"), *args], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    configure = (tmp_path / "calls").read_text().splitlines()[0]
    assert configure.startswith(f"cmake -S {checkout} -B {checkout}/build/dev-{name} ")


@pytest.mark.parametrize("script, spec", [("demo", "."), ("test", ".[test]")])
def test_the_scripts_build_in_a_directory_of_their_own(tmp_path, script, spec):
    """Not in pyproject.toml's build directory, where a plain `pip install .` builds: the build backend
    starts afresh in a directory that another environment (each isolated build has a new one) used last,
    so sharing it would make every run of either compile everything."""
    checkout, env = fake_checkout(tmp_path)
    env.pop("KELVANE_DEMO_SKIP_INSTALL", None)
    subprocess.run([str(checkout / "scripts" / script)], cwd=tmp_path, env=env, capture_output=True, timeout=60)
    (pip,) = [c for c in (tmp_path / "calls").read_text().splitlines() if c.startswith("python3 -m pip install -v ")]
    assert pip.endswith(f" {spec}") and " --no-build-isolation " in pip
    (own,) = re.findall(r" --config-settings=build-dir=(\S+) ", pip)
    plain = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]["build-dir"]
    assert own.startswith("build/") and own != plain


# The demo's fake binds a loopback address in dotted form; the fake refused any other only after minutes of
# installing and building.
@pytest.mark.parametrize("value, refused", [
    (None, False), ("", False), ("127.0.0.2", False), ("127.255.0.1", False), ("127.0.0.1", False),
    ("localhost", True), ("192.0.2.1", True), ("::1", True), ("127.0.0.256", True), ("127.0.0.02", True),
    ("127.0.0", True), ("127.0.0.2.1", True), (" 127.0.0.2", True), ("127.0.0.2:16001", True),
    ("128.0.0.2", True),
])  # fmt: skip
def test_the_demo_refuses_an_address_its_fake_cannot_bind_before_it_installs_anything(tmp_path, value, refused):
    checkout, env = fake_checkout(tmp_path)
    for name in ("KELVANE_DEMO_SKIP_INSTALL", "KELVANE_DEMO_ADDRESS"):
        env.pop(name, None)
    if value is not None:
        env["KELVANE_DEMO_ADDRESS"] = value
    out = subprocess.run([str(checkout / "scripts" / "demo")], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=60)  # fmt: skip
    calls = (tmp_path / "calls").read_text() if (tmp_path / "calls").exists() else ""
    if refused:
        assert out.returncode == 2
        assert out.stderr == ("demo: KELVANE_DEMO_ADDRESS takes a loopback address in 127.0.0.0/8, such as 127.0.0.2, "
                              f"not '{value}'\n")
        assert out.stdout == ""
        assert calls == ""
    else:
        # Taken: the installs run (the stand-ins' fake then starts nowhere, which is no concern here).
        assert "KELVANE_DEMO_ADDRESS" not in out.stderr
        assert "python3 -m pip install -v " in calls, out.stderr


@pytest.mark.parametrize("status", [0, 1])
def test_a_fuzz_target_says_it_still_runs_and_shows_its_last_lines(tmp_path, status):
    checkout, env = fake_checkout(tmp_path)
    env["talking_quiet"] = "0.3"
    release = tmp_path / "release"
    target = checkout / "build" / "ci-fuzz" / "json_reader_fuzz"
    target.parent.mkdir(parents=True)
    # Silent until the script has said that it still runs (at most 60 s), then its last lines.
    target.write_text(f'#!/bin/bash\necho "INFO: first"\n'
                      f'for _ in $(seq 600); do [ -e "{release}" ] && break; sleep 0.1; done\n'
                      f'printf "line %s\\n" 1 2 3 4 5\nexit {status}\n')  # fmt: skip
    target.chmod(0o755)
    run = subprocess.Popen([str(checkout / "scripts" / "test")], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)  # fmt: skip
    err = []
    for line in run.stderr:
        err.append(line)
        if line.startswith("test: fuzzing json_reader_fuzz still running ("):
            release.touch()
    run.wait(timeout=60)
    out = run.stdout.read()
    assert release.exists(), "".join(err)
    assert out == "line 3\nline 4\nline 5\n"
    assert run.returncode == status
    if status == 0:
        stages = "install-deps, pip install, pytest, native tests under sanitizers, fuzz"
        assert err[-1] == f"PASSED all 5 stages: {stages}\n", "".join(err)
    else:
        assert err[-1] == "FAILED at fuzz\n", "".join(err)


def restricted_tools(directory, stubs):
    """`tools` with the few real tools the scripts' first steps use and nothing else: no sudo, no
    apt-get, no compiler of the machine's can be reached."""
    return tools(directory, stubs, real=["bash", "basename", "dirname", "grep", "sleep", "touch", "mkdir", "chmod",
                                         "seq"])


# A Debian python3 as the scripts meet it: it refuses pip installs and has no Python.h (both checks
# answer yes), and it is version 3.11.
DEBIAN_PYTHON3 = 'case "$*" in *version_info*) echo 3.11 ;; esac\nexit 0'


@pytest.mark.parametrize("script, named", [
    ("test", "python3.11-venv ninja-build libgtest-dev clang-19 libclang-rt-19-dev python3.11-dev"),
    ("demo", "python3.11-venv ninja-build python3.11-dev"),
])  # fmt: skip
def test_without_root_or_sudo_one_line_names_every_missing_package_of_the_run(tmp_path, script, named):
    checkout = tmp_path / "checkout"
    shutil.copytree(ROOT / "scripts", checkout / "scripts")
    calls = tmp_path / "calls"
    path = restricted_tools(tmp_path / "bin", {
        "id": "echo 1000",  # not root
        "dpkg-query": 'case "$3" in cmake|g++) echo "install ok installed" ;; esac',
        "python3": f'echo "python3 $*" >> "{calls}"\n{DEBIAN_PYTHON3}',
    })
    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "KELVANE_DEMO_SKIP_INSTALL")}
    env["PATH"] = path
    out = subprocess.run([str(checkout / "scripts" / script)], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=60)  # fmt: skip
    assert out.returncode != 0
    message = (f"{script}: missing Debian packages: {named}; installing them needs root (or sudo): "
               f"run 'apt-get install {named}' as root, then run the script again")
    assert [line for line in out.stderr.splitlines() if "Debian packages" in line] == [message], out.stderr
    assert not (checkout / ".venv").exists()
    assert "-m venv" not in calls.read_text() and "pip" not in calls.read_text()


def test_making_the_virtual_environment_says_it_still_runs(tmp_path):
    release = tmp_path / "release"
    # Debian's python3, whose `-m venv DIR` is silent until released (at most 60 s), then makes DIR
    # with a Python in it that has pip.
    make_venv = (f'if [ "$1 $2" = "-m venv" ]; then\n'
                 f'  for _ in $(seq 600); do [ -e "{release}" ] && break; sleep 0.1; done\n'
                 f'  mkdir -p "$3/bin" && printf "#!/bin/bash\\nexit 0\\n" > "$3/bin/python3" && '
                 f'chmod +x "$3/bin/python3"\n  exit 0\nfi')  # fmt: skip
    path = restricted_tools(tmp_path / "bin", {
        "python3": f"{make_venv}\n{DEBIAN_PYTHON3}",
        "dpkg-query": 'echo "install ok installed"',
    })
    environ = {k: v for k, v in os.environ.items() if k != "VIRTUAL_ENV"}
    environ["PATH"] = path
    script = f'set -euo pipefail; top="{tmp_path}"; . "{COMMON}"; talking_quiet=0.3; use_project_python'
    run = subprocess.Popen(["bash", "-c", script], env=environ, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)  # fmt: skip
    err = []
    for line in run.stderr:
        err.append(line)
        if "still running (" in line:
            release.touch()
    run.wait(timeout=60)
    assert release.exists(), "".join(err)
    assert run.returncode == 0, "".join(err)
    assert any(line.startswith(f"bash: making the virtual environment {tmp_path}/.venv still running (")
               for line in err), "".join(err)  # fmt: skip
    assert err[-1] == f"bash: using the virtual environment {tmp_path}/.venv\n"
    assert (tmp_path / ".venv" / "bin" / "python3").exists()


@pytest.mark.parametrize("value, seconds", [
    (None, "60"), ("", "60"), ("5", "5"), ("007", "7"), ("2147483647", "2147483647"),
    ("0", None), ("00", None), ("-5", None), ("abc", None), ("1.5", None), ("5s", None), (" 5", None),
    ("2147483648", None), ("99999999999999999999", None),
])  # fmt: skip
def test_scripts_test_takes_fuzz_seconds_as_a_positive_whole_number_only(tmp_path, value, seconds):
    checkout, env = fake_checkout(tmp_path)
    env.pop("KELVANE_FUZZ_SECONDS", None)
    if value is not None:
        env["KELVANE_FUZZ_SECONDS"] = value
    target = checkout / "build" / "ci-fuzz" / "json_reader_fuzz"
    target.parent.mkdir(parents=True)
    target.write_text(f'#!/bin/bash\necho "fuzzer $*" >> "{tmp_path}/calls"\n')
    target.chmod(0o755)
    out = subprocess.run([str(checkout / "scripts" / "test")], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=60)  # fmt: skip
    if seconds is None:
        # Refused before anything ran, in one line.
        assert out.returncode == 2
        assert out.stderr == ("test: KELVANE_FUZZ_SECONDS takes a whole number of seconds from 1 to 2147483647, "
                              f"not '{value}'\n")
        assert out.stdout == ""
        assert not (tmp_path / "calls").exists(), (tmp_path / "calls").read_text()
    else:
        assert out.returncode == 0, out.stderr
        (fuzzed,) = [line for line in (tmp_path / "calls").read_text().splitlines() if line.startswith("fuzzer ")]
        assert f" -max_total_time={seconds} " in fuzzed
        assert f"test: fuzzing json_reader_fuzz for {seconds} s\n" in out.stderr


@pytest.mark.parametrize("build", ["ci-sanitize", "ci-fuzz"])
def test_configuring_a_build_says_it_still_runs_and_shows_its_errors(tmp_path, build):
    checkout, env = fake_checkout(tmp_path)
    env["talking_quiet"] = "0.3"
    release = tmp_path / "release"
    # CMake's configure step of that build: silent until the script has said that it still runs (at
    # most 60 s), then what it prints on standard output (hidden) and an error (shown), and it fails.
    (tmp_path / "bin" / "cmake").write_text(
        f'#!/bin/bash\n[[ "$*" == "-S "*"/build/{build} "* ]] || exit 0\n'
        f'for _ in $(seq 600); do [ -e "{release}" ] && break; sleep 0.1; done\n'
        'echo "-- The CXX compiler identification"\necho "CMake Error: no compiler" >&2\nexit 1\n')  # fmt: skip
    run = subprocess.Popen([str(checkout / "scripts" / "test")], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)  # fmt: skip
    err = []
    for line in run.stderr:
        err.append(line)
        if line.startswith(f"test: configuring build/{build} still running ("):
            release.touch()
    run.wait(timeout=60)
    assert release.exists(), "".join(err)
    assert run.returncode == 1
    assert run.stdout.read() == "CMake Error: no compiler\n"
    stage = "native tests under sanitizers" if build == "ci-sanitize" else "fuzz"
    assert err[-1].startswith(f"FAILED at {stage}"), "".join(err)

# Sourced (bash) by the scripts beside it, with $top set to the checkout. Besides small helpers,
# `use_project_python` picks the Python that everything after it installs into and runs with, as
# `python3`:
#
# A Python that refuses pip installs (an externally managed system Python, PEP 668, such as
# Debian's /usr/bin/python3) while no virtual environment is active gets one in $top/.venv:
# made once (Debian's venv package for that Python installed first when missing), then put first
# on PATH for the rest of the calling script. A .venv that is there already (made by another tool,
# or holding the user's files) is used and never cleared: pip is added to it when it has none.
# Any other Python (an active virtual environment, pyenv's, ...) is used as it is.

# `takes_no_arguments USAGE "$@"`, for a script that takes none: with --help or -h alone, USAGE
# on standard output and exit 0; with any other argument, a line that names the arguments and then
# USAGE on standard error, and exit 2; before the script has done anything.
takes_no_arguments() {
  local usage=$1
  shift
  [ "$#" -gt 0 ] || return 0
  answers_help "$usage" "$@"
  wrong_arguments "$usage" "takes no arguments, not" "$@"
}

# `takes_at_most_one_argument USAGE "$@"`: with --help or -h alone, USAGE on standard output and
# exit 0; with more than one argument, as `wrong_arguments`. The script checks the one it got.
takes_at_most_one_argument() {
  local usage=$1
  shift
  answers_help "$usage" "$@"
  [ "$#" -le 1 ] || wrong_arguments "$usage" "takes at most one argument, not" "$@"
}

# `unknown_argument USAGE ARGUMENT`: as `wrong_arguments`, for an argument the script does not know.
unknown_argument() {
  wrong_arguments "$1" "unknown argument" "$2"
}

# `answers_help USAGE "$@"`: with --help or -h alone, USAGE on standard output and exit 0.
answers_help() {
  if [ "$#" -eq 2 ] && { [ "$2" = --help ] || [ "$2" = -h ]; }; then
    echo "$1"
    exit 0
  fi
}

# `wrong_arguments USAGE WHAT ARGUMENT...`: one line "SCRIPT: WHAT 'ARGUMENT' ...", then USAGE, on
# standard error, and exit 2. An argument that holds a quote or a character a terminal does not
# show as it is (a newline, a tab) is quoted as bash does, $'a\nb', so the line stays one line.
wrong_arguments() {
  local usage=$1 what=$2 arg named=
  shift 2
  for arg in "$@"; do
    if [[ "$arg" == *[![:print:]]* || "$arg" == *\'* ]]; then
      named+=" $(printf '%q' "$arg")"
    else
      named+=" '$arg'"
    fi
  done
  say "$what$named"
  echo "$usage" >&2
  exit 2
}

# One line on standard error saying what the script does next.
say() {
  printf '%s: %s\n' "$(basename "$0")" "$*" >&2
}

# `talking WHAT COMMAND...` runs the command with its output and errors passed on line by line to
# standard output. While it prints nothing for 15 s ($talking_quiet), says that WHAT is still
# running, so that a long download or compile is no silent minute. Its exit status is the command's.
talking() {
  local what=$1 start=$SECONDS
  shift
  "$@" 2>&1 | {
    # Ctrl-C reaches the command and this reader alike: the reader stays to pass on what the
    # command prints as it stops (pytest's summary), and ends when the command has.
    trap '' INT
    local line pending=
    while :; do
      if IFS= read -r -t "${talking_quiet:-15}" line; then
        printf '%s%s\n' "$pending" "$line"
        pending=
      elif [ $? -gt 128 ]; then
        pending+=$line  # a timed-out read keeps what it had of a line
        say "$what still running ($((SECONDS - start)) s so far)"
      else
        [ -z "$pending$line" ] || printf '%s%s\n' "$pending" "$line"
        break
      fi
    done
  }
  return "${PIPESTATUS[0]}"
}

# `debian_packages_for USE` sets `debian_packages` to the Debian packages that USE needs: `build`, what
# `pip install --no-build-isolation .` needs to build the package with `python3`; `test`, the build's,
# GoogleTest for the native tests, and clang 19 with its runtime for the fuzz stage.
debian_packages_for() {
  debian_packages=(cmake ninja-build g++)
  [ "$1" != test ] || debian_packages+=(libgtest-dev clang-19 libclang-rt-19-dev)
  # Python.h for the extension: Debian's Python (and a virtual environment made from it) has it only
  # with its pythonX.Y-dev package; other Pythons (pyenv's, ...) bring their own.
  if python3 -c '
import os, sys, sysconfig
header = os.path.join(sysconfig.get_path("include"), "Python.h")
sys.exit(0 if sys.base_prefix == "/usr" and not os.path.isfile(header) else 1)'; then
    debian_packages+=("python$(python_version)-dev")
  fi
}

# Adds to the array `need` of the caller those of the given Debian packages that are neither installed
# nor in it already.
add_missing_debian_packages() {
  local pkg
  for pkg in "$@"; do
    [[ " ${need[*]} " != *" $pkg "* ]] || continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
  done
}

# Installs those of the given Debian packages that are not installed yet (as root or with sudo).
# Without either it installs nothing and names, in one line, every package missing for the whole run:
# with `run_needs` set (build or test, by the calling script), those of `debian_packages_for` too.
install_debian_packages() {
  local need=()
  add_missing_debian_packages "$@"
  [ "${#need[@]}" -gt 0 ] || return 0
  local sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      if [ -n "${run_needs:-}" ]; then
        local debian_packages
        debian_packages_for "$run_needs"
        add_missing_debian_packages "${debian_packages[@]}"
      fi
      say "missing Debian packages: ${need[*]}; installing them needs root (or sudo):" \
        "run 'apt-get install ${need[*]}' as root, then run the script again"
      return 1
    fi
    sudo_cmd=(sudo)
  fi
  say "installing Debian packages: ${need[*]}"
  talking "apt-get update" "${sudo_cmd[@]}" apt-get -q update
  talking "apt-get install" "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q install -y "${need[@]}"
}

# "X.Y" of `python3`, or of the Python given.
python_version() {
  "${1:-python3}" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

# True when `python3` refuses pip installs: its stdlib carries the EXTERNALLY-MANAGED marker and no
# virtual environment is active.
python_is_externally_managed() {
  python3 -c '
import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if os.path.isfile(marker) and sys.prefix == sys.base_prefix else 1)'
}

use_project_python() {
  python_is_externally_managed || return 0
  local venv="$top/.venv"
  if [ ! -e "$venv" ] && [ ! -L "$venv" ]; then
    # Debian's Python makes no environment with pip in it without its pythonX.Y-venv package.
    install_debian_packages "python$(python_version)-venv"
    say "$(command -v python3) refuses pip installs (externally managed): making a virtual environment in $venv"
    talking "making the virtual environment $venv" python3 -m venv "$venv"
  elif ! "$venv/bin/python3" -m pip --version >/dev/null 2>&1; then
    # Not necessarily ours (uv venv, venv --without-pip, or left half made): what is in it stays.
    if [ ! -f "$venv/pyvenv.cfg" ] || ! "$venv/bin/python3" -c '' 2>/dev/null; then
      say "$venv is no virtual environment whose Python runs: move it away (one is then made there)" \
        "or activate a virtual environment of yours, and run the script again"
      return 1
    fi
    # Debian's Python has ensurepip only with its pythonX.Y-venv package.
    if "$venv/bin/python3" -c 'import sys; sys.exit(sys.base_prefix != "/usr")'; then
      install_debian_packages "python$(python_version "$venv/bin/python3")-venv"
    fi
    say "the virtual environment $venv has no pip: installing it there (python -m ensurepip)"
    if ! talking "ensurepip" "$venv/bin/python3" -m ensurepip; then
      say "pip could not be installed into $venv: install it there yourself, or move $venv away" \
        "(one is then made there), and run the script again"
      return 1
    fi
  fi
  say "using the virtual environment $venv"
  export VIRTUAL_ENV="$venv"
  export PATH="$venv/bin:$PATH"
  hash -r
}

# The command with its standard output thrown away; what it says on standard error still shows.
without_output() {
  "$@" >/dev/null
}

# `install_kelvane TARGET` builds and installs the package (`.` or `.[test]`) into `python3`, without an
# isolated build environment and in a build directory of the scripts' own, build/scripts-<wheel tag>,
# so that a run on an unchanged tree compiles nothing. The build backend starts afresh in a build
# directory that a build from another environment used last, and each isolated build has one of its
# own: a plain `pip install .`, which builds in build/<wheel tag> (pyproject.toml), must not share it.
# -v shows the configure and compile steps as they happen.
install_kelvane() {
  talking "pip install $1" python3 -m pip install -v --no-build-isolation \
    --config-settings=build-dir="build/scripts-{wheel_tag}" "$1"
}

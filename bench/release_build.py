"""The optimised build the Python benchmarks measure: build/bench-release, configured as bench/run does."""

from __future__ import annotations

import argparse
import shutil
import subprocess
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
BUILD = TOP / "build" / "bench-release"
STAGE = BUILD / "stage"


def build(*targets: str) -> None:
    """Configures build/bench-release once and builds `_kelvane_core` and `targets` there."""
    configure = ["cmake", "-S", str(TOP), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release",
                 "-DKELVANE_BUILD_BENCH=ON", "-DKELVANE_BUILD_TESTS=OFF"]
    if not (BUILD / "CMakeCache.txt").exists() and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "-j4", "--target", "_kelvane_core", *targets], check=True,
                   stdout=subprocess.DEVNULL)


def add_options(parser: argparse.ArgumentParser) -> None:
    """The options of a benchmark that measures this build: skip the build, or import kelvane from elsewhere."""
    parser.add_argument("--no-build", action="store_true", help="use what build/bench-release holds")
    parser.add_argument("--stage", type=Path, default=STAGE, help="where kelvane is imported from")

"""Threads, of this process or a child, as the kernel counts them."""

from __future__ import annotations

import os
import pathlib
import time
from typing import Callable


def thread_cpu_secs(name: str) -> float:
    """CPU time used so far by the threads of this name (as the kernel shortens it), from the kernel's
    per-thread counters: the rest of the process (the test, its interpreter) does not count."""
    ticks, found = 0, False
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().strip() != name:
                continue
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        found = True
        ticks += int(fields[11]) + int(fields[12])  # utime and stime
    assert found, f"no thread {name}"
    return ticks / os.sysconf("SC_CLK_TCK")


def thread_ids(name: str) -> set[int]:
    """Kernel ids of the threads of this process with this name (as the kernel shortens it)."""
    ids = set()
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().strip() == name:
                ids.add(int(task.name))
        except (FileNotFoundError, ProcessLookupError):  # the thread ended meanwhile
            continue
    return ids


def thread_id(name: str, besides: set[int] = frozenset()) -> int:
    """The kernel id of the one thread of this process with this name, leaving out `besides`."""
    ids = thread_ids(name) - besides
    assert len(ids) == 1, f"threads {name}: {sorted(ids)}"
    return ids.pop()


def state_of(native_id: int, process: int | str = "self") -> str:
    """The kernel's one-letter state of a thread ("S" asleep, "T" stopped, ...); a process's main thread has
    the process's id."""
    with open(f"/proc/{process}/task/{native_id}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def until_asleep(native_id: int, ended: Callable[[], bool] = lambda: False, patience: float = 15.0,
                 process: int | str = "self") -> None:
    """Returns once the thread with the kernel id `native_id` (of this process, or of `process`) has slept
    in a few samples in a row (blocked in its call, not on its way there), or once `ended()` is true."""
    end = time.monotonic() + patience
    asleep = 0
    while asleep < 3 and not ended():
        assert time.monotonic() < end, f"the thread never settled into a wait within {patience} s"
        try:
            state = state_of(native_id, process)
        except (FileNotFoundError, ProcessLookupError):  # the thread has ended
            return
        asleep = asleep + 1 if state == "S" else 0
        time.sleep(0.01)

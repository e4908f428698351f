"""This process's own threads, as the kernel counts them."""

import os
import pathlib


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

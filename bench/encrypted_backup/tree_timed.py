#!/usr/bin/env python3
"""Runs a command; appends "seconds peak-KiB" to the file named first. Not a test.

The peak is that of the whole process tree: the summed resident sizes of the command and every
process under it, sampled every 10 ms, or the largest single process the kernel saw when that is
more (a peak between two samples).

    tree_timed.py OUT_FILE COMMAND [ARGS...]
"""
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "zarn"))
from ipc_bench import TreePeak  # noqa: E402


def main() -> int:
    into, command = sys.argv[1], sys.argv[2:]
    start = time.perf_counter()
    process = subprocess.Popen(command)
    peak = TreePeak(process.pid)
    code = process.wait()
    seconds = time.perf_counter() - start
    sampled = peak.stop()
    largest = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    if code != 0:
        return code
    with open(into, "a") as out:
        out.write(f"{seconds:.3f} {max(sampled, largest)}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

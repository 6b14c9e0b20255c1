#!/usr/bin/env python3
"""The native side of a restored folder's first reads, one build against another. Not a test.

A returning user's window registers the stored folder again and reads its history, position,
remote, status and recent operation before it can show the project. Each run starts `corvane-ipc`
afresh on a home folder with one registered folder of save points (the first-paint bench's
project), waits until it answers, then sends those six calls in the page's order and times them
(the runner's own start is not counted: it is not the application's):

  - wall time from the first call to the last answer;
  - CPU time of the whole process tree over those calls (the runner and every engine run it
    waited for);
  - peak resident memory of the process tree, sampled every few milliseconds.

With --build given more than once, the runs alternate between the builds, one of each in turn,
so both meet the same load; each build works on a home folder of its own.

    bench/zarn_client/first_reads.py --build /path/to/other/build --build build [--runs 15]

Pin it to the cores it may use (taskset -c 2-7 ...); timings depend on the machine and its load,
which the report prints.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shell"))
from first_paint import prepare_project, tree_rss_kib  # noqa: E402


def first_pass(program: Path, home: Path, folder: Path):
    env = {"HOME": str(home), "XDG_DATA_HOME": str(home / "data"), "XDG_STATE_HOME": str(home / "state"),
           "TMPDIR": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    calls = [("register_project", {"path": str(folder)})] + [
        (name, {"projectPath": str(folder), **extra}) for name, extra in
        [("get_history", {"after": None, "limit": 100}), ("get_position", {}), ("get_remote_info", {}),
         ("get_status", {}), ("get_recent_operation", {})]]
    runner = subprocess.Popen([str(program)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env, text=True)

    def ask(name, args):
        runner.stdin.write(json.dumps({"cmd": name, "args": args}) + "\n")
        runner.stdin.flush()
        answer = {}
        while "ok" not in answer and "error" not in answer:  # events and dialogs come between
            answer = json.loads(runner.stdout.readline() or '{"error": "the runner ended"}')
        if "error" in answer:
            raise RuntimeError(f"{name}: {answer['error']}")

    def tree_cpu_ms():
        # Its own time and that of every child it waited for (the engine runs).
        fields = Path(f"/proc/{runner.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return sum(int(value) for value in fields[11:15]) * 1000 / os.sysconf("SC_CLK_TCK")

    ask("get_open_projects", {})
    peak, done = [0], threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], tree_rss_kib(runner.pid))
            done.wait(0.003)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    cpu_before, start = tree_cpu_ms(), time.perf_counter()
    for name, args in calls:
        ask(name, args)
    wall, cpu = (time.perf_counter() - start) * 1000, tree_cpu_ms() - cpu_before
    done.set()
    sampler.join()
    runner.stdin.close()
    runner.wait()
    return wall, cpu, peak[0] / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, action="append", default=[])
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    builds = args.build or [Path(__file__).resolve().parents[2] / "build"]
    homes = {}
    try:
        for build in builds:
            home = Path(tempfile.mkdtemp(prefix="corvane-first-reads-"))
            homes[build] = home
            prepare_project(build, home)
        load = os.getloadavg()
        print(f"machine: {os.cpu_count()} cores, {len(os.sched_getaffinity(0))} usable, load average "
              f"{load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; {args.runs} runs per build, alternated")
        results = {build: [] for build in builds}
        for _ in range(args.runs):
            for build in builds:
                results[build].append(first_pass(build / "bin" / "corvane-ipc", homes[build],
                                                 homes[build] / "Illustrations"))
        for build in builds:
            walls, cpus, peaks = zip(*results[build])
            print(f"{build}: wall {statistics.median(walls):6.1f} ms ({min(walls):.1f}-{max(walls):.1f}), "
                  f"cpu {statistics.median(cpus):6.1f} ms ({min(cpus):.1f}-{max(cpus):.1f}), "
                  f"peak tree RSS {statistics.median(peaks):.1f} MiB (medians of {args.runs})")
        print(f"load average after: {os.getloadavg()[0]:.1f}")
    finally:
        for home in homes.values():
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

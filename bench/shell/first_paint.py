#!/usr/bin/env python3
"""Launch to first meaningful frame of the real application under a virtual display.

Runs `corvane-gui-test` (`corvane` with its test hooks: an injected page script and start-up marks on
standard output) RUNS times per scenario on one Xvfb screen, each run with a fresh home folder, and prints
the median time from the launch to each start-up step, read from three places:
  - the program's own marks (startup-mark lines): process start, start-up signal, window shown, setup
    step done, tray done, page load started/committed/finished;
  - the page's marks (page-mark lines from first_paint_marks.js): navigation start, first script, DOM
    ready, first paint, the scenario's content in the DOM (the landing view, or the open project's
    history) and the frame after it ("meaningful"); in the project scenario the landing view shows first;
  - the screen itself, read from the X server every few milliseconds along two lines of the window:
    the first frame in the toolkit's grey or blank white (a window with nothing of the page), the first
    in the page's paper colour, and the first with ink in the top bar (the brand is drawn).
Scenarios: "landing" (nothing registered) and "project" (one registered folder with save points).
With --cores N the application and its web processes run on the first N cores (taskset).

    bench/shell/first_paint.py [--build build] [--runs 5] [--cores 2] [--session-bus]

With --build given more than once (a change and a fixed copy of the build it is measured against), the
runs alternate between the builds, one run of each in turn, so both meet the same load. A build may carry
environment of its own, to weigh a switch against the same build without it:
    --build build --build 'build+WEBKIT_DISABLE_DMABUF_RENDERER=1'
(NAME=VALUE pairs after "+", separated by "+").

Not a test: timings depend on the machine and its load, which the report prints.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from ipc_session import Runner  # noqa: E402
from xapp import HEIGHT, Screen, app_environment, end_app, launch, make_home, start_xvfb, tree_rss_kib  # noqa: E402

PAPER = {(0xf6, 0xf1, 0xe7), (0x1d, 0x1a, 0x16)}


def classify(middle, top):
    """What a user sees: black (nothing mapped), white, paper, or paper with ink in the top bar."""
    def share(row, test):
        return sum(1 for p in row if test(p)) / len(row)
    if share(middle, lambda p: p == (0, 0, 0)) > 0.9:
        return "black"
    if share(middle, lambda p: p == (255, 255, 255)) > 0.6:
        return "white"
    if share(top, lambda p: max(p) < 110) > 0.002:
        return "ink"
    if share(middle, lambda p: p in PAPER) > 0.3:
        return "paper"
    if share(middle, lambda p: p == (246, 245, 244)) > 0.6:
        return "toolkit grey"
    return "other"


def prepare_project(build: Path, home: Path):
    folder = home / "Illustrations"
    (folder / "art").mkdir(parents=True)
    for i in range(40):
        (folder / "art" / f"sketch-{i:02}.txt").write_text(f"layer {i}\n" * 200)
    runner = Runner(build / "bin" / "corvane-ipc", home)
    runner.call("register_project", path=str(folder))
    for i in range(12):
        (folder / "notes.txt").write_text(f"draft {i}\n")
        runner.call("create_savepoint", projectPath=str(folder), message=f"draft {i}")
    runner.close()


def one_run(build: Path, display: str, scenario: str, cores: int, screen: Screen, extra_env: dict, bus: bool):
    home = Path(tempfile.mkdtemp(prefix="corvane-first-paint-"))
    try:
        make_home(home)
        if scenario == "project":
            prepare_project(build, home)
        env = app_environment(home, display, Path(__file__).with_name("first_paint_marks.js"),
                              {"CORVANE_TEST_STARTUP_MARKS": "1", **extra_env})
        marks, seen, lines = {}, {}, []
        start = time.time() * 1000
        app = launch(build, env, cores, bus)

        def read():
            for line in app.stdout:
                lines.append(line)
                parts = line.split()
                for kind in ("startup-mark", "page-mark"):
                    if kind in parts:
                        at = parts.index(kind)
                        marks.setdefault(parts[at + 1], float(parts[at + 2]) - start)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        rss = 0
        deadline = time.time() + 30
        meaningful = f"meaningful-{scenario}"
        while time.time() < deadline and (meaningful not in marks or "ink" not in seen):
            state = classify(screen.row(HEIGHT // 2), screen.row(27))
            now = time.time() * 1000 - start
            seen.setdefault(state, now)
            if state == "ink":
                seen.setdefault("paper", now)
            if meaningful in marks and not rss:
                rss = tree_rss_kib(app.pid)
            time.sleep(0.004)
        if meaningful in marks and not rss:
            rss = tree_rss_kib(app.pid)
        end_app(app)
        reader.join(5)
        if meaningful not in marks:
            sys.stderr.write("".join(lines[-30:]))
            raise RuntimeError(f"{scenario}: no meaningful frame within 30 s")
        screen_marks = {f"screen {k}": v for k, v in seen.items() if k != "black" and k != "other"}
        marks["content"], marks["meaningful"] = marks.pop(f"content-{scenario}"), marks.pop(meaningful)
        return {**marks, **screen_marks}, rss
    finally:
        shutil.rmtree(home, ignore_errors=True)


ORDER = ["main", "startup", "locked", "web-context-made", "shell-made", "page-requested", "setup-done", "tray-done", "window-shown", "screen toolkit grey", "screen white", "screen paper",
         "load-started", "navigation", "load-committed", "script", "dom-ready", "first-paint", "load-finished",
         "content-landing", "meaningful-landing", "content", "meaningful", "screen ink"]


def report(scenario: str, build, runs):
    print(f"\n{scenario}{f' ({build})' if build else ''}: ms after launch, median of {len(runs)} (min-max)")
    for step in ORDER:
        values = [marks[step] for marks, _ in runs if step in marks]
        if values:
            print(f"  {step:20} {statistics.median(values):7.0f}   ({min(values):.0f}-{max(values):.0f})")
    rss = statistics.median(r for _, r in runs) / 1024
    print(f"  peak tree RSS at the meaningful frame: {rss:.0f} MiB (median)")


def variant_of(build: str, common_env: dict):
    """A build argument's folder and environment: "folder" or "folder+NAME=VALUE+NAME=VALUE"."""
    folder, *pairs = build.split("+")
    return Path(folder), {**common_env, **dict(pair.split("=", 1) for pair in pairs)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[],
                        help="a build folder (repeat to compare builds in alternated runs; default: build)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cores", type=int, default=0)
    parser.add_argument("--scenario", choices=["landing", "project", "both"], default="both")
    parser.add_argument("--session-bus", action="store_true",
                        help="give each launch a session bus of its own, as a desktop session does; without one the "
                             "toolkit tries to start a bus at each connection")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment for the application, to compare a setting (repeatable)")
    args = parser.parse_args()
    xvfb, display = start_xvfb()
    try:
        screen = Screen(display)
        scenarios = ["landing", "project"] if args.scenario == "both" else [args.scenario]
        load = os.getloadavg()
        print(f"machine: {os.cpu_count()} cores, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; "
              f"app on {'cores 0-' + str(args.cores - 1) if args.cores else 'every core'}; {args.runs} runs per scenario"
              f"{'; environment ' + ' '.join(args.env) if args.env else ''}"
              f"{'; a session bus per launch' if args.session_bus else ''}")
        builds = args.build or [str(Path(__file__).resolve().parents[2] / "build")]
        extra_env = dict(item.split("=", 1) for item in args.env)
        variant = {build: variant_of(build, extra_env) for build in builds}
        for scenario in scenarios:
            runs = {build: [] for build in builds}
            for _ in range(args.runs):
                for build in builds:
                    folder, env = variant[build]
                    runs[build].append(one_run(folder, display, scenario, args.cores, screen, env, args.session_bus))
            for build in builds:
                report(scenario, build if len(builds) > 1 else None, runs[build])
        print(f"load average after: {os.getloadavg()[0]:.1f}")
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()

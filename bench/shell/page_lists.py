#!/usr/bin/env python3
"""The main window's long lists in the real application under a virtual display, used through real keys and clicks.

Not a test. Three scenes, each a real project folder made once by the engine (through `corvane-ipc`) and opened
by `corvane-gui-test` ROUNDS times, a fresh launch each round:
  20000, 200000   that many unsaved changes (a third each modified, deleted and added) after a small save point;
  1000000         a million unsaved changes, every one an added file, after a small save point (run it alone,
                  with --only and one round or a few: making it writes a million files);
  inspector       no unsaved change; the newest save point added 20,000 files, shown in the inspector's tree.
Per scene it prints the medians over the rounds of:
  open      ms from the page's first register_project (the project's opening, the status scan, the answer's way
            to the page and its drawing all after it) to the frame after the first that shows the list's rows;
  shown     ms from the list's answer (get_status, or get_savepoint_changes in the inspector) reaching the page
            to the frame after the first that shows its rows;
  key       ms from a key sent to the X server (typing in the note field) to the page's next frame (median of 9);
  chip      the same for a click on the "added" chip (the changes scenes);
  end       the same for End on a row of the list, which moves the focus to the last row;
  rows      the list's rows in the document after End;
  idle%     CPU of the whole process tree over 10 s at rest (from 10 s after the last input), in % of one core
            (the page's web process alone in brackets);
  pageMiB   the page's web process at rest (proportional set size);
  peakMiB   the whole tree's peak proportional set size over the round (sampled every 100 ms);
  lastRow   "reached" when End focused the list's last row in every round.
With --shots FOLDER the screen after End is saved there as PNG, one per scene and round.

    bench/shell/page_lists.py [--build build] [--rounds 3] [--cores 2] [--session-bus] [--only 20000|200000|inspector]
"""

import argparse
import json
import os
import queue
import shutil
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from ipc_session import Runner  # noqa: E402
from xapp import (Screen, app_environment, cpu_ticks, end_app, launch, make_home, png_bytes, program_of,  # noqa: E402
                  start_xvfb, tree)

SCENES = {
    "20000": {"count": 20_000, "list": ".changes-col .crows", "rows": ".changes-col .crow:not(.placeholder)"},
    "200000": {"count": 200_000, "list": ".changes-col .crows", "rows": ".changes-col .crow:not(.placeholder)"},
    "1000000": {"count": 1_000_000, "list": ".changes-col .crows", "rows": ".changes-col .crow:not(.placeholder)"},
    "inspector": {"count": 20_000, "list": ".insp-list .file-tree",
                  "rows": ".insp-list .file-tree li:not([aria-hidden])"},
}
# The row the bench clicks before End: the tree's first row is a folder, whose click would fold it.
CLICKED_ROW = {"20000": 0, "200000": 0, "1000000": 0, "inspector": 1}
BOUND_S = 300
# A small opaque picture, so that the image files are images.
PNG = png_bytes(16, 16, bytes([200, 140, 60]) * 256)


def name_of(i: int) -> str:
    return f"chapter-{i % 40:02}/scene-{i}{'.psd' if i % 3 else '.png'}"


def write(folder: Path, i: int, version: int):
    path = folder / name_of(i)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(PNG + bytes(version) if i % 3 == 0 else f"layer {i} version {version}\n".encode())


def prepare(build: Path, home: Path, scene: str) -> Path:
    """The scene's project folder, registered in `home`; made once and kept for later runs."""
    folder = home / "Illustrations"
    done = home / f".prepared-{scene}"
    if done.exists():
        return folder
    count = SCENES[scene]["count"]
    runner = Runner(build / "bin" / "corvane-ipc", home)
    try:
        folder.mkdir(parents=True)
        if scene == "inspector":
            (folder / "notes.txt").write_text("notes\n")
            runner.call("register_project", path=str(folder))
            runner.call("create_savepoint", projectPath=str(folder), message="notes")
            for i in range(count):
                write(folder, i, 0)
            runner.call("create_savepoint", projectPath=str(folder), message="every scene")
        elif count >= 1_000_000:
            (folder / "notes.txt").write_text("notes\n")
            runner.call("register_project", path=str(folder))
            runner.call("create_savepoint", projectPath=str(folder), message="notes")
            for i in range(count):
                write(folder, i, 0)
        else:
            third = count // 3
            for i in range(2 * third):
                write(folder, i, 0)
            runner.call("register_project", path=str(folder))
            runner.call("create_savepoint", projectPath=str(folder), message="scenes")
            (folder / "notes.txt").write_text("notes\n")
            runner.call("create_savepoint", projectPath=str(folder), message="notes")
            for i in range(third):
                write(folder, i, 1)
            for i in range(third, 2 * third):
                (folder / name_of(i)).unlink()
            for i in range(2 * third, count):
                write(folder, i, 0)
    finally:
        runner.close()
    done.touch()
    return folder


def pss_kib(pid: int) -> int:
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


class Marks:
    """The page's list-mark lines, read from the application's output as they come."""

    def __init__(self, app):
        self.lines = []
        self.queue = queue.Queue()
        threading.Thread(target=self._read, args=(app,), daemon=True).start()

    def _read(self, app):
        for line in app.stdout:
            self.lines.append(line)
            if "list-mark " in line:
                self.queue.put(line[line.index("list-mark "):].split()[1:])

    def next(self, kind: str, event: str | None = None):
        """The next mark of `kind` (for frames, after an `event`); earlier marks of other kinds are dropped."""
        deadline = time.time() + BOUND_S
        while time.time() < deadline:
            try:
                mark = self.queue.get(timeout=1)
            except queue.Empty:
                continue
            if mark[0] == kind and (event is None or mark[1] == event):
                return mark
        sys.stderr.write("".join(self.lines[-30:]))
        raise RuntimeError(f"no {kind} {event or ''} mark within {BOUND_S} s")

    def drain(self):
        while not self.queue.empty():
            self.queue.get()


def frame_after(screen: Screen, marks: Marks, event: str, act) -> tuple[float, list[str]]:
    """ms from an input sent to the frame after the page handled it, and the frame's mark."""
    marks.drain()
    sent = time.time() * 1000
    act()
    mark = marks.next("frame", event)
    return float(mark[2]) - sent, mark


def centre(box, row_share=0.5):
    x, y, width, height = box
    return x + min(width / 2, 60), y + height * row_share


def one_round(build: Path, home: Path, display: str, screen: Screen, scene: str, args) -> dict:
    spec = SCENES[scene]
    script = home / "list_marks.js"
    script.write_text(f"window.__listScene = {json.dumps(spec)};\n"
                      + Path(__file__).with_name("list_marks.js").read_text())
    app = launch(build, app_environment(home, display, script, {}), args.cores, args.session_bus)
    marks = Marks(app)
    peak = [0]
    stop = threading.Event()

    def sample():
        while not stop.wait(0.1):
            peak[0] = max(peak[0], sum(pss_kib(p) for p in tree(app.pid)))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    out = {}
    try:
        opening = float(marks.next("opening")[1])
        answered = float(marks.next("answered")[1])
        shown = float(marks.next("shown")[1])
        out["open"], out["shown"] = shown - opening, shown - answered
        targets = json.loads(marks.next("targets")[1])
        # The engine's other first reads and the page's follow-ups finish before any input.
        time.sleep(2)

        frame_after(screen, marks, "click", lambda: screen.click(*centre(targets["note"])))
        keys = [frame_after(screen, marks, "keydown", lambda ch=ch: screen.key(ch))[0] for ch in "sketches"]
        keys.append(frame_after(screen, marks, "keydown", lambda: screen.key("BackSpace"))[0])
        out["key"] = statistics.median(keys)

        if targets["added"]:
            out["chip"] = frame_after(screen, marks, "click", lambda: screen.click(*centre(targets["added"])))[0]
            frame_after(screen, marks, "click", lambda: screen.click(*centre(targets["all"])))

        row = targets["row"]
        clicked = row[0], row[1] + CLICKED_ROW[scene] * row[3], row[2], row[3]
        frame_after(screen, marks, "click", lambda: screen.click(*centre(clicked, 0.3)))
        out["end"], mark = frame_after(screen, marks, "keydown", lambda: screen.key("End"))
        out["reached"] = mark[3] == str(int(mark[4]) - 1)
        out["rows"] = int(mark[5])
        if args.shots:
            # The screen shows a frame some milliseconds after the page made it.
            time.sleep(0.5)
            screen.save_png(Path(args.shots) / f"{scene}-{len(os.listdir(args.shots))}.png")

        screen.move(1900, 1070)
        # The page's work after the last input (collecting the garbage of End's render) dies down within seconds.
        time.sleep(10)
        pids = tree(app.pid)
        page = [p for p in pids if program_of(p).startswith("WebKitWebProces")]
        before, page_before, started = sum(map(cpu_ticks, pids)), sum(map(cpu_ticks, page)), time.time()
        time.sleep(10)
        seconds = time.time() - started
        out["idle"] = (sum(cpu_ticks(p) for p in tree(app.pid)) - before) / seconds
        out["page_idle"] = (sum(map(cpu_ticks, page)) - page_before) / seconds
        out["page"] = sum(map(pss_kib, page)) / 1024
        return out
    finally:
        stop.set()
        sampler.join()
        out["peak"] = peak[0] / 1024
        end_app(app)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(Path(__file__).resolve().parents[2] / "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cores", type=int, default=0)
    parser.add_argument("--session-bus", action="store_true")
    parser.add_argument("--only", choices=list(SCENES))
    parser.add_argument("--work", help="where the scenes' folders are made and kept (default: a new folder)")
    parser.add_argument("--shots", help="a folder for a screenshot after End, per scene and round")
    args = parser.parse_args()
    build = Path(args.build)
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="corvane-page-lists-"))
    if args.shots:
        Path(args.shots).mkdir(parents=True, exist_ok=True)
    xvfb, display = start_xvfb()
    try:
        screen = Screen(display)
        load = os.getloadavg()
        print(f"machine: {os.cpu_count()} cores, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; "
              f"app on {'cores 0-' + str(args.cores - 1) if args.cores else 'every core'}; {args.rounds} rounds"
              f"{'; a session bus per launch' if args.session_bus else ''}")
        print("scene        open  shown    key   chip    end  rows  idle% (page)  pageMiB  peakMiB  lastRow")
        for scene in [args.only] if args.only else SCENES:
            home = work / scene
            make_home(home)
            prepare(build, home, scene)
            runs = [one_round(build, home, display, screen, scene, args) for _ in range(args.rounds)]

            def m(key, digits=0):
                values = [r[key] for r in runs if key in r]
                return f"{statistics.median(values):.{digits}f}" if values else "-"

            print(f"{scene:10} {m('open'):>6} {m('shown'):>6} {m('key', 1):>6} {m('chip', 1):>6} {m('end', 1):>6} {m('rows'):>5} "
                  f"{m('idle', 1):>6} ({m('page_idle', 1):>4}) {m('page'):>8} {m('peak'):>8}  "
                  f"{'reached' if all(r.get('reached') for r in runs) else '-'}", flush=True)
        print(f"load average after: {os.getloadavg()[0]:.1f}")
    finally:
        xvfb.terminate()
        xvfb.wait()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""How the everyday engine calls grow with a project's size, beside git on the same trees. Not a test.

For each size (default 20,000, 200,000 and 1,000,000 small files, 50 to a folder) one project and one git
repository of the same files are made and saved once; then, each through `corvane-ipc` and against git's same
operation, the two alternating in order from round to round:

  first-status   the first `get_status` right after the project's first save point / `git status` after the
                 first commit (the save point itself is timed too, as `first-save`, beside `git add -A && commit`);
  fresh-status   the first `get_status` of the project opened afresh, as in a new session (nothing watched the
                 folder before, so the runner owes a full scan) / `git status`;
  ten-status     `get_status` after 10 files changed (the watcher's reports in) / `git status`;
  ten-save       `create_savepoint` of those 10 changes / `git add -A && git commit`;
  touched        `rescan_project` + `get_status` after every file's change time moved / `git status`;
  history        the first `get_history` page of 100 (warm) / `git log -n 100`;
  changes        `get_savepoint_changes` of the first save point, the project opened afresh each round so the
                 runner's cache is cold / `git show --name-status` of the first commit;
  files          `list_all_files_at` the first save point / `git ls-tree -r --name-only`.

The two list cases are timed until the answer line has arrived whole, as git's are until its output is written; the
bench's own parse of that line (Python's, a million objects take it a second or more) comes after and is printed
beside them as "parse", not counted.

Each line is the median of the rounds (--rounds, at least 3; from --big-from files on, 1,000,000 by default, the
first save point and the change-time case run --big-rounds times, 1 by default, because they take minutes there), the ratio Corvane / git (below 1.0: Corvane is faster), and
the peak resident memory of each side's whole process tree (the runner and its engine runs; git and its
children), sampled every 20 ms. At the end, per case, the growth from 200,000 to 1,000,000 files (5.0 is
linear).

    bench/zarn/scale_curve.py [--build build] [--sizes 20000,200000,1000000] [--rounds 3] [--big-rounds 1]
                              [--cases first-status,ten-status,...] [--git-import-from 200000]

The binaries are copied aside first, so a rebuild during the run cannot disturb it. BENCH_WORKDIR (default: a
new folder under /tmp) holds the data, removed at the end unless --keep.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bench import git_env  # noqa: E402
from ipc_bench import measured, run, touch_ctimes  # noqa: E402
from ipc_session import Runner  # noqa: E402

CASES = ("first-save", "first-status", "fresh-status", "ten-status", "ten-save", "touched", "history", "changes", "files")
PER_FOLDER = 50


def file_path(i: int) -> str:
    folder = i // PER_FOLDER
    return f"d{folder % 1000:03d}/s{folder // 1000:03d}/f{i:07d}.txt"


def make_tree(root: Path, files: int):
    """The files; those a stopped earlier run with the same BENCH_WORKDIR made already are kept."""
    made = set()
    for i in range(files):
        path = root / file_path(i)
        if path.parent not in made:
            path.parent.mkdir(parents=True, exist_ok=True)
            made.add(path.parent)
        content = f"small file {i}\n".encode() * (1 + i % 40)
        try:
            if path.stat().st_size == len(content):
                continue
        except FileNotFoundError:
            pass
        path.write_bytes(content)


def change_ten(folder: Path, files: int, round_: int):
    for k in range(10):
        with open(folder / file_path((k * 7919 + round_) % files), "ab") as f:
            f.write(f"round {round_}\n".encode())


def settle(files: int):
    # The watcher's reports of what the bench just did reach the runner before the call measured.
    time.sleep(1.5 + files / 200_000)


class Curve:
    def __init__(self, work: Path, ipc: Path, rounds: int, big_rounds: int, cases: set[str], git_import_from: int,
                 big_from: int):
        self.work, self.rounds, self.big_rounds, self.cases = work, rounds, big_rounds, cases
        # A stopped run with the same BENCH_WORKDIR leaves its runner's home, which names folders of its own.
        self.home = work / "home"
        shutil.rmtree(self.home, ignore_errors=True)
        self.home.mkdir()
        self.trash = work / "trash"
        self.trash.mkdir(exist_ok=True)
        self.runner = Runner(ipc, self.home)
        self.env = git_env()
        self.results = {}  # (case, files) -> (ours [(s, KiB)], git [(s, KiB)])
        self.parse_times = {}  # (case, files) -> the bench's parse of each answer, s
        self.unpaired = {}  # files -> first save points timed while git's commit was imported
        self.git_import_from = git_import_from
        self.big_from = big_from

    def call(self, cmd, **args):
        return self.runner.call(cmd, **args)

    def ours(self, action):
        return measured(action, self.runner.process.pid)

    def ours_answer(self, case, files, cmd, **args):
        """`cmd` timed until its answer line arrived; the line is parsed after, its parse time kept aside."""
        line = []
        took = self.ours(lambda: line.append(self.runner.call_text(cmd, **args)))
        started = time.perf_counter()
        self.runner.parse(cmd, line[0])
        self.parse_times.setdefault((case, files), []).append(time.perf_counter() - started)
        return took

    def git(self, *argv, cwd):
        return measured(None, argv=["git", *argv], cwd=cwd, env=self.env)

    def record(self, case, files, ours, theirs):
        if case not in self.cases or theirs is None:
            return
        self.results.setdefault((case, files), ([], []))
        self.results[(case, files)][0].append(ours)
        self.results[(case, files)][1].append(theirs)

    def pair(self, round_, ours_step, git_step):
        """Runs both steps, in alternating order; returns (ours, git) measurements."""
        got = {}
        steps = [("ours", ours_step), ("git", git_step)]
        for name, step in (steps if round_ % 2 == 0 else steps[::-1]):
            got[name] = step()
        return got["ours"], got["git"]

    def first_save_point(self, files: int, master: Path, round_: int, last: bool):
        ours_dir, git_dir = self.work / f"ours-{files}-{round_}", self.work / f"git-{files}-{round_}"
        # What a stopped run left under these names would be copied into, not over.
        subprocess.run(["rm", "-rf", str(ours_dir), str(git_dir)], check=True)
        subprocess.run(["cp", "-a", str(master), str(git_dir)], check=True)
        if last:
            master.rename(ours_dir)
        else:
            subprocess.run(["cp", "-a", str(master), str(ours_dir)], check=True)
        self.call("register_project", path=str(ours_dir))
        run(["git", "init", "-q", "-b", "main"], git_dir, self.env)
        subprocess.run(["sync"])
        saved = {}

        def ours():
            first = self.ours(lambda: saved.update(self.call("create_savepoint", projectPath=str(ours_dir),
                                                             message="first")))
            status = self.ours(lambda: self.call("get_status", projectPath=str(ours_dir)))
            return first, status

        def git():
            first = self.git_import(git_dir, files) if self.git_import_from <= files else \
                self.git_commit_all(git_dir, "first")
            status = self.git("status", "--porcelain", cwd=git_dir)
            return first, status

        (our_save, our_status), (git_commit, git_status) = self.pair(round_, ours, git)
        if git_commit is None:
            self.unpaired.setdefault(files, []).append(our_save)
        self.record("first-save", files, our_save, git_commit)
        self.record("first-status", files, our_status, git_status)
        if not last:
            self.call("close_project", projectPath=str(ours_dir))
            self.discard(ours_dir, git_dir)
            return None
        return ours_dir, git_dir, saved["savepoint"]["hash"]

    def git_import(self, folder: Path, files: int):
        """git's first commit as one pack (`git fast-import`), its index filled by `git reset`; not timed. On a
        busy disk `git add -A` of a large tree writes its loose objects for much longer than the rest of the
        run takes."""
        importer = subprocess.Popen(["git", "fast-import", "--quiet"], cwd=folder, env=self.env,
                                    stdin=subprocess.PIPE)
        importer.stdin.write(b"commit refs/heads/main\ncommitter b <b@b> 1700000000 +0000\ndata 6\nfirst\n")
        for i in range(files):
            content = f"small file {i}\n".encode() * (1 + i % 40)
            importer.stdin.write(b"M 100644 inline %s\ndata %d\n%s\n" % (file_path(i).encode(), len(content), content))
        importer.stdin.close()
        if importer.wait() != 0:
            sys.exit("git fast-import failed")
        run(["git", "reset", "-q"], folder, self.env)
        return None

    def git_commit_all(self, folder: Path, message: str):
        """`git add -A && git commit`: the two runs' time together, the larger of their peaks."""
        added = self.git("add", "-A", cwd=folder)
        committed = self.git("commit", "-q", "-m", message, cwd=folder)
        return added[0] + committed[0], max(added[1], committed[1])

    def size(self, files: int):
        rounds = self.rounds
        # The first save point and the change-time case read every file's bytes: at the big sizes they run fewer
        # times.
        heavy = self.big_rounds if files >= self.big_from else self.rounds
        master = self.work / f"master-{files}"
        started = time.perf_counter()
        make_tree(master, files)
        print(f"-- {files} files made in {time.perf_counter() - started:.0f} s; {rounds} rounds, {heavy} of the"
              f" first save point and of the change-time case", flush=True)
        kept = None
        first_rounds = heavy if self.cases & {"first-save", "first-status"} else 1
        for round_ in range(first_rounds):
            kept = self.first_save_point(files, master, round_, last=round_ == first_rounds - 1)
        ours_dir, git_dir, first_hash = kept
        first_commit = run(["git", "rev-parse", "HEAD"], git_dir, self.env).decode().strip()
        self.print_size(files, ("first-save", "first-status"))
        path = str(ours_dir)

        for round_ in range(rounds if "fresh-status" in self.cases else 0):
            self.call("close_project", projectPath=path)
            self.call("register_project", path=path)
            self.record("fresh-status", files, *self.pair(
                round_, lambda: self.ours(lambda: self.call("get_status", projectPath=path)),
                lambda: self.git("status", "--porcelain", cwd=git_dir)))
        self.print_size(files, ("fresh-status",))

        for round_ in range(rounds):
            if not self.cases & {"ten-status", "ten-save"}:
                break
            change_ten(ours_dir, files, round_)
            change_ten(git_dir, files, round_)
            settle(10)
            ours, theirs = self.pair(round_, lambda: self.ours(lambda: self.call("get_status", projectPath=path)),
                                     lambda: self.git("status", "--porcelain", cwd=git_dir))
            self.record("ten-status", files, ours, theirs)
            ours, theirs = self.pair(round_, lambda: self.ours(lambda: self.call("create_savepoint", projectPath=path,
                                                                                 message=f"r{round_}")),
                                     lambda: self.git_commit_all(git_dir, f"r{round_}"))
            self.record("ten-save", files, ours, theirs)
        self.print_size(files, ("ten-status", "ten-save"))

        self.call("get_history", projectPath=path, limit=100)
        run(["git", "log", "-n", "100"], git_dir, self.env)
        for round_ in range(max(rounds, 5) if "history" in self.cases else 0):
            self.record("history", files, *self.pair(
                round_, lambda: self.ours(lambda: self.call("get_history", projectPath=path, limit=100)),
                lambda: self.git("log", "-n", "100", cwd=git_dir)))

        for round_ in range(rounds if "changes" in self.cases else 0):
            # The runner keeps what it read: a project opened again reads it from the engine.
            self.call("close_project", projectPath=path)
            self.call("register_project", path=path)
            self.record("changes", files, *self.pair(
                round_, lambda: self.ours_answer("changes", files, "get_savepoint_changes", projectPath=path,
                                                 hash=first_hash),
                lambda: self.git("show", "--name-status", "--format=", first_commit, cwd=git_dir)))

        for round_ in range(rounds if "files" in self.cases else 0):
            self.record("files", files, *self.pair(
                round_, lambda: self.ours_answer("files", files, "list_all_files_at", projectPath=path,
                                                 hash=first_hash),
                lambda: self.git("ls-tree", "-r", "--name-only", first_commit, cwd=git_dir)))
        self.print_size(files, ("history", "changes", "files"))

        for round_ in range(heavy if "touched" in self.cases else 0):
            touch_ctimes(ours_dir)
            touch_ctimes(git_dir)
            settle(files)

            def ours():
                return self.ours(lambda: (self.call("rescan_project", projectPath=path),
                                          self.call("get_status", projectPath=path)))
            self.record("touched", files, *self.pair(round_, ours,
                                                     lambda: self.git("status", "--porcelain", cwd=git_dir)))
        self.print_size(files, ("touched",))

        self.call("close_project", projectPath=path)
        self.discard(ours_dir, git_dir)

    def discard(self, *folders: Path):
        # Removing a big tree costs minutes on a busy machine: the folders wait aside until the end.
        for folder in folders:
            aside = self.trash / folder.name
            if aside.exists():  # a stopped run's
                subprocess.run(["rm", "-rf", str(aside)], check=True)
            folder.rename(aside)

    def print_size(self, files, cases):
        if "first-save" in cases and files in self.unpaired:
            ours = self.unpaired[files]
            print(f"{'first-save':13} {files:>8}  corvane {statistics.median(t for t, _ in ours):9.3f} s"
                  f"  (git's commit imported, not timed)  peak MiB corvane {max(k for _, k in ours) / 1024:5.0f}",
                  flush=True)
        for case in cases:
            if (case, files) not in self.results:
                continue
            ours, theirs = self.results[(case, files)]
            mo, mt = statistics.median(t for t, _ in ours), statistics.median(t for t, _ in theirs)
            parse = self.parse_times.get((case, files))
            print(f"{case:13} {files:>8}  corvane {mo:9.3f} s  git {mt:9.3f} s  ratio {mo / mt:5.2f}"
                  f"  peak MiB corvane {max(k for _, k in ours) / 1024:5.0f} git {max(k for _, k in theirs) / 1024:5.0f}"
                  f"  (rounds corvane {', '.join(f'{t:.3f}' for t, _ in ours)};"
                  f" git {', '.join(f'{t:.3f}' for t, _ in theirs)})"
                  + (f"  parse {statistics.median(parse):.3f} s, ratio with it"
                     f" {(mo + statistics.median(parse)) / mt:5.2f}" if parse else ""), flush=True)

    def print_growth(self, sizes):
        if 200_000 not in sizes or 1_000_000 not in sizes:
            return
        print("growth from 200,000 to 1,000,000 files (5.0 is linear):")
        for case in CASES:
            small, big = self.results.get((case, 200_000)), self.results.get((case, 1_000_000))
            if not small or not big:
                continue
            grow = [statistics.median(t for t, _ in big[i]) / statistics.median(t for t, _ in small[i])
                    for i in (0, 1)]
            print(f"  {case:13} corvane {grow[0]:5.2f}x  git {grow[1]:5.2f}x", flush=True)


def main():
    root = Path(__file__).resolve().parents[2]
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(root / "build"))
    ap.add_argument("--sizes", default="20000,200000,1000000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--big-rounds", type=int, default=1)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--big-from", type=int, default=1_000_000, help="the sizes that take --big-rounds")
    ap.add_argument("--git-import-from", type=int, default=1 << 62,
                    help="from this many files on, git's first commit is imported, not timed")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    cases = set(a.cases.split(","))
    if cases - set(CASES):
        sys.exit(f"unknown cases: {', '.join(sorted(cases - set(CASES)))}")
    work = Path(os.environ.get("BENCH_WORKDIR") or tempfile.mkdtemp(prefix="corvane-scale-"))
    work.mkdir(parents=True, exist_ok=True)
    bin_dir = work / "bin"
    bin_dir.mkdir(exist_ok=True)
    for name in ("corvane-ipc", "zarn"):
        shutil.copy2(Path(a.build) / "bin" / name, bin_dir / name)
    load = os.getloadavg()
    print(f"{os.cpu_count()} cores, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; "
          f"{max(a.rounds, 3)} rounds ({a.big_rounds} of the heavy cases from {a.big_from} files); data in {work}",
          flush=True)
    curve = Curve(work, bin_dir / "corvane-ipc", max(a.rounds, 3), max(a.big_rounds, 1), cases,
                  a.git_import_from, a.big_from)
    try:
        for files in sizes:
            curve.size(files)
        curve.print_growth(sizes)
    finally:
        curve.runner.close()
        load = os.getloadavg()
        print(f"load average after: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
        if not a.keep:
            subprocess.run(["rm", "-rf", str(work)])
        print(f"data {'kept in' if a.keep else 'removed from'} {work}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Save points and history pages through `corvane-ipc`, paired with git on the same trees. Not a test.

Each case runs both tools on identical data in one run, alternating their order from round to
round, and prints the median of ROUNDS rounds (at least 3) and the ratio Corvane / git (below 1.0:
Corvane is faster).

1. `create_savepoint` of a new project of FILES files of mixed sizes totalling SIZE MiB (default
   2,000 files, 2 GiB) against `git add -A && git commit`.
2. `create_savepoint` of a new project of SMALL small files (default 200,000) against git, with
   the peak memory of Corvane's whole process tree (the runner and its engine runs), sampled.
3. A save point after 10 files changed in a project of TEN_FILES files (default 20,000).
4. A `get_history` page of 100 at 10,000 and at 100,000 save points, warm, against
   `git log -n 100` of a git history of the same length.
5. Status of a saved project of STATUS small files (default 200,000) against `git status`, with
   the peak memory of each side's whole process tree: the first status after every file's change
   time moved (content unchanged; `rescan_project`, then `get_status`), `get_status` after 10
   files changed, and `get_status` right after a save point.
6. The first `get_status` right after a new project's first save point (default 20,000 files)
   against `git status` right after the first commit.
7. `create_savepoint` of a new project of one 1 GiB file, and of 10 files of 40 MiB, of bytes that
   do not compress, against `git add -A && git commit`, with the peak memory of the process tree.
8. `get_savepoint_changes` of a first save point holding one 200 MB file against
   `git show --name-status` of the same commit.
9. The scale curve of a new project's first save point: `create_savepoint` of 20,000, 200,000 and
   1,000,000 small files, 50 to a folder (20,000 folders at 1,000,000), against
   `git add -A && git commit`, with the peak memory of each side's whole process tree and the
   time per file, and the peak of the runner alone. The largest size runs ROUNDS_LARGEST rounds (default: ROUNDS).

    bench/zarn/ipc_bench.py [--build build] [--scale 1.0] [--rounds 3] [--cases 1,2,3,4,5,6,7,8]
                            [--rounds-largest N]

--scale 0.1 runs every case at a tenth of its size. The binaries are copied aside first, so a
rebuild during the run cannot disturb it. BENCH_WORKDIR (default: a new folder under /tmp) holds
the data, removed at the end unless --keep.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bench import git_env, make_mixed  # noqa: E402
from ipc_session import Runner  # noqa: E402


class TreePeak:
    """Samples the summed resident memory of a process and all its descendants."""

    def __init__(self, pid: int):
        self.pid, self.peak_kib, self._stop = pid, 0, threading.Event()
        self.root_peak_kib = 0  # the first process alone, without its children
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def _tree(pid):
        todo, seen = [pid], []
        while todo:
            p = todo.pop()
            seen.append(p)
            try:
                for task in os.listdir(f"/proc/{p}/task"):
                    with open(f"/proc/{p}/task/{task}/children") as f:
                        todo.extend(int(c) for c in f.read().split())
            except OSError:
                pass
        return seen

    @staticmethod
    def _rss_kib(pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def _run(self):
        while not self._stop.is_set():
            sizes = [self._rss_kib(p) for p in self._tree(self.pid)]
            self.peak_kib = max(self.peak_kib, sum(sizes))
            self.root_peak_kib = max(self.root_peak_kib, sizes[0])
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak_kib


def run(cmd, cwd, env=None):
    r = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit(f"failed: {cmd} in {cwd}\n{r.stderr.decode(errors='replace')}")
    return r.stdout


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def make_small(root: Path, files: int):
    for i in range(files):
        d = root / f"d{i % 500:03d}" / f"s{i % 7}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"f{i:06d}.txt").write_bytes(f"small file {i}\n".encode() * (1 + i % 40))


def make_foldered(root: Path, files: int, per_folder: int = 50):
    """Small files of a few hundred bytes, `per_folder` to a folder, two levels deep."""
    for i in range(files):
        d = root / f"g{i // (per_folder * 100):03d}" / f"d{i // per_folder % 100:02d}"
        if i % per_folder == 0:
            d.mkdir(parents=True, exist_ok=True)
        (d / f"f{i:07d}.txt").write_bytes(f"small file {i}\n".encode() * (1 + i % 40))


def git_save(folder: Path, message: str):
    env = git_env()
    run(["git", "add", "-A"], folder, env)
    run(["git", "commit", "-q", "-m", message], folder, env)


def measured(action, pid=None, argv=None, cwd=None, env=None):
    """Seconds and the peak resident KiB of a process tree: the runner's (`pid`) while `action`
    runs, or that of the command `argv` started here."""
    start = time.perf_counter()
    if argv:
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        peak = TreePeak(p.pid)
        _, err = p.communicate()
        if p.returncode != 0:
            sys.exit(f"failed: {argv} in {cwd}\n{err.decode(errors='replace')}")
    else:
        peak = TreePeak(pid)
        action()
    elapsed = time.perf_counter() - start
    return elapsed, peak.stop()


def make_noise_files(root: Path, sizes):
    """Files of bytes that do not compress, written 1 MiB at a time."""
    root.mkdir(parents=True)
    block = os.urandom(1 << 20)
    for i, size in enumerate(sizes):
        with open(root / f"take{i:02d}.raw", "wb") as f:
            for at in range(0, size, 1 << 20):
                f.write(block[: min(1 << 20, size - at)] if at else os.urandom(min(1 << 20, size)))


def touch_ctimes(folder: Path):
    """Moves every file's change time, keeping its bytes and modification time."""
    for d, dirs, files in os.walk(folder):
        dirs[:] = [x for x in dirs if x not in (".git", ".zarn", ".corvane")]
        for f in files:
            st = os.stat(os.path.join(d, f))
            os.utime(os.path.join(d, f), ns=(st.st_atime_ns, st.st_mtime_ns))


def change_ten(folder: Path, round_: int):
    for k in range(10):
        path = folder / f"d{(k * 37) % 500:03d}" / f"s{(k * 37) % 7}" / f"f{k * 37:06d}.txt"
        with open(path, "ab") as f:
            f.write(f"round {round_}\n".encode())


def report_peaks(title, ours, theirs):
    """`ours`/`theirs`: (seconds, peak KiB) per round."""
    report(title, [t for t, _ in ours], [t for t, _ in theirs],
           f"\n  peak memory of the process tree: corvane {max(k for _, k in ours) / 1024:.0f} MiB,"
           f" git {max(k for _, k in theirs) / 1024:.0f} MiB")


def report(title, ours, theirs, extra=""):
    mo, mt = statistics.median(ours), statistics.median(theirs)
    print(f"{title}:")
    print(f"  corvane-ipc: {mo:9.3f} s  (rounds {', '.join(f'{t:.3f}' for t in ours)})")
    print(f"  git:         {mt:9.3f} s  (rounds {', '.join(f'{t:.3f}' for t in theirs)})")
    print(f"  median ratio corvane/git: {mo / mt:.2f}{extra}", flush=True)


class Bench:
    def __init__(self, work: Path, ipc: Path, zarn: Path, rounds: int):
        self.work, self.ipc, self.zarn, self.rounds = work, ipc, zarn, rounds
        self.home = work / "home"
        self.home.mkdir()
        self.runner = Runner(ipc, self.home)

    def new_project_savepoint(self, title: str, master: Path, measure_memory: bool):
        ours, theirs, peaks = [], [], []
        for round_ in range(self.rounds):
            def corvane():
                folder = self.work / f"ours-{round_}"
                subprocess.run(["cp", "-al", str(master), str(folder)], check=True)
                self.runner.call("register_project", path=str(folder))
                peak = TreePeak(self.runner.process.pid) if measure_memory else None
                ours.append(timed(lambda: self.runner.call("create_savepoint", projectPath=str(folder),
                                                           message="bench")))
                if peak:
                    peaks.append(peak.stop())
                self.runner.call("close_project", projectPath=str(folder))
                shutil.rmtree(folder)

            def git():
                folder = self.work / f"git-{round_}"
                subprocess.run(["cp", "-al", str(master), str(folder)], check=True)
                run(["git", "init", "-q", "-b", "main"], folder, git_env())
                theirs.append(timed(lambda: git_save(folder, "bench")))
                shutil.rmtree(folder)

            for step in ((corvane, git) if round_ % 2 == 0 else (git, corvane)):
                subprocess.run(["sync"])
                step()
        extra = f"\n  peak memory of the process tree: {max(peaks) / 1024:.0f} MiB" if peaks else ""
        report(title, ours, theirs, extra)

    def first_savepoint_curve(self, sizes, largest_rounds: int):
        """Each size: both tools on hard-linked copies of one generated tree, alternated."""
        rows = []
        env = git_env()
        for files in sizes:
            master = self.work / "curve-master"
            make_foldered(master, files)
            rounds = largest_rounds if files == max(sizes) else self.rounds
            ours, theirs, runner_peaks = [], [], []
            for round_ in range(rounds):
                def corvane():
                    folder = self.work / f"curve-ours-{round_}"
                    subprocess.run(["cp", "-al", str(master), str(folder)], check=True)
                    self.runner.call("register_project", path=str(folder))
                    subprocess.run(["sync"])
                    peak = TreePeak(self.runner.process.pid)
                    seconds = timed(lambda: self.runner.call("create_savepoint", projectPath=str(folder),
                                                             message="bench"))
                    ours.append((seconds, peak.stop()))
                    runner_peaks.append(peak.root_peak_kib)
                    self.runner.call("close_project", projectPath=str(folder))
                    shutil.rmtree(folder)

                def git():
                    folder = self.work / f"curve-git-{round_}"
                    subprocess.run(["cp", "-al", str(master), str(folder)], check=True)
                    run(["git", "init", "-q", "-b", "main"], folder, env)
                    subprocess.run(["sync"])
                    add = measured(None, argv=["git", "add", "-A"], cwd=folder, env=env)
                    commit = measured(None, argv=["git", "commit", "-q", "-m", "bench"], cwd=folder, env=env)
                    theirs.append((add[0] + commit[0], max(add[1], commit[1])))
                    shutil.rmtree(folder)

                self.alternate(round_, corvane, git)
            shutil.rmtree(master)
            rows.append((files, rounds, ours, theirs, max(runner_peaks)))
            report_peaks(f"first save point of {files} small files ({rounds} rounds)", ours, theirs)
        print("first save point scale curve (median seconds, peak MiB of the whole process tree):")
        print(f"  {'files':>9} {'rounds':>6} {'corvane s':>10} {'git s':>8} {'ratio':>6} {'corvane MiB':>12}"
              f" {'git MiB':>8} {'ms/file':>8} {'runner MiB':>10}")
        medians = {}
        for files, rounds, ours, theirs, runner_kib in rows:
            mo, mt = statistics.median(t for t, _ in ours), statistics.median(t for t, _ in theirs)
            medians[files] = (mo, mt)
            print(f"  {files:>9} {rounds:>6} {mo:>10.2f} {mt:>8.2f} {mo / mt:>6.2f} {max(k for _, k in ours) / 1024:>12.0f}"
                  f" {max(k for _, k in theirs) / 1024:>8.0f} {1000 * mo / files:>8.3f} {runner_kib / 1024:>10.0f}")
        for small, large in zip(sizes, sizes[1:]):
            print(f"  {large} / {small} files: corvane {medians[large][0] / medians[small][0]:.2f}x,"
                  f" git {medians[large][1] / medians[small][1]:.2f}x (files {large / small:.0f}x)")

    def changed_savepoint(self, files: int):
        master = self.work / "ten-master"
        make_small(master, files)
        ours_dir, git_dir = self.work / "ten-ours", self.work / "ten-git"
        subprocess.run(["cp", "-a", str(master), str(ours_dir)], check=True)
        subprocess.run(["cp", "-a", str(master), str(git_dir)], check=True)
        shutil.rmtree(master)
        self.runner.call("register_project", path=str(ours_dir))
        self.runner.call("create_savepoint", projectPath=str(ours_dir), message="base")
        run(["git", "init", "-q", "-b", "main"], git_dir, git_env())
        git_save(git_dir, "base")
        ours, theirs = [], []
        for round_ in range(self.rounds):
            for folder in (ours_dir, git_dir):
                for k in range(10):
                    path = folder / f"d{(k * 37) % 500:03d}" / f"s{(k * 37) % 7}" / f"f{k * 37:06d}.txt"
                    with open(path, "ab") as f:
                        f.write(f"round {round_}\n".encode())
            steps = [lambda: ours.append(timed(lambda: self.runner.call(
                         "create_savepoint", projectPath=str(ours_dir), message=f"r{round_}"))),
                     lambda: theirs.append(timed(lambda: git_save(git_dir, f"r{round_}")))]
            for step in (steps if round_ % 2 == 0 else steps[::-1]):
                step()
        report(f"save point after 10 files changed in {files} files", ours, theirs)
        self.runner.call("close_project", projectPath=str(ours_dir))

    def alternate(self, round_, ours_step, git_step):
        for step in ((ours_step, git_step) if round_ % 2 == 0 else (git_step, ours_step)):
            step()

    def saved_pair(self, name: str, files: int):
        """A project and a git repository of the same `files` small files, each saved once."""
        master = self.work / f"{name}-master"
        make_small(master, files)
        ours_dir, git_dir = self.work / f"{name}-ours", self.work / f"{name}-git"
        subprocess.run(["cp", "-a", str(master), str(ours_dir)], check=True)
        subprocess.run(["cp", "-a", str(master), str(git_dir)], check=True)
        shutil.rmtree(master)
        return ours_dir, git_dir

    def status_cases(self, files: int):
        ours_dir, git_dir = self.saved_pair("status", files)
        env = git_env()
        self.runner.call("register_project", path=str(ours_dir))
        self.runner.call("create_savepoint", projectPath=str(ours_dir), message="base")
        run(["git", "init", "-q", "-b", "main"], git_dir, env)
        git_save(git_dir, "base")
        run(["git", "status", "--porcelain"], git_dir, env)
        pid = self.runner.process.pid
        status = lambda: self.runner.call("get_status", projectPath=str(ours_dir))  # noqa: E731
        git_status = ["git", "status", "--porcelain"]
        touched = {"ours": [], "git": []}
        ten = {"ours": [], "git": []}
        saved = {"ours": [], "git": []}
        for round_ in range(self.rounds):
            touch_ctimes(ours_dir)
            touch_ctimes(git_dir)
            time.sleep(1.5)  # the watcher's reports of the touch are in before the status
            self.alternate(round_,
                           lambda: touched["ours"].append(measured(lambda: (
                               self.runner.call("rescan_project", projectPath=str(ours_dir)), status()), pid)),
                           lambda: touched["git"].append(measured(None, argv=git_status, cwd=git_dir, env=env)))
        for round_ in range(self.rounds):
            change_ten(ours_dir, round_)
            change_ten(git_dir, round_)
            time.sleep(1.5)
            self.alternate(round_,
                           lambda: ten["ours"].append(measured(status, pid)),
                           lambda: ten["git"].append(measured(None, argv=git_status, cwd=git_dir, env=env)))
            self.runner.call("create_savepoint", projectPath=str(ours_dir), message=f"r{round_}")
            git_save(git_dir, f"r{round_}")
            self.alternate(round_,
                           lambda: saved["ours"].append(measured(status, pid)),
                           lambda: saved["git"].append(measured(None, argv=git_status, cwd=git_dir, env=env)))
        report_peaks(f"first status after every file's change time moved, {files} files", touched["ours"],
                     touched["git"])
        report_peaks(f"get_status after 10 files changed in {files} files", ten["ours"], ten["git"])
        report_peaks(f"get_status right after a save point, {files} files", saved["ours"], saved["git"])
        self.runner.call("close_project", projectPath=str(ours_dir))
        shutil.rmtree(ours_dir)
        shutil.rmtree(git_dir)

    def status_after_first_savepoint(self, files: int):
        master = self.work / "first-master"
        make_small(master, files)
        env = git_env()
        ours, theirs = [], []
        for round_ in range(self.rounds):
            ours_dir, git_dir = self.work / f"first-ours-{round_}", self.work / f"first-git-{round_}"
            subprocess.run(["cp", "-a", str(master), str(ours_dir)], check=True)
            subprocess.run(["cp", "-a", str(master), str(git_dir)], check=True)
            self.runner.call("register_project", path=str(ours_dir))
            run(["git", "init", "-q", "-b", "main"], git_dir, env)

            def corvane():
                self.runner.call("create_savepoint", projectPath=str(ours_dir), message="first")
                ours.append(timed(lambda: self.runner.call("get_status", projectPath=str(ours_dir))))

            def git():
                git_save(git_dir, "first")
                theirs.append(timed(lambda: run(["git", "status", "--porcelain"], git_dir, env)))

            self.alternate(round_, corvane, git)
            self.runner.call("close_project", projectPath=str(ours_dir))
            shutil.rmtree(ours_dir)
            shutil.rmtree(git_dir)
        shutil.rmtree(master)
        report(f"first get_status right after a first save point, {files} files", ours, theirs)

    def first_savepoint_delta(self, size: int):
        ours_dir, git_dir = self.work / "delta-ours", self.work / "delta-git"
        make_noise_files(ours_dir, [size])
        subprocess.run(["cp", "-a", str(ours_dir), str(git_dir)], check=True)
        env = git_env()
        self.runner.call("register_project", path=str(ours_dir))
        saved = self.runner.call("create_savepoint", projectPath=str(ours_dir), message="first")
        hash_ = saved["savepoint"]["hash"]
        run(["git", "init", "-q", "-b", "main"], git_dir, env)
        git_save(git_dir, "first")
        ours, theirs = [], []
        for round_ in range(max(self.rounds, 5)):
            # The runner keeps each delta it read: a project opened again reads it from the engine.
            self.runner.call("close_project", projectPath=str(ours_dir))
            self.runner.call("register_project", path=str(ours_dir))
            self.alternate(round_,
                           lambda: ours.append(timed(lambda: self.runner.call(
                               "get_savepoint_changes", projectPath=str(ours_dir), hash=hash_))),
                           lambda: theirs.append(timed(lambda: run(
                               ["git", "show", "--name-status", "--format=", "HEAD"], git_dir, env))))
        report(f"get_savepoint_changes of a first save point of one {size >> 20} MiB file", ours, theirs)
        self.runner.call("close_project", projectPath=str(ours_dir))
        shutil.rmtree(ours_dir)
        shutil.rmtree(git_dir)

    def history_page(self, count: int):
        ours_dir, git_dir = self.work / f"hist-{count}-ours", self.work / f"hist-{count}-git"
        ours_dir.mkdir()
        git_dir.mkdir()
        run([str(self.zarn), "repository", "create", "bench", "--offline"], ours_dir)
        # The fixture command is the test engine's; the runs measured are the shipped engine's.
        run([str(self.zarn.with_name("zarn-test")), "test-fake-history", str(count), "--offline"], ours_dir)
        env = git_env()
        run(["git", "init", "-q", "-b", "main"], git_dir, env)
        stream = []
        for i in range(1, count + 1):
            data = f"fake save point {i}\n".encode()
            stream.append(b"commit refs/heads/main\ncommitter b <b@b> %d +0000\ndata %d\nFake save point %d\n"
                          % (1700000000 + i, len(b"Fake save point %d\n" % i), i))
            stream.append(b"M 100644 inline fake-history.txt\ndata %d\n%s\n" % (len(data), data))
        subprocess.run(["git", "fast-import", "--quiet"], input=b"".join(stream), cwd=git_dir, env=env, check=True)
        self.runner.call("register_project", path=str(ours_dir))
        page = self.runner.call("get_history", projectPath=str(ours_dir), limit=100)
        assert len(page) == 100, len(page)
        run(["git", "log", "-n", "100"], git_dir, env)  # warm both
        ours, theirs = [], []
        for round_ in range(max(self.rounds, 5)):
            steps = [lambda: ours.append(timed(lambda: self.runner.call("get_history", projectPath=str(ours_dir),
                                                                        limit=100))),
                     lambda: theirs.append(timed(lambda: run(["git", "log", "-n", "100"], git_dir, env)))]
            for step in (steps if round_ % 2 == 0 else steps[::-1]):
                step()
        report(f"get_history page of 100 at {count} save points (warm)", ours, theirs)
        self.runner.call("close_project", projectPath=str(ours_dir))
        return statistics.median(ours)


def main():
    root = Path(__file__).resolve().parents[2]
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(root / "build"))
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cases", default="1,2,3,4,5,6,7,8")  # 9 on request: it takes an hour
    ap.add_argument("--rounds-largest", type=int, help="rounds at the largest size of case 9")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    rounds = max(a.rounds, 3)
    cases = {int(c) for c in a.cases.split(",")}
    work = Path(os.environ.get("BENCH_WORKDIR") or tempfile.mkdtemp(prefix="corvane-ipc-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    bin_dir = work / "bin"
    bin_dir.mkdir()
    for name in ("corvane-ipc", "zarn", "zarn-test"):
        shutil.copy2(Path(a.build) / "bin" / name, bin_dir / name)
    bench = Bench(work, bin_dir / "corvane-ipc", bin_dir / "zarn", rounds)
    print(f"scale {a.scale}, {rounds} rounds, data in {work}", flush=True)
    try:
        if 1 in cases:
            files, mib = max(1, int(2000 * a.scale)), max(1, int(2048 * a.scale))
            master = work / "mixed-master"
            total = make_mixed(str(master), files, mib << 20)
            bench.new_project_savepoint(f"create_savepoint of a new project, {files} files / {total >> 20} MiB",
                                        master, measure_memory=True)
            shutil.rmtree(master)
        if 2 in cases:
            files = max(1, int(200000 * a.scale))
            master = work / "small-master"
            make_small(master, files)
            bench.new_project_savepoint(f"create_savepoint of a new project, {files} small files", master,
                                        measure_memory=True)
            shutil.rmtree(master)
        if 3 in cases:
            bench.changed_savepoint(max(10, int(20000 * a.scale)))
        if 4 in cases:
            small = bench.history_page(max(100, int(10000 * a.scale)))
            large = bench.history_page(max(1000, int(100000 * a.scale)))
            print(f"history page, large / small history: {large / small:.2f}")
        if 5 in cases:
            bench.status_cases(max(100, int(200000 * a.scale)))
        if 6 in cases:
            bench.status_after_first_savepoint(max(100, int(20000 * a.scale)))
        if 7 in cases:
            for name, sizes in (("one", [int((1 << 30) * a.scale)]), ("ten", [int((40 << 20) * a.scale)] * 10)):
                master = work / f"large-{name}-master"
                make_noise_files(master, sizes)
                bench.new_project_savepoint(f"create_savepoint of a new project, {len(sizes)} x "
                                            f"{sizes[0] / (1 << 20):.0f} MiB of incompressible bytes",
                                            master, measure_memory=True)
                shutil.rmtree(master)
        if 8 in cases:
            bench.first_savepoint_delta(int(200e6 * a.scale))
        if 9 in cases:
            sizes = [max(100, int(n * a.scale)) for n in (20000, 200000, 1000000)]
            bench.first_savepoint_curve(sizes, a.rounds_largest or rounds)
    finally:
        bench.runner.close()
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
        print(f"data {'kept in' if a.keep else 'removed from'} {work}")


if __name__ == "__main__":
    main()

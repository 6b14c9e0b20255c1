#!/usr/bin/env python3
"""Cloud backup and restore through the reference backup target, beside restic.

Not a test. Generates the design project of the encrypted-backup benchmark
(fixed seed: 150 large and 3,000 small files, 2 GiB at scale 1), registers it
(its history then holds a second copy of every file) and, each round, backs it
up with `backup_project_to_plugin` through the folder target (a signed wasm
plugin writing into its own data folder) into a fresh target, restores it
with `restore_project_from_plugin`, changes 1 % of the files, saves, and backs
up again (the incremental run). restic does the same over exactly the same
bytes (the project with its `.zarn`) into a fresh repository; its figures
with `--exclude .zarn` are printed beside, as a reference only. The two tools
alternate which goes first; rows are medians over BENCH_ROUNDS rounds
(default 3), ratios ours / restic (below 1.0: ours is faster). The
incremental backup is also shown less the cloud lock's fixed settle wait
(2 s, which every locked run pays before its body starts). Each step's
time ends with a `sync` (and one, untimed, comes before it), so each is
charged the writing back of its own bytes and of nothing else. Each restore
is compared with the project and removed before the next begins, untimed, so
that at scale 1 the data takes about 17 GB at most; each step's time shows
as it ends.

Peak memory is that of the whole process tree of each step, sampled every
10 ms from /proc (resident set of the runner with its engine children, of
restic); the runner's own resident size a second after each step is shown
too (it hands back what the step freed just after answering), so growth from
one backup to the next in one run of the app shows.

    bench/cloud_backup/bench.py [BUILD_DIR]

BENCH_SCALE (default 1) scales the data; BENCH_WORKDIR (default: a new folder
under /tmp) holds it, removed at the end unless BENCH_KEEP=1. The plugin is
signed with the build's test key, so the runner is corvane-ipc-test.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from ipc_session import Runner  # noqa: E402


def main() -> int:
    root = Path(__file__).resolve().parents[2]
    build = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else root / "build"
    runner = build / "bin" / "corvane-ipc-test"
    generator = build / "bin" / "encrypted_backup_bench"
    plugin_zip = build / "plugins" / "folder-target" / "folder-target.zip"
    # The test runner finds the test build of the history engine beside itself.
    engine = build / "bin" / "zarn-test"
    for needed in (runner, generator, plugin_zip, engine):
        if not needed.exists():
            print(f"not built: {needed}", file=sys.stderr)
            return 1
    if not shutil.which("restic"):
        print("restic is not installed", file=sys.stderr)
        return 1
    scale = os.environ.get("BENCH_SCALE", "1")
    work = Path(os.environ.get("BENCH_WORKDIR") or tempfile.mkdtemp(prefix="corvane-cloud-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        return run(work, scale, runner, generator, plugin_zip)
    finally:
        if os.environ.get("BENCH_KEEP") != "1":
            shutil.rmtree(work, ignore_errors=True)


PAGE = os.sysconf("SC_PAGE_SIZE")
SETTLE_SECONDS = 2.0


def children(pid: int) -> list:
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as listing:
                found += [int(child) for child in listing.read().split()]
    except OSError:
        pass
    return found


def resident(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/statm") as statm:
            return int(statm.read().split()[1]) * PAGE
    except OSError:
        return 0


def program(pid: int) -> str:
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def tree_resident(pid: int) -> int:
    """A child still running its parent's program is a spawn caught before its exec: posix_spawn
    makes it with the parent's memory (CLONE_VM), so counting it would count the parent twice."""
    total, stack = 0, [(pid, "")]
    while stack:
        current, parent_program = stack.pop()
        own = program(current)
        if not parent_program or own != parent_program:
            total += resident(current)
        stack += [(child, own) for child in children(current)]
    return total


class PeakSampler:
    """The largest summed resident size of the trees `roots()` names, while it runs."""

    def __init__(self, roots):
        self.roots, self.peak, self.done = roots, 0, threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)

    def sample(self):
        while not self.done.is_set():
            self.peak = max(self.peak, sum(tree_resident(root) for root in self.roots()))
            self.done.wait(0.01)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.peak = max(self.peak, sum(tree_resident(root) for root in self.roots()))


def timed(action, roots=lambda: []) -> tuple:
    # Each step is charged the flush of what it wrote, and only that: what an
    # earlier step left unwritten goes to disk before the clock starts, and a
    # step ends once its own writes are there. Otherwise a restore's flush of
    # the file system pays for the backup before it, and the tool that leaves
    # more to the kernel looks faster at the step that wrote it.
    os.sync()
    with PeakSampler(roots) as sampler:
        start = time.monotonic()
        action()
        os.sync()
        elapsed = time.monotonic() - start
    return elapsed, sampler.peak


def mib(value: int) -> str:
    return f"{value / 1048576:.0f} MiB"


def digest(generator: Path, folder: Path, skip_history: bool = False) -> str:
    """The data files' digest; a restore brings the history folders back too, which differ by design."""
    if skip_history:
        copy = folder.parent / (folder.name + ".data-only")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(folder, copy, ignore=shutil.ignore_patterns(".zarn", ".corvane"), copy_function=os.link)
        try:
            return digest(generator, copy)
        finally:
            shutil.rmtree(copy, ignore_errors=True)
    return subprocess.run([str(generator), "digest", str(folder)], check=True, capture_output=True,
                          text=True).stdout.strip()


class Ours:
    """One round of Corvane: a fresh home with the target installed and authorised."""

    def __init__(self, runner: Path, plugin_zip: Path, project: Path, home: Path):
        # An installed plugin is its signed ZIP unpacked into the plugins folder.
        with zipfile.ZipFile(plugin_zip) as archive:
            archive.extractall(home / "data" / "app.corvane.desktop" / "plugins" / "folder-target")
        self.project = project
        self.session = Runner(runner, home)
        self.session.call("register_project", path=str(project))
        self.session.call("create_managed_backup_key", passphrase="bench", replace=False)
        self.session.call("authorize_backup_target_plugin", pluginName="folder-target")

    def backup(self):
        self.session.call("backup_project_to_plugin", projectPath=str(self.project), pluginName="folder-target",
                          passphrase="")

    def restore(self, parent: Path):
        listed = self.session.call("list_cloud_backup_folders", pluginName="folder-target")
        self.session.call("restore_project_from_plugin", pluginName="folder-target",
                          manifestId=listed[0]["manifest_id"], destParentPath=str(parent), passphrase="")

    def save(self, message: str):
        self.session.call("create_savepoint", projectPath=str(self.project), message=message)


class Restic:
    def __init__(self, work: Path, name: str, extra: list):
        self.env = dict(os.environ, RESTIC_PASSWORD="bench")
        self.repository = work / name
        shutil.rmtree(self.repository, ignore_errors=True)
        self.flags = ["--repo", str(self.repository), "--cache-dir", str(work / "restic-cache"), "--quiet"]
        self.extra = extra
        subprocess.run(["restic", "init", *self.flags], check=True, env=self.env, stdout=subprocess.DEVNULL)

    def backup(self, project: Path):
        subprocess.run(["restic", "backup", *self.flags, *self.extra, "."], check=True, env=self.env, cwd=project)

    def restore(self, target: Path):
        subprocess.run(["restic", "restore", "latest", *self.flags, "--target", str(target)], check=True,
                       env=self.env)


def median(values: list) -> float:
    return sorted(values)[len(values) // 2]


def run(work: Path, scale: str, runner: Path, generator: Path, plugin_zip: Path) -> int:
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    project = work / "projects" / "Design"
    project.parent.mkdir(parents=True)
    subprocess.run([str(generator), "design", str(project), scale], check=True, stdout=subprocess.DEVNULL)
    # The generator's stand-in history folder would pass for a repository; the
    # project gets a real one when it is registered.
    shutil.rmtree(project / ".zarn")
    print(f"scale {scale}, {rounds} rounds, data in {work}")
    first = Ours(runner, plugin_zip, project, work / "home-setup")
    first.save("bench")
    first.session.close()

    labels = ("full", "restore", "incremental")
    times = {prefix + label: [] for label in labels for prefix in ("", "r-", "l-")}
    peaks = {prefix + label: [] for label in labels for prefix in ("", "r-")}
    after = {label: [] for label in labels}
    for round_number in range(rounds):
        home = work / f"home-{round_number}"
        ours = Ours(runner, plugin_zip, project, home)
        theirs = Restic(work, "restic-repo", [])
        lean = Restic(work, "restic-lean", ["--exclude", ".zarn"])
        original = digest(generator, project, skip_history=True)
        runner_pid = ours.session.process.pid
        # restic runs as a child of this script; the runner's tree is the other one.
        others = lambda: [child for child in children(os.getpid()) if child != runner_pid]

        def pair(label, ours_step, restic_step, settle=lambda name: None):
            steps = [(label, ours_step, lambda: [runner_pid]), ("r-" + label, restic_step, others)]
            for name, step, roots in steps if round_number % 2 == 0 else reversed(steps):
                elapsed, peak = timed(step, roots)
                times[name].append(elapsed)
                peaks[name].append(peak)
                # As it goes, so that a run cut short still shows what it measured.
                print(f"round {round_number} {name}: {elapsed:.2f}s", flush=True)
                if name == label:
                    # The runner hands back what a step freed just after it answers.
                    time.sleep(1.0)
                    after[label].append(resident(runner_pid))
                settle(name)

        def check_and_remove(folder):
            """Untimed: each restore is compared and removed before the next one, so that at scale 1
            the disk holds one restored copy at a time rather than three."""
            same = digest(generator, folder, skip_history=True) == original
            shutil.rmtree(folder, ignore_errors=True)
            if not same:
                raise RuntimeError(f"the restore in {folder} differs from the original")

        pair("full", ours.backup, lambda: theirs.backup(project))
        times["l-full"].append(timed(lambda: lean.backup(project))[0])
        restored = work / "restored"
        for folder in (restored, work / "restic-restored", work / "lean-restored"):
            shutil.rmtree(folder, ignore_errors=True)
        restored.mkdir()
        restored_by = {"restore": restored / project.name, "r-restore": work / "restic-restored"}
        pair("restore", lambda: ours.restore(restored), lambda: theirs.restore(work / "restic-restored"),
             lambda name: check_and_remove(restored_by[name]))
        times["l-restore"].append(timed(lambda: lean.restore(work / "lean-restored"))[0])
        check_and_remove(work / "lean-restored")

        subprocess.run([str(generator), "touch", str(project), "1", str(round_number)], check=True,
                       stdout=subprocess.DEVNULL)
        ours.save(f"change {round_number}")
        pair("incremental", ours.backup, lambda: theirs.backup(project))
        times["l-incremental"].append(timed(lambda: lean.backup(project))[0])
        ours.session.close()
        if os.environ.get("BENCH_KEEP") != "1":
            shutil.rmtree(home, ignore_errors=True)

    try:
        with open("/proc/loadavg") as loadavg:
            load = " ".join(loadavg.read().split()[:3])
    except OSError:
        load = "?"
    print(f"machine load at the end: {load} ({os.cpu_count()} cores)")
    print(f"{'median of ' + str(rounds):26} {'ours':>9} {'restic':>9} {'ratio':>7}   {'restic w/o .zarn':>16} {'ratio':>7}"
          f"   {'peak ours':>10} {'peak restic':>11} {'runner after':>12}")
    for label in labels:
        ours_s, restic_s, lean_s = (median(times[prefix + label]) for prefix in ("", "r-", "l-"))
        print(f"{label + ' backup' if label != 'restore' else label:26} {ours_s:8.2f}s {restic_s:8.2f}s "
              f"{ours_s / restic_s:7.2f}   {lean_s:15.2f}s {ours_s / lean_s:7.2f}"
              f"   {mib(max(peaks[label])):>10} {mib(max(peaks['r-' + label])):>11} {mib(max(after[label])):>12}")
    incremental = median(times["incremental"]) - SETTLE_SECONDS
    print(f"{'incremental less settle':26} {incremental:8.2f}s {median(times['r-incremental']):8.2f}s "
          f"{incremental / median(times['r-incremental']):7.2f}")
    print("goals: full backup <= 0.9 (at full size and a tenth); incremental less the settle wait <= 1.0; restore <= 0.8; "
          "peaks (largest of the rounds) < 150 MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())

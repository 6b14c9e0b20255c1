#!/usr/bin/env python3
"""The local archive through the app's way, beside restic on the same bytes. Not a test.

The page's commands in `corvane-ipc`: `backup_project_encrypted` of a saved project (its status
check and the engine runs included) and `restore_project_from_encrypted_backup` into an empty
folder (the engine runs that open the restored project included), against `restic backup` and
`restic restore` of the same folder. Each step runs in a runner started for it, so that the
runner's own peak (VmHWM) is the step's; the whole tree (runner and engine runs) is sampled.
Both tools alternate which goes first; rows are medians of ROUNDS rounds.

Data sets: "small" is the small design project (40 images of 2-12 MiB, 2,000 small XML files);
a number is that many files of 0-4 KiB, 1,000 to a folder.

    bench/encrypted_backup/app_bench.py [--build build] [--rounds 3] [--sets small,200000]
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

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent))
sys.path.insert(0, str(here.parent / "zarn"))
from ipc_session import Runner  # noqa: E402
from ipc_bench import TreePeak  # noqa: E402


def runner_hwm_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class App:
    def __init__(self, ipc: Path, home: Path):
        self.ipc, self.home = ipc, home

    def step(self, calls):
        """Runs the calls in a fresh runner: (seconds of the last call, tree peak KiB, runner peak KiB)."""
        runner = Runner(self.ipc, self.home)
        for cmd, args in calls[:-1]:
            runner.call(cmd, **args)
        peak = TreePeak(runner.process.pid)
        start = time.perf_counter()
        runner.call(calls[-1][0], **calls[-1][1])
        seconds = time.perf_counter() - start
        tree = peak.stop()
        own = runner_hwm_kib(runner.process.pid)
        runner.close()
        return seconds, tree, own


def timed_tree(cmd, cwd, env):
    start = time.perf_counter()
    process = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = TreePeak(process.pid)
    _, err = process.communicate()
    seconds = time.perf_counter() - start
    kib = peak.stop()
    if process.returncode != 0:
        sys.exit(f"failed: {cmd}\n{err.decode(errors='replace')}")
    return seconds, kib


def digest(bench: Path, folder: Path) -> str:
    return subprocess.run([str(bench), "digest", str(folder)], check=True, stdout=subprocess.PIPE).stdout.decode()


def median_row(label, ours, theirs):
    t, tree, own = (statistics.median(x[i] for x in ours) for i in range(3))
    rt, rtree = (statistics.median(x[i] for x in theirs) for i in range(2))
    print(f"{label:<24} {t:8.2f} s {tree / 1024:6.0f} MiB (runner {own / 1024:4.0f})"
          f"   {rt:8.2f} s {rtree / 1024:6.0f} MiB   {t / rt:5.2f} {tree / rtree:5.2f}", flush=True)


def main():
    root = here.parents[1]
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(root / "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sets", default="small,20000,200000")
    options = parser.parse_args()
    build = Path(options.build)
    work = Path(os.environ.get("BENCH_WORKDIR") or tempfile.mkdtemp(prefix="corvane-app-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    # Copied aside, so that a rebuild during the run cannot disturb it.
    binaries = work / "bin"
    binaries.mkdir(exist_ok=True)
    for name in ("corvane-ipc", "zarn", "encrypted_backup_bench"):
        shutil.copy2(build / "bin" / name, binaries / name)
    ipc, bench = binaries / "corvane-ipc", binaries / "encrypted_backup_bench"
    restic_env = dict(os.environ, RESTIC_PASSWORD="bench")
    restic = ["restic", "--cache-dir", str(work / "restic-cache"), "--quiet"]
    try:
        print(f"{'median':<24} {'ours (time, tree peak)':>34}   {'restic (time, peak)':>21}   ratio t / mem")
        for name in options.sets.split(","):
            home = work / f"home-{name}"
            home.mkdir()
            app = App(ipc, home)
            project = home / "projects" / f"P{name}"
            project.parent.mkdir(parents=True)
            subprocess.run([str(bench), "small" if name == "small" else "many", str(project)]
                           + ([] if name == "small" else [name]), check=True, stdout=subprocess.DEVNULL)
            shutil.rmtree(project / ".zarn")  # the generator's stand-in; the app makes the real one
            setup = Runner(ipc, home)
            setup.call("register_project", path=str(project))
            setup.call("create_savepoint", projectPath=str(project), message="bench")
            setup.call("create_managed_backup_key", passphrase="pw", replace=False)
            setup.close()
            subprocess.run(["sync"])
            archive = home / "backups" / f"P{name}.corvane"
            archive.parent.mkdir(exist_ok=True)
            backups, restores, restic_backups, restic_restores = [], [], [], []
            for round_ in range(options.rounds):
                restored = home / f"restored-{round_}"
                repository = work / f"restic-{name}"

                def ours():
                    archive.unlink(missing_ok=True)
                    backups.append(app.step([("register_project", dict(path=str(project))),
                                             ("backup_project_encrypted",
                                              dict(projectPath=str(project), destination=str(archive),
                                                   passphrase="pw"))]))
                    subprocess.run(["sync"])
                    restored.mkdir()
                    restores.append(app.step([("restore_project_from_encrypted_backup",
                                               dict(source=str(archive), passphrase="pw",
                                                    destProjectPath=str(restored)))]))

                def theirs():
                    shutil.rmtree(repository, ignore_errors=True)
                    subprocess.run(restic + ["init", "--repo", str(repository)], env=restic_env, check=True,
                                   stdout=subprocess.DEVNULL)
                    restic_backups.append(timed_tree(restic + ["-r", str(repository), "backup", "."], project,
                                                     restic_env))
                    subprocess.run(["sync"])
                    target = work / f"restic-restored-{name}"
                    shutil.rmtree(target, ignore_errors=True)
                    restic_restores.append(timed_tree(restic + ["-r", str(repository), "restore", "latest",
                                                                "--target", str(target)], work, restic_env))

                for step in ((ours, theirs) if round_ % 2 == 0 else (theirs, ours)):
                    step()
                    subprocess.run(["sync"])
                # The project's files (its .zarn aside, which the open adds to) arrive byte for byte.
                if round_ == 0:
                    linked = dict(ignore=shutil.ignore_patterns(".zarn"), copy_function=os.link)
                    shutil.copytree(project, work / "check-src", **linked)
                    shutil.copytree(restored, work / "check-dst", **linked)
                    same = digest(bench, work / "check-src") == digest(bench, work / "check-dst")
                    shutil.rmtree(work / "check-src")
                    shutil.rmtree(work / "check-dst")
                    if not same:
                        sys.exit(f"restore differs: {project} vs {restored}")
                runner = Runner(ipc, home)
                runner.call("close_project", projectPath=str(restored))
                runner.close()
                shutil.rmtree(restored)
            median_row(f"{name} backup", backups, restic_backups)
            median_row(f"{name} restore", restores, restic_restores)
            shutil.rmtree(home)
            shutil.rmtree(work / f"restic-{name}", ignore_errors=True)
            shutil.rmtree(work / f"restic-restored-{name}", ignore_errors=True)
        print(f"load average at the end: {' '.join(open('/proc/loadavg').read().split()[:3])}, {os.cpu_count()} cores")
    finally:
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A first save point of many small files, zarn alone against git on the same tree. Not a test.

zarn runs the way the application drives it: `stage --scan --stdin` runs of 20,000 NUL-separated
paths each, then `commit --stage-stdin`, then `status --scan --reset` twice (the first hashes every
file, the second reads the scan the first kept). git runs `git add -A && git commit`. Tools
alternate their order from round to round; each figure is the median of ROUNDS rounds (at least
3). Peak resident KiB is reported per run (the largest stage run, the commit, each status).
`--before` adds a second zarn binary (an older build) to the same alternation.

    bench/zarn/small_files_bench.py --zarn build/bin/zarn [--before old/zarn] [--files 200000]
                                    [--rounds 3] [--workdir DIR] [--keep]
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
from ipc_bench import make_small  # noqa: E402

BATCH = 20000  # paths per stage run, as the application sends them


def timed_run(cmd, cwd, stdin=b"", env=None):
    """Seconds and peak resident KiB of one run. The peak comes from /usr/bin/time, a small parent:
    a child forked from this interpreter would report the interpreter's pages as its own."""
    with tempfile.NamedTemporaryFile() as peak:
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name, *map(str, cmd)], cwd=cwd, env=env,
                           input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if p.returncode != 0:
            raise SystemExit(f"{' '.join(map(str, cmd))} failed: {p.stderr.decode(errors='replace')}")
        return elapsed, int(Path(peak.name).read_text().split()[-1])


def zarn_round(zarn, tree, paths):
    shutil.rmtree(tree / ".zarn", ignore_errors=True)
    subprocess.run([zarn, "repository", "create", "bench"], cwd=tree, check=True, stdout=subprocess.DEVNULL)
    stage_s, stage_kib = 0.0, 0
    for at in range(0, len(paths), BATCH):
        s, k = timed_run([zarn, "stage", "--scan", "--stdin"], tree, b"\0".join(paths[at:at + BATCH]))
        stage_s, stage_kib = stage_s + s, max(stage_kib, k)
    commit = timed_run([zarn, "commit", "--stage-stdin"], tree, b"first save point\0")
    cold = timed_run([zarn, "status", "--scan", "--reset"], tree)
    warm = timed_run([zarn, "status", "--scan", "--reset"], tree)
    return {"stage+commit s": stage_s + commit[0], "stage s": stage_s, "commit s": commit[0],
            "status cold s": cold[0], "status warm s": warm[0], "stage peak KiB": stage_kib,
            "commit peak KiB": commit[1], "status cold peak KiB": cold[1], "status warm peak KiB": warm[1]}


def git_round(tree, git_dir):
    shutil.rmtree(git_dir, ignore_errors=True)
    env = dict(git_env(), GIT_DIR=str(git_dir), GIT_WORK_TREE=str(tree))
    subprocess.run(["git", "init", "-q"], cwd=tree, env=env, check=True)
    (git_dir / "info" / "exclude").write_text(".zarn\n")
    add = timed_run(["git", "add", "-A"], tree, env=env)
    commit = timed_run(["git", "commit", "-q", "-m", "first save point"], tree, env=env)
    return {"add+commit s": add[0] + commit[0], "add s": add[0], "commit s": commit[0],
            "add peak KiB": add[1], "commit peak KiB": commit[1]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zarn", required=True)
    ap.add_argument("--before")
    ap.add_argument("--files", type=int, default=200000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workdir")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    work = Path(a.workdir or tempfile.mkdtemp(prefix="zarn-small-"))
    work.mkdir(parents=True, exist_ok=True)
    bins = {"zarn": Path(a.zarn).resolve()}
    if a.before:
        bins["zarn before"] = Path(a.before).resolve()
    for name, path in list(bins.items()):  # copied aside: a rebuild cannot disturb the run
        bins[name] = Path(shutil.copy(path, work / name.replace(" ", "-")))
    tree = work / "tree"
    if not tree.exists():
        make_small(tree, a.files)
    paths = sorted(os.path.relpath(os.path.join(d, f), tree).encode()
                   for d, _, files in os.walk(tree) if ".zarn" not in d for f in files)
    tools = list(bins) + ["git"]
    results = {t: [] for t in tools}
    for r in range(max(3, a.rounds)):
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for t in order:
            results[t].append(git_round(tree, work / "git") if t == "git" else zarn_round(bins[t], tree, paths))
    print(f"{len(paths)} small files, median of {len(results['git'])} rounds")
    for t in tools:
        print(f"{t}:")
        for key in results[t][0]:
            values = [x[key] for x in results[t]]
            print(f"  {key:22} {statistics.median(values):10.2f}   ({', '.join(f'{v:.2f}' for v in values)})")
    git_s = statistics.median(x["add+commit s"] for x in results["git"])
    for t in bins:
        ours = statistics.median(x["stage+commit s"] for x in results[t])
        print(f"ratio {t} stage+commit / git add+commit: {ours / git_s:.2f}")
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

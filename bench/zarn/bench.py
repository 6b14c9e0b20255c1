#!/usr/bin/env python3
"""Benchmark of the zarn engine against git (issue 3). Not a test.

1. Save point of a folder of FILES files of mixed sizes totalling SIZE MiB (default 2,000 files,
   2 GiB), done the way the application does it (status --scan --reset, the changed paths staged
   on standard input in batches of 2,000, the note on standard input to commit), timed against
   `git add -A && git commit` on the same data.
2. Quick status with one file changed in STATUS_FILES files (default 20,000): `zarn dirty` +
   `zarn status --check-dirty` (the app's quick path), and a full `zarn status --scan --reset`,
   timed against `git status --porcelain`.

Ratios are zarn time / git time (below 1.0 means zarn is faster).

    python3 bench/zarn/bench.py --zarn build/bin/zarn [--size-mib 2048] [--files 2000]
                                [--status-files 20000] [--workdir DIR] [--keep]
"""
import argparse
import bisect
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


STAGE_BATCH = 2000  # paths per stage run, as the application sends them


def run(cmd, cwd, env=None, stdin=None):
    r = subprocess.run(cmd, cwd=cwd, env=env, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit(f"failed: {cmd} in {cwd}\n{r.stderr.decode(errors='replace')}")
    return r.stdout.decode(errors="replace")


def git_env():
    env = dict(os.environ)
    env.update(GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b", GIT_COMMITTER_NAME="b",
               GIT_COMMITTER_EMAIL="b@b", GIT_CONFIG_NOSYSTEM="1", HOME=tempfile.gettempdir())
    return env


def make_mixed(root, files, total_bytes, seed=1):
    """Mixed sizes: many small files, some medium, a few large; half random, half text-like."""
    rnd = random.Random(seed)
    weights = [rnd.choice([1] * 80 + [30] * 15 + [600] * 5) * rnd.uniform(0.5, 1.5) for _ in range(files)]
    scale = total_bytes / sum(weights)
    sizes = [max(1, int(w * scale)) for w in weights]
    sizes[-1] += total_bytes - sum(sizes)
    chunk = os.urandom(1 << 20)
    text = (b"The quick brown fox jumps over the lazy dog. " * 24000)[: 1 << 20]
    for i, size in enumerate(sizes):
        d = os.path.join(root, f"d{i % 40:02d}", f"s{i % 7}")
        os.makedirs(d, exist_ok=True)
        src = chunk if i % 2 else text
        with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
            left = size
            off = (i * 7919) % len(src)
            while left > 0:
                piece = src[off: off + min(left, len(src) - off)]
                f.write(piece)
                left -= len(piece)
                off = 0
    return sum(sizes)


def make_many(root, files, seed=2):
    rnd = random.Random(seed)
    for i in range(files):
        d = os.path.join(root, f"dir{i % 200:03d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"file{i:05d}.txt"), "wb") as f:
            f.write((f"file {i} " * rnd.randint(50, 800)).encode())


def zarn_save(zarn, cwd, msg):
    out = run([zarn, "status", "--scan", "--reset", "--offline"], cwd)
    changes = []
    for line in out.splitlines():
        line = line.rstrip()
        if len(line) > 2 and line[1] == " " and line[0] in "AMD":
            changes.append((line[0], line[2:].strip()))
    paths = sorted(c[1] for c in changes)
    stageable = []
    for kind, p in changes:
        i = bisect.bisect_right(paths, p)
        if kind != "D" and p.endswith("/") and i < len(paths) and paths[i].startswith(p):
            continue
        stageable.append(p)
    for start in range(0, len(stageable), STAGE_BATCH):
        batch = stageable[start:start + STAGE_BATCH]
        run([zarn, "stage", "--scan", "--stdin", "--offline"], cwd, stdin=b"".join(p.encode() + b"\0" for p in batch))
    run([zarn, "commit", "--message-stdin", "--offline"], cwd, stdin=msg.encode())
    return len(changes)


def timed(fn, *a):
    t = time.perf_counter()
    fn(*a)
    return time.perf_counter() - t


def median_time(fn, n=5):
    return statistics.median(timed(fn) for _ in range(n))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zarn", default=os.path.join(os.path.dirname(__file__), "../../build/bin/zarn"))
    ap.add_argument("--size-mib", type=int, default=2048)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--status-files", type=int, default=20000)
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="zarn-bench-", dir=a.workdir)
    zarn = os.path.join(work, "zarn")  # a private copy: a rebuild during the run cannot disturb it
    shutil.copy2(os.path.abspath(a.zarn), zarn)
    genv = git_env()
    try:
        # ---- 1: save point of a large mixed folder ----
        zdir, gdir = os.path.join(work, "save-zarn"), os.path.join(work, "save-git")
        print(f"generating {a.files} files, {a.size_mib} MiB ...", flush=True)
        total = make_mixed(zdir, a.files, a.size_mib << 20)
        subprocess.run(["cp", "-al", zdir, gdir], check=True)
        subprocess.run(["sync"])
        run([zarn, "repository", "create", "bench", "--offline"], zdir)
        t_zarn = timed(zarn_save, zarn, zdir, "bench")
        run(["git", "init", "-q", "-b", "main"], gdir, genv)
        t_git = timed(lambda: (run(["git", "add", "-A"], gdir, genv), run(["git", "commit", "-q", "-m", "bench"], gdir, genv)))
        print(f"save point, {a.files} files / {total / (1 << 20):.0f} MiB:")
        print(f"  zarn (scan + batched stage runs + commit): {t_zarn:8.2f} s")
        print(f"  git add -A && git commit:                   {t_git:8.2f} s")
        print(f"  ratio zarn/git: {t_zarn / t_git:.2f}", flush=True)
        shutil.rmtree(zdir, ignore_errors=True)
        shutil.rmtree(gdir, ignore_errors=True)

        # ---- 2: quick status, one change in many files ----
        zdir, gdir = os.path.join(work, "status-zarn"), os.path.join(work, "status-git")
        print(f"generating {a.status_files} small files ...", flush=True)
        make_many(zdir, a.status_files)
        subprocess.run(["cp", "-a", zdir, gdir], check=True)
        run([zarn, "repository", "create", "bench", "--offline"], zdir)
        run([zarn, "stage", "--scan", ".", "--offline"], zdir)
        run([zarn, "commit", "base", "--offline"], zdir)
        run(["git", "init", "-q", "-b", "main"], gdir, genv)
        run(["git", "add", "-A"], gdir, genv)
        run(["git", "commit", "-q", "-m", "base"], gdir, genv)
        time.sleep(1.2)  # past the racy window of both tools
        run([zarn, "status", "--scan", "--reset", "--offline"], zdir)
        run(["git", "status", "--porcelain"], gdir, genv)
        rel = os.path.join("dir007", "file00007.txt")
        for d in (zdir, gdir):
            with open(os.path.join(d, rel), "ab") as f:
                f.write(b"changed\n")
        run([zarn, "dirty", rel, "--offline"], zdir)
        quick = run([zarn, "status", "--check-dirty", "--offline"], zdir)
        assert f"M {rel}" in quick, quick
        t_quick = median_time(lambda: run([zarn, "status", "--check-dirty", "--offline"], zdir))
        t_full = median_time(lambda: run([zarn, "status", "--scan", "--reset", "--offline"], zdir))
        t_gst = median_time(lambda: run(["git", "status", "--porcelain"], gdir, genv))
        print(f"status, 1 changed file in {a.status_files} (median of 5):")
        print(f"  zarn dirty-based status --check-dirty: {t_quick * 1000:8.1f} ms")
        print(f"  zarn full status --scan --reset:       {t_full * 1000:8.1f} ms")
        print(f"  git status --porcelain:                {t_gst * 1000:8.1f} ms")
        print(f"  ratio quick/git: {t_quick / t_gst:.2f}   ratio full/git: {t_full / t_gst:.2f}")
    finally:
        if a.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

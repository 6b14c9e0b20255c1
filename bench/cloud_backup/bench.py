#!/usr/bin/env python3
"""Cloud backup and restore through the reference backup target, beside restic.

Not a test. Generates the design project of the encrypted-backup benchmark
(fixed seed: 150 large and 3,000 small files, 2 GiB at scale 1), backs it up
with `backup_project_to_plugin` through the folder target (a signed wasm
plugin writing into its own data folder) and restores it with
`restore_project_from_plugin`, then does the same with `restic` into a local
repository. Prints seconds and the ratio ours / restic (below 1.0: ours is
faster).

    bench/cloud_backup/bench.py [BUILD_DIR]

BENCH_SCALE (default 1) scales the data; BENCH_WORKDIR (default: a new folder
under /tmp) holds it, removed at the end unless BENCH_KEEP=1. The plugin is
signed with the build's test key, so the runner is corvane-ipc-test.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path


def main() -> int:
    root = Path(__file__).resolve().parents[2]
    build = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else root / "build"
    runner = build / "bin" / "corvane-ipc-test"
    generator = build / "bin" / "encrypted_backup_bench"
    plugin_zip = build / "plugins" / "folder-target" / "folder-target.zip"
    for needed in (runner, generator, plugin_zip):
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


class Runner:
    """One corvane-ipc-test session: a JSON command per line, answers read back."""

    def __init__(self, program: Path, home: Path):
        env = {
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / "data"),
            "XDG_STATE_HOME": str(home / "state"),
            "TMPDIR": str(home),
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        }
        self.process = subprocess.Popen([str(program)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, text=True)

    def call(self, cmd: str, **args):
        self.process.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
        self.process.stdin.flush()
        for line in self.process.stdout:
            message = json.loads(line)
            if "ok" in message:
                return message["ok"]
            if "error" in message:
                raise RuntimeError(f"{cmd}: {message['error']}")
        raise RuntimeError(f"{cmd}: the runner ended without an answer")

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def timed(action) -> float:
    start = time.monotonic()
    action()
    return time.monotonic() - start


def digest(generator: Path, folder: Path) -> str:
    return subprocess.run([str(generator), "digest", str(folder)], check=True, capture_output=True,
                          text=True).stdout.strip()


def run(work: Path, scale: str, runner: Path, generator: Path, plugin_zip: Path) -> int:
    project = work / "projects" / "Design"
    project.parent.mkdir(parents=True)
    subprocess.run([str(generator), "design", str(project), scale], check=True, stdout=subprocess.DEVNULL)
    # The generator's stand-in history folder would pass for a repository; the
    # project gets a real one when it is registered.
    shutil.rmtree(project / ".zarn")
    original = digest(generator, project)
    print(f"scale {scale}, data in {work}")

    home = work / "home"
    home.mkdir()
    # An installed plugin is its signed ZIP unpacked into the plugins folder.
    with zipfile.ZipFile(plugin_zip) as archive:
        archive.extractall(home / "data" / "app.corvane.desktop" / "plugins" / "folder-target")
    session = Runner(runner, home)
    session.call("register_project", path=str(project))
    session.call("create_savepoint", projectPath=str(project), message="bench")
    session.call("create_managed_backup_key", passphrase="bench", replace=False)
    session.call("authorize_backup_target_plugin", pluginName="folder-target")
    ours_backup = timed(lambda: session.call("backup_project_to_plugin", projectPath=str(project),
                                             pluginName="folder-target", passphrase=""))
    listed = session.call("list_cloud_backup_folders", pluginName="folder-target")
    restore_parent = work / "restored"
    restore_parent.mkdir()
    ours_restore = timed(lambda: session.call("restore_project_from_plugin", pluginName="folder-target",
                                              manifestId=listed[0]["manifest_id"],
                                              destParentPath=str(restore_parent), passphrase=""))
    session.close()
    restored = restore_parent / project.name
    # The restore brings the history folder back too; the data files must match.
    shutil.rmtree(restored / ".zarn", ignore_errors=True)
    shutil.rmtree(restored / ".corvane", ignore_errors=True)
    if digest(generator, restored) != original:
        print("the restored project differs from the original", file=sys.stderr)
        return 1

    env = dict(os.environ, RESTIC_PASSWORD="bench")
    repository = work / "restic-repo"
    flags = ["--repo", str(repository), "--cache-dir", str(work / "restic-cache"), "--quiet"]
    subprocess.run(["restic", "init", *flags], check=True, env=env, stdout=subprocess.DEVNULL)
    restic_backup = timed(lambda: subprocess.run(["restic", "backup", *flags, "--exclude", ".zarn", "--exclude",
                                                  ".corvane", str(project)], check=True, env=env))
    restic_target = work / "restic-restored"
    restic_restore = timed(lambda: subprocess.run(["restic", "restore", "latest", *flags, "--target",
                                                   str(restic_target)], check=True, env=env))

    print(f"{'':22} {'ours':>9} {'restic':>9} {'ratio':>7}")
    for label, ours, theirs in (("backup", ours_backup, restic_backup), ("restore", ours_restore, restic_restore)):
        print(f"{label:22} {ours:8.2f}s {theirs:8.2f}s {ours / theirs:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

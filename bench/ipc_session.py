"""One `corvane-ipc` (or `corvane-ipc-test`) session for the benchmarks: a JSON command per line,
answers read back. Not a test."""

import json
import os
import subprocess
from pathlib import Path


class Runner:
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
        return self.parse(cmd, self.call_text(cmd, **args))

    def call_text(self, cmd: str, **args) -> str:
        """The answer line as it arrived, not yet parsed: what the runner hands over, as a tool's output is."""
        self.process.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
        self.process.stdin.flush()
        for line in self.process.stdout:
            # Events come as lines of their own, {"event": …}; an answer begins with its key.
            if line.startswith('{"ok":') or line.startswith('{"error":'):
                return line
        raise RuntimeError(f"{cmd}: the runner ended without an answer")

    @staticmethod
    def parse(cmd: str, line: str):
        message = json.loads(line)
        if "error" in message:
            raise RuntimeError(f"{cmd}: {message['error']}")
        return message["ok"]

    def close(self):
        self.process.stdin.close()
        self.process.wait()

#!/usr/bin/env bash
# Remakes the seeds of the engine's own fuzz targets from what the built zarn
# writes and what a real server answers it:
#   zarn_state: the `.zarn` files of a small project, each behind the byte that
#     names it in zarn_state_fuzz.cpp;
#   zarn_remote: the replies of `git daemon` (zarn test-serve) to a push, a
#     history of a project that is behind, and a clone, recorded by a loopback
#     relay, each behind the byte that names the request in zarn_remote_fuzz.cpp.
# Needs a normal build: tests/fuzz/make_zarn_seeds.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
corpus=$PWD/tests/fuzz/corpus
cmake --build "$build" --target zarn
zarn=$build/bin/zarn-test  # the fixture commands and fixed clock are its own
scratch=$(mktemp -d)
relay_pid=
cleanup() {
  [[ -n "$relay_pid" ]] && kill "$relay_pid" 2>/dev/null
  [[ -f "$scratch/daemon.pid" ]] && kill "$(cat "$scratch/daemon.pid")" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

seed() {  # seed <file> <choice byte in hex> <source>
  { printf "\\x$2"; cat "$3"; } >"$1"
}

# The times and id the fuzz targets' own project is made with (zarn_project.hpp):
# the seeds then name that project's save points.
export ZARN_TEST_NOW=1700000000+60 ZARN_TEST_REPO_ID=5eed5eed5eed5eed5eed5eed5eed5eed

state=$corpus/zarn_state
rm -rf "$state" && mkdir -p "$state"
project=$scratch/project
source tests/fuzz/zarn_seed_project.sh
mkdir -p "$project"
(
  cd "$project"
  zarn_two_savepoints
  echo "keep" >b.txt
  "$zarn" status --scan --reset >/dev/null
  echo "new" >"c d.txt"
  echo "third" >>notes/a.txt
  "$zarn" dirty notes/a.txt "c d.txt" >/dev/null
  "$zarn" stage --scan "c d.txt" >/dev/null
  "$zarn" unstage b.txt >/dev/null
  s=.zarn/state
  seed "$state/config" 00 .zarn/config.toml
  seed "$state/scan" 01 $s/scan
  seed "$state/staged" 02 $s/staged
  seed "$state/tree-map" 03 $s/tree-map
  seed "$state/depths" 04 $s/depths
  seed "$state/dirty" 05 $s/dirty
  seed "$state/position" 06 $s/position
  # A commit cut short after it moved the branch: the old position, then the new head.
  head=$(cat $s/position)
  printf '%s %s\n' "$(printf '0%.0s' {1..40})" "$head" >"$scratch/pending"
  seed "$state/pending" 07 "$scratch/pending"
  # The same files read by a mutating run.
  for f in scan depths position; do
    { printf '\x80'; tail -c +2 "$state/$f"; } >"$state/$f-mutating"
  done
  "$zarn" commit "Third" >/dev/null
)

# The server and a relay in front of it that keeps what the server sent on
# each connection that carried anything.
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
server_port=$(port)
relay_port=$(port)
mkdir -p "$scratch/root" "$scratch/replies"
"$zarn" test-server-repo "$scratch/root" fuzz >/dev/null
"$zarn" test-serve --root "$scratch/root" --listen 127.0.0.1 --port "$server_port" --pid-file "$scratch/daemon.pid" >/dev/null
python3 - "$relay_port" "$server_port" "$scratch/replies" <<'PY' &
import socket, sys, threading
listen, target, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen))
server.listen(8)
count = 0
def pipe(src, dst, keep):
    while True:
        try:
            data = src.recv(65536)
            if not data:
                break
            if keep is not None:
                keep.append(data)
            dst.sendall(data)
        except OSError:
            break
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass
while True:
    client, _ = server.accept()
    upstream = socket.create_connection(("127.0.0.1", target))
    count += 1
    kept = []
    up = threading.Thread(target=pipe, args=(client, upstream, None))
    down = threading.Thread(target=pipe, args=(upstream, client, kept))
    up.start(); down.start(); up.join(); down.join()
    client.close(); upstream.close()
    if kept:
        with open(f"{out}/{count:02d}", "wb") as f:
            f.write(b"".join(kept))
PY
relay_pid=$!
url=grpc://127.0.0.1:$relay_port/fuzz
for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1',$relay_port))" 2>/dev/null && break; sleep 0.1; done
rm -rf "$scratch/replies"/* && mkdir -p "$scratch/replies"

remote=$corpus/zarn_remote
rm -rf "$remote" && mkdir -p "$remote"
latest() { ls "$scratch/replies" | tail -1; }
(
  cd "$project"
  "$zarn" test-set-remote "$url" >/dev/null
  rm -f .zarn/state/reach
  "$zarn" branch push >/dev/null
  seed "$remote/push" 01 "$scratch/replies/$(latest)"
  # A push the server refuses: the branch moved on there.
  mkdir "$scratch/other" && cd "$scratch/other"
  "$zarn" repository create "$url" >/dev/null
  seed "$remote/clone" 02 "$scratch/replies/$(latest)"
  "$zarn" revision sync "$(sed -n 's/^Head //p' <("$zarn" status --offline))" >/dev/null
  echo "theirs" >theirs.txt
  "$zarn" stage --scan theirs.txt >/dev/null
  "$zarn" commit "Theirs" >/dev/null
  rm -f .zarn/state/reach
  "$zarn" branch push >/dev/null
  cd "$project"
  rm -f .zarn/state/reach
  "$zarn" history --branch main 5 >/dev/null
  seed "$remote/history-behind" 00 "$scratch/replies/$(latest)"
  # What the fuzz target's project meets: a server whose history shares nothing with its own.
  mkdir "$scratch/unrelated" && cd "$scratch/unrelated"
  "$zarn" repository create unrelated >/dev/null
  echo "mine" >mine.txt
  "$zarn" stage --scan mine.txt >/dev/null
  "$zarn" commit "Mine" >/dev/null
  "$zarn" test-set-remote "$url" >/dev/null
  "$zarn" history --branch main 5 >/dev/null
  seed "$remote/history-unrelated" 00 "$scratch/replies/$(latest)"
  seed "$remote/revision-unrelated" 03 "$scratch/replies/$(latest)"
  cd "$project"
  echo "ours" >ours.txt
  "$zarn" stage --scan ours.txt >/dev/null
  "$zarn" commit "Ours" >/dev/null
  rm -f .zarn/state/reach
  "$zarn" branch push >/dev/null 2>&1 || true
  seed "$remote/push-refused" 01 "$scratch/replies/$(latest)"
)
echo "seeds written under $state and $remote"

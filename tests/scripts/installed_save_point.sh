#!/usr/bin/env bash
# The installed runner under <prefix> makes a save point of a new folder with
# the installed engine, in an environment that knows nothing of the build.
set -euo pipefail
prefix=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/Book"
echo "first sketch" >"$work/Book/cover.txt"
answers=$(printf '%s\n' \
  "{\"cmd\":\"register_project\",\"args\":{\"path\":\"$work/Book\"}}" \
  "{\"cmd\":\"create_savepoint\",\"args\":{\"projectPath\":\"$work/Book\",\"message\":\"first\"}}" |
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state" \
    "$prefix/bin/corvane-ipc" 2>"$work/stderr")
saved=$(grep -c '^{"ok":{"savepoint":' <<<"$answers" || true)
if [[ "$saved" != 1 ]]; then
  echo "the installed runner made no save point:" >&2
  echo "$answers" >&2
  cat "$work/stderr" >&2
  exit 1
fi
echo "a save point made by $prefix/bin/corvane-ipc through its own engine"

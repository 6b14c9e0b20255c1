#!/usr/bin/env bash
# An install under a prefix, moved elsewhere afterwards: the desktop's files
# are where it looks and pass its validators, and the installed runner makes
# a save point with the installed engine (the build's is nowhere near).
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

for file in bin/corvane bin/corvane-ipc bin/sealkeygen bin/bundleseal libexec/corvane/zarn; do
  [[ -x "$work/prefix/$file" ]] || { echo "not installed as a program: $file" >&2; exit 1; }
done
share=$work/prefix/share
for file in icons/hicolor/128x128/apps/app.corvane.desktop.png icons/hicolor/48x48/apps/app.corvane.desktop-tray.png; do
  [[ -s "$share/$file" ]] || { echo "not installed: share/$file" >&2; exit 1; }
done
entry=$share/applications/app.corvane.desktop.desktop
grep -qx "Exec=$work/prefix/bin/corvane" "$entry" || { echo "the entry does not run the installed program:" >&2; cat "$entry" >&2; exit 1; }
desktop-file-validate "$entry"
appstreamcli validate --no-net "$share/metainfo/app.corvane.desktop.metainfo.xml" >/dev/null

mv "$work/prefix" "$work/moved"
mkdir -p "$work/home" "$work/Book"
echo "first sketch" >"$work/Book/cover.txt"
answers=$(printf '%s\n' \
  "{\"cmd\":\"register_project\",\"args\":{\"path\":\"$work/Book\"}}" \
  "{\"cmd\":\"create_savepoint\",\"args\":{\"projectPath\":\"$work/Book\",\"message\":\"first\"}}" |
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state" \
    "$work/moved/bin/corvane-ipc" 2>"$work/stderr")
saved=$(grep -c '^{"ok":{"savepoint":' <<<"$answers" || true)
if [[ "$saved" != 1 ]]; then
  echo "the installed runner made no save point:" >&2
  echo "$answers" >&2
  cat "$work/stderr" >&2
  exit 1
fi
echo "installed tree: validated, and a save point made through its own engine"

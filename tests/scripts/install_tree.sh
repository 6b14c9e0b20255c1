#!/usr/bin/env bash
# An install under a prefix, moved elsewhere afterwards: the desktop's files
# are where it looks, at the sizes they claim, and pass its validators; the
# manual pages and the notices are there; and the installed runner makes a
# save point with the installed engine (the build's is nowhere near).
set -euo pipefail
build_dir=$1
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

fail() { echo "$*" >&2; exit 1; }
for file in bin/corvane bin/corvane-ipc bin/sealkeygen bin/bundleseal libexec/corvane/zarn; do
  [[ -x "$work/prefix/$file" ]] || fail "not installed as a program: $file"
done
share=$work/prefix/share
for file in doc/corvane/copyright doc/corvane/THIRD-PARTY-NOTICES.txt doc/corvane/changelog.gz \
    man/man1/corvane.1.gz man/man1/corvane-ipc.1.gz man/man1/sealkeygen.1.gz man/man1/bundleseal.1.gz \
    icons/hicolor/scalable/apps/app.corvane.desktop.svg icons/hicolor/scalable/apps/app.corvane.desktop-tray.svg; do
  [[ -s "$share/$file" ]] || fail "not installed: share/$file"
done
for page in "$share"/man/man1/*.1.gz; do
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1) || fail "$page: $warnings"
  [[ -z "$warnings" ]] || fail "$page: $warnings"
done
# Each picture sits in the folder of its true size, the theme's sizes all there.
for size in 16 22 24 32 48 64 128 256 512; do
  icon=$share/icons/hicolor/${size}x${size}/apps/app.corvane.desktop.png
  [[ -s "$icon" ]] || fail "no ${size}x${size} icon"
  read -r width height < <(od -An -tu1 -j16 -N8 "$icon" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [[ "$width" == "$size" && "$height" == "$size" ]] || fail "$icon is ${width}x${height}"
done
[[ -z $(find "$share/icons" -name '*.png' | grep -vE '/([0-9]+)x\1/apps/') ]] || fail "an icon outside its size's folder"

entry=$share/applications/app.corvane.desktop.desktop
grep -qx "Exec=corvane" "$entry" || { cat "$entry" >&2; fail "the entry does not name the installed corvane"; }
desktop-file-validate "$entry"
appstreamcli validate --pedantic --no-net "$share/metainfo/app.corvane.desktop.metainfo.xml" >/dev/null

mv "$work/prefix" "$work/moved"
"$here/installed_save_point.sh" "$work/moved"
echo "installed tree: validated, and a save point made through its own engine"

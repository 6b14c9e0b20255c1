#!/usr/bin/env bash
# Encrypted snapshots beside restic on generated data (fixed seed). Not a test.
#
#   (A) a 2 GiB design project of 150 large and 3,000 small files: the local
#       archive backup and its restore, against `restic backup` and `restic restore`;
#   (B) 200,000 files of 0-4 KiB: the archive backup's time and peak memory;
#   (D) the snapshot folder form after 1% of A's files were touched, against
#       restic's incremental backup of the same change.
#
# Ratios are ours / restic (below 1.0: ours is faster or smaller).
#
#   bench/encrypted_backup/run.sh [BUILD_DIR]
#
# BENCH_SCALE (default 1) scales A's bytes and B's file count, for a quick run;
# BENCH_WORKDIR (default: a new folder under /tmp) holds the data, removed at
# the end unless BENCH_KEEP=1.
set -euo pipefail

build_dir=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
bench=$build_dir/bin/encrypted_backup_bench
scale=${BENCH_SCALE:-1}
[[ -x $bench ]] || { echo "not built: $bench" >&2; exit 1; }
command -v restic >/dev/null || { echo "restic is not installed" >&2; exit 1; }

work=${BENCH_WORKDIR:-$(mktemp -d /tmp/corvane-bench-XXXXXX)}
mkdir -p "$work"
[[ ${BENCH_KEEP:-0} == 1 ]] || trap 'rm -rf "$work"' EXIT

export RESTIC_PASSWORD=bench
restic_flags=(--cache-dir "$work/restic-cache" --quiet)

# Runs a command, prints "seconds peak-KiB" of it on fd 3.
timed() {
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || {
    cat "$work/out.txt" >&2
    exit 1
  }
  cat "$work/time.txt"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

row() {  # label ours-"s KiB" restic-"s KiB"
  read -r ours_s ours_kib <<<"$2"
  read -r restic_s restic_kib <<<"$3"
  printf "%-26s %8.2f s %7.0f MiB   %8.2f s %7.0f MiB   %6s %6s\n" "$1" "$ours_s" "$((ours_kib / 1024))" \
    "$restic_s" "$((restic_kib / 1024))" "$(ratio "$ours_s" "$restic_s")" "$(ratio "$ours_kib" "$restic_kib")"
}

same_tree() {  # original restored
  local a b
  a=$("$bench" digest "$1")
  b=$("$bench" digest "$2")
  [[ $a == "$b" ]] || { echo "restore differs: $1 vs $2 ($a / $b)" >&2; exit 1; }
}

echo "scale $scale, data in $work"
"$bench" design "$work/A" "$scale"
b_files=$(awk -v s="$scale" 'BEGIN { printf "%d", 200000 * s }')
"$bench" many "$work/B" "$b_files"
echo "A: $(du -sh "$work/A" | cut -f1) in $(find "$work/A" -type f | wc -l) files, B: $(find "$work/B" -type f | wc -l) files"
sync

restic "${restic_flags[@]}" init --repo "$work/restic-A" >/dev/null
restic "${restic_flags[@]}" init --repo "$work/restic-B" >/dev/null

a_backup=$(timed "$bench" archive "$work/A" "$work/A.corvane")
a_restic_backup=$(cd "$work/A" && timed restic "${restic_flags[@]}" -r "$work/restic-A" backup .)
sync
a_restore=$(timed "$bench" restore "$work/A.corvane" "$work/A-restored")
a_restic_restore=$(timed restic "${restic_flags[@]}" -r "$work/restic-A" restore latest --target "$work/A-restic")
same_tree "$work/A" "$work/A-restored"
same_tree "$work/A" "$work/A-restic"
rm -rf "$work/A-restored" "$work/A-restic"

b_backup=$(timed "$bench" archive "$work/B" "$work/B.corvane")
b_restic_backup=$(cd "$work/B" && timed restic "${restic_flags[@]}" -r "$work/restic-B" backup .)

# D: the folder form of A as the cloud backup makes it, once in full, then
# after the change with the previous run's manifest, stamps and chunks.
"$bench" folder "$work/A" "$work/folder-1" "$work/stamps.txt" >/dev/null
"$bench" touch "$work/A" 1
sync
d_folder=$(timed "$bench" folder "$work/A" "$work/folder-2" "$work/stamps.txt" "$work/folder-1")
d_restic=$(cd "$work/A" && timed restic "${restic_flags[@]}" -r "$work/restic-A" backup .)

echo
printf "%-26s %21s   %21s   %13s\n" "" "ours (time, peak)" "restic (time, peak)" "ratio t / mem"
row "A backup" "$a_backup" "$a_restic_backup"
row "A restore" "$a_restore" "$a_restic_restore"
row "B backup ($b_files files)" "$b_backup" "$b_restic_backup"
row "D folder form after 1%" "$d_folder" "$d_restic"
echo
echo "goals: A backup and restore ratio <= 1; D ratio < 1; B peak under 100 MB"

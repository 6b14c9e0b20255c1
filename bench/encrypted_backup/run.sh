#!/usr/bin/env bash
# Encrypted snapshots beside restic on generated data (fixed seed). Not a test.
#
#   (A) a 2 GiB design project of 150 large and 3,000 small files: the local
#       archive backup and its restore, against `restic backup` and `restic restore`;
#   (B) 200,000 files of 0-4 KiB: the archive backup's time and peak memory;
#   (D) the snapshot folder form after 1% of A's files were touched, against
#       restic's incremental backup of the same change.
#
# restic reads exactly what the archive holds (the project with its `.zarn`);
# its figure with `--exclude .zarn` is printed beside, as a reference only.
# Each step runs BENCH_ROUNDS times (default 3), the two tools alternating
# which goes first; the rows are medians of the time and of the peak memory
# (maximum resident set size of the whole process tree). Ratios are
# ours / restic (below 1.0: ours is faster or smaller).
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
rounds=${BENCH_ROUNDS:-3}
[[ -x $bench ]] || { echo "not built: $bench" >&2; exit 1; }
command -v restic >/dev/null || { echo "restic is not installed" >&2; exit 1; }

work=${BENCH_WORKDIR:-$(mktemp -d /tmp/corvane-bench-XXXXXX)}
mkdir -p "$work"
[[ ${BENCH_KEEP:-0} == 1 ]] || trap 'rm -rf "$work"' EXIT

export RESTIC_PASSWORD=bench
restic_flags=(--cache-dir "$work/restic-cache" --quiet)

# Runs a command, appends "seconds peak-KiB" of it to the file named first.
timed() {
  local into=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || {
    cat "$work/out.txt" >&2
    exit 1
  }
  cat "$work/time.txt" >>"$work/$into"
}

# "median-seconds median-KiB" of a file of timed lines.
median() {
  local seconds kib
  seconds=$(cut -d' ' -f1 "$work/$1" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  kib=$(cut -d' ' -f2 "$work/$1" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "$seconds $kib"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

row() {  # label ours-file restic-file
  read -r ours_s ours_kib <<<"$(median "$2")"
  read -r restic_s restic_kib <<<"$(median "$3")"
  printf "%-30s %8.2f s %7.0f MiB   %8.2f s %7.0f MiB   %6s %6s\n" "$1" "$ours_s" "$((ours_kib / 1024))" \
    "$restic_s" "$((restic_kib / 1024))" "$(ratio "$ours_s" "$restic_s")" "$(ratio "$ours_kib" "$restic_kib")"
}

same_tree() {  # original restored
  local a b
  a=$("$bench" digest "$1")
  b=$("$bench" digest "$2")
  [[ $a == "$b" ]] || { echo "restore differs: $1 vs $2 ($a / $b)" >&2; exit 1; }
}

fresh_repo() {
  rm -rf "$1"
  restic "${restic_flags[@]}" init --repo "$1" >/dev/null
}

# Runs "ours" and "theirs" (two function names) in the order the round asks.
alternate() {
  if (($1 % 2 == 0)); then "$2"; "$3"; else "$3"; "$2"; fi
}

echo "scale $scale, $rounds rounds, data in $work"
"$bench" design "$work/A" "$scale"
b_files=$(awk -v s="$scale" 'BEGIN { printf "%d", 200000 * s }')
"$bench" many "$work/B" "$b_files"
echo "A: $(du -sh "$work/A" | cut -f1) in $(find "$work/A" -type f | wc -l) files, B: $(find "$work/B" -type f | wc -l) files"
sync

# restic's full backup of a folder into a fresh repository: label folder repository [flags...]
restic_full() {
  local label=$1 folder=$2 repository=$3
  shift 3
  fresh_repo "$repository"
  (cd "$folder" && timed "$label" restic "${restic_flags[@]}" -r "$repository" backup "$@" .)
}
restic_restore() {  # label repository target
  rm -rf "$3"
  timed "$1" restic "${restic_flags[@]}" -r "$2" restore latest --target "$3"
}

a_ours() { rm -f "$work/A.corvane"; timed a-ours "$bench" archive "$work/A" "$work/A.corvane"; }
a_restic() { restic_full a-restic "$work/A" "$work/restic-A"; }
a_restic_lean() { restic_full a-restic-lean "$work/A" "$work/restic-A-lean" --exclude .zarn; }
r_ours() { rm -rf "$work/A-restored"; timed r-ours "$bench" restore "$work/A.corvane" "$work/A-restored"; }
r_restic() { restic_restore r-restic "$work/restic-A" "$work/A-restic"; }
r_restic_lean() { restic_restore r-restic-lean "$work/restic-A-lean" "$work/A-restic-lean"; }
b_ours() { rm -f "$work/B.corvane"; timed b-ours "$bench" archive "$work/B" "$work/B.corvane"; }
b_restic() { restic_full b-restic "$work/B" "$work/restic-B"; }
b_restic_lean() { restic_full b-restic-lean "$work/B" "$work/restic-B-lean" --exclude .zarn; }

for ((round = 0; round < rounds; ++round)); do
  alternate "$round" a_ours a_restic
  a_restic_lean
  sync
  alternate "$round" r_ours r_restic
  r_restic_lean
  alternate "$round" b_ours b_restic
  b_restic_lean
done
same_tree "$work/A" "$work/A-restored"
same_tree "$work/A" "$work/A-restic"
rm -rf "$work/A-restored" "$work/A-restic" "$work/A-restic-lean" "$work/restic-B" "$work/restic-B-lean"

# D: the folder form of A as the cloud backup makes it, once in full, then
# after each round's change with the previous run's manifest, stamps and
# chunks; restic backs up the same change into its repository of A.
"$bench" folder "$work/A" "$work/folder-0" "$work/stamps.txt" >/dev/null
for ((round = 0; round < rounds; ++round)); do
  "$bench" touch "$work/A" 1 "$round" >/dev/null
  sync
  d_ours() {
    timed d-ours "$bench" folder "$work/A" "$work/folder-$((round + 1))" "$work/stamps.txt" "$work/folder-$round"
  }
  d_restic() { (cd "$work/A" && timed d-restic restic "${restic_flags[@]}" -r "$work/restic-A" backup .); }
  alternate "$round" d_ours d_restic
  rm -rf "$work/folder-$round"
done

echo
printf "%-30s %21s   %21s   %13s\n" "median of $rounds" "ours (time, peak)" "restic (time, peak)" "ratio t / mem"
row "A backup" a-ours a-restic
row "A backup, restic w/o .zarn" a-ours a-restic-lean
row "A restore" r-ours r-restic
row "A restore, restic w/o .zarn" r-ours r-restic-lean
row "B backup ($b_files files)" b-ours b-restic
row "B backup, restic w/o .zarn" b-ours b-restic-lean
row "D folder form after 1%" d-ours d-restic
echo
echo "goals: A backup <= 0.7, A restore <= 0.7 with peak under 150 MB; A and B backup peak under 100 MB"

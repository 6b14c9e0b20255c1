#!/usr/bin/env bash
# Encrypted snapshots beside restic and borg on generated data (fixed seed). Not a test.
#
#   (A) a 2 GiB design project of 150 large and 3,000 small files: the local
#       archive backup and its restore, against `restic backup` and `restic restore`,
#       and `borg create` (repokey, lz4) and `borg extract`;
#   (S) a small design project (40 images of 2-12 MiB, 2,000 small XML
#       files): backup and restore, where start-up and per-file costs show;
#   (C) the scale curve: 20,000, 200,000 and 1,000,000 files of 0-4 KiB,
#       backup and restore (B is its 200,000 point);
#   (D) the snapshot folder form after 1% of A's files were touched, against
#       restic's incremental backup of the same change.
#
# restic reads exactly what the archive holds (the project with its `.zarn`);
# its figure with `--exclude .zarn` is printed beside, as a reference only.
# Each step runs BENCH_ROUNDS times (default 3), the tools taking turns at
# going first; the rows are medians of the time and of the peak memory
# (summed resident sets of the whole process tree, `tree_timed.py`). Ratios
# are ours / restic and ours / borg (below 1.0: ours is faster or smaller).
# borg is left out, with a note, where it is not installed.
#
#   bench/encrypted_backup/run.sh [BUILD_DIR]
#
# BENCH_SCALE (default 1) scales A's bytes and the curve's file counts, for a
# quick run; BENCH_CURVE (default "20000 200000 1000000") lists the curve's
# counts, BENCH_ROUNDS_LARGE (default 1) the rounds of counts from 1,000,000;
# BENCH_PARTS (default "A S C D") picks the parts to run. The same steps
# through the app's commands (the runner's own peak and its engine runs
# included) are bench/encrypted_backup/app_bench.py. BENCH_WORKDIR (default: a new folder under /tmp) holds the data, removed at
# the end unless BENCH_KEEP=1.
set -euo pipefail

build_dir=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
bench=$build_dir/bin/encrypted_backup_bench
scale=${BENCH_SCALE:-1}
rounds=${BENCH_ROUNDS:-3}
curve=${BENCH_CURVE:-20000 200000 1000000}
rounds_large=${BENCH_ROUNDS_LARGE:-1}
parts=" ${BENCH_PARTS:-A S C D} "
part() { [[ $parts == *" $1 "* ]]; }
[[ -x $bench ]] || { echo "not built: $bench" >&2; exit 1; }
command -v restic >/dev/null || { echo "restic is not installed" >&2; exit 1; }
has_borg=0
command -v borg >/dev/null && has_borg=1 || echo "borg is not installed: its columns stay empty" >&2

work=${BENCH_WORKDIR:-$(mktemp -d /tmp/corvane-bench-XXXXXX)}
mkdir -p "$work"
[[ ${BENCH_KEEP:-0} == 1 ]] || trap 'rm -rf "$work"' EXIT

export RESTIC_PASSWORD=bench BORG_PASSPHRASE=bench BORG_BASE_DIR=$work/borg-home
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
tree_timed=$(cd "$(dirname "$0")" && pwd)/tree_timed.py
restic_flags=(--cache-dir "$work/restic-cache" --quiet)

# Runs a command, appends "seconds peak-KiB" of it to the file named first.
timed() {
  local into=$1
  shift
  "$tree_timed" "$work/$into" "$@" >"$work/out.txt" 2>&1 || {
    cat "$work/out.txt" >&2
    exit 1
  }
}

# "median-seconds median-KiB" of a file of timed lines.
median() {
  local seconds kib
  seconds=$(cut -d' ' -f1 "$work/$1" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  kib=$(cut -d' ' -f2 "$work/$1" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "$seconds $kib"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

row() {  # label ours-file restic-file [borg-file]
  read -r ours_s ours_kib <<<"$(median "$2")"
  read -r restic_s restic_kib <<<"$(median "$3")"
  local borg_s=0 borg_kib=0
  [[ -n ${4:-} && -s $work/${4:-} ]] && read -r borg_s borg_kib <<<"$(median "$4")"
  printf "%-30s %8.2f s %6.0f MiB  %8.2f s %6.0f MiB  %8.2f s %6.0f MiB  %5s %5s  %5s %5s\n" "$1" "$ours_s" \
    "$((ours_kib / 1024))" "$restic_s" "$((restic_kib / 1024))" "$borg_s" "$((borg_kib / 1024))" \
    "$(ratio "$ours_s" "$restic_s")" "$(ratio "$ours_kib" "$restic_kib")" \
    "$(ratio "$ours_s" "$borg_s")" "$(ratio "$ours_kib" "$borg_kib")"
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

# Runs the given steps (function names), each round starting one further on.
take_turns() {
  local round=$1
  shift
  local steps=("$@") i
  for ((i = 0; i < ${#steps[@]}; ++i)); do "${steps[(round + i) % ${#steps[@]}]}"; done
}

echo "scale $scale, $rounds rounds, data in $work, parts:$parts"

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
ours_archive() {  # label folder archive
  rm -f "$3"
  timed "$1" "$bench" archive "$2" "$3"
}
ours_restore() {  # label archive target
  rm -rf "$3"
  timed "$1" "$bench" restore "$2" "$3"
}
# borg's full backup of a folder into a fresh repository: label folder repository
borg_full() {
  rm -rf "$3"
  borg init --encryption=repokey "$3" >/dev/null 2>&1
  (cd "$2" && timed "$1" borg create --compression lz4 "$3::full" .)
}
borg_restore() {  # label repository target
  rm -rf "$3"
  mkdir -p "$3"
  (cd "$3" && timed "$1" borg extract "$2::full")
}

# One data set's backup and restore, both tools alternated, then checked:
# name folder rounds [restic backup flags...]
backup_and_restore() {
  local name=$1 folder=$2 count=$3
  shift 3
  local restic_extra=("$@")
  b_ours() { ours_archive "$name-b-ours" "$folder" "$work/$name.corvane"; }
  b_restic() { restic_full "$name-b-restic" "$folder" "$work/restic-$name" "${restic_extra[@]}"; }
  b_borg() { borg_full "$name-b-borg" "$folder" "$work/borg-$name"; }
  # Each restored tree is checked and let go at once: at 1,000,000 files two
  # of them beside the data would take some 8 GB more of the disk.
  r_ours() {
    ours_restore "$name-r-ours" "$work/$name.corvane" "$work/$name-restored"
    same_tree "$folder" "$work/$name-restored"
    rm -rf "$work/$name-restored"
  }
  r_restic() {
    restic_restore "$name-r-restic" "$work/restic-$name" "$work/$name-restic"
    same_tree "$folder" "$work/$name-restic"
    rm -rf "$work/$name-restic"
  }
  r_borg() {
    borg_restore "$name-r-borg" "$work/borg-$name" "$work/$name-borg"
    same_tree "$folder" "$work/$name-borg"
    rm -rf "$work/$name-borg"
  }
  local backups=(b_ours b_restic) restores=(r_ours r_restic)
  ((has_borg)) && backups+=(b_borg) restores+=(r_borg)
  for ((round = 0; round < count; ++round)); do
    take_turns "$round" "${backups[@]}"
    sync
    take_turns "$round" "${restores[@]}"
  done
  rm -rf "$work/borg-$name"
  print_row "$name"
}

# A data set's rows as soon as it is done (a long run may be cut short), and
# again in the table at the end.
print_row() {
  row "$1 backup" "$1-b-ours" "$1-b-restic" "$1-b-borg"
  row "$1 restore" "$1-r-ours" "$1-r-restic" "$1-r-borg"
}
rows=()
add_rows() {  # label name
  rows+=("$1 backup|$2-b-ours|$2-b-restic|$2-b-borg" "$1 restore|$2-r-ours|$2-r-restic|$2-r-borg")
}

if part A; then
  "$bench" design "$work/A" "$scale"
  echo "A: $(du -sh "$work/A" | cut -f1) in $(find "$work/A" -type f | wc -l) files"
  sync
  backup_and_restore A "$work/A" "$rounds"
  add_rows "A" A
  # restic reading the project without its engine folder, as a reference.
  a_lean() { restic_full A-b-restic-lean "$work/A" "$work/restic-A-lean" --exclude .zarn; }
  for ((round = 0; round < rounds; ++round)); do a_lean; done
  rows+=("A backup, restic w/o .zarn|A-b-ours|A-b-restic-lean")
  rm -rf "$work/restic-A-lean"
fi

if part S; then
  "$bench" small "$work/S"
  echo "S: $(du -sh "$work/S" | cut -f1) in $(find "$work/S" -type f | wc -l) files"
  sync
  backup_and_restore S "$work/S" "$rounds"
  add_rows "S small design" S
  rm -rf "$work/S" "$work/S.corvane" "$work/restic-S"
fi

if part C; then
  for count in $curve; do
    files=$(awk -v s="$scale" -v c="$count" 'BEGIN { printf "%d", c * s }')
    n=$rounds
    ((count >= 1000000)) && n=$rounds_large
    "$bench" many "$work/C$files" "$files"
    sync
    backup_and_restore "C$files" "$work/C$files" "$n"
    add_rows "$files files ($n rounds)" "C$files"
    rm -rf "$work/C$files" "$work/C$files.corvane" "$work/restic-C$files"
  done
fi

# D: the folder form of A as the cloud backup makes it, once in full, then
# after each round's change with the previous run's manifest, stamps and
# chunks; restic backs up the same change into its repository of A.
if part D && part A; then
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
  rows+=("D folder form after 1%|d-ours|d-restic")
fi

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
printf "%-30s %19s  %19s  %19s  %11s  %11s\n" "median" "ours (time, peak)" "restic (time, peak)" \
  "borg (time, peak)" "/restic t m" "/borg t m"
for entry in "${rows[@]}"; do
  IFS='|' read -r label ours theirs borg <<<"$entry"
  row "$label" "$ours" "$theirs" "$borg"
done
echo
echo "goals: A backup <= 0.7, A restore <= 0.7 with peak under 150 MB; backup peak under 100 MB at every size;"
echo "       S restore under 1.0; every set's backup and restore <= 0.9 of restic's and of borg's"

#!/bin/sh
# Runs each chosen test of the suite (one gtest filter an argument) with
# CORVANE_TEST_FULL_FS naming a small file system of its own, a tmpfs in a
# mount namespace of its own, so that a backup target's data meets a file
# system that is really full. Skipped (77) where no such namespace can be
# made.
set -u
binary=$1
shift
if ! command -v unshare >/dev/null 2>&1 || ! unshare -Urm true 2>/dev/null; then
  echo "no user and mount namespace can be made here"
  exit 77
fi
status=0
for filter in "$@"; do
  mount_point=$(mktemp -d)
  unshare -Urm sh -c '
    mount -t tmpfs -o size=8m,nr_inodes=2048,mode=0755 corvane-full "$1" || exit 1
    CORVANE_TEST_FULL_FS="$1" "$2" --gtest_filter="$3"
  ' sh "$mount_point" "$binary" "$filter" || status=1
  rmdir "$mount_point"
done
exit $status

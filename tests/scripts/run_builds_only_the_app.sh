#!/usr/bin/env bash
# What ./scripts/run builds, asked of ninja for a build from nothing: the app
# and the engine are linked, and no test suite, test library or test-only
# program is compiled or linked on the way.
set -euo pipefail
source_dir=$1 build_dir=$2
eval "$(grep '^app_targets=' "$source_dir/scripts/run")"
commands=$(ninja -C "$build_dir" -t commands "${app_targets[@]}")
for program in bin/corvane bin/zarn; do
  grep -qE -- "-o $program( |$)" <<<"$commands" || { echo "no link of $program among the run's build steps" >&2; exit 1; }
done
if grep -nE -- 'gtest|gmock|/tests/|-test( |$)|_tests( |$)' <<<"$commands" | head -5 | cut -c1-200 | grep .; then
  echo "./scripts/run builds test code (above)" >&2
  exit 1
fi
echo "run builds ${#app_targets[@]} targets, no test code"

#!/usr/bin/env bash
# Remakes the seed corpora under tests/fuzz/corpus/ from what the project
# produces: the records and sealed formats through the project's own writers
# (seed_writer), plugin.toml and modules from the test plugins, engine output
# from the built zarn on a scratch project, a plugin ZIP signed with a fresh
# key pair (its public half goes to corpus/plugin_zip.pub, the private half is
# thrown away). Needs a normal build: tests/fuzz/make_seeds.sh [build folder]
# The seeds of url, http_reply, plugin_reply, message_line and oauth_request
# are kept by hand: the destination cases of the network policy tests, reply
# headers as the tests' loopback server sends them, plugin replies in the
# forms the reference backup target writes them, command lines as the page
# sends them, and request lines as a browser sends them.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
corpus=$PWD/tests/fuzz/corpus
cmake --build "$build" --target seed_writer zarn bundleseal
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$build/bin/seed_writer" "$corpus"

mkdir -p "$corpus/plugin_toml" "$corpus/wasm" "$corpus/plugin_zip" "$corpus/engine_output"
cp tests/plugins/manifests/*.toml "$corpus/plugin_toml/"
cp plugins/folder-target/folder-target.toml "$corpus/plugin_toml/"
for wat in tests/plugins/wat/*.wat; do
  wat2wasm "$wat" -o "$corpus/wasm/$(basename "$wat" .wat).wasm" 2>/dev/null || true
done

# Archives that GNU tar writes, as the look into existing archives meets them.
mkdir -p "$scratch/tree/project/notes"
echo "hi" >"$scratch/tree/project/readme.md"
echo "x" >"$scratch/tree/project/notes/$(printf 'long-name-%.0s' {1..12}).txt"
tar --format=gnu -C "$scratch/tree" -cf "$corpus/tar/gnu-long-name.tar" project
tar --format=pax -C "$scratch/tree" -cf "$corpus/tar/pax-long-name.tar" project

# A signed plugin: the echo test plugin's manifest over a small module.
openssl genpkey -algorithm ed25519 -outform DER -out "$scratch/key.der"
openssl pkey -inform DER -in "$scratch/key.der" -pubout -outform DER | tail -c 32 | base64 >"$corpus/plugin_zip.pub"
mkdir "$scratch/plugin"
cp tests/plugins/manifests/echo-ro.toml "$scratch/plugin/plugin.toml"
cp "$corpus/wasm/no_alloc.wasm" "$scratch/plugin/main.wasm"
CORVANE_BUNDLESEALING_KEY=$(tail -c 32 "$scratch/key.der" | base64) \
  "$build/bin/bundleseal" "$scratch/plugin" "$corpus/plugin_zip/signed.zip" >/dev/null
# The signed ZIP with a second directory that lists an unsigned plugin.toml,
# as other ZIP tools would read it.
python3 tests/fuzz/second_directory.py "$corpus/plugin_zip/signed.zip" "$corpus/plugin_zip/second-directory-in-comment.zip" comment
python3 tests/fuzz/second_directory.py "$corpus/plugin_zip/signed.zip" "$corpus/plugin_zip/second-directory-behind-zip64.zip" zip64
# The same files without a signature.
(cd "$scratch/plugin" && rm -f signature.sig && zip -q -X "$corpus/plugin_zip/unsigned.zip" plugin.toml main.wasm)
# Descriptions of ZIPs the target builds and signs itself (plugin_zip_fuzz.cpp
# tells the form): a flags byte, then each file as a 16-bit length and bytes.
section() {
  local size
  size=$(stat -c %s "$1")
  printf "\\x$(printf %02x $((size & 255)))\\x$(printf %02x $((size >> 8)))"
  cat "$1"
}
described() {  # the flags byte, then plugin.toml and main.wasm
  printf "\\x$1"
  section "$scratch/plugin/plugin.toml"
  section "$scratch/plugin/main.wasm"
}
{ described 01; printf '\x00'; } >"$corpus/plugin_zip/built-signed"
{ described 03; printf '\x00'; } >"$corpus/plugin_zip/built-signed-deflated"
{ described 05; printf '\x00\x00'; } >"$corpus/plugin_zip/built-signed-flipped"
printf '../evil.txt' >"$scratch/name"
printf 'extra' >"$scratch/extra"
{ described 01; printf '\x01'; section "$scratch/name"; section "$scratch/extra"; } >"$corpus/plugin_zip/built-with-extra-entry"

# The engine's answers about a project with two savepoints and changes since
# (its own files are the seeds of make_zarn_seeds.sh).
zarn=$build/bin/zarn
project=$scratch/project
out=$corpus/engine_output
source tests/fuzz/zarn_seed_project.sh
mkdir -p "$project"
(
  cd "$project"
  zarn_two_savepoints
  echo "new" >"c d.txt"
  # Names the line format has to quote.
  echo "odd" >$'tab\tname.txt'
  echo "odd" >"trail space "
  echo "third" >>notes/a.txt
  "$zarn" status >"$out/status.txt"
  "$zarn" status --scan --reset >"$out/status-scan.txt"
  "$zarn" history --branch main 5 >"$out/history.txt"
  head=$(sed -n 's/^Signature: //p' "$out/history.txt" | head -1)
  "$zarn" revision info "$head" --delta >"$out/revision-delta.txt"
  printf 'notes/a.txt\nb.txt\n' >"$scratch/targets"
  "$zarn" file info --revision "$head" --targets "$scratch/targets" >"$out/file-info.txt"
  # What failed runs print on standard error.
  errors=$corpus/engine_stderr
  mkdir -p "$errors"
  "$zarn" commit "Nothing new" 2>"$errors/nothing-staged.txt" >/dev/null || true
  "$zarn" revision info deadbeef 2>"$errors/unknown-revision.txt" >/dev/null || true
  "$zarn" file write --revision "$head" "trail space " 2>"$errors/usage.txt" >/dev/null || true
  (cd "$scratch" && "$zarn" status 2>"$errors/no-repository.txt" >/dev/null) || true
)
tests/fuzz/make_zarn_seeds.sh "$build"
echo "seeds written under $corpus"

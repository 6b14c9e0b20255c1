# Sourced by the seed scripts: zarn_two_savepoints makes, in the current
# folder, a project with two save points through the built zarn ($zarn): a
# first of notes/a.txt and b.txt, a second that edits the one and removes the
# other.
zarn_two_savepoints() {
  mkdir -p notes
  echo "first" >notes/a.txt
  echo "keep" >b.txt
  "$zarn" repository create main >/dev/null
  "$zarn" stage --scan notes/a.txt >/dev/null
  "$zarn" stage --scan b.txt >/dev/null
  "$zarn" commit "First savepoint" >/dev/null
  echo "second" >>notes/a.txt
  rm b.txt
  "$zarn" stage --scan notes/a.txt >/dev/null
  "$zarn" stage --scan b.txt >/dev/null
  "$zarn" commit "Second: edits and a removal" >/dev/null
}

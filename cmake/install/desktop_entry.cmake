# Run by `cmake --install`: the desktop entry with Exec naming the program
# where this install puts it.
file(READ "${corvane_entry_source}" entry)
string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=${CMAKE_INSTALL_PREFIX}/${corvane_bindir}/corvane" entry "${entry}")
file(WRITE "${corvane_entry_output}" "${entry}")

# The failure codes' one list (src/core/error_codes.list) made into a header
# of X-macro rows, X(constant_name, "codeName"), read while configuring: an
# edit of the list configures again, and the header is rewritten only when a
# row changed, so an unchanged list rebuilds nothing.
#
# Provides:
#   corvane_error_codes(<list> <header>)
include_guard(GLOBAL)

function(corvane_error_codes list header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} lines)
  set(rows "")
  set(seen "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT line MATCHES "^([a-z][a-zA-Z]*)( (info|warning|error))?$")
      message(FATAL_ERROR "${list}: not a code line: '${line}'")
    endif()
    set(code ${CMAKE_MATCH_1})
    if(code IN_LIST seen)
      message(FATAL_ERROR "${list}: ${code} is listed twice")
    endif()
    list(APPEND seen ${code})
    string(REGEX REPLACE "([A-Z])" "_\\1" name ${code})
    string(TOLOWER ${name} name)
    string(APPEND rows "  X(${name}, \"${code}\") \\\n")
  endforeach()
  set(text "// Generated from ${list} by cmake/error_codes.cmake; edit the list.\n")
  string(APPEND text "#pragma once\n#define CORVANE_ERROR_CODES(X) \\\n${rows}\n")
  file(CONFIGURE OUTPUT ${header} CONTENT "${text}" @ONLY)
endfunction()

# Libraries of the support contact and the address of the maker's service.
#
# Include after add_subdirectory(src): it adds to the corvane_core target.
# Safe to include more than once.
#
# Provides:
#   CORVANE_SUPPORT_BASE_URL   cache setting, the HTTPS origin of the maker's
#                              API service without a trailing slash; empty (the
#                              default) makes sending answer "notConfigured::…"
#
# The unit tests serve HTTPS on loopback themselves (Debian's cpp-httplib is
# a compiled library built with TLS), so corvane_tests gets it once that
# target exists: it is defined after this file is read.

include_guard(GLOBAL)

set(CORVANE_SUPPORT_BASE_URL "" CACHE STRING "HTTPS origin of the support service (no trailing slash)")
if(CORVANE_SUPPORT_BASE_URL MATCHES "/$")
  message(FATAL_ERROR "CORVANE_SUPPORT_BASE_URL must not end with a slash")
endif()
if(NOT CORVANE_SUPPORT_BASE_URL STREQUAL "" AND NOT CORVANE_SUPPORT_BASE_URL MATCHES "^https://")
  message(FATAL_ERROR "CORVANE_SUPPORT_BASE_URL must be an https:// address")
endif()

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(corvane_core PUBLIC PkgConfig::CURL)

# Only the file that reads it is rebuilt when the address changes.
get_filename_component(_corvane_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set_source_files_properties("${_corvane_root}/src/core/support_endpoint.cpp"
  TARGET_DIRECTORY corvane_core
  PROPERTIES COMPILE_DEFINITIONS "CORVANE_SUPPORT_BASE_URL=\"${CORVANE_SUPPORT_BASE_URL}\"")

if(CORVANE_BUILD_TESTS)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  function(_corvane_link_test_tls)
    if(TARGET corvane_tests)
      target_link_libraries(corvane_tests PRIVATE PkgConfig::CPP_HTTPLIB)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _corvane_link_test_tls)
endif()

# Libraries of the desktop shell, found through pkg-config.
#
# Provides:
#   corvane::brotli_decoder   the decoder of the embedded page (headless code)
#   corvane::desktop_libs     GTK 3, WebKitGTK 4.1, Ayatana AppIndicator (GUI only)
#   corvane_embed_page(<target> <dist_dir>)
#                             a static library of the page build's files,
#                             compressed, with the policy's script hashes
#   CORVANE_BUILD_EDITION, CORVANE_BUILD_COMMIT
#
# Only `corvane` and the GUI test program link the desktop libraries, so the
# headless runner and the unit tests need no display. Safe to include more
# than once.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)

pkg_check_modules(CORVANE_BROTLI_DEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(CORVANE_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(CORVANE_DESKTOP REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1>=2.40 ayatana-appindicator3-0.1)

add_library(corvane::brotli_decoder INTERFACE IMPORTED)
target_link_libraries(corvane::brotli_decoder INTERFACE PkgConfig::CORVANE_BROTLI_DEC)

add_library(corvane::desktop_libs INTERFACE IMPORTED)
target_link_libraries(corvane::desktop_libs INTERFACE PkgConfig::CORVANE_DESKTOP)
# The indicator's header still declares the deprecated GtkStatusIcon.
target_compile_options(corvane::desktop_libs INTERFACE -Wno-deprecated-declarations)

set(CORVANE_EDITION "release" CACHE STRING "edition word that get_edition reports")
set(CORVANE_BUILD_EDITION "${CORVANE_EDITION}")
execute_process(
  COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
  OUTPUT_VARIABLE CORVANE_BUILD_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE _corvane_git_result)
if(NOT _corvane_git_result EQUAL 0 OR NOT CORVANE_BUILD_COMMIT MATCHES "^[0-9a-f]+$")
  set(CORVANE_BUILD_COMMIT "0000000")
endif()
unset(_corvane_git_result)

if(NOT TARGET corvane_embed_assets)
  add_executable(corvane_embed_assets ${CMAKE_CURRENT_LIST_DIR}/../tools/embed_assets/embed_assets.cpp)
  target_compile_features(corvane_embed_assets PRIVATE cxx_std_23)
  target_link_libraries(corvane_embed_assets PRIVATE PkgConfig::CORVANE_BROTLI_ENC OpenSSL::Crypto fmt::fmt)
endif()

# The page's files become one generated source. Without the page build the
# program would open an empty window, so configuring stops instead; the glob
# makes a build notice a page build that has gone since.
function(corvane_embed_page target dist_dir)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.cpp)
  if(NOT EXISTS ${dist_dir}/index.html)
    message(FATAL_ERROR "No page build at ${dist_dir}: the windows would stay empty. "
      "Build the page first (in web/: `npm ci --no-audit --no-fund && npm run build`; "
      "scripts/setup does this), then configure again.")
  endif()
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${dist_dir}/*)
  message(STATUS "Embedding the page from ${dist_dir}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND corvane_embed_assets ${dist_dir} ${out}
    DEPENDS corvane_embed_assets ${page_files}
    COMMENT "Embedding the page for ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  # The core headers it includes read the generated list of failure codes.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated/core)
  target_link_libraries(${target} PRIVATE fmt::fmt)
endfunction()

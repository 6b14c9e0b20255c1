# Plugin signing keys of the build.
#
# The application trusts exactly one plugin-signing public key, set here as a
# build setting. Its default was made once with sealkeygen; the private half
# is kept by the publisher and never enters the repository. Test executables
# embed a different key instead: a pair that the build makes in the build
# folder with the built sealkeygen, so test plugins can be signed without any
# committed private key, and a shipped `corvane` refuses every test-signed ZIP.
#
# Provides:
#   CORVANE_PLUGIN_PUBLIC_KEY          cache setting, the release public key
#   test_signing_key                   target making the test key pair
#   corvane_embed_plugin_key(<target> RELEASE|TEST)
#   corvane_sign_test_plugin(<name> <plugin_dir> <out_zip> [DEPENDS ...])
#   CORVANE_TEST_SIGNING_KEY_FILE, CORVANE_TEST_PLUGIN_KEY_HEADER,
#   CORVANE_SIGN_PLUGIN_SCRIPT         paths, for tests that sign at run time
#
# Needs the targets sealkeygen and bundleseal (include after tools/). Safe to
# include more than once.

set(CORVANE_PLUGIN_PUBLIC_KEY "E3WM8A+/skhuoSVaRhYPR//5tBC4267z9I3s//SAK8Q="
  CACHE STRING "Ed25519 public key (44-character base64) that corvane trusts for plugins")
string(LENGTH "${CORVANE_PLUGIN_PUBLIC_KEY}" _corvane_key_length)
if(NOT _corvane_key_length EQUAL 44 OR NOT CORVANE_PLUGIN_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR
    "CORVANE_PLUGIN_PUBLIC_KEY must be the 44-character base64 public key that sealkeygen prints")
endif()
unset(_corvane_key_length)

set(CORVANE_TEST_SIGNING_KEY_FILE "${CMAKE_BINARY_DIR}/test-signing-key.env"
  CACHE INTERNAL "test plugin signing key pair of this build folder")
set(CORVANE_TEST_PLUGIN_KEY_HEADER "${CMAKE_BINARY_DIR}/generated/test_plugin_key.h"
  CACHE INTERNAL "header defining CORVANE_PLUGIN_PUBLIC_KEY_B64 as the test public key")
set(CORVANE_SIGN_PLUGIN_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/../tools/bundleseal/sign_plugin.cmake"
  CACHE INTERNAL "cmake -P script that signs a plugin folder with a key file")

if(NOT TARGET test_signing_key)
  set(_corvane_key_script "${CMAKE_CURRENT_LIST_DIR}/../tools/sealkeygen/write_test_key.cmake")
  # The pair is made once per build folder, so rebuilding sealkeygen does not
  # rebuild every test; delete the key file to get a new one.
  add_custom_command(
    OUTPUT "${CORVANE_TEST_SIGNING_KEY_FILE}" "${CORVANE_TEST_PLUGIN_KEY_HEADER}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/generated"
    COMMAND "${CMAKE_COMMAND}"
      "-DSEALKEYGEN=$<TARGET_FILE:sealkeygen>"
      "-DKEY_FILE=${CORVANE_TEST_SIGNING_KEY_FILE}"
      "-DHEADER=${CORVANE_TEST_PLUGIN_KEY_HEADER}"
      -P "${_corvane_key_script}"
    DEPENDS "${_corvane_key_script}"
    COMMENT "Making the test plugin signing key"
    VERBATIM)
  add_custom_target(test_signing_key
    DEPENDS "${CORVANE_TEST_SIGNING_KEY_FILE}" "${CORVANE_TEST_PLUGIN_KEY_HEADER}")
  add_dependencies(test_signing_key sealkeygen)
  unset(_corvane_key_script)
endif()

# Defines CORVANE_PLUGIN_PUBLIC_KEY_B64 (the key as a string literal) in every
# source of <target>: the release key for RELEASE, the build folder's test key
# for TEST (through a forced include of the generated header, which also
# defines CORVANE_TEST_SIGNING_KEY_FILE).
function(corvane_embed_plugin_key target kind)
  string(TOUPPER "${kind}" kind)
  if(kind STREQUAL "RELEASE")
    target_compile_definitions(${target} PRIVATE
      "CORVANE_PLUGIN_PUBLIC_KEY_B64=\"${CORVANE_PLUGIN_PUBLIC_KEY}\"")
  elseif(kind STREQUAL "TEST")
    add_dependencies(${target} test_signing_key)
    target_include_directories(${target} PRIVATE "${CMAKE_BINARY_DIR}/generated")
    target_compile_options(${target} PRIVATE -include "${CORVANE_TEST_PLUGIN_KEY_HEADER}")
  else()
    message(FATAL_ERROR "corvane_embed_plugin_key(${target} ${kind}): expected RELEASE or TEST")
  endif()
endfunction()

# Adds the target <name> that signs <plugin_dir> (plugin.toml and main.wasm)
# with the test key into <out_zip>. The folder itself is not written to.
# DEPENDS names further files or targets that make the plugin's files.
function(corvane_sign_test_plugin name plugin_dir out_zip)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "DEPENDS")
  get_filename_component(plugin_dir "${plugin_dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(out_zip "${out_zip}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(stage_dir "${CMAKE_CURRENT_BINARY_DIR}/${name}.stage")
  add_custom_command(
    OUTPUT "${out_zip}"
    COMMAND "${CMAKE_COMMAND}"
      "-DBUNDLESEAL=$<TARGET_FILE:bundleseal>"
      "-DKEY_FILE=${CORVANE_TEST_SIGNING_KEY_FILE}"
      "-DPLUGIN_DIR=${plugin_dir}"
      "-DSTAGE_DIR=${stage_dir}"
      "-DOUT_ZIP=${out_zip}"
      -P "${CORVANE_SIGN_PLUGIN_SCRIPT}"
    DEPENDS
      "${plugin_dir}/plugin.toml" "${plugin_dir}/main.wasm"
      "${CORVANE_TEST_SIGNING_KEY_FILE}" "${CORVANE_SIGN_PLUGIN_SCRIPT}" bundleseal
      ${arg_DEPENDS}
    COMMENT "Signing the test plugin ${name}"
    VERBATIM)
  add_custom_target(${name} DEPENDS "${out_zip}")
  add_dependencies(${name} test_signing_key)
endfunction()

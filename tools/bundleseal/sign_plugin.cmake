# Signs a plugin folder with a key file's CORVANE_BUNDLESEALING_KEY (cmake -P).
# plugin.toml and main.wasm are copied into STAGE_DIR first, because
# bundleseal writes signature.sig into the folder it signs and the source
# folder may be in the source tree.
#   -DBUNDLESEAL=<bundleseal>  -DKEY_FILE=<env file>  -DPLUGIN_DIR=<folder>
#   -DSTAGE_DIR=<scratch folder>  -DOUT_ZIP=<zip to write>
cmake_minimum_required(VERSION 3.25)

foreach(var BUNDLESEAL KEY_FILE PLUGIN_DIR STAGE_DIR OUT_ZIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "sign_plugin.cmake: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${KEY_FILE}" key_line REGEX "^CORVANE_BUNDLESEALING_KEY=")
string(REGEX REPLACE "^CORVANE_BUNDLESEALING_KEY=" "" key "${key_line}")
if(key STREQUAL "")
  message(FATAL_ERROR "sign_plugin.cmake: ${KEY_FILE} holds no CORVANE_BUNDLESEALING_KEY")
endif()

file(REMOVE_RECURSE "${STAGE_DIR}")
file(MAKE_DIRECTORY "${STAGE_DIR}")
foreach(name plugin.toml main.wasm)
  file(COPY_FILE "${PLUGIN_DIR}/${name}" "${STAGE_DIR}/${name}")
endforeach()

set(ENV{CORVANE_BUNDLESEALING_KEY} "${key}")
execute_process(
  COMMAND "${BUNDLESEAL}" "${STAGE_DIR}" "${OUT_ZIP}"
  RESULT_VARIABLE status
  OUTPUT_QUIET
  ERROR_VARIABLE errors)
unset(ENV{CORVANE_BUNDLESEALING_KEY})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sign_plugin.cmake: signing ${PLUGIN_DIR} failed: ${errors}")
endif()

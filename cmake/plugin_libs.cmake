# Libraries of the plugin host: wabt's interpreter (Debian's static libwabt)
# and zlib. toml++ is used header-only, as elsewhere, so nothing links it.
# Plugin ZIPs are read by the host's own reader (zip_reader.hpp), so that
# what it checks is what it reads.
#
# Include after add_subdirectory(src): it links them into corvane_plugin.
# Safe to include more than once.
include_guard(GLOBAL)

find_package(wabt CONFIG REQUIRED)

# wabt 1.0.32's interp-inl.h names two destructors with a template-id, which
# C++20 and later refuse. The build uses a copy with the two names written
# plainly; interp.h includes it by a quoted path, so an include folder
# searched before the system folders takes its place.
find_path(CORVANE_WABT_INCLUDE_DIR wabt/interp/interp-inl.h REQUIRED)
set(_corvane_wabt_header "${CORVANE_WABT_INCLUDE_DIR}/wabt/interp/interp-inl.h")
set(_corvane_wabt_fix_dir "${CMAKE_BINARY_DIR}/generated/wabt-cxx20")
file(READ "${_corvane_wabt_header}" _corvane_wabt_text)
string(REPLACE "~FreeList<Ref>()" "~FreeList()" _corvane_wabt_text "${_corvane_wabt_text}")
string(REPLACE "~FreeList<T>()" "~FreeList()" _corvane_wabt_text "${_corvane_wabt_text}")
file(CONFIGURE OUTPUT "${_corvane_wabt_fix_dir}/wabt/interp/interp-inl.h" CONTENT "${_corvane_wabt_text}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_corvane_wabt_header}")
unset(_corvane_wabt_text)

target_include_directories(corvane_plugin BEFORE PUBLIC "${_corvane_wabt_fix_dir}")
target_link_libraries(corvane_plugin PUBLIC wabt::wabt)

# Plugin secrets are stored deflated, and plugin ZIPs are deflated.
find_package(ZLIB REQUIRED)
target_link_libraries(corvane_plugin PUBLIC ZLIB::ZLIB)

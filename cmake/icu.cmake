# ICU's common library, for the Unicode text helpers of the native side.
# Included after src/, where `corvane_core` is defined.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET GLOBAL icu-uc)
target_link_libraries(corvane_core PUBLIC PkgConfig::ICU)

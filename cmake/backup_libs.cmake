# Libraries and data of the backup key and its encryption, and the keychain's
# library for the core.
# Included from the top-level list after add_subdirectory(src).

pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(corvane_core PUBLIC PkgConfig::LIBSECRET)
target_link_libraries(corvane_backup_key PUBLIC PkgConfig::ARGON2)

# The recovery-phrase word list is compiled in as string literals, generated
# from the committed list at configure time.
set(corvane_phrase_words_file ${CMAKE_CURRENT_LIST_DIR}/../src/backup_key/data/bip39_english.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${corvane_phrase_words_file})
file(STRINGS ${corvane_phrase_words_file} corvane_phrase_words)
list(LENGTH corvane_phrase_words corvane_phrase_word_count)
if(NOT corvane_phrase_word_count EQUAL 2048)
  message(FATAL_ERROR "${corvane_phrase_words_file} holds ${corvane_phrase_word_count} words, not 2048")
endif()
list(TRANSFORM corvane_phrase_words PREPEND "\"")
list(TRANSFORM corvane_phrase_words APPEND "\"")
string(JOIN ",\n" corvane_phrase_words_body ${corvane_phrase_words})
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/backup_phrase_words.inc
     CONTENT "${corvane_phrase_words_body}\n" @ONLY)
target_include_directories(corvane_backup_key PRIVATE ${CMAKE_BINARY_DIR}/generated)

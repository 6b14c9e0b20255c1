# What `cmake --install` puts under the prefix, and the Debian package that
# cpack makes of it: the programs in bin/, the engine where the app looks for
# it (libexec/corvane/, see find_zarn_executable), and the desktop's entry,
# icons and AppStream record under the application's identifier.

include(GNUInstallDirs)

set(CORVANE_RELEASE_DATE 2026-12-17)
set(corvane_resources ${PROJECT_SOURCE_DIR}/src/shell/resources)

install(TARGETS corvane corvane-ipc sealkeygen bundleseal RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zarn RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/corvane)

install(FILES ${corvane_resources}/corvane.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME app.corvane.desktop.png)
install(FILES ${corvane_resources}/corvane-tray.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps RENAME app.corvane.desktop-tray.png)

configure_file(${corvane_resources}/app.corvane.desktop.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/install/app.corvane.desktop.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/app.corvane.desktop.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The entry names the program by its installed path, known only when the
# install runs (`--prefix` may change it then).
install(CODE "set(corvane_entry_source \"${corvane_resources}/app.corvane.desktop.desktop\")
  set(corvane_entry_output \"${CMAKE_BINARY_DIR}/install/app.corvane.desktop.desktop\")
  set(corvane_bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install/desktop_entry.cmake)
install(FILES ${CMAKE_BINARY_DIR}/install/app.corvane.desktop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_CONTACT "Corvane maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps the history of project folders")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The runtime libraries' packages, as dpkg-shlibdeps finds them for the
# programs; xdg-open and dbus are run, not linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, dbus")
include(CPack)

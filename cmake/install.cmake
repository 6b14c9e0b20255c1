# What `cmake --install` puts under the prefix, and the Debian package that
# cpack makes of it: the programs in bin/, the engine where the app looks for
# it (libexec/corvane/, see find_zarn_executable), the desktop's entry, icons
# and AppStream record under the application's identifier, the manual pages,
# and the copyright, third-party notices and changelog in share/doc/corvane/.
# The desktop entry and the icons are also the component "desktop", which
# ./scripts/setup installs for a user who runs Corvane from the build tree.

include(GNUInstallDirs)

set(CORVANE_RELEASE_DATE 2026-12-17)
set(CORVANE_RELEASE_DATE_RFC2822 "Thu, 17 Dec 2026 12:00:00 +0000")
set(CORVANE_COPYRIGHT_YEAR 2026)
set(CORVANE_HOMEPAGE "https://corvane.app" CACHE STRING "Corvane's home page, for the package and the AppStream record")
set(CORVANE_MAINTAINER_NAME "Corvane maintainers" CACHE STRING "Who maintains the package")
set(CORVANE_MAINTAINER_EMAIL "maintainers@corvane.app" CACHE STRING "The maintainers' address")
set(CORVANE_MAINTAINER "${CORVANE_MAINTAINER_NAME} <${CORVANE_MAINTAINER_EMAIL}>")
set(CORVANE_PROJECT_LICENSE "LicenseRef-proprietary")

set(corvane_resources ${PROJECT_SOURCE_DIR}/src/shell/resources)
set(corvane_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(corvane_staged ${CMAKE_BINARY_DIR}/install)
set(corvane_docdir ${CMAKE_INSTALL_DATADIR}/doc/corvane)

install(TARGETS corvane corvane-ipc sealkeygen bundleseal RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zarn RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/corvane)

# The app's icon at the sizes of the icon theme and as an SVG; the tray's as
# an SVG, for the panel to draw at its own size.
install(DIRECTORY ${corvane_resources}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor COMPONENT desktop)
# Exec names `corvane`, found on the session's PATH, so the entry stays right
# wherever the prefix is.
install(FILES ${corvane_resources}/app.corvane.desktop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
  COMPONENT desktop)

configure_file(${corvane_resources}/app.corvane.desktop.metainfo.xml.in ${corvane_staged}/app.corvane.desktop.metainfo.xml @ONLY)
install(FILES ${corvane_staged}/app.corvane.desktop.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

configure_file(${corvane_packaging}/copyright.in ${corvane_staged}/copyright @ONLY)
install(FILES ${corvane_staged}/copyright ${corvane_packaging}/THIRD-PARTY-NOTICES.txt DESTINATION ${corvane_docdir})
# Why the package carries what lintian would refuse without a reason.
install(FILES ${corvane_packaging}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME corvane)

# Compressed as Debian's policy has it, without names or times in the gzip
# header, so a rebuild makes the same bytes.
function(corvane_gzip_for_install source output)
  get_filename_component(name ${output} NAME)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY corvane_gzipped ${output})
endfunction()

configure_file(${corvane_packaging}/changelog.in ${corvane_staged}/changelog @ONLY)
corvane_gzip_for_install(${corvane_staged}/changelog ${corvane_staged}/changelog.gz)
install(FILES ${corvane_staged}/changelog.gz DESTINATION ${corvane_docdir})

foreach(page corvane corvane-ipc sealkeygen bundleseal)
  set(VERSION ${PROJECT_VERSION})
  configure_file(${corvane_packaging}/man/${page}.1 ${corvane_staged}/man/${page}.1 @ONLY)
  corvane_gzip_for_install(${corvane_staged}/man/${page}.1 ${corvane_staged}/man/${page}.1.gz)
  install(FILES ${corvane_staged}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
get_property(corvane_gzipped GLOBAL PROPERTY corvane_gzipped)
add_custom_target(corvane_install_files ALL DEPENDS ${corvane_gzipped})

set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_CONTACT "${CORVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps the history of project folders")
# Lines of at most 80 characters, as Debian has them.
set(CPACK_PACKAGE_DESCRIPTION
  "Corvane keeps the history of project folders for people who work on
illustrations and documents. It records save points of a folder, by hand or at
an interval while the folder changes, and lets you browse the history, follow
one file back through time, compare and preview old versions, copy them back,
move the whole folder to a save point, and undo the last copy or restore.

It backs projects up as encrypted, content-addressed snapshots to a local
archive file or, through signed WebAssembly plugins, to cloud storage.

The package also holds corvane-ipc, a headless runner of Corvane's commands,
and the plugin publishers' tools sealkeygen and bundleseal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CORVANE_HOMEPAGE}")
# The runtime libraries' packages, as dpkg-shlibdeps finds them for the
# programs; xdg-open and dbus are run, not linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, dbus")
# Without a Secret Service the unlocked backup key cannot be kept, and
# scheduled backups cannot run.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | kwalletmanager")
include(CPack)

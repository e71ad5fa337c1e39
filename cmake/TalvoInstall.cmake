# `cmake --install` lays out the bundle under the prefix, as the build tree
# does under build/<preset>/bundle: bin/TalvoMac; lib/talvo/runtime/ with
# TalvoRuntime and the tmux link; share/talvo/; plus the desktop entry and the
# app icon where desktops look for them. The app finds its runtime directory
# relative to its own executable, so any prefix works.
install(TARGETS TalvoRuntime RUNTIME DESTINATION lib/talvo/runtime)
if(EXISTS "${TALVO_BUNDLE_RUNTIME}/tmux")
  # A link to the system's tmux, kept a link.
  install(FILES "${TALVO_BUNDLE_RUNTIME}/tmux" DESTINATION lib/talvo/runtime)
endif()
install(DIRECTORY DESTINATION share/talvo)

if(TARGET TalvoMac)
  install(TARGETS TalvoMac RUNTIME DESTINATION bin)
  install(DIRECTORY "${TALVO_BUNDLE_DIR}/share/icons" DESTINATION share)
  # The entry starts the installed executable by its full path, read at
  # install time so that `--prefix` counts.
  install(CODE "
    set(TALVO_DESKTOP_ENTRY \"${PROJECT_SOURCE_DIR}/apps/talvo-mac/Resources/io.talvo.mac.desktop\")
    set(TALVO_DESKTOP_STAGING \"${CMAKE_BINARY_DIR}/desktop-entry\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallDesktopEntry.cmake\")
  ")
endif()

# The Debian package: `cpack --preset release` (scripts/package).
set(TALVO_PACKAGE_MAINTAINER "Talvo <packages@talvo.io>" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvo)
set(CPACK_PACKAGE_VENDOR Talvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TALVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Talvo voice assistant: desktop host for coding-agent contexts")
set(CPACK_PACKAGE_DESCRIPTION "Talvo hosts long-lived coding-agent contexts in tmux sessions or headless \
hosts, supervises and restarts them, shows every context's conversation, records spoken turns and plays \
the replies. The desktop app TalvoMac and the runtime TalvoRuntime ship together.")
# Staged through DESTDIR with the prefix /usr, so the entry's Exec reads /usr/bin/TalvoMac.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://talvo.io)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads the SVG icon engine (the app's own symbols and icon) as a plugin,
# which dpkg-shlibdeps cannot see.
# The app also loads libav, libpulse and libsecret on first use rather than
# linking them, which hides them from dpkg-shlibdeps as well.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TALVO_LOADED_ON_USE REQUIRED libavformat libavcodec libavutil libswresample)
set(talvo_loaded_on_use libpulse0 libsecret-1-0)
foreach(module libavformat libavcodec libavutil libswresample)
  string(REGEX MATCH "^[0-9]+" major "${TALVO_LOADED_ON_USE_${module}_VERSION}")
  list(APPEND talvo_loaded_on_use "${module}${major}")
endforeach()
list(JOIN talvo_loaded_on_use ", " talvo_loaded_on_use)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tmux, libqt6svg6, ${talvo_loaded_on_use}")
include(CPack)

# An install into a scratch prefix has the layout above and validates.
if(BUILD_TESTING AND TARGET TalvoMac)
  add_test(NAME InstallLayout
    COMMAND ${PROJECT_SOURCE_DIR}/apps/talvo-mac/Tests/InstallTests/check-install
      ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}/apps/talvo-mac/Resources/io.talvo.mac.desktop)
  set_tests_properties(InstallLayout PROPERTIES LABELS TalvoInstallTests TIMEOUT 180 SKIP_RETURN_CODE 77)
  # The Debian package of this tree builds and holds the bundle.
  add_test(NAME DebianPackage
    COMMAND ${PROJECT_SOURCE_DIR}/apps/talvo-mac/Tests/InstallTests/check-package ${CMAKE_BINARY_DIR})
  set_tests_properties(DebianPackage PROPERTIES LABELS TalvoInstallTests TIMEOUT 120)
endif()

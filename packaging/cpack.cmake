# `cpack` (make package): one Debian package per install component.
#   quelt-updater-cli  the command; installable on a server, with no Qt Gui,
#                      Qt Widgets or X library among its dependencies.
#   quelt-updater      the window; it depends on quelt-updater-cli of the same
#                      version, so a workstation keeps both programs as before
#                      they were split, and the two (which read the same
#                      settings) are always upgraded together.
# Each package's run-time dependencies come from dpkg-shlibdeps on its own
# stripped executable. A build without the window (QUELT_WIDGETS OFF) makes
# the command's package alone.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelt-updater)
set(CPACK_PACKAGE_VERSION ${QUELT_VERSION})
set(CPACK_PACKAGE_VENDOR QUELT)
set(CPACK_PACKAGE_CONTACT "QUELT Updater developers <updater@quelt.example>")

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
if(QUELT_WIDGETS)
  list(APPEND CPACK_COMPONENTS_ALL window)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Release 2: the command left the window's package for a package of its own.
set(CPACK_DEBIAN_PACKAGE_RELEASE 2)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(quelt_about
  "QUELT Updater finds QUELT network cameras (Goke GK7205V300 and Rockchip\n"
  "RV1109 based) by UDP broadcast or from a text file of their IPv4\n"
  "addresses, reads their identity, firmware version and network settings,\n"
  "and updates the firmware of many cameras at once from one .dfu image.\n")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME quelt-updater-cli)
set(CPACK_DEBIAN_CLI_PACKAGE_SOURCE quelt-updater)
# Until release 2 the command came in the window's package: an upgrade moves
# its files over.
set(CPACK_DEBIAN_CLI_PACKAGE_BREAKS "quelt-updater (<< ${QUELT_VERSION}-2)")
set(CPACK_DEBIAN_CLI_PACKAGE_REPLACES "quelt-updater (<< ${QUELT_VERSION}-2)")
string(JOIN "" CPACK_DEBIAN_CLI_DESCRIPTION
  "service tool for QUELT network cameras, command line\n"
  ${quelt_about}
  "This package holds quelt-updater-cli, which polls and updates the\n"
  "cameras without a display, for scripts, schedulers and orchestration\n"
  "tools; it needs no graphical libraries.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME quelt-updater)
set(CPACK_COMPONENT_WINDOW_DEPENDS cli)
string(JOIN "" CPACK_DEBIAN_WINDOW_DESCRIPTION
  "service tool for QUELT network cameras\n"
  ${quelt_about}
  "This package holds the window, which also reads or writes one camera's\n"
  "LAN settings; it speaks Russian.")

include(CPack)

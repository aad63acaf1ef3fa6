# `cpack` (make package): one Debian package, quelt-updater, holding what the
# install rules above install. Its run-time dependencies come from
# dpkg-shlibdeps on the stripped executable.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelt-updater)
set(CPACK_PACKAGE_VERSION ${QUELT_VERSION})
set(CPACK_PACKAGE_VENDOR QUELT)
set(CPACK_PACKAGE_CONTACT "QUELT Updater developers <updater@quelt.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service tool for QUELT network cameras")
set(CPACK_PACKAGE_DESCRIPTION
  "QUELT Updater finds QUELT network cameras (Goke GK7205V300 and Rockchip\n"
  "RV1109 based) by UDP broadcast or from a text file of their IPv4\n"
  "addresses, reads their identity, firmware version and network settings,\n"
  "updates the firmware of many cameras at once from one .dfu image, and\n"
  "reads or writes one camera's LAN settings. Its window speaks Russian.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

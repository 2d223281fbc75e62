# What `cmake --install` puts beside the helper and tarvel for parent
# applications (a CMake package and a pkg-config file for the bridge
# library), the man pages, and the Debian package `cpack -G DEB` builds.
include(CMakePackageConfigHelpers)

set(TV3_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/TarvelPluginBridge")
install(EXPORT TarvelPluginBridgeTargets
  NAMESPACE TarvelPluginBridge::
  DESTINATION "${TV3_PACKAGE_DIR}")
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/TarvelPluginBridgeConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/TarvelPluginBridgeConfig.cmake"
  INSTALL_DESTINATION "${TV3_PACKAGE_DIR}"
  PATH_VARS CMAKE_INSTALL_LIBEXECDIR)
write_basic_package_version_file(
  "${CMAKE_CURRENT_BINARY_DIR}/TarvelPluginBridgeConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/TarvelPluginBridgeConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/TarvelPluginBridgeConfigVersion.cmake"
  DESTINATION "${TV3_PACKAGE_DIR}")

# The prefix is found from where the file lies, so that a staged, moved or
# packaged installation points at itself.
file(RELATIVE_PATH TV3_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" TV3_PC_TO_PREFIX "${TV3_PC_TO_PREFIX}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/tarvelpluginbridge.pc.in"
               "${CMAKE_CURRENT_BINARY_DIR}/tarvelpluginbridge.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tarvelpluginbridge.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

install(FILES "${PROJECT_SOURCE_DIR}/tools/man/tarvel.1" "${PROJECT_SOURCE_DIR}/tools/man/TarvelVST3Host.1"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

set(CPACK_PACKAGE_NAME "tarvel")
set(CPACK_PACKAGE_VENDOR "The TarvelVST3Host developers")
set(CPACK_PACKAGE_CONTACT "TarvelVST3Host developers <tarvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Hosts VST3 plug-ins in a process of their own")
set(CPACK_PACKAGE_DESCRIPTION
  "TarvelVST3Host runs one VST3 plug-in for a parent application in a helper process, so that a plug-in that crashes or hangs costs the parent a closed pipe, not its life. The package holds the helper, the tarvel command (scan, render audio files through plug-ins, edit their settings in their own editors) and the library and headers a parent application builds against, with a CMake package and a pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_LICENSE "GPL-3.0-or-later")
# The dependencies are the Debian packages that hold the libraries the
# binaries link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python package imports these; the command and the library do without.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy, python3-soundfile")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-distributed")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # The package installs under /usr; Python looks for Debian's packages in
  # /usr/lib/python3/dist-packages, which a tree set up for /usr chooses.
  message(STATUS "cpack -G DEB: configure with -DCMAKE_INSTALL_PREFIX=/usr for a package whose Python module Debian's python3 finds")
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)

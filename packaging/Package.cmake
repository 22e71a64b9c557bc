# The Debian package, made by CPack from the install rules (cmake/Install.cmake):
#
#   cmake --preset package -DORVO_TEAM_ID=<team> [-DORVO_SIGNING_KEY=... \
#         -DORVO_SIGNING_CERTIFICATE=...] [-DORVO_APP_GROUP=... ...]
#   cmake --build --preset package && (cd build/package && cpack -G DEB)
#
# It installs under CMAKE_INSTALL_PREFIX (/usr in the package preset), the
# prefix that the service unit and the maintainer scripts were written for.
# Its dependencies are found by dpkg-shlibdeps. In a hardened build the
# postinst runs orvo-harden on the broker and orvo-probe (the helper), and
# the postrm deletes on purge the groups it made (packaging/debian/). Where
# systemd runs, the postinst and postrm reload its units, and the prerm
# stops the broker's system service instances on removal.
#
# Written once the whole project is configured, so that every setting it
# reads (the groups, orvo-harden's state folder) is defined, in whatever
# order the top-level CMakeLists.txt includes their files.
set(ORVO_PACKAGE_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}/debian")

function(orvo_debian_package)
  set(CPACK_PACKAGE_NAME "orvo-core")
  set(CPACK_PACKAGE_VENDOR "Orvo")
  set(CPACK_PACKAGE_CONTACT "Orvo developers <developers@orvo.invalid>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Orvo's core: the broker, its tools and the library of Orvo's app and client")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  if("${ORVO_BROKER_GROUP}" STREQUAL "")
    set(ORVO_PACKAGE_HARDENED no)
  else()
    set(ORVO_PACKAGE_HARDENED yes)
    if("${ORVO_SIGNING_KEY}" STREQUAL "")
      message(WARNING "A hardened package without ORVO_SIGNING_KEY: its postinst will refuse to "
                      "harden the unsigned programs, and fail")
    endif()
  endif()
  if(NOT DEFINED ORVO_HARDEN_STATE_DIR)
    set(ORVO_HARDEN_STATE_DIR "/var/lib/orvo")
  endif()
  set(ORVO_PACKAGE_STATE_DIR "${ORVO_HARDEN_STATE_DIR}")
  set(ORVO_PACKAGE_HARDEN "${CMAKE_INSTALL_FULL_LIBEXECDIR}/orvo/orvo-harden")
  set(ORVO_PACKAGE_HARDEN_PROGRAMS
      "broker=${CMAKE_INSTALL_FULL_LIBEXECDIR}/orvo/orvo-broker helper=${CMAKE_INSTALL_FULL_BINDIR}/orvo-probe")
  foreach(script IN ITEMS postinst prerm postrm)
    configure_file("${ORVO_PACKAGE_TEMPLATES}/${script}.in"
                   "${PROJECT_BINARY_DIR}/packaging/debian/${script}" @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/packaging/debian/${script}")
  endforeach()

  include(CPack)
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL orvo_debian_package)

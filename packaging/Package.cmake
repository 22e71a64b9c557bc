# The Debian package, made by CPack from the install rules (cmake/Install.cmake):
#
#   cmake --preset package -DORVO_TEAM_ID=<team> [-DORVO_SIGNING_KEY=... \
#         -DORVO_SIGNING_CERTIFICATE=...] [-DORVO_APP_GROUP=... ...]
#   cmake --build --preset package && (cd build/package && cpack -G DEB)
#
# It makes two packages, split the Debian way by the install components
# (cmake/Install.cmake): orvo-core, the programs, their units, manual pages
# and the trust anchor (a conffile), which depends only on the runtime
# libraries that dpkg-shlibdeps finds; and orvo-core-dev, the libraries,
# headers, CMake package and orvo.pc, which depends on the -dev packages of
# the libraries those use. Both install under CMAKE_INSTALL_PREFIX (/usr in
# the package preset), the prefix that the service unit and the maintainer
# scripts were written for. The programs are stripped, then signed, and
# lintian reports no error; its warnings that stand are overridden, each
# with its reason (packaging/debian/orvo-core.lintian-overrides). In a hardened build the
# postinst runs orvo-harden on the broker and orvo-probe (the helper), and
# the postrm deletes on purge the groups it made (packaging/debian/). Where
# systemd runs, the postinst and postrm reload its units, and the prerm
# stops the broker's system service instances on removal.
#
# Written once the whole project is configured, so that every setting it
# reads (the groups, orvo-harden's state folder) is defined, in whatever
# order the top-level CMakeLists.txt includes their files.
set(ORVO_PACKAGE_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}/debian")

# The Debian packages' own files, in the Runtime and the Development package
# alike: the copyright and the changelog (compressed, as policy wants; its
# newest entry must be this version's, so that no release goes out without
# one), and the package's lintian overrides, each with its reason.
function(orvo_debian_documents package release)
  file(STRINGS "${ORVO_PACKAGE_TEMPLATES}/changelog" newest LIMIT_COUNT 1)
  if(NOT newest MATCHES "^orvo-core \\(${PROJECT_VERSION}-${release}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog has no entry for ${PROJECT_VERSION}-${release} "
                        "on top: add one for this release")
  endif()
  set(out "${PROJECT_BINARY_DIR}/packaging/debian")
  file(MAKE_DIRECTORY "${out}")
  execute_process(COMMAND gzip -9 -n -c INPUT_FILE "${ORVO_PACKAGE_TEMPLATES}/changelog"
                  OUTPUT_FILE "${out}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
  foreach(component IN ITEMS Runtime Development)
    set(name "${package}")
    if(component STREQUAL "Development")
      set(name "${package}-dev")
    endif()
    install(FILES "${ORVO_PACKAGE_TEMPLATES}/copyright" "${out}/changelog.Debian.gz"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
    install(FILES "${ORVO_PACKAGE_TEMPLATES}/${name}.lintian-overrides"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${name}
            COMPONENT ${component})
  endforeach()
endfunction()

# The Debian packages of the -dev packages whose headers and libraries
# Orvo's public headers and libraries use: of each third-party library
# (cmake/Dependencies.cmake), the package that holds its pkg-config file.
function(orvo_debian_dev_depends variable)
  get_property(targets GLOBAL PROPERTY ORVO_DEPENDENCIES)
  set(packages)
  foreach(target IN LISTS targets)
    string(MAKE_C_IDENTIFIER "${target}" key)
    get_property(module GLOBAL PROPERTY ORVO_DEPENDENCY_${key}_MODULE)
    if(NOT module)
      continue()  # Threads: the C library's own
    endif()
    execute_process(COMMAND "${PKG_CONFIG_EXECUTABLE}" --variable=pcfiledir "${module}"
                    OUTPUT_VARIABLE folder OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    file(REAL_PATH "${folder}/${module}.pc" pc_file)
    execute_process(COMMAND dpkg-query --search "${pc_file}"
                    OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      # A merged /usr: the package may list it under /lib rather than /usr/lib.
      string(REGEX REPLACE "^/usr/" "/" pc_file "${pc_file}")
      execute_process(COMMAND dpkg-query --search "${pc_file}"
                      OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    list(APPEND packages "${owner}")
  endforeach()
  list(REMOVE_DUPLICATES packages)
  list(SORT packages)
  list(JOIN packages ", " depends)
  set(${variable} "${depends}" PARENT_SCOPE)
endfunction()

function(orvo_debian_package)
  set(package orvo-core)
  # The Debian revision: 1 for the first package of each version.
  set(release 1)
  set(CPACK_PACKAGE_NAME "${package}")
  set(CPACK_PACKAGE_VENDOR "Orvo")
  set(CPACK_PACKAGE_CONTACT "Orvo developers <developers@orvo.invalid>")
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Runtime Development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${release})
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The install strips each program before it is signed (cmake/Install.cmake).
  set(CPACK_STRIP_FILES ON)
  orvo_debian_documents(${package} ${release})

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${package}")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Orvo: API keys for commands and AI agents, never shown
Orvo keeps a user's API keys and lets command-line tools and AI coding agents
use them without seeing their values. This package holds orvo-app, which
keeps the keys in a sealed store and asks the user's consent through polkit
before one is used; orvo, the command-line client (exec with masked output,
import, scan, connect, and the MCP server and hooks that agents run);
orvo-broker, the per-user daemon where the app publishes its agent service
and the client finds it, both admitted by code signature, with its systemd
system service, one instance per user; orvo-probe, a diagnostic peer of the
broker; orvo-codesign, which makes signing keys and signs and verifies
programs; and orvo-harden, which installs a hardened build's programs
set-group-ID to their roles' groups.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "${package}-dev")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
  orvo_debian_dev_depends(dev_depends)
  if(BUILD_SHARED_LIBS)
    # The shared libraries themselves are in the main package.
    string(PREPEND dev_depends "${package} (= ${PROJECT_VERSION}-${release}), ")
  endif()
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${dev_depends}")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Orvo's core: libraries and headers for development
Orvo keeps a user's API keys and lets command-line tools and AI coding agents
use them without seeing their values. This package holds the libraries of
Orvo's core, on which the Orvo app and client are built, with their public
headers under /usr/include/orvo, the CMake package (find_package(orvo), one
component per subsystem) and the pkg-config module orvo.")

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
      "broker=${CMAKE_INSTALL_FULL_LIBEXECDIR}/orvo/orvo-broker helper=${CMAKE_INSTALL_FULL_BINDIR}/orvo-probe \
app=${CMAKE_INSTALL_FULL_BINDIR}/orvo-app helper=${CMAKE_INSTALL_FULL_BINDIR}/orvo")
  # The folder of the hardened app's key stores, reached only by its group.
  set(ORVO_PACKAGE_STORE_DIR "${ORVO_HARDEN_STATE_DIR}/store")
  set(ORVO_PACKAGE_APP_GROUP "${ORVO_APP_GROUP}")
  # The owner of the groups the postinst makes, for orvo-harden's record.
  set(ORVO_PACKAGE_HARDEN_OWNER "package:${package}")
  if(ORVO_PACKAGE_HARDENED)
    # orvo-harden makes the groups with groupadd and deletes them with groupdel.
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "passwd")
  endif()
  foreach(script IN ITEMS postinst prerm postrm)
    configure_file("${ORVO_PACKAGE_TEMPLATES}/${script}.in"
                   "${PROJECT_BINARY_DIR}/packaging/debian/${script}" @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
    list(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
         "${PROJECT_BINARY_DIR}/packaging/debian/${script}")
  endforeach()
  # The trust anchor is the packager's configuration: dpkg keeps it on
  # removal (and keeps an administrator's change to it on upgrade), and
  # deletes it on purge.
  if(NOT ORVO_TRUST_ANCHOR STREQUAL "")
    cmake_path(GET ORVO_TRUST_ANCHOR FILENAME anchor)
    file(WRITE "${PROJECT_BINARY_DIR}/packaging/debian/conffiles"
         "${ORVO_TRUST_ANCHORS_DIR}/${anchor}\n")
    list(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
         "${PROJECT_BINARY_DIR}/packaging/debian/conffiles")
  endif()

  include(CPack)
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL orvo_debian_package)

# Installation (GNUInstallDirs): the libraries with their public headers, the
# package configuration that find_package(orvo) and pkg-config read, the
# programs, the service units and the manual pages.
#
#   lib/liborvo_<subsystem>.a (or .so.<version> under BUILD_SHARED_LIBS)
#   include/orvo/<subsystem>/*.hpp           public headers only
#   lib/cmake/orvo/                          orvo-config.cmake, its version file and
#                                            one export set per subsystem and for orvo::core
#   lib/pkgconfig/orvo.pc                    the whole of orvo_core
#   bin/orvo-codesign, bin/orvo-probe
#   libexec/orvo/orvo-broker                 the path the service units start
#   libexec/orvo/orvo-harden                 a hardened build's installer of the programs
#   lib/systemd/system/                      the broker's system service (one per user)
#   lib/systemd/user/                        the broker's user units (unhardened builds)
#   share/orvo/launchd/                      the broker's launch agent (macOS only)
#   share/man/man1/, share/man/man8/         the manual pages, compressed
#   <ORVO_TRUST_ANCHORS_DIR>/                the packager's trust anchor, when given
#
# Each rule belongs to one of two components, which the Debian package
# splits into two packages (packaging/Package.cmake): Runtime, the programs
# and what they need at run time, and Development, what a build against
# Orvo's core needs. The user units go where pkg-config's systemd module
# says (orvo_systemd_user_unit_dir below).
include(CMakePackageConfigHelpers)

option(ORVO_INSTALL "Generate the install rules" ${PROJECT_IS_TOP_LEVEL})
set(ORVO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/orvo")

# orvo_install_subsystem(<name> <public header>...): the library orvo_<name>,
# its headers under include/ at the folder's own path, and its export set.
function(orvo_install_subsystem name)
  if(NOT ORVO_INSTALL)
    return()
  endif()
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  target_compile_features(orvo_${name} PUBLIC cxx_std_20)
  # A shared library finds the subsystems below it beside itself.
  set_target_properties(orvo_${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS orvo_${name} EXPORT orvo-${name}-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
  install(FILES ${ARGN} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder} COMPONENT Development)
  install(EXPORT orvo-${name}-targets NAMESPACE orvo:: DESTINATION ${ORVO_INSTALL_CMAKEDIR}
          COMPONENT Development)
endfunction()

# The table that orvo-config.cmake reads: every subsystem, lowest first, with
# the subsystems and the third-party libraries it needs, and the code that
# finds each library.
function(orvo_config_table variable)
  get_property(subsystems GLOBAL PROPERTY ORVO_SUBSYSTEMS)
  set(table "set(_orvo_subsystems ${subsystems})\n")
  set(all_libs)
  foreach(name IN LISTS subsystems)
    get_property(deps GLOBAL PROPERTY ORVO_SUBSYSTEM_${name}_DEPS)
    get_property(libs GLOBAL PROPERTY ORVO_SUBSYSTEM_${name}_LIBS)
    string(APPEND table "set(_orvo_${name}_deps ${deps})\nset(_orvo_${name}_libs ${libs})\n")
    list(APPEND all_libs ${libs})
  endforeach()
  list(REMOVE_DUPLICATES all_libs)
  string(APPEND table "function(_orvo_find_library target)\n")
  foreach(lib IN LISTS all_libs)
    string(MAKE_C_IDENTIFIER "${lib}" key)
    get_property(name GLOBAL PROPERTY ORVO_DEPENDENCY_${key}_NAME)
    orvo_dependency_code(${lib} QUIET code)
    string(APPEND table "  if(target STREQUAL \"${lib}\")\n"
                        "    set(_orvo_library_name \"${name}\" PARENT_SCOPE)\n"
                        "    ${code}\n"
                        "  endif()\n")
  endforeach()
  string(APPEND table "endfunction()")
  set(${variable} "${table}" PARENT_SCOPE)
endfunction()

# orvo.pc: every subsystem library, highest first so that static linking
# resolves each against those below it, and the pkg-config modules of the
# third-party libraries. A static library's users link its dependencies
# themselves, so they are required outright; a shared one's only privately.
function(orvo_pkg_config_file)
  get_property(subsystems GLOBAL PROPERTY ORVO_SUBSYSTEMS)
  set(libs)
  set(modules)
  set(threads "")
  foreach(name IN LISTS subsystems)
    list(PREPEND libs "-lorvo_${name}")
    get_property(deps GLOBAL PROPERTY ORVO_SUBSYSTEM_${name}_LIBS)
    foreach(lib IN LISTS deps)
      string(MAKE_C_IDENTIFIER "${lib}" key)
      get_property(module GLOBAL PROPERTY ORVO_DEPENDENCY_${key}_MODULE)
      if(module)
        list(APPEND modules ${module})
      elseif(lib STREQUAL "Threads::Threads")
        set(threads " -pthread")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES modules)
  list(JOIN libs " " ORVO_PC_LIBS)
  list(JOIN modules " " ORVO_PC_MODULES)
  if(BUILD_SHARED_LIBS)
    set(ORVO_PC_REQUIRES "Requires.private: ${ORVO_PC_MODULES}")
    set(ORVO_PC_LIBS_PRIVATE "Libs.private:${threads}")
  else()
    set(ORVO_PC_REQUIRES "Requires: ${ORVO_PC_MODULES}")
    string(APPEND ORVO_PC_LIBS "${threads}")
    set(ORVO_PC_LIBS_PRIVATE "")
  endif()
  # Relative to the file's own folder, so that an install moved to another
  # prefix (cmake --install --prefix) still finds itself.
  file(RELATIVE_PATH ORVO_PC_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" ORVO_PC_PREFIX "${ORVO_PC_PREFIX}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/orvo.pc.in" "${PROJECT_BINARY_DIR}/orvo.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/orvo.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT Development)
endfunction()

# The package as a whole, once every subsystem and program is defined.
function(orvo_install_package)
  if(NOT ORVO_INSTALL)
    return()
  endif()
  install(TARGETS orvo_core EXPORT orvo-core-targets COMPONENT Development)
  install(EXPORT orvo-core-targets NAMESPACE orvo:: DESTINATION ${ORVO_INSTALL_CMAKEDIR}
          COMPONENT Development)

  orvo_config_table(ORVO_CONFIG_TABLE)
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/orvo-config.cmake.in"
    "${PROJECT_BINARY_DIR}/orvo-config.cmake"
    INSTALL_DESTINATION ${ORVO_INSTALL_CMAKEDIR})
  # Before 1.0 every minor release may break its users.
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/orvo-config-version.cmake"
    COMPATIBILITY SameMinorVersion)
  install(FILES "${PROJECT_BINARY_DIR}/orvo-config.cmake"
                "${PROJECT_BINARY_DIR}/orvo-config-version.cmake"
          DESTINATION ${ORVO_INSTALL_CMAKEDIR} COMPONENT Development)
  orvo_pkg_config_file()

  if(TARGET orvo-broker AND TARGET orvo AND TARGET orvo-app)
    orvo_install_programs()
  endif()
endfunction()

function(orvo_install_programs)
  if(BUILD_SHARED_LIBS)
    foreach(program IN ITEMS orvo-codesign:${CMAKE_INSTALL_BINDIR}
                             orvo-probe:${CMAKE_INSTALL_BINDIR}
                             orvo:${CMAKE_INSTALL_BINDIR}
                             orvo-app:${CMAKE_INSTALL_BINDIR}
                             orvo-broker:${CMAKE_INSTALL_LIBEXECDIR}/orvo)
      string(REPLACE ":" ";" program "${program}")
      list(GET program 0 target)
      list(GET program 1 folder)
      file(RELATIVE_PATH libraries "/prefix/${folder}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${libraries}")
    endforeach()
  endif()
  install(TARGETS orvo-codesign orvo-probe orvo orvo-app DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT Runtime)
  install(TARGETS orvo-broker DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/orvo COMPONENT Runtime)
  orvo_sign_installed_programs()
  # orvo's completion for bash, and for zsh through bash's.
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/completion/orvo.bash"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME orvo
          COMPONENT Runtime)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/completion/_orvo"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT Runtime)
  orvo_systemd_user_unit_dir(user_units)
  set(ORVO_USER_UNIT_FULL_DIR "${CMAKE_INSTALL_PREFIX}/${user_units}")  # for the manual pages
  cmake_path(NORMAL_PATH ORVO_USER_UNIT_FULL_DIR)
  # Compressed, as Debian policy wants them and man finds them (gzip -n: the
  # same bytes from the same page, whenever it is built).
  set(ORVO_STORE_DIR "/var/lib/orvo/store")  # for the manual pages
  foreach(page IN ITEMS orvo.1 orvo-app.1 orvo-codesign.1 orvo-probe.1 orvo-broker.8 orvo-harden.8)
    configure_file("${PROJECT_SOURCE_DIR}/man/${page}.in" "${PROJECT_BINARY_DIR}/man/${page}" @ONLY)
    execute_process(COMMAND gzip -9 -n -c INPUT_FILE "${PROJECT_BINARY_DIR}/man/${page}"
                    OUTPUT_FILE "${PROJECT_BINARY_DIR}/man/${page}.gz" COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE ".*\\." "" section "${page}")
    install(FILES "${PROJECT_BINARY_DIR}/man/${page}.gz"
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT Runtime)
  endforeach()

  # The units exist when the build names a team (packaging/BrokerUnits.cmake).
  # The user units only in an unhardened build: a hardened broker belongs in
  # its system service, whose sandbox a user's service manager cannot give.
  if(NOT ORVO_TEAM_ID STREQUAL "")
    set(units "${PROJECT_BINARY_DIR}/packaging/${ORVO_APP_BUNDLE_ID}.broker")
    install(FILES "${units}@.service" DESTINATION lib/systemd/system COMPONENT Runtime)
    if(ORVO_BROKER_GROUP STREQUAL "")
      install(FILES "${units}.service" "${units}-publish.socket" "${units}-lookup.socket"
              DESTINATION ${user_units} COMPONENT Runtime)
    endif()
    if(APPLE)
      install(FILES "${units}.plist" DESTINATION ${CMAKE_INSTALL_DATADIR}/orvo/launchd
              COMPONENT Runtime)
    endif()
  endif()
  # The app's: its system service always, its user unit in an unhardened
  # build (packaging/AppUnits.cmake).
  set(app_units "${PROJECT_BINARY_DIR}/packaging/${ORVO_APP_BUNDLE_ID}.app")
  install(FILES "${app_units}@.service" DESTINATION lib/systemd/system COMPONENT Runtime)
  if(ORVO_APP_GROUP STREQUAL "")
    install(FILES "${app_units}.service" DESTINATION ${user_units} COMPONENT Runtime)
  endif()
  orvo_install_trust_anchor()
  # The installer of the set-group-ID programs, made by the hardening rules
  # of the build when they are configured.
  install(PROGRAMS "${PROJECT_BINARY_DIR}/packaging/orvo-harden"
          DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/orvo COMPONENT Runtime OPTIONAL)
endfunction()

# orvo_systemd_user_unit_dir(<result>): the folder, relative to the install
# prefix, where systemd looks for the user units that packages install, as
# its pkg-config module names it for this build's prefix; lib/systemd/user,
# systemd's own default, where the module is missing or names a folder
# outside the prefix (which an install under --prefix <dir> could not
# reach). The system units go to lib/systemd/system, where a merged /usr
# has them and which an install under any prefix can reach: the module
# names /lib/systemd/system, outside the prefix /usr.
function(orvo_systemd_user_unit_dir result)
  set(dir "")
  if(PKG_CONFIG_EXECUTABLE)
    execute_process(COMMAND "${PKG_CONFIG_EXECUTABLE}" "--define-variable=prefix=${CMAKE_INSTALL_PREFIX}"
                            systemd --variable=systemduserunitdir
                    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(${result} lib/systemd/user PARENT_SCOPE)
  if(NOT dir STREQUAL "")
    cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${dir}" NORMALIZE under_prefix)
    if(under_prefix)
      file(RELATIVE_PATH dir "${CMAKE_INSTALL_PREFIX}" "${dir}")
      set(${result} "${dir}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The packager's trust anchor, when given, into the folder the programs
# trust: ORVO_TRUST_ANCHORS_DIR under the DESTDIR, for the prefix the build
# was configured with. Installed to another prefix (cmake --install
# --prefix <dir>), it goes to the same path below <dir> instead, so that such
# an install writes nothing outside <dir>; the programs of that install
# still trust only the configured folder.
function(orvo_install_trust_anchor)
  if(ORVO_TRUST_ANCHOR STREQUAL "")
    return()
  endif()
  install(CODE "
    set(orvo_anchors \"${ORVO_TRUST_ANCHORS_DIR}\")
    if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
      string(REGEX REPLACE \"^/+\" \"\" orvo_anchors \"\${orvo_anchors}\")
      set(orvo_anchors \"\${CMAKE_INSTALL_PREFIX}/\${orvo_anchors}\")
    endif()
    file(INSTALL DESTINATION \"\${orvo_anchors}\" TYPE FILE FILES \"${ORVO_TRUST_ANCHOR}\")"
    COMPONENT Runtime)
endfunction()

# With ORVO_SIGNING_KEY and ORVO_SIGNING_CERTIFICATE set, each program is
# signed as its role once it is installed (an installed file may differ from
# the built one, so the built one's signature would not hold), after
# install(TARGETS) has stripped it where the install strips (cmake --install
# --strip, or CPack with CPACK_STRIP_FILES): stripping a signed program would
# break its signature. The broker is signed as <app>.broker, orvo-app as the
# app, <app>, and orvo and orvo-probe as the helper, <app>.helper.
# orvo-codesign has no role.
set(ORVO_SIGNING_KEY "" CACHE FILEPATH "Team secret key that signs the installed programs")
set(ORVO_SIGNING_CERTIFICATE "" CACHE FILEPATH "Certificate of ORVO_SIGNING_KEY's team")
set(ORVO_TRUST_ANCHOR "" CACHE FILEPATH
    "A trust anchor (public key file) to install into ORVO_TRUST_ANCHORS_DIR")

function(orvo_sign_installed_programs)
  if(ORVO_SIGNING_KEY STREQUAL "" AND ORVO_SIGNING_CERTIFICATE STREQUAL "")
    return()
  endif()
  if(ORVO_SIGNING_KEY STREQUAL "" OR ORVO_SIGNING_CERTIFICATE STREQUAL "")
    message(FATAL_ERROR "ORVO_SIGNING_KEY and ORVO_SIGNING_CERTIFICATE go together")
  endif()
  foreach(program IN ITEMS "${CMAKE_INSTALL_LIBEXECDIR}/orvo/orvo-broker:${ORVO_APP_BUNDLE_ID}.broker"
                           "${CMAKE_INSTALL_BINDIR}/orvo-app:${ORVO_APP_BUNDLE_ID}"
                           "${CMAKE_INSTALL_BINDIR}/orvo:${ORVO_APP_BUNDLE_ID}.helper"
                           "${CMAKE_INSTALL_BINDIR}/orvo-probe:${ORVO_APP_BUNDLE_ID}.helper")
    string(REPLACE ":" ";" program "${program}")
    list(GET program 0 path)
    list(GET program 1 identifier)
    install(CODE "
      execute_process(COMMAND \"$<TARGET_FILE:orvo-codesign>\" sign
                        --key \"${ORVO_SIGNING_KEY}\" --certificate \"${ORVO_SIGNING_CERTIFICATE}\"
                        --identifier \"${identifier}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\"
                      COMMAND_ERROR_IS_FATAL ANY)"
      COMPONENT Runtime)
  endforeach()
endfunction()

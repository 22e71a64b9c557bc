# orvo_app_units(<output folder>)
#
# Writes the files that have a service manager start orvo-app serve, named
# from the app bundle identifier ORVO_APP_BUNDLE_ID:
#
#   <app>.app.service
#       a systemd user unit, for an unhardened build, whose key store lives
#       in the user's data folder
#   <app>.app@.service
#       a systemd system service, one instance per user (the uid), which
#       runs the app as that user with the file system read-only but for its
#       key store: /var/lib/orvo/store in a hardened build, where the app
#       takes its group with CAP_SETGID (no_new_privs makes the kernel ignore
#       its set-group-ID bit) and drops the capability, as the broker does
#
# Run as a script, it writes them for the given settings:
#
#   cmake -DORVO_APP_BUNDLE_ID=dev.orvo.app -DORVO_APP_PROGRAM=/usr/bin/orvo-app \
#         -DOUTPUT_DIR=units [-DORVO_APP_GROUP=group] -P packaging/AppUnits.cmake
#
# Under no_new_privs (NoNewPrivileges= and the system call filter) the kernel
# ignores the set-group-ID bit, so a hardened app is granted CAP_SETGID
# alone and takes its group with it (takeRoleGroup), as the broker does.
# Left out on purpose: ProtectProc=, which would hide from the app the
# processes whose requests it asks polkit about, and ProtectHome=tmpfs,
# since the app reads the files it imports and scans.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  include(GNUInstallDirs)
  set(ORVO_APP_PROGRAM "${CMAKE_INSTALL_FULL_BINDIR}/orvo-app" CACHE FILEPATH
      "Where the app's systemd units find the signed orvo-app")
endif()
set(ORVO_APP_UNITS_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(orvo_app_units output_dir)
  if(NOT ORVO_APP_BUNDLE_ID MATCHES "^[A-Za-z0-9][A-Za-z0-9.-]*$")
    message(FATAL_ERROR "ORVO_APP_BUNDLE_ID \"${ORVO_APP_BUNDLE_ID}\" is not a bundle identifier")
  endif()
  set(ORVO_APP_UNIT_ID "${ORVO_APP_BUNDLE_ID}.app")
  set(ORVO_APP_BROKER_UNIT "${ORVO_APP_BUNDLE_ID}.broker")
  if("${ORVO_APP_GROUP}" STREQUAL "")
    set(ORVO_APP_WRITABLE "-%h/.local/share/orvo")
    set(ORVO_APP_CAPABILITIES "CapabilityBoundingSet=")
    set(ORVO_APP_SANDBOX_NOTE "An unhardened app: it holds no capability.")
  else()
    set(ORVO_APP_WRITABLE "/var/lib/orvo/store")
    set(ORVO_APP_CAPABILITIES
        "CapabilityBoundingSet=CAP_SETGID\nAmbientCapabilities=CAP_SETGID\nSystemCallFilter=capset")
    set(ORVO_APP_SANDBOX_NOTE "A hardened app, of the group ${ORVO_APP_GROUP}: it starts\n\
# with CAP_SETGID alone, takes its group and drops the capability.")
  endif()
  configure_file("${ORVO_APP_UNITS_DIR}/app.service.in" "${output_dir}/${ORVO_APP_UNIT_ID}.service"
                 @ONLY)
  configure_file("${ORVO_APP_UNITS_DIR}/app-system.service.in"
                 "${output_dir}/${ORVO_APP_UNIT_ID}@.service" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(setting ORVO_APP_BUNDLE_ID ORVO_APP_PROGRAM OUTPUT_DIR)
    if(NOT DEFINED ${setting} OR "${${setting}}" STREQUAL "")
      message(FATAL_ERROR "AppUnits.cmake: -D${setting}=... is required")
    endif()
  endforeach()
  orvo_app_units("${OUTPUT_DIR}")
endif()

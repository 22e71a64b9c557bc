# orvo_broker_units(<output folder>)
#
# Writes the files that have a service manager start orvo-broker with its
# two services, named from the team identifier ORVO_TEAM_ID and the app
# bundle identifier ORVO_APP_BUNDLE_ID as the broker derives them from its
# signature and its Info property list:
#
#   <brokerID>.service, <brokerID>-publish.socket, <brokerID>-lookup.socket
#       systemd user units; ExecStart= runs ORVO_BROKER_PROGRAM. A hardened
#       build (ORVO_BROKER_GROUP set) has no socket units: a set-group-ID
#       broker takes no socket passed to it (whoever starts it could keep a
#       copy), so its service starts with the user's session and the broker
#       makes its own sockets
#   <brokerID>@.service
#       a systemd system service, one instance per user (the uid), which
#       runs the broker as that user in a tighter sandbox
#   <brokerID>.plist
#       the macOS launch agent (brokerPlistName)
#
# Included from the build, it writes them when ORVO_TEAM_ID is set; without
# a team identifier there are no service names, so nothing is written. Run as
# a script, it writes them for the given settings:
#
#   cmake -DORVO_TEAM_ID=TEAM -DORVO_APP_BUNDLE_ID=dev.orvo.app \
#         -DORVO_BROKER_PROGRAM=/path/to/orvo-broker -DOUTPUT_DIR=units \
#         [-DORVO_BROKER_GROUP=group] -P packaging/BrokerUnits.cmake
#
# The user service is sandboxed as far as a user service can be while the
# broker still checks its peers and, in a hardened build (ORVO_BROKER_GROUP
# set), still starts set-group-ID; see orvo_broker_sandbox() below. The
# system service can be sandboxed much further; see
# orvo_broker_system_sandbox().
if(CMAKE_SCRIPT_MODE_FILE)
  set(ORVO_MACOS_BROKER_BUNDLE_PROGRAM "Contents/Helpers/orvo-broker")
else()
  set(ORVO_TEAM_ID "" CACHE STRING
      "Team identifier of the signing team, for the service names in the broker's units")
  include(GNUInstallDirs)
  set(ORVO_BROKER_PROGRAM "${CMAKE_INSTALL_FULL_LIBEXECDIR}/orvo/orvo-broker" CACHE FILEPATH
      "Where the broker's systemd unit finds the signed orvo-broker")
  set(ORVO_MACOS_BROKER_BUNDLE_PROGRAM "Contents/Helpers/orvo-broker" CACHE STRING
      "The broker's path inside the macOS app bundle, for its launch agent")
endif()

set(ORVO_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")

# The sandbox of the broker's user service, as unit settings, one a line.
#
# What the broker needs: the two sockets systemd passes, socket pairs of its
# own, its own executable (read and watched with inotify), the trust
# anchors, and of each peer /proc/<pid>/exe (opened and read) and
# /proc/<pid>/status; it writes no file and starts no program. Two kinds of
# setting are left out on purpose, although systemd-analyze security counts
# them:
#   - Everything that needs a mount or other namespace (ProtectSystem=,
#     ProtectHome=, PrivateTmp=, PrivateDevices=, ProtectProc=,
#     ProtectKernel*=, PrivateNetwork=, ...) and everything that drops
#     capabilities (CapabilityBoundingSet=, ProtectClock=): a user service
#     manager can do neither without PrivateUsers=, and without it systemd
#     skips the first silently and fails the start on the second. In a user
#     namespace of its own the broker could no longer open its peers'
#     /proc/<pid>/exe (the kernel allows that only from the peer's own user
#     namespace, or with CAP_SYS_PTRACE there), so it would turn every peer
#     away; nor would a set-group-ID start work, the group being unmapped.
#   - In a hardened build, NoNewPrivileges= and every setting that needs a
#     seccomp filter (SystemCallFilter=, RestrictAddressFamilies=,
#     RestrictNamespaces=, MemoryDenyWriteExecute=, LockPersonality=, ...):
#     an unprivileged service manager can install a filter only with
#     no_new_privs set, which makes the kernel ignore the set-group-ID bit,
#     and the broker would start without the group its peers check.
# The settings both services have, and those that need a seccomp filter,
# which in either service imply no_new_privs.
set(ORVO_BROKER_COMMON_SETTINGS "UMask=0077" "KeyringMode=private")
set(ORVO_BROKER_FILTER_SETTINGS
    "NoNewPrivileges=yes"
    "RestrictAddressFamilies=AF_UNIX"
    "RestrictNamespaces=yes"
    "RestrictRealtime=yes"
    "RestrictSUIDSGID=yes"
    "LockPersonality=yes"
    "MemoryDenyWriteExecute=yes"
    "SystemCallArchitectures=native"
    "SystemCallFilter=@system-service"
    "SystemCallFilter=~@privileged @resources")

function(orvo_broker_sandbox variable)
  set(settings ${ORVO_BROKER_COMMON_SETTINGS})
  if("${ORVO_BROKER_GROUP}" STREQUAL "")
    list(APPEND settings ${ORVO_BROKER_FILTER_SETTINGS})
  endif()
  list(JOIN settings "\n" text)
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# The sandbox of the broker's system service, as unit settings, one a line.
#
# A system service manager can give the broker every namespace and drop
# every capability, since it runs as root, and it runs the broker as the
# user. Left out on purpose:
#   - ProtectProc=: a hardened peer is not dumpable, and every mode of it
#     hides such a process's /proc/<pid> (status included) from the broker;
#   - PrivateUsers=: the broker could no longer open its peers'
#     /proc/<pid>/exe;
#   - RemoveIPC=: it would remove every IPC object of the user, not the
#     broker's, at stop.
# The hardened broker needs its group: no_new_privs makes the kernel ignore
# its set-group-ID bit, so the manager grants it CAP_SETGID alone, with which
# the broker takes its group as its effective group and then drops every
# capability (takeBrokerGroup); capset stays allowed for that.
function(orvo_broker_system_sandbox variable)
  set(settings
    ${ORVO_BROKER_COMMON_SETTINGS}
    ${ORVO_BROKER_FILTER_SETTINGS}
    "ProtectSystem=strict"
    "ProtectHome=tmpfs"
    "BindPaths=/run/user/%i"
    "PrivateTmp=yes"
    "PrivateDevices=yes"
    "DevicePolicy=closed"
    "PrivateNetwork=yes"
    "IPAddressDeny=any"
    "PrivateIPC=yes"
    "PrivateMounts=yes"
    "ProtectHostname=yes"
    "ProtectClock=yes"
    "ProtectKernelTunables=yes"
    "ProtectKernelModules=yes"
    "ProtectKernelLogs=yes"
    "ProtectControlGroups=yes"
    "ProcSubset=pid")
  if("${ORVO_BROKER_GROUP}" STREQUAL "")
    list(APPEND settings "CapabilityBoundingSet=")
  else()
    list(APPEND settings
      "CapabilityBoundingSet=CAP_SETGID"
      "AmbientCapabilities=CAP_SETGID"
      "SystemCallFilter=capset")
  endif()
  list(JOIN settings "\n" text)
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

function(orvo_broker_units output_dir)
  # Identifiers become unit names, socket paths and XML text unescaped.
  set(identifier_pattern "^[A-Za-z0-9][A-Za-z0-9.-]*$")
  if(NOT ORVO_APP_BUNDLE_ID MATCHES "${identifier_pattern}")
    message(FATAL_ERROR "ORVO_APP_BUNDLE_ID \"${ORVO_APP_BUNDLE_ID}\" is not a bundle identifier: "
                        "use letters, digits, \".\" and \"-\", starting with a letter or digit")
  endif()
  if(ORVO_TEAM_ID STREQUAL "")
    message(STATUS "orvo-broker: ORVO_TEAM_ID is not set, so no service units are generated")
    return()
  endif()
  if(NOT ORVO_TEAM_ID MATCHES "^[A-Za-z0-9]+$")
    message(FATAL_ERROR "ORVO_TEAM_ID \"${ORVO_TEAM_ID}\" is not a team identifier: "
                        "use letters and digits only")
  endif()
  if(NOT IS_ABSOLUTE "${ORVO_BROKER_PROGRAM}" OR ORVO_BROKER_PROGRAM MATCHES "[ \t\n%$\\\"']")
    message(FATAL_ERROR "ORVO_BROKER_PROGRAM \"${ORVO_BROKER_PROGRAM}\" must be an absolute "
                        "path without blanks, quotes, \"%\", \"$\" or \"\\\"")
  endif()

  if(NOT DEFINED ORVO_BROKER_GROUP)
    set(ORVO_BROKER_GROUP "")
  endif()
  orvo_broker_sandbox(ORVO_BROKER_SANDBOX)
  if("${ORVO_BROKER_GROUP}" STREQUAL "")
    set(ORVO_BROKER_SANDBOX_NOTE "An unhardened broker: its sandbox includes a system call filter.")
  else()
    set(ORVO_BROKER_SANDBOX_NOTE "A hardened broker, set-group-ID to ${ORVO_BROKER_GROUP}: \
no setting here may set\n# no_new_privs, which would start it without its group.")
  endif()
  set(ORVO_BROKER_ID "${ORVO_APP_BUNDLE_ID}.broker")
  set(ORVO_BROKER_PLIST_NAME "${ORVO_BROKER_ID}.plist")
  set(ORVO_PUBLISH_SERVICE "${ORVO_TEAM_ID}.${ORVO_APP_BUNDLE_ID}.agent.publish")
  set(ORVO_LOOKUP_SERVICE "${ORVO_TEAM_ID}.${ORVO_APP_BUNDLE_ID}.agent.lookup")
  set(ORVO_BROKER_SERVICE_UNIT "${ORVO_BROKER_ID}.service")
  set(ORVO_PUBLISH_SOCKET_UNIT "${ORVO_BROKER_ID}-publish.socket")
  set(ORVO_LOOKUP_SOCKET_UNIT "${ORVO_BROKER_ID}-lookup.socket")

  set(sockets "${ORVO_PUBLISH_SOCKET_UNIT} ${ORVO_LOOKUP_SOCKET_UNIT}")
  if("${ORVO_BROKER_GROUP}" STREQUAL "")
    set(ORVO_BROKER_START_NOTE "The broker is started by its two sockets and takes them over by \
name. It\n# exits with status 0 when its executable file is replaced or removed, and\n# the next \
connection starts the new one, so it is not restarted at once.")
    set(ORVO_BROKER_UNIT_SOCKETS "Requires=${sockets}\nAfter=${sockets}")
    set(ORVO_BROKER_SERVICE_START "Sockets=${sockets}")
    set(ORVO_BROKER_INSTALL "")
  else()
    set(ORVO_BROKER_START_NOTE "A hardened broker takes no socket passed to it, so it starts with \
the\n# user's session and makes its own. It exits with status 0 when its\n# executable file is \
replaced or removed, and is started again then.")
    set(ORVO_BROKER_UNIT_SOCKETS "")
    set(ORVO_BROKER_SERVICE_START "Restart=on-success\nRestartSec=1")
    set(ORVO_BROKER_INSTALL "\n[Install]\nWantedBy=default.target")
  endif()
  configure_file("${ORVO_PACKAGING_DIR}/broker.service.in"
                 "${output_dir}/${ORVO_BROKER_SERVICE_UNIT}" @ONLY)
  if("${ORVO_BROKER_GROUP}" STREQUAL "")
    set(ORVO_SOCKET_SERVICE_NAME "${ORVO_PUBLISH_SERVICE}")
    configure_file("${ORVO_PACKAGING_DIR}/broker.socket.in"
                   "${output_dir}/${ORVO_PUBLISH_SOCKET_UNIT}" @ONLY)
    set(ORVO_SOCKET_SERVICE_NAME "${ORVO_LOOKUP_SERVICE}")
    configure_file("${ORVO_PACKAGING_DIR}/broker.socket.in"
                   "${output_dir}/${ORVO_LOOKUP_SOCKET_UNIT}" @ONLY)
  endif()
  set(ORVO_BROKER_SYSTEM_UNIT "${ORVO_BROKER_ID}@.service")
  orvo_broker_system_sandbox(ORVO_BROKER_SANDBOX)
  if("${ORVO_BROKER_GROUP}" STREQUAL "")
    set(ORVO_BROKER_SANDBOX_NOTE "An unhardened broker: it holds no capability.")
  else()
    set(ORVO_BROKER_SANDBOX_NOTE "A hardened broker, of the group ${ORVO_BROKER_GROUP}: \
it\n# starts with CAP_SETGID alone, takes its group and drops the capability.")
  endif()
  configure_file("${ORVO_PACKAGING_DIR}/broker-system.service.in"
                 "${output_dir}/${ORVO_BROKER_SYSTEM_UNIT}" @ONLY)
  configure_file("${ORVO_PACKAGING_DIR}/broker.plist.in"
                 "${output_dir}/${ORVO_BROKER_PLIST_NAME}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(setting ORVO_TEAM_ID ORVO_APP_BUNDLE_ID ORVO_BROKER_PROGRAM OUTPUT_DIR)
    if(NOT DEFINED ${setting} OR "${${setting}}" STREQUAL "")
      message(FATAL_ERROR "BrokerUnits.cmake: -D${setting}=... is required")
    endif()
  endforeach()
  orvo_broker_units("${OUTPUT_DIR}")
endif()

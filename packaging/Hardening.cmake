# orvo_harden_script(<output file>
#                    [APP_BUNDLE_ID id] [TEAM_ID team]
#                    [APP_GROUP g] [HELPER_GROUP g] [BROKER_GROUP g])
#
# Writes the installer of hardened programs (orvo-harden.in beside this
# file) with a build's identity and groups baked in; each value not given is
# the build setting of the same name (ORVO_APP_BUNDLE_ID, ORVO_TEAM_ID,
# ORVO_APP_GROUP, ORVO_HELPER_GROUP, ORVO_BROKER_GROUP). The script is
# executable; run as root it makes the groups, verifies the signatures and
# installs the programs set-group-ID.
set(ORVO_HARDEN_STATE_DIR "/var/lib/orvo" CACHE PATH
    "Where orvo-harden records the groups it made, for remove-groups")
set(ORVO_HARDEN_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/orvo-harden.in")

function(orvo_harden_script output)
  cmake_parse_arguments(ARG "" "APP_BUNDLE_ID;TEAM_ID;APP_GROUP;HELPER_GROUP;BROKER_GROUP" "" ${ARGN})
  foreach(setting APP_BUNDLE_ID TEAM_ID APP_GROUP HELPER_GROUP BROKER_GROUP)
    if(DEFINED ARG_${setting})
      set(ORVO_${setting} "${ARG_${setting}}")
    endif()
  endforeach()
  configure_file("${ORVO_HARDEN_TEMPLATE}" "${output}" @ONLY)
  file(CHMOD "${output}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

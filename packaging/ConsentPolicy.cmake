# orvo_consent_policy(<output folder>)
#
# Writes <output folder>/<ORVO_APP_BUNDLE_ID>.policy, the polkit action file
# of the app's consents (consent.policy.in; orvo/consent/consent.hpp names
# its actions), and, in a build that installs, installs it where polkitd
# reads actions: <datadir>/polkit-1/actions, which is
# /usr/share/polkit-1/actions in the package (polkitd reads no other
# folder, so an install under another prefix must copy it there).
#
# Run as a script, it writes the file for the given identifier:
#
#   cmake -DORVO_APP_BUNDLE_ID=dev.orvo.app -DOUTPUT_DIR=out -P packaging/ConsentPolicy.cmake
set(ORVO_CONSENT_POLICY_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/consent.policy.in")

function(orvo_consent_policy output_dir)
  # The identifier becomes action ids and XML text unescaped.
  if(NOT ORVO_APP_BUNDLE_ID MATCHES "^[A-Za-z0-9][A-Za-z0-9.-]*$")
    message(FATAL_ERROR "ORVO_APP_BUNDLE_ID \"${ORVO_APP_BUNDLE_ID}\" is not a bundle identifier: "
                        "use letters, digits, \".\" and \"-\", starting with a letter or digit")
  endif()
  set(policy "${output_dir}/${ORVO_APP_BUNDLE_ID}.policy")
  configure_file("${ORVO_CONSENT_POLICY_TEMPLATE}" "${policy}" @ONLY)
  if(NOT CMAKE_SCRIPT_MODE_FILE AND ORVO_INSTALL)
    include(GNUInstallDirs)
    install(FILES "${policy}" DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions
            COMPONENT Runtime)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(setting ORVO_APP_BUNDLE_ID OUTPUT_DIR)
    if(NOT DEFINED ${setting} OR "${${setting}}" STREQUAL "")
      message(FATAL_ERROR "ConsentPolicy.cmake: -D${setting}=... is required")
    endif()
  endforeach()
  orvo_consent_policy("${OUTPUT_DIR}")
endif()

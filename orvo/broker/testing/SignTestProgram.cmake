# cmake -DCODESIGN=<orvo-codesign> -DIDENTITY=<folder> -DANCHORS=<trust-anchors folder>
#       -DTEAM=<team> -DIDENTIFIER=<identifier> -DPROGRAM=<file> -P SignTestProgram.cmake
#
# Signs PROGRAM in place as IDENTIFIER of TEAM, with a test identity kept in
# IDENTITY (made on first use: an anchor, installed into ANCHORS, a team key
# and its certificate). The broker's tests serve the broker in their own
# process, and the clients they start talk only to a broker signed by their
# team; so the test program is signed after each link.
foreach(variable CODESIGN IDENTITY ANCHORS TEAM IDENTIFIER PROGRAM)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "SignTestProgram.cmake: ${variable} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "SignTestProgram.cmake: ${ARGN} failed: ${errors}")
  endif()
endfunction()

file(MAKE_DIRECTORY "${IDENTITY}" "${ANCHORS}")
if(NOT EXISTS "${IDENTITY}/anchor.key")
  run("${CODESIGN}" anchor-key "${IDENTITY}/anchor.key" "${IDENTITY}/test.anchor")
endif()
if(NOT EXISTS "${IDENTITY}/team.key")
  run("${CODESIGN}" team-key --anchor-key "${IDENTITY}/anchor.key" --team "${TEAM}"
      --name "Orvo broker tests" "${IDENTITY}/team.key" "${IDENTITY}/team.cert")
endif()
# Put back in case the folder was cleaned.
file(COPY_FILE "${IDENTITY}/test.anchor" "${ANCHORS}/broker-tests.anchor")
run("${CODESIGN}" sign --key "${IDENTITY}/team.key" --certificate "${IDENTITY}/team.cert"
    --identifier "${IDENTIFIER}" "${PROGRAM}")

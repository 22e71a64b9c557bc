# Shows that cmake/CheckLayering.cmake catches what it is for: copies orvo/
# into WORK_DIR, adds files that include what their subsystem may not (and
# some that include what it may), and requires the check to fail with
# exactly the expected faults, and nothing for the allowed includes.
#
#   cmake -DROOMS=<table> -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder>
#         -P cmake/CheckLayeringFaults.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${SOURCE_DIR}/orvo DESTINATION ${WORK_DIR})

# A subsystem that the table names, as orvo_subsystem(sample DEPS base)
# would add it: its files are checked with no further step.
file(READ ${ROOMS} table)
string(APPEND table "list(APPEND orvo_rooms sample)\n"
                    "set(orvo_room_sample_folder orvo/sample)\n"
                    "set(orvo_room_sample_deps base)\n"
                    "set(orvo_room_sample_test_deps)\n")
file(WRITE ${WORK_DIR}/rooms.cmake "${table}")

# Each case: a file added to the copy, the header it includes, and the
# fault expected ("" when the include is allowed).
set(cases
  "orvo/envfiles/fault_undeclared.cpp|\"orvo/platform/os/unique_fd.hpp\"|envfiles names platform_os in no DEPS, nor does what it names"
  "orvo/protocol/fault_upward.cpp|<orvo/agentservice/agent_xpc.hpp>|protocol names agentservice in no DEPS, nor does what it names"
  "orvo/broker/fault_test_deps.cpp|\"orvo/protocol/agent_coding.hpp\"|protocol is in the TEST_DEPS of broker, for its tests alone"
  "orvo/broker/test_deps_test.cpp|\"orvo/protocol/agent_coding.hpp\"|"
  "orvo/envfiles/undeclared_test.cpp|\"orvo/broker/broker.hpp\"|envfiles names broker in neither DEPS nor TEST_DEPS, nor does what they name"
  "orvo/envfiles/fault_nowhere.cpp|\"orvo/nowhere/nowhere.hpp\"|no subsystem's folder holds it"
  "orvo/agentservice/through_deps.cpp|\"orvo/platform/codesign/codesign.hpp\"|"
  "orvo/agentservice/fault_private.cpp|\"orvo/platform/os/internal/system_error.hpp\"|a header of platform_os that is private to it"
  "orvo/platform/dispatch/layer_internal.cpp|\"orvo/platform/os/internal/system_error.hpp\"|"
  "orvo/envfiles/fault_testing.cpp|\"orvo/testing/temporary_folder.hpp\"|only test code includes orvo/testing/"
  "orvo/envfiles/testing_test.cpp|\"orvo/testing/temporary_folder.hpp\"|"
  "orvo/protocol/fault_own_testing.cpp|\"orvo/protocol/testing/tree_decoding.hpp\"|only test code includes a testing/ header"
  "orvo/testing/fault_support.cpp|\"orvo/base/bytes.hpp\"|orvo/testing/ includes nothing else of orvo/"
  "orvo/sample/fault_sample.cpp|\"orvo/envfiles/dotenv.hpp\"|sample names envfiles in no DEPS, nor does what it names"
  "orvo/sample/sample.hpp|\"orvo/base/bytes.hpp\"|"
)
set(expected "orvo/unregistered/unregistered.cpp: lies in no subsystem's folder (no orvo_subsystem call)")
file(WRITE ${WORK_DIR}/orvo/unregistered/unregistered.cpp "#include <string>\n")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 header)
  list(GET fields 2 fault)
  file(WRITE ${WORK_DIR}/${file} "#include <string>\n\n  #  include ${header}  // on purpose\n")
  if(NOT fault STREQUAL "")
    string(REGEX REPLACE "^[<\"](.*)[>\"]$" "\\1" path "${header}")
    list(APPEND expected "${file}: includes ${path}: ${fault}")
  endif()
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -DROOMS=${WORK_DIR}/rooms.cmake -DSOURCE_DIR=${WORK_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/CheckLayering.cmake
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with faults:\n${output}")
endif()
string(REPLACE "\n" ";" lines "${output}")
set(reported ${lines})
list(FILTER reported INCLUDE REGEX "^orvo/")
list(SORT reported)
list(SORT expected)
if(NOT reported STREQUAL expected)
  list(JOIN expected "\n" expected_text)
  list(JOIN reported "\n" reported_text)
  message(FATAL_ERROR "expected the faults\n${expected_text}\nbut the check reported\n${reported_text}")
endif()
list(LENGTH expected count)
message(STATUS "layering: the check reported the ${count} faults made on purpose, and no other")
file(REMOVE_RECURSE ${WORK_DIR})

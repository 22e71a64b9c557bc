# orvo_subsystem(NAME [DEPS subsystem...] [LIBS target...]
#                [TEST_DEPS subsystem...] [TEST_LIBS target...])
#
# Each folder under orvo/ is one subsystem: its sources (every .cpp but the
# *_test.cpp files) become the library orvo_<name> (orvo::<name>; static, or
# shared under BUILD_SHARED_LIBS), linked against the subsystems it names in
# DEPS and against the third-party libraries it names in LIBS, each declared
# in cmake/Dependencies.cmake. Its public headers are the .hpp files of the
# folder itself; those in internal/, testing/ and testdata/ stay private.
# The CTest test "layering" (orvo_layering_test, cmake/CheckLayering.cmake)
# holds every file of the folder to DEPS: it may include the headers of its
# own subsystem and the public headers of those DEPS names, directly or
# through theirs, and nothing else of orvo/.
#
# Each of its <unit>_test.cpp files becomes the test executable
# orvo_<name>_<unit>_test (orvo_<name>_test for the unit that carries the
# folder's own name, as orvo/platform/xpc/xpc.hpp does), linked with the test
# support library orvo_testing, the subsystems in TEST_DEPS and the
# libraries in TEST_LIBS, whose cases CTest discovers one by one. The tests
# and the code in testing/ and testdata/ may include also orvo/testing/ and
# what TEST_DEPS reaches.
#
# When Orvo is another project's subproject, a subsystem whose libraries or
# subsystems are missing is left out with a note.
function(orvo_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;TEST_DEPS;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(NOT sources)
    return()
  endif()

  set(dep_targets)
  set(missing)
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET orvo_${dep})
      list(APPEND dep_targets orvo_${dep})
    else()
      list(APPEND missing orvo_${dep})
    endif()
  endforeach()
  foreach(lib IN LISTS ARG_LIBS)
    if(NOT lib MATCHES "^\\$<" AND NOT TARGET ${lib})
      list(APPEND missing ${lib})
    endif()
  endforeach()
  if(missing)
    if(PROJECT_IS_TOP_LEVEL)
      message(FATAL_ERROR "orvo_${name} needs ${missing}, which is not defined")
    endif()
    list(JOIN missing ", " missing)
    message(STATUS "orvo: orvo_${name} is left out, as ${missing} is not available")
    set_property(GLOBAL APPEND PROPERTY ORVO_SUBSYSTEMS_LEFT_OUT ${name})
    return()
  endif()

  # The objects are compiled once, for the library and for orvo_core's
  # users alike; the library carries the usage requirements.
  add_library(orvo_${name}_objects OBJECT ${sources})
  target_include_directories(orvo_${name}_objects PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(orvo_${name}_objects
    PUBLIC ${ARG_LIBS} ${dep_targets}
    PRIVATE orvo_warnings)
  set_target_properties(orvo_${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)

  add_library(orvo_${name} $<TARGET_OBJECTS:orvo_${name}_objects>)
  add_library(orvo::${name} ALIAS orvo_${name})
  target_include_directories(orvo_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(orvo_${name} PUBLIC ${ARG_LIBS} ${dep_targets})
  # Until 1.0, a minor release may change the ABI, so it is part of the SONAME.
  set_target_properties(orvo_${name} PROPERTIES
    EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set_property(GLOBAL APPEND PROPERTY ORVO_SUBSYSTEMS ${name})
  set_property(GLOBAL PROPERTY ORVO_SUBSYSTEM_${name}_DEPS ${ARG_DEPS})
  set_property(GLOBAL PROPERTY ORVO_SUBSYSTEM_${name}_LIBS ${ARG_LIBS})
  set_property(GLOBAL PROPERTY ORVO_SUBSYSTEM_${name}_TEST_DEPS ${ARG_TEST_DEPS})
  file(RELATIVE_PATH room_folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL PROPERTY ORVO_SUBSYSTEM_${name}_FOLDER ${room_folder})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  orvo_install_subsystem(${name} ${headers})

  if(ORVO_BUILD_TESTS)
    set(test_dep_targets)
    foreach(dep IN LISTS ARG_TEST_DEPS)
      list(APPEND test_dep_targets orvo_${dep})
    endforeach()
    foreach(test_source IN LISTS tests)
      get_filename_component(unit_test ${test_source} NAME_WE)
      get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
      if(unit_test STREQUAL "${folder}_test")
        set(test_target orvo_${name}_test)
      else()
        set(test_target orvo_${name}_${unit_test})
      endif()
      add_executable(${test_target} ${test_source})
      target_link_libraries(${test_target} PRIVATE
        orvo_${name} orvo_testing ${test_dep_targets} ${ARG_TEST_LIBS} GTest::gmock GTest::gtest_main orvo_warnings)
      target_compile_definitions(${test_target} PRIVATE
        ORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
      gtest_discover_tests(${test_target}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${name}
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    endforeach()
  endif()
endfunction()

# orvo_layering_test(), called by itself once the whole project is read and
# so every subsystem defined: writes the table of
# subsystems (folder, DEPS, TEST_DEPS) that cmake/CheckLayering.cmake reads,
# and adds the CTest tests "layering", which checks the includes of every
# file under orvo/ against it, and "layering.catches_faults", which breaks a
# copy of the tree on purpose and requires each fault to be reported (label
# "layering"). A subsystem added with orvo_subsystem is in the table by that
# alone.
function(orvo_layering_test)
  if(NOT ORVO_BUILD_TESTS)
    return()
  endif()
  get_property(subsystems GLOBAL PROPERTY ORVO_SUBSYSTEMS)
  set(table "set(orvo_rooms ${subsystems})\n")
  foreach(name IN LISTS subsystems)
    foreach(property FOLDER DEPS TEST_DEPS)
      get_property(value GLOBAL PROPERTY ORVO_SUBSYSTEM_${name}_${property})
      string(TOLOWER ${property} key)
      string(APPEND table "set(orvo_room_${name}_${key} ${value})\n")
    endforeach()
  endforeach()
  set(rooms ${PROJECT_BINARY_DIR}/layering/rooms.cmake)
  file(CONFIGURE OUTPUT ${rooms} CONTENT "${table}")
  add_test(NAME layering
    COMMAND ${CMAKE_COMMAND} -DROOMS=${rooms} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake)
  add_test(NAME layering.catches_faults
    COMMAND ${CMAKE_COMMAND} -DROOMS=${rooms} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK_DIR=${PROJECT_BINARY_DIR}/layering/faults
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayeringFaults.cmake)
  set_tests_properties(layering layering.catches_faults PROPERTIES LABELS layering)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL orvo_layering_test)

# orvo_subsystem(NAME [DEPS subsystem...] [LIBS target...] [TEST_LIBS target...])
#
# Each folder under orvo/ is one subsystem: its sources (every .cpp but the
# *_test.cpp files) become the static library orvo_<name>, linked against the
# subsystems it names in DEPS, so that the layering is checked by the linker.
# Each of its <unit>_test.cpp files becomes the test executable
# orvo_<name>_<unit>_test (orvo_<name>_test for the unit that carries the
# folder's own name, as orvo/platform/xpc/xpc.hpp does), linked with the test
# support library
# orvo_testing, whose cases CTest discovers one by one.
function(orvo_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(NOT sources)
    return()
  endif()

  add_library(orvo_${name}_objects OBJECT ${sources})
  target_include_directories(orvo_${name}_objects PUBLIC ${PROJECT_SOURCE_DIR})
  set(dep_targets)
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET orvo_${dep})
      list(APPEND dep_targets orvo_${dep})
    endif()
  endforeach()
  target_link_libraries(orvo_${name}_objects
    PUBLIC ${ARG_LIBS} ${dep_targets}
    PRIVATE orvo_warnings)
  set_target_properties(orvo_${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)

  add_library(orvo_${name} STATIC $<TARGET_OBJECTS:orvo_${name}_objects>)
  target_link_libraries(orvo_${name} PUBLIC orvo_${name}_objects ${dep_targets})
  set_property(GLOBAL APPEND PROPERTY ORVO_SUBSYSTEM_OBJECTS orvo_${name}_objects)

  if(ORVO_BUILD_TESTS)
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
        orvo_${name} orvo_testing ${ARG_TEST_LIBS} GTest::gmock GTest::gtest_main orvo_warnings)
      target_compile_definitions(${test_target} PRIVATE
        ORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
      gtest_discover_tests(${test_target}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${name}
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    endforeach()
  endif()
endfunction()

# orvo_fuzz_target(<reader> LIBS target...)
#
# fuzz/<reader>_fuzz.cpp checks one reader of outside input in its
# LLVMFuzzerTestOneInput, linked against the subsystem libraries in LIBS.
#   - With ORVO_BUILD_FUZZERS (the "fuzz" preset: clang, whose libFuzzer
#     brings main()), it becomes the executable orvo_<reader>_fuzz, and the
#     target orvo_fuzzers builds every such executable.
#   - With ORVO_BUILD_TESTS (any compiler), it is linked with the replay
#     driver into orvo_<reader>_fuzz_replay, and the CTest test
#     fuzz.<reader> (label "fuzz") feeds it every file of
#     fuzz/corpus/<reader>/, so that each input kept there is checked on
#     every build.
function(orvo_fuzz_target reader)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${reader}_fuzz.cpp)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${reader})

  if(ORVO_BUILD_FUZZERS)
    set(fuzzer orvo_${reader}_fuzz)
    add_executable(${fuzzer} ${source} ${CMAKE_CURRENT_SOURCE_DIR}/fuzzing_mode.cpp)
    target_link_libraries(${fuzzer} PRIVATE ${ARG_LIBS} orvo_fuzz_support orvo_warnings)
    target_link_options(${fuzzer} PRIVATE -fsanitize=fuzzer)
    add_dependencies(orvo_fuzzers ${fuzzer})
  endif()

  if(ORVO_BUILD_TESTS)
    set(replay orvo_${reader}_fuzz_replay)
    add_executable(${replay} ${source} ${CMAKE_CURRENT_SOURCE_DIR}/replay_main.cpp)
    target_link_libraries(${replay} PRIVATE ${ARG_LIBS} orvo_fuzz_support orvo_warnings)
    add_test(NAME fuzz.${reader} COMMAND ${replay} ${corpus})
    set_tests_properties(fuzz.${reader} PROPERTIES LABELS fuzz)
  endif()
endfunction()

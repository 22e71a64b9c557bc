# Included by CTest after the discovered connector tests. The tests of
# run_limit_test.cpp wait out an agent tool's full 20-second limit, so they
# are labelled "slow", to be picked out or left out (ctest -L slow,
# ctest -LE slow), and given a high cost, so that a parallel run starts them
# first and the rest of the suite runs beside them.
foreach(slow_test IN LISTS orvo_connector_run_limit_test_TESTS)
  set_tests_properties(${slow_test} PROPERTIES LABELS "connector;slow" COST 1000)
endforeach()

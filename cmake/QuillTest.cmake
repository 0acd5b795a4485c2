# quill_add_test(<name> <sources>... [LIBS <libs>...]): one GoogleTest executable,
# its tests discovered into ctest.
function(quill_add_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quill_test_support GTest::gtest GTest::gtest_main)
  quill_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# The block every GoogleTest program under tests/ would otherwise repeat: the program, its
# libraries with GoogleTest's main, the project's strict warnings, and its cases listed for
# ctest. The whole runs of each program (tests/CMakeLists.txt) find it by its "_tests" name.
#
#   kestrune_add_test(<program> <source>... LINK <library>... [DISCOVER <option>...])
#
# DISCOVER's options go to gtest_discover_tests as they are (a prefix, the discovery mode,
# PROPERTIES ...). Anything else a program needs (include folders, definitions, link
# options) is added to the target after the call.
include(GoogleTest)

function(kestrune_add_test program)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINK;DISCOVER")
  add_executable(${program} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${program} PRIVATE ${arg_LINK} GTest::gtest_main)
  kestrune_strict_warnings(${program})
  gtest_discover_tests(${program} ${arg_DISCOVER})
endfunction()

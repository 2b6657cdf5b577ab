# Run by ctest when it starts, once per group of kfw_wine_gtest (cmake/wine-gtest.cmake):
# one entry per case of the group's list, which the build wrote from the binary's
# --gtest_list_tests. Set by the group's file: kfw_group, kfw_list_file, kfw_timeout
# and kfw_add_case(name filter timeout).
if(NOT EXISTS "${kfw_list_file}")
  # Not built yet: one entry that fails and says so.
  add_test("${kfw_group}_NOT_BUILT" "${kfw_group}_NOT_BUILT")
  return()
endif()

file(STRINGS "${kfw_list_file}" kfw_lines)
set(kfw_suite "")
set(kfw_count 0)
foreach(kfw_line IN LISTS kfw_lines)
  string(REPLACE "\r" "" kfw_line "${kfw_line}")
  # "Suite." or "Prefix/Suite.  # TypeParam = ..." opens a suite; "  Case" or
  # "  Case/0  # GetParam() = ..." is one of its cases.
  string(REGEX REPLACE "  #.*" "" kfw_line "${kfw_line}")
  if(kfw_line MATCHES "^([^ ].*\\.)$")
    set(kfw_suite "${CMAKE_MATCH_1}")
  elseif(kfw_line MATCHES "^  ([^ ]+)$")
    set(kfw_case "${kfw_suite}${CMAKE_MATCH_1}")
    if(kfw_case MATCHES "(^|\\.)DISABLED_")
      continue()
    endif()
    kfw_add_case("${kfw_group}.${kfw_case}" "${kfw_case}" "${kfw_timeout}")
    math(EXPR kfw_count "${kfw_count} + 1")
  endif()
endforeach()
if(kfw_count EQUAL 0)
  # A group without cases is a mistake in its filter, not a pass.
  add_test("${kfw_group}_NO_CASES" "${kfw_group}_NO_CASES")
endif()

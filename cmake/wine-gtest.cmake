# Every GoogleTest case of a Windows test binary as a ctest entry of its own, run under
# Wine, so that a failing or hanging case is named by ctest and costs only its own
# time-out.
#
#   kfw_wine_gtest(<target> [NAME <group>] [FILTER <gtest filter>]
#                  [RUNNER <command>...] [ARGS <arg>...]
#                  [TIMEOUT <seconds>] [PARALLEL]
#                  [PROPERTIES <property> <value> ...])
#
# The cases are listed when the binary is built (<binary> --gtest_list_tests under Wine,
# in a prefix of the build tree kept for that alone, cmake/wine-list.sh.in), and ctest
# reads the list when it starts (cmake/wine-gtest-cases.cmake), so a case added to a
# source file becomes an entry at the next build. Each entry is named
# <group>.<Suite>.<Case> (the group is the target's name unless NAME gives another) and
# runs RUNNER (by default the target's CROSSCOMPILING_EMULATOR, else the test
# emulator) with the binary, --gtest_filter=<the case> and ARGS.
#
#   FILTER     the cases of this group, as GoogleTest's --gtest_filter reads it; one
#              binary may give several groups with properties of their own, such as
#              its slow cases with a longer TIMEOUT
#   TIMEOUT    seconds per case (default 60)
#   PARALLEL   the group's cases may run side by side; without it they run one at a
#              time (as they did in one process), under the lock kfw_cases_<group>
#   PROPERTIES ctest properties of every case (FIXTURES_REQUIRED, RESOURCE_LOCK, ...);
#              a RESOURCE_LOCK given here is held as well as the group's own
#
# A case that calls GTEST_SKIP shows as "Skipped"; one whose filter matched nothing
# (a list older than its binary) fails. Every case has KFW_WINE_GTEST_CASE=1 in its
# environment (kept apart from an ENVIRONMENT given in PROPERTIES): the test runner
# (cmake/wine-run.sh.in) then names a start of Wine that ended before the binary wrote
# anything, and makes one more start.
set(KFW_WINE_GTEST_CASES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/wine-gtest-cases.cmake)

function(kfw_wine_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PARALLEL" "NAME;FILTER;TIMEOUT"
                        "RUNNER;ARGS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kfw_wine_gtest(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(group ${target})
  if(arg_NAME)
    set(group ${arg_NAME})
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 60)
  endif()
  if(NOT arg_RUNNER)
    get_target_property(arg_RUNNER ${target} CROSSCOMPILING_EMULATOR)
    if(NOT arg_RUNNER)
      set(arg_RUNNER ${KFW_TEST_EMULATOR})
    endif()
  endif()

  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/cases/${group}.list)
  set(list_args --gtest_list_tests)
  if(arg_FILTER)
    list(APPEND list_args --gtest_filter=${arg_FILTER})
  endif()
  add_custom_command(
    OUTPUT ${list_file}
    COMMAND ${KFW_WINE_LIST} ${list_file} $<TARGET_FILE:${target}> ${list_args}
    DEPENDS ${target} ${KFW_WINE_LIST}
    COMMENT "Listing the cases of ${group}"
    VERBATIM)
  add_custom_target(${group}_cases ALL DEPENDS ${list_file})

  # The properties of every case, written out as code for ctest: each value in brackets,
  # so that a list value (two fixtures, two locks) stays one value.
  set(props "")
  set(name "")
  set(has_lock FALSE)
  foreach(item IN LISTS arg_PROPERTIES)
    if(name STREQUAL "")
      # A list value given unquoted would shift every pair after it.
      if(NOT item MATCHES "^[A-Z][A-Z_]*$")
        message(FATAL_ERROR "kfw_wine_gtest(${target}): '${item}' is no property name "
                            "(quote a value that is a list)")
      endif()
      set(name ${item})
      continue()
    endif()
    if(name STREQUAL "RESOURCE_LOCK" AND NOT arg_PARALLEL)
      set(item "kfw_cases_${group};${item}")
      set(has_lock TRUE)
    endif()
    string(APPEND props " ${name} [==[${item}]==]")
    set(name "")
  endforeach()
  if(NOT name STREQUAL "")
    message(FATAL_ERROR "kfw_wine_gtest(${target}): PROPERTIES ${name} has no value")
  endif()
  if(NOT arg_PARALLEL AND NOT has_lock)
    string(APPEND props " RESOURCE_LOCK [==[kfw_cases_${group}]==]")
  endif()
  set(command "")
  foreach(item IN LISTS arg_RUNNER)
    string(APPEND command " [==[${item}]==]")
  endforeach()
  string(APPEND command " [==[$<TARGET_FILE:${target}>]==] \"--gtest_filter=\${filter}\"")
  foreach(item IN LISTS arg_ARGS)
    string(APPEND command " [==[${item}]==]")
  endforeach()

  # Read by ctest when it starts: the group's settings, then the list of its cases.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/cases/${group}.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT "\
set(kfw_group [==[${group}]==])
set(kfw_list_file [==[${list_file}]==])
set(kfw_timeout [==[${arg_TIMEOUT}]==])
function(kfw_add_case name filter timeout)
  add_test(\"\${name}\"${command})
  set_tests_properties(\"\${name}\" PROPERTIES TIMEOUT \"\${timeout}\"
    SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]
    FAIL_REGULAR_EXPRESSION [==[\\[==========\\] 0 tests from 0 test suites ran]==]
    ENVIRONMENT_MODIFICATION [==[KFW_WINE_GTEST_CASE=set:1]==]${props})
endfunction()
include([==[${KFW_WINE_GTEST_CASES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

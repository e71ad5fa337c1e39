# One ctest test per GoogleTest suite, not per case. A sanitized test process
# takes about a CPU-second to start, more than most cases take to run, so every
# suite runs its cases in one process. The suites are listed when ctest runs
# (the executable is asked again only after it was rebuilt), so new suites
# need no re-configure. A failing case is named in the suite's output.
#
# The suites named by EACH_CASE run one ctest test per case instead, named
# "Suite.Case", each with its own time limit (CASE_TIMEOUT seconds, or the one
# ctest is given): for suites whose cases each take many seconds (starting
# programs of their own), so a loaded machine neither runs them one after the
# other nor spends one limit on all of them. Cases added later are picked up
# the same way as new suites.
set(TALVO_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TalvoTestSuitesList.cmake")

# talvo_test_suites(<target> [LABEL <label>] [ENVIRONMENT <VAR=value>...]
#                   [EACH_CASE <suite>...] [CASE_TIMEOUT <seconds>])
function(talvo_test_suites target)
  cmake_parse_arguments(ARG "" "LABEL;CASE_TIMEOUT" "ENVIRONMENT;EACH_CASE" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL ${target})
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  string(CONCAT content
    "set(talvo_suites_executable [==[$<TARGET_FILE:${target}>]==])\n"
    "set(talvo_suites_list [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.txt]==])\n"
    "set(talvo_suites_target [==[${target}]==])\n"
    "set(talvo_suites_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(talvo_suites_label [==[${ARG_LABEL}]==])\n"
    "set(talvo_suites_environment [==[${ARG_ENVIRONMENT}]==])\n"
    "set(talvo_suites_each_case [==[${ARG_EACH_CASE}]==])\n"
    "set(talvo_suites_case_timeout [==[${ARG_CASE_TIMEOUT}]==])\n"
    "include([==[${TALVO_TEST_SUITES_SCRIPT}]==])\n")
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

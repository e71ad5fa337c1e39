# Read by ctest (see TalvoTestSuites.cmake): adds one test per GoogleTest suite
# of ${talvo_suites_executable}, and one per case of the suites in
# ${talvo_suites_each_case}. Expects the talvo_suites_* variables set.

if(NOT EXISTS "${talvo_suites_executable}")
  # As GoogleTest's own discovery does: ctest reports the missing executable.
  add_test("${talvo_suites_target}_NOT_BUILT" "${talvo_suites_target}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${talvo_suites_list}" OR "${talvo_suites_executable}" IS_NEWER_THAN "${talvo_suites_list}")
  execute_process(
    COMMAND "${talvo_suites_executable}" --gtest_list_tests
    WORKING_DIRECTORY "${talvo_suites_directory}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Could not list the tests of ${talvo_suites_executable} (${result}):\n"
      "${listing}${listing_errors}")
  endif()
  # A suite line is the suite's name and a dot, a typed suite's followed by
  # "# TypeParam = ..."; its cases follow indented, a parameterised case's
  # followed by "# GetParam() = ...". Parameterised and typed suites are named
  # "Prefix/Suite" (and "Prefix/Suite/0"), their cases "Case/0": a filter takes
  # them as they are. The list holds every case as "Suite.Case".
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  set(cases "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(suite AND line MATCHES "^  ([A-Za-z0-9_/]+)( +#.*)?$")
      list(APPEND cases "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES cases)
  string(REPLACE ";" "\n" cases "${cases}")
  # Written whole, then renamed: another ctest may be reading the list.
  file(WRITE "${talvo_suites_list}.new" "${cases}\n")
  file(RENAME "${talvo_suites_list}.new" "${talvo_suites_list}")
endif()

# Only every case skipped counts as skipped: the summary counts no passed
# case, lists the skipped ones, and no failed list follows them.
set(talvo_suites_skipped
  "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*([^[]|$)")

# One test: a suite's cases or one case. A disabled suite or case (gtest runs
# none unless asked) is shown as such.
function(talvo_suites_add name filter)
  add_test("${name}" "${talvo_suites_executable}" "--gtest_filter=${filter}")
  if(name MATCHES "(^|/|[.])DISABLED_")
    set_tests_properties("${name}" PROPERTIES DISABLED TRUE)
  endif()
  set_tests_properties("${name}" PROPERTIES
    WORKING_DIRECTORY "${talvo_suites_directory}"
    LABELS "${talvo_suites_label}"
    ENVIRONMENT "${talvo_suites_environment}"
    SKIP_REGULAR_EXPRESSION "${talvo_suites_skipped}")
endfunction()

file(STRINGS "${talvo_suites_list}" cases)
set(suites "")
foreach(case IN LISTS cases)
  string(FIND "${case}" "." dot)
  string(SUBSTRING "${case}" 0 ${dot} suite)
  # list(FIND), not IN_LIST: ctest reads this file under the old policies.
  list(FIND talvo_suites_each_case "${suite}" each_case)
  list(FIND suites "${suite}" listed)
  if(NOT each_case EQUAL -1)
    talvo_suites_add("${case}" "${case}")
    if(talvo_suites_case_timeout)
      set_tests_properties("${case}" PROPERTIES TIMEOUT "${talvo_suites_case_timeout}")
    endif()
  elseif(listed EQUAL -1)
    list(APPEND suites "${suite}")
    talvo_suites_add("${suite}" "${suite}.*")
  endif()
endforeach()

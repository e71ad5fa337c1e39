# Read by ctest (see TalvoTestSuites.cmake): adds one test per GoogleTest suite
# of ${talvo_suites_executable}. Expects the talvo_suites_* variables set.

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
  # "# TypeParam = ..."; its cases follow indented. Parameterised and typed
  # suites are named "Prefix/Suite" (and "Prefix/Suite/0"): a filter takes them as they are.
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  string(REPLACE ";" "\n" suites "${suites}")
  # Written whole, then renamed: another ctest may be reading the list.
  file(WRITE "${talvo_suites_list}.new" "${suites}\n")
  file(RENAME "${talvo_suites_list}.new" "${talvo_suites_list}")
endif()

file(STRINGS "${talvo_suites_list}" suites)
foreach(suite IN LISTS suites)
  add_test("${suite}" "${talvo_suites_executable}" "--gtest_filter=${suite}.*")
  # gtest runs no DISABLED_ case unless asked; a disabled suite is shown as such.
  if(suite MATCHES "(^|/)DISABLED_")
    set_tests_properties("${suite}" PROPERTIES DISABLED TRUE)
  endif()
  # Skipped only when every case of the suite skipped: the summary counts no
  # passed case, lists the skipped ones, and no failed list follows them.
  set_tests_properties("${suite}" PROPERTIES
    WORKING_DIRECTORY "${talvo_suites_directory}"
    LABELS "${talvo_suites_label}"
    ENVIRONMENT "${talvo_suites_environment}"
    SKIP_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*([^[]|$)")
endforeach()

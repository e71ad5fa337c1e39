# Registers the sample's suites as the build tree does, runs them with ctest
# and checks each suite's outcome. Needs SAMPLE, SCRIPT, CTEST and WORK.
# A folder of its own under WORK, so runs of the suite side by side on one tree don't meet.
string(RANDOM LENGTH 12 run)
set(WORK "${WORK}/${run}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/CTestTestfile.cmake"
  "set(talvo_suites_executable [==[${SAMPLE}]==])\n"
  "set(talvo_suites_list [==[${WORK}/sample_suites.txt]==])\n"
  "set(talvo_suites_target Sample)\n"
  "set(talvo_suites_directory [==[${WORK}]==])\n"
  "set(talvo_suites_label SampleLabel)\n"
  "set(talvo_suites_environment [==[TALVO_SAMPLE=1]==])\n"
  "include([==[${SCRIPT}]==])\n")

execute_process(COMMAND "${CTEST}" --output-on-failure --timeout 60
  WORKING_DIRECTORY "${WORK}" OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(APPEND out "${err}")

set(failures "")
function(expect pattern why)
  if(NOT out MATCHES "${pattern}")
    set(failures "${failures}  ${why}\n" PARENT_SCOPE)
  endif()
endfunction()
expect("Test +#[0-9]+: AllPass [.]+ +Passed" "a passing suite passes")
expect("Test +#[0-9]+: AllSkipped [.]+[*]+Skipped" "a suite whose every case skipped is skipped")
expect("Test +#[0-9]+: SomeSkipped [.]+ +Passed" "a suite with one skipped case passes")
expect("Test +#[0-9]+: SkipThenFail [.]+[*]+Failed" "a failure after a skip fails the suite")
expect("Test +#[0-9]+: OneFails [.]+[*]+Failed" "a failing case fails its suite")
expect("\\[  FAILED  \\] OneFails.ComparesWrongly" "the output names the failing case")
expect("\\[  FAILED  \\] SkipThenFail.BreaksTheSum" "the output names the case failing after a skip")
expect("Test +#[0-9]+: DISABLED_Parked [.]+[*]+Not Run .Disabled." "a disabled suite is shown disabled")
expect("Test +#[0-9]+: Evens/Parity [.]+ +Passed" "an instantiated parameterised suite runs as one")
expect("Test +#[0-9]+: Width/0 [.]+ +Passed" "each type of a typed suite runs")
expect("Test +#[0-9]+: Width/1 [.]+ +Passed" "each type of a typed suite runs")
expect("Total Test time" "ctest ran to its end")
expect("Test +#[0-9]+: Environment [.]+ +Passed" "the suite's environment reaches it")
if(out MATCHES "RUN +\\] OneFails.DISABLED_NeverRuns")
  string(APPEND failures "  a disabled case stays out of its suite's run\n")
endif()
execute_process(COMMAND "${CTEST}" -N -L SampleLabel WORKING_DIRECTORY "${WORK}" OUTPUT_VARIABLE labelled)
if(NOT labelled MATCHES "Total Tests: 10\n")
  string(APPEND failures "  every suite carries the label:\n${labelled}\n")
endif()
if(NOT failures)
  file(REMOVE_RECURSE "${WORK}")
endif()
if(failures)
  message(FATAL_ERROR "Per-suite registration:\n${failures}\nctest said:\n${out}")
endif()

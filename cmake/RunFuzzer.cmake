# Runs one libFuzzer target as a test (cmake -P), called by the tests that
# tarvolin_fuzzers adds:
#   FUZZER  the target's program
#   CORPUS  its committed corpus folder (read when it exists, never written)
#   WORK    the run's own folder, in the build's private temporary folder
#   ARGS    libFuzzer's options, separated by "|"
# The run starts from an empty WORK: "new" (the first corpus folder, where
# libFuzzer writes the inputs it finds, so that the committed corpus is never
# written and no earlier run's inputs change this run), "tmp" (the target's
# TMPDIR, so that what a failing run leaves lies here too) and the
# artifacts (crash-, leak-, timeout-, oom- and slow-unit- files). A run that
# passes removes WORK; one that fails keeps it and names it.
foreach(variable FUZZER CORPUS WORK ARGS)
    if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
        message(FATAL_ERROR "RunFuzzer.cmake: ${variable} is not given")
    endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/new" "${WORK}/tmp")
set(ENV{TMPDIR} "${WORK}/tmp")

string(REPLACE "|" ";" arguments "${ARGS}")
set(corpora "${WORK}/new")
if(NOT "${CORPUS}" STREQUAL "" AND IS_DIRECTORY "${CORPUS}")
    list(APPEND corpora "${CORPUS}")
endif()
execute_process(
    COMMAND "${FUZZER}" ${arguments} "-artifact_prefix=${WORK}/" ${corpora}
    WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE status)

if("${status}" STREQUAL "0")
    file(REMOVE_RECURSE "${WORK}")
else()
    file(GLOB kept LIST_DIRECTORIES false RELATIVE "${WORK}"
        "${WORK}/crash-*" "${WORK}/leak-*" "${WORK}/timeout-*" "${WORK}/oom-*")
    if(kept)
        list(JOIN kept " " kept)
        set(kept "the input that failed: ${kept}")
    else()
        set(kept "no input kept")
    endif()
    message(FATAL_ERROR "${FUZZER} ended with ${status}; its folder is kept: ${WORK}"
        " (${kept}). To keep an input as a seed once it is fixed, copy it"
        " into ${CORPUS}/ under a name that says what it holds.")
endif()

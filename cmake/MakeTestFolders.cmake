# Makes the tests' folders: FOLDERS (entries between "|") as they come, and
# PRIVATE (the same, parents first) each private to this user: made with mode 0700 when
# missing; one that is there must be a folder (not a link) of this user's
# with that mode, or nothing is used (a folder in /tmp that someone else made
# or changed could be read or filled by them). Run with cmake -P.
string(REPLACE "|" ";" FOLDERS "${FOLDERS}")
string(REPLACE "|" ";" PRIVATE "${PRIVATE}")
foreach(folder IN LISTS FOLDERS)
    file(MAKE_DIRECTORY "${folder}")
endforeach()
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(folder IN LISTS PRIVATE)
    if(NOT EXISTS "${folder}" AND NOT IS_SYMLINK "${folder}")
        execute_process(COMMAND mkdir -m 0700 "${folder}" RESULT_VARIABLE made ERROR_QUIET)
    endif()
    set(info "")
    if(NOT IS_SYMLINK "${folder}")
        execute_process(COMMAND stat -c "%u %a %F" "${folder}" OUTPUT_VARIABLE info
            OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(NOT info STREQUAL "${uid} 700 directory")
        message(FATAL_ERROR "${folder} is not a private folder of this user's (${info}): the tests would not use it")
    endif()
endforeach()

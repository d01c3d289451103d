# Makes the tests' folders: FOLDERS (entries between "|") as they come, and
# PRIVATE (the same, parents first) each this user's alone: made when
# missing, the first with mode 0711 (others may pass through to the private
# folders that tests make in it for another user, but neither list nor add
# anything), the others 0700. One that is there must be a folder (not a link)
# of this user's (it is given the mode), or nothing is used (a folder in /tmp
# that someone else made could be read or filled by them). Run with cmake -P.
string(REPLACE "|" ";" FOLDERS "${FOLDERS}")
string(REPLACE "|" ";" PRIVATE "${PRIVATE}")
foreach(folder IN LISTS FOLDERS)
    file(MAKE_DIRECTORY "${folder}")
endforeach()
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(mode 711)
foreach(folder IN LISTS PRIVATE)
    if(NOT EXISTS "${folder}" AND NOT IS_SYMLINK "${folder}")
        execute_process(COMMAND mkdir -m "0${mode}" "${folder}" RESULT_VARIABLE made ERROR_QUIET)
    endif()
    set(info "")
    if(NOT IS_SYMLINK "${folder}")
        execute_process(COMMAND stat -c "%u %a %F" "${folder}" OUTPUT_VARIABLE info
            OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        # This user's own folder with another mode (an earlier build's) is
        # given the mode.
        if(info MATCHES "^${uid} [0-7]+ directory$" AND NOT info STREQUAL "${uid} ${mode} directory")
            execute_process(COMMAND chmod "0${mode}" "${folder}")
            execute_process(COMMAND stat -c "%u %a %F" "${folder}" OUTPUT_VARIABLE info
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        endif()
    endif()
    if(NOT info STREQUAL "${uid} ${mode} directory")
        message(FATAL_ERROR "${folder} is not a folder of this user's alone with mode ${mode} (${info}): "
                            "the tests would not use it")
    endif()
    set(mode 700)
endforeach()

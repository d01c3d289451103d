# Shared build settings and helpers of every subsystem.

set(TARVOLIN_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(TARVOLIN_ROOT ${TARVOLIN_ROOT} ABSOLUTE)

add_library(tarvolin_options INTERFACE)
target_compile_options(tarvolin_options INTERFACE -Wall -Wextra)
target_include_directories(tarvolin_options INTERFACE
    ${TARVOLIN_ROOT}
    ${TARVOLIN_ROOT}/TarvolinCore/Source)
target_compile_definitions(tarvolin_options INTERFACE _FILE_OFFSET_BITS=64)
find_package(Threads REQUIRED)
target_link_libraries(tarvolin_options INTERFACE Threads::Threads)

if(TARVOLIN_SANITIZE)
    set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_compile_options(tarvolin_options INTERFACE ${_san})
    target_link_options(tarvolin_options INTERFACE ${_san})
endif()

if(TARVOLIN_TSAN)
    if(TARVOLIN_SANITIZE)
        message(FATAL_ERROR "TARVOLIN_TSAN and TARVOLIN_SANITIZE exclude each other")
    endif()
    set(_tsan -fsanitize=thread -fno-omit-frame-pointer)
    target_compile_options(tarvolin_options INTERFACE ${_tsan})
    target_link_options(tarvolin_options INTERFACE ${_tsan})
endif()

if(TARVOLIN_FUZZ)
    target_compile_options(tarvolin_options INTERFACE
        -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1)
    target_link_options(tarvolin_options INTERFACE -fsanitize=address,undefined)
    # The fuzz targets' list for scripts/fuzz.sh, one line per target:
    # name, corpus folder and allocation limit (MB), separated by tabs.
    set(TARVOLIN_FUZZ_TARGET_LIST ${CMAKE_BINARY_DIR}/fuzzers/targets.tsv)
    file(WRITE ${TARVOLIN_FUZZ_TARGET_LIST} "")
endif()

# tarvolin_library(NAME SOURCES_DIR dir... DEPS lib...)
# A static library of every .cpp file in the given folders (not recursive).
function(tarvolin_library name)
    cmake_parse_arguments(ARG "" "" "DIRS;DEPS;SOURCES" ${ARGN})
    set(srcs ${ARG_SOURCES})
    foreach(d IN LISTS ARG_DIRS)
        file(GLOB found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
        list(APPEND srcs ${found})
    endforeach()
    if(NOT srcs)
        # A folder whose sources have not arrived yet.
        add_library(${name} INTERFACE)
        target_link_libraries(${name} INTERFACE tarvolin_options ${ARG_DEPS})
        return()
    endif()
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC tarvolin_options ${ARG_DEPS})
endfunction()

# The folders every test, fuzz run and script test gets: its home, its XDG
# folders and its temporary folder are the build's own, so that a run leaves
# nothing in the person's home or in /tmp itself and two builds side by side
# never share them. Home, configuration, data, cache and state lie in the
# build folder. The temporary and runtime folders hold the tests' sockets,
# whose paths must stay short (a socket address holds 107 bytes), so they lie
# in a private folder of the build's in /tmp, named after the build folder's
# path: made (0700) or checked (ours, 0700, no link) when the build is
# configured and by every build (the target tarvolin_test_folders).
set(TARVOLIN_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
set(TARVOLIN_TEST_STATE_DIR ${CMAKE_BINARY_DIR}/test-state)
string(SHA1 _build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_build_hash}" 0 8 _build_hash)
set(TARVOLIN_TEST_SHORT_DIR /tmp/tvtests-${_build_hash} CACHE INTERNAL "The tests' temporary and runtime folders")
set(TARVOLIN_TEST_TMPDIR ${TARVOLIN_TEST_SHORT_DIR})
set(TARVOLIN_TEST_RUNTIME_DIR ${TARVOLIN_TEST_SHORT_DIR}/run)
set(TARVOLIN_TEST_ENVIRONMENT
    "HOME=${TARVOLIN_TEST_HOME}"
    "XDG_CONFIG_HOME=${TARVOLIN_TEST_HOME}/.config"
    "XDG_DATA_HOME=${TARVOLIN_TEST_HOME}/.local/share"
    "XDG_CACHE_HOME=${TARVOLIN_TEST_HOME}/.cache"
    "XDG_STATE_HOME=${TARVOLIN_TEST_STATE_DIR}"
    "XDG_RUNTIME_DIR=${TARVOLIN_TEST_RUNTIME_DIR}"
    "TMPDIR=${TARVOLIN_TEST_TMPDIR}")
set(TARVOLIN_TEST_FOLDERS
    ${TARVOLIN_TEST_HOME}/.config ${TARVOLIN_TEST_HOME}/.local/share ${TARVOLIN_TEST_HOME}/.cache
    ${TARVOLIN_TEST_STATE_DIR})
if(TARVOLIN_TESTS AND NOT TARVOLIN_FUZZ)
    # The lists go with "|" between their entries: a ";" would split the
    # command's argument.
    string(REPLACE ";" "|" _folders "${TARVOLIN_TEST_FOLDERS}")
    set(_folders_command ${CMAKE_COMMAND} "-DFOLDERS=${_folders}"
        "-DPRIVATE=${TARVOLIN_TEST_SHORT_DIR}|${TARVOLIN_TEST_RUNTIME_DIR}"
        -P ${CMAKE_CURRENT_LIST_DIR}/MakeTestFolders.cmake)
    execute_process(COMMAND ${_folders_command} RESULT_VARIABLE _folders_made)
    if(NOT _folders_made EQUAL 0)
        message(FATAL_ERROR "The tests' folders cannot be made")
    endif()
    add_custom_target(tarvolin_test_folders ALL
        COMMAND ${_folders_command}
        COMMENT "The tests' home, XDG and temporary folders"
        VERBATIM)
endif()

# Gives tests the environment above (and the source folder's path); for the
# tests a discovery lists, through a file that CTest includes after the
# discovery's own: the discovery's PROPERTIES keep one variable only (a list
# does not survive its script).
function(tarvolin_test_environment)
    cmake_parse_arguments(ARG "" "DISCOVERED" "TESTS" ${ARGN})
    set(environment ${TARVOLIN_TEST_ENVIRONMENT} "TARVOLIN_SOURCE_DIR=${TARVOLIN_ROOT}")
    if(ARG_TESTS)
        set_tests_properties(${ARG_TESTS} PROPERTIES ENVIRONMENT "${environment}")
    endif()
    if(ARG_DISCOVERED)
        set(file ${CMAKE_CURRENT_BINARY_DIR}/${ARG_DISCOVERED}_environment.cmake)
        file(WRITE ${file}
            "if(${ARG_DISCOVERED})\n"
            "  set_tests_properties(\${${ARG_DISCOVERED}} PROPERTIES ENVIRONMENT [==[${environment}]==])\n"
            "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
    endif()
endfunction()

# tarvolin_tests(NAME DIR dir DEPS lib... [SOURCES file...])
# One GoogleTest executable of every .cpp file in DIR, plus the SOURCES
# (files of another test folder the program shares, e.g. a test
# environment); each test case runs as its own CTest test. Tests run with their folder as working directory
# of the build, and see the macro TARVOLIN_SOURCE_DIR for fixtures.
function(tarvolin_tests name)
    if(NOT TARVOLIN_TESTS OR TARVOLIN_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "DIR" "DEPS;SOURCES" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
    if(NOT srcs)
        return()
    endif()
    # Every test program runs in a temporary folder of its own and fails
    # when its tests leave anything there (TestSupport/TestTemporaryFolder.cpp).
    add_executable(${name} ${srcs} ${ARG_SOURCES} ${TARVOLIN_ROOT}/TestSupport/TestTemporaryFolder.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    if(TARGET TarvolinTestSupport)
        target_link_libraries(${name} PRIVATE TarvolinTestSupport)
    endif()
    target_compile_definitions(${name} PRIVATE
        TARVOLIN_SOURCE_DIR="${TARVOLIN_ROOT}"
        TARVOLIN_TEST_DATA_DIR="${ARG_DIR}/Data")
    # The logs, assertion reports, registry values and commit journals of the
    # code under test go to the build's own folders, not to the user's.
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        TEST_LIST ${name}_TESTS
        PROPERTIES TIMEOUT 600)
    tarvolin_test_environment(DISCOVERED ${name}_TESTS)
endfunction()

# tarvolin_fuzzers(DIR dir DEPS lib... [MALLOC_LIMIT_MB n])
# Every .cpp file in DIR is one libFuzzer target named fuzz_<file>.
# The fuzz build (TARVOLIN_FUZZ, clang) builds them; the test build, given
# TARVOLIN_FUZZ_BIN_DIR, runs each as the test fuzz.<file>: every input of
# its committed corpus DIR/corpus/<file>/ (only read), then mutations, with
# the seed TARVOLIN_FUZZ_SEED until TARVOLIN_FUZZ_RUNS inputs have run, so
# that how much is tried never depends on the machine's speed (the search
# for new inputs is scripts/fuzz.sh's; the fuzz build lists its targets for
# it in fuzzers/targets.tsv). Each run happens in a folder of its own that
# it removes when it passes (cmake/RunFuzzer.cmake). Each run stops (and
# the test fails) when the process passes 2048 MB, when a single allocation passes
# MALLOC_LIMIT_MB (default: the same 2048 MB), or when one input runs for
# more than 60 seconds.
function(tarvolin_fuzzers)
    cmake_parse_arguments(ARG "" "DIR;MALLOC_LIMIT_MB" "DEPS" ${ARGN})
    if(NOT ARG_MALLOC_LIMIT_MB)
        set(ARG_MALLOC_LIMIT_MB 2048)
    endif()
    file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
    foreach(src IN LISTS srcs)
        get_filename_component(base ${src} NAME_WE)
        set(target fuzz_${base})
        if(TARVOLIN_FUZZ)
            add_executable(${target} ${src})
            target_link_libraries(${target} PRIVATE ${ARG_DEPS})
            target_link_options(${target} PRIVATE -fsanitize=fuzzer)
            set_target_properties(${target} PROPERTIES
                RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
            file(APPEND ${TARVOLIN_FUZZ_TARGET_LIST}
                "${target}\t${ARG_DIR}/corpus/${base}\t${ARG_MALLOC_LIMIT_MB}\n")
        elseif(TARVOLIN_TESTS AND TARVOLIN_FUZZ_BIN_DIR)
            # The target's own output (diagnostics, messages of the code
            # under test) is dropped (-close_fd_mask=3); libFuzzer's lines
            # and the sanitizers' reports still reach the test's output.
            # No corpus reload: only this run writes its folder.
            set(options -seed=${TARVOLIN_FUZZ_SEED} -runs=${TARVOLIN_FUZZ_RUNS}
                -reload=0 -rss_limit_mb=2048 -malloc_limit_mb=${ARG_MALLOC_LIMIT_MB}
                -timeout=60 -print_final_stats=1 -close_fd_mask=3)
            string(REPLACE ";" "|" options "${options}")
            add_test(NAME fuzz.${base}
                COMMAND ${CMAKE_COMMAND}
                    -DFUZZER=${TARVOLIN_FUZZ_BIN_DIR}/${target}
                    -DCORPUS=${ARG_DIR}/corpus/${base}
                    -DWORK=${TARVOLIN_TEST_SHORT_DIR}/fuzz.${base}
                    "-DARGS=${options}"
                    -P ${TARVOLIN_ROOT}/cmake/RunFuzzer.cmake)
            set_tests_properties(fuzz.${base} PROPERTIES TIMEOUT 300)
            tarvolin_test_environment(TESTS fuzz.${base})
        endif()
    endforeach()
endfunction()

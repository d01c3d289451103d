#!/bin/bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds the fuzz targets with clang, and runs
# all tests (each fuzz target as one of them: its committed corpus, then a
# fixed number of mutations with a fixed seed, TARVOLIN_FUZZ_RUNS and
# TARVOLIN_FUZZ_SEED of CMakeLists.txt, never a time, so every input that
# once failed runs again; the search for new inputs is scripts/fuzz.sh);
# then builds the tests once more with ThreadSanitizer (tests only, no fuzz
# targets) and runs them again, with the suppressions of scripts/tsan.supp.
# A pass fails too when its tests left anything in the build's own
# temporary folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${TARVOLIN_JOBS:-$(nproc)}"

if [ "$(id -u)" -eq 0 ]; then
    "$root/scripts/install-deps.sh"
else
    "$root/scripts/install-deps.sh" || { echo "test: run as root once to install the packages" >&2; exit 1; }
fi

# Runs the tests of a build folder. Each test removes what it made in the
# build's own temporary folder: it is emptied of what an earlier run left
# (that run failed on it), and once ctest has ended, anything left there
# fails this run, named (scripts/test-temporary-folder.sh).
run_tests() {
    local status=0
    "$root/scripts/test-temporary-folder.sh" clear "$1"
    (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=$?
    "$root/scripts/test-temporary-folder.sh" check "$1" || status=1
    return "$status"
}

echo "== fuzz targets (clang, libFuzzer)"
cmake -S "$root" -B "$root/build/fuzz" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTARVOLIN_FUZZ=ON -DTARVOLIN_TESTS=OFF >/dev/null
cmake --build "$root/build/fuzz" -j "$jobs"

echo "== tests (g++, ASan + UBSan)"
cmake -S "$root" -B "$root/build/test" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DTARVOLIN_SANITIZE=ON \
    -DTARVOLIN_FUZZ_BIN_DIR="$root/build/fuzz/fuzzers" >/dev/null
cmake --build "$root/build/test" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
run_tests "$root/build/test"

echo "== tests (g++, ThreadSanitizer)"
cmake -S "$root" -B "$root/build/tsan" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DTARVOLIN_TSAN=ON >/dev/null
cmake --build "$root/build/tsan" -j "$jobs"

# The suppressions always apply; options of the caller's come on top. A
# report ends its process at once with status 66 (halt_on_error), so that a
# report in a child process (the installer program a test runs, a death
# test, a forked helper) fails the test that checks the child's status, as
# one in the test program itself does.
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp:second_deadlock_stack=1:halt_on_error=1:exitcode=66${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
run_tests "$root/build/tsan"

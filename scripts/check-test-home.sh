#!/bin/bash
# Checks that the tests keep to their build's own folders: runs ctest over
# the built tests of a build folder (build/test by default) with a home that
# may not be written, and fails when a test fails (one that wrote there
# would) or the home is not empty afterwards.
#
#   scripts/check-test-home.sh [build-folder] [ctest arguments...]
#
# In a private mount namespace (as root, or as root of a user namespace of
# its own otherwise) the run gets:
# - HOME, the XDG folders and TMPDIR inside an empty read-only tmpfs, so
#   that a test, a discovery or a program a test starts that used them,
#   rather than the folders CTest gives every test, would fail;
# - the user's own home folder (the one the password database names, which
#   programs find without HOME) read-only, unless the build folder lies
#   inside it (programs installed there still run);
# - an empty /tmp of its own (a tmpfs, with the build's own temporary and
#   runtime folders made there again), unless the build folder lies inside
#   it: what a run leaves in /tmp outside the build's own folder is listed
#   (the X server's sockets and locks are left out). It does not fail the
#   check: some outside programs the tests start write there whatever TMPDIR
#   says (transmission-daemon's session files, removed when it ends
#   normally). What the tests leave in the build's own temporary folder
#   there fails the check, as in scripts/test.sh.
# Nothing of this reaches the rest of the system. Builds nothing; the build
# folder must be built. TARVOLIN_JOBS sets ctest's jobs (default: one per
# processor). Prints how long the run took.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ "${TARVOLIN_CHECK_HOME_INSIDE:-}" != 1 ]; then
    build="${1:-$root/build/test}"
    [ $# -gt 0 ] && shift
    build="$(cd "$build" && pwd)"
    if [ ! -f "$build/CTestTestfile.cmake" ]; then
        echo "check-test-home: $build is not a configured and built test folder" >&2
        exit 2
    fi
    own_home="$(getent passwd "$(id -u)" | cut -d: -f6)"
    export TARVOLIN_CHECK_HOME_INSIDE=1 TARVOLIN_CHECK_BUILD="$build" TARVOLIN_CHECK_OWN_HOME="$own_home"
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare --mount --propagation private -- "$0" "$@"
    fi
    exec unshare --map-root-user --mount --propagation private -- "$0" "$@"
fi

# ---- inside the mount namespace ---------------------------------------------
build="$TARVOLIN_CHECK_BUILD"
own_home="$TARVOLIN_CHECK_OWN_HOME"
jobs="${TARVOLIN_JOBS:-$(nproc)}"

inside() {  # whether path $1 is folder $2 or lies below it
    case "$1/" in "$2"/*) return 0 ;; *) return 1 ;; esac
}

# The read-only home: an empty tmpfs on a folder of the build's.
fake="$(mktemp -d -p "$build" check-home.XXXXXX)"
cleanup() {
    umount "$fake" 2>/dev/null || true
    rmdir "$fake" 2>/dev/null || true
}
trap cleanup EXIT
mount -t tmpfs -o ro,mode=0555,size=64k tarvolin-check-home "$fake"
if [ -n "$own_home" ] && [ -d "$own_home" ] && ! inside "$build" "$own_home"; then
    mount --bind "$own_home" "$own_home"
    mount -o remount,bind,ro "$own_home"
    covered_home="$own_home (read-only)"
else
    covered_home="(not covered: the build folder lies inside it)"
fi
private_tmp=0
# The build's own temporary and runtime folders (in /tmp, for the sockets'
# short paths), made again in the private /tmp as the build makes them.
short="$(sed -n 's/^TARVOLIN_TEST_SHORT_DIR:INTERNAL=//p' "$build/CMakeCache.txt")"
if ! inside "$build" /tmp; then
    # A file system of its own (a folder of the real one bound there would
    # be a mount point on the same device, which the path view's climb to
    # its volume does not see).
    mount -t tmpfs -o mode=1777,size=8g tarvolin-check-tmp /tmp
    private_tmp=1
    if [ -n "$short" ]; then
        mkdir -m 0711 "$short"
        mkdir -m 0700 "$short/run"
    fi
fi

export HOME="$fake"
export XDG_CONFIG_HOME="$fake/.config" XDG_DATA_HOME="$fake/.local/share" XDG_CACHE_HOME="$fake/.cache"
export XDG_STATE_HOME="$fake/.local/state" XDG_RUNTIME_DIR="$fake/runtime" TMPDIR="$fake/tmp"

# The sanitizers' options as scripts/test.sh sets them.
if grep -q '^TARVOLIN_TSAN:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp:second_deadlock_stack=1:halt_on_error=1:exitcode=66${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
else
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
fi

echo "check-test-home: ctest in $build, home $fake (read-only, empty), the user's home $covered_home;" \
     "/tmp $([ "$private_tmp" = 1 ] && echo "a tmpfs of its own" || echo "as it is: the build folder lies inside it")"
start=$(date +%s)
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@") || status=$?
took=$(( $(date +%s) - start ))

if [ -n "$(find "$fake" -mindepth 1 -print -quit)" ]; then
    echo "check-test-home: the read-only home is not empty:" >&2
    find "$fake" -mindepth 1 >&2
    status=1
fi
if [ "$private_tmp" = 1 ]; then
    left="$(find /tmp -mindepth 1 -maxdepth 1 ! -path "$short" \
        ! -name .X11-unix ! -name '.X*-lock' ! -name .ICE-unix ! -name .font-unix ! -name .XIM-unix \
        ! -name .Test-unix -print)"
    if [ -n "$left" ]; then
        echo "check-test-home: the run left this in /tmp (listed, not a failure):"
        echo "$left"
    fi
    # Each test removes what it made in the tests' own temporary folder
    # (made empty above): anything left there fails the check.
    if [ -n "$short" ] && [ -n "$(find "$short" -mindepth 1 ! -path "$short/run" -print -quit)" ]; then
        echo "check-test-home: the tests left this in their own temporary folder $short:" >&2
        find "$short" -mindepth 1 -maxdepth 2 ! -path "$short/run" >&2
        status=1
    fi
fi
echo "check-test-home: ctest ended with status $status after $((took / 60)) min $((took % 60)) s"
exit "$status"

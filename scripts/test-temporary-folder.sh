#!/bin/bash
# The tests' own temporary folder of a build (/tmp/tvtests-<8 hex digits>,
# with the runtime folder "run" in it; cmake/Tarvolin.cmake): each test
# removes what it made, so after a whole run it holds nothing but an empty
# "run".
#
#   scripts/test-temporary-folder.sh clear <build-folder>
#       removes what an earlier run left there (it failed that run), so that
#       the check after this run sees only what this run left;
#   scripts/test-temporary-folder.sh check <build-folder>
#       after ctest has ended (no test runs any more): fails, naming each
#       entry, when anything is left there.
#
# Nothing on another file system is removed: a mount a test left there is
# named, and kept.
set -euo pipefail

usage() {
    echo "usage: $0 clear|check <build-folder>" >&2
    exit 2
}
[ $# -eq 2 ] || usage
mode="$1"
build="$2"
folder="$(sed -n 's/^TARVOLIN_TEST_SHORT_DIR:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
if [ -z "$folder" ]; then
    echo "test-temporary-folder: $build is not a configured test build" >&2
    exit 2
fi
if [ ! -d "$folder" ] || [ -L "$folder" ]; then
    # The build makes it; without it there is nothing to clear or check.
    echo "test-temporary-folder: $folder is not there" >&2
    exit 2
fi

# What is in the folder: its entries but "run", and those of "run".
entries() {
    find "$folder" -mindepth 1 -maxdepth 1 ! -name run -print
    if [ -d "$folder/run" ] && [ ! -L "$folder/run" ]; then
        find "$folder/run" -mindepth 1 -maxdepth 1 -print
    else
        echo "$folder/run"
    fi
}

# Mount points at or below the folder.
mounts() {
    awk -v f="$folder/" 'index($5 "/", f) == 1 { print $5 }' /proc/self/mountinfo
}

case "$mode" in
clear)
    if [ -n "$(mounts)" ]; then
        echo "test-temporary-folder: still mounted in $folder (unmount it first):" >&2
        mounts >&2
        exit 1
    fi
    entries | while IFS= read -r entry; do
        [ "$entry" = "$folder/run" ] && [ ! -e "$entry" ] && continue
        # A test may have taken the write or search permission away (a link
        # is removed, never followed).
        [ -L "$entry" ] || chmod -R u+rwx "$entry" 2>/dev/null || true
        rm -rf --one-file-system -- "$entry"
    done
    [ -d "$folder/run" ] || mkdir -m 0700 "$folder/run"
    ;;
check)
    left="$(entries)"
    if [ -n "$left" ]; then
        echo "test-temporary-folder: the tests left this in their temporary folder $folder" \
             "(each test removes what it made):" >&2
        echo "$left" >&2
        exit 1
    fi
    ;;
*)
    usage
    ;;
esac

#!/bin/bash
# Searches for new failing inputs: builds the fuzz targets with clang in
# build/fuzz (as scripts/test.sh does), then runs every target for the given
# seconds (default 300), as many at once as there are processors
# (TARVOLIN_JOBS), each under nice. Each target works on a private copy of
# its committed corpus and a private folder for the inputs it finds; the
# committed corpus is never written. What fails (crash-, leak-, timeout-,
# oom- files) is kept in build/fuzz-findings/<target>/; at the end the
# script says per target what it found and how to keep an input as a seed.
# Exits 1 when a target found anything, 0 otherwise.
#
#     ./scripts/fuzz.sh [seconds per target]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${TARVOLIN_JOBS:-$(nproc)}"
seconds="${1:-300}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [seconds per target]" >&2
    exit 2
fi

echo "== fuzz targets (clang, libFuzzer)"
cmake -S "$root" -B "$root/build/fuzz" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTARVOLIN_FUZZ=ON -DTARVOLIN_TESTS=OFF >/dev/null
cmake --build "$root/build/fuzz" -j "$jobs"

list="$root/build/fuzz/fuzzers/targets.tsv"
findings="$root/build/fuzz-findings"
mkdir -p "$findings"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarvolin-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One target in its own folder: "corpus" (the copy), "new", "tmp" (its
# TMPDIR), "artifacts"; its log and exit status beside them.
search() {
    local name="$1" corpus="$2" mallocLimit="$3"
    local folder="$work/$name"
    mkdir -p "$folder/corpus" "$folder/new" "$folder/tmp" "$folder/artifacts"
    if [ -d "$corpus" ]; then
        cp -R "$corpus/." "$folder/corpus/"
    fi
    local status=0
    (cd "$folder" && TMPDIR="$folder/tmp" nice -n 10 "$root/build/fuzz/fuzzers/$name" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb="$mallocLimit" \
        -timeout=60 -print_final_stats=1 -close_fd_mask=3 \
        -artifact_prefix="$folder/artifacts/" "$folder/new" "$folder/corpus") \
        >"$folder/log" 2>&1 || status=$?
    echo "$status" >"$folder/status"
}

names=()
corpora=()
while IFS=$'\t' read -r name corpus mallocLimit; do
    [ -n "$name" ] || continue
    names+=("$name")
    corpora+=("$corpus")
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    search "$name" "$corpus" "$mallocLimit" &
done <"$list"
echo "== ${#names[@]} targets, $seconds s each, $jobs at once"
wait

found=0
echo "== findings"
for i in "${!names[@]}"; do
    name="${names[$i]}"
    corpus="${corpora[$i]}"
    folder="$work/$name"
    status="$(cat "$folder/status" 2>/dev/null || echo "?")"
    executed="$(sed -n 's/^stat::number_of_executed_units: *//p' "$folder/log" | tail -n 1)"
    kept=()
    for file in "$folder/artifacts"/crash-* "$folder/artifacts"/leak-* \
        "$folder/artifacts"/timeout-* "$folder/artifacts"/oom-*; do
        [ -e "$file" ] || continue
        mkdir -p "$findings/$name"
        cp "$file" "$findings/$name/"
        kept+=("$findings/$name/$(basename "$file")")
    done
    if [ "$status" = "0" ] && [ "${#kept[@]}" -eq 0 ]; then
        echo "$name: nothing found (${executed:-?} inputs in $seconds s)"
        continue
    fi
    found=1
    mkdir -p "$findings/$name"
    cp "$folder/log" "$findings/$name/log"
    echo "$name: FAILED (exit status $status, ${executed:-?} inputs); its log: $findings/$name/log"
    for file in "${kept[@]}"; do
        sum="$(basename "$file")"
        sum="${sum#*-}"
        echo "    kept: $file"
        echo "    once it is fixed, keep it as a seed (and give it a name that says what it holds):"
        echo "        mkdir -p '$corpus' && cp '$file' '$corpus/found-${sum:0:12}'"
    done
done
exit "$found"

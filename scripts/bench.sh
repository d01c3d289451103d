#!/bin/bash
# Builds the benchmarks optimised (no sanitizers) and runs them. Each
# benchmark compares us with an outside tool in the same run and prints the
# ratio; nothing here passes or fails. At the end one table sums up every
# comparison the benchmarks reported: hot path, ours, yardstick, ratio, goal.
#
# The table's rows: every benchmark may append rows to the file named by
# TARVOLIN_BENCH_SUMMARY (set here for each run), one line per comparison,
# five fields separated by tabs:
#   hot path <TAB> our seconds <TAB> yardstick <TAB> yardstick seconds <TAB> goal
# seconds as decimal numbers (a side that failed as -1), goal the largest
# ratio ours / yardstick aimed at (0 for none). A row's yardstick does the
# same work as ours (the same input, the same bytes written, the same
# durability); where it does not, the row's label names what differs and
# the row has no goal. Benchmarks/BenchmarkSupport.h
# writes them with ReportComparison (after running ours and the yardstick in
# turn, best of several rounds, with Alternate); a benchmark in another
# language may write the same lines itself.
#
# Arguments are passed to every benchmark program (Google Benchmark ones
# take --benchmark_filter and the like); TARVOLIN_BENCH_ROUNDS sets the
# rounds of the alternating comparisons.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARVOLIN_TESTS=OFF -DTARVOLIN_BENCHMARKS=ON >/dev/null
cmake --build "$root/build/bench" -j "${TARVOLIN_JOBS:-$(nproc)}"

summary="$(mktemp -d)"
trap 'rm -rf "$summary"' EXIT
export TARVOLIN_BENCH_SUMMARY="$summary/rows.tsv"
: >"$TARVOLIN_BENCH_SUMMARY"
# The benchmarks' own home and XDG folders: what they leave (commit
# journals, settings, caches) never lands in the person's.
export HOME="$summary/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_STATE_HOME="$HOME/.local/state" \
    XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
mkdir -p -m 0700 "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
for b in "$root"/build/bench/Benchmarks/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" "$@" || echo "   ($(basename "$b") ended with status $?)"
done

echo
echo "== summary (time ours / time yardstick; lower is faster)"
awk -F '\t' '
    BEGIN {
        printf "%-42s %10s  %-32s %10s  %7s  %s\n", "hot path", "ours", "yardstick", "", "ratio", "goal"
    }
    NF >= 5 {
        ours = $2 + 0; theirs = $4 + 0; goal = $5 + 0
        ratio = (ours >= 0 && theirs > 0) ? sprintf("%.3f", ours / theirs) : "-"
        goalText = goal > 0 ? sprintf("<= %g", goal) : "-"
        printf "%-42s %9.3fs  %-32s %9.3fs  %7s  %s\n", $1, ours, $3, theirs, ratio, goalText
    }' "$TARVOLIN_BENCH_SUMMARY"

#!/bin/bash
# Builds the benchmarks optimised (no sanitizers) and runs them. Each
# benchmark compares us with an outside tool in the same run and prints the
# ratio; nothing here passes or fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARVOLIN_TESTS=OFF -DTARVOLIN_BENCHMARKS=ON >/dev/null
cmake --build "$root/build/bench" -j "${TARVOLIN_JOBS:-$(nproc)}"
for b in "$root"/build/bench/Benchmarks/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" "$@"
done

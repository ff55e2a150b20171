#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: the bugprone and performance checks) over the
# library, the peers, the cache plug-in and the sample agents, with the
# compile commands of a clang build in build-tidy/. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TIDY_BUILD:-build-tidy}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DOXJOB_BUILD_TESTS=OFF -DOXJOB_BUILD_BENCH=OFF >/dev/null
run-clang-tidy -p "$BUILD" -j "${JOBS:-$(nproc)}" -quiet \
  "$(pwd)/(platform|jobclient|jobtypes|common|registration|cache|peers|examples)/" >"$BUILD/tidy.log" 2>&1 ||
  { grep -E 'warning:|error:' "$BUILD/tidy.log" | sort -u; exit 1; }

#!/usr/bin/env bash
# Builds the request-path fuzzer with clang (libFuzzer, ASan, UBSan) in its
# own build directory and runs it over a copy of the seed corpus for a
# bounded time. Exits non-zero when the build fails or the fuzzer finds a
# fault (the crashing input is left in the build directory).
#
#   RTSPD_FUZZ_BUILD_DIR  build directory (default: <repo>/build-fuzz)
#   RTSPD_FUZZ_SECONDS    fuzzing time in seconds (default: 50)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${RTSPD_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${RTSPD_FUZZ_SECONDS:-50}

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DRTSPD_FUZZ=ON -DRTSPD_BUILD_TESTS=OFF \
    -DRTSPD_BUILD_BENCHMARKS=OFF > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target rtsp_request_fuzzer -j2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root"/tests/fuzz/corpus/* "$work"/
"$build/bin/rtsp_request_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/" "$work"

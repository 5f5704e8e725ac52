#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, ASan, UBSan) in their own build
# directory and runs each over a copy of its seed corpus for a bounded time:
# the request-path fuzzer (the pure parsers and decoders) and the edge
# fuzzer (the server's input path from the socket on: the intake, the
# connections and their framings, the requests; tests/fuzz/edge_corpus).
# Exits non-zero when the build fails or a fuzzer finds a fault (the
# crashing input is left in the build directory).
#
#   scripts/run-fuzz.sh [request-path|connection-edge]   (default: both, in turn)
#
#   RTSPD_FUZZ_BUILD_DIR     build directory (default: <repo>/build-fuzz)
#   RTSPD_FUZZ_SECONDS       request-path fuzzing time in seconds (default: 50)
#   RTSPD_EDGE_FUZZ_SECONDS  edge fuzzing time in seconds (default: 60)
#   RTSPD_FUZZ_NO_BUILD      set: the fuzzers are built already (the test command builds them)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${RTSPD_FUZZ_BUILD_DIR:-$root/build-fuzz}
which=${1:-both}
case "$which" in
  request-path) targets=(rtsp_request_fuzzer) ;;
  connection-edge) targets=(connection_edge_fuzzer) ;;
  both) targets=(rtsp_request_fuzzer connection_edge_fuzzer) ;;
  *) echo "usage: $0 [request-path|connection-edge]" >&2; exit 2 ;;
esac

if [ -z "${RTSPD_FUZZ_NO_BUILD:-}" ]; then
  mkdir -p "$build"
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DRTSPD_FUZZ=ON -DRTSPD_BUILD_TESTS=OFF \
      -DRTSPD_BUILD_BENCHMARKS=OFF > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
  cmake --build "$build" --target "${targets[@]}" -j2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  case "$target" in
    rtsp_request_fuzzer)
      cp "$root"/tests/fuzz/corpus/* "$work/$target"/
      "$build/bin/rtsp_request_fuzzer" -max_total_time="${RTSPD_FUZZ_SECONDS:-50}" -timeout=10 \
          -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/" "$work/$target"
      ;;
    connection_edge_fuzzer)
      # Inputs are scripts of what the peers do (tests/fuzz/make_edge_corpus.py);
      # the server's own diagnostics are not printed (-close_fd_mask), the
      # fuzzer's report still is.
      cp "$root"/tests/fuzz/edge_corpus/* "$work/$target"/
      "$build/bin/connection_edge_fuzzer" -max_total_time="${RTSPD_EDGE_FUZZ_SECONDS:-60}" -timeout=10 \
          -rss_limit_mb=2048 -max_len=65536 -close_fd_mask=3 -dict="$root/tests/fuzz/connection_edge.dict" \
          -print_final_stats=1 -artifact_prefix="$build/edge-" "$work/$target"
      ;;
  esac
done

#!/usr/bin/env bash
# Builds rtspd and runs every test: the unit and end-to-end tests (real
# rtspd, the simulated camera, ffprobe/ffmpeg and GStreamer as clients),
# the same tests under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, a 2-minute soak, the request-path fuzzer and the edge
# fuzzer (the input path from the socket on) for about a minute each, and
# the camera's ARM build: its unit tests and the ARM rtspd and
# rtspd-v1 end to end, under qemu-arm. Installs what it needs first (Debian,
# as root).
#
# The native build comes first; the other builds then run at the lowest
# priority while the native tests and the soak run (the tests hold their
# margins beside a full-priority CPU hog, and the compiles take what the
# tests leave of the two cores). Then one ctest run takes the tests of the
# sanitizer builds, the ARM build and the fuzzers together, so that their
# real-time tests share one lock and the others fill the second core. Tests
# that count pictures in real time never run beside each other. Groups share
# no ports (each test and the soak pick free ones) and no paths (each build
# has its own directory and temporary files).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
  gstreamer1.0-plugins-bad gstreamer1.0-libav python3-gi gir1.2-gst-plugins-base-1.0 gir1.2-gst-rtsp-server-1.0 \
  chromium clang libclang-rt-14-dev g++-arm-linux-gnueabihf qemu-user libmbedtls-dev:armhf

jobs=2
started=$SECONDS
logs=$(mktemp -d /tmp/rtspd-test-logs-XXXXXX)
builder=
cleanup() {
  if [ -n "$builder" ]; then
    kill -- "-$builder" 2>/dev/null || kill "$builder" 2>/dev/null || true
  fi
  rm -rf "$logs"
}
trap cleanup EXIT

# build <dir> <optimisation> [cmake options...]
# Every test build has TLS (mbedTLS, which the set-up installs for both
# architectures): one that cannot find it fails rather than leave the TLS
# tests out. The test builds keep line tables only (-g1): failures and
# sanitizer reports still name file and line, and the compiles take a third
# less. The sanitizer builds are optimised at -O1, as the sanitizers advise:
# at -O2 the AddressSanitizer+UBSan compile takes twice as long,
# ThreadSanitizer's a third longer.
build() {
  local dir=$1 opt=$2
  shift 2
  echo "== build $dir (started at $((SECONDS - started)) s)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTSPD_WERROR=ON -DRTSPD_TLS=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt -g1 -DNDEBUG" \
    "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== built $dir ($((SECONDS - started)) s)"
}
run_tests() {  # run_tests <dir> [ctest options...]
  local dir=$1
  shift
  (cd "$dir" && ctest -j "$jobs" --output-on-failure "$@")
}

# The builds after the native one, in the background at the lowest priority;
# each leaves $logs/<dir>.built when it is done.
later_builds() {
  renice -n 19 -p "$BASHPID" >/dev/null
  build build-arm -O2 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
  touch "$logs/build-arm.built"
  if [ -x scripts/run-fuzz.sh ]; then
    echo "== build build-fuzz (started at $((SECONDS - started)) s)"
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DRTSPD_WERROR=ON -DRTSPD_FUZZ=ON -DRTSPD_BUILD_TESTS=OFF \
      -DRTSPD_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build build-fuzz --target rtsp_request_fuzzer connection_edge_fuzzer -j "$jobs"
    echo "== built build-fuzz ($((SECONDS - started)) s)"
  fi
  touch "$logs/build-fuzz.built"
  build build-asan -O1 -DRTSPD_SANITIZE=address,undefined -DRTSPD_BUILD_BENCHMARKS=OFF
  touch "$logs/build-asan.built"
  build build-tsan -O1 -DRTSPD_SANITIZE=thread -DRTSPD_BUILD_BENCHMARKS=OFF
  touch "$logs/build-tsan.built"
}
wait_for_build() {  # wait_for_build <dir>: returns when it is built; exits when the builds failed
  local dir=$1
  while [ ! -e "$logs/$dir.built" ]; do
    if ! kill -0 "$builder" 2>/dev/null && [ ! -e "$logs/$dir.built" ]; then
      echo "== build of $dir FAILED ($((SECONDS - started)) s)"
      cat "$logs/builds.log"
      exit 1
    fi
    sleep 2
  done
}

# Test groups in the background, at most two at a time.
names=()
pids=()
failed=()
group() {  # group <name> <command...>
  local name=$1
  shift
  echo "== $name (started at $((SECONDS - started)) s)"
  ( "$@" ) > "$logs/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
}
wait_groups() {
  local i
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "== ${names[$i]}: passed ($((SECONDS - started)) s)"
      grep -E "tests passed|Total Test time|^soak: (rss|descriptors|threads|final|PASS)|^footprint|stat::" \
        "$logs/${names[$i]}.log" | sed 's/^/   /' || true
    else
      echo "== ${names[$i]}: FAILED ($((SECONDS - started)) s)"
      cat "$logs/${names[$i]}.log"
      failed+=("${names[$i]}")
    fi
  done
  names=()
  pids=()
}

build build -O2
set -m  # the background builds get a process group of their own, to be stopped as one
( later_builds ) > "$logs/builds.log" 2>&1 &
builder=$!
set +m

# The native tests (the soak, two minutes, among them) count pictures decoded
# in real time: no other test group runs beside them.
group "tests and the soak" run_tests build -LE arm
wait_groups

wait_for_build build-arm
wait_for_build build-fuzz
wait_for_build build-asan
wait_for_build build-tsan
grep -E "^== (build|built) " "$logs/builds.log" | sed 's/^/   /'

# One ctest run over the sanitizer builds, the ARM build and the fuzzers, so
# that their real-time tests share one lock and the rest (the ARM unit tests
# under qemu-arm and the fuzzers among them, cheapest last) fill the second
# core while the locked chain runs. The ARM rtspd and rtspd-v1 run end to end
# under qemu-arm beside the native camsim (and the ARM camsim beside the
# native rtspd), as one locked test.
mkdir -p build-later
{
  printf 'subdirs("%s")\n' "$PWD/build-asan" "$PWD/build-tsan" "$PWD/build-arm"
  printf 'add_test([=[arm:EndToEndUnderEmulation]=] "%s")\n' "$PWD/build/bin/arm_e2e_test"
  printf 'set_tests_properties([=[arm:EndToEndUnderEmulation]=] PROPERTIES LABELS "emulated" TIMEOUT 720 '
  printf 'RESOURCE_LOCK realtime_pictures COST 1 ENVIRONMENT "%s")\n' \
    "RTSPD_BIN_DIR=$PWD/build;RTSPD_SOURCE_DIR=$PWD;RTSPD_ARM_BIN_DIR=$PWD/build-arm/bin;RTSPD_EMULATOR=qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib"
  if [ -x scripts/run-fuzz.sh ]; then
    # Both built above: neither run builds, so the two never configure the
    # same directory at once.
    printf 'add_test([=[fuzz:RequestPath]=] "%s" request-path)\n' "$PWD/scripts/run-fuzz.sh"
    printf 'set_tests_properties([=[fuzz:RequestPath]=] PROPERTIES LABELS "fuzz" TIMEOUT 600 COST 0 '
    printf 'ENVIRONMENT "RTSPD_FUZZ_NO_BUILD=1")\n'
    printf 'add_test([=[fuzz:ConnectionEdge]=] "%s" connection-edge)\n' "$PWD/scripts/run-fuzz.sh"
    printf 'set_tests_properties([=[fuzz:ConnectionEdge]=] PROPERTIES LABELS "fuzz" TIMEOUT 600 COST 0 '
    printf 'ENVIRONMENT "RTSPD_FUZZ_NO_BUILD=1")\n'
  fi
} > build-later/CTestTestfile.cmake
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# (label arm: the sanitizer builds' own copies of the emulated test, which
# need the ARM build's directory and run once above instead)
group "ASan+UBSan (asan:), TSan (tsan:), ARM under qemu-arm (arm:) and the fuzzers (fuzz:)" \
  run_tests build-later -LE arm
wait_groups

echo "== $((SECONDS - started)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "== FAILED: ${failed[*]}"
  exit 1
fi
echo "== all tests passed"

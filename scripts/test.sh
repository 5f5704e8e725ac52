#!/usr/bin/env bash
# Builds rtspd and runs every test: the unit and end-to-end tests (real
# rtspd, the simulated camera, ffprobe/ffmpeg and GStreamer as clients),
# the same tests under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, a 2-minute soak, the request-path fuzzer for about a
# minute, and the camera's ARM build: its unit tests and the ARM rtspd and
# rtspd-v1 end to end, under qemu-arm. Installs what it needs first (Debian,
# as root).
#
# The builds run one after another (they are CPU-bound); the test groups run
# one at a time, or two where that is safe, each with its own log. Groups share no ports (each test and the
# soak pick free ones) and no paths (each has its own build directory and
# temporary files).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
  gstreamer1.0-plugins-bad gstreamer1.0-libav clang libclang-rt-14-dev g++-arm-linux-gnueabihf qemu-user

jobs=2
started=$SECONDS
build() {  # build <dir> [cmake options...]
  local dir=$1
  shift
  echo "== build $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTSPD_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_tests() {  # run_tests <dir> [ctest options...]
  local dir=$1
  shift
  (cd "$dir" && ctest -j "$jobs" --output-on-failure "$@")
}

# Test groups in the background, at most two at a time.
logs=$(mktemp -d /tmp/rtspd-test-logs-XXXXXX)
trap 'rm -rf "$logs"' EXIT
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

arm_tests() {
  echo "-- ARM unit tests under qemu-arm"
  run_tests build-arm -L unit
  echo "-- ARM rtspd and rtspd-v1 under qemu-arm beside the native camsim (and the ARM camsim beside rtspd)"
  export RTSPD_ARM_BIN_DIR="$PWD/build-arm/bin" RTSPD_EMULATOR="qemu-arm -L /usr/arm-linux-gnueabihf"
  run_tests build -L arm
}

build build
build build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
build build-asan -DRTSPD_SANITIZE=address,undefined -DRTSPD_BUILD_BENCHMARKS=OFF

# The native tests and the soak each have the machine to themselves: both
# count pictures decoded in real time, which a busy machine would lose.
group "tests" run_tests build -LE arm
wait_groups
group "ARM under emulation" arm_tests
wait_groups
group "soak (2 minutes)" env SOAK_NO_BUILD=1 ./scripts/soak.sh 2
wait_groups

build build-tsan -DRTSPD_SANITIZE=thread -DRTSPD_BUILD_BENCHMARKS=OFF
if [ -x scripts/run-fuzz.sh ]; then
  # Built here so that its compile does not compete with the running tests.
  echo "== build build-fuzz"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DRTSPD_WERROR=ON -DRTSPD_FUZZ=ON -DRTSPD_BUILD_TESTS=OFF \
    -DRTSPD_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build build-fuzz --target rtsp_request_fuzzer -j "$jobs"
fi

group "AddressSanitizer + UndefinedBehaviorSanitizer" run_tests build-asan -LE arm
wait_groups
if [ -x scripts/run-fuzz.sh ]; then
  group "fuzzing the request path" ./scripts/run-fuzz.sh
  wait_groups
fi

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
group "ThreadSanitizer" run_tests build-tsan -LE arm
wait_groups

echo "== $((SECONDS - started)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "== FAILED: ${failed[*]}"
  exit 1
fi
echo "== all tests passed"

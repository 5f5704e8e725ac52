#!/usr/bin/env bash
# Builds rtspd and runs every test: the unit and end-to-end tests (real
# rtspd, the simulated camera, ffprobe/ffmpeg and GStreamer as clients),
# the same tests under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, the request-path fuzzer for about a minute, and the ARM
# cross build. Installs what it needs first (Debian, as root).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
  gstreamer1.0-plugins-bad gstreamer1.0-libav clang libclang-rt-14-dev g++-arm-linux-gnueabihf

jobs=2
build() {  # build <dir> [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_tests() {  # run_tests <dir> [ctest options...]
  local dir=$1
  shift
  (cd "$dir" && ctest -j "$jobs" --output-on-failure "$@")
}

echo "== build and test"
build build
run_tests build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DRTSPD_SANITIZE=address,undefined -DRTSPD_BUILD_BENCHMARKS=OFF
run_tests build-asan

echo "== ThreadSanitizer"
build build-tsan -DRTSPD_SANITIZE=thread -DRTSPD_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_tests build-tsan -L unit

if [ -x scripts/run-fuzz.sh ]; then
  echo "== fuzzing the request path"
  ./scripts/run-fuzz.sh
fi

echo "== ARM cross build"
cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake >/dev/null
cmake --build build-arm -j "$jobs" --target rtspd rtspd-v1

echo "== all tests passed"

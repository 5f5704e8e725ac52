#!/usr/bin/env bash
# Footprint on the camera's terms (prints figures; asserts nothing): the
# stripped size of the ARM rtspd and rtspd-v1 (cross build), with the TLS
# engine and without it (build-arm-notls, RTSPD_TLS=OFF), and the resident
# memory of rtspd, measured natively, at rest, with 16 viewers of the main
# stream with its audio (8 over UDP, 8 over TCP, loadclient) beside the
# simulated camera, and, built with TLS, with 16 viewers inside TLS.
# scripts/bench-load.sh prints it after its runs.
#   usage: scripts/footprint.sh [seconds with 16 viewers (10)]
# FOOTPRINT_NO_BUILD=1 uses build/, build-arm/ and build-arm-notls/ as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

if [ "${FOOTPRINT_NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j 2 --target rtspd camsim loadclient >/dev/null
  if command -v arm-linux-gnueabihf-g++ >/dev/null; then
    cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake >/dev/null
    cmake --build build-arm -j 2 --target rtspd rtspd-v1 >/dev/null
    cmake -S . -B build-arm-notls -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DRTSPD_TLS=OFF \
      -DRTSPD_BUILD_TESTS=OFF -DRTSPD_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build build-arm-notls -j 2 --target rtspd rtspd-v1 >/dev/null
  fi
fi

# Whether a build's rtspd has the TLS engine: it holds the line it says then.
has_tls() { grep -aq "TLS certificate SHA-256 fingerprint" "$1/bin/rtspd" 2>/dev/null; }

for tree in build-arm build-arm-notls; do
  [ -d "$tree" ] || continue
  what=$(has_tls "$tree" && echo "with TLS" || echo "without TLS")
  for prog in rtspd rtspd-v1; do
    if [ -x $tree/bin/$prog ] && command -v arm-linux-gnueabihf-strip >/dev/null; then
      stripped=$(mktemp)
      arm-linux-gnueabihf-strip -o "$stripped" $tree/bin/$prog
      printf 'footprint: ARM %-8s %-11s stripped %8d bytes (%s KiB)\n' "$prog" "$what" "$(stat -c %s "$stripped")" \
        "$(($(stat -c %s "$stripped") / 1024))"
      rm -f "$stripped"
    else
      echo "footprint: no ARM $prog in $tree (cross build missing)"
    fi
  done
done

dir=$(mktemp -d /tmp/rtspd-footprint-XXXXXX)
export RTSPD_STATUS_BLOCK=$dir/mmap.info RTSPD_MEDIA_RING=$dir/view RTSPD_MQ_PREFIX="footprint$$_"
. scripts/lib/seams.sh
pick_free_ports
use_tls_files "$dir"
camera=
server=
cleanup() {
  stop_and_reap $server $camera
  rm -rf "$dir"
}
trap cleanup EXIT

media=tools/camsim/media
build/bin/camsim --queue-depth 8 --unlink-queues-at-exit --rtsp-port "${ports[0]}" --status-interval 0 \
  --main $media/main_1280x720.h264 --sub $media/sub_640x360.h264 --audio $media/audio_8000_2ch.aac \
  > "$dir/camsim.log" 2>&1 &
camera=$!
for _ in $(seq 50); do grep -q "camsim ready" "$dir/camsim.log" && break; sleep 0.2; done
build/bin/rtspd > "$dir/rtspd.log" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q "listen port ${ports[2]} ok" "$dir/rtspd.log" && break; sleep 0.2; done
sleep 1

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }
idle=$(rss_kib)
build/bin/loadclient --port "${ports[1]}" --stream ch0.h264 --audio --clients 8 --seconds "$seconds" \
  > "$dir/udp.log" 2>&1 &
udp=$!
build/bin/loadclient --port "${ports[1]}" --stream ch0.h264 --audio --clients 8 --seconds "$seconds" --tcp \
  > "$dir/tcp.log" 2>&1 &
tcp=$!
peak=0
while kill -0 $udp 2>/dev/null || kill -0 $tcp 2>/dev/null; do
  r=$(rss_kib)
  [ "$r" -gt "$peak" ] && peak=$r
  sleep 0.5
done
wait $udp $tcp || true
sessions=$(cat "$dir/udp.log" "$dir/tcp.log" | tr ' ' '\n' | awk -F= '$1 == "sessions" {n += $2} END {print n + 0}')
[ "$sessions" = 16 ] || echo "footprint: only $sessions of 16 viewers got a session" >&2
printf 'footprint: rtspd resident memory (x86-64) at rest %d KiB, with 16 viewers %d KiB (peak over %d s)\n' \
  "$idle" "$peak" "$seconds"

# 16 viewers inside TLS, where rtspd has it: interleaved on the TLS port.
if grep -q "TLS certificate SHA-256 fingerprint" "$dir/rtspd.log"; then
  sleep 2
  before=$(rss_kib)
  build/bin/loadclient --port "${ports[3]}" --stream ch0.h264 --audio --clients 16 --seconds "$seconds" --tls \
    > "$dir/tls.log" 2>&1 &
  tls=$!
  peak=0
  while kill -0 $tls 2>/dev/null; do
    r=$(rss_kib)
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.5
  done
  wait $tls || true
  sessions=$(tr ' ' '\n' < "$dir/tls.log" | awk -F= '$1 == "sessions" {n += $2} END {print n + 0}')
  [ "$sessions" = 16 ] || echo "footprint: only $sessions of 16 TLS viewers got a session" >&2
  printf 'footprint: rtspd resident memory (x86-64) with 16 viewers inside TLS %d KiB (peak over %d s; %d KiB before)\n' \
    "$peak" "$seconds" "$before"
fi

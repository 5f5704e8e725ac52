#!/usr/bin/env bash
# Load benchmark (prints figures; asserts nothing). The simulated camera
# publishes synthetic media at a fixed bitrate (main stream, sub stream and
# audio; every slice carries its publish time); loadclient opens N sessions
# on the main stream with its audio and counts packets, losses and frame
# latency. For each run it prints rtspd's CPU time per second and per
# delivered megabyte (from /proc), its resident memory, packets lost and
# the publish-to-arrival latency of frames after a 2 s warm-up (a joining
# viewer first receives the channel's last key-frame group faster than real
# time, which says nothing about steady-state latency).
# Then it prints join-to-first-picture (PLAY to the last packet of the first
# picture, p50 and max over 20 viewers joining a watched channel) and the
# picture rate one viewer receives from a 60 fps camera.
#   usage: scripts/bench-load.sh [seconds per run (10)] [main kbit/s (4000)]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
kbps=${2:-4000}

./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j 2 --target rtspd camsim loadclient >/dev/null

dir=$(mktemp -d /tmp/rtspd-bench-XXXXXX)
prefix="bench$$_"
export RTSPD_STATUS_BLOCK=$dir/mmap.info RTSPD_MEDIA_RING=$dir/view RTSPD_MQ_PREFIX=$prefix
ports=(23554 24554 25554)
export RTSPD_PORTS="${ports[0]},${ports[1]},${ports[2]}"
camera=
server=
cleanup() {
  for pid in $server $camera; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

start_camera_and_server() {  # [extra camsim options...]
  build/bin/camsim --queue-depth 8 --unlink-queues-at-exit --rtsp-port "${ports[0]}" --status-interval 0 \
    --main-bitrate "$kbps" --synthetic-kbps "$kbps" --synthetic-sub-kbps $((kbps / 4)) \
    --synthetic-audio-kbps 32 "$@" > "$dir/camsim.log" 2>&1 &
  camera=$!
  sleep 1
  build/bin/rtspd > "$dir/rtspd.log" 2>&1 &
  server=$!
  sleep 3
}
stop_camera_and_server() {
  for pid in $server $camera; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  server=
  camera=
}
start_camera_and_server

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }

printf '%-4s %7s %10s %12s %9s %8s %9s %8s %8s %8s\n' \
  mode clients "cpu %core" "cpu ms/MB" "MB/s" lost "rss MiB" "p50 ms" "p99 ms" "max ms"
for mode in udp tcp; do
  for clients in 1 4 16; do
    flag=
    [ "$mode" = tcp ] && flag=--tcp
    before=$(cpu_ticks)
    start=$(date +%s.%N)
    line=$(build/bin/loadclient --port "${ports[1]}" --stream ch0.h264 --audio --clients "$clients" \
      --seconds "$seconds" --warmup 2 $flag)
    end=$(date +%s.%N)
    after=$(cpu_ticks)
    rss=$(rss_kib)
    eval "$(echo "$line" | tr ' ' '\n' | sed -n 's/^\(bytes\|lost\|latency_ms_p50\|p99\|max\)=/\1=/p')"
    awk -v c=$((after - before)) -v t="$ticks" -v s="$start" -v e="$end" -v b="$bytes" -v l="$lost" \
      -v r="$rss" -v p50="$latency_ms_p50" -v p99="$p99" -v mx="$max" -v m="$mode" -v n="$clients" 'BEGIN {
        wall = e - s; cpu = c / t; mb = b / 1e6;
        printf "%-4s %7d %10.2f %12.2f %9.2f %8d %9.1f %8.2f %8.2f %8.2f\n",
          m, n, 100 * cpu / wall, (mb > 0 ? 1000 * cpu / mb : 0), mb / wall, l, r / 1024, p50, p99, mx }'
    sleep 1
  done
done

# Join-to-first-picture: 20 viewers join the watched main stream one after
# another (loadclient --joins).
bench_joins() {
  local line
  line=$(build/bin/loadclient --port "${ports[1]}" --stream ch0.h264 --joins 20)
  echo "$line" | awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "join to first picture over %d joins: p50 %.1f ms, max %.1f ms\n", v["joins"], v["join_ms_p50"], v["join_ms_max"] }'
}

# Pictures one viewer receives per second from a 60 fps camera.
bench_rate60() {
  local line
  stop_camera_and_server
  start_camera_and_server --fps 60
  line=$(build/bin/loadclient --port "${ports[1]}" --stream ch0.h264 --audio --clients 1 \
    --seconds "$seconds" --warmup 2)
  echo "$line" | awk -v s="$seconds" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "60 fps camera: %.1f pictures/s delivered (%d in %d s), %d packets lost, latency p50 %.2f ms\n",
      v["frames"] / (s - 2), v["frames"], s - 2, v["lost"], v["latency_ms_p50"] }'
}

echo
bench_joins
bench_rate60

# Footprint on the camera's terms: stripped ARM size, resident memory with 16 viewers.
FOOTPRINT_NO_BUILD=${FOOTPRINT_NO_BUILD:-0} ./scripts/footprint.sh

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

build/bin/camsim --queue-depth 8 --unlink-queues-at-exit --rtsp-port "${ports[0]}" --status-interval 0 \
  --main-bitrate "$kbps" --synthetic-kbps "$kbps" --synthetic-sub-kbps $((kbps / 4)) \
  --synthetic-audio-kbps 32 > "$dir/camsim.log" 2>&1 &
camera=$!
sleep 1
build/bin/rtspd > "$dir/rtspd.log" 2>&1 &
server=$!
sleep 3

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

# Footprint on the camera's terms: stripped ARM size, resident memory with 16 viewers.
FOOTPRINT_NO_BUILD=${FOOTPRINT_NO_BUILD:-0} ./scripts/footprint.sh

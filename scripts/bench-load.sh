#!/usr/bin/env bash
# Load benchmark (prints figures; asserts nothing). The simulated camera
# publishes synthetic media at a fixed bitrate (main stream, sub stream and
# audio; every slice carries its publish time); loadclient opens N sessions
# on the main stream with its audio and counts packets, losses and frame
# latency. For each run it prints rtspd's CPU time per second and per
# delivered megabyte (from /proc), its resident memory, packets lost and
# the publish-to-arrival latency of frames after a 2 s warm-up (a joining
# viewer first receives the channel's last key-frame group faster than real
# time, which says nothing about steady-state latency). It also prints the
# idle cost (camera publishing, nobody watching) and system calls per
# delivered packet (counted by perf, else strace, on a short run at 16
# viewers). Built with TLS, it also runs 4 and 16 viewers over interleaved
# TCP inside TLS (loadclient --tls, the TLS port), beside the same counts in
# the clear, and times TLS handshakes against the running rtspd (and, where
# the cross build and qemu-arm are there, against the ARM rtspd under the
# emulator).
# Then it prints join-to-first-picture (PLAY to the last packet of the first
# picture, p50 and max over 20 viewers joining a watched channel) and the
# picture rate one viewer receives from a 60 fps camera.
#
#   usage: scripts/bench-load.sh [seconds per run (10)] [main kbit/s (4000)]
#          [--baseline DIR] [--rounds N (3)]
# With --baseline, DIR is a work tree of another commit with its programs
# built in DIR/build/bin; each round runs both servers one after the other
# against the same camera and the same client, and the table gives the
# median of the rounds for each build side by side. The machine may be
# shared: interleaving the builds spreads other load over both.
set -euo pipefail
cd "$(dirname "$0")/.."
positional=()
baseline=
rounds=
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline=$(cd "$2" && pwd); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done
seconds=${positional[0]:-10}
kbps=${positional[1]:-4000}
rounds=${rounds:-$([ -n "$baseline" ] && echo 3 || echo 1)}

./scripts/setup.sh strace linux-perf
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j 2 --target rtspd camsim loadclient >/dev/null
if [ -n "$baseline" ] && [ ! -x "$baseline/build/bin/rtspd" ]; then
  echo "bench-load: no $baseline/build/bin/rtspd; build it there first" >&2
  exit 2
fi

dir=$(mktemp -d /tmp/rtspd-bench-XXXXXX)
prefix="bench$$_"
export RTSPD_STATUS_BLOCK=$dir/mmap.info RTSPD_MEDIA_RING=$dir/view RTSPD_MQ_PREFIX=$prefix
camera=
server=
. scripts/lib/seams.sh
pick_free_ports
use_tls_files "$dir"
cleanup() {
  stop_and_reap $server $camera
  rm -rf "$dir"
}
trap cleanup EXIT

# The camera's side (camsim and rtspd) runs on one core and the viewers on
# another, as on a camera whose clients are other machines: on a shared core
# each viewer woken by a packet would preempt the server, and its switches
# would be counted as the server's. The two are the first two cores this
# script may use (taskset in front of it picks others). BENCH_NO_PIN=1 runs
# everything unpinned.
camera_side=()
viewer_side=()
if [ -z "${BENCH_NO_PIN:-}" ] && [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
  allowed=($(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))'))
  camera_side=(taskset -c "${allowed[0]}")
  viewer_side=(taskset -c "${allowed[1]}")
fi

# rtspd's CPU time in units of 1/ticks s. /proc/PID/stat counts whole
# clock ticks (10 ms), of which a 10 s run at one viewer holds a handful;
# the scheduler's own run time of every thread (schedstat, in ns, softirq
# work done on the thread's behalf included) is exact. rtspd's threads live
# as long as the process, so their sum is the process's.
if [ -r /proc/self/schedstat ]; then
  ticks=1000000000
  cpu_ticks() { cat /proc/"$server"/task/*/schedstat | awk '{ns += $1} END {printf "%d\n", ns}'; }
else
  ticks=$(getconf CLK_TCK)
  cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }
fi
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }

start_camera() {  # [extra camsim options...]
  "${camera_side[@]}" build/bin/camsim --queue-depth 8 --unlink-queues-at-exit --rtsp-port "${ports[0]}" --status-interval 0 \
    --main-bitrate "$kbps" --synthetic-kbps "$kbps" --synthetic-sub-kbps $((kbps / 4)) \
    --synthetic-audio-kbps 32 "$@" > "$dir/camsim.log" 2>&1 &
  camera=$!
  sleep 1
}

stop_camera() {
  kill "$camera" 2>/dev/null || true
  wait "$camera" 2>/dev/null || true
  camera=
}

# start_server BIN: runs BIN/rtspd and lets it settle. A server with TLS
# says its certificate's fingerprint (it makes the key and certificate in
# $dir/tls on its first start).
start_server() {
  "${camera_side[@]}" "$1/rtspd" > "$dir/rtspd.log" 2>&1 &
  server=$!
  sleep 3
  tls=
  grep -q "TLS certificate SHA-256 fingerprint" "$dir/rtspd.log" && tls=1
  return 0
}

stop_server() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
  sleep 1
}

# load_run MODE CLIENTS: one loadclient run against the running server
# (MODE udp, tcp, or tls: interleaved inside TLS on the TLS port); prints
# "cpu_pct cpu_ms_per_mb mb_per_s lost rss_mib p50 p99 max".
load_run() {
  local mode=$1 clients=$2 flag= port=${ports[1]} before after start end rss line bytes lost latency_ms_p50 p99 max
  [ "$mode" = tcp ] && flag=--tcp
  [ "$mode" = tls ] && flag=--tls && port=${ports[3]}
  before=$(cpu_ticks)
  start=$(date +%s.%N)
  line=$("${viewer_side[@]}" build/bin/loadclient --port "$port" --stream ch0.h264 --audio --clients "$clients" \
    --seconds "$seconds" --warmup 2 $flag)
  end=$(date +%s.%N)
  after=$(cpu_ticks)
  rss=$(rss_kib)
  eval "$(echo "$line" | tr ' ' '\n' | sed -n 's/^\(bytes\|lost\|latency_ms_p50\|p99\|max\)=/\1=/p')"
  awk -v c=$((after - before)) -v t="$ticks" -v s="$start" -v e="$end" -v b="$bytes" -v l="$lost" \
    -v r="$rss" -v p50="$latency_ms_p50" -v p99="$p99" -v mx="$max" 'BEGIN {
      wall = e - s; cpu = c / t; mb = b / 1e6;
      printf "%.2f %.2f %.2f %d %.1f %.2f %.2f %.2f\n",
        100 * cpu / wall, (mb > 0 ? 1000 * cpu / mb : 0), mb / wall, l, r / 1024, p50, p99, mx }'
  sleep 1
}

# idle_run: rtspd's CPU while the camera publishes and nobody watches, in
# percent of a core over 10 s.
idle_run() {
  local before after start end
  before=$(cpu_ticks)
  start=$(date +%s.%N)
  sleep 10
  end=$(date +%s.%N)
  after=$(cpu_ticks)
  awk -v c=$((after - before)) -v t="$ticks" -v s="$start" -v e="$end" 'BEGIN {
    printf "%.3f\n", 100 * (c / t) / (e - s) }'
}

# syscall_run MODE: system calls of all rtspd threads per packet delivered
# to 16 viewers during a 4 s run. perf counts them in the kernel without
# slowing the server; where perf cannot, strace -c does (it stops the server
# at every call, so a server making one call per packet falls behind and
# its figure comes out high).
syscall_run() {
  local mode=$1 flag= packets calls client
  [ "$mode" = tcp ] && flag=--tcp
  if perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
    perf stat -x, -e raw_syscalls:sys_enter -o "$dir/syscalls.txt" -p "$server" -- sleep 6 &
    client=$!
    sleep 0.5
    "${viewer_side[@]}" build/bin/loadclient --port "${ports[1]}" --stream ch0.h264 --audio --clients 16 --seconds 4 $flag \
      > "$dir/syscalls-client.txt"
    wait "$client" || true
    calls=$(awk -F, '$3 ~ /raw_syscalls:sys_enter/ {print $1; exit}' "$dir/syscalls.txt")
  else
    (sleep 0.5; "${viewer_side[@]}" build/bin/loadclient --port "${ports[1]}" --stream ch0.h264 --audio --clients 16 --seconds 4 \
      $flag > "$dir/syscalls-client.txt") &
    client=$!
    # In the foreground, so that the interrupt reaches strace and it prints
    # its summary; it watches the client's whole run.
    timeout -s INT 6 strace -c -f -q -o "$dir/strace.txt" -p "$server" 2>/dev/null || true
    wait "$client" || true
    # The total line: "100.00 <seconds> <usecs/call> <calls> [<errors>] total".
    calls=$(awk '/ total$/ {print $4; exit}' "$dir/strace.txt")
  fi
  packets=$(tr ' ' '\n' < "$dir/syscalls-client.txt" | sed -n 's/^packets=//p')
  awk -v c="${calls:-0}" -v p="${packets:-0}" 'BEGIN { printf "%.3f\n", (p > 0 ? c / p : 0) }'
  sleep 1
}

# run_build NAME BIN ROUND: every figure for one build, appended to
# $dir/results as "NAME ROUND KEY value...".
run_build() {
  local name=$1 bin=$2 round=$3 mode clients
  start_server "$bin"
  echo "$name $round idle - $(idle_run)" >> "$dir/results"
  for mode in udp tcp; do
    for clients in 1 4 16; do
      echo "$name $round $mode $clients $(load_run "$mode" "$clients")" >> "$dir/results"
    done
  done
  if [ -n "$tls" ]; then
    for clients in 4 16; do
      echo "$name $round tls $clients $(load_run tls "$clients")" >> "$dir/results"
    done
  fi
  for mode in udp tcp; do
    echo "$name $round syscalls $mode $(syscall_run "$mode")" >> "$dir/results"
  done
  stop_server
}

# report: medians over the rounds, builds side by side.
report() {
  local builds=$1
  echo
  echo "rtspd under load: ${kbps} kbit/s main stream with audio, ${seconds} s per run, median of $rounds round(s)"
  printf '%-9s %-4s %7s %10s %12s %9s %8s %9s %8s %8s %8s\n' \
    build mode clients "cpu %core" "cpu ms/MB" "MB/s" lost "rss MiB" "p50 ms" "p99 ms" "max ms"
  for mode in udp tcp tls; do
    for clients in 1 4 16; do
      for b in $builds; do
        awk -v b="$b" -v m="$mode" -v n="$clients" '
          function median(col,   k, i, j, t, v) {
            k = 0; for (i = 1; i <= rows; i++) v[++k] = val[i, col];
            for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
            return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2 }
          $1 == b && $3 == m && $4 == n { rows++; for (c = 5; c <= NF; c++) val[rows, c] = $c }
          END { if (rows) printf "%-9s %-4s %7d %10.2f %12.2f %9.2f %8d %9.1f %8.2f %8.2f %8.2f\n",
            b, m, n, median(5), median(6), median(7), median(8), median(9), median(10), median(11), median(12) }
        ' "$dir/results"
      done
    done
  done
  echo
  printf '%-9s %14s %18s %18s\n' build "idle %core" "syscalls/pkt udp" "syscalls/pkt tcp"
  for b in $builds; do
    awk -v b="$b" '
      function med(a, k,   i, j, t) {
        for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2 }
      $1 == b && $3 == "idle" { idle[++ni] = $5 }
      $1 == b && $3 == "syscalls" && $4 == "udp" { su[++nu] = $5 }
      $1 == b && $3 == "syscalls" && $4 == "tcp" { st[++nt] = $5 }
      END { printf "%-9s %14.3f %18.3f %18.3f\n", b, med(idle, ni), med(su, nu), med(st, nt) }
    ' "$dir/results"
  done
}

# Join-to-first-picture: 20 viewers join the watched main stream one after
# another (loadclient --joins).
bench_joins() {
  local line
  line=$("${viewer_side[@]}" build/bin/loadclient --port "${ports[1]}" --stream ch0.h264 --joins 20)
  echo "$line" | awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "join to first picture over %d joins: p50 %.1f ms, max %.1f ms\n", v["joins"], v["join_ms_p50"], v["join_ms_max"] }'
}

# Pictures one viewer receives per second from a 60 fps camera.
bench_rate60() {
  local line
  line=$("${viewer_side[@]}" build/bin/loadclient --port "${ports[1]}" --stream ch0.h264 --audio --clients 1 \
    --seconds "$seconds" --warmup 2)
  echo "$line" | awk -v s="$seconds" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "60 fps camera: %.1f pictures/s delivered (%d in %d s), %d packets lost, latency p50 %.2f ms\n",
      v["frames"] / (s - 2), v["frames"], s - 2, v["lost"], v["latency_ms_p50"] }'
}

# TLS handshakes one after another against the running rtspd: from
# connect() to the end of the handshake, and to an OPTIONS answered inside
# it (loadclient --tls --handshakes).
bench_handshakes() {  # LABEL
  local line
  line=$("${viewer_side[@]}" build/bin/loadclient --port "${ports[3]}" --tls --handshakes 50)
  echo "$line" | awk -v l="$1" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "TLS handshake with %s rtspd over %d: p50 %.1f ms, max %.1f ms; an OPTIONS answered inside it p50 %.1f ms\n",
      l, v["handshakes"], v["handshake_ms_p50"], v["handshake_ms_max"], v["answer_ms_p50"] }'
}

# tls_handshakes: the handshake figures of the native rtspd, and of the ARM
# rtspd under qemu-arm where the cross build made one (RTSPD_EMULATOR names
# the emulator command, else the README's).
tls_handshakes() {
  local emulator
  start_server build/bin
  [ -n "$tls" ] && bench_handshakes "the x86-64"
  stop_server
  [ -n "$tls" ] && [ -x build-arm/bin/rtspd ] && command -v qemu-arm >/dev/null || return 0
  read -r -a emulator <<< "${RTSPD_EMULATOR:-qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib}"
  "${camera_side[@]}" "${emulator[@]}" build-arm/bin/rtspd > "$dir/rtspd.log" 2>&1 &
  server=$!
  for _ in $(seq 150); do grep -q "listen port ${ports[3]} (TLS) ok" "$dir/rtspd.log" && break; sleep 0.2; done
  if grep -q "listen port ${ports[3]} (TLS) ok" "$dir/rtspd.log"; then
    bench_handshakes "the ARM (qemu-arm)"
  else
    echo "TLS handshake with the ARM rtspd: it has no TLS port (built without TLS?)"
  fi
  stop_server
}

# join_and_rate NAME BIN: both figures for one build.
join_and_rate() {
  local name=$1 bin=$2
  start_server "$bin"
  printf '%-9s ' "$name"
  bench_joins
  stop_server
  stop_camera
  start_camera --fps 60
  start_server "$bin"
  printf '%-9s ' "$name"
  bench_rate60
  stop_server
  stop_camera
  start_camera
}

start_camera
: > "$dir/results"
for round in $(seq 1 "$rounds"); do
  if [ -n "$baseline" ]; then
    # Alternate which build goes first, so that a slow spell on a shared
    # machine does not always fall on the same one.
    if [ $((round % 2)) -eq 1 ]; then
      run_build baseline "$baseline/build/bin" "$round"
      run_build this build/bin "$round"
    else
      run_build this build/bin "$round"
      run_build baseline "$baseline/build/bin" "$round"
    fi
  else
    run_build this build/bin "$round"
  fi
done
report "$([ -n "$baseline" ] && echo "baseline this" || echo this)"
echo
[ -n "$baseline" ] && join_and_rate baseline "$baseline/build/bin"
join_and_rate this build/bin
echo
tls_handshakes
[ -n "${BENCH_KEEP_RESULTS:-}" ] && cp "$dir/results" "$BENCH_KEEP_RESULTS"

# Footprint on the camera's terms: stripped ARM size, resident memory with 16 viewers.
FOOTPRINT_NO_BUILD=${FOOTPRINT_NO_BUILD:-0} ./scripts/footprint.sh
exit 0

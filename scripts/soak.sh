#!/usr/bin/env bash
# Soak: the simulated camera, rtspd and a churn of viewers for a while.
# Viewers are ffmpeg and GStreamer, over UDP and TCP, on the main stream
# (with its audio), the sub stream and audio alone; each stays 5 to 30 s and
# then either leaves properly (TEARDOWN) or is killed; at most 16 clients at
# once, and a back-channel talker now and then. Every 10 s it samples
# rtspd's descriptors, resident memory and threads; at the end it prints the
# first, last and largest of each, has one more viewer decode 10 s, and
# passes when
#   - that viewer decoded cleanly (exit 0, no error, the frames expected),
#   - rtspd's descriptors came back to their count before the first viewer,
#   - rtspd's resident memory after the first minute never rose more than
#     SOAK_RSS_SLACK_KIB (1024) above its peak in the first minute,
#   - rtspd is still running.
#   usage: scripts/soak.sh [minutes (10)]
# SOAK_NO_BUILD=1 uses the programs as they are (the test command builds first),
# from SOAK_BIN_DIR (default build/bin).
set -uo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
rss_slack=${SOAK_RSS_SLACK_KIB:-1024}
max_clients=16

if [ "${SOAK_NO_BUILD:-0}" != 1 ]; then
  ./scripts/setup.sh ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
    gstreamer1.0-plugins-bad gstreamer1.0-libav || exit 1
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
  cmake --build build -j 2 --target rtspd camsim rtsp-talk >/dev/null || exit 1
fi
bin=${SOAK_BIN_DIR:-build/bin}

dir=$(mktemp -d /tmp/rtspd-soak-XXXXXX)
prefix="soak$$_"
export RTSPD_STATUS_BLOCK=$dir/mmap.info RTSPD_MEDIA_RING=$dir/view RTSPD_MQ_PREFIX=$prefix

. scripts/lib/seams.sh
pick_free_ports
use_tls_files "$dir"
port=${ports[1]}

camera=
server=
clients=()
cleanup() {
  for pid in "${clients[@]}"; do kill "$pid" 2>/dev/null; done  # timeout passes it on
  stop_and_reap $server $camera
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

media=tools/camsim/media
$bin/camsim --queue-depth 8 --unlink-queues-at-exit --rtsp-port "${ports[0]}" --status-interval 0 \
  --wdg-interval 3 --audio-out "$dir/talk.out" \
  --main $media/main_1280x720.h264 --sub $media/sub_640x360.h264 --audio $media/audio_8000_2ch.aac \
  > "$dir/camsim.log" 2>&1 &
camera=$!
for _ in $(seq 50); do grep -q "camsim ready" "$dir/camsim.log" && break; sleep 0.2; done
$bin/rtspd > "$dir/rtspd.log" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q "listen port ${ports[2]} ok" "$dir/rtspd.log" && break; sleep 0.2; done
if ! grep -q "listen port ${ports[2]} ok" "$dir/rtspd.log"; then
  echo "soak: rtspd did not come up"; cat "$dir/rtspd.log"; exit 1
fi
sleep 2

fds() { ls "/proc/$server/fd" 2>/dev/null | wc -l; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$server/status" 2>/dev/null; }
threads() { awk '/^Threads/ {print $2}' "/proc/$server/status" 2>/dev/null; }
# The descriptor count at rest: the smallest of a few looks (rtspd briefly
# holds one more while it checks whether the camera re-created a queue).
rest_fds() {
  local n m
  n=$(fds)
  for _ in 1 2 3 4 5; do sleep 0.2; m=$(fds); [ "$m" -lt "$n" ] && n=$m; done
  echo "$n"
}
idle_fds=$(rest_fds)

random_between() { echo $(($1 + RANDOM % ($2 - $1 + 1))); }

# One viewer in the background; its pid goes to `clients`.
viewers=0
teardowns=0
kills=0
start_viewer() {
  local streams=(ch0.h264 ch1.h264 ch3.aud) transports=(udp tcp)
  local stream=${streams[RANDOM % 3]} transport=${transports[RANDOM % 2]}
  local stay leave url
  stay=$(random_between 5 30)
  url="rtsp://127.0.0.1:$port/$stream"
  leave=teardown
  [ $((RANDOM % 2)) = 0 ] && leave=kill
  local log="$dir/viewer$viewers.log"
  if [ $((RANDOM % 2)) = 0 ]; then
    if [ "$leave" = teardown ]; then
      # ffmpeg ends by itself after -t and sends TEARDOWN.
      timeout -s KILL $((stay + 20)) ffmpeg -nostdin -v error -rtsp_transport "$transport" -i "$url" \
        -t "$stay" -f null - > "$log" 2>&1 &
    else
      timeout -s KILL "$stay" ffmpeg -nostdin -v error -rtsp_transport "$transport" -i "$url" \
        -f null - > "$log" 2>&1 &
    fi
  else
    local pipeline="rtspsrc location=$url protocols=$transport latency=200 name=src src. ! decodebin ! fakesink"
    [ "$stream" = ch0.h264 ] && pipeline="$pipeline src. ! decodebin ! fakesink"
    if [ "$leave" = teardown ]; then
      # SIGINT with -e: end of stream, the pipeline stops and sends TEARDOWN.
      timeout -k 15 -s INT "$stay" gst-launch-1.0 -q -e $pipeline > "$log" 2>&1 &
    else
      timeout -s KILL "$stay" gst-launch-1.0 -q $pipeline > "$log" 2>&1 &
    fi
  fi
  clients+=($!)
  disown $!  # its end, killed or not, is no news to print
  viewers=$((viewers + 1))
  if [ "$leave" = teardown ]; then teardowns=$((teardowns + 1)); else kills=$((kills + 1)); fi
}

talks=0
start_talker() {
  head -c $((8000 * $(random_between 2 4))) /dev/urandom > "$dir/talk$talks.alaw"
  timeout -s KILL 30 $bin/rtsp-talk --port "$port" --file "$dir/talk$talks.alaw" > "$dir/talk$talks.log" 2>&1 &
  clients+=($!)
  disown $!
  talks=$((talks + 1))
}

prune_clients() {
  local alive=() pid
  for pid in "${clients[@]}"; do kill -0 "$pid" 2>/dev/null && alive+=("$pid"); done
  clients=("${alive[@]}")
}

samples=()
sample() {  # sample <elapsed s>
  local line
  line="$1 $(fds) $(rss_kib) $(threads)"
  samples+=("$line")
  printf 'soak: %4ss  clients %2d  fds %4s  rss %6s KiB  threads %s\n' "$1" "${#clients[@]}" \
    "$(echo "$line" | cut -d' ' -f2)" "$(echo "$line" | cut -d' ' -f3)" "$(echo "$line" | cut -d' ' -f4)"
}

echo "soak: $minutes min, rtspd pid $server on port $port, idle descriptors $idle_fds"
start=$SECONDS
end=$((start + minutes * 60))
next_sample=$start
next_talk=$((start + $(random_between 5 20)))
while [ $SECONDS -lt $end ]; do
  prune_clients
  if [ $SECONDS -ge $next_sample ]; then
    sample $((SECONDS - start))
    next_sample=$((next_sample + 10))
  fi
  if ! kill -0 "$server" 2>/dev/null; then echo "soak: rtspd ended"; break; fi
  if [ $SECONDS -ge $next_talk ] && [ ${#clients[@]} -lt $max_clients ]; then
    start_talker
    next_talk=$((SECONDS + $(random_between 15 40)))
  elif [ ${#clients[@]} -lt $max_clients ]; then
    start_viewer
  fi
  sleep 0.$(random_between 2 9)
done

# Let every client end (the longest stays 30 s), then rtspd settle.
for _ in $(seq 60); do prune_clients; [ ${#clients[@]} = 0 ] && break; sleep 1; done
for pid in "${clients[@]}"; do kill "$pid" 2>/dev/null; done
sample $((SECONDS - start))

fail=0
kill -0 "$server" 2>/dev/null || { echo "soak: FAIL rtspd is not running"; fail=1; }

# One last viewer must decode 10 s of the main stream cleanly.
final=$(timeout -s KILL 40 ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://127.0.0.1:$port/ch0.h264" \
  -t 10 -f framecrc - 2>"$dir/final.err")
final_rc=$?
video_frames=$(echo "$final" | awk -F', ' '$1 == "0" {n++} END {print n + 0}')
audio_frames=$(echo "$final" | awk -F', ' '$1 == "1" {n++} END {print n + 0}')
if [ $final_rc != 0 ] || [ -s "$dir/final.err" ] || [ "$video_frames" -lt 240 ] || [ "$audio_frames" -lt 70 ]; then
  echo "soak: FAIL final viewer: exit $final_rc, $video_frames video and $audio_frames audio frames"
  head -20 "$dir/final.err"
  fail=1
else
  echo "soak: final viewer decoded 10 s cleanly ($video_frames video, $audio_frames audio frames)"
fi

# Descriptors back at rest.
after_fds=
for _ in $(seq 15); do after_fds=$(rest_fds); [ "$after_fds" = "$idle_fds" ] && break; done
sample $((SECONDS - start))

summary() {  # summary <column> <name> <unit>
  printf '%s' "${samples[@]/%/$'\n'}" | awk -v c="$1" -v n="$2" -v u="$3" 'NF {
      v = $c; if (first == "") first = v; last = v; if (v > max) max = v }
    END { printf "soak: %-11s first %7s  last %7s  max %7s %s\n", n, first, last, max, u }'
}
echo "soak: $viewers viewers ($teardowns leaving with TEARDOWN, $kills killed), $talks talkers"
summary 2 descriptors ""
summary 3 rss KiB
summary 4 threads ""

if [ "$after_fds" != "$idle_fds" ]; then
  echo "soak: FAIL descriptors at rest $after_fds, before the first viewer $idle_fds"
  ls -l "/proc/$server/fd" 2>/dev/null | tail -n +2 | sed 's/^/  /'
  fail=1
fi
if [ "$minutes" -ge 2 ]; then
  # Peak in the first minute against everything after it.
  read -r early late < <(printf '%s' "${samples[@]/%/$'\n'}" | awk 'NF {
      if ($1 <= 60) { if ($3 > e) e = $3 } else if ($3 > l) l = $3 } END { print e + 0, l + 0 }')
  if [ "$late" -gt $((early + rss_slack)) ]; then
    echo "soak: FAIL resident memory grew after the first minute: peak $early KiB, later $late KiB"
    fail=1
  else
    echo "soak: resident memory after the first minute: peak $late KiB (first minute $early KiB)"
  fi
fi
if grep -q "runtime error\|ERROR: .*Sanitizer" "$dir/rtspd.log"; then
  echo "soak: FAIL sanitizer report"; grep -m5 "runtime error\|Sanitizer" "$dir/rtspd.log"; fail=1
fi
[ $fail = 0 ] && echo "soak: PASS" || echo "soak: FAIL"
exit $fail

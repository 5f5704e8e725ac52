#!/usr/bin/env bash
# The relay recipe (tools/relay/relay.py) end to end: the simulated camera,
# rtspd and the relay in front of it; a first viewer, then 24 more ffmpeg
# viewers of the relay's ch0.h264 at once (half over UDP, half over TCP),
# more than the camera's 16 sessions. Passes when every viewer decoded pictures while rtspd accepted
# one connection in all and never held more than one at a time.
#   RTSPD_BIN_DIR: the build directory (ctest sets it); exit 77: skipped.
set -uo pipefail
cd "$(dirname "$0")/../../.."
bin=${RTSPD_BIN_DIR:?}/bin
viewers=24
pictures=100        # each viewer decodes this many (4 s at 25 fps), then leaves

skip() { echo "relay test skipped: $*"; exit 77; }
command -v ffmpeg >/dev/null || skip "no ffmpeg (scripts/setup.sh installs it)"
/usr/bin/python3 -c 'import gi; gi.require_version("GstRtspServer", "1.0")' 2>/dev/null ||
  skip "no GStreamer RTSP server bindings for /usr/bin/python3 (gir1.2-gst-rtsp-server-1.0, python3-gi)"

dir=$(mktemp -d /tmp/rtspd-relay-XXXXXX)
export RTSPD_STATUS_BLOCK=$dir/mmap.info RTSPD_MEDIA_RING=$dir/view RTSPD_MQ_PREFIX="relay$$_"
. scripts/lib/seams.sh
pick_free_ports
use_tls_files "$dir"

camera=
server=
relay=
first=
pids=()
cleanup() {
  stop_and_reap "${pids[@]}" $first $relay $server $camera
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "relay test FAILED: $*"
  for f in "$dir"/camsim.log "$dir"/relay.log "$dir"/viewer0.log "$dir"/viewer1.log; do
    echo "--- $f"; grep -v calculate_skew "$f" | tail -20
  done
  echo "--- the relay's jitter buffer reset its skew $(grep -c calculate_skew "$dir/relay.log") times;" \
    "rtspd held back $(grep -c 'drop!' "$dir/rtspd.log") packets"
  echo "--- rtspd.log"; grep -v "^\s*$" "$dir/rtspd.log" | tail -40
  exit 1
}

wait_for() {  # wait_for <file> <text> <tenths of a second>
  for _ in $(seq "$3"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

media=tools/camsim/media
$bin/camsim --queue-depth 8 --unlink-queues-at-exit --rtsp-port "${ports[0]}" --status-interval 0 \
  --main $media/main_1280x720.h264 --sub $media/sub_640x360.h264 --audio $media/audio_8000_2ch.aac \
  > "$dir/camsim.log" 2>&1 &
camera=$!
wait_for "$dir/camsim.log" "camsim ready" 100 || fail "camsim did not come up"
$bin/rtspd > "$dir/rtspd.log" 2>&1 &
server=$!
wait_for "$dir/rtspd.log" "listen port ${ports[2]} ok" 200 || fail "rtspd did not come up"

GST_DEBUG=${GST_DEBUG:-2} /usr/bin/python3 tools/relay/relay.py "rtsp://127.0.0.1:${ports[1]}" ch0.h264 --address 127.0.0.1 --port 0 \
  > "$dir/relay.log" 2>&1 &
relay=$!
wait_for "$dir/relay.log" "relay ready" 200 || fail "the relay did not come up"
relay_url=$(sed -n 's|^relay: \(rtsp://[^ ]*\) from.*|\1|p' "$dir/relay.log")

# rtspd's established connections now: its own sockets (by inode, from its
# descriptors) that the kernel's table shows established, whatever rtspd's
# diagnostic level prints; another process's socket on the same port number
# never counts, nor a socket twice (the kernel's table, read while sockets
# come and go, may show one twice). Their peers go to $dir/peers when there
# is more than one.
rtspd_connections() {
  local inodes
  inodes=$(ls -l "/proc/$server/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p' | tr '\n' ' ')
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v inodes="$inodes" -v peers="$dir/peers" '
    BEGIN { n = split(inodes, s, " "); for (i = 1; i <= n; i++) mine[s[i]] = 1 }
    $4 == "01" && ($10 in mine) && !($10 in counted) { counted[$10] = 1; c++; seen = seen " " $3 }
    END { if (c > 1) print "established with" seen >> peers; print c + 0 }'
}

# A first viewer alone: the relay is serving once it shows pictures. It
# stays while the others come, all at once, onto the running camera session.
ffmpeg -nostdin -v error -threads 1 -rtsp_transport tcp -i "$relay_url" -f null - \
  -progress "$dir/viewer0.progress" > "$dir/viewer0.log" 2>&1 &
first=$!
pictures() { grep -o '^frame=[0-9]*' "$1" 2>/dev/null | tail -1 | cut -d= -f2; }
for _ in $(seq 300); do [ "$(pictures "$dir/viewer0.progress")" -gt 0 ] 2>/dev/null && break; sleep 0.1; done
[ "$(pictures "$dir/viewer0.progress")" -gt 0 ] 2>/dev/null || fail "the relay's first viewer had no picture in 30 s"

for i in $(seq "$viewers"); do
  transport=tcp
  [ $((i % 2)) = 0 ] && transport=udp
  # Counted in pictures, not in seconds of the stream: a viewer joining a
  # running stream may see its clock step once it has the first sender report.
  timeout -s KILL 90 ffmpeg -nostdin -v error -threads 1 -rtsp_transport $transport -buffer_size 4194304 \
    -i "$relay_url" -an -frames:v "$pictures" -f null - -progress "$dir/viewer$i.progress" > "$dir/viewer$i.log" 2>&1 &
  pids+=($!)
done

most=0
seen=0
while :; do
  running=0
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done
  [ "$running" = 0 ] && break
  n=$(rtspd_connections)
  [ "$n" -gt "$most" ] && most=$n
  [ "$n" -ge 1 ] && seen=$((seen + 1))
  sleep 0.2
done

bad=0
counts=()
for i in $(seq "$viewers"); do
  wait "${pids[$((i - 1))]}"
  rc=$?
  frames=$(pictures "$dir/viewer$i.progress")
  frames=${frames:-0}
  counts+=("$frames")
  if [ "$rc" != 0 ] || [ "$frames" -lt "$pictures" ]; then
    echo "viewer $i: exit $rc, $frames pictures"; sed 's/^/   /' "$dir/viewer$i.log" | head -5
    bad=$((bad + 1))
  fi
done
pids=()
stop_and_reap $first
first=
accepted=$(grep -c "accept()ed connection" "$dir/rtspd.log")
echo "relay test: $viewers viewers decoded $(printf '%s ' "${counts[@]}")pictures;" \
  "rtspd accepted $accepted connection(s), at most $most at once ($seen looks while the viewers ran)"

kill -0 "$server" 2>/dev/null || fail "rtspd is gone"
[ "$bad" = 0 ] || fail "$bad of $viewers viewers did not decode $pictures pictures"
[ "$seen" -gt 0 ] || fail "rtspd never had the relay's session while the viewers ran"
[ "$most" = 1 ] || fail "rtspd held $most connections at once; the relay should hold one ($(sort -u "$dir/peers" | head -3))"
[ "$accepted" = 1 ] || fail "rtspd accepted $accepted connections; the relay should open one"
echo "relay test passed"

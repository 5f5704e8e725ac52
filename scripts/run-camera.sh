#!/usr/bin/env bash
# The main job: builds rtspd and the simulated camera, starts the camera
# (status block, queues, watchdog, sample media in the ring) and runs rtspd
# against it on the camera's real paths and ports (554, 8554, 18554), and
# serves the live page (tools/web) on localhost (RTSPD_PAGE_PORT or 8080).
# Extra arguments go to rtspd (diagnostic level, index).
#
# The console shows what a person needs: that each part came up, the URLs
# to open, and a line when a part ends or fails (with the end of its log).
# rtspd prints every request and response, camsim a status line every
# 10 s: both go to log files in build/run-camera/, named at start-up, so
# that the URLs stay on screen. Ctrl-C stops it all and removes what it
# made: the queues, the status block and ring files it created, the
# processes.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run-camera: $*"; }
fail() {
  echo "run-camera: $*" >&2
  exit 1
}

setup=0
./scripts/setup.sh || setup=$?
if [ "$setup" -ne 0 ] && [ "$setup" -ne 3 ]; then exit "$setup"; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j 2 --target rtspd camsim

status_block=${RTSPD_STATUS_BLOCK:-/home/mmap_tmpfs/mmap.info}
media_ring=${RTSPD_MEDIA_RING:-/home/vurdal/view}
IFS=, read -r port0 port1 port2 <<<"${RTSPD_PORTS:-554,8554,18554}"
tls_port=${RTSPD_TLS_PORT:-322}
page_port=${RTSPD_PAGE_PORT:-8080}
logs=build/run-camera
mkdir -p "$logs"
# A build with TLS makes a key and a self-signed certificate where none are:
# the main job's stay beside its logs, not in the host's /etc/rtspd.
export RTSPD_STATUS_BLOCK=$status_block RTSPD_MEDIA_RING=$media_ring RTSPD_TLS_PORT=$tls_port \
  RTSPD_TLS_CERT=${RTSPD_TLS_CERT:-$PWD/$logs/tls/cert.pem} RTSPD_TLS_KEY=${RTSPD_TLS_KEY:-$PWD/$logs/tls/key.pem}
camera_log=$logs/camsim.log rtspd_log=$logs/rtspd.log page_log=$logs/page.log
: >"$camera_log"
: >"$rtspd_log"

# Another rtspd (or run-camera.sh) on these ports would share the camera's
# paths and queues too: leave it alone.
for p in "$port0" "$port1" "$port2" "$tls_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    fail "port $p is taken, most often by another rtspd or run-camera.sh (set RTSPD_PORTS to move them)"
  fi
done

# What this run makes, removed on exit: the folders and files of the status
# block and the ring that did not exist, the queues, the processes.
made=()
for f in "$status_block" "$media_ring"; do
  top= d=$(dirname "$f")
  while [ ! -e "$d" ]; do top=$d d=$(dirname "$d"); done
  [ -z "$top" ] || made+=("$top")
  mkdir -p "$(dirname "$f")"
  [ -e "$f" ] || made+=("$f")
done
camera= server= pages=
stop() {
  local pid
  for pid in $server $pages; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$camera" ] && kill "$camera" 2>/dev/null; then
    # It removes its queues when it ends on SIGTERM.
    for _ in $(seq 30); do kill -0 "$camera" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$camera" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  # Whatever was left behind (a camera that died, queues rtspd created then).
  [ -z "$camera" ] || build/bin/camsim --remove-queues 2>/dev/null || true
  local i
  for ((i = ${#made[@]} - 1; i >= 0; i--)); do rm -rf -- "${made[i]}"; done
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The likely cause of a failure, from the words of its log.
cause() {
  local log=$1
  if grep -q "queue memory" "$log"; then
    echo "the per-user queue memory (ulimit -q) is used up, most often by queues that killed programs" \
      "left behind; 'build/bin/camsim --remove-queues' removes the camera's eight (those of RTSPD_MQ_PREFIX)"
  elif grep -q "cannot create queue.*Invalid argument" "$log"; then
    echo "the camera's 128-message queues need fs.mqueue.msg_max of 128 (scripts/setup.sh raises it as root)"
  elif grep -q "Address already in use" "$log"; then
    echo "a port is taken, most often by another rtspd or run-camera.sh (set RTSPD_PORTS to move them)"
  elif grep -q "Permission denied" "$log"; then
    echo "no permission for the camera's paths or ports: run it as root, or move them (RTSPD_STATUS_BLOCK," \
      "RTSPD_MEDIA_RING, RTSPD_PORTS)"
  fi
}
# Ends the run: what failed, the end of its log and the likely cause.
failed() {
  local what=$1 log=$2
  {
    echo "run-camera: $what; the end of $log:"
    tail -n 8 "$log" | tr -d '\r' | grep -v '^$' | sed 's/^/  /'
    local why
    why=$(cause "$log")
    [ -z "$why" ] || echo "run-camera: likely cause: $why"
  } >&2
  exit 1
}
# Waits up to $1 seconds until file $2 holds text $3, while process $4 runs.
wait_for() {
  local seconds=$1 log=$2 text=$3 pid=$4 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qF -- "$text" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

media=tools/camsim/media
say "logs: $camera_log (camera), $rtspd_log (rtspd; tail -f it to follow the requests)"
build/bin/camsim --unlink-queues-at-exit --status-interval 10 --rtsp-port "$port0" \
  --main $media/main_1280x720.h264 --sub $media/sub_640x360.h264 --audio $media/audio_8000_2ch.aac \
  </dev/null >"$camera_log" 2>&1 &
camera=$!
wait_for 10 "$camera_log" "camsim ready" "$camera" || failed "camsim did not start" "$camera_log"
say "camera up: $(sed -n 's/^camsim: \(.* on ring channel .*\)$/\1/p' "$camera_log" | paste -sd ';' | sed 's/;/; /g')"

build/bin/rtspd "$@" </dev/null >"$rtspd_log" 2>&1 &
server=$!
for p in "$port0" "$port1" "$port2"; do
  wait_for 15 "$rtspd_log" "listen port $p ok" "$server" || failed "rtspd is not listening on port $p" "$rtspd_log"
done
# A build without TLS never listens there.
tls=
if wait_for 3 "$rtspd_log" "listen port $tls_port (TLS) ok" "$server"; then tls=" and RTSP over TLS on $tls_port"; fi
say "rtspd up: RTSP on ports $port0, $port1 and $port2$tls"

page=
if [ "$setup" -eq 0 ]; then
  /usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory tools/web "$page_port" >"$page_log" 2>&1 &
  pages=$!
  if wait_for 5 "$page_log" "Serving HTTP" "$pages"; then
    page="http://127.0.0.1:$page_port/"
  else
    say "the live page is not served: port $page_port is taken (RTSPD_PAGE_PORT moves it)"
  fi
else
  say "the live page is not served: its npm packages are missing (see above)"
fi

cat <<EOF

  Main stream, video and audio:  rtsp://127.0.0.1:$port1/ch0.h264
  Sub stream, video and audio:   rtsp://127.0.0.1:$port1/ch1.h264
  Audio only:                    rtsp://127.0.0.1:$port1/ch3.aud
EOF
[ -z "$tls" ] || echo "  Over TLS (self-signed):        rtsps://127.0.0.1:$tls_port/ch0.h264"
cat <<EOF
  Play one:  ffplay -rtsp_transport tcp rtsp://127.0.0.1:$port1/ch0.h264   (or mpv, gst-play-1.0)
EOF
[ -z "$page" ] || echo "  Live page in a browser:        $page"
echo
say "running; Ctrl-C stops it all"

# Until Ctrl-C, or until a part ends by itself.
while :; do
  if ! kill -0 "$camera" 2>/dev/null; then failed "camsim ended" "$camera_log"; fi
  if ! kill -0 "$server" 2>/dev/null; then failed "rtspd ended" "$rtspd_log"; fi
  sleep 1
done

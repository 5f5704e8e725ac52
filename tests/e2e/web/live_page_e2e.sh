#!/usr/bin/env bash
# The live page end to end: the simulated camera (its standard input a FIFO
# the browser test writes commands into), the page served as the main job
# serves it (Python's static server on localhost), and live_page_test.mjs,
# which starts and restarts rtspd itself, serves the page over https too
# (with the key and certificate rtspd made in the test's directory), and
# drives Debian's headless Chromium through puppeteer-core against rtspd's
# WebSocket port and, from the https page, its TLS port (wss://).
#   RTSPD_BIN_DIR: the build directory (ctest sets it); exit 77: skipped.
set -uo pipefail
cd "$(dirname "$0")/../../.."
bin=${RTSPD_BIN_DIR:?}/bin

skip() { echo "live page test skipped: $*"; exit 77; }
command -v node >/dev/null || skip "no node (scripts/setup.sh installs npm and node)"

dir=$(mktemp -d /tmp/rtspd-web-XXXXXX)
export RTSPD_STATUS_BLOCK=$dir/mmap.info RTSPD_MEDIA_RING=$dir/view RTSPD_MQ_PREFIX="web$$_"
. scripts/lib/seams.sh
pick_free_ports
use_tls_files "$dir"

camera=
pages=
tester=
cleanup() {
  stop_and_reap $tester
  # The test's own rtspd, should the test have ended without stopping it.
  [ -s "$dir/rtspd.pid" ] && stop_and_reap "$(cat "$dir/rtspd.pid")"
  stop_and_reap $pages $camera
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
logs() {
  for f in "$dir"/camsim.log "$dir"/rtspd.log; do echo "--- $f"; grep -v "^\s*$" "$f" | tail -15; done
}
fail() {
  echo "live page test FAILED: $*"
  logs
  exit 1
}
wait_for() {  # wait_for <file> <text> <tenths of a second>
  for _ in $(seq "$3"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# Held open for reading and writing here, so that camsim never sees its
# input end and a writer never waits for a reader.
mkfifo "$dir/camsim.in"
exec 3<>"$dir/camsim.in"
media=tools/camsim/media
$bin/camsim --queue-depth 8 --unlink-queues-at-exit --rtsp-port "${ports[0]}" --status-interval 0 \
  --main $media/main_1280x720.h264 --sub $media/sub_640x360.h264 --audio $media/audio_8000_2ch.aac \
  <&3 > "$dir/camsim.log" 2>&1 &
camera=$!
wait_for "$dir/camsim.log" "camsim ready" 100 || fail "camsim did not come up"

/usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory tools/web 0 > "$dir/pages.log" 2>&1 &
pages=$!
wait_for "$dir/pages.log" "Serving HTTP" 100 || fail "the page server did not come up"
page_port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$dir/pages.log" | head -1)

# Screenshots stay in the build directory for a person to look at.
shots=${RTSPD_BIN_DIR}/live-page
mkdir -p "$shots"
node tests/e2e/web/live_page_test.mjs "http://127.0.0.1:$page_port/" "$dir" "$shots" &
tester=$!
wait $tester
rc=$?
tester=
[ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || logs
exit $rc

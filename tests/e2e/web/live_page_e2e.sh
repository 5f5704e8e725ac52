#!/usr/bin/env bash
# The live page end to end: the simulated camera, rtspd, the page served as
# the main job serves it (Python's static server on localhost), and
# live_page_test.mjs driving Debian's headless Chromium through
# puppeteer-core against rtspd's WebSocket port.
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

camera=
server=
pages=
cleanup() {
  stop_and_reap $pages $server $camera
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "live page test FAILED: $*"
  for f in "$dir"/camsim.log "$dir"/rtspd.log; do echo "--- $f"; grep -v "^\s*$" "$f" | tail -10; done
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

/usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory tools/web 0 > "$dir/pages.log" 2>&1 &
pages=$!
wait_for "$dir/pages.log" "Serving HTTP" 100 || fail "the page server did not come up"
page_port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$dir/pages.log" | head -1)

# Screenshots stay in the build directory for a person to look at.
shots=${RTSPD_BIN_DIR}/live-page
mkdir -p "$shots"
node tests/e2e/web/live_page_test.mjs "http://127.0.0.1:$page_port/" "${ports[1]}" "$shots"
rc=$?
kill -0 "$server" 2>/dev/null || fail "rtspd is gone"
exit $rc

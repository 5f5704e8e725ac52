#!/usr/bin/env bash
# The main job: builds rtspd and the simulated camera, starts the camera
# (status block, queues, watchdog, sample media in the ring) and runs rtspd
# against it on the camera's real paths and ports (554, 8554, 18554).
# Open rtsp://127.0.0.1:8554/ch0.h264 (or ch1.h264, ch3.aud) in a player, or
# the live page (tools/web, served on localhost, RTSPD_PAGE_PORT or 8080) in a
# browser. Ctrl-C stops all three. Extra arguments go to rtspd (diagnostic level, index).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j 2 --target rtspd camsim

status_block=${RTSPD_STATUS_BLOCK:-/home/mmap_tmpfs/mmap.info}
media_ring=${RTSPD_MEDIA_RING:-/home/vurdal/view}
mkdir -p "$(dirname "$status_block")" "$(dirname "$media_ring")"
export RTSPD_STATUS_BLOCK=$status_block RTSPD_MEDIA_RING=$media_ring

media=tools/camsim/media
build/bin/camsim --unlink-queues-at-exit --status-interval 10 \
  --main $media/main_1280x720.h264 --sub $media/sub_640x360.h264 --audio $media/audio_8000_2ch.aac &
camera=$!
# The live page: static files, RTSP over WebSocket straight to rtspd's port.
page_port=${RTSPD_PAGE_PORT:-8080}
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory tools/web "$page_port" >/dev/null 2>&1 &
pages=$!
trap 'kill $camera $pages 2>/dev/null; wait $camera $pages 2>/dev/null' EXIT INT TERM
sleep 1

echo
echo "rtspd is starting: open rtsp://127.0.0.1:8554/ch0.h264 (main), ch1.h264 (sub) or ch3.aud (audio)"
echo "(built with TLS, also rtsps://127.0.0.1:322/ch0.h264: its fingerprint is in rtspd's first lines)"
echo "or the live page in a browser: http://127.0.0.1:$page_port/"
build/bin/rtspd "$@"

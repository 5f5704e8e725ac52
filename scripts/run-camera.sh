#!/usr/bin/env bash
# The main job: builds rtspd and the simulated camera, starts the camera
# (status block, queues, watchdog, sample media in the ring) and runs rtspd
# against it on the camera's real paths and ports (554, 8554, 18554).
# Open rtsp://127.0.0.1:8554/ch0.h264 (or ch1.h264, ch3.aud) in a player.
# Ctrl-C stops both. Extra arguments go to rtspd (diagnostic level, index).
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
trap 'kill $camera 2>/dev/null; wait $camera 2>/dev/null' EXIT INT TERM
sleep 1

echo
echo "rtspd is starting: open rtsp://127.0.0.1:8554/ch0.h264 (main), ch1.h264 (sub) or ch3.aud (audio)"
build/bin/rtspd "$@"

#!/bin/sh
# Regenerates the simulated camera's sample media with ffmpeg's test sources:
#   main_1280x720.h264  H.264 Annex-B, 1280x720, 25 fps, ~1 Mbit/s
#   sub_640x360.h264    H.264 Annex-B, 640x360, 25 fps, ~300 kbit/s
#   audio_8000_2ch.aac  AAC-LC in ADTS, 8000 Hz, two channels
# Like the camera's encoder: one IDR every 2 s, no B-frames, and every key
# frame written as SPS, PPS, IDR with nothing between them (x264's SEI is
# removed; repeat-headers puts the parameter sets before every IDR).
set -eu
cd "$(dirname "$0")"
SECONDS_LONG=10
X264=keyint=50:min-keyint=50:scenecut=0:bframes=0:repeat-headers=1:aud=0

video() { # size bitrate output
    ffmpeg -y -hide_banner -loglevel error \
        -f lavfi -i "testsrc=size=$1:rate=25" -t "$SECONDS_LONG" \
        -c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p \
        -b:v "$2" -maxrate "$2" -bufsize "$2" -x264-params "$X264" \
        -bsf:v filter_units=remove_types=6 -f h264 "$3"
}

video 1280x720 1000k main_1280x720.h264
video 640x360 300k sub_640x360.h264
ffmpeg -y -hide_banner -loglevel error \
    -f lavfi -i "sine=frequency=440:sample_rate=8000" -t "$SECONDS_LONG" \
    -ac 2 -c:a aac -profile:a aac_low -b:a 24k -f adts audio_8000_2ch.aac

# Every file must decode from start to end.
for f in main_1280x720.h264 sub_640x360.h264 audio_8000_2ch.aac; do
    ffmpeg -hide_banner -loglevel error -xerror -i "$f" -f null -
    ffprobe -v error -show_entries stream=codec_name,profile,width,height,sample_rate,channels \
        -of compact=p=0 "$f"
done

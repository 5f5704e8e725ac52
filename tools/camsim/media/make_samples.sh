#!/bin/sh
# Regenerates the simulated camera's sample media with ffmpeg's test sources:
#   main_1280x720.h264  H.264 Annex-B, 1280x720, 25 fps, ~1 Mbit/s
#   sub_640x360.h264    H.264 Annex-B, 640x360, 25 fps, ~300 kbit/s
#   audio_8000_2ch.aac  AAC-LC in ADTS, 8000 Hz, two channels
# Like the camera's encoder: one IDR every 2 s, no B-frames, and every key
# frame written as SPS, PPS, IDR with nothing between them (x264's SEI is
# removed; repeat-headers puts the parameter sets before every IDR).
#
# make_samples.sh --real-camera DIR writes, instead, what real cameras make
# (into DIR, once: files already there are kept), short clips that camsim
# loops:
#   key200_1080p25.h264   1920x1080, 25 fps, grainy, key-frame groups ~200 KB
#   key350_1080p25.h264   the same with key-frame groups ~350 KB
#   p60_1080p60.h264      1920x1080, 60 fps
#   sliced_1080p25.h264   1920x1080, 25 fps, four slices a picture
#   gop50_1080p25.h264    1920x1080, 25 fps, a key frame (~230 KB) every 50 pictures, 4 s
#   audio_16000_1ch.aac   AAC-LC in ADTS, 16 kHz, one channel
set -eu
if [ "${1:-}" = "--real-camera" ]; then
    out=$2
    mkdir -p "$out"
    # Tests running in parallel share the cache: one of them generates it.
    exec 9>"$out/.lock"
    flock 9
    keys=scenecut=0:bframes=0:repeat-headers=1:aud=0
    camera() { # name fps keyint qp grain [x264 extras]
        [ -s "$out/$1" ] && return 0
        ffmpeg -y -hide_banner -loglevel error \
            -f lavfi -i "testsrc2=size=1920x1080:rate=$2,noise=alls=$5" -t "${SECONDS_CLIP:-2}" \
            -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
            -x264-params "keyint=$3:min-keyint=$3:$keys:qp=$4${6:-}" \
            -bsf:v filter_units=remove_types=6 -f h264 "$out/$1.part"
        mv "$out/$1.part" "$out/$1"
    }
    camera key200_1080p25.h264 25 25 30 9
    camera key350_1080p25.h264 25 25 31 12
    camera p60_1080p60.h264 60 60 33 8
    camera sliced_1080p25.h264 25 25 31 9 :slices=4
    # A key frame every 50 pictures (~230 KB, 5.75 Mbit/s): two groups.
    SECONDS_CLIP=4 camera gop50_1080p25.h264 25 50 34 10 :ipratio=2.0
    if [ ! -s "$out/audio_16000_1ch.aac" ]; then
        ffmpeg -y -hide_banner -loglevel error \
            -f lavfi -i "sine=frequency=440:sample_rate=16000" -t 4 \
            -ac 1 -c:a aac -profile:a aac_low -b:a 32k -f adts "$out/audio_16000_1ch.aac.part"
        mv "$out/audio_16000_1ch.aac.part" "$out/audio_16000_1ch.aac"
    fi
    exit 0
fi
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

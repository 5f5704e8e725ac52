#!/usr/bin/python3
"""An RTSP relay in front of the camera, for sites with more viewers than the
camera's 16 sessions: GStreamer's RTSP server (Debian's
gir1.2-gst-rtsp-server-1.0, run with Debian's /usr/bin/python3 and python3-gi)
takes each stream from the camera once and serves it to any number of viewers.

    /usr/bin/python3 tools/relay/relay.py rtsp://CAMERA:8554 --port 8555 ch0.h264 ch1.h264

Each named stream is one shared media: the first viewer of
rtsp://RELAY:8555/ch0.h264 opens one session on the camera (interleaved TCP,
rtspsrc), every later viewer joins it, and when the last one leaves the
camera session ends. Viewers choose UDP or TCP with the relay as with the
camera. Credentials for the camera go in its URL (rtsp://user:password@...).
The video is H.264 and the audio AAC, as the camera sends them; a stream whose
name ends in ".aud" is audio alone, and --no-audio relays the video alone (a
camera with audio turned off).
"""

import argparse
import re
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def launch_line(camera_url, stream, audio, latency_ms):
    """The media's pipeline: the camera's RTP depayloaded and payloaded again
    (the payloaders pay0/pay1 are what the relay's viewers get)."""
    src = f"rtspsrc location={camera_url}/{stream} protocols=tcp latency={latency_ms} name=src"
    video = ("src. ! application/x-rtp,media=video ! rtph264depay ! h264parse"
             " ! rtph264pay name=pay{n} pt=96 config-interval=-1")
    sound = ("src. ! application/x-rtp,media=audio ! rtpmp4gdepay ! aacparse"
             " ! rtpmp4gpay name=pay{n} pt=97")
    if stream.endswith(".aud"):
        tracks = [sound]
    elif audio:
        tracks = [video, sound]
    else:
        tracks = [video]
    return "( " + " ".join([src] + [t.format(n=i) for i, t in enumerate(tracks)]) + " )"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("camera", help="the camera's RTSP address without a path, e.g. rtsp://192.0.2.10:8554")
    parser.add_argument("streams", nargs="*", default=["ch0.h264"],
                        help="stream names to relay (default ch0.h264)")
    parser.add_argument("--port", default="8555", help="the relay's RTSP port (default 8555; 0: any free one, printed)")
    parser.add_argument("--address", default="0.0.0.0", help="the address to listen on (default all)")
    parser.add_argument("--latency", type=int, default=200,
                        help="jitter buffer towards the camera, ms (default 200)")
    parser.add_argument("--no-audio", action="store_true", help="relay the video tracks alone")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(args.port)
    mounts = server.get_mount_points()
    camera = args.camera.rstrip("/")
    for stream in args.streams:
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch_line(camera, stream, not args.no_audio, args.latency))
        # One camera session for all viewers of this stream.
        factory.set_shared(True)
        mounts.add_factory("/" + stream, factory)
    if server.attach(None) == 0:
        sys.exit(f"relay: cannot listen on {args.address}:{args.port}")

    loop = GLib.MainLoop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    shown = re.sub(r"//[^/@]*@", "//", camera)  # no password in the log
    for stream in args.streams:
        print(f"relay: rtsp://{args.address}:{server.get_bound_port()}/{stream} from {shown}/{stream}", flush=True)
    print("relay ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
# An ONVIF back-channel client: GStreamer's rtspsrc (backchannel=onvif) plays
# a stream over interleaved TCP (inside TLS for an rtsps:// URL, accepting
# any certificate), decoding its video and audio, while the
# script encodes and sends audio into the back channel; midway it sends a
# keep-alive on the same connection, at the end a TEARDOWN. The payload
# bytes it sent go to --payload-out, in order.
#
# Prints one line per fact the test reads:
#   backchannel stream N caps ...   the sendonly stream was offered
#   keepalive answered              the GET_PARAMETER was answered
#   sent P packets, B payload bytes; rtspsrc refused R   (R are not in P)
#   decoded video V audio A         buffers out of the decoders
#   error ...                       any error message on the bus
# Exit status: 0 when it played and sent everything, 1 otherwise, 2 when the
# back channel was not offered.
#
# Needs Debian's python3-gi and GStreamer bindings: run with /usr/bin/python3.
import argparse
import ctypes
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

ENCODERS = {
    # 20 ms of 8 kHz mu-law per packet: 160 payload bytes.
    "pcmu": "mulawenc ! rtppcmupay name=pay min-ptime=20000000 max-ptime=20000000",
    # G.726 at 16 kbit/s: 40 bytes per 20 ms.
    "g726": "avenc_g726 bitrate=16000 ! rtpg726pay name=pay min-ptime=20000000 max-ptime=20000000",
}


# rtspsrc (GStreamer 1.22) releases the sample its back-channel action is
# handed, which the caller still owns: each sample gets one more reference
# for it to drop. The reference sits in the binding's wrapper after the
# object head.
_gst = ctypes.CDLL("libgstreamer-1.0.so.0")
_gst.gst_mini_object_ref.restype = ctypes.c_void_p
_gst.gst_mini_object_ref.argtypes = [ctypes.c_void_p]


def ref_for_rtspsrc(sample):
    _gst.gst_mini_object_ref(ctypes.c_void_p.from_address(id(sample) + 16).value)


def rtp_payload(data):
    """The payload of an RTP packet: CSRC list, extension and padding off."""
    cc = data[0] & 0x0F
    at = 12 + 4 * cc
    if data[0] & 0x10:
        words = (data[at + 2] << 8) | data[at + 3]
        at += 4 + 4 * words
    end = len(data)
    if data[0] & 0x20:
        end -= data[-1]
    return data[at:end]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--codec", choices=sorted(ENCODERS), default="pcmu")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--payload-out", required=True)
    ap.add_argument("--timeout", type=float, default=40.0)
    args = ap.parse_args()

    Gst.init(None)
    packets = int(args.seconds * 50)
    pipe = Gst.Pipeline.new("play")
    src = Gst.ElementFactory.make("rtspsrc", "src")
    Gst.util_set_object_arg(src, "backchannel", "onvif")
    Gst.util_set_object_arg(src, "protocols", "tcp")
    src.set_property("latency", 200)
    src.set_property("location", args.url)
    if args.url.startswith("rtsps"):
        # The camera's certificate is its own, self-signed.
        Gst.util_set_object_arg(src, "tls-validation-flags", "no-flags")
    pipe.add(src)
    talk = Gst.parse_launch(
        "audiotestsrc is-live=true wave=white-noise samplesperbuffer=160 num-buffers=%d ! "
        "audio/x-raw,format=S16LE,rate=8000,channels=1 ! %s ! appsink name=out emit-signals=true sync=false"
        % (packets, ENCODERS[args.codec]))
    out = talk.get_by_name("out")

    state = {"back": None, "video": 0, "audio": 0, "packets": 0, "bytes": 0, "refused": 0, "errors": [],
             "keepalive": None, "keepalive_out": False, "talk_eos": False}
    payloads = open(args.payload_out, "wb")
    loop = GLib.MainLoop()

    def on_select_stream(_src, idx, caps):
        s = caps.get_structure(0)
        if s.has_field("a-sendonly"):
            state["back"] = idx
            # The packets carry the payload type the description announced.
            ok, pt = s.get_int("payload")
            if ok:
                talk.get_by_name("pay").set_property("pt", pt)
            print("backchannel stream %d caps %s" % (idx, caps.to_string()), flush=True)
        return True

    def start_talking():
        if state["back"] is None:
            print("no backchannel offered", flush=True)
            loop.quit()
            return False
        talk.set_state(Gst.State.PLAYING)
        GLib.timeout_add(int(args.seconds * 500), keepalive)
        return False

    def count(kind):
        def probe(_pad, _info):
            state[kind] += 1
            # The talk starts once the first picture is out: the session plays.
            if kind == "video" and state[kind] == 1:
                GLib.idle_add(start_talking)
            return Gst.PadProbeReturn.OK
        return probe

    def on_pad_added(_src, pad):
        caps = pad.get_current_caps() or pad.query_caps(None)
        media = caps.get_structure(0).get_string("media")
        enc = caps.get_structure(0).get_string("encoding-name")
        if media == "video":
            chain = "rtph264depay ! h264parse ! avdec_h264 name=dec ! fakesink sync=false"
            kind = "video"
        elif media == "audio" and enc == "MPEG4-GENERIC":
            chain = "rtpmp4gdepay ! aacparse ! avdec_aac name=dec ! fakesink sync=false"
            kind = "audio"
        else:
            chain = "fakesink sync=false"
            kind = None
        bin_ = Gst.parse_bin_from_description(chain, True)
        pipe.add(bin_)
        bin_.sync_state_with_parent()
        pad.link(bin_.get_static_pad("sink"))
        if kind is not None:
            bin_.get_by_name("dec").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, count(kind))

    # rtspsrc writes a request and the back channel's packets on one
    # connection from different threads; inside TLS (GLib's TLS connection)
    # a packet pushed while the request is being written is lost without a
    # word. So the packets wait while the keep-alive is out, and go in order
    # once it is answered.
    push_lock = threading.Lock()
    held = []

    def push(sample, payload):
        ref_for_rtspsrc(sample)
        # Only what rtspsrc took counts as sent.
        if src.emit("push-backchannel-sample", state["back"], sample) != Gst.FlowReturn.OK:
            state["refused"] += 1
            return
        payloads.write(payload)
        state["bytes"] += len(payload)
        state["packets"] += 1

    def on_sample(sink):
        sample = sink.emit("pull-sample")
        if sample is None or state["back"] is None:
            return Gst.FlowReturn.OK
        buf = sample.get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)
        payload = rtp_payload(bytes(info.data)) if ok else b""
        if ok:
            buf.unmap(info)
        with push_lock:
            if state["keepalive_out"]:
                held.append((sample, payload))
            else:
                push(sample, payload)
        return Gst.FlowReturn.OK

    def keepalive():
        with push_lock:  # no packet is being pushed from here to the answer
            state["keepalive_out"] = True
        promise = Gst.Promise.new()
        src.emit("get-parameter", "position", None, promise)

        def wait():
            promise.wait()
            reply = promise.get_reply()
            code = reply.get_value("rtsp-result") if reply is not None else None
            state["keepalive"] = code
            print("keepalive %s" % ("answered" if code == 0 else code), flush=True)
            with push_lock:
                state["keepalive_out"] = False
                for sample, payload in held:
                    push(sample, payload)
                held.clear()
        threading.Thread(target=wait, daemon=True).start()
        return False

    def on_message(_bus, msg):
        if msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            state["errors"].append("%s (%s)" % (err.message, dbg))
            print("error %s" % state["errors"][-1], flush=True)
            loop.quit()

    def on_talk_message(_bus, msg):
        if msg.type == Gst.MessageType.EOS:
            state["talk_eos"] = True
            # Let the last packets and decoded pictures arrive.
            GLib.timeout_add(1000, lambda: loop.quit() and False)
        elif msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            state["errors"].append("talk: %s (%s)" % (err.message, dbg))
            print("error %s" % state["errors"][-1], flush=True)
            loop.quit()

    src.connect("select-stream", on_select_stream)
    src.connect("pad-added", on_pad_added)
    out.connect("new-sample", on_sample)
    bus = pipe.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    tbus = talk.get_bus()
    tbus.add_signal_watch()
    tbus.connect("message", on_talk_message)
    GLib.timeout_add(int(args.timeout * 1000), lambda: loop.quit() and False)

    pipe.set_state(Gst.State.PLAYING)
    loop.run()
    talk.set_state(Gst.State.NULL)
    # PLAYING to NULL sends the TEARDOWN and waits for its answer.
    pipe.set_state(Gst.State.NULL)
    payloads.close()
    print("sent %d packets, %d payload bytes; rtspsrc refused %d" % (state["packets"], state["bytes"], state["refused"]),
          flush=True)
    print("decoded video %d audio %d" % (state["video"], state["audio"]), flush=True)
    if state["back"] is None:
        return 2
    ok = state["talk_eos"] and state["packets"] > 0 and not state["errors"]
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the seed corpus of connection_edge_fuzzer (tests/fuzz/edge_corpus/).

An input is a script (connection_edge_fuzzer.cpp reads it): one byte of
set-up (bit 0 authentication on, bit 1 the ring has no parameter sets, bit 2
play start refuses, bit 3 the camera publishes nothing), then operations, each an opcode byte and its arguments;
16-bit numbers are little-endian. Peers are numbered in the order they were
opened; a session by its slot in the table (slots are handed out in turn from
0, a refused or joining connection's too). The seeds are the known hard
cases on each way in; run this script again after changing the format.

    tests/fuzz/make_edge_corpus.py [directory]
"""
import os
import struct
import sys

OPEN, SEND, BASE64, WEBSOCKET, HTTP, REQUEST, WINDOW, READS, WRITES, CLOSE, RESET, PASS, CLOCK, FRAMES, AUTH = range(15)

# Canned first requests (httpRequest in the fuzzer).
WS_ONVIF, WS_BINARY, TUNNEL_GET, TUNNEL_POST, WS_BAD_VERSION, PLAIN_HTTP = range(6)
# Methods and URLs of built requests (kMethods, kUrls).
OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER, SET_PARAMETER = range(8)
CH0, CH0_T1, CH0_T2, CH0_T3, CH1, CH1_T1, CH3, CH3_T2, CH4, CH4_T1, REPLAY, STAR = range(12)
# Request flags: the session id, a transport (bits 1-2), the back channel's
# Require, a digest answer (right, or wrong with bit 5), a Require the
# server does not have.
WITH_SESSION, TCP, UDP, RAW_UDP, TCP_67, BACKCHANNEL, DIGEST, WRONG, UNKNOWN_REQUIRE = 1, 0, 2, 4, 6, 8, 16, 48, 64


class Script:
    def __init__(self, config=0):
        self.b = bytearray([config])
        self.peers = 0

    def u16(self, v):
        self.b += struct.pack("<H", v)

    def open(self, addr=0, reading=0xFF):
        self.b += bytes([OPEN, addr, reading])
        self.peers += 1
        return self.peers - 1

    def send(self, peer, data, count=1):
        self.b += bytes([SEND, peer])
        self.u16(count)
        self.u16(len(data))
        self.b += data
        return self

    def base64(self, peer, data, count=1):
        self.b += bytes([BASE64, peer])
        self.u16(count)
        self.u16(len(data))
        self.b += data
        return self

    def ws(self, peer, payload, head=0x82, form=0, frames=1, count=1):
        self.b += bytes([WEBSOCKET, peer, head, form])
        self.u16(frames)
        self.u16(count)
        self.u16(len(payload))
        self.b += payload
        return self

    def http(self, peer, kind, cookie=0):
        self.b += bytes([HTTP, peer, kind, cookie])
        return self

    def request(self, slot, method, url, cseq, flags=0, count=1):
        self.b += bytes([REQUEST, slot, method, url, cseq, flags, count])
        return self

    def window(self, peer, v):
        self.b += bytes([WINDOW, peer])
        self.u16(v)
        return self

    def reads(self, peer, coalesce=True, cap=0):
        self.b += bytes([READS, peer, 0 if coalesce else 1])
        self.u16(cap)
        return self

    def writes(self, peer, cap):
        self.b += bytes([WRITES, peer])
        self.u16(cap)
        return self

    def close(self, peer):
        self.b += bytes([CLOSE, peer])
        return self

    def reset(self, peer):
        self.b += bytes([RESET, peer])
        return self

    def passes(self, n=1):
        self.b += bytes([PASS, n - 1])
        return self

    def clock(self, seconds):
        self.b += bytes([CLOCK, seconds - 1])
        return self

    def frames(self, slot, count, payload, channel=0, keep=False):
        self.b += bytes([FRAMES, slot, count - 1])
        self.u16(payload)
        self.b += bytes([channel, 1 if keep else 0])
        return self

    def auth(self, on):
        self.b += bytes([AUTH, 1 if on else 0])
        return self


OPTIONS_33 = b"OPTIONS * RTSP/1.0\r\nCSeq: 123\r\n\r\n"  # 33 bytes: 1,000 of them are 44,000 base64 characters
assert len(OPTIONS_33) == 33


def rtsp(line, cseq, headers=b""):
    return line + b" RTSP/1.0\r\nCSeq: " + str(cseq).encode() + b"\r\n" + headers + b"\r\n"


def interleaved(channel, payload):
    return b"$" + bytes([channel]) + struct.pack(">H", len(payload)) + payload


RTP = bytes([0x80, 0, 0, 1, 0, 0, 0, 160, 0x12, 0x34, 0x56, 0x78])
RTCP_RR = bytes([0x81, 201, 0, 7, 0, 0, 0, 1]) + bytes([0x11, 0x22, 0x33, 0x44]) + bytes(20)


def plain_session():
    s = Script()
    p = s.open()
    s.request(0, OPTIONS, CH0, 1, UNKNOWN_REQUIRE).passes()
    s.request(0, DESCRIBE, CH0, 2).passes()
    s.request(0, SETUP, CH0_T1, 3, TCP).passes()
    s.request(0, SETUP, CH0_T2, 4, TCP | WITH_SESSION).passes()
    s.request(0, PLAY, CH0, 5, WITH_SESSION).passes()
    s.frames(0, 40, 1302, 0, keep=True).frames(0, 4, 200, 2)
    s.request(0, GET_PARAMETER, CH0, 6, WITH_SESSION).passes(2)
    s.request(0, TEARDOWN, CH0, 7, WITH_SESSION).passes()
    return s, p


def seeds():
    out = {}

    s, _ = plain_session()
    out["plain_setup_play_teardown"] = s

    s = Script()
    p = s.open()
    s.send(p, OPTIONS_33, 2000)
    out["plain_2000_pipelined_options"] = s

    s = Script()
    p = s.open()
    s.http(p, WS_ONVIF).passes()
    s.ws(p, OPTIONS_33, count=2000)
    out["ws_2000_options_one_message"] = s

    s = Script()
    p = s.open()
    s.http(p, WS_BINARY).passes()
    s.ws(p, OPTIONS_33, frames=2000)
    out["ws_2000_options_many_messages"] = s

    s = Script()
    g = s.open()
    s.http(g, TUNNEL_GET, 1).passes()
    q = s.open()
    s.http(q, TUNNEL_POST, 1).passes()
    s.base64(q, OPTIONS_33, 2000)
    out["tunnel_2000_options"] = s

    # The POST's header alone, then 44,000 base64 characters in one write.
    s = Script()
    g = s.open()
    s.http(g, TUNNEL_GET, 0).passes()
    q = s.open()
    s.http(q, TUNNEL_POST, 0).passes(2)
    s.base64(q, OPTIONS_33, 1000)
    out["tunnel_post_44000_characters"] = s

    # The same, with the header and the text in one write, read a byte at a time
    # for a while, the GET's peer reading slowly.
    s = Script()
    g = s.open(0, 4)
    s.http(g, TUNNEL_GET, 2).passes()
    q = s.open()
    s.reads(q, coalesce=False, cap=1)
    s.http(q, TUNNEL_POST, 2).base64(q, OPTIONS_33, 300).passes(32)
    s.reads(q, coalesce=True, cap=0).window(g, 2000).passes(8).window(g, 0xFFFF)
    out["tunnel_post_split_reads_slow_get"] = s

    s = Script()
    g = s.open(0)
    s.http(g, TUNNEL_GET, 3).passes()
    q = s.open(1)
    s.http(q, TUNNEL_POST, 3).passes()
    s.base64(q, rtsp(b"OPTIONS *", 1))
    out["tunnel_post_from_another_address"] = s

    # A second POST while the first is open is refused; once the first has
    # closed, a third joins and the session goes on.
    s = Script()
    g = s.open()
    s.http(g, TUNNEL_GET, 0).passes()
    q1 = s.open()
    s.http(q1, TUNNEL_POST, 0).base64(q1, rtsp(b"DESCRIBE rtsp://10.0.0.9/ch0.h264", 1)).passes(2)
    q2 = s.open()
    s.http(q2, TUNNEL_POST, 0).base64(q2, rtsp(b"OPTIONS *", 2)).passes(2)
    s.base64(q1, rtsp(b"OPTIONS *", 3)).close(q1)
    q3 = s.open()
    s.http(q3, TUNNEL_POST, 0).base64(q3, rtsp(b"OPTIONS *", 4)).passes(2)
    s.request(0, SETUP, CH0_T1, 5, TCP).passes().request(0, PLAY, CH0, 6, WITH_SESSION).passes()
    s.frames(0, 20, 1302, 0, keep=True).passes(2)
    out["tunnel_second_post_then_rejoin"] = s

    # The table full with a tunnel among it: the POST is held, then joins.
    s = Script()
    g = s.open()
    s.http(g, TUNNEL_GET, 1).passes()
    for _ in range(15):
        s.open(2)
    s.passes()
    q = s.open()
    s.http(q, TUNNEL_POST, 1).base64(q, rtsp(b"OPTIONS *", 1)).passes(3)
    extra = s.open(3)
    s.send(extra, rtsp(b"OPTIONS *", 1)).passes(2).clock(2).passes()
    out["table_full_post_held"] = s

    # A message larger than the server takes: by its declared length, by a
    # real one of more than a MiB, and a request longer than the input.
    s = Script()
    p = s.open()
    s.http(p, WS_ONVIF).passes()
    s.ws(p, rtsp(b"OPTIONS *", 1), form=6)
    out["ws_declared_length_too_large"] = s

    s = Script()
    p = s.open()
    s.http(p, WS_ONVIF).passes()
    s.ws(p, b"A" * 1024, count=1100)
    out["ws_message_over_a_mib"] = s

    s = Script()
    p = s.open()
    s.http(p, WS_BINARY).passes()
    s.ws(p, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Long: " + b"y" * 40000)
    out["ws_request_longer_than_the_input"] = s

    s = Script()
    p = s.open()
    s.send(p, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Long: " + b"y" * 40000)
    s.passes(4).send(p, rtsp(b"OPTIONS *", 2))
    out["plain_request_longer_than_the_input"] = s

    s = Script()
    g = s.open()
    s.http(g, TUNNEL_GET, 0).passes()
    q = s.open()
    s.http(q, TUNNEL_POST, 0).passes()
    s.base64(q, b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Long: " + b"y" * 40000)
    out["tunnel_request_longer_than_the_input"] = s

    # Pings: a flood, and one from a client that does not read.
    s = Script()
    p = s.open()
    s.http(p, WS_ONVIF).passes()
    s.ws(p, b"ping", head=0x89, frames=2000).passes(2)
    s.ws(p, rtsp(b"OPTIONS *", 1)).ws(p, b"", head=0x88)
    out["ws_ping_flood"] = s

    s = Script()
    p = s.open()
    s.http(p, WS_ONVIF).passes()
    s.window(p, 0)
    s.ws(p, b"x" * 125, head=0x89, frames=300).ws(p, rtsp(b"OPTIONS *", 1), frames=40).passes(8)
    s.window(p, 300).passes(2).window(p, 0xFFFF)
    out["ws_pings_to_a_client_that_stops_reading"] = s

    # A WebSocket session's frames: fragments, continuation, text, a close
    # with a code.
    s = Script()
    p = s.open()
    s.http(p, WS_ONVIF).passes()
    req = rtsp(b"DESCRIBE rtsp://10.0.0.9/ch0.h264", 1)
    s.ws(p, req[:10], head=0x02).ws(p, b"p", head=0x89).ws(p, req[10:], head=0x80).passes(2)
    s.request(0, SETUP, CH0_T1, 2, TCP).passes().request(0, PLAY, CH0, 3, WITH_SESSION).passes()
    s.frames(0, 64, 1302, 0, keep=True).writes(p, 700).frames(0, 8, 100, 2).passes(4)
    s.ws(p, b"text", head=0x81)
    out["ws_fragments_then_play"] = s

    # '$' frames of every channel among requests, RTCP receiver reports.
    s, p = plain_session()
    body = b"".join(interleaved(ch, RTP + bytes([ch]) * 8) for ch in range(256))
    s.send(p, body + rtsp(b"OPTIONS *", 8) + interleaved(1, RTCP_RR) * 50 + interleaved(3, RTCP_RR))
    out["interleaved_every_channel_and_rtcp"] = s

    s = Script()
    p = s.open()
    s.http(p, WS_ONVIF).passes()
    s.ws(p, interleaved(1, RTCP_RR), frames=100).ws(p, interleaved(7, RTP + b"z" * 100), frames=10)
    s.ws(p, rtsp(b"OPTIONS *", 1))
    out["ws_interleaved_rtcp"] = s

    # The ONVIF back channel: its RTP among reports and requests.
    s = Script()
    p = s.open()
    s.request(0, DESCRIBE, CH0, 1, BACKCHANNEL).passes()
    s.request(0, SETUP, CH0_T3, 2, TCP | BACKCHANNEL).passes()
    s.request(0, SETUP, CH0_T1, 3, TCP_67 | BACKCHANNEL | WITH_SESSION).passes()
    s.request(0, PLAY, CH0, 4, BACKCHANNEL | WITH_SESSION).passes()
    audio = interleaved(0, RTP + b"\xd5" * 160)
    s.send(p, audio * 50 + interleaved(1, RTCP_RR) + audio[:7]).passes().send(p, audio[7:] + audio * 100)
    s.request(0, GET_PARAMETER, CH0, 5, WITH_SESSION | BACKCHANNEL).passes()
    out["onvif_back_channel"] = s

    # The two-way audio stream: after its PLAY every byte is audio.
    s = Script()
    p = s.open()
    s.request(0, DESCRIBE, CH4, 1).passes()
    s.request(0, SETUP, CH4_T1, 2, TCP).passes()
    s.request(0, PLAY, CH4, 3, WITH_SESSION).passes()
    s.send(p, interleaved(0, RTP + b"\x55" * 320), 200)
    q = s.open(1)
    s.request(1, DESCRIBE, CH4, 1).passes().request(1, SETUP, CH4_T1, 2, TCP).passes()
    s.request(1, PLAY, CH4, 3, WITH_SESSION).passes()
    out["two_way_audio"] = s

    # Authentication on: a challenge, right and wrong answers, the slowed
    # 401s and the clock that lets them go.
    s = Script(config=1)
    p = s.open()
    s.request(0, DESCRIBE, CH0, 1).passes()
    s.request(0, DESCRIBE, CH0, 2, DIGEST).passes()
    q = s.open(1)
    s.request(1, DESCRIBE, CH1, 1).passes()
    for k in range(8):
        s.request(1, DESCRIBE, CH1, 2 + k, WRONG).passes()
    s.request(1, OPTIONS, STAR, 20, 0, count=40).passes(4).clock(2).passes(4).clock(5).passes(4)
    s.request(1, DESCRIBE, CH1, 30, DIGEST).passes().clock(31).passes(3)
    s.request(0, SETUP, CH0_T1, 3, UDP).passes().request(0, PLAY, CH0, 4, WITH_SESSION).passes()
    out["auth_challenge_right_and_wrong"] = s

    # A player that stops reading while it plays and pipelines requests.
    s = Script()
    p = s.open()
    s.request(0, SETUP, CH0_T1, 1, TCP).passes().request(0, PLAY, CH0, 2, WITH_SESSION).passes()
    s.window(p, 0)
    for _ in range(8):
        s.frames(0, 64, 1302, 0, keep=True).frames(0, 16, 1302, 0)
    s.request(0, GET_PARAMETER, CH0, 3, WITH_SESSION, count=100).passes(8)
    s.window(p, 5000).passes(3).writes(p, 13).window(p, 0xFFFF).passes(30)
    s.request(0, TEARDOWN, CH0, 4, WITH_SESSION).window(p, 0).passes(2).clock(6).passes()
    out["stops_reading_while_playing"] = s

    # Every way in at once, requests in tiny reads, then resets and closes.
    s = Script()
    a = s.open(0)
    b = s.open(1)
    c = s.open(2)
    s.http(b, WS_BINARY, 0).http(c, TUNNEL_GET, 2).passes()
    d = s.open(2)
    s.http(d, TUNNEL_POST, 2).passes()
    for peer in (a, b, d):
        s.reads(peer, coalesce=False, cap=3)
    s.send(a, rtsp(b"DESCRIBE rtsp://10.0.0.9/ch1.h264", 1) * 3)
    s.ws(b, rtsp(b"DESCRIBE rtsp://10.0.0.9/ch3.aud", 1), frames=3)
    s.base64(d, rtsp(b"DESCRIBE rtsp://10.0.0.9/ch0.h264", 1) * 3)
    s.passes(32).reset(a).close(d).passes(4).close(b).passes(4)
    out["every_way_in_tiny_reads_then_ends"] = s

    # Undecided first bytes: HTTP that is not ours, a bad upgrade, a header
    # block too long, bytes that are no request at all.
    s = Script()
    p = s.open()
    s.http(p, PLAIN_HTTP)
    p = s.open()
    s.http(p, WS_BAD_VERSION)
    p = s.open()
    s.send(p, b"GET / HTTP/1.1\r\n" + b"X-Fill: " + b"z" * 33000 + b"\r\n\r\n")
    p = s.open()
    s.send(p, b"\x00\xff\r\n\r\n$\x00\x00\x02ab" + rtsp(b"OPTIONS *", 1))
    p = s.open()
    s.send(p, b"GE").passes().send(p, b"T /x HTTP/1.0\r\nx-sessioncookie: q\r\n").passes().close(p)
    out["first_bytes_of_every_kind"] = s

    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    where = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "edge_corpus")
    os.makedirs(where, exist_ok=True)
    for name, script in sorted(seeds().items()):
        with open(os.path.join(where, name), "wb") as f:
            f.write(bytes(script.b))


if __name__ == "__main__":
    main()

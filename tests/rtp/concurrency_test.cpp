// The three stream threads' senders run while the main thread plays,
// pauses, answers and deletes sessions: every interleaved connection keeps
// an unbroken byte stream of whole '$' frames and whole responses, and a
// deleted session's sockets are never used (run under TSan and ASan).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "rtp/aac_packetizer.h"
#include "rtp/play_control.h"
#include "rtp/rtp_sender.h"
#include "session/connection_writer.h"
#include "session/session.h"
#include "stream_fixture.h"

namespace {

// Splits a connection's bytes into '$' frames and RTSP responses; false
// at the first byte that starts neither.
bool wellFramed(const Bytes& raw, int* frames, int* responses, std::string* why) {
    size_t i = 0;
    const std::string head = "RTSP/1.0 200 OK\r\n";
    while (i < raw.size()) {
        if (raw[i] == '$') {
            if (i + 5 > raw.size()) break;  // the rest may still be pending
            size_t len = size_t(raw[i + 2]) << 8 | raw[i + 3];
            if (len < 12 || (raw[i + 4] & 0xC0) != 0x80 || raw[i + 1] > 2) {
                *why = "bad frame at " + std::to_string(i) + " (channel " + std::to_string(raw[i + 1]) +
                       ", length " + std::to_string(len) + ", first byte " + std::to_string(raw[i + 4]) +
                       ", after " + std::to_string(*frames) + " frames and " + std::to_string(*responses) +
                       " responses)";
                return false;
            }
            i += 4 + len;
            ++*frames;
            continue;
        }
        std::string text(raw.begin() + long(i), raw.begin() + long(std::min(raw.size(), i + 200)));
        if (text.compare(0, head.size(), head) != 0) {
            if (head.compare(0, text.size(), text) == 0) break;  // a response still coming
            *why = "garbage at " + std::to_string(i);
            return false;
        }
        size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos) break;
        i += end + 4;
        ++*responses;
    }
    return true;
}

using ConcurrencyTest = StreamTest;

TEST_F(ConcurrencyTest, SendersRaceWithPlayPauseResponsesAndDeletion) {
    constexpr int kSessions = 6;
    TcpPair pairs[kSessions];
    int index[kSessions];
    StdoutCapture quiet;
    auto open = [&](int k) {
        index[k] = addSession(&pairs[k], k % 2 == 0 ? 8192 : 0);
        if (k % 3 == 2) {
            uint16_t port;
            close(udpReceiver(&port));  // nobody listens: sends still succeed or fail quietly
            playUdp(index[k], uint8_t(k % 2), port, port);
        } else {
            playTcp(index[k], uint8_t(k % 2), /*withAudio=*/true);
        }
    };
    for (int k = 0; k < kSessions; k++) open(k);

    std::atomic<bool> stop{false};
    auto video = [&](int ch) {
        uint32_t ms = 0;
        for (int n = 0; !stop; n++, ms += 40) {
            TestFrame f = n % 10 == 0 ? keyGroup(8000) : pFrame(1200 + (n % 5) * 900);
            f.send(ch, ms * 90);
        }
    };
    auto audio = [&]() {
        uint8_t buf[kAacPacketBufferSize] = {};
        for (uint32_t ms = 0; !stop; ms += 128) {
            aacWriteAuHeaderSection(buf + kAacPayloadOffset, 300);
            RTSP_SendRtpPacket(buf, 304, kRtpPtAac, true, audioRtpTimestamp(ms), 3, 0);
            usleep(200);
        }
    };
    std::vector<Bytes> received(kSessions);
    std::thread tv0(video, 0), tv1(video, 1), ta(audio);
    std::mutex clients;  // the test's own: the reader and the reconnects
    std::thread tr([&] {
        uint8_t buf[65536];
        while (!stop) {
            {
                std::lock_guard<std::mutex> hold(clients);
                for (int k = 0; k < kSessions; k++) {
                    ssize_t n = recv(pairs[k].client, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) received[k].insert(received[k].end(), buf, buf + n);
                }
            }
            usleep(500);
        }
    });

    // The connection ends: the record goes, a new client comes.
    auto reconnect = [&](int k) {
        std::lock_guard<std::mutex> hold(clients);
        DeleteUser(index[k]);
        closeClient(&pairs[k]);
        received[k].clear();
        pairs[k] = TcpPair{};
        open(k);
    };
    const std::string response = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 12345678\r\n\r\n";
    for (int round = 0; round < 60; round++) {
        int k = round % kSessions;
        switch (round % 4) {
        case 0:
            LWHandle_session_pause(index[k]);
            break;
        case 1:
            LWHandle_play_start(index[k], k % 2);
            break;
        case 2:
            // A response the connection did not take in time may be cut:
            // the server then closes the connection, and so does the test.
            if (writeResponseWhole(index[k], response.data(), int(response.size())) != 0) reconnect(k);
            break;
        case 3:
            if (round % 12 == 3) reconnect(k);
            break;
        }
        usleep(5000);
    }
    stop = true;
    tv0.join();
    tv1.join();
    ta.join();
    tr.join();
    quiet.text();  // the verdicts below must reach the log

    for (int k = 0; k < kSessions; k++) {
        int frames = 0, responses = 0;
        std::string why;
        EXPECT_TRUE(wellFramed(received[k], &frames, &responses, &why)) << k << ": " << why;
    }
}

}  // namespace

// The camera's message queues as the simulated camera plays them: it
// creates all eight, plays the watchdog (queries on the server's inbox,
// counting the feed replies), takes key-frame requests on "/ipc_rmm" and
// receives back-channel audio on "/ipc_upgrade".
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <mqueue.h>
#include <string>

namespace camsim {

struct QueueCounters {
    std::atomic<uint64_t> wdgQueries{0};      // WDG_TICK_QUERY sent
    std::atomic<uint64_t> wdgQueryFails{0};   // ... refused (inbox full)
    std::atomic<uint64_t> wdgReplies{0};      // WDG_FEED_TICK received
    std::atomic<uint64_t> keyRequests[2];     // RMM_REQUEST_I_FRAME per channel
    std::atomic<uint64_t> audioMessages{0};   // RMM_AUDIO_FROM_LWLIB received
    std::atomic<uint64_t> audioBytes{0};      // audio bytes after the prefix
    std::atomic<uint64_t> otherMessages{0};   // anything else received
    QueueCounters() {
        keyRequests[0] = 0;
        keyRequests[1] = 0;
    }
};

// What one received RMM_AUDIO_FROM_LWLIB message holds.
struct AudioMessage {
    uint32_t dataLen;        // header's dataLen (prefix included)
    const uint8_t* prefix;   // the 4 prefix bytes
    const uint8_t* audio;    // the audio bytes
    size_t audioLen;         // bytes
};

// Decodes a message received on "/ipc_upgrade" (`len` bytes). False when it
// is not RMM_AUDIO_FROM_LWLIB or its dataLen is below 4 or beyond the
// message.
bool decodeAudioMessage(const uint8_t* msg, size_t len, AudioMessage* out);

// "<dataLen> <prefix as 8 hex digits>", e.g. "164 00015000".
std::string audioLogLine(const AudioMessage& m);

class CameraQueues {
public:
    ~CameraQueues();
    // Creates (or opens) the eight queues with `depth` messages each and
    // the message sizes of the camera. False with `err` at the first failure.
    bool create(long depth, std::string* err);
    // Files for the back-channel audio; either may be empty (not written).
    bool openAudioOutputs(const std::string& audioOut, const std::string& msgLog, std::string* err);
    // Runs until `stop`: receives on "/ipc_wdg", "/ipc_rmm" and
    // "/ipc_upgrade"; sends WDG_TICK_QUERY every `wdgIntervalS` seconds (0:
    // never); sets keyRequest[ch] for each RMM_REQUEST_I_FRAME of channel 0/1.
    void run(const std::atomic<bool>& stop, unsigned wdgIntervalS, std::atomic<bool>* keyRequest);
    void unlinkAll();

    QueueCounters counters;
    // Called on the queue thread for each RMM_REQUEST_I_FRAME (channel 0 or 1).
    std::function<void(int)> onKeyRequest;

private:
    void drainWdg();
    void drainRmm(std::atomic<bool>* keyRequest);
    void drainUpgrade();
    void sendTickQuery();

    enum { kRsv, kWdg, kPeriph, kDispatch, kLwlib, kLog, kUpgrade, kRmm, kQueues };
    mqd_t q_[kQueues] = {mqd_t(-1), mqd_t(-1), mqd_t(-1), mqd_t(-1), mqd_t(-1), mqd_t(-1), mqd_t(-1), mqd_t(-1)};
    FILE* audioOut_ = nullptr;
    FILE* msgLog_ = nullptr;
};

}  // namespace camsim

// What the hostile tests share: the servers they attack, and a prober that
// checks that everyone else is still served while they do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace hostile {

// How soon another client and the watchdog must be answered whatever a
// hostile client does.
constexpr int kAnswerWithinMs = 1000;

// No simulated camera: the channels carry no stream, the test holds the
// queues.
testsupport::ServerOptions bare();
// The simulated camera on queues of its own, so that the test, not camsim,
// plays the watchdog on the server's queues (or nobody does).
testsupport::ServerOptions withCamera(const std::vector<std::string>& extra = {});

class Watchdog;

// Measures, every `periodMs` until stopped, how long another client's
// OPTIONS and, given the server's queue prefix, a watchdog query take to be
// answered; a missing answer counts as 3 s.
class Prober {
public:
    Prober(uint16_t port, const std::string& queuePrefix = "", int periodMs = 100);
    ~Prober();
    void stop();
    int worstOptionsMs() const { return worstOptions_; }
    int worstWatchdogMs() const { return worstWatchdog_; }
    int samples() const { return samples_; }
    bool probesWatchdog() const { return watchdog_ != nullptr; }

private:
    void run();

    uint16_t port_;
    int periodMs_;
    std::unique_ptr<Watchdog> watchdog_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> worstOptions_{0};
    std::atomic<int> worstWatchdog_{0};
    std::atomic<int> samples_{0};
};

// An Authorization header for `method` on `uri` (realm "/", no qop).
std::string digestHeader(const std::string& user, const std::string& password, const std::string& nonce,
                         const std::string& method, const std::string& uri);
// The nonce of a 401's challenge, "" when none.
std::string nonceOf(const std::string& challenge);

// Stops the prober and checks that it took `minSamples` samples, each
// answered within kAnswerWithinMs.
void expectOthersServed(Prober& p, int minSamples = 2);

}  // namespace hostile

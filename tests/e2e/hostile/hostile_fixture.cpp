#include "hostile_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mqueue.h>

#include "common/md5.h"
#include "ipc/msg_queue.h"
#include "tests/support/rtsp_client.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace hostile {

ServerOptions bare() {
    ServerOptions o;
    o.camera = false;
    return o;
}

ServerOptions withCamera(const std::vector<std::string>& extra) {
    ServerOptions o;
    o.cameraArgs = {"--mq-prefix", uniqueQueuePrefix(), "--wdg-interval", "0"};
    o.cameraArgs.insert(o.cameraArgs.end(), extra.begin(), extra.end());
    return o;
}

// The watchdog's side of the server's queues: a query into its inbox, the
// feed back on the watchdog queue.
class Watchdog {
public:
    // Neither queue is created here, so the server's must exist already. Non-blocking ends leave
    // all waiting to the deadline in roundTripMs.
    explicit Watchdog(const std::string& prefix)
        : inbox_(mq_open(queuePath(prefix, "ipc_rsv").c_str(), O_WRONLY | O_NONBLOCK)),
          feeds_(mq_open(queuePath(prefix, "ipc_wdg").c_str(), O_RDONLY | O_NONBLOCK)) {}
    ~Watchdog() {
        mq_close(inbox_);
        mq_close(feeds_);
    }
    // Milliseconds from a query to its feed; -1 when none came in time.
    int roundTripMs(int timeoutMs) {
        char buf[16384];
        // Feeds left from before are drained first; otherwise a late answer to an earlier query
        // would pass for an instant one to this query.
        while (mq_receive(feeds_, buf, sizeof buf, nullptr) >= 0) {
        }
        MsgHeader h{0x20000, 0x4000, WDG_TICK_QUERY, 0, 0};
        auto start = Clock::now();
        if (mq_send(inbox_, reinterpret_cast<const char*>(&h), sizeof h, 0) != 0) return -1;
        while (msSince(start) < timeoutMs) {
            if (mq_receive(feeds_, buf, sizeof buf, nullptr) >= 0) return msSince(start);
            sleepMs(2);
        }
        return -1;
    }

private:
    mqd_t inbox_;
    mqd_t feeds_;
};

Prober::Prober(uint16_t port, const std::string& queuePrefix, int periodMs)
    : port_(port), periodMs_(periodMs), watchdog_(queuePrefix.empty() ? nullptr : new Watchdog(queuePrefix)) {
    // Started in the body because stop_ and the atomics are declared after thread_ and are
    // initialized only by now.
    thread_ = std::thread([this] { run(); });
}

Prober::~Prober() { stop(); }

void Prober::stop() {
    // The thread sees this between rounds, so the join can wait for a round's timeouts and its
    // sleep. A second call finds nothing to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void Prober::run() {
    RtspConnection c;
    bool connected = false;
    int cseq = 0;
    while (!stop_) {
        if (!connected) connected = c.connectTo(port_, 1000);
        auto start = Clock::now();
        std::string reply;
        if (connected && c.sendAll(rtspRequest("OPTIONS", "*", ++cseq))) reply = c.readResponse(3000);
        // The line end in the match keeps CSeq 1 from being found in CSeq 12. A failed connect or
        // send leaves the reply empty and also counts as 3000.
        int options = contains(reply, "CSeq: " + std::to_string(cseq) + "\r\n") ? msSince(start) : 3000;
        if (reply.empty()) {
            c.close();
            connected = false;
        }
        // Load and store are separate steps, which is enough as this thread is the sole writer.
        worstOptions_ = std::max(worstOptions_.load(), options);
        if (watchdog_ != nullptr) {
            int watchdog = watchdog_->roundTripMs(3000);
            if (watchdog < 0) watchdog = 3000;
            worstWatchdog_ = std::max(worstWatchdog_.load(), watchdog);
        }
        samples_++;
        sleepMs(periodMs_);
    }
}

void expectOthersServed(Prober& p, int minSamples) {
    p.stop();
    EXPECT_GE(p.samples(), minSamples);
    EXPECT_LT(p.worstOptionsMs(), kAnswerWithinMs);
    // Without a watchdog the worst time stays 0 and this holds.
    EXPECT_LT(p.worstWatchdogMs(), kAnswerWithinMs);
    if (p.probesWatchdog()) {
        printf("other client's OPTIONS: worst %d ms, watchdog: worst %d ms (%d samples)\n", p.worstOptionsMs(),
               p.worstWatchdogMs(), p.samples());
    } else {
        printf("other client's OPTIONS: worst %d ms (%d samples)\n", p.worstOptionsMs(), p.samples());
    }
}

namespace {

std::string md5Of(const std::string& s) {
    char out[33];
    md5Hex(s.data(), s.size(), out);
    return out;
}

}  // namespace

std::string digestHeader(const std::string& user, const std::string& password, const std::string& nonce,
                         const std::string& method, const std::string& uri) {
    std::string ha1 = md5Of(user + ":/:" + password);
    std::string response = md5Of(ha1 + ":" + nonce + ":" + md5Of(method + ":" + uri));
    return "Authorization: Digest username=\"" + user + "\", realm=\"/\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", response=\"" + response + "\"\r\n";
}

std::string nonceOf(const std::string& challenge) {
    size_t at = challenge.find("nonce=\"");
    return at == std::string::npos ? "" : challenge.substr(at + 7, 32);
}

}  // namespace hostile

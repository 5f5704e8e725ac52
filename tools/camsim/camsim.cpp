// camsim: a stand-in for the camera application beside rtspd. It writes the
// device status block, creates the camera's message queues, plays the
// watchdog, and publishes H.264 and AAC into the media ring in real time.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/settings.h"
#include "shm/media_ring.h"
#include "shm/status_block.h"
#include "tools/camsim/camera_queues.h"
#include "tools/camsim/publisher.h"
#include "tools/camsim/status_writer.h"

using namespace camsim;

namespace {

// Held over the text, the newline and the flush, which are separate stdio calls; the main, queue
// and command threads print through say().
std::mutex gOutLock;

// One line to standard output, flushed; lines of different threads never mix.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    std::lock_guard<std::mutex> g(gOutLock);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

// The values for the status block stay text, since StatusBlockWriter::set() takes a field name and
// a text value, both from here and from the set command. Numbers that camsim uses itself are
// parsed and range-checked in parseOptions().
struct Options {
    std::string statusBlock;
    std::string mediaRing;
    std::string mqPrefix;
    // Tells an empty prefix given on the command line from no option at all: with the first,
    // RTSPD_MQ_PREFIX is set to empty even if the environment already had a value.
    bool mqPrefixSet = false;
    std::string rtspPort = "554";
    std::string user;
    std::string password;
    std::string auth = "0";
    std::string mainBitrate = "2048";
    std::string subBitrate = "512";
    std::string audAlgorithm = "97";
    std::string devIp = "127.0.0.1";
    std::string devState = "0";
    std::string haltFlag = "0";
    long queueDepth = 128;
    bool unlinkQueuesAtExit = false;
    bool reuseStatusBlock = false;  // a restart keeping the file
    bool recreateQueues = false;    // a restart re-creating the queues
    bool removeQueues = false;      // remove the queues and end
    unsigned wdgInterval = 3;
    std::string mainFile, subFile, audioFile;
    unsigned fps = 25;
    // Zero means not given: a file then keeps the size its loader found, and synthetic video gets
    // a default size.
    uint16_t mainW = 0, mainH = 0, subW = 0, subH = 0;
    std::string audioOut, audioMsgLog;
    unsigned statusInterval = 5;
    // A non-zero rate selects the synthetic source for that channel, even if a file is named too.
    unsigned synthMainKbps = 0, synthSubKbps = 0, synthAudioKbps = 0;
    bool spreadUnits = false;
    unsigned publishPauseUs = 0;
};

// The text is a printf format without arguments, so a percent sign in it has to be doubled: "80
// %%" prints as "80 %".
void usage(FILE* out) {
    fprintf(out,
            "Usage: camsim [options]\n"
            "Plays the camera application beside rtspd: writes the device status block, creates the\n"
            "camera's message queues, plays the watchdog, and publishes H.264 and AAC into the media ring\n"
            "in real time. Prints \"camsim ready\" once the status block, the queues and the ring exist.\n"
            "\n"
            "Where things are (defaults follow rtspd's environment seams):\n"
            "  --status-block PATH     device status block file (RTSPD_STATUS_BLOCK, else\n"
            "                          /home/mmap_tmpfs/mmap.info); created at the build's mapping length\n"
            "  --reuse-status-block    keep an existing status block file and write the fields into it in\n"
            "                          place, as a restarted camera application may (default: a new file\n"
            "                          renamed into place)\n"
            "  --media-ring PATH       media ring file (sets RTSPD_MEDIA_RING; default /home/vurdal/view)\n"
            "  --mq-prefix TEXT        inserted after the '/' of every queue name (sets RTSPD_MQ_PREFIX)\n"
            "\n"
            "Status block fields:\n"
            "  --rtsp-port N           rtspPort (554)\n"
            "  --user NAME             userName, at most 11 bytes (empty)\n"
            "  --password TEXT         userPassword, at most 63 bytes (empty)\n"
            "  --auth 0|1              authEnable (0)\n"
            "  --main-bitrate KBPS     mainBitrate (2048)\n"
            "  --sub-bitrate KBPS      subBitrate (512)\n"
            "  --aud-algorithm N       audAlgorithm: 97 AAC, 100 G.726-16 (97)\n"
            "  --dev-ip A.B.C.D        devIpAddr (127.0.0.1)\n"
            "  --dev-state N           devState; 2 stops streaming (0)\n"
            "  --halt-flag N           haltFlag; non-zero stops streaming (0)\n"
            "\n"
            "Queues and watchdog:\n"
            "  --queue-depth N         messages per queue when camsim creates the queues (128); tests pass a\n"
            "                          small depth such as 8 (per-user queue memory is limited)\n"
            "  --unlink-queues-at-exit remove the eight queues when camsim ends (SIGTERM, SIGINT, quit)\n"
            "  --recreate-queues       remove the eight queues first and create them anew, as a restarted\n"
            "                          camera application may (default: open the queues that exist)\n"
            "  --remove-queues         remove the eight queues and end at once (what a camera killed\n"
            "                          without removing them left behind)\n"
            "  --wdg-interval S        send WDG_TICK_QUERY to /ipc_rsv every S seconds, 0 = never (3);\n"
            "                          WDG_FEED_TICK replies on /ipc_wdg are counted\n"
            "\n"
            "Media (ring channel 0 main, 1 sub, 4 audio; each file loops, timestamps never go back):\n"
            "  --main FILE             H.264 Annex-B file for channel 0\n"
            "  --sub FILE              H.264 Annex-B file for channel 1\n"
            "  --audio FILE            AAC ADTS file for channel 4 (1024 samples per frame)\n"
            "  --fps N                 video pictures per second (25)\n"
            "  --main-size WxH         picture size stamped on channel 0 (default: parsed from the SPS)\n"
            "  --spread-units          publish a picture's NAL units one at a time over 80 %% of its interval,\n"
            "                          as an encoder handing each unit over when it is done (default: back\n"
            "                          to back)\n"
            "  --slow-writer US        pause US microseconds between publishing each ring frame and moving\n"
            "                          the write position past it, as a slower camera writer does (0)\n"
            "  --sub-size WxH          picture size stamped on channel 1 (default: parsed from the SPS)\n"
            "  An RMM_REQUEST_I_FRAME on /ipc_rmm (subOperation 0 or 1) makes that channel skip forward to\n"
            "  its next SPS, PPS, IDR group, as an encoder forcing an IDR.\n"
            "\n"
            "Synthetic media for load measurements (instead of a file on that channel):\n"
            "  --synthetic-kbps N      channel 0: SPS, PPS and an IDR every 2 s, P slices between, sized for\n"
            "                          N kbit/s; every slice starts, right after its NAL header, with the\n"
            "                          8-byte publish time (CLOCK_REALTIME microseconds, big-endian).\n"
            "                          The parameter sets are valid; the slices do not decode\n"
            "  --synthetic-sub-kbps N  the same on channel 1\n"
            "  --synthetic-audio-kbps N  channel 4: ADTS frames (8000 Hz, 2 channels, at most 600 bytes)\n"
            "                          whose payload starts with the 8-byte publish time\n"
            "\n"
            "Back-channel audio (RMM_AUDIO_FROM_LWLIB on /ipc_upgrade):\n"
            "  --audio-out FILE        append the audio bytes (after the 4-byte prefix) of each message\n"
            "  --audio-msg-log FILE    append one line per message: \"<dataLen> <prefix as 8 hex digits>\"\n"
            "\n"
            "Output and control:\n"
            "  --status-interval S     print a status line every S seconds, 0 = never (5)\n"
            "  --help                  this text\n"
            "Commands on standard input, one per line, each answered \"ok\" or \"error: ...\":\n"
            "  set <field> <value>     a status block field, named as above: rtspPort userName\n"
            "                          userPassword authEnable mainBitrate subBitrate audAlgorithm\n"
            "                          devIpAddr devState haltFlag\n"
            "  inject <ch> <bytes>     publish one frame of that many filler bytes on ring channel 0, 1\n"
            "                          or 4 between two regular ones (a frame too large for a reader)\n"
            "  clock <ms>              move every channel's timestamps by ms (negative: back) from now on,\n"
            "                          as a camera application restarted with another clock\n"
            "  stall <ms>              publish nothing on any channel for ms (1 to 600000), as a camera\n"
            "                          whose encoder hung; its clock runs on, so the first frames after\n"
            "                          carry the time they are published at\n"
            "  quit                    end camsim\n");
}

// Accepts a whole decimal number up to `max` and leaves *out alone otherwise. A leading minus is
// refused because strtoul() would wrap it into a large value, *end catches a tail as in "25x", and
// errno catches a number too large for unsigned long.
bool parseUnsigned(const char* text, unsigned long max, unsigned long* out) {
    // strtoul() does not clear errno, so an old error would make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (text[0] == '\0' || text[0] == '-' || *end != '\0' || errno != 0 || v > max) return false;
    *out = v;
    return true;
}

bool parseSize(const char* text, uint16_t* w, uint16_t* h) {
    unsigned a, b;
    char tail;
    // The extra %c shows whether something follows the size: "1280x720" converts two items,
    // "1280x720p" three and "1280x" one. Zero is refused, which keeps it free to mean not given in
    // Options, and 65535 is the most the 16-bit fields hold.
    if (sscanf(text, "%ux%u%c", &a, &b, &tail) != 2 || a == 0 || b == 0 || a > 65535 || b > 65535) return false;
    *w = uint16_t(a);
    *h = uint16_t(b);
    return true;
}

// Returns 0 to go on, or the exit code.
int parseOptions(int argc, char** argv, Options* o) {
    // The values start above the character range, so none can be taken for the '?' that
    // getopt_long() returns on an error. Their order is free, as the table below names them.
    enum {
        kStatusBlock = 1000, kMediaRing, kMqPrefix, kRtspPort, kUser, kPassword, kAuth, kMainBitrate,
        kSubBitrate, kAudAlgorithm, kDevIp, kDevState, kHaltFlag, kQueueDepth, kUnlinkQueues, kWdgInterval,
        kMain, kSub, kAudio, kFps, kMainSize, kSubSize, kAudioOut, kAudioMsgLog, kStatusInterval,
        kSynthMain, kSynthSub, kSynthAudio, kHelp, kReuseStatusBlock, kRecreateQueues, kSpreadUnits, kSlowWriter,
        kRemoveQueues,
    };
    // The all-zero last entry ends the table for getopt_long(). A new option needs a value in the
    // enum, an entry here and a case in the switch.
    static const option longOptions[] = {
        {"status-block", required_argument, nullptr, kStatusBlock},
        {"media-ring", required_argument, nullptr, kMediaRing},
        {"mq-prefix", required_argument, nullptr, kMqPrefix},
        {"rtsp-port", required_argument, nullptr, kRtspPort},
        {"user", required_argument, nullptr, kUser},
        {"password", required_argument, nullptr, kPassword},
        {"auth", required_argument, nullptr, kAuth},
        {"main-bitrate", required_argument, nullptr, kMainBitrate},
        {"sub-bitrate", required_argument, nullptr, kSubBitrate},
        {"aud-algorithm", required_argument, nullptr, kAudAlgorithm},
        {"dev-ip", required_argument, nullptr, kDevIp},
        {"dev-state", required_argument, nullptr, kDevState},
        {"halt-flag", required_argument, nullptr, kHaltFlag},
        {"queue-depth", required_argument, nullptr, kQueueDepth},
        {"unlink-queues-at-exit", no_argument, nullptr, kUnlinkQueues},
        {"wdg-interval", required_argument, nullptr, kWdgInterval},
        {"main", required_argument, nullptr, kMain},
        {"sub", required_argument, nullptr, kSub},
        {"audio", required_argument, nullptr, kAudio},
        {"fps", required_argument, nullptr, kFps},
        {"main-size", required_argument, nullptr, kMainSize},
        {"sub-size", required_argument, nullptr, kSubSize},
        {"audio-out", required_argument, nullptr, kAudioOut},
        {"audio-msg-log", required_argument, nullptr, kAudioMsgLog},
        {"status-interval", required_argument, nullptr, kStatusInterval},
        {"synthetic-kbps", required_argument, nullptr, kSynthMain},
        {"synthetic-sub-kbps", required_argument, nullptr, kSynthSub},
        {"synthetic-audio-kbps", required_argument, nullptr, kSynthAudio},
        {"help", no_argument, nullptr, kHelp},
        {"reuse-status-block", no_argument, nullptr, kReuseStatusBlock},
        {"recreate-queues", no_argument, nullptr, kRecreateQueues},
        {"spread-units", no_argument, nullptr, kSpreadUnits},
        {"slow-writer", required_argument, nullptr, kSlowWriter},
        {"remove-queues", no_argument, nullptr, kRemoveQueues},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    unsigned long v;
    auto bad = [](const char* what, const char* value) {
        fprintf(stderr, "camsim: bad %s '%s' (see --help)\n", what, value);
        return 2;
    };
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (c) {
            case kStatusBlock: o->statusBlock = optarg; break;
            case kMediaRing: o->mediaRing = optarg; break;
            case kMqPrefix: o->mqPrefix = optarg; o->mqPrefixSet = true; break;
            case kRtspPort: o->rtspPort = optarg; break;
            case kUser: o->user = optarg; break;
            case kPassword: o->password = optarg; break;
            case kAuth: o->auth = optarg; break;
            case kMainBitrate: o->mainBitrate = optarg; break;
            case kSubBitrate: o->subBitrate = optarg; break;
            case kAudAlgorithm: o->audAlgorithm = optarg; break;
            case kDevIp: o->devIp = optarg; break;
            case kDevState: o->devState = optarg; break;
            case kHaltFlag: o->haltFlag = optarg; break;
            case kQueueDepth:
                // Zero is within parseUnsigned()'s range, but a queue cannot be created with room
                // for no message, so it is refused here.
                if (!parseUnsigned(optarg, 65536, &v) || v == 0) return bad("queue depth", optarg);
                o->queueDepth = long(v);
                break;
            case kUnlinkQueues: o->unlinkQueuesAtExit = true; break;
            case kWdgInterval:
                // Zero passes, and run() then sends no queries.
                if (!parseUnsigned(optarg, 86400, &v)) return bad("watchdog interval", optarg);
                o->wdgInterval = unsigned(v);
                break;
            case kMain: o->mainFile = optarg; break;
            case kSub: o->subFile = optarg; break;
            case kAudio: o->audioFile = optarg; break;
            case kFps:
                if (!parseUnsigned(optarg, 240, &v) || v == 0) return bad("frame rate", optarg);
                o->fps = unsigned(v);
                break;
            case kMainSize:
                if (!parseSize(optarg, &o->mainW, &o->mainH)) return bad("picture size", optarg);
                break;
            case kSubSize:
                if (!parseSize(optarg, &o->subW, &o->subH)) return bad("picture size", optarg);
                break;
            case kAudioOut: o->audioOut = optarg; break;
            case kAudioMsgLog: o->audioMsgLog = optarg; break;
            case kStatusInterval:
                if (!parseUnsigned(optarg, 86400, &v)) return bad("status interval", optarg);
                o->statusInterval = unsigned(v);
                break;
            case kSynthMain:
            case kSynthSub:
            case kSynthAudio:
                // The three options share one range check; the conditional expression below is an
                // lvalue, so the assignment goes to the field that belongs to c. Zero leaves the
                // channel to its file, if one is named.
                if (!parseUnsigned(optarg, 200000, &v)) return bad("bitrate", optarg);
                (c == kSynthMain ? o->synthMainKbps : c == kSynthSub ? o->synthSubKbps : o->synthAudioKbps) =
                    unsigned(v);
                break;
            case kReuseStatusBlock: o->reuseStatusBlock = true; break;
            case kRecreateQueues: o->recreateQueues = true; break;
            case kRemoveQueues: o->removeQueues = true; break;
            case kSpreadUnits: o->spreadUnits = true; break;
            case kSlowWriter:
                if (!parseUnsigned(optarg, 100000, &v)) return bad("writer pause", optarg);
                o->publishPauseUs = unsigned(v);
                break;
            // Help is a success, but parsing has to end the program: main() turns this 1 into exit
            // code 0.
            case kHelp: usage(stdout); return 1;
            // getopt_long() has already printed what was wrong with the option.
            default: usage(stderr); return 2;
        }
    }
    // getopt_long() moves arguments that are not options to the end, so what is left from optind
    // on is unexpected.
    if (optind < argc) return bad("argument", argv[optind]);
    return 0;
}

// Reads commands from standard input until it ends or `stop`.
void commandLoop(StatusBlockWriter* block, std::atomic<bool>* stop, ChannelStats* stats,
                 std::atomic<int32_t>* clockShiftMs, std::atomic<int64_t>* stallUntilNs) {
    // Holds input not yet ended by a newline, as a read may stop in mid-line or bring several
    // lines: "set devSt" followed by "ate 2\nquit\n" gives the commands "set devState 2" and
    // "quit".
    std::string pending;
    char chunk[512];
    while (!stop->load()) {
        pollfd p = {0, POLLIN, 0};
        // The 200 ms limit bounds how long main() waits for this thread after stop is set; a
        // blocking read on a quiet input could hold up the end for good.
        int r = poll(&p, 1, 200);
        // An interrupted poll is tried again; other errors end the commands but not camsim.
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        ssize_t n = read(0, chunk, sizeof chunk);
        if (n <= 0) return;  // end of input: camsim goes on without commands
        pending.append(chunk, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (line == "quit") {
                say("ok");
                // main() sees the flag within its 200 ms wait; commands after quit in the same
                // input are dropped.
                stop->store(true);
                return;
            }
            if (line.compare(0, 4, "set ") == 0) {
                std::string rest = line.substr(4);
                // The first blank separates field and value, so a value may itself hold blanks.
                // Without a blank the value is empty, as in "set userName".
                size_t sp = rest.find(' ');
                std::string field = rest.substr(0, sp);
                std::string value = sp == std::string::npos ? std::string() : rest.substr(sp + 1);
                std::string err;
                if (block->set(field, value, &err))
                    say("ok");
                else
                    say("error: %s", err.c_str());
                continue;
            }
            unsigned ch = 0, size = 0;
            char tail;
            if (sscanf(line.c_str(), "inject %u %u%c", &ch, &size, &tail) == 2) {
                // Ring channels 0, 1 and 4 map to stats slots 0, 1 and 2, the same order main()
                // uses for its sources.
                const int slot = ch == 0 ? 0 : ch == 1 ? 1 : ch == 4 ? 2 : -1;
                if (slot < 0 || size == 0 || size > 0x100000) {
                    say("error: inject <ring channel 0, 1 or 4> <bytes, 1 to 1048576>");
                } else {
                    // This just leaves the size in the channel's stats; the answer tells that the
                    // request was stored, not that the frame is out.
                    stats[slot].injectSize = size;
                    say("ok");
                }
                continue;
            }
            long shift = 0;
            if (sscanf(line.c_str(), "clock %ld%c", &shift, &tail) == 1) {
                // The limit is 24 hours either way, which fits the int32_t cast below.
                if (shift < -86400000L || shift > 86400000L) {
                    say("error: clock <ms, -86400000 to 86400000>");
                } else {
                    // Shifts add up: "clock 500" and then "clock -200" leave 300 ms.
                    clockShiftMs->fetch_add(int32_t(shift));
                    say("ok");
                }
                continue;
            }
            if (line == "stall" || line.compare(0, 6, "stall ") == 0) {
                unsigned long stallMs = 0;
                // The offset is capped at the line's length, so a bare "stall" of 5 characters
                // yields an empty text, which parseUnsigned() refuses, instead of a pointer past
                // the terminator.
                if (!parseUnsigned(line.c_str() + std::min<size_t>(line.size(), 6), 600000, &stallMs) ||
                    stallMs == 0) {
                    say("error: stall <ms, 1 to 600000>");
                } else {
                    // An end time rather than a duration, so a second stall replaces the first.
                    // 250 ms becomes the current time plus 250000000 ns, and the widening comes
                    // before the product because 600000 ms is 6e11 ns, beyond 32 bits.
                    stallUntilNs->store(monotonicNs() + int64_t(stallMs) * 1000000);
                    say("ok");
                }
                continue;
            }
            say("error: unknown command '%s'", line.c_str());
        }
    }
}

}  // namespace

// The order of the set-up matters: environment, signal mask, media, status block, queues, ring,
// and then the threads. "camsim ready" is printed after the shared objects exist and before the
// publisher threads start. The return codes are 0 for a normal end, 1 for a failed set-up and 2
// for bad options.
int main(int argc, char** argv) {
    Options o;
    if (int rc = parseOptions(argc, argv, &o)) return rc == 1 ? 0 : rc;

    // The seams are read once, at the first ring or queue call: set them first.
    if (!o.mediaRing.empty()) setenv("RTSPD_MEDIA_RING", o.mediaRing.c_str(), 1);
    if (o.mqPrefixSet) setenv("RTSPD_MQ_PREFIX", o.mqPrefix.c_str(), 1);
    if (o.statusBlock.empty()) o.statusBlock = statusBlockPath();
    // Comes after the prefix is set, so the right queues are removed, and works by name: the
    // temporary object has opened nothing for its destructor to close.
    if (o.removeQueues) {
        CameraQueues().unlinkAll();
        return 0;
    }

    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    // Blocking is also what sigtimedwait() below needs: an unblocked SIGTERM would by default end
    // the process before the queues could be removed.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // every thread inherits it; main waits for them
    // With SIGPIPE ignored, printing to a closed pipe fails in the call and does not end camsim.
    signal(SIGPIPE, SIG_IGN);

    // Media first: a bad file ends camsim before it touches anything shared.
    std::string err;
    // The same index runs through sources, ringChannel, names and stats; slot 2, the audio, is
    // ring channel 4. An empty pointer means that the channel gets no publisher.
    std::unique_ptr<Source> sources[3];  // main, sub, audio
    const int ringChannel[3] = {0, 1, 4};
    const char* names[3] = {"main", "sub", "audio"};
    // A synthetic rate is tested first and so wins over a file. Without --main-size the synthetic
    // picture is 1280x720.
    if (o.synthMainKbps > 0)
        sources[0].reset(new SyntheticVideoSource(o.synthMainKbps, o.fps, o.mainW ? o.mainW : 1280,
                                                  o.mainH ? o.mainH : 720));
    else if (!o.mainFile.empty() && !(sources[0] = loadH264File(o.mainFile, o.fps, &err)))
        return fprintf(stderr, "camsim: %s\n", err.c_str()), 1;
    if (o.synthSubKbps > 0)
        sources[1].reset(new SyntheticVideoSource(o.synthSubKbps, o.fps, o.subW ? o.subW : 640,
                                                  o.subH ? o.subH : 360));
    else if (!o.subFile.empty() && !(sources[1] = loadH264File(o.subFile, o.fps, &err)))
        return fprintf(stderr, "camsim: %s\n", err.c_str()), 1;
    if (o.synthAudioKbps > 0)
        sources[2].reset(new SyntheticAudioSource(o.synthAudioKbps));
    else if (!o.audioFile.empty() && !(sources[2] = loadAdtsFile(o.audioFile, &err)))
        return fprintf(stderr, "camsim: %s\n", err.c_str()), 1;
    // parseSize() lets no zero through, so a set width means that the height is set too. This
    // replaces the size that the loader gave a file's source.
    if (sources[0] && o.mainW) sources[0]->width = o.mainW, sources[0]->height = o.mainH;
    if (sources[1] && o.subW) sources[1]->width = o.subW, sources[1]->height = o.subH;

    StatusBlockWriter block;
    if (!block.create(o.statusBlock, &err, o.reuseStatusBlock)) return fprintf(stderr, "camsim: %s\n", err.c_str()), 1;
    const std::pair<const char*, const std::string*> fields[] = {
        {"rtspPort", &o.rtspPort},         {"userName", &o.user},
        {"userPassword", &o.password},     {"authEnable", &o.auth},
        {"mainBitrate", &o.mainBitrate},   {"subBitrate", &o.subBitrate},
        {"audAlgorithm", &o.audAlgorithm}, {"devIpAddr", &o.devIp},
        {"devState", &o.devState},         {"haltFlag", &o.haltFlag},
    };
    // set() judges the text values that parseOptions() stored unchecked; a refusal counts as an
    // option error and ends with code 2.
    for (const auto& f : fields) {
        if (!block.set(f.first, *f.second, &err))
            return fprintf(stderr, "camsim: option for %s: %s\n", f.first, err.c_str()), 2;
    }
    if (!block.publish(&err)) return fprintf(stderr, "camsim: %s\n", err.c_str()), 1;

    CameraQueues queues;
    // Unlinking frees the names at once, so create() makes new queues with the wanted depth. A
    // process that still has the old ones open keeps them, apart from the new.
    if (o.recreateQueues) queues.unlinkAll();
    if (!queues.create(o.queueDepth, &err) || !queues.openAudioOutputs(o.audioOut, o.audioMsgLog, &err)) {
        fprintf(stderr, "camsim: %s\n", err.c_str());
        // Queues created before the failure would outlive the process, so the option applies on
        // this path too.
        if (o.unlinkQueuesAtExit) queues.unlinkAll();
        return 1;
    }
    MediaDataSetPublishPauseForTest(o.publishPauseUs);
    if (MediaDataInit(1) != 0) {
        fprintf(stderr, "camsim: cannot attach the media ring %s\n", mediaRingPath());
        if (o.unlinkQueuesAtExit) queues.unlinkAll();
        return 1;
    }
    for (int i = 0; i < 2; ++i) {
        // stepDen serves both kinds of line: pictures per second for video here, samples per
        // second for audio below.
        if (sources[i])
            say("camsim: %s on ring channel %d, %ux%u, %u fps", names[i], ringChannel[i], sources[i]->width,
                sources[i]->height, unsigned(sources[i]->stepDen));
    }
    if (sources[2])
        say("camsim: %s on ring channel %d, %u Hz", names[2], ringChannel[2], unsigned(sources[2]->stepDen));
    say("camsim ready");

    std::atomic<bool> stop{false};
    std::atomic<bool> keyRequest[2];
    // Given values before the threads start, since a default-constructed std::atomic holds none
    // before C++20.
    keyRequest[0] = false;
    keyRequest[1] = false;
    ChannelStats stats[3];
    std::atomic<int32_t> clockShiftMs{0};
    std::atomic<int64_t> stallUntilNs{0};
    PublishPattern pattern;
    pattern.spreadUnits = o.spreadUnits;
    // The publishers get pointers to the two atomics, so a clock or stall command can reach them
    // while they run.
    pattern.clockShiftMs = &clockShiftMs;
    pattern.stallUntilNs = &stallUntilNs;
    std::vector<std::thread> threads;
    // Set before the queue thread starts, because run() reads it from that thread without a lock.
    queues.onKeyRequest = [&](int ch) {
        say("camsim: key-frame request ch %d at %lld ms", ch, (long long)(monotonicNs() / 1000000));
    };
    threads.emplace_back([&] { queues.run(stop, o.wdgInterval, keyRequest); });
    // One clock for every channel, so audio and video timestamps line up.
    const int64_t startNs = monotonicNs();
    // The cast keeps the low 32 bits, so the value wraps about every 49.7 days of the monotonic
    // clock.
    const uint32_t baseMs = uint32_t(startNs / 1000000);
    for (int i = 0; i < 3; ++i) {
        if (!sources[i]) continue;
        // i is copied because the loop goes on while the thread starts; the rest is captured by
        // reference and lives until main() has joined the threads.
        threads.emplace_back([&, i] {
            // Audio has no key frames to ask for, so it gets no flag.
            publishChannel(ringChannel[i], sources[i].get(), stop, i < 2 ? &keyRequest[i] : nullptr, startNs,
                           baseMs, &stats[i], pattern);
        });
    }
    std::thread commands([&] { commandLoop(&block, &stop, stats, &clockShiftMs, &stallUntilNs); });

    int64_t nextStatus = monotonicNs() + int64_t(o.statusInterval) * 1000000000;
    while (!stop.load()) {
        timespec wait = {0, 200 * 1000000};
        // Waits for a signal for 200 ms at most, so that a quit from the command thread is noticed
        // too. On a timeout it returns -1, which falls through to the status line.
        int sig = sigtimedwait(&sigs, nullptr, &wait);
        if (sig == SIGTERM || sig == SIGINT) break;
        if (o.statusInterval > 0 && monotonicNs() >= nextStatus) {
            // Advanced by whole intervals from the last due time, so small delays do not add up: a
            // line due at 5 s and printed at 5.2 s is followed by one due at 10 s.
            nextStatus += int64_t(o.statusInterval) * 1000000000;
            const QueueCounters& q = queues.counters;
            say("camsim: frames main %llu sub %llu audio %llu | key-frame requests main %llu sub %llu | "
                "watchdog queries %llu (refused %llu) replies %llu | back-channel audio messages %llu bytes %llu",
                (unsigned long long)stats[0].frames, (unsigned long long)stats[1].frames,
                (unsigned long long)stats[2].frames, (unsigned long long)q.keyRequests[0],
                (unsigned long long)q.keyRequests[1], (unsigned long long)q.wdgQueries,
                (unsigned long long)q.wdgQueryFails, (unsigned long long)q.wdgReplies,
                (unsigned long long)q.audioMessages, (unsigned long long)q.audioBytes);
        }
    }
    // Needed when a signal ended the loop; after quit it is set already.
    stop = true;
    for (auto& t : threads) t.join();
    commands.join();
    // The names go after the queue thread has ended; the descriptors close when main() returns.
    if (o.unlinkQueuesAtExit) queues.unlinkAll();
    say("camsim: stopped");
    return 0;
}

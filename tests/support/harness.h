// Test harness: scratch directories, the camera's queues, child processes
// (rtspd, camsim, ffprobe, gst-launch), free ports, the server under test
// (the RTSP/RTP client is in rtsp_client.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Small helpers the tests share.
void sleepMs(int ms);
int64_t nowMs();  // monotonic clock
int msSince(std::chrono::steady_clock::time_point t);
bool contains(const std::string& text, const std::string& part);
// Occurrences of `needle` in `text` (overlapping ones too).
size_t countOf(const std::string& text, const std::string& needle);
// The lines of `text` that contain `needle`, each ending in a newline.
std::string linesWith(const std::string& text, const std::string& needle);
std::vector<std::string> lines(const std::string& text);
std::string readFile(const std::string& path);
size_t fileSize(const std::string& path);  // 0 when there is no such file
// Writes `size` pseudo-random bytes (from `seed`) to `path` and returns them.
std::string writeRandomFile(const std::string& path, size_t size, unsigned seed);
// The file's contents once it holds `size` bytes or the time is up.
std::string waitForFileSize(const std::string& path, size_t size, int timeoutMs);

// Share of the published pictures, in percent, that a check of pictures
// arriving in real time asks for. Under a sanitizer the server and the
// in-process test clients run several times slower, so there the check
// only catches gross losses (such as one frame sent per poll).
#ifdef RTSPD_TEST_SANITIZED
constexpr bool kUnderSanitizer = true;
constexpr int kRealTimeSharePercent = 85;
#else
constexpr bool kUnderSanitizer = false;
constexpr int kRealTimeSharePercent = 98;
#endif

// Directory of the built programs (build/bin) and of the sources.
std::string binDir();
std::string sourceDir();
bool haveCommand(const std::string& name);  // on PATH
// Cross-built programs run under an emulator on the build machine:
// RTSPD_EMULATOR is the command in front of them, split at spaces (e.g.
// "qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=<that>/lib"),
// and RTSPD_ARM_BIN_DIR the directory of the cross-built programs
// (build-arm/bin). Empty when unset.
std::vector<std::string> emulatorPrefix();
std::string armBinDir();

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A queue-name prefix no other test uses ("t<pid>_<n>_"), recorded as a
// marker file in kQueueMarkerDir so that a sweep can find its queues where
// the queue file system is not mounted.
std::string uniqueQueuePrefix();
extern const char kQueueMarkerDir[];  // "/tmp/rtspd-test-queues"
// Creates the camera's eight queues for `prefix` with `depth` messages
// (message sizes as the camera uses them), as the camera does before the
// server starts; they are cheap at a small depth. Sweeps the queues of ended
// tests first.
void createCameraQueues(const std::string& prefix, long depth = 8);
// Removes the eight queues of `prefix` and its marker.
void unlinkCameraQueues(const std::string& prefix);
// A test process killed by a signal (or by ctest's timeout) never unlinks
// its queues, and they hold the per-user queue memory until someone does:
// then every later mq_open that creates a queue fails with "Too many open
// files". The names carry their test's pid ("/t<pid>_<n>_<base>"); this
// removes the queues whose pid no longer runs. It lists `mqueueDir` (the
// queue file system) when it can, and also tries the camera's eight names
// of every prefix marked in `markerDir` whose pid is gone, removing those
// markers. Returns the count of queues removed.
int sweepQueuesOfEndedTests(const std::string& mqueueDir = "/dev/mqueue",
                            const std::string& markerDir = kQueueMarkerDir);
// Raises fs.mqueue.msg_max to 128 when it is lower (root).
void ensureQueueLimits();
// "/<prefix><base>", e.g. queuePath("t1_", "ipc_rsv").
std::string queuePath(const std::string& prefix, const std::string& base);

// `count` TCP ports that were free a moment ago, all different, for servers
// a test starts: below the kernel's ephemeral range (where another test's
// outgoing connection could take one before the server binds it), and each
// reserved for this process until it exits, so that tests running at once
// never pick the same (lock files in /tmp/rtspd-test-ports, which the
// scripts share).
std::vector<uint16_t> freeTcpPorts(int count);
// A UDP socket bound to a free loopback port (stored in *port) with a large
// receive buffer.
int udpReceiver(uint16_t* port);

// A status block file of the v2 mapping length, writable in place: a new
// one, or (create false) the one a running server maps, changed as the
// camera changes it.
class StatusBlockFile {
public:
    explicit StatusBlockFile(const std::string& path, size_t size = 13588, bool create = true);
    ~StatusBlockFile();
    void set32(size_t offset, int32_t value);
    void setText(size_t offset, const std::string& text, size_t field);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    uint8_t* map_ = nullptr;
    size_t size_;
};

// A child process with extra environment; its standard output and error go
// to a log file that the test can search.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& logPath, bool pipeStdin = false);
    bool running();
    // Waits until the log contains `text` (from offset `from`); false on timeout.
    bool waitForOutput(const std::string& text, int timeoutMs, size_t from = 0);
    std::string output() const;
    size_t countInOutput(const std::string& text) const;
    // Writes a line to the child's standard input (pipeStdin).
    void writeLine(const std::string& line);
    // SIGTERM, then SIGKILL after `graceMs`; returns the wait status.
    int stop(int graceMs = 2000);
    // Waits for the child to end by itself; -1 on timeout.
    int wait(int timeoutMs);
    int pid() const { return pid_; }

private:
    // A sanitizer report in the log fails the running test: a server built
    // with a sanitizer reports on its standard error, which the test would
    // not otherwise look at.
    void failOnSanitizerReport() const;

    int pid_ = -1;
    int stdinFd_ = -1;
    int status_ = 0;
    std::string log_;
};

struct CommandResult {
    int exitCode = -1;  // -1 when killed by the timeout
    std::string output;  // standard output and error together
};
// Runs a shell command line with a time limit.
CommandResult runCommand(const std::string& commandLine, int timeoutMs);

// Path of `name` among the media real cameras make (1080p with large key
// frames, 60 fps, sliced pictures, 16 kHz mono AAC: see
// tools/camsim/media/make_samples.sh --real-camera), generated once per build
// directory; a failed generation fails the calling test.
std::string realCameraMedia(const std::string& name);

// A running rtspd with its own paths, queues and ports, and optionally the
// simulated camera feeding it.
struct ServerOptions {
    std::vector<std::string> args;              // rtspd arguments (diagnostic level, index)
    std::map<std::string, std::string> env;     // extra environment
    bool camera = true;                         // start camsim first
    std::vector<std::string> cameraArgs;        // extra camsim options
    bool media = true;                          // publish the sample media
    bool layoutV1 = false;                      // run rtspd-v1
    // Programs run under an emulator (emulatorPrefix()) from this directory
    // instead of binDir(): the cross-built server, the cross-built camera.
    std::string emulatedServerDir;
    std::string emulatedCameraDir;
    int startTimeoutMs = 10000;  // until "camsim ready" and each listening port
    // Messages the camera's audio receiver queue holds (the others hold 8):
    // a back-channel test deepens it so that a camera waiting for a core on
    // a loaded machine does not drop a real-time talker's chunks (a real
    // camera's queue holds 128).
    long audioQueueDepth = 8;
};

// camsim's newest status-line count after `label` (e.g. ") replies ",
// "key-frame requests main "), or -1 when it printed none yet.
long cameraCount(const ChildProcess& camera, const std::string& label);
// Waits until that count reaches `atLeast`; false when the time is up.
bool waitForCameraCount(const ChildProcess& camera, const std::string& label, long atLeast, int timeoutMs);

class ServerUnderTest {
public:
    explicit ServerUnderTest(const ServerOptions& options = ServerOptions());
    ~ServerUnderTest();
    bool start();  // false when it did not come up (see log)
    // Ends camsim the way a crash does (SIGKILL: nothing is cleaned up) and
    // starts it again with the same options plus `extraArgs`, logging to
    // `logName` in dir(). False when it did not come up.
    bool restartCamera(const std::vector<std::string>& extraArgs, const std::string& logName);
    uint16_t port(int i = 1) const { return ports_[i]; }  // the RTSP ports, 0 to 2
    std::string url(const std::string& stream, int portIndex = 1) const;
    // RTSP over TLS: the port (RTSPD_TLS_PORT), rtsps://127.0.0.1:<it>/<stream>,
    // and whether the server listens there (built with TLS, its key and
    // certificate made or read in dir()/tls; known once start() returned).
    uint16_t tlsPort() const { return tlsPort_; }
    std::string tlsUrl(const std::string& stream) const;
    bool tlsOn() const { return tls_; }
    ChildProcess& server() { return server_; }
    ChildProcess& camera() { return camera_; }
    const std::string& queuePrefix() const { return prefix_; }
    const TempDir& dir() const { return dir_; }
    std::string statusBlockPath() const { return dir_.file("mmap.info"); }
    std::string ringPath() const { return dir_.file("view"); }
    std::map<std::string, std::string> seamEnv() const;

private:
    ServerOptions options_;
    TempDir dir_;
    std::string prefix_;
    std::vector<uint16_t> ports_;
    uint16_t tlsPort_ = 0;
    bool tls_ = false;
    std::vector<std::string> cameraArgv_;
    std::map<std::string, std::string> env_;
    ChildProcess camera_;
    ChildProcess server_;
};

}  // namespace testsupport

namespace testsupport {

// Redirects file descriptor 1 (or 2) into a temporary file while alive;
// text() returns what was written so far.
class OutputCapture {
public:
    explicit OutputCapture(int fd = 1);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    std::string text();

private:
    int fd_;
    int saved_ = -1;
    std::string path_;
};

}  // namespace testsupport

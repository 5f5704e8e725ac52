/*
 * Runs programs as children with private paths, queues and ports, and watches them through their
 * log files. A server object reserves its ports and queue prefix when built; its start() makes the
 * message queues, then the camera or a small status block, and last the server, waiting for known
 * log lines before going on. Children are polled for exit and signalled as process groups, and
 * their logs are searched for sanitizer reports when they are reused or destroyed. Names under
 * /tmp and the queue names carry state between test processes: locks reserve ports, and the pid in
 * a queue name tells a later test what may be removed.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mqueue.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

// A variable that is set but empty counts as unset, so the fallback applies to both.
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = getenv(name);
    return (v != nullptr && v[0] != '\0') ? std::string(v) : fallback;
}

struct QueueSpec {
    const char* base;
    long msgSize;
};
// Creating, unlinking and sweeping all walk this table, so a queue left out of it is neither made
// nor cleaned up through a marker. The size given for ipc_upgrade is repeated in
// ServerUnderTest::start(), and the two have to agree.
const QueueSpec kCameraQueues[] = {
    {"ipc_rsv", 128},      {"ipc_wdg", 128},    {"ipc_periph", 128},  {"ipc_dispatch", 512},
    {"ipc_lwlib", 128},    {"ipc_log", 128},    {"ipc_upgrade", 512}, {"ipc_rmm", 512},
};

}  // namespace

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t nowMs() {
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so deadlines built on it hold.
    // Only differences between two values mean anything.
    return int64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int msSince(std::chrono::steady_clock::time_point t) {
    using namespace std::chrono;
    return int(duration_cast<milliseconds>(steady_clock::now() - t).count());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Moving on by one character is what finds overlapping matches: "aa" is counted twice in
    // "aaa". ChildProcess::countInOutput moves on by the whole text and would count one.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) all.push_back(line);
    return all;
}

std::string linesWith(const std::string& text, const std::string& needle) {
    std::string out;
    for (const std::string& line : lines(text)) {
        if (contains(line, needle)) out += line + "\n";
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, which lets waitForFileSize poll for a
    // file that does not exist yet.
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

std::string writeRandomFile(const std::string& path, size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    // Keeps the low 8 bits of each generator value. The sequence of mt19937 is fixed by the C++
    // standard, so a seed gives the same bytes everywhere.
    for (char& b : bytes) b = char(rng());
    // The temporary stream is closed at the end of this statement, so the bytes have left its
    // buffer before the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
}

std::string waitForFileSize(const std::string& path, size_t size, int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    std::string got;
    while ((got = readFile(path)).size() < size && nowMs() < deadline) sleepMs(50);
    // After a timeout this is whatever the file held at the last look, possibly nothing, so the
    // caller has to check the size.
    return got;
}

std::string binDir() { return envOr("RTSPD_BIN_DIR", ".") + "/bin"; }
std::string sourceDir() { return envOr("RTSPD_SOURCE_DIR", "."); }

bool haveCommand(const std::string& name) {
    return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::string> emulatorPrefix() {
    std::vector<std::string> words;
    // Unset gives no words at all, and a caller can then append the program's path and run it
    // directly. Quotes are not interpreted: a word cannot contain a space.
    std::istringstream in(envOr("RTSPD_EMULATOR", ""));
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

std::string armBinDir() { return envOr("RTSPD_ARM_BIN_DIR", ""); }

TempDir::TempDir() {
    char tmpl[] = "/tmp/rtspd-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    path_ = p != nullptr ? p : "/tmp";
}

TempDir::~TempDir() {
    // When mkdtemp failed, path_ is plain /tmp. This prefix test keeps the recursive removal below
    // away from it.
    if (path_.rfind("/tmp/rtspd-test-", 0) == 0) {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

// A const at namespace scope would be local to its source file; the extern declaration in the
// header gives this one external linkage.
const char kQueueMarkerDir[] = "/tmp/rtspd-test-queues";

namespace {

// The pid of a name that begins "t<pid>_<n>_", else 0.
pid_t testPidOfQueueName(const char* name) {
    // Traced: "t123_4_ipc_rsv" gives 123, while "t_1_" has no pid digits and "t12_x" has no second
    // number, so both give 0. Callers take 0 as "not a test's name" and leave that queue alone.
    if (name[0] != 't') return 0;
    const char* p = name + 1;
    long pid = 0;
    int digits = 0;
    // Reads ten digits at most; an eleventh is then found where '_' must stand, and the name is
    // refused.
    for (; *p >= '0' && *p <= '9' && digits < 10; p++, digits++) pid = pid * 10 + (*p - '0');
    if (digits == 0 || *p != '_') return 0;
    const char* n = ++p;
    while (*p >= '0' && *p <= '9') p++;
    if (p == n || *p != '_') return 0;
    return pid > 0 && pid <= 0x7fffffff ? pid_t(pid) : 0;
}

// Signal 0 delivers nothing and only asks whether the pid exists. EPERM means that it does but
// belongs to another user, so that user's queues have to stay.
bool processRuns(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

std::vector<std::string> directoryNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A missing or unreadable directory is an empty list and no error, so the sweep simply goes on
    // to its other source of names.
    if (d == nullptr) return names;
    // readdir64: a 32-bit program's readdir gives up (EOVERFLOW) on the 64-bit
    // directory offsets a 64-bit kernel hands it, as under qemu-arm.
    while (struct dirent64* e = readdir64(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

}  // namespace

std::string uniqueQueuePrefix() {
    static int counter = 0;
    char buf[64];
    // Process 4711 gets "t4711_1_", then "t4711_2_". testPidOfQueueName parses exactly this shape,
    // so the two must change together.
    snprintf(buf, sizeof buf, "t%d_%d_", int(getpid()), ++counter);
    // Shared by every user's tests, as /tmp is (the umask would narrow it).
    if (mkdir(kQueueMarkerDir, 01777) == 0) chmod(kQueueMarkerDir, 01777);
    // The marker stays empty, as its name is all the sweep needs. It is made before the prefix is
    // handed out, so a test killed right after creating its queues can still be traced.
    int fd = open((std::string(kQueueMarkerDir) + "/" + buf).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    return buf;
}

int sweepQueuesOfEndedTests(const std::string& mqueueDir, const std::string& markerDir) {
    int removed = 0;
    // The queue file system lists every queue, whoever made it.
    for (const std::string& name : directoryNames(mqueueDir)) {
        pid_t pid = testPidOfQueueName(name.c_str());
        // Directory entries have no leading slash, but mq_unlink wants one.
        if (pid != 0 && !processRuns(pid) && mq_unlink(("/" + name).c_str()) == 0) removed++;
    }
    // Without it, the prefixes handed out are the names known.
    for (const std::string& prefix : directoryNames(markerDir)) {
        pid_t pid = testPidOfQueueName(prefix.c_str());
        if (pid == 0 || processRuns(pid)) continue;
        for (const QueueSpec& q : kCameraQueues) {
            // A queue already removed by the first pass fails here and is not counted a second
            // time.
            if (mq_unlink(queuePath(prefix, q.base).c_str()) == 0) removed++;
        }
        // The marker goes last: a sweep cut short before this point leaves it for the next one to
        // finish.
        unlink((markerDir + "/" + prefix).c_str());
    }
    return removed;
}

std::string queuePath(const std::string& prefix, const std::string& base) { return "/" + prefix + base; }

void ensureQueueLimits() {
    std::ifstream in("/proc/sys/fs/mqueue/msg_max");
    long current = 0;
    in >> current;
    // An unreadable limit leaves current at 0 and so leads here too. Without the right to write,
    // the output fails silently and the limit stays as it was.
    if (current < 128) {
        std::ofstream out("/proc/sys/fs/mqueue/msg_max");
        out << 128;
    }
}

void createCameraQueues(const std::string& prefix, long depth) {
    sweepQueuesOfEndedTests();
    ensureQueueLimits();
    for (const QueueSpec& q : kCameraQueues) {
        struct mq_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.mq_maxmsg = depth;
        attr.mq_msgsize = q.msgSize;
        // Without O_EXCL an existing queue is opened with the attributes it already has and attr
        // is ignored. ServerUnderTest::start() relies on this for its deeper audio queue.
        mqd_t d = mq_open(queuePath(prefix, q.base).c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0666, &attr);
        // Closing gives up only this descriptor; the queue itself lives on until it is unlinked.
        if (d != mqd_t(-1)) mq_close(d);
    }
}

void unlinkCameraQueues(const std::string& prefix) {
    for (const QueueSpec& q : kCameraQueues) mq_unlink(queuePath(prefix, q.base).c_str());
    unlink((std::string(kQueueMarkerDir) + "/" + prefix).c_str());
}

namespace {

// The first port of the kernel's ephemeral range (32768 when unreadable).
int ephemeralLow() {
    int low = 32768, high = 0;
    FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (f != nullptr) {
        // If only the first number could be read, low has already been overwritten, so the default
        // is put back.
        if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        fclose(f);
    }
    return low;
}

// True when nothing is bound to 127.0.0.1:port over TCP now.
bool tcpPortFree(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // SO_REUSEADDR is not set, so a port with connections still in TIME_WAIT is refused as well.
    // The socket is closed straight after, which leaves the port free for the server to bind.
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace

std::vector<uint16_t> freeTcpPorts(int count) {
    static std::mutex lock;
    // The pid and the time both go into the seed, so that processes started in the same second do
    // not walk through the same ports.
    static std::mt19937 pick(unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr)));
    std::lock_guard<std::mutex> hold(lock);
    // The 12,000 ports below the ephemeral range, above the usual services.
    const int high = ephemeralLow();
    // With the usual 32768 the candidates are 20768 to 32767. With a range starting at 10000 they
    // are 2000 to 9999.
    const int low = high > 14000 ? high - 12000 : 2000;
    mkdir("/tmp/rtspd-test-ports", 0777);
    std::vector<uint16_t> ports;
    // The limit on tries ends the search on a crowded machine; the result may then hold fewer than
    // count ports.
    for (int tries = 0; int(ports.size()) < count && tries < 100000; tries++) {
        const uint16_t port = uint16_t(low + int(pick() % unsigned(high - low)));
        const std::string path = "/tmp/rtspd-test-ports/" + std::to_string(port);
        // flock belongs to the open file, not the process, so a port drawn twice here meets its
        // own lock and is skipped: that keeps the results distinct across calls too. O_CLOEXEC
        // stops programs started later from inheriting the descriptor and keeping the reservation
        // alive after this process.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // The reservation lasts as long as this process: the lock goes with it.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !tcpPortFree(port)) {
            ::close(fd);
            continue;
        }
        // The descriptor stays open on purpose, since closing it would drop the lock.
        ports.push_back(port);
    }
    return ports;
}

int udpReceiver(uint16_t* port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one, and getsockname reads
    // back which.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    // 4 << 20 is 4194304 bytes. Linux caps the request at net.core.rmem_max, so the buffer may end
    // up smaller.
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    *port = ntohs(a.sin_port);
    return s;
}

StatusBlockFile::StatusBlockFile(const std::string& path, size_t size, bool create) : path_(path), size_(size) {
    int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0666);
    if (fd < 0) return;
    // A new file is empty after O_TRUNC, and ftruncate extends it with zero bytes to the mapped
    // length. An existing one keeps its length and contents.
    if (!create || ftruncate(fd, off_t(size)) == 0) {
        // MAP_SHARED makes each store visible to other processes that map the file. The mapping
        // outlives the descriptor closed below; if it fails, map_ stays null and the setters do
        // nothing.
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) map_ = static_cast<uint8_t*>(p);
    }
    ::close(fd);
}

StatusBlockFile::~StatusBlockFile() {
    if (map_ != nullptr) munmap(map_, size_);
}

void StatusBlockFile::set32(size_t offset, int32_t value) {
    if (map_ == nullptr || offset + 4 > size_) return;
    // A single atomic store, so a process reading meanwhile sees the old or the new value and no
    // mixture. Relaxed order promises nothing about when other fields become visible.
    __atomic_store_n(reinterpret_cast<int32_t*>(map_ + offset), value, __ATOMIC_RELAXED);
}

void StatusBlockFile::setText(size_t offset, const std::string& text, size_t field) {
    if (map_ == nullptr || offset + field > size_) return;
    // Clearing the whole field first removes the tail of a longer earlier text. "abc" in a field
    // of 8 becomes three letters and five zeros; a text of 8 or more fills the field and has no
    // terminating zero.
    memset(map_ + offset, 0, field);
    memcpy(map_ + offset, text.data(), text.size() < field ? text.size() : field);
}

ChildProcess::~ChildProcess() {
    // Stopping comes before the log check, because some reports, such as those about leaks, are
    // written only while the program exits.
    if (pid_ > 0) stop(500);
    if (stdinFd_ >= 0) ::close(stdinFd_);
    failOnSanitizerReport();
}

void ChildProcess::failOnSanitizerReport() const {
    if (log_.empty()) return;
    const std::string out = output();
    for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:"}) {
        size_t at = out.find(mark);
        if (at == std::string::npos) continue;
        std::string report = out.substr(at, 6000);
        // A ChildProcess can outlive the test that made it, for example in a suite-wide fixture.
        // With no test running there is none to fail, so the report goes to standard error.
        if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr)
            ADD_FAILURE() << "sanitizer report in " << log_ << ":\n" << report;
        else
            fprintf(stderr, "sanitizer report in %s:\n%s\n", log_.c_str(), report.c_str());
        return;
    }
}

void ChildProcess::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& logPath, bool pipeStdin) {
    failOnSanitizerReport();  // of an earlier run of this object
    log_ = logPath;
    if (stdinFd_ >= 0) ::close(stdinFd_);  // of an earlier run of this object
    stdinFd_ = -1;
    int in[2] = {-1, -1};
    // When no pipe can be made the child still starts, reading /dev/null, and writeLine does
    // nothing.
    if (pipeStdin && pipe(in) != 0) in[0] = in[1] = -1;
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        if (in[0] >= 0) {
            // The child also has to drop its copy of the write end, or it would itself keep its
            // standard input from ever reaching the end.
            dup2(in[0], 0);
            ::close(in[1]);
        } else {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
        }
        // A process group of its own, numbered by the child's pid, lets stop() reach whatever the
        // child starts by signalling -pid_.
        setpgid(0, 0);
        // These are added to the inherited environment and replace variables of the same name.
        for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp failed. Descriptor 2 is the log by now, so the reason can be
        // read there.
        perror("execvp");
        // _exit skips the exit handlers and stdio buffers copied from the test process, whose
        // pending output would otherwise appear twice.
        _exit(127);
    }
    if (in[0] >= 0) {
        ::close(in[0]);
        stdinFd_ = in[1];
    }
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // waitpid hands out the status once, so it is kept for later wait() and stop() calls.
        // Clearing pid_ also keeps a later signal from hitting another process that was given the
        // same number.
        status_ = st;
        pid_ = -1;
        return false;
    }
    return true;
}

std::string ChildProcess::output() const {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t ChildProcess::countInOutput(const std::string& text) const {
    std::string out = output();
    size_t count = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) count++;
    return count;
}

bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs, size_t from) {
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        std::string out = output();
        if (out.size() > from && out.find(text, from) != std::string::npos) return true;
        // Checked after the search, so the log is read at least once even with a timeout of 0.
        if (nowMs() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::writeLine(const std::string& line) {
    if (stdinFd_ < 0) return;
    std::string l = line + "\n";
    if (write(stdinFd_, l.data(), l.size()) < 0) {
    }
}

int ChildProcess::wait(int timeoutMs) {
    int64_t deadline = nowMs() + timeoutMs;
    while (pid_ > 0) {
        if (!running()) break;
        if (nowMs() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This is the raw wait status, not the exit code: exit(3) gives 768 on Linux, and death by
    // SIGKILL gives 9. A child that had already ended returns its stored status at once.
    return status_;
}

int ChildProcess::stop(int graceMs) {
    if (pid_ <= 0) return status_;
    kill(-pid_, SIGTERM);
    // The group exists only once the child has run setpgid; signalling the pid as well covers a
    // stop right after the fork.
    kill(pid_, SIGTERM);
    if (wait(graceMs) == -1) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this wait has no time limit.
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }
    return status_;
}

CommandResult runCommand(const std::string& commandLine, int timeoutMs) {
    CommandResult result;
    int out[2];
    if (pipe(out) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        ::close(out[0]);
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", commandLine.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    int64_t deadline = nowMs() + timeoutMs;
    bool killed = false;
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left <= 0 && !killed) {
            // The whole group is killed, not just the shell, because any command still holding the
            // pipe would keep the read below from seeing its end. The loop then goes on to collect
            // what was already written.
            kill(-pid, SIGKILL);
            killed = true;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        int r = poll(&p, 1, left > 0 ? int(left) : 100);
        if (r > 0) {
            char buf[4096];
            ssize_t n = read(out[0], buf, sizeof buf);
            // A read of 0 comes only when each process that inherited the write end has closed it
            // or ended.
            if (n <= 0) break;
            result.output.append(buf, size_t(n));
        }
    }
    ::close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A command ending with exit 3 gives 3, and a shell that could not be run gives 127. Death by
    // a signal gives -1, as the timeout does.
    result.exitCode = (!killed && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    return result;
}

std::string realCameraMedia(const std::string& name) {
    const std::string dir = binDir() + "/../realcam-media";
    static bool made = false;
    if (!made) {
        // (tests running at once share the directory; the script locks it)
        CommandResult r =
            runCommand("sh " + sourceDir() + "/tools/camsim/media/make_samples.sh --real-camera " + dir, 180000);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // Set after a failure as well: generation is tried once per test process, and later calls
        // just return the path.
        made = true;
    }
    return dir + "/" + name;
}

long cameraCount(const ChildProcess& camera, const std::string& label) {
    long value = -1;
    for (const std::string& l : lines(camera.output())) {
        size_t at = l.find(label);
        // Later lines overwrite earlier ones, so the newest count wins. atol stops at the first
        // character that is not a digit, so text after the number does no harm.
        if (at != std::string::npos) value = atol(l.c_str() + at + label.size());
    }
    return value;
}

bool waitForCameraCount(const ChildProcess& camera, const std::string& label, long atLeast, int timeoutMs) {
    // Adds up the sleeps only; time spent reading the log comes on top, so the real wait can be
    // longer than timeoutMs.
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        if (cameraCount(camera, label) >= atLeast) return true;
        sleepMs(100);
    }
    return false;
}

ServerUnderTest::ServerUnderTest(const ServerOptions& options)
    : options_(options), prefix_(uniqueQueuePrefix()) {
    // Picked together, so that the TLS port is none of the other three.
    std::vector<uint16_t> four = freeTcpPorts(4);
    tlsPort_ = four[3];
    four.pop_back();
    ports_ = four;
}

ServerUnderTest::~ServerUnderTest() {
    // Both programs are stopped before their queue names go. The members are then destroyed in
    // reverse order of declaration, so the ChildProcess objects can still read their logs before
    // dir_ deletes them; dir_ has to stay declared ahead of them.
    server_.stop(1000);
    camera_.stop(2000);
    unlinkCameraQueues(prefix_);
}

std::map<std::string, std::string> ServerUnderTest::seamEnv() const {
    char ports[64];
    snprintf(ports, sizeof ports, "%u,%u,%u", ports_[0], ports_[1], ports_[2]);
    // Every server has its TLS port and its own key and certificate (made
    // at its first start): nothing is shared with another test or the host.
    return {{"RTSPD_STATUS_BLOCK", statusBlockPath()},
            {"RTSPD_MEDIA_RING", ringPath()},
            {"RTSPD_MQ_PREFIX", prefix_},
            {"RTSPD_PORTS", ports},
            // A server built with TLS listens here and makes its key and
            // certificate in the test's own directory on its first start.
            {"RTSPD_TLS_PORT", std::to_string(tlsPort_)},
            {"RTSPD_TLS_CERT", dir_.file("tls/cert.pem")},
            {"RTSPD_TLS_KEY", dir_.file("tls/key.pem")}};
}

bool ServerUnderTest::restartCamera(const std::vector<std::string>& extraArgs, const std::string& logName) {
    if (camera_.pid() > 0) {
        kill(-camera_.pid(), SIGKILL);
        kill(camera_.pid(), SIGKILL);
        // Reaps the killed camera and clears its pid, so that start() below begins from a finished
        // child.
        camera_.wait(5000);
    }
    // start() saved these arguments and the environment, so it has to have launched a camera
    // before. The extra arguments go into a copy and do not carry over to the next restart.
    std::vector<std::string> argv = cameraArgv_;
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    camera_.start(argv, env_, dir_.file(logName), true);
    return camera_.waitForOutput("camsim ready", options_.startTimeoutMs);
}

std::string ServerUnderTest::url(const std::string& stream, int portIndex) const {
    return "rtsp://127.0.0.1:" + std::to_string(ports_[size_t(portIndex)]) + "/" + stream;
}

std::string ServerUnderTest::tlsUrl(const std::string& stream) const {
    return "rtsps://127.0.0.1:" + std::to_string(tlsPort_) + "/" + stream;
}

bool ServerUnderTest::start() {
    std::map<std::string, std::string> env = seamEnv();
    // Applied last, so a test can replace any of the harness's own settings.
    for (const auto& kv : options_.env) env[kv.first] = kv.second;
    // The camera owns the queues; at a small depth they fit the per-user
    // queue memory of parallel tests.
    if (options_.audioQueueDepth != 8) {
        // Made first: creating the others leaves an existing queue as it is.
        sweepQueuesOfEndedTests();
        // The limit has to be raised first: an unprivileged mq_open refuses a depth above msg_max.
        ensureQueueLimits();
        struct mq_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.mq_maxmsg = options_.audioQueueDepth;
        attr.mq_msgsize = 512;
        mqd_t d = mq_open(queuePath(prefix_, "ipc_upgrade").c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0666, &attr);
        if (d != mqd_t(-1)) {
            mq_close(d);
        } else {
            // The machine's queue memory is shared by every test running.
            fprintf(stderr, "harness: no audio queue of %ld messages: %s\n", options_.audioQueueDepth, strerror(errno));
        }
    }
    createCameraQueues(prefix_, 8);
    if (options_.camera) {
        std::vector<std::string> argv;
        if (!options_.emulatedCameraDir.empty()) argv = emulatorPrefix();
        argv.push_back((options_.emulatedCameraDir.empty() ? binDir() : options_.emulatedCameraDir) +
                       (options_.layoutV1 ? "/camsim-v1" : "/camsim"));
        // The depth here repeats the one passed to createCameraQueues above.
        argv.insert(argv.end(), {"--queue-depth", "8", "--rtsp-port", std::to_string(ports_[0])});
        if (options_.media) {
            std::string media = sourceDir() + "/tools/camsim/media/";
            argv.insert(argv.end(), {"--main", media + "main_1280x720.h264", "--sub", media + "sub_640x360.h264",
                                     "--audio", media + "audio_8000_2ch.aac", "--unlink-queues-at-exit"});
        }
        argv.insert(argv.end(), options_.cameraArgs.begin(), options_.cameraArgs.end());
        cameraArgv_ = argv;
        env_ = env;
        camera_.start(argv, env, dir_.file("camsim.log"), true);
        if (!camera_.waitForOutput("camsim ready", options_.startTimeoutMs)) return false;
    } else {
        // With no camera the server still gets a status block to map. The object unmaps it at the
        // end of this branch, but the file stays.
        StatusBlockFile block(statusBlockPath());
        block.set32(1092, ports_[0]);
        block.set32(1148, 97);
    }
    std::vector<std::string> argv;
    if (!options_.emulatedServerDir.empty()) argv = emulatorPrefix();
    argv.push_back((options_.emulatedServerDir.empty() ? binDir() : options_.emulatedServerDir) +
                   (options_.layoutV1 ? "/rtspd-v1" : "/rtspd"));
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    server_.start(argv, env, dir_.file("rtspd.log"));
    // The RTSP ports (the TLS port, where TLS is built, opens in the same pass).
    for (size_t i = 0; i < 3; i++) {
        // The closing " ok" keeps port 2076 from matching a line about 20768. Each port gets the
        // full timeout, so three slow ones can take three times as long.
        if (!server_.waitForOutput("listen port " + std::to_string(ports_[i]) + " ok", options_.startTimeoutMs)) {
            return false;
        }
    }
    // A server with TLS on said its certificate's fingerprint before it
    // listened, and opens the TLS port in the same pass as the others.
    tls_ = server_.countInOutput("TLS certificate SHA-256 fingerprint: ") > 0;
    if (tls_ && !server_.waitForOutput("listen port " + std::to_string(tlsPort_) + " (TLS) ok", options_.startTimeoutMs)) {
        return false;
    }
    return true;
}

}  // namespace testsupport

namespace testsupport {

OutputCapture::OutputCapture(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/rtspd-capture-XXXXXX";
    int file = mkstemp(tmpl);
    path_ = tmpl;
    // Text still in the stdio buffers was printed before the capture and must go to the old
    // target; flushed after dup2, it would land in the file.
    fflush(stdout);
    fflush(stderr);
    saved_ = dup(fd_);
    dup2(file, fd_);
    ::close(file);
}

OutputCapture::~OutputCapture() {
    std::string captured = ::testing::Test::HasFailure() ? text() : std::string();
    // Flushed while the descriptor still points at the file, so that late captured text does not
    // spill into the restored output.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_, fd_);
    ::close(saved_);
    // A failing test shows what it captured, its own failure messages included.
    if (!captured.empty() && write(fd_, captured.data(), captured.size()) < 0) {
    }
    unlink(path_.c_str());
}

std::string OutputCapture::text() {
    fflush(stdout);
    fflush(stderr);
    // Opening the file by name gives a read position of its own, so text() can be called
    // repeatedly without moving where the captured output is written.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testsupport

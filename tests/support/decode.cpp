/*
 * Runs ffmpeg through the shell on a stream URL and condenses the result into an FfmpegDecoded.
 * decodeWithFfmpeg waits for the command to end before parseFramecrc reads the text file it wrote;
 * the exit code, elapsed time and remaining error lines are filled in afterwards.
 */
#include "decode.h"

#include <sstream>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "harness.h"

namespace testsupport {

FfmpegDecoded parseFramecrc(const std::string& path) {
    FfmpegDecoded d;
    std::ifstream in(path);
    std::string l;
    std::map<int, std::string> type;
    std::map<int, double> timeBase;
    long long firstPts = -1, lastPts = -1;
    while (std::getline(in, l)) {
        int stream = 0, num = 0, den = 0;
        // Stream headers come before the packets, so the time base and media type are known when
        // the first packet line is counted.
        if (sscanf(l.c_str(), "#tb %d: %d/%d", &stream, &num, &den) == 3 && den > 0) {
            timeBase[stream] = double(num) / den;
        } else if (l.rfind("#media_type ", 0) == 0) {
            type[atoi(l.c_str() + 12)] = l.substr(l.find(": ") + 2);
        } else if (l.rfind("#dimensions ", 0) == 0) {
            d.dimensions = l.substr(l.find(": ") + 2);
        } else if (!l.empty() && l[0] != '#') {
            long long dts = 0, pts = 0, duration = 0;
            // Only the first four columns are read; a line without them is skipped and counts as
            // nothing.
            if (sscanf(l.c_str(), "%d, %lld, %lld, %lld", &stream, &dts, &pts, &duration) != 4) continue;
            if (type[stream] == "video") {
                d.videoFrames++;
                if (firstPts < 0) firstPts = pts;
                lastPts = pts;
                // Ticks times the time base give seconds: pts 0 to 90000 at 1/90000 is 1.0. A
                // single picture gives 0.
                d.videoSpan = double(lastPts - firstPts) * timeBase[stream];
            }
            if (type[stream] == "audio") {
                d.audioFrames++;
                // A duration is in time-base units, which equals samples when the audio time base
                // is one over the sample rate.
                d.audioSamples += duration;
            }
        }
    }
    return d;
}

std::string ffmpegTransport(bool tcp) {
    return tcp ? "-rtsp_transport tcp" : "-rtsp_transport udp -buffer_size 4194304";
}

FfmpegDecoded decodeWithFfmpeg(const std::string& url, bool tcp, int seconds, const std::string& crcPath,
                               const FfmpegOptions& options) {
    std::string cmd = "ffmpeg -nostdin -v error " + ffmpegTransport(tcp) +
                      (options.input.empty() ? "" : " " + options.input) + " -i " + url + " -t " +
                      std::to_string(seconds) + (options.output.empty() ? "" : " " + options.output) +
                      " -f framecrc " + crcPath;
    const int64_t started = nowMs();
    // The 40 s on top leave room for connecting and shutting down: 5 s of stream may take 45000
    // ms.
    CommandResult r = runCommand(cmd, (seconds + 40) * 1000);
    FfmpegDecoded d = parseFramecrc(crcPath);
    d.wallMs = long(nowMs() - started);
    d.exitCode = r.exitCode;
    // ffmpeg picks its own UDP client ports and, when a test beside it holds
    // one, logs the failed bind and takes the next pair: not a stream error.
    const std::string retried = "bind failed: Address already in use\n";
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // getline drops the newline, so it is put back before the comparison; the match is thereby
        // tied to the end of the line.
        if ((line + "\n").find(retried) == std::string::npos) d.errors += line + "\n";
    }
    return d;
}

}  // namespace testsupport

/*
 * Turns recorded or synthetic media into timed frames on the ring. The load functions read a whole
 * file, cut it into units and hand ownership to a looping source; the synthetic sources make their
 * frames on demand. Each source states its step length as the fraction stepNum / stepDen, and
 * next() yields the units of one step. publishChannel holds the clock: it waits until a step is
 * due, calls next() and puts the units on the channel with one shared timestamp. Other threads
 * steer it only through atomics: stop, the key request, the stall and shift values and the
 * injection size.
 */
#include "tools/camsim/publisher.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <time.h>

#include "shm/media_ring.h"

namespace camsim {

int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t realtimeUs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

namespace {

bool readFile(const std::string& path, std::vector<uint8_t>* out, std::string* err) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *err = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
    // fread returns 0 both at end of file and on error, so ferror tells them apart, and it has to
    // run before fclose. On failure `out` may hold part of the file; both loaders then drop it.
    bool ok = !ferror(f);
    fclose(f);
    if (!ok) *err = "cannot read " + path;
    return ok;
}

}  // namespace

H264FileSource::H264FileSource(H264Stream stream, unsigned fps) : s_(std::move(stream)) {
    stepNum = 1;
    // publishChannel divides by stepDen, so a rate of 0 becomes 1 picture per second.
    stepDen = std::max(1u, fps);
    width = s_.width;
    height = s_.height;
}

void H264FileSource::next(bool forceKey, std::vector<MediaUnit>* out) {
    out->clear();
    if (forceKey && !s_.keyGroups.empty()) {
        // keyGroups must be ascending for the binary search. A group starting exactly at pos_
        // counts, so nothing is skipped then. With groups at 0, 40 and 80, position 41 moves to 80
        // and position 81 wraps to 0.
        auto it = std::lower_bound(s_.keyGroups.begin(), s_.keyGroups.end(), pos_);
        pos_ = it != s_.keyGroups.end() ? *it : s_.keyGroups.front();
    }
    // Needs at least one NAL unit; loadH264File ensures it by refusing a stream in which
    // splitAnnexB finds none.
    const uint32_t picture = s_.nals[pos_].picture;
    while (pos_ < s_.nals.size() && s_.nals[pos_].picture == picture) {
        const NalUnit& n = s_.nals[pos_++];
        out->push_back({s_.bytes.data() + n.offset, n.size, n.type});
    }
    // Wrapping here keeps pos_ a valid index for the next call.
    if (pos_ == s_.nals.size()) pos_ = 0;
}

AdtsFileSource::AdtsFileSource(std::vector<uint8_t> bytes, AdtsStream stream)
    : bytes_(std::move(bytes)), s_(std::move(stream)) {
    stepNum = 1024;
    // At 48000 Hz a step lasts 21.33 ms; steps 1, 2 and 3 are stamped 21, 42 and 64 ms after the
    // base, so the rounding does not add up.
    stepDen = s_.sampleRate;
}

void AdtsFileSource::next(bool, std::vector<MediaUnit>* out) {
    out->clear();
    const AdtsFrame& f = s_.frames[pos_];
    out->push_back({bytes_.data() + f.offset, f.size, 0});
    if (++pos_ == s_.frames.size()) pos_ = 0;
}

SyntheticVideoSource::SyntheticVideoSource(unsigned kbps, unsigned fps, uint16_t w, uint16_t h)
    : video(kbps, fps, w, h) {
    stepNum = 1;
    stepDen = std::max(1u, fps);
    width = w;
    height = h;
}

void SyntheticVideoSource::next(bool forceKey, std::vector<MediaUnit>* out) {
    video.nextPicture(forceKey, realtimeUs(), out);
}

SyntheticAudioSource::SyntheticAudioSource(unsigned kbps) : audio(kbps) {
    // 1024 / 8000 makes a step of 128 ms.
    stepNum = 1024;
    stepDen = 8000;
}

void SyntheticAudioSource::next(bool, std::vector<MediaUnit>* out) { audio.nextFrame(realtimeUs(), out); }

std::unique_ptr<Source> loadH264File(const std::string& path, unsigned fps, std::string* err) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, &bytes, err)) return nullptr;
    H264Stream stream;
    if (!splitAnnexB(bytes.data(), bytes.size(), &stream)) {
        *err = "no H.264 NAL units in " + path;
        return nullptr;
    }
    // The NAL offsets refer to stream.bytes, so the file buffer can go.
    return std::unique_ptr<Source>(new H264FileSource(std::move(stream), fps));
}

std::unique_ptr<Source> loadAdtsFile(const std::string& path, std::string* err) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, &bytes, err)) return nullptr;
    AdtsStream stream;
    if (!scanAdts(bytes.data(), bytes.size(), &stream)) {
        *err = "no ADTS frames in " + path;
        return nullptr;
    }
    // Frame offsets refer to the file buffer itself, so it moves into the source along with them.
    return std::unique_ptr<Source>(new AdtsFileSource(std::move(bytes), std::move(stream)));
}

void publishChannel(int ch, Source* src, const std::atomic<bool>& stop, std::atomic<bool>* keyRequest,
                    int64_t startNs, uint32_t baseMs, ChannelStats* stats, const PublishPattern& pattern) {
    std::vector<MediaUnit> units;
    if (ch != 4 && ch != 5) {
        // A newest-frame search never takes the channel's oldest descriptor;
        // an access unit delimiter in it keeps the first key frame findable,
        // so a viewer can start right away instead of a group later.
        static const uint8_t delimiter[6] = {0, 0, 0, 1, 0x09, 0xf0};
        FrameInfo info{};
        info.frameSize = sizeof delimiter;
        info.timeStamp = baseMs;
        info.frameType = 9;
        info.picWidth = src->width;
        info.picHeight = src->height;
        MediaDataPut(ch, delimiter, int(sizeof delimiter), &info);
    }
    for (uint64_t n = 0; !stop.load(); ++n) {
        int64_t now = monotonicNs();
        const int64_t stallUntil = pattern.stallUntilNs != nullptr ? pattern.stallUntilNs->load() : 0;
        if (now < stallUntil) {
            while (!stop.load() && (now = monotonicNs()) < stallUntil) {
                int64_t wait = std::min<int64_t>(stallUntil - now, 100000000);
                timespec ts = {time_t(wait / 1000000000), long(wait % 1000000000)};
                nanosleep(&ts, nullptr);
            }
            // Go on with the first step due now or later: the steps the stall
            // took are skipped, their time with them.
            const uint64_t stepNs = src->stepNum * 1000000000ull;
            // Both sides are scaled by stepDen to stay in integers, and the division rounds up. At
            // 25 fps, a stall ending 2.03 s after startNs gives 50.75, so n becomes 51, due at
            // 2.04 s. The max keeps n from going back.
            const uint64_t elapsed = uint64_t(now - startNs) * src->stepDen;
            n = std::max<uint64_t>(n, (elapsed + stepNs - 1) / stepNs);
        }
        // Exact rational schedule: no drift over long runs.
        int64_t due = startNs + int64_t(n * src->stepNum * 1000000000ull / src->stepDen);
        if (now - due > 1000000000) {
            // Only startNs moves; n, from which timestamps are computed, stays.
            startNs += now - due;  // stalled: move the schedule, keep the timestamps contiguous
            due = now;
        }
        while (!stop.load() && (now = monotonicNs()) < due) {
            // Sleeping at most 100 ms at a time lets a stop request be noticed soon.
            int64_t wait = std::min<int64_t>(due - now, 100000000);
            timespec ts = {time_t(wait / 1000000000), long(wait % 1000000000)};
            nanosleep(&ts, nullptr);
        }
        // The wait also ends on stop, before the step is due, so nothing may be published then.
        if (stop.load()) break;
        // The exchange takes the request and clears it in one step, so each is served once.
        if (uint32_t size = stats->injectSize.exchange(0)) {
            // Between two good frames, with the timestamp of the one before.
            std::vector<uint8_t> junk(size, 0xa5);
            static const uint8_t kSlice[5] = {0, 0, 0, 1, 0x41};
            const bool video = ch != 4 && ch != 5;
            // The min keeps the copy inside a frame shorter than five bytes.
            if (video) std::copy(kSlice, kSlice + std::min<size_t>(5, size), junk.begin());
            FrameInfo info{};
            info.frameSize = size;
            info.timeStamp = baseMs + uint32_t(n * src->stepNum * 1000 / src->stepDen);
            info.frameType = video ? 1 : 0;
            info.picWidth = src->width;
            info.picHeight = src->height;
            if (MediaDataPut(ch, junk.data(), int(size), &info) == 0) stats->injected++;
        }
        // Several requests arriving within one step merge into a single forced group.
        bool forceKey = keyRequest != nullptr && keyRequest->exchange(false);
        src->next(forceKey, &units);
        FrameInfo info{};
        const int32_t shift = pattern.clockShiftMs != nullptr ? pattern.clockShiftMs->load() : 0;
        // Unsigned arithmetic wraps, so a negative shift subtracts: -500 is added as 4294966796,
        // which gives 500 less.
        info.timeStamp = baseMs + uint32_t(n * src->stepNum * 1000 / src->stepDen) + uint32_t(shift);
        info.picWidth = src->width;
        info.picHeight = src->height;
        // At 25 fps, 80 % of the interval is 32 ms; four units get gaps of 8 ms and go out at
        // about 0, 8, 16 and 24 ms.
        const int64_t unitGapNs =
            pattern.spreadUnits && units.size() > 1
                ? int64_t(src->stepNum * 800000000ull / src->stepDen) / int64_t(units.size())
                : 0;
        for (size_t k = 0; k < units.size(); ++k) {
            const MediaUnit& u = units[k];
            if (k > 0 && unitGapNs > 0) {
                timespec ts = {time_t(unitGapNs / 1000000000), long(unitGapNs % 1000000000)};
                nanosleep(&ts, nullptr);
            }
            info.frameSize = uint32_t(u.size);
            info.frameType = u.frameType;
            // A refused unit is counted and not retried; the rest of the picture still goes out.
            if (MediaDataPut(ch, u.data, int(u.size), &info) == 0)
                stats->frames++;
            else
                stats->putFailures++;
        }
    }
}

}  // namespace camsim

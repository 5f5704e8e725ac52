/*
 * Writes named fields into a memory-mapped status file. create() opens, sizes and maps the file,
 * set() stores through that mapping, and publish() moves a temporary file over the final name. The
 * mapping belongs to the file and not to its name, so set() reaches the same bytes before and
 * after publish(). An empty tmp_ is what tells publish() that the block is written in place.
 */
#include "tools/camsim/status_writer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "shm/status_block.h"

namespace camsim {

bool StatusBlockWriter::create(const std::string& path, std::string* err, bool inPlace) {
    path_ = path;
    tmp_ = inPlace ? std::string() : path + ".camsim-tmp";
    const std::string& tmp = inPlace ? path_ : tmp_;
    // O_TRUNC empties a leftover temporary file, so the ftruncate() below grows it from nothing
    // and its bytes read as zero. In place the flag is left out to keep the existing bytes.
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | (inPlace ? 0 : O_TRUNC) | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    if (ftruncate(fd, off_t(kStatusBlockMapLen)) != 0) {
        *err = "cannot size " + tmp + ": " + strerror(errno);
        close(fd);
        if (!inPlace) unlink(tmp.c_str());
        return false;
    }
    void* p = mmap(nullptr, kStatusBlockMapLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps its own reference to the file, so the descriptor is not needed any more.
    close(fd);
    if (p == MAP_FAILED) {
        *err = "cannot map " + tmp + ": " + strerror(errno);
        if (!inPlace) unlink(tmp.c_str());
        return false;
    }
    block_ = static_cast<uint8_t*>(p);
    return true;
}

bool StatusBlockWriter::publish(std::string* err) {
    if (tmp_.empty()) return true;  // written in place
    if (rename(tmp_.c_str(), path_.c_str()) != 0) {
        *err = "cannot rename " + tmp_ + " to " + path_ + ": " + strerror(errno);
        return false;
    }
    return true;
}

namespace {

struct IntField {
    const char* name;
    size_t offset;
};
const IntField kIntFields[] = {
    {"haltFlag", kOffHaltFlag},       {"devState", kOffDevState},       {"rtspPort", kOffRtspPort},
    {"authEnable", kOffAuthEnable},   {"audAlgorithm", kOffAudAlgorithm}, {"mainBitrate", kOffMainBitrate},
    {"subBitrate", kOffSubBitrate},
};

bool setText(uint8_t* block, size_t offset, size_t field, const std::string& value, std::string* err) {
    // The text must be shorter than the field so that a NUL always follows it: a 12-byte field
    // takes at most 11 bytes.
    if (value.size() >= field || value.find('\0') != std::string::npos) {
        *err = "text longer than " + std::to_string(field - 1) + " bytes";
        return false;
    }
    // Not atomic as a whole: the server reads text fields without protection
    // against a concurrent change, as it does with the camera's own writes.
    memset(block + offset, 0, field);
    memcpy(block + offset, value.data(), value.size());
    return true;
}

}  // namespace

bool StatusBlockWriter::set(const std::string& field, const std::string& value, std::string* err) {
    if (block_ == nullptr) {
        *err = "no status block";
        return false;
    }
    for (const IntField& f : kIntFields) {
        if (field != f.name) continue;
        // strtol() sets errno on overflow but does not clear it on success.
        errno = 0;
        char* end = nullptr;
        // Base 0 also accepts prefixes: "0x10" gives 16 and "010" gives 8.
        long v = strtol(value.c_str(), &end, 0);
        // An empty text leaves end on the terminating NUL, so it needs its own test; "12x" stops
        // at the x.
        if (value.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
            *err = "bad integer '" + value + "'";
            return false;
        }
        // Relaxed order keeps the single value whole but promises nothing about the order in which
        // a reader sees different fields.
        __atomic_store_n(reinterpret_cast<int32_t*>(block_ + f.offset), int32_t(v), __ATOMIC_RELAXED);
        return true;
    }
    if (field == "userName") return setText(block_, kOffUserName, kUserField, value, err);
    if (field == "userPassword") return setText(block_, kOffUserPassword, kPasswordField, value, err);
    if (field == "devIpAddr") {
        in_addr a;
        if (inet_pton(AF_INET, value.c_str(), &a) != 1) {
            *err = "bad IPv4 address '" + value + "'";
            return false;
        }
        uint32_t v = a.s_addr;  // network order, as the server reads it
        __atomic_store_n(reinterpret_cast<uint32_t*>(block_ + kOffDevIpAddr), v, __ATOMIC_RELAXED);
        return true;
    }
    *err = "unknown field '" + field + "'";
    return false;
}

}  // namespace camsim

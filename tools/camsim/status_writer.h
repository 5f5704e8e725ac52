// The camera's side of the device status block: creates the file at the
// build's mapping length and writes the fields the server reads.
#pragma once

#include <cstdint>
#include <string>

namespace camsim {

// Capacity of the text fields as camsim writes them (bytes, NUL included).
constexpr size_t kUserField = 12;
constexpr size_t kPasswordField = 64;

class StatusBlockWriter {
public:
    // Builds a block of kStatusBlockMapLen zero bytes under a temporary name
    // beside `path` and maps it; publish() renames it into place once the
    // fields are written, so the server never maps a half-written block.
    // With `inPlace`, an existing file at `path` is kept (same file, its
    // bytes as they are) and written where it lies, as a restarted camera
    // application may do; publish() then has nothing to do.
    // False with `err` on failure.
    bool create(const std::string& path, std::string* err, bool inPlace = false);
    bool publish(std::string* err);
    // Sets a field by its name in the status block: haltFlag, devState,
    // rtspPort, authEnable, audAlgorithm, mainBitrate, subBitrate
    // (integers), userName, userPassword (text), devIpAddr (dotted IPv4).
    // False with `err` for an unknown field or a bad value. 32-bit fields
    // are written with atomic stores.
    bool set(const std::string& field, const std::string& value, std::string* err);

private:
    uint8_t* block_ = nullptr;
    std::string path_;
    std::string tmp_;
};

}  // namespace camsim

#include "session/connection_writer.h"

#include <cerrno>

#include "conn/connection.h"
#include "session/session.h"

namespace {

constexpr uint32_t kErrMuchLimit = 99;  // failed sends in a row before sendErrMuchFlag

void countSuccess(SessionRecord& s) {
    if (s.sendErrNum != 0 || s.sendErrMuchFlag != 0) {
        s.sendErrNum = 0;
        s.sendErrMuchFlag = 0;
        s.sendErrMuchTimes = 0;
    }
}

}  // namespace

void countFailedSend(int index) {
    SessionRecord& s = guser[index];
    uint32_t failed = s.sendErrNum + 1;
    s.sendErrNum = failed;
    if (failed > kErrMuchLimit) s.sendErrMuchFlag = 1;
    s.keyFrameSeen = 0;
}

int writeInterleavedFrame(int index, const unsigned char* frame, int len, bool keep) {
    if (len <= 0 || len > kMaxInterleavedFrame) {
        countFailedSend(index);
        return 0;
    }
    struct iovec one;
    one.iov_base = const_cast<unsigned char*>(frame);
    one.iov_len = size_t(len);
    return writeInterleavedFrames(index, &one, 1, size_t(len), keep);
}

int writeInterleavedFrames(int index, const struct iovec* iov, int iovcnt, size_t bytes, bool keep) {
    SessionRecord& s = guser[index];
    if (s.conn == nullptr) {
        countFailedSend(index);
        return 0;
    }
    switch (connectionWriteFrames(*s.conn, iov, iovcnt, bytes, keep)) {
    case FrameWrite::kWritten:
        countSuccess(s);
        return 1;
    case FrameWrite::kPartlyLost:
        // Out of room: the frames after the cut one are lost whole and the
        // client waits for a key frame.
        countFailedSend(index);
        return 1;
    case FrameWrite::kDropped:
        break;
    }
    countFailedSend(index);
    return 0;
}

int writeResponseWhole(int index, const char* data, int len) {
    Connection* c = guser[index].conn;
    if (c == nullptr || len < 0) {
        errno = EBADF;
        return -1;
    }
    return connectionWriteResponse(*c, data, size_t(len));
}

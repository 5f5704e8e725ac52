// The digest uri check: which Authorization uri may open which request URL.
#include <gtest/gtest.h>

#include <string>

#include "rtsp/digest_uri.h"

namespace {

TEST(DigestUri, NamesTheSameStreamAsTheRequest) {
    struct Case {
        const char* uri;
        const char* url;
        bool matches;
    } cases[] = {
        {"rtsp://127.0.0.1:8554/ch0.h264", "rtsp://127.0.0.1:8554/ch0.h264", true},
        {"rtsp://127.0.0.1:8554/ch0.h264/", "rtsp://127.0.0.1:8554/ch0.h264", true},
        {"rtsp://127.0.0.1:8554/ch0.h264", "rtsp://127.0.0.1:8554/ch0.h264/", true},
        // Base URL for a track URL and the other way round.
        {"rtsp://127.0.0.1:8554/ch0.h264/", "rtsp://127.0.0.1:8554/ch0.h264/trackID=1", true},
        {"rtsp://127.0.0.1:8554/ch0.h264/", "rtsp://127.0.0.1:8554/ch0.h264/trackID=3/", true},
        {"rtsp://127.0.0.1:8554/ch0.h264/trackID=2", "rtsp://127.0.0.1:8554/ch0.h264", true},
        // Another host name for the camera, a path-only uri, scheme case.
        {"rtsp://camera.local/ch0.h264", "rtsp://10.0.0.5:554/ch0.h264", true},
        {"/ch0.h264", "rtsp://10.0.0.5/ch0.h264", true},
        {"RTSP://h/ch3.aud", "rtsp://h/ch3.aud", true},
        {"*", "*", true},
        // Another stream, another path, a track of another stream.
        {"rtsp://127.0.0.1:8554/ch1.h264", "rtsp://127.0.0.1:8554/ch0.h264", false},
        {"rtsp://127.0.0.1:8554/ch1.h264/trackID=1", "rtsp://127.0.0.1:8554/ch0.h264/trackID=1", false},
        {"rtsp://127.0.0.1:8554/a/ch0.h264", "rtsp://127.0.0.1:8554/ch0.h264", false},
        {"rtsp://127.0.0.1:8554/ch0.h264x", "rtsp://127.0.0.1:8554/ch0.h264", false},
        {"rtsp://127.0.0.1:8554/", "rtsp://127.0.0.1:8554/ch0.h264", false},
        {"rtsp://127.0.0.1:8554/ch0.h264/trackID=x", "rtsp://127.0.0.1:8554/ch0.h264", false},
        {"", "rtsp://h/ch0.h264", false},
        {"*", "rtsp://h/ch0.h264", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " for " + c.url);
        EXPECT_EQ(digestUriMatches(c.uri, c.url), c.matches);
    }
}

}  // namespace

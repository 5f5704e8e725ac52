// Cost of publishing and following frames in the media ring, beside a plain
// memcpy of the same bytes. Runs on a temporary ring file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "shm/media_ring.h"
#include "shm/media_ring_layout.h"

namespace {

uint8_t* gRing = nullptr;

void emptyChannel(int ch) { memset(gRing + size_t(ch) * kRingTableSize, 0, kRingTableSize); }

void BM_MediaDataPut(benchmark::State& state) {
    const int size = int(state.range(0));
    std::vector<uint8_t> frame(static_cast<size_t>(size), 0x5a);
    FrameInfo info{};
    info.frameType = 1;
    emptyChannel(0);
    for (auto _ : state) {
        ++info.timeStamp;
        if (MediaDataPut(0, frame.data(), size, &info) != 0) state.SkipWithError("put failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// Follows the newest frames of a channel again and again: each iteration is
// one MediaDataGetNextFrame that copies a frame out.
void BM_MediaDataGetNextFrame(benchmark::State& state) {
    const int size = int(state.range(0));
    std::vector<uint8_t> frame(static_cast<size_t>(size), 0xa5);
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    FrameInfo info{};
    info.frameType = 1;
    emptyChannel(0);
    // Frames within a quarter of the 2 MiB region stay in the reader's reach.
    const int frames = std::max(2, std::min(400, (0x200000 / 4) / (size + 68)));
    for (int i = 0; i < frames + 1; ++i) MediaDataPut(0, frame.data(), size, &info);
    int k = 0;
    for (auto _ : state) {
        int pos = k;  // the frame before the one to read
        if (MediaDataGetNextFrame(0, buf.data(), size, &pos, &info) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buf.data());
        k = (k + 1) % frames;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// The copy alone: the same bytes, from the ring's region into a buffer.
void BM_Memcpy(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    std::vector<uint8_t> buf(size);
    const uint8_t* src = gRing + kRingDataAreaOffset + 64;
    for (auto _ : state) {
        memcpy(buf.data(), src, size);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

}  // namespace

BENCHMARK(BM_MediaDataPut)->Arg(1024)->Arg(16 * 1024)->Arg(100 * 1024);
BENCHMARK(BM_MediaDataGetNextFrame)->Arg(1024)->Arg(16 * 1024)->Arg(100 * 1024);
BENCHMARK(BM_Memcpy)->Arg(1024)->Arg(16 * 1024)->Arg(100 * 1024);

int main(int argc, char** argv) {
    char dir[] = "/tmp/ringbench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    std::string path = std::string(dir) + "/view";
    gRing = static_cast<uint8_t*>(MediaDataCreatShareMem(path.c_str(), kRingFileSize, 1));
    if (gRing == nullptr) return 1;
    MediaDataAttachForTest(gRing);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    MediaDataAttachForTest(nullptr);
    munmap(gRing, kRingFileSize);
    unlink(path.c_str());
    rmdir(dir);
    return 0;
}

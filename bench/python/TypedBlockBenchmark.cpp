// One stereo block through ZamCompX2 in a helper, through the typed session
// (PluginBridgeSession::process), one request at a time: the figure the
// Python package's own block is set beside (bench_python_block.py prints
// both). Prints the median of the repetitions, in µs per block.
//
//   bench_typed_block <bundle> <cid> [frames] [blocks per repetition] [repetitions]
#include "TarvelPluginBridge/PluginBridgeSession.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) return std::fprintf(stderr, "usage: bench_typed_block <bundle> <cid> [frames] [blocks] [repetitions]\n"), 64;
    const int frames = argc > 3 ? std::atoi(argv[3]) : 512;
    const int blocks = argc > 4 ? std::atoi(argv[4]) : 5000;
    const int repetitions = argc > 5 ? std::atoi(argv[5]) : 5;
    if (frames < 1 || blocks < 1 || repetitions < 1) return std::fprintf(stderr, "counts must be at least 1\n"), 64;
    PluginBridgeOpenOptions open;
    open.path = argv[1];
    open.cid = argv[2];
    open.sampleRate = 48000;
    open.maxBlock = frames;
    open.channels = 2;
    auto session = PluginBridgeSession::open(TV3_HELPER_PATH, open);
    if (!session) return std::fprintf(stderr, "open: %s\n", session.error().message.c_str()), 1;
    if (auto found = session->parameterTitled("Threshold")) session->setParameter(found->id, 0.5);

    std::vector<std::vector<float>> in(2, std::vector<float>(frames)), out = in;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i) in[c][i] = 0.4f * std::sin(0.01f * (c + 1) * i);
    const float* inPtr[2] = {in[0].data(), in[1].data()};
    float* outPtr[2] = {out[0].data(), out[1].data()};

    for (int i = 0; i < 500; ++i)
        if (auto error = session->process(inPtr, outPtr, frames)) return std::fprintf(stderr, "%s\n", error->message.c_str()), 1;
    std::vector<double> perBlock;
    for (int r = 0; r < repetitions; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks; ++i)
            if (auto error = session->process(inPtr, outPtr, frames)) return std::fprintf(stderr, "%s\n", error->message.c_str()), 1;
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - t0;
        perBlock.push_back(took.count() / blocks);
    }
    std::sort(perBlock.begin(), perBlock.end());
    std::printf("%.2f\n", perBlock[perBlock.size() / 2]);
    return 0;
}

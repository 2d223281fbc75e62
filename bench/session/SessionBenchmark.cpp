// One block of stereo audio through a real plug-in (ZamCompX2), four ways:
// in this process through tv3m_plugin_process; through the helper, over its
// pipes, via the client, one request at a time; the same with N blocks kept
// in flight (the time per block when the parent sends the next blocks before
// the replies are home); and the floor under the second, a bare ping-pong of
// the same bytes between this process and a child that echoes them. After the
// usual table a summary gives, per block size, the helper's overhead (helper
// minus in-process) beside that floor.
//
// Then whole renders as a person runs them: one minute of 48 kHz stereo
// through ZamComp (mono only, so two instances) and through ZamCompX2 (one
// stereo instance), in 64-, 512- and 4096-frame blocks, in this process and
// with `tarvel render`, one block at a time and with tarvel's own number of
// blocks in flight, beside the floor of that many round trips.
#include "TarvelPluginBridge/PluginBridgeAudio.h"
#include "TarvelPluginBridge/PluginBridgeClient.h"
#include "tv3m.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kBundle = "/usr/lib/vst3/ZamCompX2.vst3";
constexpr std::int64_t kChannels = 2;

std::string firstClassID() {
    char error[512] = {};
    tv3m_module* module = tv3m_module_open(kBundle, error, sizeof error);
    if (!module) return {};
    tv3m_class_info info{};
    std::string cid;
    if (tv3m_module_class_info(module, 0, &info) == 0) cid = info.cid;
    tv3m_module_close(module);
    return cid;
}

std::vector<std::vector<float>> signal(std::int64_t frames) {
    std::vector<std::vector<float>> audio(kChannels, std::vector<float>(static_cast<std::size_t>(frames)));
    for (std::int64_t c = 0; c < kChannels; ++c)
        for (std::int64_t i = 0; i < frames; ++i)
            audio[c][i] = 0.5f * static_cast<float>(std::sin(0.01 * static_cast<double>(i) * (c + 1)));
    return audio;
}

void InProcess(benchmark::State& state) {
    const auto frames = static_cast<std::int32_t>(state.range(0));
    char error[512] = {};
    tv3m_plugin* plugin =
        tv3m_plugin_create(kBundle, firstClassID().c_str(), 48000, frames, kChannels, error, sizeof error);
    if (!plugin) {
        state.SkipWithError(error);
        return;
    }
    auto input = signal(frames);
    std::vector<std::vector<float>> output(kChannels, std::vector<float>(static_cast<std::size_t>(frames)));
    float* in[kChannels] = {input[0].data(), input[1].data()};
    float* out[kChannels] = {output[0].data(), output[1].data()};
    for (auto _ : state) {
        if (tv3m_plugin_process(plugin, in, out, kChannels, frames) != 0) {
            state.SkipWithError("process failed");
            break;
        }
        benchmark::DoNotOptimize(output[0].data());
    }
    tv3m_plugin_destroy(plugin);
}

// A helper with the bench's plug-in open for blocks of `frames`, or nothing
// (and the benchmark skipped with the reason).
std::unique_ptr<PluginBridgeClient> startAndOpen(benchmark::State& state, const PluginBridgeClient::Options& options,
                                                 std::int64_t frames) {
    auto started = PluginBridgeClient::start(TV3_HELPER_PATH, options);
    if (!started) {
        state.SkipWithError(started.error().c_str());
        return nullptr;
    }
    PluginBridgeMessage open = PluginBridgeMessage::init(PluginBridgeMessage::Op::open);
    open.path = kBundle;
    open.cid = firstClassID();
    open.channels = kChannels;
    open.maxBlock = frames;
    open.wantsEditor = false;
    auto opened = (*started)->request(open, {}, 30);
    if (!opened || opened->message.error) {
        state.SkipWithError("open failed");
        return nullptr;
    }
    return std::move(*started);
}

// The second argument, when 1, has the client look for each reply for 50 µs
// before it sleeps (Options::spinSeconds), which only a quiet machine repays.
void ThroughHelper(benchmark::State& state) {
    const std::int64_t frames = state.range(0);
    PluginBridgeClient::Options options;
    options.spinSeconds = state.range(1) != 0 ? 50e-6 : 0;
    std::unique_ptr<PluginBridgeClient> started = startAndOpen(state, options, frames);
    if (!started) return;
    PluginBridgeClient& client = *started;
    const std::vector<std::uint8_t> payload = PluginBridgeAudio::pack(signal(frames), frames);
    PluginBridgeMessage process = PluginBridgeMessage::init(PluginBridgeMessage::Op::process);
    process.frames = frames;
    PluginBridgeChannel::Frame reply;
    for (auto _ : state) {
        if (client.requestInto(process, payload, reply, 10) || reply.message.error) {
            state.SkipWithError("process failed");
            break;
        }
    }
    client.quit(5);
}

// Blocks kept in flight: once N requests are outstanding, each iteration
// receives the oldest reply and sends one more block, so the time per
// iteration is the time per block of a parent that streams.
void InFlight(benchmark::State& state) {
    const std::int64_t frames = state.range(0);
    const auto depth = static_cast<std::size_t>(state.range(1));
    PluginBridgeClient::Options options;
    options.maxInFlight = depth;
    std::unique_ptr<PluginBridgeClient> started = startAndOpen(state, options, frames);
    if (!started) return;
    PluginBridgeClient& client = *started;
    const std::vector<std::uint8_t> payload = PluginBridgeAudio::pack(signal(frames), frames);
    PluginBridgeMessage process = PluginBridgeMessage::init(PluginBridgeMessage::Op::process);
    process.frames = frames;
    PluginBridgeChannel::Frame reply;
    bool failed = false;
    while (!failed && client.canSend()) failed = client.send(process, payload, 10).has_value();
    for (auto _ : state) {
        if (failed || client.receiveInto(reply) || reply.message.error || client.send(process, payload, 10)) {
            state.SkipWithError("process failed");
            failed = true;
            break;
        }
    }
    while (!failed && client.repliesOwed() > 0)
        if (client.receiveInto(reply)) break;
    client.quit(5);
}

// Before a read that would sleep, looks for bytes for 50 µs, yielding
// between looks, as the client does when asked to.
void spinUntilReadable(int fd) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 0 && std::chrono::steady_clock::now() < end) ::sched_yield();
}

// The same byte counts as one process round trip through the channel: a
// request of header, JSON and block, a reply of header, JSON and block.
// The second argument picks the floor:
//   0  a bare ping-pong: the child answers at once;
//   1  both ends look for their bytes before they sleep;
//   2  the child runs the block through ZamCompX2 in its own process before
//      it answers: the helper with nothing of ours in its way, no framing,
//      no JSON, no copies. On machines where a thread that waited longer
//      costs more to wake, this is the floor a helper can reach.
void RawPingPong(benchmark::State& state) {
    const std::int64_t frames = state.range(0);
    const int mode = static_cast<int>(state.range(1));
    const bool spin = mode == 1;
    const std::string cid = firstClassID();
    PluginBridgeMessage process = PluginBridgeMessage::init(PluginBridgeMessage::Op::process);
    process.frames = frames;
    const std::size_t block = *PluginBridgeAudio::blockBytes(kChannels, frames);
    const std::size_t requestBytes = 8 + process.toJSON()->size() + block;
    const std::size_t replyBytes = 8 + PluginBridgeMessage::reply().toJSON()->size() + block;

    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        std::vector<char> in(requestBytes), out(replyBytes);
        tv3m_plugin* plugin = nullptr;
        auto audio = signal(frames);
        auto result = audio;
        float* inPtr[kChannels] = {audio[0].data(), audio[1].data()};
        float* outPtr[kChannels] = {result[0].data(), result[1].data()};
        if (mode == 2) {
            char error[512] = {};
            plugin = tv3m_plugin_create(kBundle, cid.c_str(), 48000, static_cast<std::int32_t>(frames), kChannels,
                                        error, sizeof error);
            if (!plugin) ::_exit(1);
        }
        for (;;) {
            std::size_t got = 0;
            while (got < requestBytes) {
                if (spin) spinUntilReadable(toChild[0]);
                const ssize_t n = ::read(toChild[0], in.data() + got, requestBytes - got);
                if (n <= 0) ::_exit(0);
                got += static_cast<std::size_t>(n);
            }
            if (plugin) tv3m_plugin_process(plugin, inPtr, outPtr, kChannels, static_cast<std::int32_t>(frames));
            if (::write(fromChild[1], out.data(), replyBytes) != static_cast<ssize_t>(replyBytes)) ::_exit(0);
        }
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::vector<char> request(requestBytes), reply(replyBytes);
    for (auto _ : state) {
        if (::write(toChild[1], request.data(), requestBytes) != static_cast<ssize_t>(requestBytes)) std::abort();
        std::size_t got = 0;
        while (got < replyBytes) {
            if (spin) spinUntilReadable(fromChild[0]);
            const ssize_t n = ::read(fromChild[0], reply.data() + got, replyBytes - got);
            if (n <= 0) std::abort();
            got += static_cast<std::size_t>(n);
        }
    }
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::waitpid(child, nullptr, 0);
}

// The renders, one per plug-in: ZamComp takes only mono, so a stereo file
// runs through two instances, ZamCompX2 through one stereo instance.
struct RenderPlugin {
    const char* bundle;
    std::int64_t instances;
    std::int64_t channelsEach;
};
constexpr RenderPlugin kRenderPlugins[] = {
    {"/usr/lib/vst3/ZamComp.vst3", 2, 1},
    {"/usr/lib/vst3/ZamCompX2.vst3", 1, 2},
};
constexpr const char* kRenderNames[] = {"ZamComp", "ZamCompX2"};
constexpr std::int64_t kRenderFrames = 60 * 48000;
// Both plug-ins' parameter 7, the threshold, at the middle of its range,
// so that the compressor works on the test signal as it would in use.
constexpr std::uint32_t kRenderParam = 7;
constexpr double kRenderParamValue = 0.5;

std::int64_t renderBlocks(std::int64_t block) { return (kRenderFrames + block - 1) / block; }

// The one-minute file both renders read: tarvel's own test signal, made once.
struct MinuteFile {
    std::string dir;
    std::string path;
    std::vector<float> samples; // interleaved stereo
    std::int64_t frames = 0;
};

const MinuteFile* minuteFile() {
    static const MinuteFile* made = [] () -> const MinuteFile* {
        char folder[] = "/tmp/tarvel-bench-XXXXXX";
        if (!::mkdtemp(folder)) return nullptr;
        auto* file = new MinuteFile;
        file->dir = folder;
        file->path = file->dir + "/minute.wav";
        const std::string tone = std::string(TV3_TARVEL_PATH) + " tone " + file->path + " --seconds 60";
        if (std::system(tone.c_str()) != 0) return nullptr;
        SF_INFO info{};
        SNDFILE* in = sf_open(file->path.c_str(), SFM_READ, &info);
        if (!in || info.channels != kChannels) return nullptr;
        file->frames = info.frames;
        file->samples.resize(static_cast<std::size_t>(info.frames * info.channels));
        sf_readf_float(in, file->samples.data(), info.frames);
        sf_close(in);
        std::atexit([] { std::filesystem::remove_all(minuteFile()->dir); });
        return file;
    }();
    return made;
}

// The blocks a render of that file runs, in this process, with the same
// parameter set, without reading or writing the files: each block is copied
// in from the file's interleaved samples and out again, as a render must.
void InProcessRender(benchmark::State& state) {
    const RenderPlugin& plugin = kRenderPlugins[state.range(0)];
    const auto block = static_cast<std::int32_t>(state.range(1));
    const MinuteFile* file = minuteFile();
    if (!file) {
        state.SkipWithError("no test file");
        return;
    }
    char error[512] = {};
    tv3m_module* module = tv3m_module_open(plugin.bundle, error, sizeof error);
    tv3m_class_info info{};
    if (!module || tv3m_module_class_info(module, 0, &info) != 0) {
        state.SkipWithError("the plug-in cannot be read");
        return;
    }
    tv3m_module_close(module);
    std::vector<tv3m_plugin*> plugins;
    for (std::int64_t i = 0; i < plugin.instances; ++i) {
        plugins.push_back(tv3m_plugin_create(plugin.bundle, info.cid, 48000, block,
                                             static_cast<std::int32_t>(plugin.channelsEach), error, sizeof error));
        if (plugins.back()) tv3m_param_set(plugins.back(), kRenderParam, kRenderParamValue);
    }
    std::vector<float> result(file->samples.size());
    std::vector<std::vector<float>> in(kChannels, std::vector<float>(static_cast<std::size_t>(block)));
    std::vector<std::vector<float>> out = in;
    for (auto _ : state) {
        for (std::int64_t at = 0; at < file->frames; at += block) {
            const auto frames = static_cast<std::int32_t>(std::min<std::int64_t>(block, file->frames - at));
            const float* from = file->samples.data() + at * kChannels;
            for (std::int64_t i = 0; i < frames; ++i)
                for (std::int64_t c = 0; c < kChannels; ++c) in[c][i] = from[i * kChannels + c];
            for (std::int64_t p = 0; p < plugin.instances; ++p) {
                float* inPtr[2] = {in[p * plugin.channelsEach].data(), in[kChannels - 1].data()};
                float* outPtr[2] = {out[p * plugin.channelsEach].data(), out[kChannels - 1].data()};
                if (!plugins[p] || tv3m_plugin_process(plugins[p], inPtr, outPtr,
                                                       static_cast<std::int32_t>(plugin.channelsEach), frames) != 0) {
                    state.SkipWithError("process failed");
                    break;
                }
            }
            float* to = result.data() + at * kChannels;
            for (std::int64_t i = 0; i < frames; ++i)
                for (std::int64_t c = 0; c < kChannels; ++c) to[i * kChannels + c] = out[c][i];
        }
        benchmark::DoNotOptimize(result.data());
    }
    for (tv3m_plugin* p : plugins) tv3m_plugin_destroy(p);
}

// `tarvel render` of the same file, start to end: the scan of the bundle,
// the helpers, the blocks, reading and writing the files. The third argument
// is the number of blocks in flight to each helper, 0 for tarvel's own choice.
void TarvelRender(benchmark::State& state) {
    const RenderPlugin& plugin = kRenderPlugins[state.range(0)];
    const std::int64_t block = state.range(1), depth = state.range(2);
    const MinuteFile* file = minuteFile();
    if (!file) {
        state.SkipWithError("no test file");
        return;
    }
    std::string render = std::string(TV3_TARVEL_PATH) + " render " + plugin.bundle + " " + file->path + " " +
                         file->dir + "/out.wav --param " + std::to_string(kRenderParam) + "=" +
                         std::to_string(kRenderParamValue) + " --block " + std::to_string(block) + " 2>/dev/null";
    if (depth > 0) render = "TARVEL_BLOCKS_IN_FLIGHT=" + std::to_string(depth) + " " + render;
    for (auto _ : state) {
        if (std::system(render.c_str()) != 0) {
            state.SkipWithError("tarvel render failed");
            break;
        }
    }
}

BENCHMARK(InProcess)->Arg(64)->Arg(512)->Arg(4096)->UseRealTime();
BENCHMARK(ThroughHelper)->ArgsProduct({{64, 512, 4096}, {0, 1}})->UseRealTime();
BENCHMARK(InFlight)->ArgsProduct({{64, 512, 4096}, {2, 4, 8, 16}})->UseRealTime();
BENCHMARK(RawPingPong)->ArgsProduct({{32, 256, 2048}, {0}})->UseRealTime();
BENCHMARK(RawPingPong)->ArgsProduct({{64, 512, 4096}, {0, 1, 2}})->UseRealTime();
BENCHMARK(InProcessRender)->ArgsProduct({{0, 1}, {64, 512, 4096}})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(TarvelRender)
    ->ArgsProduct({{0, 1}, {64, 512, 4096}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Keeps the real time per iteration of every run (the medians, when
// repetitions are asked for) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.function_name;
            const std::string arg = run.run_name.args;
            const double us = run.GetAdjustedRealTime() *
                              (run.time_unit == benchmark::kNanosecond ? 1e-3 : run.time_unit == benchmark::kMicrosecond ? 1.0 : 1e3);
            if (aggregate || !medians_[name + "/" + arg].second) medians_[name + "/" + arg] = {us, aggregate};
        }
    }
    void printSummary() const {
        auto at = [&](const std::string& key) {
            auto found = medians_.find(key);
            return found == medians_.end() ? NAN : found->second.first;
        };
        std::printf("\nper block of stereo through ZamCompX2, microseconds (medians when repeated)\n");
        std::printf("%6s %10s %10s %10s %10s %10s %10s %10s %10s %4s %10s\n", "frames", "in-process", "helper",
                    "overhead", "raw floor", "overhead /", "pipe and", "helper /", "helper,", "N", "in flight");
        std::printf("%6s %10s %10s %10s %10s %10s %10s %10s %10s %4s %10s\n", "", "", "", "", "", "floor",
                    "plug-in", "that", "looking", "best", "per block");
        for (const char* frames : {"64", "512", "4096"}) {
            const std::string f = frames;
            const double in = at("InProcess/" + f), helper = at("ThroughHelper/" + f + "/0");
            const double looking = at("ThroughHelper/" + f + "/1");
            const double floor = at("RawPingPong/" + f + "/0"), withPlugin = at("RawPingPong/" + f + "/2");
            double best = NAN;
            int bestN = 0;
            for (int n : {2, 4, 8, 16}) {
                const double t = at("InFlight/" + f + "/" + std::to_string(n));
                if (!std::isnan(t) && (std::isnan(best) || t < best)) best = t, bestN = n;
            }
            std::printf("%6s %10.1f %10.1f %10.1f %10.1f %10.2f %10.1f %10.2f %10.1f %4d %10.1f\n", frames, in,
                        helper, helper - in, floor, (helper - in) / floor, withPlugin, helper / withPlugin, looking,
                        bestN, best);
        }
        std::printf("\none minute of 48 kHz stereo, start to end, seconds\n");
        std::printf("%10s %6s %11s %11s %11s %11s %11s %11s\n", "plug-in", "frames", "in-process", "tarvel, 1",
                    "tarvel, N", "raw floor", "tarvel N /", "diff N /");
        std::printf("%10s %6s %11s %11s %11s %11s %11s %11s\n", "", "", "", "in flight", "in flight", "", "in-process",
                    "floor");
        for (int p = 0; p < 2; ++p) {
            for (std::int64_t block : {64, 512, 4096}) {
                const std::string args = std::to_string(p) + "/" + std::to_string(block);
                const double in = at("InProcessRender/" + args) * 1e-6;
                const double one = at("TarvelRender/" + args + "/1") * 1e-6;
                const double many = at("TarvelRender/" + args + "/0") * 1e-6;
                // A render's round trip moves each instance's share of a block.
                const std::int64_t each = kRenderPlugins[p].channelsEach;
                const double trip = at("RawPingPong/" + std::to_string(block * each / kChannels) + "/0") * 1e-6;
                const double floor = trip * static_cast<double>(renderBlocks(block) * kRenderPlugins[p].instances);
                std::printf("%10s %6lld %11.3f %11.3f %11.3f %11.3f %11.2f %11.2f\n", kRenderNames[p],
                            static_cast<long long>(block), in, one, many, floor, many / in, (many - in) / floor);
            }
        }
    }

private:
    std::map<std::string, std::pair<double, bool>> medians_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}

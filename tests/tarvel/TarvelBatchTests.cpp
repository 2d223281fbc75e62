// `tarvel render --batch`: many files through one plug-in, several at once,
// a file whose plug-in crashes or hangs failing alone. Each output must be
// the very file a single `tarvel render` makes of its input, and a file that
// failed or was interrupted must leave nothing behind, not even a temporary.
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "TarvelJob.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tarveltest::fileText;
using tarveltest::filesIn;
using tarveltest::ScopedEnvironment;
using tarveltest::TarvelJob;

using testing::HasSubstr;
using testing::Not;
using tv3test::ProcessResult;
using tv3test::TempDir;
namespace fs = std::filesystem;

const std::string kZamComp = "/usr/lib/vst3/ZamComp.vst3";
constexpr int kRate = 48000;

std::string fixture(const std::string& name) { return std::string(TV3_FIXTURE_DIR) + "/" + name + ".vst3"; }

// tarvel with `environment` ("NAME=value") added to the test's own.
ProcessResult tarvel(std::vector<std::string> arguments, const std::vector<std::string>& environment = {}) {
    arguments.insert(arguments.begin(), TARVEL_PATH);
    arguments.insert(arguments.begin(), environment.begin(), environment.end());
    arguments.insert(arguments.begin(), "/usr/bin/env");
    return tv3test::runProcess(arguments, std::chrono::seconds(120));
}

std::string describe(const ProcessResult& r) {
    return "exit " + std::to_string(r.exitStatus) + " signal " + std::to_string(r.signal) + "\nstderr:\n" + r.err;
}

// Bursts over a tone, `channels` wide; `loud` puts one sample of 150 two
// thirds of the way in, where the *_on_loud fixtures crash or hang: after
// many blocks have been written to the output's temporary file.
void writeInput(const std::string& path, int channels, std::int64_t frames, bool loud = false,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, int rate = kRate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(file) << sf_strerror(nullptr);
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (int c = 0; c < channels; ++c) {
            samples[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(
                0.7 * std::exp(-std::fmod(t, 0.25) * 10.0) * std::sin(2 * M_PI * (300.0 + 50.0 * c) * t) +
                0.05 * std::sin(2 * M_PI * 1800.0 * t));
        }
    }
    if (loud) samples[static_cast<std::size_t>(frames * 2 / 3 * channels)] = 150.0f;
    ASSERT_EQ(sf_writef_float(file, samples.data(), frames), frames);
    sf_close(file);
}

// A file's bytes, but for the one field that says when it was written: the
// time stamp in the PEAK chunk libsndfile gives float WAV and AIFF files
// ("PEAK", its size, a version, then the time in seconds). Two renders of
// the same audio a second apart differ there and nowhere else.
std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t peak = bytes.find("PEAK");
    if (peak != std::string::npos && peak < 512 && peak + 16 <= bytes.size()) bytes.replace(peak + 12, 4, 4, '\0');
    return bytes;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---- a plug-in that crashes or hangs on one file of the batch ----

struct BadFileCase {
    const char* name;
    const char* fixture;
    std::vector<bool> fails; // per input: made loud, and expected to fail
    const char* jobs;
    const char* says; // in each failed file's line
    std::vector<std::string> environment;
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class TarvelBatchBadFile : public testing::TestWithParam<BadFileCase> {};

// The files that went through are exactly what a single render makes of
// them, byte for byte; each that failed has its line with the helper's text
// and leaves neither an output nor a temporary file; the summary counts
// both and the exit status is 1. A hang costs the deadline that
// TARVEL_BLOCK_SECONDS shortens here, and a fresh helper takes the next file.
TEST_P(TarvelBatchBadFile, FailsThatFileAloneAndRendersTheRestAsSingleRendersDo) {
    const BadFileCase& c = GetParam();
    TempDir dir;
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "single");
    std::vector<std::string> inputs, wantDone;
    for (std::size_t i = 0; i < c.fails.size(); ++i) {
        const std::string name = "take" + std::to_string(i) + ".wav";
        inputs.push_back(dir / ("in/" + name));
        // Mono and stereo, lengths that are no whole number of blocks, and
        // long enough (over a second) that a single render shows its progress.
        writeInput(inputs.back(), 1 + static_cast<int>(i % 2), kRate * 6 / 5 + 301 * static_cast<std::int64_t>(i),
                   c.fails[i]);
        if (!c.fails[i]) wantDone.push_back(name);
    }
    std::vector<std::string> arguments{"render", fixture(c.fixture), "--batch"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    arguments.insert(arguments.end(), {"--out-dir", dir / "out", "--jobs", c.jobs});
    const ProcessResult r = tarvel(arguments, c.environment);

    EXPECT_TRUE(r.exited(1)) << describe(r);
    EXPECT_EQ(filesIn(dir / "out"), wantDone) << "no output, nor a temporary file, for a file that failed";
    const auto failed = static_cast<std::size_t>(std::count(c.fails.begin(), c.fails.end(), true));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (c.fails[i]) {
            EXPECT_THAT(r.err, HasSubstr("tarvel: failed " + inputs[i] + ": " + c.says)) << describe(r);
            EXPECT_THAT(r.err, Not(HasSubstr("tarvel: done " + inputs[i] + "\n")));
            continue;
        }
        EXPECT_THAT(r.err, HasSubstr("tarvel: done " + inputs[i] + "\n")) << describe(r);
        const std::string single = dir / ("single/" + fs::path(inputs[i]).filename().string());
        const ProcessResult one = tarvel({"render", fixture(c.fixture), inputs[i], single}, c.environment);
        ASSERT_TRUE(one.exited(0)) << describe(one);
        const std::string got = bytesOf(dir / ("out/" + fs::path(inputs[i]).filename().string()));
        EXPECT_GT(got.size(), 44u);
        EXPECT_TRUE(got == bytesOf(single)) << inputs[i] << ": the batch's output differs from a single render's";
    }
    EXPECT_THAT(r.err, HasSubstr("tarvel: " + std::to_string(inputs.size() - failed) + " done, " +
                                 std::to_string(failed) + " failed in "));
    // One line per file, then the summary; no progress line among them.
    // (What a plug-in prints goes to standard error too: a sanitizer's word
    // on the crash, say.)
    const std::vector<std::string> lines = linesOf(r.err);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("tarvel: ", 0) == 0; }),
              static_cast<std::ptrdiff_t>(inputs.size() + 1))
        << describe(r);
    EXPECT_THAT(r.err, Not(HasSubstr("rendering")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarvelBatchBadFile,
    testing::Values(
        // (Under a sanitizer the crashed helper exits instead of dying by the
        // signal, so only the lost connection is certain.)
        BadFileCase{"CrashOneJob", "session_crash_on_loud", {false, false, true, false}, "1",
                    "the plug-in host closed the connection", {}},
        BadFileCase{"CrashThreeJobs", "session_crash_on_loud", {false, true, false, false, true}, "3",
                    "the plug-in host closed the connection", {}},
        BadFileCase{"HangTwoJobs",
                    "session_hang_on_loud",
                    {false, true, false},
                    "2",
                    "the plug-in did not answer in time (block ",
                    {"TARVEL_BLOCK_SECONDS=1"}},
        // A helper that hangs in the first block of every file: each file is
        // tried in a fresh one, and each fails at the deadline.
        BadFileCase{"HangOnEveryFile",
                    "session_hang_process",
                    {true, true},
                    "1",
                    "the plug-in did not answer in time (block 1, frames 0 to 511)",
                    {"TARVEL_BLOCK_SECONDS=1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a real plug-in, several jobs at once ----

// Jobs change when each file is rendered, never what it becomes: through
// ZamComp with its threshold and ratio set by title, files of one and two
// channels, of float and 16-bit samples, of different lengths, come out the
// same byte for byte from two jobs as from one, and as a single render.
TEST(TarvelBatchZam, TwoJobsWriteTheSameFilesAsOne) {
    TempDir dir;
    fs::create_directories(dir / "in");
    std::vector<std::string> inputs;
    for (int i = 0; i < 6; ++i) {
        inputs.push_back(dir / ("in/clip" + std::to_string(i) + ".wav"));
        writeInput(inputs.back(), 1 + i % 2, kRate / 3 + 1000 * i, false,
                   SF_FORMAT_WAV | (i % 3 == 2 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT));
    }
    const std::vector<std::string> options{"--param", "Threshold=-30", "--param", "Ratio=6", "--tail", "0.1"};
    std::vector<std::string> outDirs;
    for (const char* jobs : {"1", "2"}) {
        outDirs.push_back(dir / ("jobs" + std::string(jobs)));
        fs::create_directories(outDirs.back());
        std::vector<std::string> arguments{"render", kZamComp, "--batch"};
        arguments.insert(arguments.end(), inputs.begin(), inputs.end());
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.insert(arguments.end(), {"--out-dir", outDirs.back(), "--jobs", jobs});
        const ProcessResult r = tarvel(arguments);
        ASSERT_TRUE(r.exited(0)) << describe(r);
        EXPECT_THAT(r.err, HasSubstr("tarvel: 6 done, 0 failed in "));
    }
    std::vector<std::string> single{"render", kZamComp, inputs[1], dir / "single.wav"};
    single.insert(single.end(), options.begin(), options.end());
    ASSERT_TRUE(tarvel(single).exited(0));
    for (const std::string& in : inputs) {
        const std::string name = fs::path(in).filename();
        const std::string one = bytesOf(outDirs[0] + "/" + name), two = bytesOf(outDirs[1] + "/" + name);
        EXPECT_GT(one.size(), 44u) << name;
        EXPECT_TRUE(one == two) << name << ": two jobs wrote another file than one job";
        // What the compressor made of it, not the input copied.
        EXPECT_FALSE(one == bytesOf(in)) << name;
    }
    EXPECT_TRUE(bytesOf(outDirs[1] + "/clip1.wav") == bytesOf(dir / "single.wav"));
}

// A mono-only plug-in refuses a stereo file once: the stereo files after the
// first go straight to one instance per channel, and a mono file is still
// opened as it is. Counted by a helper that notes how it was started before
// it becomes the real one; the outputs stay what single renders make.
TEST(TarvelBatchZam, AsksAMonoOnlyPluginForStereoOnce) {
    TempDir dir;
    fs::create_directories(dir / "out");
    const std::string starts = dir / "starts.log", wrapper = dir / "helper.sh";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\necho \"$1\" >> '" << starts << "'\nexec '" << TARVEL_REAL_HELPER << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    std::vector<std::string> inputs;
    for (int i = 0; i < 3; ++i) {
        inputs.push_back(dir / ("stereo" + std::to_string(i) + ".wav"));
        writeInput(inputs.back(), 2, kRate / 10);
    }
    inputs.push_back(dir / "mono.wav");
    writeInput(inputs.back(), 1, kRate / 10);
    std::vector<std::string> arguments{"--helper", wrapper, "render", kZamComp, "--batch"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    arguments.insert(arguments.end(), {"--out-dir", dir / "out", "--jobs", "1"});
    const ProcessResult r = tarvel(arguments);
    ASSERT_TRUE(r.exited(0)) << describe(r);

    std::ifstream in(starts);
    std::vector<std::string> kinds;
    for (std::string line; std::getline(in, line);) kinds.push_back(line);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "--scan-one"), 1);
    // The first stereo file: refused, then two mono instances; the next
    // two: two each; the mono file: one.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "--session"), 3 + 2 + 2 + 1);

    for (const std::string& input : {inputs[2], inputs[3]}) {
        const std::string single = dir / "single.wav";
        ASSERT_TRUE(tarvel({"render", kZamComp, input, single}).exited(0));
        EXPECT_TRUE(bytesOf(dir / ("out/" + fs::path(input).filename().string())) == bytesOf(single)) << input;
    }
}

// ---- the inputs named in a list ----

// Comments and blank lines are passed over, a path keeps its spaces, and
// the list adds to the inputs named after the bundle. One job renders them
// in the order given.
TEST(TarvelBatchList, RendersTheListedFilesInOrder) {
    TempDir dir;
    fs::create_directories(dir / "out");
    const std::string first = dir / "first.wav", spaced = dir / "with space.wav", last = dir / "last.aiff";
    writeInput(first, 1, 4000);
    writeInput(spaced, 2, 5000);
    writeInput(last, 1, 3000, false, SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
    std::ofstream(dir / "list.txt") << "# takes of Tuesday\n\n" << spaced << "\n   \n# " << dir / "nothing.wav" << "\n"
                                    << last << "\r\n";
    const ProcessResult r = tarvel({"render", fixture("session_gain"), "--batch", first, "--batch-list",
                                    dir / "list.txt", "--out-dir", dir / "out", "--jobs", "1"});
    ASSERT_TRUE(r.exited(0)) << describe(r);
    EXPECT_EQ(linesOf(r.err)[0], "tarvel: done " + first);
    EXPECT_EQ(linesOf(r.err)[1], "tarvel: done " + spaced);
    EXPECT_EQ(linesOf(r.err)[2], "tarvel: done " + last);
    EXPECT_THAT(linesOf(r.err)[3], testing::StartsWith("tarvel: 3 done, 0 failed in "));
    EXPECT_EQ(filesIn(dir / "out"), (std::vector<std::string>{"first.wav", "last.aiff", "with space.wav"}));
    // The output's type is the input's, as a single render's is.
    SF_INFO info{};
    SNDFILE* file = sf_open((dir / "out/last.aiff").c_str(), SFM_READ, &info);
    ASSERT_TRUE(file);
    sf_close(file);
    EXPECT_EQ(info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
    EXPECT_EQ(info.frames, 3000);
}

// Samples clipped in an integer file are told for that file, on the line
// before its done line, in the number a single render tells.
TEST(TarvelBatchList, TellsTheSamplesClippedOfEachFile) {
    TempDir dir;
    fs::create_directories(dir / "out");
    const std::string in = dir / "take.wav";
    writeInput(in, 2, 6000, false, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Gain at 1.0 is a factor of 2: the bursts go beyond full scale.
    const ProcessResult single = tarvel({"render", fixture("session_gain"), in, dir / "single.wav", "--param", "1=1"});
    ASSERT_TRUE(single.exited(0)) << describe(single);
    const std::string told = "tarvel: ", clipped = " samples clipped\n";
    ASSERT_THAT(single.err, testing::MatchesRegex("tarvel: [1-9][0-9]* samples clipped\n"));
    const std::string count = single.err.substr(told.size(), single.err.size() - told.size() - clipped.size());
    const ProcessResult r = tarvel({"render", fixture("session_gain"), "--batch", in, "--out-dir", dir / "out",
                                    "--param", "1=1"});
    ASSERT_TRUE(r.exited(0)) << describe(r);
    EXPECT_THAT(r.err, testing::StartsWith("tarvel: " + in + ": " + count + " samples clipped\ntarvel: done " + in +
                                           "\ntarvel: 1 done, 0 failed in "));
    EXPECT_TRUE(bytesOf(dir / "out/take.wav") == bytesOf(dir / "single.wav"));
}

// A file that cannot be read fails alone, as a crash does.
TEST(TarvelBatchList, AnInputThatCannotBeReadFailsAlone) {
    TempDir dir;
    fs::create_directories(dir / "out");
    writeInput(dir / "good.wav", 1, 4000);
    std::ofstream(dir / "text.wav") << "this is not audio";
    const ProcessResult r = tarvel({"render", fixture("session_gain"), "--batch", dir / "missing.wav",
                                    dir / "text.wav", dir / "good.wav", "--out-dir", dir / "out", "--jobs", "2"});
    EXPECT_TRUE(r.exited(1)) << describe(r);
    EXPECT_THAT(r.err, HasSubstr("tarvel: failed " + (dir / "missing.wav") + ": could not read"));
    EXPECT_THAT(r.err, HasSubstr("tarvel: failed " + (dir / "text.wav") + ": could not read"));
    EXPECT_THAT(r.err, HasSubstr("tarvel: done " + (dir / "good.wav") + "\n"));
    EXPECT_THAT(r.err, HasSubstr("tarvel: 1 done, 2 failed in "));
    EXPECT_EQ(filesIn(dir / "out"), (std::vector<std::string>{"good.wav"}));
}

// ---- command lines a batch cannot use ----

struct UsageCase {
    const char* name;
    std::vector<std::string> arguments; // "DIR/x" stands for the test's folder
    int status;
    const char* says;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class TarvelBatchUsage : public testing::TestWithParam<UsageCase> {};

// Refused before any work: the message, the status, and nothing written.
TEST_P(TarvelBatchUsage, IsRefusedBeforeAnyWork) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "out");
    writeInput(dir / "a/take.wav", 1, 2000);
    writeInput(dir / "b/take.wav", 1, 2000);
    writeInput(dir / "a/other.wav", 1, 2000);
    std::ofstream(dir / "comments.txt") << "# nothing to render\n\n";
    std::vector<std::string> arguments;
    for (std::string a : GetParam().arguments) {
        if (a.rfind("DIR/", 0) == 0) a = dir / a.substr(4);
        else if (a == "GAIN") a = fixture("session_gain");
        arguments.push_back(a);
    }
    const auto before = fs::last_write_time(dir / "a/take.wav");
    const ProcessResult r = tarvel(arguments);
    EXPECT_TRUE(r.exited(GetParam().status)) << describe(r);
    EXPECT_THAT(r.err, HasSubstr(GetParam().says)) << describe(r);
    EXPECT_TRUE(filesIn(dir / "out").empty());
    EXPECT_EQ(filesIn(dir / "a"), (std::vector<std::string>{"other.wav", "take.wav"}));
    EXPECT_EQ(fs::last_write_time(dir / "a/take.wav"), before);
    EXPECT_THAT(r.err, Not(HasSubstr("tarvel: done")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TarvelBatchUsage,
    testing::Values(
        UsageCase{"SameFileNameTwice",
                  {"render", "GAIN", "--batch", "DIR/a/take.wav", "DIR/a/other.wav", "DIR/b/take.wav", "--out-dir",
                   "DIR/out"},
                  64,
                  "have the same file name: both would be written to "},
        UsageCase{"SameInputTwice",
                  {"render", "GAIN", "--batch", "DIR/a/take.wav", "DIR/a/take.wav", "--out-dir", "DIR/out"},
                  64,
                  "have the same file name"},
        UsageCase{"SaveState",
                  {"render", "GAIN", "--batch", "DIR/a/take.wav", "--out-dir", "DIR/out", "--save-state",
                   "DIR/out/s.tvst3"},
                  64,
                  "tarvel: --save-state cannot be used with a batch"},
        UsageCase{"NoInputs", {"render", "GAIN", "--batch", "--out-dir", "DIR/out"}, 64,
                  "tarvel: a batch needs input files"},
        UsageCase{"AListOfCommentsOnly", {"render", "GAIN", "--batch-list", "DIR/comments.txt", "--out-dir", "DIR/out"},
                  64, "tarvel: a batch needs input files"},
        UsageCase{"NoOutDir", {"render", "GAIN", "--batch", "DIR/a/take.wav"}, 64, "tarvel: a batch needs --out-dir"},
        // The output folder is the input's: each output would replace its input.
        UsageCase{"OutputIsTheInput",
                  {"render", "GAIN", "--batch", "DIR/b/take.wav", "DIR/a/other.wav", "--out-dir", "DIR/a/"},
                  64,
                  "would be "},
        UsageCase{"OutputIsTheInputByAnotherPath",
                  {"render", "GAIN", "--batch", "DIR/a/../a/other.wav", "--out-dir", "DIR/b/../a"},
                  64,
                  ", the input itself"},
        UsageCase{"NoJobs", {"render", "GAIN", "--batch", "DIR/a/take.wav", "--out-dir", "DIR/out", "--jobs", "0"}, 64,
                  "--jobs needs a number from 1 to 256"},
        UsageCase{"JobsNotANumber",
                  {"render", "GAIN", "--batch", "DIR/a/take.wav", "--out-dir", "DIR/out", "--jobs", "two"}, 64,
                  "--jobs needs a number"},
        UsageCase{"OutDirWithoutBatch", {"render", "GAIN", "DIR/a/take.wav", "DIR/out/x.wav", "--out-dir", "DIR/out"},
                  64, "--out-dir and --jobs go with --batch or --batch-list"},
        UsageCase{"BlockOfNoFrames",
                  {"render", "GAIN", "--batch", "DIR/a/take.wav", "--out-dir", "DIR/out", "--block", "0"}, 64,
                  "--block"},
        // Not created: a mistyped folder would scatter outputs elsewhere.
        UsageCase{"OutDirMissing", {"render", "GAIN", "--batch", "DIR/a/take.wav", "--out-dir", "DIR/none"}, 1,
                  "tarvel: the output folder "},
        UsageCase{"ListMissing", {"render", "GAIN", "--batch-list", "DIR/none.txt", "--out-dir", "DIR/out"}, 1,
                  "tarvel: could not read the batch list "},
        UsageCase{"BundleMissing", {"render", "DIR/none.vst3", "--batch", "DIR/a/take.wav", "--out-dir", "DIR/out"}, 1,
                  "the plug-in is no longer installed at this location"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- interrupted ----

struct BatchInterruption {
    const char* name;
    int signal;
    bool toTheGroup; // as a terminal's Ctrl-C: to every process of the job
    int status;
};

void PrintTo(const BatchInterruption& c, std::ostream* os) { *os << c.name; }

class TarvelBatchInterrupted : public testing::TestWithParam<BatchInterruption> {};

// A signal in the middle of a batch: the file already done stays, the two
// under way leave neither output nor temporary file, the last is never
// started; every helper is told to quit and is gone, and the last line says
// what was written. The stand-in helper renders each file (an hour's tail
// at 8000 Hz in blocks of 16 frames, far longer than the test waits) but the
// first, whose rate of 10 Hz makes its hour 36000 frames.
TEST_P(TarvelBatchInterrupted, KeepsWhatWasDoneAndLeavesNoPartialFile) {
    TempDir dir, logs;
    fs::create_directories(dir / "out");
    const std::vector<std::string> inputs{dir / "quick.wav", dir / "long1.wav", dir / "long2.wav", dir / "long3.wav"};
    writeInput(inputs[0], 1, 10, false, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 10);
    for (std::size_t i = 1; i < inputs.size(); ++i) writeInput(inputs[i], 1, 800, false, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000);
    const ScopedEnvironment log("TARVEL_FAKE_LOG", logs / "requests.log"), pids("TARVEL_FAKE_PIDS", logs / "pids");
    std::vector<std::string> arguments{"--helper", TARVEL_FAKE_HELPER, "render", fixture("session_gain"), "--batch"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    arguments.insert(arguments.end(), {"--out-dir", dir / "out", "--jobs", "2", "--block", "16", "--tail", "3600"});
    TarvelJob job(arguments, logs / "stderr");
    ASSERT_GT(job.pid(), 0);
    // Under way once the quick one is done and two temporary files are there.
    const std::string temporary = ".tarvel-" + std::to_string(job.pid());
    const auto underWay = [&] {
        int temporaries = 0;
        for (const std::string& name : filesIn(dir / "out")) temporaries += name.find(temporary) != std::string::npos;
        return temporaries == 2 && fileText(logs / "stderr").find("tarvel: done " + inputs[0]) != std::string::npos;
    };
    ASSERT_TRUE(tv3test::waitFor(underWay, 60)) << fileText(logs / "stderr");
    ASSERT_EQ(::kill(GetParam().toTheGroup ? -job.pid() : job.pid(), GetParam().signal), 0);

    const std::optional<int> status = job.wait(60);
    ASSERT_TRUE(status.has_value()) << "tarvel did not end after the signal";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), GetParam().status);
    const std::string err = fileText(logs / "stderr");
    EXPECT_EQ(linesOf(err).size(), 2u) << err;
    EXPECT_THAT(err, HasSubstr("tarvel: done " + inputs[0] + "\n"));
    EXPECT_THAT(err, HasSubstr("tarvel: interrupted; 1 done, 0 failed, 3 not rendered in "));
    EXPECT_EQ(filesIn(dir / "out"), (std::vector<std::string>{"quick.wav"}));
    const std::vector<std::string> started = linesOf(fileText(logs / "pids"));
    EXPECT_EQ(started.size(), 3u) << "the quick file's helper and one for each file under way";
    for (const std::string& helper : started) {
        EXPECT_TRUE(::kill(std::stoi(helper), 0) != 0 && errno == ESRCH) << "helper " << helper << " was left behind";
    }
    const std::vector<std::string> requests = linesOf(fileText(logs / "requests.log"));
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "quit"), 3) << fileText(logs / "requests.log");
}

INSTANTIATE_TEST_SUITE_P(Signals, TarvelBatchInterrupted,
                         testing::Values(BatchInterruption{"CtrlC", SIGINT, true, 130},
                                         BatchInterruption{"Interrupt", SIGINT, false, 130},
                                         BatchInterruption{"Terminate", SIGTERM, false, 143}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

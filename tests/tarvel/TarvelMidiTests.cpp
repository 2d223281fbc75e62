// tarvel render with a MIDI file, parameter automation and a transport, run
// as a person runs it, against the session fixture that logs what each of
// its blocks was given: notes at their frames, parameter changes, tempo and
// time signature.
#include "plugins/session/SessionFixtureIds.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <smf.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using tv3test::ProcessResult;
using tv3test::TempDir;

// Each fixture is looked up by name as a bundle in the test build's fixture folder, so
// "session_records_events" becomes that folder plus "/session_records_events.vst3".
std::string fixture(const std::string& name) { return std::string(TV3_FIXTURE_DIR) + "/" + name + ".vst3"; }
const std::string kRecorder = fixture("session_records_events");

// Puts the exit status, the signal and both output streams into one text, so a failed expectation
// shows everything the run printed.
std::string describe(const ProcessResult& r) {
    return "exit " + std::to_string(r.exitStatus) + " signal " + std::to_string(r.signal) + "\nstdout:\n" + r.out +
           "\nstderr:\n" + r.err;
}

// tarvel with the fixture's log named (and any more environment given).
ProcessResult tarvel(const std::vector<std::string>& arguments, const std::string& log = "/dev/null",
                     const std::vector<std::string>& environment = {}) {
    // The run goes through /usr/bin/env, so the log variable and any extra NAME=VALUE entries
    // reach only tarvel and its helpers, and the test's own environment stays as it was. With no
    // log named, the fixture writes to /dev/null.
    std::vector<std::string> all{"/usr/bin/env", "TV3_FIXTURE_EVENT_LOG=" + log};
    // Extra environment entries must come before the program path, because env treats its first
    // word without "=" as the program to run.
    all.insert(all.end(), environment.begin(), environment.end());
    all.push_back(TARVEL_PATH);
    all.insert(all.end(), arguments.begin(), arguments.end());
    return tv3test::runProcess(all, std::chrono::seconds(120));
}

// ---- the fixture's log ----

struct Logged {
    // One note event, keyed by the frame the fixture was told. A note-on of velocity 0 is expected
    // to arrive as "off". The defaulted equality lets whole vectors of notes be compared.
    struct Note {
        long long frame;
        int pitch;
        bool on;
        bool operator==(const Note&) const = default;
    };
    // One parameter change: its frame, the parameter id and the normalized value the fixture
    // received.
    struct Param {
        long long frame;
        unsigned id;
        double value;
    };
    // One block's transport: tempo in BPM and the time signature as a plain numerator and
    // denominator.
    struct Transport {
        long long frame;
        double tempo;
        int numerator, denominator;
    };
    std::vector<Note> notes;
    std::vector<Param> params;
    std::vector<Transport> transports;
};

// Lets gtest print a note as "note FRAME PITCH on|off" when vectors of notes differ, instead of
// raw bytes.
void PrintTo(const Logged::Note& n, std::ostream* os) {
    *os << "note " << n.frame << " " << n.pitch << (n.on ? " on" : " off");
}

// Parses one event per line, with the first word choosing the kind. Lines of any other kind are
// skipped. A missing log file yields an empty Logged. A line cut short still adds a row, with the
// fields it lacked left at zero.
Logged readLog(const std::string& path) {
    Logged log;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "note") {
            Logged::Note n{};
            std::string onOff;
            words >> n.frame >> n.pitch >> onOff;
            // Anything other than the exact word "on" counts as off.
            n.on = onOff == "on";
            log.notes.push_back(n);
        } else if (kind == "param") {
            Logged::Param p{};
            words >> p.frame >> p.id >> p.value;
            log.params.push_back(p);
        } else if (kind == "transport") {
            Logged::Transport t{};
            words >> t.frame >> t.tempo >> t.numerator >> t.denominator;
            log.transports.push_back(t);
        }
    }
    return log;
}

// ---- sound files ----

std::vector<float> readMono(const std::string& path, SF_INFO& info) {
    // Clears info first, so a file that cannot be opened leaves zeros behind rather than the
    // caller's old values.
    info = SF_INFO{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    // libsndfile reads frames interleaved, so the buffer holds frames × channels samples.
    std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(file, all.data(), info.frames), info.frames);
    sf_close(file);
    // Only the first channel is returned, since it is sample i × channels of the interleaved data.
    // The caller learns the real channel count from info.
    std::vector<float> first(static_cast<std::size_t>(info.frames));
    for (sf_count_t i = 0; i < info.frames; ++i) first[i] = all[i * info.channels];
    return first;
}

// Writes a 48000 Hz stereo float WAV with 0.25 in every sample. A constant input makes any gain
// the plug-in applies readable straight from a single output sample.
void writeInput(const std::string& path, int frames) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // An ASSERT in a void helper only returns from the helper. The calling test goes on, and its
    // own checks then fail on the missing or short file.
    ASSERT_TRUE(file);
    std::vector<float> data(static_cast<std::size_t>(frames) * 2, 0.25f);
    ASSERT_EQ(sf_writef_float(file, data.data(), frames), frames);
    sf_close(file);
}

// ---- MIDI files, written with libsmf ----

constexpr int kPpqn = 480;

struct TimedEvent {
    int track, tick;
    std::vector<unsigned char> bytes;
};

// Builds a file with the given number of tracks and places each event on its track at its absolute
// tick. kPpqn is 480 ticks per quarter note.
void writeMidi(const std::string& path, const std::vector<TimedEvent>& events, int tracks) {
    smf_t* smf = smf_new();
    ASSERT_TRUE(smf);
    ASSERT_EQ(smf_set_ppqn(smf, kPpqn), 0);
    std::vector<smf_track_t*> added;
    // All tracks exist before any event is added, so an event's track number indexes added
    // directly. A track number of tracks or more would be out of range.
    for (int t = 0; t < tracks; ++t) {
        added.push_back(smf_track_new());
        smf_add_track(smf, added.back());
    }
    for (const TimedEvent& e : events) {
        // libsmf takes a non-const pointer to the bytes, so the const is cast away.
        smf_event_t* event = smf_event_new_from_pointer(const_cast<unsigned char*>(e.bytes.data()),
                                                        static_cast<int>(e.bytes.size()));
        ASSERT_TRUE(event);
        smf_track_add_event_pulses(added[e.track], event, e.tick);
    }
    ASSERT_EQ(smf_save(smf, path.c_str()), 0);
    smf_delete(smf);
}

// A tempo as a file holds it: microseconds per quarter note.
std::vector<unsigned char> tempoEvent(unsigned us) {
    // The tempo value goes into three bytes, most significant first. 60,000,000 ÷ µs gives BPM, so
    // 600000 is 100 BPM and 50000 is 1200 BPM.
    return {0xFF, 0x51, 0x03, static_cast<unsigned char>(us >> 16), static_cast<unsigned char>(us >> 8),
            static_cast<unsigned char>(us)};
}
// The denominator is given as a power of two: (3, 2) is 3/4 and (4, 8) is 4/256.
std::vector<unsigned char> timeSignatureEvent(int numerator, int denominatorPower) {
    return {0xFF, 0x58, 0x04, static_cast<unsigned char>(numerator), static_cast<unsigned char>(denominatorPower), 24,
            8};
}

// The frame of a tick, worked out here from the ticks, the PPQN and the
// tempos (microseconds per quarter note, each from its tick on),
// independently of tarvel and libsmf.
long long frameOf(int tick, const std::vector<std::pair<int, unsigned>>& tempos, int rate) {
    // Adds up the seconds of every tempo span that begins before the tick, with each span ending
    // at the next tempo or at the tick. The tempos must be in tick order and start at tick 0,
    // since ticks before the first entry add no time.
    double seconds = 0;
    for (std::size_t i = 0; i < tempos.size(); ++i) {
        const int from = tempos[i].first;
        if (from >= tick) break;
        // Example: tick 1717 with tempos {0, 600000} and {1440, 666667}. The first span gives
        // 1440/480 × 0.6 = 1.8 s. The second gives 277/480 × 0.666667 ≈ 0.3847 s. The total is
        // 2.1847 s, which at 44100 Hz rounds to frame 96346.
        const int to = i + 1 < tempos.size() ? std::min(tick, tempos[i + 1].first) : tick;
        seconds += static_cast<double>(to - from) / kPpqn * tempos[i].second / 1e6;
    }
    // Rounds to the nearest frame. For tick 701 that is 701/480 × 0.6 = 0.87625 s, or 38642.625
    // frames at 44100 Hz, which rounds to 38643.
    return std::llround(seconds * rate);
}

// Two notes on two tracks and channels, a tempo change between them, the
// second ended by a note-on of velocity 0; rendered at 44100 Hz, where no
// tick falls on a whole frame.
class TarvelMidi : public testing::Test {
protected:
    // Every test in the fixture renders the same file. The track-0 events hold the tempo and
    // signature, and the notes sit on both tracks. Channel 10 (0x99) shows that notes are taken
    // from any channel.
    void SetUp() override {
        writeMidi(midi,
                  {
                      {0, 0, tempoEvent(600000)},                  // 100 BPM
                      {0, 0, timeSignatureEvent(3, 2)},           // 3/4
                      {1, 701, {0x90, 60, 100}},                   // channel 1 note-on
                      {1, 1003, {0x80, 60, 64}},                   // its note-off
                      {0, 1440, tempoEvent(666667)},               // 90 BPM, between the notes
                      {0, 1717, {0x99, 67, 127}},                  // channel 10 note-on
                      {0, 2113, {0x99, 67, 0}},                    // note-on of velocity 0: its note-off
                      {1, 2500, {0xB0, 7, 100}},                   // a controller: no note
                  },
                  2);
    }
    // These must match the tempo events written in SetUp, so that frameOf computes the frames the
    // file really means.
    const std::vector<std::pair<int, unsigned>> tempos{{0, 600000}, {1440, 666667}};
    TempDir dir;
    // dir is declared before these paths because members are built in declaration order, and each
    // path is built from dir.
    const std::string midi = dir / "song.mid", out = dir / "out.wav", log = dir / "events.log";
};

// Renders the MIDI file into the recorder's instrument at 44100 Hz, mono, in blocks of 256. The
// ticks therefore land mid-block and on fractional frames.
TEST_F(TarvelMidi, PlaysEveryNoteAtItsFrameAndLastsAsLongAsTheFile) {
    const ProcessResult r =
        tarvel({"render", kRecorder, out, "--midi", midi, "--rate", "44100", "--channels", "1", "--block", "256"}, log);
    ASSERT_TRUE(r.exited(0)) << describe(r);
    const Logged logged = readLog(log);
    const std::vector<Logged::Note> want{
        {frameOf(701, tempos, 44100), 60, true},
        {frameOf(1003, tempos, 44100), 60, false},
        {frameOf(1717, tempos, 44100), 67, true},
        {frameOf(2113, tempos, 44100), 67, false},
    };
    // Order and count both matter. The velocity-0 note-on must show up as the off of pitch 67, and
    // the controller at tick 2500 must produce no note.
    EXPECT_EQ(logged.notes, want);

    // The file ends with its last event, the controller at tick 2500 (the
    // end of track libsmf writes falls on it).
    SF_INFO info;
    const std::vector<float> sound = readMono(out, info);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 1);
    // With no --tail, the length is exactly the frame of the last event.
    EXPECT_EQ(info.frames, frameOf(2500, tempos, 44100));

    // The instrument sounds velocity × pitch / 128 while a note is held; its
    // reported latency (29 frames at 44100 Hz) is taken off the front.
    const long long latency = std::lround(sessionfx::kLatency * 44100 / 48000.0);
    // on and off are indices into the written file, which starts latency frames later in the
    // instrument's timeline. These are the frames where the note should start and stop sounding.
    const long long on = want[0].frame - latency, off = want[1].frame - latency;
    ASSERT_GT(on, 0);
    ASSERT_LT(off, info.frames);
    // The four samples pin both edges. The sample before the note is silent, the first and last
    // held samples are 100/127 × 60/128 ≈ 0.369, and the sample at the note-off is silent again.
    EXPECT_EQ(sound[on - 1], 0.0f);
    EXPECT_FLOAT_EQ(sound[on], 100 / 127.0f * 60 / 128.0f);
    EXPECT_FLOAT_EQ(sound[off - 1], 100 / 127.0f * 60 / 128.0f);
    EXPECT_EQ(sound[off], 0.0f);
}

// The file changes to 90 BPM at tick 1440, yet every block must be told 100 BPM in 3/4. Only the
// file's first tempo and signature become the transport.
TEST_F(TarvelMidi, TheTransportIsTheFilesFirstTempoAndSignatureUnlessGiven) {
    ASSERT_TRUE(tarvel({"render", kRecorder, out, "--midi", midi}, log).exited(0));
    Logged logged = readLog(log);
    ASSERT_FALSE(logged.transports.empty());
    for (const auto& t : logged.transports) {
        EXPECT_DOUBLE_EQ(t.tempo, 100.0);
        EXPECT_EQ(t.numerator, 3);
        EXPECT_EQ(t.denominator, 4);
    }
    // The log is removed between the runs, so the second reading holds only the second render's
    // blocks.
    std::filesystem::remove(log);
    ASSERT_TRUE(tarvel({"render", kRecorder, out, "--midi", midi, "--tempo", "132.5", "--time-signature", "7/8"}, log)
                    .exited(0));
    logged = readLog(log);
    ASSERT_FALSE(logged.transports.empty());
    for (const auto& t : logged.transports) {
        // The options override the file's 100 BPM and 3/4, and every block sees them.
        EXPECT_EQ(t.tempo, 132.5);
        EXPECT_EQ(t.numerator, 7);
        EXPECT_EQ(t.denominator, 8);
    }
}

// Where the file's own tempo or signature cannot be told, the options given
// in their place let it render, its notes still placed by its own tempo.
TEST(TarvelMidiTransport, OptionsStandInForATransportNoPluginIsTold) {
    // fast.mid starts at 1200 BPM in 4/256. Without the options, this same file is refused (see
    // MidiTempoNoPluginIsTold).
    TempDir dir;
    const std::string midi = dir / "fast.mid", out = dir / "out.wav", log = dir / "events.log";
    writeMidi(midi, {{0, 0, tempoEvent(50000)}, {0, 0, timeSignatureEvent(4, 8)}, {0, 480, {0x90, 60, 100}},
                     {0, 960, {0x80, 60, 0}}},
              1);
    const ProcessResult r =
        tarvel({"render", kRecorder, out, "--midi", midi, "--tempo", "999", "--time-signature", "4/4"}, log);
    ASSERT_TRUE(r.exited(0)) << describe(r);
    const Logged logged = readLog(log);
    // A quarter note is 50 ms at 1200 BPM: 2400 frames.
    EXPECT_EQ(logged.notes, (std::vector<Logged::Note>{{2400, 60, true}, {4800, 60, false}}));
    ASSERT_FALSE(logged.transports.empty());
    // The plug-in is told the --tempo value, even though the notes above were placed by the file's
    // 1200 BPM.
    EXPECT_EQ(logged.transports[0].tempo, 999);
    EXPECT_EQ(logged.transports[0].denominator, 4);
}

// A 0.5 s tail at the default 48000 Hz adds 24000 frames after the frame of tick 2500. The
// defaults are 48000 Hz and two channels.
TEST_F(TarvelMidi, TailAddsToTheFilesLengthAndRateAndChannelsDefault) {
    ASSERT_TRUE(tarvel({"render", kRecorder, out, "--midi", midi, "--tail", "0.5"}, log).exited(0));
    SF_INFO info;
    readMono(out, info);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames, frameOf(2500, tempos, 48000) + 24000);
}

// ---- the transport of an audio render ----

struct TransportCase {
    const char* name;
    std::vector<std::string> options;
    double tempo;
    int numerator, denominator;
};

// Gives each parameterized case its name in the test output.
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class TarvelTransport : public testing::TestWithParam<TransportCase> {};

TEST_P(TarvelTransport, ReachesEveryBlock) {
    TempDir dir;
    const std::string in = dir / "in.wav", out = dir / "out.wav", log = dir / "events.log";
    // 5000 frames of constant input. tarvel must render past the input by the fixture's latency so
    // that the latency can be taken off the front.
    writeInput(in, 5000);
    std::vector<std::string> arguments{"render", kRecorder, in, out, "--block", "1024"};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    const ProcessResult r = tarvel(arguments, log);
    ASSERT_TRUE(r.exited(0)) << describe(r);
    const Logged logged = readLog(log);
    // 5000 frames and the fixture's 32 of latency, in blocks of 1024.
    ASSERT_EQ(logged.transports.size(), 5u);
    for (const auto& t : logged.transports) {
        EXPECT_EQ(t.tempo, GetParam().tempo);
        EXPECT_EQ(t.numerator, GetParam().numerator);
        EXPECT_EQ(t.denominator, GetParam().denominator);
    }
}

// The cases cover the defaults of 120 BPM in 4/4, both options together, and each option alone at
// the top of its accepted range (999 BPM, 255/128). An option left out keeps its default.
INSTANTIATE_TEST_SUITE_P(
    Options, TarvelTransport,
    testing::Values(TransportCase{"Defaults", {}, 120, 4, 4},
                    TransportCase{"TempoAndSignature", {"--tempo", "87.25", "--time-signature", "6/8"}, 87.25, 6, 8},
                    TransportCase{"TempoAlone", {"--tempo", "999"}, 999, 4, 4},
                    TransportCase{"SignatureAlone", {"--time-signature", "255/128"}, 120, 255, 128}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- automation ----

// Points of two files, one by title and text (Gain reads a factor, 2 ×
// the normalized value), one by id and normalized value, set between the
// right two blocks whether one block or eight are in flight.
class TarvelAutomation : public testing::TestWithParam<const char*> {};

// Runs once with one block in flight and once with eight, chosen through TARVEL_BLOCKS_IN_FLIGHT.
// The logged parameter changes must be the same either way.
TEST_P(TarvelAutomation, EachPointReachesTheBlockItFallsIn) {
    TempDir dir;
    const std::string in = dir / "in.wav", out = dir / "out.wav", log = dir / "events.log";
    writeInput(in, 48000);
    std::ofstream(dir / "by-title.txt") << "# Gain by the plug-in's own text\n"
                                        << "\n"
                                        << "0 0.5\n"            // frame 0: before the first block
                                        << "0.0213 1.5\n"       // frame 1022.4: the block at 512
                                        << "  0.02135   0.25  \n" // 1024.8: the block at 1024
                                        << "0.3 1.0\n";          // 14400: the block at 14336
    std::ofstream(dir / "by-id.txt") << "0.25 0.125\n"  // 12000: the block at 11776
                                     << "0.2501 0.375\n" // 12004.8: the same block, later: this one stays
                                     << "0.5 0.9\n"      // 24000: the block at 23552
                                     << "5 0.1\n";       // beyond the render: never set
    // The two files automate one parameter. Gain is named by its title and given values in the
    // plug-in's text, while id 1 is given normalized values.
    const ProcessResult r = tarvel({"render", kRecorder, in, out, "--block", "512", "--automate",
                                    "Gain=" + (dir / "by-title.txt"), "--automate", "1=" + (dir / "by-id.txt")},
                                   log, {std::string("TARVEL_BLOCKS_IN_FLIGHT=") + GetParam()});
    ASSERT_TRUE(r.exited(0)) << describe(r);
    const Logged logged = readLog(log);
    std::vector<std::pair<long long, double>> got;
    for (const auto& p : logged.params) {
        // Every logged change must land on the gain parameter, so the title Gain and id 1 both
        // resolve to it.
        EXPECT_EQ(p.id, sessionfx::kGainId);
        got.emplace_back(p.frame, p.value);
    }
    // The title file's values are halved, because Gain reads as 2 × normalized: 0.5 becomes 0.25,
    // 1.5 becomes 0.75, 0.25 becomes 0.125 and 1.0 becomes 0.5. Of the two id points in the block
    // at 11776, only the later 0.375 remains. The point at 5 s lies past the 1 s render and never
    // arrives.
    const std::vector<std::pair<long long, double>> want{{0, 0.25},      {512, 0.75},    {1024, 0.125},
                                                         {11776, 0.375}, {14336, 0.5},   {23552, 0.9}};
    EXPECT_EQ(got, want);

    // The gain follows: the fixture's output is its input (0.25) × 2 × value,
    // 32 frames late, which tarvel takes off the front.
    SF_INFO info;
    const std::vector<float> sound = readMono(out, info);
    ASSERT_EQ(info.frames, 48000);
    // Frame 100 sits in the first block at normalized 0.25, so the output is 0.25 × 2 × 0.25.
    EXPECT_FLOAT_EQ(sound[100], 0.25f * 0.5f);
    // Output index 568 came from frame 600 before the 32-frame latency was removed. Frame 600 lies
    // in the block at 512, where the value is 0.75, giving a factor of 1.5.
    EXPECT_FLOAT_EQ(sound[600 - 32], 0.25f * 1.5f);
    // Output index 12000 is plug-in frame 12032, which lies in the block at 11776 with 0.375, a
    // factor of 0.75.
    EXPECT_FLOAT_EQ(sound[12000], 0.25f * 0.75f);
    // Output index 30000 lies after the block at 23552, where 0.9 gives a factor of 1.8, and no
    // later point changes it.
    EXPECT_FLOAT_EQ(sound[30000], 0.25f * 1.8f);
}

// Test names become Blocks1 and Blocks8.
INSTANTIATE_TEST_SUITE_P(InFlight, TarvelAutomation, testing::Values("1", "8"),
                         [](const auto& info) { return std::string("Blocks") + info.param; });

// Through ZamComp, which takes only mono: a stereo file runs two instances,
// and each gets every point between the same two blocks. Eight blocks in
// flight render what one at a time renders, and the automation is heard.
TEST(TarvelAutomationZamComp, SeveralInstancesRenderAsOneBlockAtATime) {
    // Each channel carries a different sine (330 Hz at 0.8, 440 Hz at 0.6), so the two mono
    // instances process different audio.
    TempDir dir;
    const std::string in = dir / "in.wav";
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(in.c_str(), SFM_WRITE, &info);
        ASSERT_TRUE(file);
        std::vector<float> data(2 * 48000);
        for (int i = 0; i < 48000; ++i) {
            data[2 * i] = static_cast<float>(0.8 * std::sin(2 * M_PI * 330.0 * i / 48000));
            data[2 * i + 1] = static_cast<float>(0.6 * std::sin(2 * M_PI * 440.0 * i / 48000));
        }
        ASSERT_EQ(sf_writef_float(file, data.data(), 48000), 48000);
        sf_close(file);
    }
    // Threshold (id 7) by its normalized value, Ratio by its text.
    std::ofstream(dir / "threshold.txt") << "0.1 0.3\n0.35 0.6\n0.6 0.2\n";
    std::ofstream(dir / "ratio.txt") << "0.2 8\n0.7 2\n";
    // Renders the input through ZamComp with the given number of blocks in flight, optionally with
    // both automation files, and returns the first channel.
    auto render = [&](const std::string& inFlight, const std::string& out, bool automated) {
        std::vector<std::string> arguments{"render", "/usr/lib/vst3/ZamComp.vst3", in, out, "--block", "256"};
        if (automated) {
            for (const std::string& a : {"7=" + (dir / "threshold.txt"), "Ratio=" + (dir / "ratio.txt")}) {
                arguments.push_back("--automate");
                arguments.push_back(a);
            }
        }
        const ProcessResult r = tarvel(arguments, "/dev/null", {"TARVEL_BLOCKS_IN_FLIGHT=" + inFlight});
        EXPECT_TRUE(r.exited(0)) << describe(r);
        SF_INFO info;
        return readMono(out, info);
    };
    // Two automated renders, one block in flight against eight, and an unautomated render to show
    // that the automation changes the sound.
    const std::vector<float> one = render("1", dir / "one.wav", true);
    const std::vector<float> many = render("8", dir / "many.wav", true);
    const std::vector<float> plain = render("8", dir / "plain.wav", false);
    ASSERT_EQ(one.size(), 48000u);
    ASSERT_EQ(many.size(), one.size());
    ASSERT_EQ(plain.size(), one.size());
    // A byte-for-byte comparison, so the two renders must match exactly and not merely be close.
    EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0)
        << "eight blocks in flight rendered other audio than one at a time";
    // The automated and unautomated renders must differ somewhere. The first 4000 frames, about
    // 0.083 s and before the first point at 0.1 s (4800 frames), must still be identical.
    EXPECT_NE(std::memcmp(one.data(), plain.data(), one.size() * sizeof(float)), 0) << "the automation is not heard";
    // Before the first point (0.1 s) nothing has changed yet.
    EXPECT_EQ(std::memcmp(one.data(), plain.data(), 4000 * sizeof(float)), 0);
}

// ---- failures ----

struct FailureCase {
    const char* name;
    std::vector<std::string> arguments; // IN, OUT, MIDI, DIR/<file> stand for the test's files
    int status;
    const char* says;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TarvelMidiFailure : public testing::TestWithParam<FailureCase> {};

// Each case must end with its status and message. The output file must not exist, and the folder
// must hold no more entries than before the run.
TEST_P(TarvelMidiFailure, SaysWhatWentWrongAndWritesNothing) {
    TempDir dir;
    const std::string in = dir / "in.wav", out = dir / "out.wav";
    writeInput(in, 2000);
    // A plain song at the default tempo. The cases that must fail on their options use it, so that
    // the file itself is never the cause.
    writeMidi(dir / "song.mid", {{0, 10, {0x90, 60, 100}}, {0, 400, {0x80, 60, 0}}}, 1);
    // 1200 BPM, and 4/256: a song no plug-in can be told the transport of.
    writeMidi(dir / "fast.mid", {{0, 0, tempoEvent(50000)}, {0, 10, {0x90, 60, 100}}, {0, 400, {0x80, 60, 0}}}, 1);
    // The power 8 makes the signature 4/256.
    writeMidi(dir / "odd.mid", {{0, 0, timeSignatureEvent(4, 8)}, {0, 10, {0x90, 60, 100}}, {0, 400, {0x80, 60, 0}}},
              1);
    std::ofstream(dir / "notmidi.mid") << "MThd but not really a MIDI file at all";
    std::ofstream(dir / "badtime.txt") << "0 0.5\n\n# fine so far\nsoon 0.5\n";
    std::ofstream(dir / "negative.txt") << "-1 0.5\n";
    std::ofstream(dir / "novalue.txt") << "0.1 0.5\n0.2\n";
    std::ofstream(dir / "beyond.txt") << "0.1 1.5\n";
    std::ofstream(dir / "empty.txt") << "# nothing\n\n";
    std::ofstream(dir / "unreadable.txt") << "0 loud\n";
    std::ofstream(dir / "fine.txt") << "0 0.5\n";
    // Counted after all the inputs are written, so any file the failed render leaves behind raises
    // the count.
    const auto before = std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
    std::vector<std::string> arguments;
    // Each argument is taken as a copy, so the placeholders are replaced without touching the case
    // itself. IN, OUT and RECORDER are whole-word placeholders, and DIR/ is replaced at the start
    // of a word or after an "=".
    for (std::string a : GetParam().arguments) {
        if (a == "IN") a = in;
        else if (a == "OUT") a = out;
        else if (a == "RECORDER") a = kRecorder;
        else if (a.rfind("DIR/", 0) == 0) a = dir / a.substr(4);
        else if (a.find("=DIR/") != std::string::npos) a.replace(a.find("=DIR/") + 1, 4, dir.path().string() + "/");
        arguments.push_back(a);
    }
    // No log is named, so the fixture writes to /dev/null and leaves nothing in the folder.
    const ProcessResult r = tarvel(arguments);
    EXPECT_TRUE(r.exited(GetParam().status)) << describe(r);
    EXPECT_THAT(r.err, HasSubstr(GetParam().says));
    EXPECT_FALSE(std::filesystem::exists(out)) << "a failed render wrote its output";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
              before)
        << "a failed render left a file";
}

// Status 64 marks a command line tarvel cannot use, such as a missing value, an out-of-range
// option or options that do not go together. Status 1 marks an input it could not use once
// running, such as an unreadable file, a file whose tempo or signature cannot be passed on, or a
// wrong class.
INSTANTIATE_TEST_SUITE_P(
    Cases, TarvelMidiFailure,
    testing::Values(
        FailureCase{"MissingMidiFile", {"render", "RECORDER", "OUT", "--midi", "DIR/none.mid"}, 1,
                    "could not read the MIDI file"},
        FailureCase{"NotAMidiFile", {"render", "RECORDER", "OUT", "--midi", "DIR/notmidi.mid"}, 1,
                    "could not read the MIDI file"},
        FailureCase{"MidiTempoNoPluginIsTold", {"render", "RECORDER", "OUT", "--midi", "DIR/fast.mid"}, 1,
                    "the MIDI file starts at 1200 BPM, beyond the 1 to 999 a plug-in is told: give --tempo"},
        FailureCase{"MidiSignatureNoPluginIsTold", {"render", "RECORDER", "OUT", "--midi", "DIR/odd.mid"}, 1,
                    "the MIDI file starts in 4/256, which no plug-in is told: give --time-signature"},
        FailureCase{"MidiIntoAnEffect",
                    {"render", "RECORDER", "OUT", "--midi", "DIR/song.mid", "--cid", sessionfx::kEffectCid}, 1,
                    "--midi plays into an instrument, and Session Gain is an effect"},
        FailureCase{"MidiIntoABundleWithoutInstruments",
                    {"render", "/usr/lib/vst3/ZamComp.vst3", "OUT", "--midi", "DIR/song.mid"}, 1, "has none"},
        FailureCase{"MidiWithAnInput", {"render", "RECORDER", "IN", "OUT", "--midi", "DIR/song.mid"}, 64,
                    "render with --midi needs a bundle and an output file, and no input"},
        FailureCase{"MidiAndNotes", {"render", "RECORDER", "OUT", "--midi", "DIR/song.mid", "--notes"}, 64,
                    "--notes and --midi"},
        FailureCase{"RateWithoutMidi", {"render", "RECORDER", "IN", "OUT", "--rate", "44100"}, 64,
                    "--rate and --channels go with --midi"},
        FailureCase{"RateTooLow", {"render", "RECORDER", "OUT", "--midi", "DIR/song.mid", "--rate", "100"}, 64,
                    "--rate needs a sample rate from 8000 to 384000"},
        FailureCase{"ThreeChannels", {"render", "RECORDER", "OUT", "--midi", "DIR/song.mid", "--channels", "3"}, 64,
                    "--channels needs 1 or 2"},
        FailureCase{"TempoZero", {"render", "RECORDER", "IN", "OUT", "--tempo", "0"}, 64, "--tempo needs beats"},
        FailureCase{"TempoTooFast", {"render", "RECORDER", "IN", "OUT", "--tempo", "1000"}, 64, "from 1 to 999"},
        FailureCase{"TempoNotANumber", {"render", "RECORDER", "IN", "OUT", "--tempo", "fast"}, 64,
                    "--tempo needs a number"},
        FailureCase{"DenominatorNotAPowerOfTwo", {"render", "RECORDER", "IN", "OUT", "--time-signature", "4/3"}, 64,
                    "--time-signature needs N/D"},
        FailureCase{"NumeratorZero", {"render", "RECORDER", "IN", "OUT", "--time-signature", "0/4"}, 64,
                    "--time-signature needs N/D"},
        FailureCase{"SignatureWithoutSlash", {"render", "RECORDER", "IN", "OUT", "--time-signature", "44"}, 64,
                    "--time-signature needs N/D"},
        FailureCase{"AutomateWithoutFile", {"render", "RECORDER", "IN", "OUT", "--automate", "Gain"}, 64,
                    "--automate needs ID=FILE"},
        FailureCase{"MissingAutomationFile", {"render", "RECORDER", "IN", "OUT", "--automate", "Gain=DIR/none.txt"},
                    1, "could not read the automation file"},
        FailureCase{"BadTime", {"render", "RECORDER", "IN", "OUT", "--automate", "Gain=DIR/badtime.txt"}, 1,
                    "badtime.txt line 4: the time must be a number of seconds, 0 or more, not \"soon\""},
        FailureCase{"NegativeTime", {"render", "RECORDER", "IN", "OUT", "--automate", "1=DIR/negative.txt"}, 1,
                    "negative.txt line 1: the time must be"},
        FailureCase{"NoValue", {"render", "RECORDER", "IN", "OUT", "--automate", "1=DIR/novalue.txt"}, 1,
                    "novalue.txt line 2: needs a time in seconds and a value"},
        FailureCase{"NormalizedBeyondOne", {"render", "RECORDER", "IN", "OUT", "--automate", "1=DIR/beyond.txt"}, 1,
                    "beyond.txt line 1: a bare number after an id is normalized, 0 to 1"},
        FailureCase{"NoPoints", {"render", "RECORDER", "IN", "OUT", "--automate", "1=DIR/empty.txt"}, 1,
                    "holds no points"},
        FailureCase{"TextThePluginCannotRead",
                    {"render", "RECORDER", "IN", "OUT", "--automate", "Gain=DIR/unreadable.txt"}, 1,
                    "unreadable.txt line 1: the plug-in could not read that value"},
        FailureCase{"UnknownTitle", {"render", "RECORDER", "IN", "OUT", "--automate", "Volume=DIR/fine.txt"}, 1,
                    "--automate Volume="}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

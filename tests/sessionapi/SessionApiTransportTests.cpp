// The transport an open names (tempo, time signature) reaches every block the
// plug-in runs, through the real helper; absent, the plug-in is told 120 and
// 4/4; values no block could be told are the helper's error, and no session.
#include "SessionApiSupport.h"

#include "support/TempDir.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace sessionapitest {
namespace {

// The fixture's log of what its blocks were told, named for the helper (which
// inherits the test's environment) for as long as it lives.
class EventLog {
public:
    // The helper inherits this process's environment, so the variable must be set before the
    // session opens; the third argument of 1 replaces any value an earlier test left.
    EventLog() : path_((dir_.path() / "events.log").string()) { ::setenv("TV3_FIXTURE_EVENT_LOG", path_.c_str(), 1); }
    // Removing the variable keeps helpers started by later tests from writing into this log.
    ~EventLog() { ::unsetenv("TV3_FIXTURE_EVENT_LOG"); }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // One record per block, with fields in the order they are parsed from a line that starts with
    // "transport".
    struct Transport {
        long long first;
        double tempo;
        int numerator, denominator;
        double projectTimeMusic, barPositionMusic;
    };
    // Reads the whole log afresh on each call. Lines of any other kind, or lines that fail to
    // parse, are skipped, and a missing file gives an empty list.
    std::vector<Transport> transports() const {
        std::vector<Transport> out;
        std::ifstream in(path_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind;
            Transport t{};
            if (words >> kind && kind == "transport" &&
                words >> t.first >> t.tempo >> t.numerator >> t.denominator >> t.projectTimeMusic >> t.barPositionMusic)
                out.push_back(t);
        }
        return out;
    }

private:
    tv3test::TempDir dir_;
    std::string path_;
};

// An empty optional leaves that field unset in the open options; the want fields are what every
// block must be told.
struct GivenCase {
    const char* name;
    bool instrument;
    std::optional<double> tempo;
    std::optional<std::int64_t> numerator, denominator;
    double wantTempo;
    int wantNumerator, wantDenominator;
};

// Absent fields fall back separately: "InstrumentDenominatorAlone" sets only 2 and expects 120 and
// 4/2. The limits row uses 999, 255 and 128, which are accepted, while 1000 and 256 are refused
// below.
const GivenCase kGiven[] = {
    {"EffectDefaults", false, std::nullopt, std::nullopt, std::nullopt, 120, 4, 4},
    {"InstrumentDefaults", true, std::nullopt, std::nullopt, std::nullopt, 120, 4, 4},
    {"EffectTempoAndSignature", false, 87.25, 7, 8, 87.25, 7, 8},
    {"InstrumentTempoAndSignature", true, 180, 3, 4, 180, 3, 4},
    {"InstrumentTempoAlone", true, 60, std::nullopt, std::nullopt, 60, 4, 4},
    {"EffectSignatureAlone", false, std::nullopt, 6, 8, 120, 6, 8},
    {"InstrumentDenominatorAlone", true, std::nullopt, std::nullopt, 2, 120, 4, 2},
    {"InstrumentLimits", true, 999, 255, 128, 999, 255, 128},
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const GivenCase& c, std::ostream* os) { *os << c.name; }

class TransportGiven : public testing::TestWithParam<GivenCase> {};

TEST_P(TransportGiven, ReachesEveryBlock) {
    const GivenCase& c = GetParam();
    // Created before the open so that the helper started by the open sees the log's path.
    EventLog log;
    PluginBridgeOpenOptions open = fixtureOpen("session_records_events", c.instrument, 4800);
    open.tempo = c.tempo;
    open.timeSigNumerator = c.numerator;
    open.timeSigDenominator = c.denominator;
    auto session = PluginBridgeSession::open(TV3_HELPER_PATH, open);
    ASSERT_TRUE(session) << session.error().message;
    Planar in = testSignal(2, 4800), out(2, std::vector<float>(4800));
    constexpr int kBlocks = 6;
    for (int b = 0; b < kBlocks; ++b) {
        const auto outputs = outputsOf(out);
        // An instrument gets no input buses, only outputs.
        auto error = c.instrument ? session->process({}, outputs, 4800) : session->process(inputsOf(in), outputs, 4800);
        ASSERT_FALSE(error) << error->message;
    }
    // The log is read only after quitting, once all six blocks have run.
    session->quit();
    const auto seen = log.transports();
    // Exactly one transport record is expected for each block processed.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kBlocks));
    // Bar length in quarter notes. For 7/8 this is 4*7/8 = 3.5, and for 4/2 it is 8.
    const double barQuarters = 4.0 * c.wantNumerator / c.wantDenominator;
    for (int b = 0; b < kBlocks; ++b) {
        SCOPED_TRACE(b);
        // Block b starts at frame 4800*b because every block is 4800 frames.
        EXPECT_EQ(seen[b].first, 4800LL * b);
        EXPECT_EQ(seen[b].tempo, c.wantTempo);
        EXPECT_EQ(seen[b].numerator, c.wantNumerator);
        EXPECT_EQ(seen[b].denominator, c.wantDenominator);
        // Musical positions are checked only for instruments.
        if (c.instrument) {
            // 4800 frames are a tenth of a second at 48000 Hz.
            const double quarters = 0.1 * b * c.wantTempo / 60.0;
            EXPECT_NEAR(seen[b].projectTimeMusic, quarters, 1e-9);
            // The bar position is the start of the bar that holds the current position. For 999
            // BPM in 255/128, block 5 is at 8.325 quarters and a bar is 7.96875 quarters, so
            // floor(1.04…) = 1 and the bar starts at 7.96875. The 1e-9 keeps a quotient that
            // should be a whole number from flooring one bar low.
            EXPECT_NEAR(seen[b].barPositionMusic, std::floor(quarters / barQuarters + 1e-9) * barQuarters, 1e-9);
        }
    }
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Open, TransportGiven, testing::ValuesIn(kGiven),
                         [](const testing::TestParamInfo<GivenCase>& info) { return info.param.name; });

struct RefusedCase {
    const char* name;
    std::optional<double> tempo;
    std::optional<std::int64_t> numerator, denominator;
    // Matched as a substring, so a row can name only the part of the text it cares about.
    const char* says; // part of the helper's text
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// "DenominatorZero" sets no numerator, yet the text shows 4/0: the default numerator is filled in
// before the check. A denominator of 3 or 12 is refused even though it is in range.
const RefusedCase kRefused[] = {
    {"TempoZero", 0.0, std::nullopt, std::nullopt, "tempo of 0 BPM"},
    {"TempoNegative", -120.0, std::nullopt, std::nullopt, "tempo of -120 BPM"},
    {"TempoTooFast", 1000.0, std::nullopt, std::nullopt, "tempo of 1000 BPM; the helper takes 1 to 999"},
    {"TempoTooSlow", 0.5, std::nullopt, std::nullopt, "tempo of 0.5 BPM"},
    {"TempoNaN", kNaN, std::nullopt, std::nullopt, "tempo of nan BPM"},
    {"TempoInfinite", kInfinity, std::nullopt, std::nullopt, "tempo of inf BPM"},
    {"NumeratorZero", std::nullopt, 0, 4, "time signature of 0/4"},
    {"NumeratorTooLarge", std::nullopt, 256, 4, "time signature of 256/4"},
    {"NumeratorBeyond32Bits", std::nullopt, std::int64_t{1} << 40, 4, "time signature of 1099511627776/4"},
    {"DenominatorThree", std::nullopt, 4, 3, "time signature of 4/3"},
    {"DenominatorZero", std::nullopt, std::nullopt, 0, "time signature of 4/0"},
    {"DenominatorNegative", std::nullopt, 4, -8, "time signature of 4/-8"},
    {"DenominatorTooLarge", std::nullopt, 4, 256, "a power of two from 1 to 128"},
    {"GoodTempoBadSignature", 100.0, 5, 12, "time signature of 5/12"},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class TransportRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(TransportRefused, IsTheHelpersErrorAndNoSession) {
    const RefusedCase& c = GetParam();
    // Opened as an instrument, so any refusal comes from the transport values.
    PluginBridgeOpenOptions open = fixtureOpen("session_gain", true);
    open.tempo = c.tempo;
    open.timeSigNumerator = c.numerator;
    open.timeSigDenominator = c.denominator;
    auto session = PluginBridgeSession::open(TV3_HELPER_PATH, open);
    ASSERT_FALSE(session);
    // helperError means the refusal is reported by the helper rather than decided on the client
    // side.
    EXPECT_EQ(session.error().kind, Kind::helperError) << session.error().message;
    EXPECT_THAT(session.error().message, testing::HasSubstr(c.says));
}

INSTANTIATE_TEST_SUITE_P(Open, TransportRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// A refused transport leaves the helper serving: the same session then opens
// the class with values it can use.
TEST(TransportRefusedSession, GoesOnAndOpensWithGoodValues) {
    // Started with no class open, so the same session can try several opens in turn.
    auto session = PluginBridgeSession::start(TV3_HELPER_PATH);
    ASSERT_TRUE(session) << session.error().message;
    PluginBridgeOpenOptions open = fixtureOpen("session_gain");
    open.tempo = -1;
    auto refused = session->open(open);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::helperError);
    // Only the tempo changes between the refused open and this one.
    open.tempo = 140;
    auto opened = session->open(open);
    EXPECT_TRUE(opened) << opened.error().message;
}

} // namespace
} // namespace sessionapitest

// The transport that tv3m_plugin_set_transport gives every block: the tempo
// and time signature as set, the musical position and bar line derived from
// them, and values out of range refused without changing anything.
#include "instance/ProbeAccess.h"

#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <cmath>
#include <limits>
#include <vector>

namespace probetest {
namespace {

using Steinberg::Vst::ProcessContext;

// Runs one block of `frames` frames. An instrument goes through tv3m_plugin_process_events with no
// events. An effect goes through tv3m_plugin_process with its input held at 0.5. The function
// answers the call's return code, which the tests expect to be 0.
int32_t runBlock(tv3m_plugin* p, bool instrument, int32_t frames) {
    Audio in(2, frames, 0.5f), out(2, frames);
    return instrument ? tv3m_plugin_process_events(p, out.data(), 2, frames, nullptr, 0)
                      : tv3m_plugin_process(p, in.data(), out.data(), 2, frames);
}

// One transport set before any block. blocksBefore blocks run first, and the block checked is the
// one after them, so it starts at blocksBefore × frames samples.
struct SetTransportCase {
    const char* name;
    bool instrument;
    double tempo;
    int32_t numerator, denominator;
    int32_t frames, blocksBefore; // at 48000 Hz
    // For InstrumentThreeFourThirdBar, 7 × 12000 = 84000 frames at 240 BPM, where a quarter is
    // 12000 frames, gives 7 quarters. For InstrumentFastestTempo, 4800 frames at 999 BPM gives
    // 4800 × 999 / (48000 × 60) = 999/600 quarters.
    double projectTimeMusic;      // quarter notes; an effect is told none
    // The bar line at or before projectTimeMusic, in quarters. A bar of n/d lasts 4n/d quarters,
    // so 3/4 puts bars at 0, 3 and 6, and 7 quarters fall in the bar from 6. 6/8 lasts 3 quarters,
    // so 3 quarters is a bar line, while one frame per block less gives 2.999875 and bar 0.
    double barPositionMusic;
};

// At 48000 Hz, 12000 frames are a quarter note at 240 BPM, a half at 120.
const SetTransportCase kSet[] = {
    {"EffectSeesTempoAndSignature", false, 93.5, 7, 8, 4800, 3, 0, 0},
    {"InstrumentThreeFourThirdBar", true, 240, 3, 4, 12000, 7, 7, 6},
    {"InstrumentSixEightOnTheBarLine", true, 120, 6, 8, 24000, 3, 3, 3},
    {"InstrumentSixEightJustBeforeIt", true, 120, 6, 8, 23999, 3, 3 * 23999 / 24000.0, 0},
    {"InstrumentFiveSixteenths", true, 60, 5, 16, 12000, 5, 1.25, 1.25},
    {"InstrumentSlowestTempo", true, 1, 1, 1, 48000, 60, 1, 0},
    {"InstrumentFastestTempo", true, 999, 255, 128, 4800, 1, 999.0 / 600, 0},
};

// Lets gtest print a case by its name instead of as raw bytes.
void PrintTo(const SetTransportCase& c, std::ostream* os) { *os << c.name; }

class SetTransport : public ProbeTest, public ::testing::WithParamInterface<SetTransportCase> {};

TEST_P(SetTransport, EveryBlockCarriesIt) {
    const SetTransportCase& c = GetParam();
    std::string error;
    PluginPtr p = create({c.instrument, 2, 48000, 48000, {}}, &error);
    ASSERT_TRUE(p) << error;
    ASSERT_EQ(tv3m_plugin_set_transport(p.get(), c.tempo, c.numerator, c.denominator), 0);
    // Uses <= so that blocksBefore + 1 blocks run; only the last one's context is checked.
    for (int i = 0; i <= c.blocksBefore; ++i) ASSERT_EQ(runBlock(p.get(), c.instrument, c.frames), 0);
    // lastBlock in the probe's record is overwritten by every process call, so it holds the block
    // run last.
    ASSERT_TRUE(r->lastBlock.hasContext);
    const ProcessContext& t = r->lastBlock.context;
    // Compared exactly, since the tempo must arrive as it was set.
    EXPECT_EQ(t.tempo, c.tempo);
    EXPECT_EQ(t.timeSigNumerator, c.numerator);
    EXPECT_EQ(t.timeSigDenominator, c.denominator);
    // Widened before multiplying, so the product is an int64_t multiplication.
    EXPECT_EQ(t.projectTimeSamples, static_cast<int64_t>(c.blocksBefore) * c.frames);
    EXPECT_NEAR(t.projectTimeMusic, c.projectTimeMusic, 1e-9);
    EXPECT_NEAR(t.barPositionMusic, c.barPositionMusic, 1e-9);
    const uint32_t music = ProcessContext::kProjectTimeMusicValid | ProcessContext::kBarPositionValid;
    // The musical position and bar flags are expected together for an instrument, and neither for
    // an effect.
    EXPECT_EQ((t.state & music) == music, c.instrument);
    // Tempo and time signature are flagged valid for both kinds of plug-in.
    EXPECT_NE(t.state & ProcessContext::kTempoValid, 0u);
    EXPECT_NE(t.state & ProcessContext::kTimeSigValid, 0u);
}

INSTANTIATE_TEST_SUITE_P(Values, SetTransport, ::testing::ValuesIn(kSet),
                         [](const ::testing::TestParamInfo<SetTransportCase>& info) { return info.param.name; });

struct RefusedCase {
    const char* name;
    double tempo;
    int32_t numerator, denominator;
};

// The accepted cases reach tempo 1 and 999, numerator 255 and denominator 128. Each case here
// breaks one of the three values while the other two stay in range.
const RefusedCase kRefused[] = {
    {"TempoZero", 0, 4, 4},
    {"TempoNegative", -120, 4, 4},
    {"TempoBelowOne", 0.99, 4, 4},
    {"TempoAboveMost", 999.5, 4, 4},
    {"TempoNaN", std::numeric_limits<double>::quiet_NaN(), 4, 4},
    {"TempoInfinite", std::numeric_limits<double>::infinity(), 4, 4},
    {"NumeratorZero", 120, 0, 4},
    {"NumeratorNegative", 120, -3, 4},
    {"NumeratorAboveMost", 120, 256, 4},
    {"DenominatorZero", 120, 4, 0},
    {"DenominatorNegative", 120, 4, -4},
    {"DenominatorNotAPowerOfTwo", 120, 4, 6},
    {"DenominatorThree", 120, 4, 3},
    {"DenominatorAboveMost", 120, 4, 256},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedTransport : public ProbeTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTransport, ChangesNothing) {
    const RefusedCase& c = GetParam();
    // tv3m_transport_valid refuses the same values without any instance.
    EXPECT_EQ(tv3m_transport_valid(c.tempo, c.numerator, c.denominator), 0);
    PluginPtr p = createInstrument(2, 512);
    ASSERT_TRUE(p);
    // A non-default transport is set first, so a refused call that reset the transport to 120 in
    // 4/4 would still be caught.
    ASSERT_EQ(tv3m_plugin_set_transport(p.get(), 90, 3, 4), 0);
    // A refusal answers -1 and must leave the 90 BPM, 3/4 transport in place.
    EXPECT_EQ(tv3m_plugin_set_transport(p.get(), c.tempo, c.numerator, c.denominator), -1);
    ASSERT_EQ(runBlock(p.get(), true, 256), 0);
    const ProcessContext& t = r->lastBlock.context;
    EXPECT_EQ(t.tempo, 90);
    EXPECT_EQ(t.timeSigNumerator, 3);
    EXPECT_EQ(t.timeSigDenominator, 4);
}

INSTANTIATE_TEST_SUITE_P(Values, RefusedTransport, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// Before any tv3m_plugin_set_transport, a block carries 120 BPM in 4/4. tv3m_transport_valid
// answers 1 for values in range.
TEST_F(ProbeTest, TransportIsOneTwentyInFourFourUntilSetAndANullInstanceIsRefused) {
    PluginPtr p = createEffect(2, 512);
    ASSERT_TRUE(p);
    ASSERT_EQ(runBlock(p.get(), false, 64), 0);
    EXPECT_EQ(r->lastBlock.context.tempo, 120.0);
    EXPECT_EQ(r->lastBlock.context.timeSigNumerator, 4);
    EXPECT_EQ(r->lastBlock.context.timeSigDenominator, 4);
    EXPECT_EQ(tv3m_plugin_set_transport(nullptr, 120, 4, 4), -1);
    EXPECT_EQ(tv3m_transport_valid(120, 4, 4), 1);
}

} // namespace
} // namespace probetest

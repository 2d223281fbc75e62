// The session fixtures themselves, in this process through the module layer:
// what the end-to-end tests take for granted about them holds here first, so
// a failure there points at the session, not at its fixture.
#include "plugins/session/SessionFixtureIds.h"
#include "support/BundleCopy.h"
#include "tv3m.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Lets each test hold a plug-in in a unique_ptr, so an ASSERT that returns early still destroys
// the instance through the module layer.
struct PluginDeleter {
    void operator()(tv3m_plugin* p) const { tv3m_plugin_destroy(p); }
};
using PluginPtr = std::unique_ptr<tv3m_plugin, PluginDeleter>;

// Creates the named fixture bundle in this process at 48000 Hz in stereo, as the instrument class
// when instrument is set and as the effect class otherwise; on failure it records the module
// layer's text and returns an empty pointer, which each caller stops on with ASSERT_TRUE.
PluginPtr create(const std::string& name, bool instrument = false, int32_t block = 512) {
    const std::string path = tv3test::fixtureBundle(TV3_FIXTURE_DIR, name);
    char error[512] = {};
    tv3m_plugin* p = instrument ? tv3m_plugin_create_instrument(path.c_str(), sessionfx::kInstrumentCid, 48000, block, 2,
                                                                error, sizeof error)
                                : tv3m_plugin_create(path.c_str(), sessionfx::kEffectCid, 48000, block, 2, error,
                                                     sizeof error);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_NE(p, nullptr) << name << ": " << error;
    return PluginPtr(p);
}

// Two channels of input filled with value and of output pre-filled with -9, plus the pointer
// arrays the C process calls take; a sample the plug-in never writes stays at -9 and cannot pass
// for processed audio.
struct Block {
    std::vector<float> in[2], out[2];
    float* inPtr[2];
    float* outPtr[2];
    explicit Block(int frames, float value = 1.0f) {
        for (int c = 0; c < 2; ++c) {
            in[c].assign(frames, value);
            out[c].assign(frames, -9.0f);
            inPtr[c] = in[c].data();
            outPtr[c] = out[c].data();
        }
    }
};

// With input at 1.0, the default gain gives 1.0 back and normalized 0.25 gives 0.5. The first edit
// count is 3: the two param_set calls plus one edit from the block once Report is on. The next
// three blocks give 3 again, one per block, so taking the count must reset it, or the second read
// would be 6.
TEST(SessionFixtures, TheGainEffectMultipliesReportsLatencyAndEditsWhenAsked) {
    PluginPtr p = create("session_gain");
    ASSERT_TRUE(p);
    EXPECT_EQ(tv3m_plugin_latency(p.get()), sessionfx::kLatency);
    EXPECT_EQ(tv3m_param_count(p.get()), 2);
    Block b(64);
    ASSERT_EQ(tv3m_plugin_process(p.get(), b.inPtr, b.outPtr, 2, 64), 0);
    EXPECT_EQ(b.out[1][63], 1.0f);
    tv3m_param_set(p.get(), sessionfx::kGainId, 0.25);
    tv3m_param_set(p.get(), sessionfx::kReportId, 1);
    ASSERT_EQ(tv3m_plugin_process(p.get(), b.inPtr, b.outPtr, 2, 64), 0);
    EXPECT_EQ(b.out[0][0], 0.5f);
    EXPECT_EQ(tv3m_plugin_take_edit_count(p.get()), 3); // two sets, one edit from the block
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tv3m_plugin_process(p.get(), b.inPtr, b.outPtr, 2, 64), 0);
    EXPECT_EQ(tv3m_plugin_take_edit_count(p.get()), 3);
    int32_t component = 0, controller = 0;
    // A null buffer with capacity 0 only asks for the size: the call succeeds and writes the bytes
    // needed into component or controller.
    EXPECT_EQ(tv3m_state_save(p.get(), nullptr, 0, &component), 0);
    EXPECT_EQ(tv3m_controller_state_save(p.get(), nullptr, 0, &controller), 0);
    EXPECT_EQ(component, sessionfx::kComponentStateBytes);
    EXPECT_EQ(controller, sessionfx::kControllerStateBytes);
}

// Gain reads its own display back; Report refuses every text; Look-ahead
// does not implement the conversion.
TEST(SessionFixtures, GainReadsItsTextsAndTheOtherParametersDoNot) {
    PluginPtr p = create("session_gain");
    ASSERT_TRUE(p);
    double value = -1;
    char error[128] = {};
    ASSERT_EQ(tv3m_param_from_text(p.get(), sessionfx::kGainId, "1.500", &value, error, sizeof error), 0) << error;
    // "1.500" reads as normalized 0.75 and 0.75 displays as "1.500" again; with 0.25 giving 0.5
    // above, these pairs fit a gain shown as twice the normalized value.
    EXPECT_EQ(value, 0.75);
    char shown[64] = {};
    ASSERT_EQ(tv3m_param_display(p.get(), sessionfx::kGainId, value, shown, sizeof shown), 0);
    EXPECT_STREQ(shown, "1.500");
    EXPECT_EQ(tv3m_param_from_text(p.get(), sessionfx::kGainId, "1.5x", &value, error, sizeof error), -1);
    EXPECT_EQ(tv3m_param_from_text(p.get(), sessionfx::kReportId, "1", &value, error, sizeof error), -1);
    EXPECT_STREQ(error, "the plug-in could not read that value");
    EXPECT_EQ(value, 0.75);

    PluginPtr lookAhead = create("session_lookahead");
    ASSERT_TRUE(lookAhead);
    // A refusal for Look-ahead next to a success for Gain on the same instance shows the refusal
    // is per parameter, not for the whole fixture.
    EXPECT_EQ(tv3m_param_from_text(lookAhead.get(), sessionfx::kLookAheadId, "0", &value, error, sizeof error), -1);
    EXPECT_EQ(tv3m_param_from_text(lookAhead.get(), sessionfx::kGainId, "0", &value, error, sizeof error), 0);
    EXPECT_EQ(value, 0.0);
}

// Pitch 64 at velocity 1.0 gives 1.0 × 64 / 128 = 0.5. The note starts exactly at offset 100, so
// frame 99 is still 0, and is held to the block's end; in the next block the event at offset 40
// stops it, leaving frames 0 to 39 at 0.5.
TEST(SessionFixtures, TheInstrumentHoldsVelocityTimesPitchOver128WhileANoteSounds) {
    PluginPtr p = create("session_gain", true, 256);
    ASSERT_TRUE(p);
    EXPECT_EQ(tv3m_plugin_output_channels(p.get()), 2);
    EXPECT_EQ(tv3m_plugin_has_audio_input(p.get()), 0);
    Block b(256);
    const tv3m_note_event on{100, 0, 64, 1.0f};
    ASSERT_EQ(tv3m_plugin_process_events(p.get(), b.outPtr, 2, 256, &on, 1), 0);
    EXPECT_EQ(b.out[0][99], 0.0f);
    EXPECT_EQ(b.out[0][100], 0.5f);
    EXPECT_EQ(b.out[1][255], 0.5f);
    const tv3m_note_event off{40, 1, 64, 0.0f};
    ASSERT_EQ(tv3m_plugin_process_events(p.get(), b.outPtr, 2, 256, &off, 1), 0);
    EXPECT_EQ(b.out[0][39], 0.5f);
    EXPECT_EQ(b.out[0][40], 0.0f);
}

// A buffer of exactly the size first reported is refused with -1, and the second ask reports first
// + 1: each save grows by one byte.
TEST(SessionFixtures, TheGrowingStateIsLongerOnEveryAsk) {
    PluginPtr p = create("session_state_grows");
    ASSERT_TRUE(p);
    int32_t first = 0, second = 0;
    ASSERT_EQ(tv3m_state_save(p.get(), nullptr, 0, &first), 0);
    std::vector<char> buffer(static_cast<std::size_t>(first));
    EXPECT_EQ(tv3m_state_save(p.get(), buffer.data(), first, &second), -1) << "a copy of the asked size must not fit";
    EXPECT_EQ(second, first + 1);
}

// The refusing fixture saves normally, sizing first and then filling, yet load returns -1 for
// those very bytes.
TEST(SessionFixtures, TheRefusingComponentRefusesAndTheEmptyControllerHasNoParameters) {
    PluginPtr refusing = create("session_rejects_state");
    ASSERT_TRUE(refusing);
    int32_t size = 0;
    ASSERT_EQ(tv3m_state_save(refusing.get(), nullptr, 0, &size), 0);
    std::vector<char> saved(static_cast<std::size_t>(size));
    ASSERT_EQ(tv3m_state_save(refusing.get(), saved.data(), size, &size), 0);
    EXPECT_EQ(tv3m_state_load(refusing.get(), saved.data(), size), -1);

    PluginPtr empty = create("session_no_params");
    ASSERT_TRUE(empty);
    EXPECT_EQ(tv3m_param_count(empty.get()), 0);
}

} // namespace

// "open" and "process": stored block sizes and channel counts, refusals, the
// shape of the replies, audio through the gain effect and notes into the
// tone instrument, and edits reported during blocks.
#include "session/SessionHarness.h"

#include "TarvelPluginBridge/PluginBridgeAudio.h"
#include "support/TempDir.h"
#include "tv3m.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace sessiontest {
namespace {

// The one text every refused process request gets, whether the frame count, the channel count or
// the payload size is what does not fit.
constexpr const char* kMalformed = "the audio block arrived malformed";

// An error reply: the text and nothing else, no payload.
void expectError(const Reply& r, const std::string& text) {
    // Comparing with a whole reply built from the text also requires every other field to be
    // absent; value_or keeps the failure message printable when no error came at all.
    EXPECT_EQ(r.message, Message::reply(text)) << "error: " << r.message.error.value_or("(none)");
    EXPECT_TRUE(r.payload.empty());
}

// One block through the effect; checks the output is the input times `gain`.
void expectGainBlock(PluginBridgeClient& client, int channels, int frames, float gain) {
    const auto in = testSignal(channels, frames);
    Reply r = succeed(client, processRequest(frames), bytesOf(in, frames));
    ASSERT_EQ(r.payload.size(), static_cast<std::size_t>(channels) * frames * 4);
    // The payload holds channels × frames float samples of 4 bytes; each channel's frames come as
    // one run after the previous channel's, hence the index c * frames + i. Two channels of 64
    // frames make 512 bytes.
    const std::vector<float> out = samples(r.payload);
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < frames; ++i) {
            // Exact equality holds because the gains used in this file are 1 and 0.5, powers of
            // two that scale a float without rounding.
            ASSERT_EQ(out[c * frames + i], in[c][i] * gain) << "channel " << c << " frame " << i;
        }
    }
}

// One open case: maxBlock and channels as sent, where nullopt leaves the field out of the request,
// and the block size and channel count the session then works with.
struct StoredSizes {
    const char* name;
    std::optional<std::int64_t> maxBlock, channels;
    int storedBlock, storedChannels;
};

class OpenStores : public testing::TestWithParam<StoredSizes> {};

// The stored block size is a ceiling, not a fixed size: a full block passes, one frame more is
// malformed, and a 1-frame block at the end still passes. The wrong channel count is whichever of
// 1 and 2 was not stored.
TEST_P(OpenStores, TheBlockSizeAndChannelCountThatProcessThenAccepts) {
    const StoredSizes& c = GetParam();
    auto client = startHelper();
    ASSERT_TRUE(client);
    Reply opened = call(*client, openRequest(fixture("session_gain"), sessionfx::kEffectCid, c.maxBlock, c.channels));
    ASSERT_FALSE(opened.message.error) << *opened.message.error;
    expectGainBlock(*client, c.storedChannels, c.storedBlock, 1.0f);
    const int over = c.storedBlock + 1;
    expectError(call(*client, processRequest(over), bytesOf(testSignal(c.storedChannels, over), over)), kMalformed);
    const int wrongChannels = c.storedChannels == 2 ? 1 : 2;
    expectError(call(*client, processRequest(c.storedBlock),
                     bytesOf(testSignal(wrongChannels, c.storedBlock), c.storedBlock)),
                kMalformed);
    expectGainBlock(*client, c.storedChannels, 1, 1.0f);
}

// Across the cases: a maxBlock under 64, including 0 and -7, is raised to 64, 65 is kept, and an
// absent one becomes 4096; absent channels become 2 and mono stays 1. Each name doubles as the
// gtest parameter name.
INSTANTIATE_TEST_SUITE_P(Open, OpenStores,
                         testing::Values(StoredSizes{"MaxBlock10Is64", 10, 2, 64, 2},
                                         StoredSizes{"MaxBlock64Is64", 64, 2, 64, 2},
                                         StoredSizes{"MaxBlock65Is65", 65, 2, 65, 2},
                                         StoredSizes{"MaxBlockZeroIs64", 0, 2, 64, 2},
                                         StoredSizes{"MaxBlockNegativeIs64", -7, 2, 64, 2},
                                         StoredSizes{"NoMaxBlockIs4096", std::nullopt, 2, 4096, 2},
                                         StoredSizes{"NoChannelsIsStereo", 512, std::nullopt, 512, 2},
                                         StoredSizes{"Mono", 512, 1, 512, 1}),
                         [](const auto& info) { return info.param.name; });

// As the whole message is compared, outputChannels must be absent for an effect, the reverse of
// the instrument reply below.
TEST(Open, TheEffectReplyHasLatencyAndInputButNoOutputChannels) {
    auto client = startHelper();
    ASSERT_TRUE(client);
    Reply r = succeed(*client, openRequest(fixture("session_gain"), sessionfx::kEffectCid));
    Message expected = Message::reply();
    expected.latency = sessionfx::kLatency;
    expected.hasAudioInput = true;
    expected.hasEditor = false; // probed: the fixture has no view
    EXPECT_EQ(r.message, expected);
    EXPECT_TRUE(r.payload.empty());
}

TEST(Open, TheInstrumentReplyHasOutputChannelsAndNoAudioInput) {
    auto client = startHelper();
    ASSERT_TRUE(client);
    Message open = openRequest(fixture("session_gain"), sessionfx::kInstrumentCid, 512, 2, true);
    open.wantsEditor = false;
    Reply r = succeed(*client, open);
    Message expected = Message::reply();
    expected.outputChannels = 2;
    expected.latency = sessionfx::kLatency;
    expected.hasAudioInput = false;
    expected.hasEditor = false;
    EXPECT_EQ(r.message, expected);
}

// The fixture's latency follows the rate here, 16 at 24000 and 64 at 96000, so the reply's latency
// shows which rate the instance got; an absent rate answering 32 sits between them at 48000. Each
// case starts its own helper because a second open is refused.
TEST(Open, TheSampleRateIsTheRequestedOneOr48000) {
    const std::pair<std::optional<double>, std::int64_t> cases[] = {{std::nullopt, 32}, {96000.0, 64}, {24000.0, 16}};
    for (const auto& [rate, latency] : cases) {
        SCOPED_TRACE(rate ? std::to_string(*rate) : "absent");
        auto client = startHelper();
        ASSERT_TRUE(client);
        Message open = openRequest(fixture("session_gain"), sessionfx::kEffectCid);
        open.sampleRate = rate;
        EXPECT_EQ(succeed(*client, open).message.latency, std::optional<std::int64_t>(latency));
    }
}

TEST(Open, WantsEditorFalseRepliesHasEditorFalse) {
    auto client = startHelper();
    ASSERT_TRUE(client);
    Message open = openRequest(fixture("session_gain"), sessionfx::kEffectCid);
    open.wantsEditor = false;
    Reply r = succeed(*client, open);
    EXPECT_EQ(r.message.hasEditor, std::optional<bool>(false));
}

// A second open is refused whatever it holds, even a bare open naming nothing. A full 512-frame
// stereo block afterwards shows the first instance kept its 512 frames and 2 channels, not the 64
// frames and mono of the first refused request.
TEST(Open, ASecondOpenIsRefusedWhateverItNamesAndTheFirstStaysInUse) {
    auto client = startHelper();
    ASSERT_TRUE(client);
    openFixture(*client, "session_gain", false, 512, 2);
    const Message seconds[] = {
        openRequest(fixture("session_gain"), sessionfx::kEffectCid, 64, 1),
        openRequest(fixture("session_no_params"), sessionfx::kInstrumentCid, 64, 2, true),
        request(Op::open),
    };
    for (const Message& m : seconds) expectError(call(*client, m), "an instance is already open");
    // The first instance's settings are untouched.
    expectGainBlock(*client, 2, 512, 1.0f);
}

// A missing class id, a missing path or both give the same refusal; the open at the end succeeding
// shows none of them left an instance behind, since a second open would be refused.
TEST(Open, ARequestWithoutPathOrClassIdNamesNoPlugIn) {
    auto client = startHelper();
    ASSERT_TRUE(client);
    Message noCid = openRequest(fixture("session_gain"), sessionfx::kEffectCid);
    noCid.cid.reset();
    Message noPath = openRequest(fixture("session_gain"), sessionfx::kEffectCid);
    noPath.path.reset();
    for (const Message& m : {noCid, noPath, request(Op::open)}) {
        expectError(call(*client, m), "the request named no plug-in");
    }
    // Nothing was opened: a proper open still works.
    openFixture(*client, "session_gain");
}

// Each case first goes through tv3m_plugin_create in this process to capture the module layer's
// own text, and the helper's error must equal it exactly. Channel counts 3 and -1 fit in 32 bits,
// so unlike the cases of the test further down they reach the module layer, not the session's
// range check.
TEST(Open, AFailedCreationRepliesWithTheModuleLayersTextAndTheSessionGoesOn) {
    struct Case {
        const char* name;
        std::string path, cid;
        std::int64_t channels;
    };
    const Case cases[] = {
        {"missing bundle", fixture("session_gain") + ".missing", sessionfx::kEffectCid, 2},
        {"unknown class", fixture("session_gain"), "00000000000000000000000000000000", 2},
        {"malformed class id", fixture("session_gain"), "xyz", 2},
        {"empty path", "", sessionfx::kEffectCid, 2},
        {"empty class id", fixture("session_gain"), "", 2},
        {"three channels", fixture("session_gain"), sessionfx::kEffectCid, 3},
        {"negative channels", fixture("session_gain"), sessionfx::kEffectCid, -1},
    };
    auto client = startHelper();
    ASSERT_TRUE(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char error[512] = {};
        tv3m_plugin* direct = tv3m_plugin_create(c.path.c_str(), c.cid.c_str(), 48000, 512,
                                                 static_cast<int32_t>(c.channels), error, sizeof error);
        // Direct creation must fail too, or error would be empty and the comparison would show
        // nothing.
        ASSERT_EQ(direct, nullptr);
        Message m = openRequest(c.path, c.cid.c_str(), 512, c.channels);
        expectError(call(*client, m), error);
    }
    openFixture(*client, "session_gain");
    expectGainBlock(*client, 2, 512, 1.0f);
}

// The loader's text names the file, whatever bytes its name holds; the reply
// must still be valid UTF-8, or the parent could not read it at all.
TEST(Open, AnErrorTextWithBytesThatAreNotUtf8ArrivesAsValidUtf8) {
    // A fake Linux bundle: the shared object sits under Contents/x86_64-linux as in a VST3 bundle
    // but holds plain text, so loading fails with a message naming the file.
    tv3test::TempDir dir;
    const std::filesystem::path folder = dir.path() / "odd.vst3" / "Contents" / "x86_64-linux";
    std::filesystem::create_directories(folder);
    const std::string oddName = std::string("odd\xFF\xC3name.so"); // a stray byte and a cut character
    std::ofstream(folder / oddName) << "this is not an ELF file";
    char direct[512] = {};
    ASSERT_EQ(tv3m_plugin_create((dir / "odd.vst3").c_str(), sessionfx::kEffectCid, 48000, 512, 2, direct,
                                 sizeof direct),
              nullptr);
    // Without this, a loader text that stopped naming the file would let the UTF-8 checks below
    // pass without any odd bytes to convert.
    ASSERT_NE(std::string(direct).find("odd\xFF\xC3name"), std::string::npos)
        << "the loader's text no longer names the file: " << direct;

    auto client = startHelper();
    ASSERT_TRUE(client);
    Reply r = call(*client, openRequest(dir / "odd.vst3", sessionfx::kEffectCid));
    // Checked before reading the error: had the reply broken the connection, there would be no
    // error to read.
    ASSERT_TRUE(client->running()) << "the reply broke the connection";
    ASSERT_TRUE(r.message.error);
    // U+FFFD in UTF-8; the lone 0xFF and the cut-off lead byte 0xC3 each become one replacement
    // character, so "odd", two of them and "name.so" must appear, and no raw 0xFF may remain.
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_NE(r.message.error->find("odd" + replacement + replacement + "name.so"), std::string::npos)
        << *r.message.error;
    EXPECT_EQ(r.message.error->find('\xFF'), std::string::npos);
    // The session goes on.
    openFixture(*client, "session_gain");
    expectGainBlock(*client, 2, 64, 1.0f);
}

// Narrowed to 32 bits, each value would look like a usable count: 2^32 + 2 and -2^32 + 2 truncate
// to 2 channels and 2^32 + 512 to a 512 block, while 2^31 is one past the largest int32. All must
// get the session's own refusal.
TEST(Open, CountsBeyondThirtyTwoBitsAreRefused) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> maxBlock, channels;
    };
    const Case cases[] = {
        {"channels 2^32 + 2", 512, (std::int64_t{1} << 32) + 2},
        {"channels -2^32 + 2", 512, -(std::int64_t{1} << 32) + 2},
        {"maxBlock 2^31", std::int64_t{1} << 31, 2},
        {"maxBlock 2^32 + 512", (std::int64_t{1} << 32) + 512, 2},
        {"maxBlock int64 max", std::numeric_limits<std::int64_t>::max(), 2},
    };
    auto client = startHelper();
    ASSERT_TRUE(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(call(*client, openRequest(fixture("session_gain"), sessionfx::kEffectCid, c.maxBlock, c.channels)),
                    "the request asked for an unsupported channel count or block size");
    }
    openFixture(*client, "session_gain");
    expectGainBlock(*client, 2, 512, 1.0f);
}

// ---- process ----------------------------------------------------------------------

TEST(Process, BeforeOpenEveryInstanceRequestGetsNoInstanceIsOpen) {
    // Every request that needs an instance gets the same refusal, even malformed ones with no
    // frames or no parameter, so the check for an open instance comes before any field is read.
    auto client = startHelper();
    ASSERT_TRUE(client);
    const auto block = bytesOf(testSignal(2, 64), 64);
    const std::pair<Message, std::span<const std::uint8_t>> requests[] = {
        {processRequest(64), block},
        {processRequest(std::nullopt), {}},
        {request(Op::parameters), {}},
        {request(Op::saveState), {}},
        {request(Op::loadState), {}},
        {setParameterRequest(sessionfx::kGainId, 0.5), {}},
        {setParameterRequest(std::nullopt, std::nullopt), {}},
    };
    for (const auto& [m, payload] : requests) {
        SCOPED_TRACE(std::string(pluginBridgeOpName(m.op)));
        expectError(call(*client, m, payload), "no instance is open");
    }
}

TEST(Process, BlocksThatDoNotFitAreRefusedAndTheSessionGoesOn) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> frames;
        std::size_t payloadBytes;
        bool accepted;
    };
    // With 512 frames stored in stereo a full block is 512 × 2 × 4 = 4096 bytes and one frame is
    // 8; frames and payload must both fit, so 513 frames are refused even with their matching 4104
    // bytes, and a mono-sized 2048 is refused too.
    const Case cases[] = {
        {"512 frames, 4096 bytes", 512, 4096, true},
        {"513 frames with their 4104 bytes", 513, 4104, false},
        {"no frames", std::nullopt, 4096, false},
        {"no frames, no payload", std::nullopt, 0, false},
        {"0 frames", 0, 0, false},
        {"-1 frames", -1, 0, false},
        {"512 frames, empty payload", 512, 0, false},
        {"512 frames, one sample short", 512, 4092, false},
        {"512 frames, one sample over", 512, 4100, false},
        {"512 frames, a mono block", 512, 2048, false},
        {"1 frame", 1, 8, true},
        {"frames beyond 32 bits", (std::int64_t{1} << 32) + 1, 8, false},
    };
    auto client = startHelper();
    ASSERT_TRUE(client);
    openFixture(*client, "session_gain", false, 512, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> payload(c.payloadBytes);
        // Whole stereo frames of real signal as the bytes hold, then cut or padded with zeros to
        // the exact size: 4092 bytes gives 511 frames (4088 bytes) plus 4 zero bytes.
        const int frames = static_cast<int>(c.payloadBytes / 8);
        if (frames > 0) payload = bytesOf(testSignal(2, frames), frames), payload.resize(c.payloadBytes);
        Reply r = call(*client, processRequest(c.frames), payload);
        if (c.accepted) {
            EXPECT_EQ(r.message, Message::reply());
            EXPECT_EQ(r.payload, payload) << "gain 1 must give the input back";
        } else {
            expectError(r, kMalformed);
        }
    }
    expectGainBlock(*client, 2, 512, 1.0f);
}

// Normalized 0.25 shows as "0.500" and halves the next block, so a setting takes effect from the
// following process request.
TEST(Process, TheGainParameterReachesTheNextBlock) {
    auto client = startHelper();
    ASSERT_TRUE(client);
    openFixture(*client, "session_gain");
    expectGainBlock(*client, 2, 256, 1.0f);
    EXPECT_EQ(call(*client, setParameterRequest(sessionfx::kGainId, 0.25)).message, setParameterReply(0.25, "0.500"));
    expectGainBlock(*client, 2, 256, 0.5f);
}

// A plug-in that leaves its outputs alone on silent input (marking them
// silent) must not hand back what the block before it left there.
TEST(Process, OutputsAPlugInLeavesUntouchedComeBackAsZeros) {
    // The first block fills the outputs with the test signal; the silent block after it must come
    // back all zeros even though the fixture writes nothing on silent input.
    auto client = startHelper();
    ASSERT_TRUE(client);
    openFixture(*client, "session_skips_silence");
    expectGainBlock(*client, 2, 256, 1.0f);
    const std::vector<std::vector<float>> silence(2, std::vector<float>(256, 0.0f));
    Reply r = succeed(*client, processRequest(256), bytesOf(silence, 256));
    ASSERT_EQ(r.payload.size(), 2u * 256 * 4);
    const std::vector<float> out = samples(r.payload);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "sample " << i;
}

// The first block makes the processor see Report, and the status right after drains that block's
// edit, so counting starts clean. Three blocks then give 3, one per block, and the next status
// gives 0: status hands back the edits since the last one and resets the count.
TEST(Process, EditsReportedDuringBlocksReachTheNextStatus) {
    auto client = startHelper();
    ASSERT_TRUE(client);
    openFixture(*client, "session_gain");
    succeed(*client, setParameterRequest(sessionfx::kReportId, 1));
    expectGainBlock(*client, 2, 128, 1.0f); // the processor learns it here
    succeed(*client, request(Op::status));  // takes whatever came so far
    for (int i = 0; i < 3; ++i) expectGainBlock(*client, 2, 128, 1.0f);
    Reply first = call(*client, request(Op::status));
    EXPECT_EQ(first.message.editCount, std::optional<std::int64_t>(3));
    EXPECT_EQ(first.message.editorOpen, std::optional<bool>(false));
    Reply second = call(*client, request(Op::status));
    EXPECT_EQ(second.message.editCount, std::optional<std::int64_t>(0));
    EXPECT_EQ(second.message.editorOpen, std::optional<bool>(false));
}

// ---- notes into the instrument ------------------------------------------------------

class Instrument : public testing::Test {
protected:
    // Each test gets a fresh helper with the gain fixture's instrument class open at kFrames
    // frames in stereo, so no note carries over between tests.
    void SetUp() override {
        client = startHelper();
        ASSERT_TRUE(client);
        openFixture(*client, "session_gain", true, kFrames, 2);
    }
    // Absent events and an empty list are distinct requests; payload is sent as given so a test
    // can check it is ignored.
    std::vector<float> play(std::optional<std::vector<PluginBridgeNoteEvent>> events,
                            std::span<const std::uint8_t> payload = {}) {
        Message m = processRequest(kFrames);
        m.events = std::move(events);
        Reply r = succeed(*client, m, payload);
        EXPECT_EQ(r.payload.size(), static_cast<std::size_t>(2 * kFrames * 4));
        std::vector<float> out = samples(r.payload);
        // Keeps expectLevel's indexing in bounds when the payload came back short; that failure is
        // already recorded just above.
        out.resize(2 * kFrames);
        return out;
    }
    // Both channels hold `level` from `from` up to `to`, and 0 elsewhere.
    static void expectLevel(const std::vector<float>& out, int from, int to, float level) {
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < kFrames; ++i) {
                ASSERT_EQ(out[c * kFrames + i], i >= from && i < to ? level : 0.0f) << "channel " << c << " frame " << i;
            }
        }
    }
    static constexpr int kFrames = 256;
    std::unique_ptr<PluginBridgeClient> client;
};

TEST_F(Instrument, WithoutEventsRunsABlockOfSilence) { expectLevel(play(std::nullopt), 0, 0, 0); }

// For the instrument any payload is ignored, even 13 bytes that fit no frame count, where an
// effect would get kMalformed.
TEST_F(Instrument, AnAudioPayloadIsIgnored) {
    const std::vector<std::uint8_t> junk(13, 0x7F);
    expectLevel(play(std::vector<PluginBridgeNoteEvent>{{10, 64, 1.0f, true}}, junk), 10, kFrames, 0.5f);
}

// Pitch 64 at velocity 1 gives 0.5: the note starts at frame 100, is held through a block with an
// empty event list, stops at frame 40 of the third, and a block with no events is then silent.
TEST_F(Instrument, ANoteSoundsFromItsOffsetUntilItsNoteOff) {
    expectLevel(play(std::vector<PluginBridgeNoteEvent>{{100, 64, 1.0f, true}}), 100, kFrames, 0.5f);
    expectLevel(play(std::vector<PluginBridgeNoteEvent>{}), 0, kFrames, 0.5f);
    expectLevel(play(std::vector<PluginBridgeNoteEvent>{{40, 64, 0.0f, false}}), 0, 40, 0.5f);
    expectLevel(play(std::nullopt), 0, 0, 0);
}

// All cases run in one instance, so each block starts with whatever note the earlier ones left
// sounding. The last case's pitch 2^40 clamps to 127, giving 127 / 128.
TEST_F(Instrument, OutOfRangeOffsetsAndNonFiniteVelocitiesAreHandledWithoutHarm) {
    // Offsets are limited to the block: beyond 32 bits to its last frame,
    // negative ones to its first.
    expectLevel(play(std::vector<PluginBridgeNoteEvent>{{10000000000, 64, 1.0f, true}}), kFrames - 1, kFrames, 0.5f);
    // The note started at the last frame above is stopped at the clamped offset 0, so the whole
    // block is silent.
    expectLevel(play(std::vector<PluginBridgeNoteEvent>{{-10000000000, 64, 1.0f, false}}), 0, 0, 0);
    // Offset -5 starts at frame 0; pitch 32 at velocity 1 gives 32 / 128 = 0.25 for the whole
    // block.
    expectLevel(play(std::vector<PluginBridgeNoteEvent>{{-5, 32, 1.0f, true}}), 0, kFrames, 0.25f);
    // A velocity that is not finite is played as 0.
    expectLevel(play(std::vector<PluginBridgeNoteEvent>{{0, 64, std::numeric_limits<float>::quiet_NaN(), true}}),
                0, 0, 0);
    // As with NaN just above, the block is silent from frame 0, although the pitch-32 note before
    // it was never released.
    expectLevel(play(std::vector<PluginBridgeNoteEvent>{{0, 64, std::numeric_limits<float>::infinity(), true}}), 0,
                0, 0);
    // Pitches beyond 32 bits are clamped and still played.
    expectLevel(play(std::vector<PluginBridgeNoteEvent>{{0, std::int64_t{1} << 40, 1.0f, true}}), 0, kFrames,
                127.0f / 128.0f);
}

// Absent, 0, -3 and kFrames + 1 frames are refused for the instrument too, and a normal block
// afterwards still plays, so the refusals left the instance usable.
TEST_F(Instrument, BlocksThatDoNotFitAreRefused) {
    for (std::optional<std::int64_t> frames : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0},
                                               std::optional<std::int64_t>{-3},
                                               std::optional<std::int64_t>{kFrames + 1}}) {
        SCOPED_TRACE(frames ? std::to_string(*frames) : "absent");
        expectError(call(*client, processRequest(frames)), kMalformed);
    }
    expectLevel(play(std::nullopt), 0, 0, 0);
}

} // namespace
} // namespace sessiontest

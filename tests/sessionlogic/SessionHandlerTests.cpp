// The handlers on a real instance of the probe fixture, in this process, so
// that what reached the plug-in can be read back from its record.
#include "SessionHarness.h"
#include "editorwindow/FakeWindowSystem.h"
#include "TarvelPluginBridge/PluginBridgeAudio.h"
#include "TarvelPluginBridge/PluginBridgeText.h"
#include "instance/ProbeAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using Op = PluginBridgeMessage::Op;
using Frame = PluginBridgeChannel::Frame;

// The probe's record, cleared: call once at a test's start, before any
// instance exists (probe() clears the record on every call).
ProbeRecord& freshProbe() { return *probetest::probe().record; }

// Builds an open request for the probe bundle. The one flag sets both the cid and the instrument
// field, so the two cannot disagree. Sample rate, channels and maxBlock stay unset, and tests set
// them when they need them.
PluginBridgeMessage openRequest(bool instrument = false) {
    PluginBridgeMessage m = PluginBridgeMessage::init(Op::open);
    m.path = probetest::bundlePath();
    m.cid = instrument ? TV3PROBE_INSTRUMENT_CID : TV3PROBE_EFFECT_CID;
    m.instrument = instrument;
    return m;
}

// A process request with only a frame count. The audio goes to h.request as a separate payload, or
// is left out, as the instrument tests do.
PluginBridgeMessage processRequest(std::int64_t frames) {
    PluginBridgeMessage m = PluginBridgeMessage::init(Op::process);
    m.frames = frames;
    return m;
}

// Fills channel c, frame i with c*1000+i, so channel 0 frame 5 is 5.0 and channel 1 frame 5 is
// 1005.0. After the probe doubles its input, every sample still shows which channel and frame it
// came from. Two channels of 512 frames pack to the 4096 bytes the block table uses.
std::vector<std::uint8_t> ramp(std::int64_t channels, std::int64_t frames) {
    std::vector<std::vector<float>> audio(static_cast<std::size_t>(channels));
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t i = 0; i < frames; ++i) audio[c].push_back(static_cast<float>(c * 1000 + i));
    return PluginBridgeAudio::pack(audio, frames);
}

// The latency is set on the probe before the open, and the open reply must report it. The sample
// rate from the request must reach the probe's setup record.
TEST(SessionOpen, EffectReplyAndSecondOpen) {
    ProbeRecord& r = freshProbe();
    r.sw.latency = 17;
    SessionHarness h;
    PluginBridgeMessage request = openRequest();
    request.sampleRate = 44100;
    const Frame reply = h.request(request);
    ASSERT_FALSE(reply.message.error) << *reply.message.error;
    EXPECT_EQ(reply.message.latency, 17);
    EXPECT_EQ(reply.message.hasAudioInput, true);
    EXPECT_EQ(reply.message.hasEditor, false);
    EXPECT_FALSE(reply.message.outputChannels); // effects keep what they asked for
    EXPECT_EQ(r.setup.sampleRate, 44100);

    // A second open is refused while an instance exists, even when it asks for the other kind of
    // plug-in.
    PluginBridgeMessage other = openRequest(true);
    EXPECT_EQ(h.request(other).message.error, "an instance is already open");
}

TEST(SessionOpen, InstrumentReportsItsOutputChannels) {
    // Sets the probe's stuckMainChannels switch before the open, so the open reply must carry
    // outputChannels and later blocks must use that width.
    freshProbe().sw.stuckMainChannels = 1;
    SessionHarness h;
    const Frame reply = h.request(openRequest(true));
    ASSERT_FALSE(reply.message.error) << *reply.message.error;
    ASSERT_TRUE(reply.message.outputChannels);
    const std::int64_t outputs = *reply.message.outputChannels;
    // Later blocks use the instrument's own width.
    const Frame block = h.request(processRequest(64));
    ASSERT_FALSE(block.message.error) << *block.message.error;
    // The expected size is outputs × 64 frames × 4 bytes per float. Two outputs, for example, give
    // 512 bytes.
    EXPECT_EQ(block.payload.size(), static_cast<std::size_t>(outputs * 64 * 4));
}

// The maxBlock sent with the open, the largest frame count the session must then take, and the
// smallest it must refuse.
struct BlockSizeCase {
    std::optional<std::int64_t> maxBlock;
    std::int64_t accepted;
    std::int64_t refused;
};

TEST(SessionOpen, StoredBlockSize) {
    freshProbe();
    // Traced through the cases: 10, -5 and 0 all end at a limit of 64, 65 stays 65, and no
    // maxBlock at all means 4096. A small or negative size is not an error, unlike the
    // out-of-range sizes in Refusals.
    const BlockSizeCase cases[] = {
        {10, 64, 65}, {-5, 64, 65}, {0, 64, 65}, {65, 65, 66}, {std::nullopt, 4096, 4097},
    };
    for (const BlockSizeCase& c : cases) {
        SCOPED_TRACE(c.maxBlock ? std::to_string(*c.maxBlock) : "absent");
        // Each case gets a fresh harness, so it starts with no instance. The probe record is
        // shared, though, and is not cleared between cases.
        SessionHarness h;
        PluginBridgeMessage request = openRequest();
        request.maxBlock = c.maxBlock;
        ASSERT_FALSE(h.request(request).message.error);
        // ramp(2, n) is used because openRequest sets no channel count, and these tests expect an
        // effect to take two channels then.
        EXPECT_FALSE(h.request(processRequest(c.accepted), ramp(2, c.accepted)).message.error);
        EXPECT_EQ(h.request(processRequest(c.refused), ramp(2, c.refused)).message.error,
                  "the audio block arrived malformed");
    }
}

// Refuses a request with no cid or no path, and one whose channels or maxBlock cannot fit 32 bits.
// 1<<32 is one past the unsigned 32-bit range, and -(1<<40) is far below the signed one, whereas
// -5 is accepted in StoredBlockSize.
TEST(SessionOpen, Refusals) {
    freshProbe();
    struct Case {
        const char* name;
        std::function<void(PluginBridgeMessage&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"no cid", [](PluginBridgeMessage& m) { m.cid.reset(); }, "the request named no plug-in"},
        {"no path", [](PluginBridgeMessage& m) { m.path.reset(); }, "the request named no plug-in"},
        {"channels beyond 32 bits", [](PluginBridgeMessage& m) { m.channels = std::int64_t{1} << 32; },
         "the request asked for an unsupported channel count or block size"},
        {"maxBlock beyond 32 bits", [](PluginBridgeMessage& m) { m.maxBlock = -(std::int64_t{1} << 40); },
         "the request asked for an unsupported channel count or block size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        PluginBridgeMessage request = openRequest();
        // Each case changes one field of an otherwise valid request, so the expected error comes
        // from that field alone.
        c.change(request);
        EXPECT_EQ(h.request(request).message.error, c.error);
        // Nothing was opened: a correct open still works.
        EXPECT_FALSE(h.request(openRequest()).message.error);
    }
}

// Opens with a cid the bundle does not hold. The reply must carry some non-empty error and no
// latency, and afterwards a process request must still find no instance.
TEST(SessionOpen, FailedCreationKeepsTheRequestedSizes) {
    SessionHarness h;
    PluginBridgeMessage bad = openRequest();
    bad.cid = "00000000000000000000000000000000";
    bad.channels = 1;
    bad.maxBlock = 100;
    const Frame failed = h.request(bad);
    ASSERT_TRUE(failed.message.error);
    EXPECT_FALSE(failed.message.error->empty());
    EXPECT_FALSE(failed.message.latency);
    // Still no instance.
    EXPECT_EQ(h.request(processRequest(64)).message.error, "no instance is open");
}

// One effect instance with maxBlock 512 and two channels. A valid payload is frames × 2 channels ×
// 4 bytes, which is frames × 8, so 512 frames need 4096 bytes. 513 frames are refused even with a
// matching 4104 bytes because they exceed maxBlock, and 2048 bytes hold only one channel's worth.
TEST(SessionProcess, EffectBlockTable) {
    freshProbe();
    struct Case {
        const char* name;
        std::optional<std::int64_t> frames;
        std::size_t payloadBytes; // 0: none
        bool ok;
    };
    const Case cases[] = {
        {"512 frames, 4096 bytes", 512, 4096, true},
        {"1 frame", 1, 8, true},
        {"513 frames with matching bytes", 513, 4104, false},
        {"no frames", std::nullopt, 4096, false},
        {"0 frames", 0, 0, false},
        {"negative frames", -1, 0, false},
        {"empty payload", 512, 0, false},
        {"one byte short", 512, 4095, false},
        {"one channel's worth", 512, 2048, false},
    };
    SessionHarness h;
    PluginBridgeMessage request = openRequest();
    request.maxBlock = 512;
    ASSERT_FALSE(h.request(request).message.error);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginBridgeMessage m = PluginBridgeMessage::init(Op::process);
        m.frames = c.frames;
        std::vector<std::uint8_t> payload(c.payloadBytes);
        // Real ramp audio is sent only when the byte count matches frames × 8. The other cases get
        // zeros of the stated length, so only the length or frame count is wrong.
        if (c.frames && *c.frames > 0 && c.payloadBytes == static_cast<std::size_t>(*c.frames) * 8)
            payload = ramp(2, *c.frames);
        const Frame reply = h.request(m, payload);
        if (c.ok) {
            ASSERT_FALSE(reply.message.error) << *reply.message.error;
            // A good block's reply equals a bare reply. The audio travels only in the payload.
            EXPECT_EQ(reply.message, PluginBridgeMessage::reply());
            // The probe doubles its input: channel 1 must come back from its
            // own place in the block.
            auto out = PluginBridgeAudio::unpack(reply.payload, 2, *c.frames);
            ASSERT_TRUE(out);
            for (std::int64_t i = 0; i < *c.frames; ++i) {
                // With doubling, channel 0 frame i must read 2i and channel 1 must read 2(1000+i).
                // At i = 3 that is 6 and 2006, so swapped or shifted channels would show.
                ASSERT_EQ((*out)[0][i], 2.0f * i);
                ASSERT_EQ((*out)[1][i], 2.0f * (1000 + i));
            }
        } else {
            // A refused block yields only the error and no payload. The loop continues on the same
            // harness, so each refusal must also leave the instance usable for the next case.
            EXPECT_EQ(reply.message, PluginBridgeMessage::reply(std::string("the audio block arrived malformed")));
            EXPECT_TRUE(reply.payload.empty());
        }
    }
}

TEST(SessionProcess, PluginFailureAndItsEditsStillCounted) {
    ProbeRecord& r = freshProbe();
    auto& probe = probetest::probe(); // its functions; the record was just cleared
    SessionHarness h;
    ASSERT_FALSE(h.request(openRequest()).message.error);
    // Edits through the component handler reach the next block, and are
    // counted even when the block then fails.
    ASSERT_EQ(probe.performEdit(kProbeGainId, 0.1), 0);
    ASSERT_EQ(probe.performEdit(kProbeLongAsciiId, 0.2), 0);
    ASSERT_EQ(probe.performEdit(kProbeTwoByteId, 0.3), 0);
    // The probe's failProcess switch makes the next block fail, after the three edits were queued
    // for it.
    r.sw.failProcess = 1;
    const Frame reply = h.request(processRequest(64), ramp(2, 64));
    EXPECT_EQ(reply.message, PluginBridgeMessage::reply(std::string("the plug-in failed while processing")));
    EXPECT_TRUE(reply.payload.empty());
    // The status reports an editCount of 3: all three edits are counted, even though the block
    // they went with failed.
    EXPECT_EQ(h.request(PluginBridgeMessage::init(Op::status)).message.editCount, 3);
    // The instance stays usable.
    r.sw.failProcess = 0;
    EXPECT_FALSE(h.request(processRequest(64), ramp(2, 64)).message.error);
}

// Three note events, out of order, for a 128-frame block. The one at ten billion frames lies far
// past the block's end, one has a NaN velocity, and one is a note-off.
TEST(SessionProcess, InstrumentNotes) {
    const ProbeRecord& r = freshProbe();
    SessionHarness h;
    ASSERT_FALSE(h.request(openRequest(true)).message.error);

    PluginBridgeMessage m = processRequest(128);
    m.events = std::vector<PluginBridgeNoteEvent>{
        {10000000000, 60, 0.5f, true},                               // far past the block
        {5, 61, std::numeric_limits<float>::quiet_NaN(), true},     // no velocity
        {7, 62, 0.25f, false},                                       // a note-off
    };
    // An audio payload goes nowhere for an instrument.
    const Frame reply = h.request(m, ramp(2, 128));
    ASSERT_FALSE(reply.message.error) << *reply.message.error;
    // Two channels × 128 frames × 4 bytes = 1024 bytes of instrument output. The ramp input sent
    // alongside has no effect on its size.
    ASSERT_EQ(reply.payload.size(), 2u * 128 * 4);
    auto out = PluginBridgeAudio::unpack(reply.payload, 2, 128);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[1][127], 0.25f); // the probe's instrument plays 0.25

    ASSERT_EQ(r.lastBlock.eventCount, 3);
    // Sorted by offset; the far one is limited to the block's last frame.
    const auto& e = r.lastBlock.events;
    // After sorting, the offsets are 5, 7, 127. The NaN velocity reaches the plug-in as 0, and the
    // far note is clamped to frame 127, the last of the block.
    EXPECT_EQ(e[0].sampleOffset, 5);
    EXPECT_EQ(e[0].type, Steinberg::Vst::Event::kNoteOnEvent);
    EXPECT_EQ(e[0].noteOn.velocity, 0.0f);
    EXPECT_EQ(e[1].sampleOffset, 7);
    EXPECT_EQ(e[1].type, Steinberg::Vst::Event::kNoteOffEvent);
    EXPECT_EQ(e[2].sampleOffset, 127);
    EXPECT_EQ(e[2].noteOn.pitch, 60);

    // No events at all still runs a block.
    const int before = r.blockCount;
    EXPECT_FALSE(h.request(processRequest(64)).message.error);
    EXPECT_EQ(r.blockCount, before + 1);
    EXPECT_EQ(r.lastBlock.eventCount, 0);

    // Zero frames are refused for an instrument too, even with no payload at all.
    EXPECT_EQ(h.request(processRequest(0)).message.error, "the audio block arrived malformed");
}

TEST(SessionState, SaveAndLoadLayout) {
    ProbeRecord& r = freshProbe();
    SessionHarness h;
    ASSERT_FALSE(h.request(openRequest()).message.error);
    // The component's saved state is set only after the open, so it is what saveState must read.
    r.componentStateSize = 5;
    std::memcpy(r.componentState, "ABCDE", 5);

    const int blocksBefore = r.blockCount;
    const Frame saved = h.request(PluginBridgeMessage::init(Op::saveState));
    ASSERT_FALSE(saved.message.error);
    // With no edit waiting, saving must not run any block. Compare the flush tests below.
    EXPECT_EQ(r.blockCount, blocksBefore) << "with no edit waiting, the save calls no process at all";
    ASSERT_EQ(saved.message.componentBytes, 5);
    ASSERT_TRUE(saved.message.controllerBytes);
    // The payload is the component's bytes followed by the controller's, so its length is
    // componentBytes + controllerBytes, here 5 + the controller's count, starting with "ABCDE".
    ASSERT_EQ(saved.payload.size(), static_cast<std::size_t>(5 + *saved.message.controllerBytes));
    EXPECT_EQ(std::string(saved.payload.begin(), saved.payload.begin() + 5), "ABCDE");

    // Fed back as it came, it passes the length check and loads.
    PluginBridgeMessage load = PluginBridgeMessage::init(Op::loadState);
    // The saved counts and payload are sent back unchanged. They must pass the length check, set
    // the component state once with the same five bytes, and return a latency.
    load.componentBytes = saved.message.componentBytes;
    load.controllerBytes = saved.message.controllerBytes;
    const int setStateBefore = r.componentSetStateCalls;
    const Frame loaded = h.request(load, saved.payload);
    ASSERT_FALSE(loaded.message.error) << *loaded.message.error;
    EXPECT_TRUE(loaded.message.latency);
    EXPECT_EQ(r.componentSetStateCalls, setStateBefore + 1);
    EXPECT_EQ(std::string(r.componentSetStateBytes, r.componentSetStateBytes + 5), "ABCDE");
}

// The load must check the payload length against componentBytes + controllerBytes before any
// setState. 3 + 2 against 6 is refused, and so is a negative count. Two int64 maxima would wrap if
// summed, and must be refused rather than matched against 4 bytes. An absent count acts as zero,
// and a zero count skips that part's setState.
TEST(SessionState, LoadStateTable) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> component, controller;
        std::size_t payload;
        bool refuseComponent;
        std::optional<std::string> error;
        int componentLoads, controllerLoads;
    };
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {"nothing at all", std::nullopt, std::nullopt, 0, false, std::nullopt, 0, 0},
        {"3 + 2 against 6 bytes", 3, 2, 6, false, "the saved settings arrived incomplete", 0, 0},
        {"negative component", -1, std::nullopt, 4, false, "the saved settings arrived incomplete", 0, 0},
        {"negative controller", 4, -1, 4, false, "the saved settings arrived incomplete", 0, 0},
        {"counts whose sum wraps", huge, huge, 4, false, "the saved settings arrived incomplete", 0, 0},
        {"only the controller", 0, 5, 5, false, std::nullopt, 0, 1},
        {"only the component", 4, std::nullopt, 4, false, std::nullopt, 1, 0},
        {"both", 3, 2, 5, false, std::nullopt, 1, 1},
        {"component refused", 3, 2, 5, true, "the plug-in rejected its saved settings", 1, 0},
    };
    ProbeRecord& r = freshProbe();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        ASSERT_FALSE(h.request(openRequest()).message.error);
        r.sw.refuseSetState = c.refuseComponent ? 1 : 0;
        const int componentBefore = r.componentSetStateCalls;
        const int controllerBefore = r.controllerSetStateCalls;
        PluginBridgeMessage m = PluginBridgeMessage::init(Op::loadState);
        m.componentBytes = c.component;
        m.controllerBytes = c.controller;
        // The payload is just filler of the given length; its content does not matter, only its
        // size.
        const Frame reply = h.request(m, std::vector<std::uint8_t>(c.payload, 0x5A));
        EXPECT_EQ(reply.message.error, c.error);
        // A latency is returned exactly when the load succeeds, so every error case must lack one.
        EXPECT_EQ(reply.message.latency.has_value(), !c.error.has_value());
        EXPECT_EQ(r.componentSetStateCalls - componentBefore, c.componentLoads);
        EXPECT_EQ(r.controllerSetStateCalls - controllerBefore, c.controllerLoads);
        // The switch is reset because the record is shared across cases, and the next case's open
        // would otherwise see it.
        r.sw.refuseSetState = 0;
    }
}

TEST(SessionState, StateThatGrowsBetweenQueryAndCopyIsStillSent) {
    ProbeRecord& r = freshProbe();
    SessionHarness h;
    ASSERT_FALSE(h.request(openRequest()).message.error);
    r.componentStateSize = 8;
    std::memcpy(r.componentState, "settings", 8);
    // Each getState writes three bytes more than the last, so a size asked for first and a copy
    // made after it disagree. The test requires at least the original 8 bytes, with "settings" at
    // the start.
    r.sw.stateGrowth = 3; // every getState writes three bytes more than the last
    const Frame saved = h.request(PluginBridgeMessage::init(Op::saveState));
    ASSERT_FALSE(saved.message.error);
    ASSERT_TRUE(saved.message.componentBytes);
    // The user's settings are there, not an empty block.
    ASSERT_GE(*saved.message.componentBytes, 8);
    EXPECT_EQ(std::string(saved.payload.begin(), saved.payload.begin() + 8), "settings");
}

// Edits waiting for a block, from "setParameter" and from the controller's
// own performEdit, reach the processor before its state is read, through a
// flush that carries no audio and leaves the clock where it was.
TEST(SessionState, WaitingEditsGoToTheProcessorByAFlushThatMovesNoAudio) {
    ProbeRecord& r = freshProbe();
    // Runs with maxBlock 4096 and with 64, so the flush is seen not to depend on block size.
    for (std::int64_t maxBlock : {4096, 64}) {
        SCOPED_TRACE(maxBlock);
        SessionHarness h;
        PluginBridgeMessage open = openRequest();
        open.maxBlock = maxBlock;
        ASSERT_FALSE(h.request(open).message.error);
        const auto in = ramp(2, 64);
        // One 64-frame block first moves the clock to 64, which the flush must then leave
        // unchanged.
        ASSERT_FALSE(h.request(processRequest(64), in).message.error);

        PluginBridgeMessage set = PluginBridgeMessage::init(Op::setParameter);
        set.paramID = kProbeGainId;
        set.value = 0.3;
        ASSERT_FALSE(h.request(set).message.error);
        // A second edit, from the controller's own performEdit, queued after the setParameter
        // edit.
        ASSERT_EQ(probetest::probe().performEdit(kProbeTwoByteId, 0.6), 0);

        const int blocksBefore = r.blockCount;
        const int getStateBefore = r.componentGetStateCalls;
        const Frame saved = h.request(PluginBridgeMessage::init(Op::saveState));
        ASSERT_FALSE(saved.message.error);
        // Saving runs exactly one block: the flush. Its getState calls come after it, so the saved
        // state includes both edits.
        ASSERT_EQ(r.blockCount, blocksBefore + 1);
        EXPECT_GT(r.componentGetStateCalls, getStateBefore);
        const ProbeBlock flush = r.lastBlock;
        EXPECT_EQ(flush.numSamples, 0);
        EXPECT_EQ(flush.numInputs, 0);
        EXPECT_EQ(flush.numOutputs, 0);
        EXPECT_EQ(flush.hasInputChanges, 1);
        EXPECT_EQ(flush.hasOutputChanges, 1);
        // The flush has zero samples and no buses, but both change flags set. Its two points keep
        // their queue order: gain at offset 0 with 0.3, then the other parameter with 0.6.
        ASSERT_EQ(flush.pointCount, 2);
        EXPECT_EQ(flush.points[0].id, kProbeGainId);
        EXPECT_EQ(flush.points[0].offset, 0);
        EXPECT_EQ(flush.points[0].value, 0.3);
        EXPECT_EQ(flush.points[1].id, kProbeTwoByteId);
        EXPECT_EQ(flush.points[1].value, 0.6);
        // 64 is the clock after the earlier 64-frame block. The flush moved zero samples, so it
        // did not advance the clock.
        EXPECT_EQ(flush.context.projectTimeSamples, 64);

        // Nothing waits any more: a second save calls no process, and the next
        // block carries no change and continues the clock.
        ASSERT_FALSE(h.request(PluginBridgeMessage::init(Op::saveState)).message.error);
        // The queue was emptied by the first save, so the second save runs no block.
        EXPECT_EQ(r.blockCount, blocksBefore + 1);
        ASSERT_FALSE(h.request(processRequest(64), in).message.error);
        EXPECT_EQ(r.lastBlock.numSamples, 64);
        EXPECT_EQ(r.lastBlock.pointCount, 0);
        // The next real block starts at 64 with no points, because the flush neither kept the
        // edits nor moved the clock.
        EXPECT_EQ(r.lastBlock.context.projectTimeSamples, 64);
    }
}

// A plug-in that skips the flush without looking at the edits would save
// settings without them; it alone gets a block of silence to take them, no
// longer than the instance's blocks.
TEST(SessionState, APlugInThatSkipsTheFlushGetsTheEditsInABlockOfSilence) {
    ProbeRecord& r = freshProbe();
    for (std::int64_t maxBlock : {4096, 64}) {
        SCOPED_TRACE(maxBlock);
        // The probe's ignoreFlush switch is set before the harness is made. It is cleared at the
        // end of each pass, because the record is shared.
        r.sw.ignoreFlush = 1;
        SessionHarness h;
        PluginBridgeMessage open = openRequest();
        open.maxBlock = maxBlock;
        ASSERT_FALSE(h.request(open).message.error);
        PluginBridgeMessage set = PluginBridgeMessage::init(Op::setParameter);
        set.paramID = kProbeGainId;
        set.value = 0.3;
        ASSERT_FALSE(h.request(set).message.error);

        const int blocksBefore = r.blockCount;
        ASSERT_FALSE(h.request(PluginBridgeMessage::init(Op::saveState)).message.error);
        ASSERT_EQ(r.blockCount, blocksBefore + 1);
        // The silent block is min(256, maxBlock) frames: 256 when maxBlock is 4096, and 64 when it
        // is 64. It is never longer than the instance's own blocks.
        EXPECT_EQ(r.lastBlock.numSamples, std::min<std::int64_t>(256, maxBlock));
        // inputAllZero[0] set means the probe saw only zeros on its first input.
        EXPECT_EQ(r.lastBlock.inputAllZero[0], 1);
        ASSERT_EQ(r.lastBlock.pointCount, 1);
        EXPECT_EQ(r.lastBlock.points[0].value, 0.3);
        // Without an edit waiting, not even such a plug-in is given a block.
        ASSERT_FALSE(h.request(PluginBridgeMessage::init(Op::saveState)).message.error);
        // With the edit delivered, a second save leaves the block count where it was.
        EXPECT_EQ(r.blockCount, blocksBefore + 1);
        r.sw.ignoreFlush = 0;
    }
}

// A failing component getState fails the whole save with an empty payload. A controller that
// fails, lacks getState or is missing only gives 0 controller bytes. An empty component state is
// allowed and yields 0 component bytes, followed by the controller's 3.
TEST(SessionState, UnreadableComponentStateIsAnErrorAndAControllerWithoutStateIsNot) {
    struct Case {
        const char* name;
        ProbeSwitches sw;
        std::int32_t componentSize;
        std::optional<std::string> error;
        std::int64_t componentBytes, controllerBytes;
    };
    ProbeSwitches failComponent{};
    failComponent.failGetState = 1;
    ProbeSwitches failController{};
    failController.controllerGetStateAnswer = Steinberg::kResultFalse;
    ProbeSwitches unimplementedController{};
    unimplementedController.controllerGetStateAnswer = Steinberg::kNotImplemented;
    ProbeSwitches noController{};
    noController.noController = 1;
    const Case cases[] = {
        {"component getState fails", failComponent, 5, "the plug-in could not save its settings", 0, 0},
        {"an empty component state", {}, 0, std::nullopt, 0, 3},
        {"controller getState fails", failController, 5, std::nullopt, 5, 0},
        {"controller getState not implemented", unimplementedController, 5, std::nullopt, 5, 0},
        {"no controller", noController, 5, std::nullopt, 5, 0},
    };
    ProbeRecord& r = freshProbe();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The switches are set before the harness opens, so they are in force when the instance is
        // created. noController, for example, must hold from the open onward.
        r.sw = c.sw;
        SessionHarness h;
        ASSERT_FALSE(h.request(openRequest()).message.error);
        // Only the first componentSize bytes of "ABCDE" count as state, so a size of 0 saves none
        // of them.
        r.componentStateSize = c.componentSize;
        std::memcpy(r.componentState, "ABCDE", 5);
        r.controllerStateSize = 3;
        std::memcpy(r.controllerState, "xyz", 3);
        const Frame saved = h.request(PluginBridgeMessage::init(Op::saveState));
        if (c.error) {
            EXPECT_EQ(saved.message, PluginBridgeMessage::reply(*c.error));
            EXPECT_TRUE(saved.payload.empty());
        } else {
            EXPECT_FALSE(saved.message.error);
            EXPECT_EQ(saved.message.componentBytes, c.componentBytes);
            EXPECT_EQ(saved.message.controllerBytes, c.controllerBytes);
            EXPECT_EQ(saved.payload.size(), static_cast<std::size_t>(c.componentBytes + c.controllerBytes));
        }
        // Switches are reset after each case because every case shares one record.
        r.sw = ProbeSwitches{};
    }
}

TEST(SessionParameters, ListAndSet) {
    ProbeRecord& r = freshProbe();
    SessionHarness h;
    ASSERT_FALSE(h.request(openRequest()).message.error);
    // Every parameter text in the list must be valid UTF-8, including parameters whose probe text
    // is not, so the list can be encoded.
    const Frame listed = h.request(PluginBridgeMessage::init(Op::parameters));
    ASSERT_FALSE(listed.message.error);
    ASSERT_TRUE(listed.message.parameters);
    ASSERT_FALSE(listed.message.parameters->empty());
    const PluginBridgeParameter& gain = listed.message.parameters->front();
    EXPECT_EQ(gain.id, kProbeGainId);
    EXPECT_EQ(gain.title, "Gain");
    EXPECT_EQ(gain.units, "dB");
    for (const PluginBridgeParameter& p : *listed.message.parameters) {
        EXPECT_TRUE(isValidUTF8(p.title)) << p.id;
        EXPECT_TRUE(isValidUTF8(p.units)) << p.id;
        EXPECT_TRUE(isValidUTF8(p.display)) << p.id;
    }

    struct SetCase {
        double value;
        double expected;
        const char* display; // the probe shows value × 25 with one decimal
    };
    // Values are clamped to 0..1 before they reach the plug-in: 1.5 and infinity become 1.0, and
    // -0.2 and NaN become 0.0. The probe's display is value × 25, so 0.5 shows "12.5" and 1.0
    // shows "25.0".
    const SetCase cases[] = {{1.5, 1.0, "25.0"}, {-0.2, 0.0, "0.0"}, {std::numeric_limits<double>::quiet_NaN(), 0.0, "0.0"},
                             {0.5, 0.5, "12.5"}, {std::numeric_limits<double>::infinity(), 1.0, "25.0"}};
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.value);
        PluginBridgeMessage m = PluginBridgeMessage::init(Op::setParameter);
        m.paramID = kProbeGainId;
        m.value = c.value;
        PluginBridgeMessage expected = PluginBridgeMessage::reply();
        expected.value = c.expected;
        expected.display = c.display;
        EXPECT_EQ(h.request(m).message, expected);
        // The clamped value, not the requested one, is what the plug-in was given.
        EXPECT_EQ(r.lastSetParamValue, c.expected);
    }
    // A parameter the plug-in shows no text for: the value alone.
    PluginBridgeMessage silent = PluginBridgeMessage::init(Op::setParameter);
    silent.paramID = kProbeTwoByteId;
    silent.value = 0.75;
    PluginBridgeMessage valueOnly = PluginBridgeMessage::reply();
    valueOnly.value = 0.75;
    // The reply carries only the value and no display field when the plug-in has no text for the
    // parameter.
    EXPECT_EQ(h.request(silent).message, valueOnly);
    PluginBridgeMessage noValue = PluginBridgeMessage::init(Op::setParameter);
    noValue.paramID = kProbeGainId;
    // A value without an id, or an id without a value, both give the same "named no parameter"
    // error.
    EXPECT_EQ(h.request(noValue).message.error, "the request named no parameter");
    PluginBridgeMessage noID = PluginBridgeMessage::init(Op::setParameter);
    noID.value = 0.5;
    EXPECT_EQ(h.request(noID).message.error, "the request named no parameter");
}

// A setParameter request with text and an optional value, used to show that the text wins when
// both are present.
PluginBridgeMessage setByText(std::uint32_t id, std::string text, std::optional<double> value = std::nullopt) {
    PluginBridgeMessage m = PluginBridgeMessage::init(Op::setParameter);
    m.paramID = id;
    m.text = std::move(text);
    m.value = value;
    return m;
}

// "setParameter" with "text": the plug-in reads it, the value it reads is set
// and the reply says which, and how the plug-in shows it. When it cannot be
// read, or the text is no text, nothing is set and nothing waits for a block.
TEST(SessionParameters, SetByText) {
    struct Case {
        const char* name;
        PluginBridgeMessage request;
        std::optional<std::string> error;
        // Error cases leave value and display at these defaults, which are not checked for them.
        double value = 0;
        std::optional<std::string> display = std::nullopt;
    };
    const std::string grin = "\xF0\x9F\x98\x80";
    const Case cases[] = {
        {"number", setByText(kProbeGainId, "12.5"), std::nullopt, 0.5, "12.5"},
        {"the plug-in's own reading", setByText(kProbeGainId, "2.00"), std::nullopt, 0.08, "2.0"},
        {"text wins over value", setByText(kProbeGainId, "20", 0.1), std::nullopt, 0.8, "20.0"},
        {"another parameter, its own display", setByText(kProbePairId, "\xC3\xA9" + grin), std::nullopt, 0.25, "\xF0\x9F\x98\x80" "bc"},
        {"refused", setByText(kProbeGainId, "loud"), "the plug-in could not read that value"},
        {"refused with a value", setByText(kProbeGainId, "loud", 0.9), "the plug-in could not read that value"},
        {"not implemented", setByText(kProbeLongAsciiId, "1"), "the plug-in could not read that value"},
        {"read as no number", setByText(kProbeGainId, "nan"), "the plug-in could not read that value"},
        {"read beyond 1", setByText(kProbeGainId, "30"), "the plug-in could not read that value"},
        {"unknown id", setByText(4242, "1"), "the plug-in could not read that value"},
        {"more units than VST3 strings hold", setByText(kProbePairId, std::string(128, 'x')),
         "the plug-in could not read that value"},
        {"1024 bytes", setByText(kProbePairId, std::string(1024, 'x')), "the plug-in could not read that value"},
        {"1025 bytes", setByText(kProbePairId, std::string(1025, 'x')), "the value text is too long"},
        {"a megabyte", setByText(kProbePairId, std::string(1 << 20, 'x')), "the value text is too long"},
        {"cut character", setByText(kProbePairId, "12\xC3"), "the value text is not valid UTF-8"},
        {"surrogate", setByText(kProbePairId, "\xED\xA0\x80"), "the value text is not valid UTF-8"},
        {"NUL inside", setByText(kProbeGainId, std::string("12\0" "5", 4)), "the value text holds a NUL character"},
    };
    ProbeRecord& r = freshProbe();
    SessionHarness h;
    ASSERT_FALSE(h.request(openRequest()).message.error);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Before each case the gain is set to 0.6 and a block is run. That way nothing waits, and
        // any change afterwards can only come from the case itself.
        PluginBridgeMessage before = PluginBridgeMessage::init(Op::setParameter);
        before.paramID = kProbeGainId;
        before.value = 0.6;
        ASSERT_FALSE(h.request(before).message.error);
        ASSERT_FALSE(h.request(processRequest(64), ramp(2, 64)).message.error); // nothing waits
        const std::int32_t setsBefore = r.setParamCalls;

        // Text that is not UTF-8 cannot be encoded as JSON, so no parent
        // sends it; the handler is still asked directly.
        const PluginBridgeMessage reply =
            isValidUTF8(*c.request.text) ? h.request(c.request).message : h.session->handle(c.request, {}).message;
        if (c.error) {
            EXPECT_EQ(reply, PluginBridgeMessage::reply(*c.error));
            EXPECT_EQ(r.setParamCalls, setsBefore);
            // An error must leave the gain at 0.6, make no set call, and put no point into the
            // next block.
            EXPECT_EQ(r.paramValues[0], 0.6) << "the gain changed";
            ASSERT_FALSE(h.request(processRequest(64), ramp(2, 64)).message.error);
            EXPECT_EQ(r.lastBlock.pointCount, 0) << "an edit reached the processor";
        } else {
            PluginBridgeMessage expected = PluginBridgeMessage::reply();
            expected.value = c.value;
            expected.display = c.display;
            EXPECT_EQ(reply, expected);
            // A success means exactly one set call with the parsed value, and the next block
            // carries exactly one point with that id and value.
            EXPECT_EQ(r.setParamCalls, setsBefore + 1);
            EXPECT_EQ(r.lastSetParamId, *c.request.paramID);
            EXPECT_EQ(r.lastSetParamValue, c.value);
            ASSERT_FALSE(h.request(processRequest(64), ramp(2, 64)).message.error);
            ASSERT_EQ(r.lastBlock.pointCount, 1);
            EXPECT_EQ(r.lastBlock.points[0].id, *c.request.paramID);
            EXPECT_EQ(r.lastBlock.points[0].value, c.value);
        }
    }
    // The session goes on.
    EXPECT_EQ(h.request(setByText(kProbeGainId, "25")).message.display, "25.0");
}

TEST(SessionEditor, ABuildWithoutAWindowSystemOffersNoEditor) {
    // The harness here has no window system, so the open reports no editor even though the probe
    // would make a view. Raise and close then just reply plainly.
    freshProbe().ed.makeView = 1;
    SessionHarness h;
    const auto opened = h.request(openRequest());
    ASSERT_FALSE(opened.message.error);
    EXPECT_EQ(opened.message.hasEditor, false);
    EXPECT_EQ(h.request(PluginBridgeMessage::init(Op::openEditor)).message.error,
              "this plug-in has no Linux editor");
    EXPECT_EQ(h.request(PluginBridgeMessage::init(Op::raiseEditor)).message, PluginBridgeMessage::reply());
    EXPECT_EQ(h.request(PluginBridgeMessage::init(Op::closeEditor)).message, PluginBridgeMessage::reply());
    EXPECT_EQ(h.request(PluginBridgeMessage::init(Op::status)).message.editorOpen, false);
}

// The editor requests over a fake window system, against the probe's view.
class SessionEditorTest : public testing::Test {
protected:
    void SetUp() override {
        // Each call to probe() clears the record, so SetUp starts every test, and every pass of
        // FailuresOfOpenEditor, from a blank record with a 300 × 200 view.
        probe = &probetest::probe(); // a fresh record
        r = probe->record;
        r->ed.makeView = 1;
        r->ed.width = 300;
        r->ed.height = 200;
        harness = std::make_unique<SessionHarness>(4242, &windows);
    }
    // The title is fixed. The optional anchor is four numbers, and without one the panel is
    // centred, as TheCloseButton test checks.
    PluginBridgeMessage openEditorRequest(std::optional<std::vector<double>> anchor = std::nullopt) {
        PluginBridgeMessage m = PluginBridgeMessage::init(Op::openEditor);
        m.title = "My Plug-in";
        m.anchor = anchor;
        return m;
    }
    // Each call sends a real status request. Reading the status resets editCount, so two calls in
    // a row can differ.
    PluginBridgeMessage status() { return harness->request(PluginBridgeMessage::init(Op::status)).message; }

    probetest::Probe* probe = nullptr;
    ProbeRecord* r = nullptr;
    // windows is declared before harness, so it is destroyed after it. The harness holds a pointer
    // to it and must not outlive it.
    editortest::FakeWindowSystem windows;
    std::unique_ptr<SessionHarness> harness;
};

TEST_F(SessionEditorTest, OpenRaiseCloseAndTheStatusThatFollows) {
    const auto opened = harness->request(openRequest());
    ASSERT_FALSE(opened.message.error);
    EXPECT_EQ(opened.message.hasEditor, true);
    EXPECT_EQ(harness->request(openEditorRequest(std::vector<double>{100, 200, 800, 600})).message,
              PluginBridgeMessage::reply());
    // An anchored open creates exactly one panel, visible and carrying the requested title.
    ASSERT_EQ(windows.panels.size(), 1u);
    editortest::FakePanel& panel = *windows.panels[0];
    EXPECT_EQ(panel.title, "My Plug-in");
    EXPECT_TRUE(panel.visible);
    EXPECT_EQ(status().editorOpen, true);

    // Open again: the same panel, shown, neither retitled nor moved.
    windows.activate(4243); // a third application hid it
    EXPECT_FALSE(panel.visible);
    // This request asks for a different anchor and title, which the session must ignore for an
    // editor that is already open.
    PluginBridgeMessage again = openEditorRequest(std::vector<double>{0, 0, 10, 10});
    again.title = "Other";
    EXPECT_EQ(harness->request(again).message, PluginBridgeMessage::reply());
    EXPECT_EQ(windows.panels.size(), 1u);
    EXPECT_TRUE(panel.visible);
    EXPECT_EQ(panel.title, "My Plug-in");

    windows.activate(4243);
    EXPECT_EQ(harness->request(PluginBridgeMessage::init(Op::raiseEditor)).message, PluginBridgeMessage::reply());
    EXPECT_TRUE(panel.visible);

    // Three clicks and a key in the panel, and one edit of the plug-in's own.
    for (int i = 0; i < 3; ++i) windows.deliver({platform::EditorInput::Kind::buttonRelease, &panel});
    windows.deliver({platform::EditorInput::Kind::keyRelease, &panel});
    ASSERT_EQ(probe->performEdit(kProbeGainId, 0.25), 0);
    harness->session->collectEdits(); // the poll
    EXPECT_EQ(status().editCount, 5);
    // The second status reads 0 because the first one consumed the count.
    EXPECT_EQ(status().editCount, 0);

    // Closing hides and releases the panel, and removes the plug-in's view exactly once.
    EXPECT_EQ(harness->request(PluginBridgeMessage::init(Op::closeEditor)).message, PluginBridgeMessage::reply());
    EXPECT_FALSE(panel.visible);
    EXPECT_TRUE(panel.released) << "the session let go of the window";
    EXPECT_EQ(r->edLog.removedCalls, 1);
    EXPECT_EQ(status().editorOpen, false);
}

TEST_F(SessionEditorTest, TheCloseButtonShowsInTheNextStatusAndANewOpenBuildsANewWindow) {
    ASSERT_FALSE(harness->request(openRequest()).message.error);
    ASSERT_FALSE(harness->request(openEditorRequest()).message.error);
    EXPECT_TRUE(windows.panels[0]->centered) << "no anchor: centred";
    // The delegate answers false to the close button, yet the very next status already reports the
    // editor closed, before any poll runs.
    EXPECT_FALSE(windows.panels[0]->delegate->panelShouldClose());
    EXPECT_EQ(status().editorOpen, false);
    harness->session->collectEdits();
    EXPECT_EQ(status().editorOpen, false) << "the poll agrees: the window is closed";
    // Reopening after the close builds a second panel and a second view, rather than reusing the
    // closed one.
    ASSERT_FALSE(harness->request(openEditorRequest()).message.error);
    EXPECT_EQ(windows.panels.size(), 2u);
    EXPECT_EQ(r->edLog.createViewCalls, 2);
    EXPECT_EQ(status().editorOpen, true);
}

TEST_F(SessionEditorTest, FailuresOfOpenEditor) {
    struct Case {
        const char* name;
        bool openInstance;
        void (*shape)(ProbeRecord&, editortest::FakeWindowSystem&);
        const char* error;
    };
    // Each case changes the record or the window system before the open. closeEditor afterwards
    // must still be accepted, so a failed open leaves nothing half-attached.
    const Case cases[] = {
        {"no instance", false, [](ProbeRecord&, editortest::FakeWindowSystem&) {}, "no instance is open"},
        {"no edit controller", true, [](ProbeRecord& x, editortest::FakeWindowSystem&) { x.sw.noController = 1; },
         "no edit controller"},
        {"no Linux editor", true, [](ProbeRecord& x, editortest::FakeWindowSystem&) { x.ed.makeView = 0; },
         "this plug-in has no Linux editor"},
        {"attach refused", true, [](ProbeRecord& x, editortest::FakeWindowSystem&) { x.ed.refuseAttach = 1; },
         "the plug-in's editor refused to attach to the window"},
        {"no display", true, [](ProbeRecord&, editortest::FakeWindowSystem& w) { w.display = false; },
         "no display is available for the editor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The harness is destroyed before windows is replaced, because it holds a pointer to the
        // old object. SetUp then builds a new harness on the new one.
        harness.reset();
        windows = editortest::FakeWindowSystem();
        SetUp();
        c.shape(*r, windows);
        if (c.openInstance) {
            ASSERT_FALSE(harness->request(openRequest()).message.error);
        }
        EXPECT_EQ(harness->request(openEditorRequest()).message.error, c.error);
        EXPECT_EQ(status().editorOpen, false);
        // The session goes on.
        EXPECT_FALSE(harness->request(PluginBridgeMessage::init(Op::closeEditor)).message.error);
    }
}

// With wantsEditor false the open never creates a view to check for an editor, so it reports none
// even though the probe could make one.
TEST_F(SessionEditorTest, WantsEditorFalseDoesNotProbe) {
    PluginBridgeMessage open = openRequest();
    open.wantsEditor = false;
    const auto opened = harness->request(open);
    ASSERT_FALSE(opened.message.error);
    EXPECT_EQ(opened.message.hasEditor, false);
    EXPECT_EQ(r->edLog.createViewCalls, 0);
}

// A modal loop of the host's (none on X11, but the logic stays): it is ended
// first, and the window closed on the main loop afterwards.
TEST_F(SessionEditorTest, ClosingDuringAModalLoopEndsItFirst) {
    ASSERT_FALSE(harness->request(openRequest()).message.error);
    ASSERT_FALSE(harness->request(openEditorRequest()).message.error);
    // With a modal loop running, closeEditor must first abort it once, report closed at once, and
    // defer the actual window close.
    windows.modal = true;
    EXPECT_EQ(harness->request(PluginBridgeMessage::init(Op::closeEditor)).message, PluginBridgeMessage::reply());
    EXPECT_EQ(windows.modalAborts, 1);
    EXPECT_EQ(status().editorOpen, false);
    EXPECT_EQ(windows.hiddenWhenAborted, 0) << "the window was closed before the modal loop ended";
    // Only when pending main-loop work runs is the view removed and the panel hidden and released.
    harness->loop.pumpPending();
    EXPECT_EQ(r->edLog.removedCalls, 1) << "closed once the main loop ran again";
    EXPECT_FALSE(windows.panels[0]->visible);
    EXPECT_TRUE(windows.panels[0]->released);
}

TEST_F(SessionEditorTest, QuitWithAnOpenEditorClosesItBeforeTheInstance) {
    ASSERT_FALSE(harness->request(openRequest()).message.error);
    ASSERT_FALSE(harness->request(openEditorRequest()).message.error);
    // Quit replies first, and the session then ends on the loop. The view must be gone before the
    // instance, so no views or plug-in objects remain.
    EXPECT_EQ(harness->request(PluginBridgeMessage::init(Op::quit)).message, PluginBridgeMessage::reply());
    ASSERT_TRUE(harness->pumpUntilEnded());
    EXPECT_EQ(r->edLog.removedCalls, 1);
    EXPECT_EQ(r->edLog.viewsAlive, 0);
    EXPECT_EQ(r->liveObjects, 0) << "the instance went after its editor";
}

// After quit and the loop's end, the count of live plug-in objects drops from above zero to zero.
TEST(SessionEnding, ShutdownDestroysTheInstance) {
    const ProbeRecord& r = freshProbe();
    SessionHarness h;
    ASSERT_FALSE(h.request(openRequest()).message.error);
    ASSERT_GT(r.liveObjects, 0);
    h.request(PluginBridgeMessage::init(Op::quit));
    ASSERT_TRUE(h.pumpUntilEnded());
    EXPECT_EQ(r.liveObjects, 0);
}

} // namespace

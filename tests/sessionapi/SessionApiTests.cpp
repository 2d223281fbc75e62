// Every typed call of PluginBridgeSession through the real helper, against the
// session fixtures: what the open tells, blocks one at a time and in flight,
// notes, parameters by id and by title, settings in and out, the editor
// without a display, the edit count, and the end.
#include "sessionapi/SessionApiSupport.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

namespace sessionapitest {
namespace {

// The time quit is given to end the helper in the tests that expect it to exit with status 0.
constexpr double kStrictSeconds = 10;

// ---- open ----

struct OpenCase {
    // The row's name, which becomes its test name.
    const char* name;
    const char* fixture;
    bool instrument;
    std::int64_t channels;
    // What the open must report, compared whole with both the open's return value and facts().
    PluginBridgeOpenFacts facts;
};

class OpenFacts : public testing::TestWithParam<OpenCase> {};

// Starts the helper and then opens in two steps, so the facts can be checked as the open returns
// them and as the session keeps them.
TEST_P(OpenFacts, AreThoseOfTheReply) {
    const OpenCase& c = GetParam();
    auto session = PluginBridgeSession::start(TV3_HELPER_PATH);
    ASSERT_TRUE(session) << session.error().message;
    auto facts = session->open(fixtureOpen(c.fixture, c.instrument, 256, c.channels));
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(*facts, c.facts);
    EXPECT_EQ(session->facts(), c.facts);
    EXPECT_EQ(session->latency(), c.facts.latency);
    EXPECT_EQ(session->channels(), c.channels);
    EXPECT_EQ(session->maxBlock(), 256);
    // The later open can then be checked to fail on the session's own state rather than in the
    // helper.
    EXPECT_TRUE(session->isOpen());
    // One instance per session: a second open is refused before it is sent.
    auto again = session->open(fixtureOpen(c.fixture, c.instrument, 256, c.channels));
    // A refused second open is invalidArgument, and the first instance stays usable until quit.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::invalidArgument);
    EXPECT_TRUE(session->quit(kStrictSeconds).exitedWith(0));
}

// Only the second fact differs between the effect and instrument rows. In the effect rows the
// third fact follows the channel count asked for.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, OpenFacts,
    testing::Values(
        // An effect's reply names no output channels: they are its inputs'.
        OpenCase{"Effect", "session_gain", false, 2, {sessionfx::kLatency, true, 2, false}},
        OpenCase{"MonoEffect", "session_gain", false, 1, {sessionfx::kLatency, true, 1, false}},
        OpenCase{"Instrument", "session_gain", true, 2, {sessionfx::kLatency, false, 2, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// A class id the fixture's factory does not make. The helper's refusal text is passed through as
// helperError, and it does not count as a lost session.
TEST(Open, ARefusedClassIsTheHelpersTextAndNoSession) {
    PluginBridgeOpenOptions open = fixtureOpen("session_gain");
    open.cid = "00000000000000000000000000000000";
    auto session = PluginBridgeSession::open(TV3_HELPER_PATH, open);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, Kind::helperError);
    EXPECT_EQ(session.error().message, "the factory refused to create this class");
    EXPECT_FALSE(session.error().sessionLost());
}

// The path lies inside a fresh temporary directory, so nothing exists there to start. The error is
// notStarted and its message names the path.
TEST(Open, AHelperThatCannotBeStartedIsNotStarted) {
    tv3test::TempDir dir;
    auto session = PluginBridgeSession::open(dir / "no-such-helper", fixtureOpen("session_gain"));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, Kind::notStarted);
    EXPECT_NE(session.error().message.find("no-such-helper"), std::string::npos) << session.error().message;
}

// ---- blocks ----

TEST(Blocks, OneAtATimeGoStraightIntoTheCallersBuffers) {
    auto session = openFixture("session_gain");
    ASSERT_TRUE(session);
    // Gain at 0.25 doubles nothing and halves everything: exact in binary.
    auto set = session->setParameter(sessionfx::kGainId, 0.25);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(set->value, 0.25);

    // Four blocks of 200 frames, at 0, 200, 400 and 600. The test signal is offset by the start
    // frame, so the blocks run on as one signal.
    for (long at = 0; at < 4 * 200; at += 200) {
        const Planar in = testSignal(2, 200, at);
        // Three outputs for two channels: the third is cleared, whatever it held.
        Planar out(3, std::vector<float>(200, 9.0f));
        auto outPtr = outputsOf(out);
        ASSERT_FALSE(session->process(inputsOf(in), outPtr, 200));
        // An exact comparison holds because scaling by 0.5 only changes the float's exponent.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 200; ++i) ASSERT_EQ(out[c][i], in[c][i] * 0.5f) << c << " " << i;
        for (float s : out[2]) ASSERT_EQ(s, 0.0f);
    }
    // Fewer outputs than channels take the first ones.
    const Planar in = testSignal(2, 64);
    // A single output buffer for a two-channel session receives channel 0.
    Planar out(1, std::vector<float>(64));
    auto outPtr = outputsOf(out);
    ASSERT_FALSE(session->process(inputsOf(in), outPtr, 64));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[0][i], in[0][i] * 0.5f);
}

// Blocks through a fixture that delays by its latency: a block answered out
// of turn, or the reply of one block taken for another's, shows at once.
Planar renderOneAtATime(const Planar& whole, int block) {
    // Returns an empty result after reporting a failure, and the caller checks for that.
    auto session = openFixture("session_delays", false, block);
    if (!session) return {};
    const int frames = static_cast<int>(whole[0].size());
    Planar out(2, std::vector<float>(static_cast<std::size_t>(frames)));
    for (int at = 0; at < frames; at += block) {
        // The last block is shorter: n is whatever remains of the frames.
        const int n = std::min(block, frames - at);
        const float* in[2] = {whole[0].data() + at, whole[1].data() + at};
        float* to[2] = {out[0].data() + at, out[1].data() + at};
        if (auto error = session->process(in, to, n)) {
            ADD_FAILURE() << error->message;
            return {};
        }
    }
    return out;
}

TEST(Blocks, InFlightEqualOneAtATime) {
    constexpr int kBlock = 256;
    // 40 × 256 + 77 = 10317 frames, which makes 41 blocks with a last block of 77 frames.
    constexpr int kFrames = 40 * kBlock + 77; // a short last block
    const Planar whole = testSignal(2, kFrames);
    const Planar expected = renderOneAtATime(whole, kBlock);
    ASSERT_FALSE(expected.empty());

    PluginBridgeClient::Options options;
    options.maxInFlight = 6;
    // Per block, 2 channels × 256 frames × 4 bytes = 2048 bytes plus 4096 spare, times 6 blocks in
    // flight = 36864 bytes asked for.
    options.pipeBytes = 6 * (2 * kBlock * 4 + 4096);
    auto session = openFixture("session_delays", false, kBlock, 2, options);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->maxInFlight(), 6u);
    // At least 6 × (2048 + 1024) = 18432 bytes must have been granted for six blocks to fit.
    ASSERT_GE(session->pipeBytes(), 6 * (2 * kBlock * 4 + 1024)) << "the system granted less";

    Planar out(2, std::vector<float>(kFrames));
    int sent = 0, received = 0;
    std::size_t mostOwed = 0;
    while (received < kFrames) {
        while (sent < kFrames && session->canSendBlock()) {
            const int n = std::min(kBlock, kFrames - sent);
            // sent / kBlock is the block's index, so blocks alternate between being sent from
            // pointers and being filled in place.
            if ((sent / kBlock) % 2 == 0) {
                const float* in[2] = {whole[0].data() + sent, whole[1].data() + sent};
                ASSERT_FALSE(session->sendBlock(in, n));
            } else {
                // Filled in place, as from an interleaved file block.
                const std::span<float> block = session->inputBlock(n);
                ASSERT_EQ(block.size(), 2u * n);
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < n; ++i) block[c * n + i] = whole[c][sent + i];
                ASSERT_FALSE(session->sendInputBlock(n));
            }
            sent += n;
        }
        // canSendBlock stops the inner loop at maxInFlight, so the most blocks owed is expected to
        // reach 6.
        mostOwed = std::max(mostOwed, session->blocksOwed());
        const int n = std::min(kBlock, kFrames - received);
        // Blocks are received alternately into the caller's buffers and through a reply object.
        // The last block starts at 10240, which is a multiple of 512, so it takes the first way.
        if (received % (2 * kBlock) == 0) {
            float* to[2] = {out[0].data() + received, out[1].data() + received};
            ASSERT_FALSE(session->receiveBlock(to));
        } else {
            // Copied out of the session's reply, into an interleaved block.
            auto reply = session->receiveBlock();
            ASSERT_TRUE(reply) << reply.error().message;
            ASSERT_EQ(reply->channels(), 2);
            ASSERT_EQ(reply->frames(), n);
            std::vector<float> interleaved(2 * n);
            // Copies channel c into every second float starting at offset c, which interleaves the
            // two channels.
            for (int c = 0; c < 2; ++c) reply->copyChannel(c, interleaved.data() + c, 2);
            for (int i = 0; i < n; ++i) {
                out[0][received + i] = interleaved[2 * i];
                out[1][received + i] = interleaved[2 * i + 1];
            }
        }
        received += n;
    }
    EXPECT_EQ(mostOwed, 6u);
    EXPECT_EQ(session->blocksOwed(), 0u);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kFrames; ++i) ASSERT_EQ(out[c][i], expected[c][i]) << "channel " << c << " frame " << i;
    // The delay shows: the output is the input, later.
    EXPECT_EQ(out[0][sessionfx::kLatency + 5], whole[0][5]);
    EXPECT_TRUE(session->quit(kStrictSeconds).exitedWith(0));
}

// maxInFlight is 2, so the third send below goes over the limit.
TEST(Blocks, CallsThatMakeNoSenseAreRefusedAndChangeNothing) {
    PluginBridgeClient::Options options;
    options.maxInFlight = 2;
    auto started = PluginBridgeSession::start(TV3_HELPER_PATH, options);
    ASSERT_TRUE(started) << started.error().message;
    PluginBridgeSession& session = *started;
    const Planar in = testSignal(2, 64);
    Planar out(2, std::vector<float>(64));
    auto outPtr = outputsOf(out);

    auto expectRefused = [](const std::optional<PluginBridgeSessionError>& error, Kind kind, const char* what) {
        ASSERT_TRUE(error) << what;
        EXPECT_EQ(error->kind, kind) << what << ": " << kindName(error->kind) << " " << error->message;
        EXPECT_FALSE(error->sessionLost()) << what;
    };
    // A block before any open is refused in the session itself and does not lose it.
    expectRefused(session.process(inputsOf(in), outPtr, 64), Kind::invalidArgument, "a block before the open");
    // The open's largest block is 128 frames, which the 129-frame calls below go past.
    ASSERT_TRUE(session.open(fixtureOpen("session_gain", false, 128)));

    expectRefused(session.process(inputsOf(in), outPtr, 0), Kind::invalidArgument, "no frames");
    expectRefused(session.process(inputsOf(in), outPtr, 129), Kind::invalidArgument, "beyond the open's block");
    const std::vector<const float*> one = {in[0].data()};
    expectRefused(session.process(one, outPtr, 64), Kind::invalidArgument, "one input of two");
    expectRefused(session.receiveBlock(outPtr), Kind::invalidArgument, "a receive with nothing owed");
    // inputBlock gives an empty span for zero frames and for more than the open's largest block.
    EXPECT_TRUE(session.inputBlock(0).empty());
    EXPECT_TRUE(session.inputBlock(129).empty());
    // An effect needs its inputs: the helper says so, and the session goes on.
    expectRefused(session.process({}, outPtr, 64), Kind::helperError, "an effect without inputs");

    ASSERT_FALSE(session.sendBlock(inputsOf(in), 64));
    ASSERT_FALSE(session.sendBlock(inputsOf(in), 64));
    // With two blocks owed and a limit of two, a third send is tooManyInFlight.
    expectRefused(session.sendBlock(inputsOf(in), 64), Kind::tooManyInFlight, "a third block of two");
    // A request now would come back behind the blocks: refused, nothing sent.
    auto listed = session.parameters();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, Kind::invalidArgument);
    expectRefused(session.process(inputsOf(in), outPtr, 64), Kind::invalidArgument, "a block while two are owed");
    // The owed blocks come back in order. At the default gain each output equals its input.
    for (int b = 0; b < 2; ++b) {
        ASSERT_FALSE(session.receiveBlock(outPtr));
        for (int i = 0; i < 64; ++i) ASSERT_EQ(out[1][i], in[1][i]);
    }
    auto after = session.parameters();
    ASSERT_TRUE(after) << after.error().message;
    // The session answers requests again once nothing is owed.
    EXPECT_EQ(after->size(), 2u);
    EXPECT_TRUE(session.quit(kStrictSeconds).exitedWith(0));
}

// ---- notes ----

TEST(Notes, PlayInTheInstrumentOneAtATimeAndInFlight) {
    constexpr int kFrames = 256;
    PluginBridgeClient::Options options;
    options.maxInFlight = 3;
    auto session = openFixture("session_gain", true, kFrames, 2, options);
    ASSERT_TRUE(session);
    Planar out(2, std::vector<float>(kFrames));
    auto outPtr = outputsOf(out);
    // Checks that every channel holds level in frames [from, to) and zero everywhere else.
    auto expectLevel = [&](int from, int to, float level) {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kFrames; ++i)
                ASSERT_EQ(out[c][i], i >= from && i < to ? level : 0.0f) << "channel " << c << " frame " << i;
    };
    // A note-on at frame 100 sounds from that frame to the block's end.
    const std::vector<PluginBridgeNoteEvent> on = {{100, 64, 1.0f, true}};
    ASSERT_FALSE(session->process({}, outPtr, kFrames, on));
    expectLevel(100, kFrames, 0.5f);
    // An empty note list leaves the held note sounding through the whole block.
    ASSERT_FALSE(session->process({}, outPtr, kFrames, std::span<const PluginBridgeNoteEvent>{}));
    expectLevel(0, kFrames, 0.5f);
    // A note-off at frame 40 silences the rest of the block.
    const std::vector<PluginBridgeNoteEvent> off = {{40, 64, 0.0f, false}};
    ASSERT_FALSE(session->process({}, outPtr, kFrames, off));
    expectLevel(0, 40, 0.5f);

    // The same notes in flight: each block keeps its own list.
    const std::vector<PluginBridgeNoteEvent> low = {{0, 32, 1.0f, true}};
    const std::vector<PluginBridgeNoteEvent> lowOff = {{10, 32, 0.0f, false}};
    ASSERT_FALSE(session->sendBlock({}, kFrames, low));
    ASSERT_FALSE(session->sendBlock({}, kFrames));
    ASSERT_FALSE(session->sendBlock({}, kFrames, lowOff));
    ASSERT_FALSE(session->receiveBlock(outPtr));
    expectLevel(0, kFrames, 0.25f);
    ASSERT_FALSE(session->receiveBlock(outPtr));
    expectLevel(0, kFrames, 0.25f);
    ASSERT_FALSE(session->receiveBlock(outPtr));
    expectLevel(0, 10, 0.25f);
}

// ---- parameters ----

TEST(Parameters, AreListedAndSetByIdAndByTitle) {
    auto session = openFixture("session_gain");
    ASSERT_TRUE(session);
    auto listed = session->parameters();
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    const PluginBridgeParameter& gain = (*listed)[0];
    EXPECT_EQ(gain.id, sessionfx::kGainId);
    EXPECT_EQ(gain.title, "Gain");
    EXPECT_EQ(gain.units, "x");
    EXPECT_EQ(gain.value, sessionfx::kGainDefault);
    EXPECT_EQ(gain.defaultValue, sessionfx::kGainDefault);
    EXPECT_EQ(gain.stepCount, 0);
    // The default value shows as factor 1, which is twice the value.
    EXPECT_EQ(gain.display, "1.000");
    const PluginBridgeParameter& report = (*listed)[1];
    EXPECT_EQ(report.id, sessionfx::kReportId);
    EXPECT_EQ(report.title, "Report edits");
    EXPECT_EQ(report.stepCount, 1);
    EXPECT_FALSE(report.isReadOnly || report.isBypass);

    // 0.75 shows as 1.500, twice the value.
    auto set = session->setParameter(sessionfx::kGainId, 0.75);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(set->value, 0.75);
    // An older helper's reply carries no display; one that does shows the plug-in's.
    if (set->display) {
        EXPECT_EQ(*set->display, "1.500");
    }
    // "gain" matches no title exactly. Letter case aside it matches only "Gain", because the other
    // title is "Report edits".
    auto byTitle = session->parameterTitled("gain"); // letter case aside, only one
    ASSERT_TRUE(byTitle) << byTitle.error().message;
    EXPECT_EQ(byTitle->id, sessionfx::kGainId);
    EXPECT_EQ(byTitle->value, 0.75);
    EXPECT_EQ(byTitle->display, "1.500");

    // A title that matches nothing either way is parameterNotFound, and the message quotes the
    // title.
    auto unknown = session->parameterTitled("Volume");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, Kind::parameterNotFound);
    EXPECT_EQ(unknown.error().message, "no parameter is titled \"Volume\"");
}

TEST(Parameters, ATitleTwoParametersShareIsAmbiguous) {
    // This fixture titles its two parameters "Gain" and "GAIN".
    auto session = openFixture("session_twin_titles");
    ASSERT_TRUE(session);
    // Each of the two titles matches exactly one parameter, so the exact pass resolves it.
    for (const auto& [title, id] : {std::pair<const char*, std::uint32_t>{"Gain", sessionfx::kGainId},
                                    std::pair<const char*, std::uint32_t>{"GAIN", sessionfx::kReportId}}) {
        auto found = session->parameterTitled(title);
        ASSERT_TRUE(found) << title << ": " << found.error().message;
        EXPECT_EQ(found->id, id) << title;
    }
    // "gain" matches neither title exactly, and both when letter case is ignored, so it is
    // ambiguous and lists the two in order.
    auto ambiguous = session->parameterTitled("gain");
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().kind, Kind::parameterAmbiguous);
    ASSERT_EQ(ambiguous.error().parameters.size(), 2u);
    EXPECT_EQ(ambiguous.error().parameters[0].id, sessionfx::kGainId);
    EXPECT_EQ(ambiguous.error().parameters[1].id, sessionfx::kReportId);
    // The message gives the count, the quoted title, each candidate as its id and quoted title,
    // and a hint to use the id.
    EXPECT_EQ(ambiguous.error().message, "2 parameters are titled \"gain\": 1 \"Gain\", 2 \"GAIN\"; name one by its id");
}

// A value named by its text: the plug-in reads it (the fixture's Gain reads
// the factor it shows, 2 x value) or refuses it, and its refusal is the
// helper's text. A helper from before texts were taken answers as to a
// request without a value; the test then has nothing to check yet.
TEST(Parameters, ATextIsReadByThePluginOrRefused) {
    auto session = openFixture("session_gain");
    ASSERT_TRUE(session);
    auto refused = session->setParameterText(sessionfx::kGainId, "loud");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::helperError);
    if (refused.error().message == "the request named no parameter") GTEST_SKIP() << "this helper takes no texts yet";
    EXPECT_EQ(refused.error().message, "the plug-in could not read that value");
    // A refused text leaves the value as it was.
    auto unchanged = session->parameterTitled("Gain");
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->value, sessionfx::kGainDefault);

    // The plug-in reads "1.5" as the factor it shows, so the value becomes 1.5 / 2 = 0.75.
    auto set = session->setParameterText(sessionfx::kGainId, "1.5");
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(set->value, 0.75);
    ASSERT_TRUE(set->display);
    EXPECT_EQ(*set->display, "1.500");
    auto shown = session->parameterTitled("Gain");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->value, 0.75);
}

// The latency is kLatency plus kLookAheadMost times the look-ahead value, so 0.5 adds half of
// kLookAheadMost.
TEST(Parameters, ALatencyInAnyLaterReplyIsKept) {
    auto session = openFixture("session_lookahead");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->latency(), sessionfx::kLatency);
    ASSERT_TRUE(session->setParameter(sessionfx::kLookAheadId, 0.5));
    EXPECT_EQ(session->latency(), sessionfx::kLatency + sessionfx::kLookAheadMost / 2);
    // Replies without a latency leave it as it was.
    ASSERT_TRUE(session->setParameter(sessionfx::kGainId, 0.5));
    ASSERT_TRUE(session->parameters());
    EXPECT_EQ(session->latency(), sessionfx::kLatency + sessionfx::kLookAheadMost / 2);
    ASSERT_TRUE(session->setParameter(sessionfx::kLookAheadId, 1.0));
    EXPECT_EQ(session->latency(), sessionfx::kLatency + sessionfx::kLookAheadMost);
}

// This fixture's processor announces a look-ahead in its next block: the
// reply to that block tells the new latency, one at a time or in flight.
TEST(Parameters, ALatencyAnnouncedInABlockIsKeptFromItsReply) {
    // Each pass opens a fresh session, so the latency starts from kLatency both times.
    for (const bool inFlight : {false, true}) {
        SCOPED_TRACE(inFlight ? "in flight" : "one at a time");
        auto session = openFixture("session_records_threads", false, 64);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->latency(), sessionfx::kLatency);
        ASSERT_TRUE(session->setParameter(sessionfx::kLookAheadId, 0.5));
        const Planar in = testSignal(2, 64);
        Planar out(2, std::vector<float>(64));
        auto outPtr = outputsOf(out);
        if (inFlight) {
            ASSERT_FALSE(session->sendBlock(inputsOf(in), 64));
            ASSERT_FALSE(session->receiveBlock(outPtr));
        } else {
            ASSERT_FALSE(session->process(inputsOf(in), outPtr, 64));
        }
        // Whether processed one at a time or received in flight, the block's reply carries the
        // look-ahead set before it.
        EXPECT_EQ(session->latency(), sessionfx::kLatency + sessionfx::kLookAheadMost / 2);
    }
}

// ---- settings ----

TEST(State, TravelsIntoAFreshSessionAndThroughAFile) {
    auto session = openFixture("session_gain");
    ASSERT_TRUE(session);
    // A value of 0.8 shows as 1.600 and scales the audio by 1.6.
    ASSERT_TRUE(session->setParameter(sessionfx::kGainId, 0.8));
    auto saved = session->saveState();
    ASSERT_TRUE(saved) << saved.error().message;
    // The saved parts have the byte sizes the fixture writes.
    EXPECT_EQ(saved->component.size(), static_cast<std::size_t>(sessionfx::kComponentStateBytes));
    EXPECT_EQ(saved->controller.size(), static_cast<std::size_t>(sessionfx::kControllerStateBytes));

    tv3test::TempDir dir;
    ASSERT_FALSE(saved->writeFile(dir / "s.tvst3"));
    auto fromFile = PluginBridgeState::readFile(dir / "s.tvst3");
    ASSERT_TRUE(fromFile) << fromFile.error().message;
    // Writing the settings to a file and reading them back gives equal settings.
    EXPECT_EQ(*fromFile, *saved);

    auto fresh = openFixture("session_gain");
    ASSERT_TRUE(fresh);
    // loadState returns an error only on failure, so an empty result means the load succeeded.
    ASSERT_FALSE(fresh->loadState(*fromFile));
    auto gain = fresh->parameterTitled("Gain");
    ASSERT_TRUE(gain);
    EXPECT_EQ(gain->value, 0.8);
    EXPECT_EQ(gain->display, "1.600");
    // And the audio follows the loaded settings.
    const Planar in = testSignal(2, 64);
    Planar out(2, std::vector<float>(64));
    auto outPtr = outputsOf(out);
    ASSERT_FALSE(fresh->process(inputsOf(in), outPtr, 64));
    // The fresh session applies the loaded factor 2 × 0.8 = 1.6 to its blocks.
    EXPECT_EQ(out[0][10], in[0][10] * static_cast<float>(2 * 0.8));
}

struct RefusedStateCase {
    const char* name;
    const char* fixture;
    // When false, the row saves instead of loading.
    bool load; // else save
    const char* message;
};

class RefusedState : public testing::TestWithParam<RefusedStateCase> {};

// A refused load or save is helperError with the helper's own text, and the session still answers
// a request afterwards.
TEST_P(RefusedState, IsTheHelpersTextAndTheSessionGoesOn) {
    const RefusedStateCase& c = GetParam();
    auto session = openFixture(c.fixture);
    ASSERT_TRUE(session);
    std::optional<PluginBridgeSessionError> error;
    if (c.load) {
        PluginBridgeState state;
        // A component of the size the fixture saves, which session_rejects_state refuses to load.
        state.component.assign(sessionfx::kComponentStateBytes, 0);
        error = session->loadState(state);
    } else if (auto saved = session->saveState(); !saved) {
        error = saved.error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Kind::helperError);
    EXPECT_EQ(error->message, c.message);
    EXPECT_TRUE(session->parameters());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RefusedState,
    testing::Values(RefusedStateCase{"Rejected", "session_rejects_state", true,
                                     "the plug-in rejected its saved settings"},
                    RefusedStateCase{"CannotSave", "session_state_fails", false,
                                     "the plug-in could not save its settings"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- editor and status ----

// The helper's environment is ours at its start.
class WithoutDisplay {
public:
    // Keeps DISPLAY and unsets it, so a helper started while this object lives inherits no
    // display.
    WithoutDisplay() {
        if (const char* d = std::getenv("DISPLAY")) saved_ = d;
        ::unsetenv("DISPLAY");
    }
    // Puts DISPLAY back only if it was set before.
    ~WithoutDisplay() {
        if (saved_) ::setenv("DISPLAY", saved_->c_str(), 1);
    }

private:
    // Empty when DISPLAY was not set, and then there is nothing to restore.
    std::optional<std::string> saved_;
};

TEST(Editor, WithoutADisplayIsTheHelpersTextAndTheSessionGoesOn) {
    WithoutDisplay noDisplay;
    auto session = openFixture("session_gain");
    ASSERT_TRUE(session);
    // The four numbers are the anchor the editor opens against.
    auto opened = session->openEditor("Gain", std::array<double, 4>{10, 20, 300, 200});
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, Kind::helperError);
    // The failure is the helper's text, and it does not end the session.
    EXPECT_EQ(opened->message, "no display is available for the editor");
    auto status = session->status();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_FALSE(status->editorOpen);
    // With no editor open, raising and closing it are no errors.
    EXPECT_FALSE(session->raiseEditor());
    EXPECT_FALSE(session->closeEditor());
    EXPECT_TRUE(session->quit(kStrictSeconds).exitedWith(0));
}

TEST(Status, CountsTheEditsSinceTheLastStatus) {
    auto session = openFixture("session_gain", false, 128);
    ASSERT_TRUE(session);
    const Planar in = testSignal(2, 128);
    Planar out(2, std::vector<float>(128));
    auto outPtr = outputsOf(out);
    // Turns on the fixture's edit reporting.
    ASSERT_TRUE(session->setParameter(sessionfx::kReportId, 1));
    ASSERT_FALSE(session->process(inputsOf(in), outPtr, 128)); // the processor learns it here
    // Counts reset at each status, so this one takes whatever edits came before the three blocks
    // below.
    ASSERT_TRUE(session->status());                            // takes whatever came so far
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(session->process(inputsOf(in), outPtr, 128));
    auto first = session->status();
    ASSERT_TRUE(first) << first.error().message;
    // Three blocks give an edit count of 3.
    EXPECT_EQ(first->editCount, 3);
    EXPECT_FALSE(first->editorOpen);
    auto second = session->status();
    ASSERT_TRUE(second);
    // Nothing happened since the last status, so the count is 0.
    EXPECT_EQ(second->editCount, 0);
}

// ---- the end ----

TEST(End, QuitEndsTheHelperAndLaterCallsSaySo) {
    auto session = openFixture("session_gain");
    ASSERT_TRUE(session);
    // The helper's process id, taken before quit so the process can be looked for afterwards.
    const pid_t pid = session->client().pid();
    EXPECT_TRUE(session->quit(kStrictSeconds).exitedWith(0));
    EXPECT_FALSE(session->running());
    // kill with signal 0 sends nothing and fails once no such process exists.
    EXPECT_NE(::kill(pid, 0), 0) << "the helper is still there";
    auto listed = session->parameters();
    ASSERT_FALSE(listed);
    // After quit, every call is closed with this text.
    EXPECT_EQ(listed.error().kind, Kind::closed);
    EXPECT_EQ(listed.error().message, "the session has ended");
}

TEST(End, TheDestructorEndsTheHelper) {
    pid_t pid = 0;
    {
        auto session = openFixture("session_gain");
        ASSERT_TRUE(session);
        pid = session->client().pid();
        // Moved: only the last owner ends it.
        PluginBridgeSession moved = std::move(*session);
        session.reset();
        EXPECT_EQ(::kill(pid, 0), 0) << "ended by the moved-from session";
        EXPECT_TRUE(moved.parameters());
    }
    // Leaving the scope destroys the last owner, and with it the helper process.
    EXPECT_NE(::kill(pid, 0), 0) << "the helper outlived its session";
}

} // namespace
} // namespace sessionapitest

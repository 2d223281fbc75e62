// Saved settings and parameters through a session: the length checks of
// "loadState", a refused component block, controller-only loads, a state that
// grows between the size query and the copy, parameter lists (empty, and with
// broken UTF-16) and the clamping of "setParameter".
#include "session/SessionHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace sessiontest {
namespace {

// Controller block: the tag, then the gain as a double at offset 4; the rest stays zero.
std::vector<std::uint8_t> controllerState(double gain) {
    std::vector<std::uint8_t> bytes(sessionfx::kControllerStateBytes);
    std::memcpy(bytes.data(), "SFXK", 4);
    std::memcpy(bytes.data() + 4, &gain, 8);
    return bytes;
}

// a is taken by value, so the result is a new vector. The component block goes first and the
// controller block after it, the order that loadState's two counts describe.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Either count may be left absent, which the length checks treat differently from 0 or -1.
Message loadRequest(std::optional<std::int64_t> component, std::optional<std::int64_t> controller) {
    Message m = Message::init(Op::loadState);
    m.componentBytes = component;
    m.controllerBytes = controller;
    return m;
}

// A successful load replies with the fixture's latency and nothing else.
Message latencyReply() {
    Message m = Message::reply();
    m.latency = sessionfx::kLatency;
    return m;
}

// -1 matches no expected value, so a missing parameter, already reported by parameter, also fails
// the comparison.
double gainShown(PluginBridgeClient& client) {
    auto p = parameter(client, sessionfx::kGainId);
    return p ? p->value : -1;
}

// The gain the processor applies, from one block of ones.
float gainApplied(PluginBridgeClient& client) {
    // The reply must be 2 channels × 64 frames × 4 bytes = 512 bytes; its first sample is the
    // factor applied to a 1. Any other size gives -1.
    const std::vector<std::vector<float>> ones(2, std::vector<float>(64, 1.0f));
    Reply r = succeed(client, processRequest(64), bytesOf(ones, 64));
    return r.payload.size() == 512 ? samples(r.payload)[0] : -1;
}

// The client is returned even if the open failed, since succeed has already recorded that; it is
// null only when the helper did not start.
std::unique_ptr<PluginBridgeClient> openedOn(const std::string& name) {
    auto client = startHelper();
    if (client) openFixture(*client, name);
    return client;
}

TEST(LoadState, LengthsThatDoNotAddUpAreRefusedAndNothingIsLoaded) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> component, controller;
        std::size_t payload;
        bool anyWording = false; // a refusal whose wording is the session's own choice
    };
    const Case cases[] = {
        {"3 + 2 for 6 bytes", 3, 2, 6},
        {"3 + 2 for 4 bytes", 3, 2, 4},
        {"component -1", -1, std::nullopt, 5},
        {"component -1 and controller 6 for 5 bytes", -1, 6, 5},
        {"controller -1", std::nullopt, -1, 0},
        {"no counts for 1 byte", std::nullopt, std::nullopt, 1},
        {"a component block one byte short", 20, 12, 31},
        {"counts whose sum overflows", std::numeric_limits<std::int64_t>::max(), 2, 32, true},
        {"counts near the limits", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
         0},
    };
    auto client = openedOn("session_gain");
    ASSERT_TRUE(client);
    // These are the well-formed blocks that the other tests load with counts 20 and 12. Each case
    // loads a prefix of them, for example the first 6 bytes for counts 3 + 2, whose sum of 5 does
    // not match.
    const auto payloadBytes = concat(componentState(0.1), controllerState(0.2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix is cut to at most the available bytes; resize then pads with zeros when a
        // case asks for more.
        std::vector<std::uint8_t> payload(payloadBytes.begin(),
                                          payloadBytes.begin() + static_cast<long>(std::min(c.payload, payloadBytes.size())));
        payload.resize(c.payload);
        Reply r = call(*client, loadRequest(c.component, c.controller), payload);
        // INT64_MAX + 2 overflows, so any error wording is accepted, but the reply must hold
        // nothing besides that error.
        if (c.anyWording) {
            EXPECT_TRUE(r.message.error);
            EXPECT_EQ(r.message, Message::reply(r.message.error));
        } else {
            EXPECT_EQ(r.message, Message::reply("the saved settings arrived incomplete"));
        }
        EXPECT_TRUE(r.payload.empty());
    }
    // After every refusal the gain is still the default in both the controller and the processor:
    // 1.0 is twice the 0.5 default.
    EXPECT_EQ(gainShown(*client), sessionfx::kGainDefault);
    EXPECT_EQ(gainApplied(*client), 1.0f);
}

TEST(LoadState, NoCountsAndNoPayloadLoadNothingAndReplyWithTheLatency) {
    auto client = openedOn("session_gain");
    ASSERT_TRUE(client);
    // Absent counts and zero counts both load nothing, yet both count as a successful load.
    EXPECT_EQ(call(*client, loadRequest(std::nullopt, std::nullopt)).message, latencyReply());
    EXPECT_EQ(call(*client, loadRequest(0, 0)).message, latencyReply());
    EXPECT_EQ(gainShown(*client), sessionfx::kGainDefault);
}

TEST(LoadState, BothBlocksLoadTheComponentAndTheController) {
    auto client = openedOn("session_gain");
    ASSERT_TRUE(client);
    // The blocks carry different gains so each can be traced: the component's 0.125 is applied as
    // 0.25, and the controller's 0.375 is shown.
    Reply r = call(*client, loadRequest(20, 12), concat(componentState(0.125), controllerState(0.375)));
    EXPECT_EQ(r.message, latencyReply());
    EXPECT_EQ(gainApplied(*client), 0.25f);
    EXPECT_EQ(gainShown(*client), 0.375); // the controller block comes last
}

TEST(LoadState, OnlyAControllerBlockLeavesTheComponentAlone) {
    auto client = openedOn("session_gain");
    ASSERT_TRUE(client);
    // With a component count of 0 the processor keeps its default factor of 1.0.
    EXPECT_EQ(call(*client, loadRequest(0, 12), controllerState(0.25)).message, latencyReply());
    EXPECT_EQ(gainShown(*client), 0.25);
    EXPECT_EQ(gainApplied(*client), 1.0f);
}

TEST(LoadState, ARefusedControllerBlockIsNotReported) {
    auto client = openedOn("session_gain");
    ASSERT_TRUE(client);
    const std::vector<std::uint8_t> junk{'n', 'o', 'p', 'e', '!'};
    // The processor still takes the component's 0.25, applied as 0.5, even though the controller
    // block is junk.
    EXPECT_EQ(call(*client, loadRequest(20, 5), concat(componentState(0.25), junk)).message, latencyReply());
    EXPECT_EQ(gainApplied(*client), 0.5f);
}

TEST(LoadState, ARefusedComponentBlockIsReportedAndTheControllerBlockIsNotLoaded) {
    auto client = openedOn("session_rejects_state");
    ASSERT_TRUE(client);
    Reply r = call(*client, loadRequest(20, 12), concat(componentState(0.25), controllerState(0.25)));
    EXPECT_EQ(r.message, Message::reply("the plug-in rejected its saved settings"));
    // The controller block after a refused component is not loaded, so the shown gain stays at the
    // default.
    EXPECT_EQ(gainShown(*client), sessionfx::kGainDefault);
    // The controller alone is still accepted.
    EXPECT_EQ(call(*client, loadRequest(0, 12), controllerState(0.25)).message, latencyReply());
    EXPECT_EQ(gainShown(*client), 0.25);
}

TEST(SaveState, SavedSettingsLoadIntoAFreshSession) {
    std::vector<std::uint8_t> saved;
    // The saved bytes and counts are copied out so that the first session ends, at the close of
    // the block, before the fresh one starts.
    Message savedCounts;
    {
        auto client = openedOn("session_gain");
        ASSERT_TRUE(client);
        // The edit is not processed before the save, yet both saved blocks must carry 0.75.
        succeed(*client, setParameterRequest(sessionfx::kGainId, 0.75));
        Reply r = succeed(*client, request(Op::saveState));
        EXPECT_EQ(r.message.componentBytes, std::optional<std::int64_t>(sessionfx::kComponentStateBytes));
        EXPECT_EQ(r.message.controllerBytes, std::optional<std::int64_t>(sessionfx::kControllerStateBytes));
        EXPECT_EQ(r.payload, concat(componentState(0.75), controllerState(0.75)))
            << "the save hands the waiting edit to the processor first, so it has the new gain";
        saved = r.payload;
        savedCounts = r.message;
    }
    auto fresh = openedOn("session_gain");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(call(*fresh, loadRequest(savedCounts.componentBytes, savedCounts.controllerBytes), saved).message,
              latencyReply());
    EXPECT_EQ(gainShown(*fresh), 0.75);
    // 1.5 is 2 × 0.75, so the processor also received the loaded gain.
    EXPECT_EQ(gainApplied(*fresh), 1.5f);
}

TEST(SaveState, AStateThatGrowsBetweenTheSizeQueryAndTheCopyIsStillSaved) {
    auto client = openedOn("session_state_grows");
    ASSERT_TRUE(client);
    succeed(*client, setParameterRequest(sessionfx::kGainId, 0.25));
    // Each round saves the same session again and loads the result into a new session.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Reply r = succeed(*client, request(Op::saveState));
        ASSERT_TRUE(r.message.componentBytes && r.message.controllerBytes);
        EXPECT_GT(*r.message.componentBytes, sessionfx::kComponentStateBytes) << "the component state came back empty";
        EXPECT_EQ(r.payload.size(), static_cast<std::size_t>(*r.message.componentBytes + *r.message.controllerBytes));
        // At least 20 bytes, so that the tag comparison below reads inside the payload.
        ASSERT_GE(r.payload.size(), 20u);
        EXPECT_EQ(std::memcmp(r.payload.data(), "SFXC", 4), 0);

        auto fresh = openedOn("session_state_grows");
        ASSERT_TRUE(fresh);
        EXPECT_EQ(call(*fresh, loadRequest(r.message.componentBytes, r.message.controllerBytes), r.payload).message,
                  latencyReply());
        // 2 × 0.25 applied in the new session.
        EXPECT_EQ(gainApplied(*fresh), 0.5f);
    }
}

// Refusing settings on load says nothing about saving them.
TEST(SaveState, APlugInThatRefusesItsSettingsStillSavesThemInTheLayout) {
    auto client = openedOn("session_rejects_state");
    ASSERT_TRUE(client);
    Reply r = succeed(*client, request(Op::saveState));
    // value_or(-1) makes a missing count pull the sum below the payload size, so the check fails.
    EXPECT_EQ(r.message.componentBytes.value_or(-1) + r.message.controllerBytes.value_or(-1),
              static_cast<std::int64_t>(r.payload.size()));
}

// ---- parameters ---------------------------------------------------------------------

TEST(Parameters, TheGainEffectListsBothParametersInIndexOrder) {
    auto client = openedOn("session_gain");
    ASSERT_TRUE(client);
    // The gain's value and default are 0.5, shown as the factor "1.000"; the report parameter is 0
    // with a step count of 1.
    const std::vector<PluginBridgeParameter> expected = {
        {sessionfx::kGainId, "Gain", "x", 0.5, 0.5, 0, "1.000", false, false},
        {sessionfx::kReportId, "Report edits", "", 0, 0, 1, "0", false, false},
    };
    EXPECT_EQ(parameters(*client), expected);
}

TEST(Parameters, APlugInWithoutParametersListsAnEmptyListNotAMissingOne) {
    auto client = openedOn("session_no_params");
    ASSERT_TRUE(client);
    Reply r = succeed(*client, request(Op::parameters));
    // Checked directly rather than through parameters(), so that a missing list is told apart from
    // an empty one.
    ASSERT_TRUE(r.message.parameters) << "the list is missing";
    EXPECT_TRUE(r.message.parameters->empty());
}

bool validUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The sequence length comes from the lead byte's high bits: 0xE2 >> 4 is 14, so 3 bytes. A
        // continuation byte or a byte of 0xF8 or above gives 0 and is rejected.
        int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        // The mask keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for
        // 4.
        std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        // This rejects overlong forms (C0 80 decodes to 0 with 2 bytes), values above U+10FFFF,
        // and encoded surrogates.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

TEST(Parameters, LoneSurrogatesArriveAsReplacementCharactersInValidUtf8) {
    auto client = openedOn("session_lone_surrogate");
    ASSERT_TRUE(client);
    // call rather than succeed, because the check that matters is that the helper is still running
    // afterwards.
    Reply r = call(*client, request(Op::parameters));
    ASSERT_TRUE(client->running()) << "the parameters reply broke the connection";
    ASSERT_TRUE(r.message.parameters);
    ASSERT_EQ(r.message.parameters->size(), 2u);
    // U+FFFD encoded in UTF-8.
    const std::string replacement = "\xEF\xBF\xBD";
    for (const PluginBridgeParameter& p : *r.message.parameters) {
        SCOPED_TRACE(p.id);
        for (const std::string* text : {&p.title, &p.units, &p.display}) {
            EXPECT_TRUE(validUtf8(*text)) << testing::PrintToString(*text);
        }
    }
    const PluginBridgeParameter& gain = r.message.parameters->at(0);
    EXPECT_EQ(gain.title, "Gain " + replacement + " high alone");
    EXPECT_EQ(gain.units, "x" + replacement);
    EXPECT_EQ(gain.display, "1.000" + replacement);
    // The session goes on.
    succeed(*client, request(Op::status));
}

TEST(SetParameter, ValuesAreClampedToZeroToOne) {
    struct Case {
        const char* name;
        double value, stored;
        const char* display; // the gain factor 2 × value
    };
    // The displays are 2 × stored with three decimals, so the NaN case must store 0.
    const Case cases[] = {
        {"1.5", 1.5, 1.0, "2.000"},
        {"-0.2", -0.2, 0.0, "0.000"},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), 0.0, "0.000"},
        {"+inf", std::numeric_limits<double>::infinity(), 1.0, "2.000"},
        {"-inf", -std::numeric_limits<double>::infinity(), 0.0, "0.000"},
        {"0.3", 0.3, 0.3, "0.600"},
        {"1", 1.0, 1.0, "2.000"},
        {"0", 0.0, 0.0, "0.000"},
    };
    auto client = openedOn("session_gain");
    ASSERT_TRUE(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from 0.6 (shown as "1.200"), which differs from every stored value
        // except the 0.3 case's display, so each case visibly changes the gain.
        EXPECT_EQ(call(*client, setParameterRequest(sessionfx::kGainId, 0.6)).message, setParameterReply(0.6, "1.200"));
        EXPECT_EQ(call(*client, setParameterRequest(sessionfx::kGainId, c.value)).message,
                  setParameterReply(c.stored, c.display));
        EXPECT_EQ(gainShown(*client), c.stored);
        // The expected value is cast to float because the processor's output is float; 2 × 0.3 is
        // compared in float precision.
        EXPECT_EQ(gainApplied(*client), static_cast<float>(2 * c.stored));
    }
}

TEST(SetParameter, MissingFieldsNameNoParameterAndUnknownIdsAreNotReported) {
    auto client = openedOn("session_gain");
    ASSERT_TRUE(client);
    for (const Message& m : {setParameterRequest(sessionfx::kGainId, std::nullopt),
                             setParameterRequest(std::nullopt, 0.5), setParameterRequest(std::nullopt, std::nullopt)}) {
        // Any missing id or value gets the same refusal, and nothing is set.
        EXPECT_EQ(call(*client, m).message, Message::reply("the request named no parameter"));
    }
    // A text without an id names no parameter either.
    Message textOnly = Message::init(Op::setParameter);
    textOnly.text = "1.5";
    EXPECT_EQ(call(*client, textOnly).message, Message::reply("the request named no parameter"));
    // The plug-in shows nothing for an id it does not know: the value alone.
    EXPECT_EQ(call(*client, setParameterRequest(4242, 0.5)).message, setParameterReply(0.5, std::nullopt));
    EXPECT_EQ(gainShown(*client), sessionfx::kGainDefault);
}

// The value as the plug-in writes it: read by the plug-in, set as a value
// would be, and answered with the value and the plug-in's display of it. A
// text the plug-in cannot read sets nothing, in the controller or the audio.
TEST(SetParameter, ByThePlugInsOwnText) {
    struct Case {
        const char* name;
        Message request;
        std::optional<std::string> error;
        double gain; // afterwards, in the controller and the processor
        std::optional<std::string> display = std::nullopt;
    };
    // The text is the gain factor, and the stored value is half of it: "1.5" gives 0.75. "3" is
    // beyond the largest factor, 2.0.
    const Case cases[] = {
        {"the gain factor", setParameterTextRequest(sessionfx::kGainId, "1.5"), std::nullopt, 0.75, "1.500"},
        {"as the plug-in writes it", setParameterTextRequest(sessionfx::kGainId, "0.25"), std::nullopt, 0.125,
         "0.250"},
        {"text wins over value", setParameterTextRequest(sessionfx::kGainId, "2", 0.1), std::nullopt, 1.0, "2.000"},
        {"refused by the plug-in", setParameterTextRequest(sessionfx::kGainId, "loud"),
         "the plug-in could not read that value", 0.6},
        {"refused with a value beside it", setParameterTextRequest(sessionfx::kGainId, "loud", 0.9),
         "the plug-in could not read that value", 0.6},
        {"read beyond the range", setParameterTextRequest(sessionfx::kGainId, "3"),
         "the plug-in could not read that value", 0.6},
        {"a parameter that reads no text", setParameterTextRequest(sessionfx::kReportId, "1"),
         "the plug-in could not read that value", 0.6},
        {"an unknown id", setParameterTextRequest(4242, "1"), "the plug-in could not read that value", 0.6},
        // JSON carries a NUL character ("\u0000"); a C string would end at it.
        {"a NUL inside", setParameterTextRequest(sessionfx::kGainId, std::string("1\0" "5", 3)),
         "the value text holds a NUL character", 0.6},
        {"huge", setParameterTextRequest(sessionfx::kGainId, std::string(64 * 1024, '1')), "the value text is too long",
         0.6},
    };
    auto client = openedOn("session_gain");
    ASSERT_TRUE(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting to 0.6 before each case lets every refusal be checked by the gain staying at
        // 0.6.
        succeed(*client, setParameterRequest(sessionfx::kGainId, 0.6));
        Reply r = call(*client, c.request);
        if (c.error) {
            EXPECT_EQ(r.message, Message::reply(*c.error));
        } else {
            EXPECT_EQ(r.message, setParameterReply(c.gain, c.display));
        }
        EXPECT_EQ(gainShown(*client), c.gain);
        EXPECT_EQ(gainApplied(*client), static_cast<float>(2 * c.gain));
        // The "parameters" list shows what the reply said.
        auto gain = parameter(*client, sessionfx::kGainId);
        ASSERT_TRUE(gain);
        // The display of 0.6, "1.200", stands in wherever the case expects none.
        EXPECT_EQ(gain->display, c.display.value_or("1.200")); // 0.6 when nothing was set
    }
}

} // namespace
} // namespace sessiontest

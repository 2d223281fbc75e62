// Values named by the plug-in's own text (tv3m_param_from_text) against the
// probe: what reaches the plug-in as UTF-16, which answers count as a value,
// and every way the call fails without touching the caller's value.
#include "instance/ProbeAccess.h"

#include <cstring>
#include <optional>
#include <string>

namespace probetest {
namespace {

constexpr double kUntouched = -7;

const std::string kGrin = "\xF0\x9F\x98\x80"; // U+1F600, two UTF-16 units

std::string repeat(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

struct TextCase {
    const char* name;
    std::uint32_t id;
    std::string text;
    std::int32_t result;
    double value;       // kUntouched on failure
    std::string error;  // "" on success
    bool asked;         // whether the plug-in's getParamValueByString was called
    std::optional<std::u16string> seen = std::nullopt; // the units it was given
};

const TextCase kCases[] = {
    {"Number", kProbeGainId, "12.5", 0, 0.5, "", true, u"12.5"},
    {"Zero", kProbeGainId, "0", 0, 0.0, "", true},
    {"Top", kProbeGainId, "25", 0, 1.0, "", true},
    // Within rounding of the ends: clamped onto them.
    {"JustAboveOne", kProbeGainId, "25.0000000025", 0, 1.0, "", true},
    {"JustBelowZero", kProbeGainId, "-0.0000000025", 0, 0.0, "", true},
    // Beyond rounding: the plug-in answered a value that is none.
    {"AboveOne", kProbeGainId, "50", -1, kUntouched, "the plug-in read that value as 2, outside 0 to 1", true},
    {"BelowZero", kProbeGainId, "-25", -1, kUntouched, "the plug-in read that value as -1, outside 0 to 1", true},
    {"NotANumber", kProbeGainId, "nan", -1, kUntouched, "the plug-in read that value as no number", true},
    {"Infinite", kProbeGainId, "inf", -1, kUntouched, "the plug-in read that value as no number", true},
    {"Refused", kProbeGainId, "loud", -1, kUntouched, "the plug-in could not read that value", true},
    {"RefusedEmpty", kProbeGainId, "", -1, kUntouched, "the plug-in could not read that value", true, u""},
    {"NotImplemented", kProbeLongAsciiId, "1", -1, kUntouched, "the plug-in could not read that value", true},
    {"RefusedByAnotherParameter", kProbeTwoByteId, "1", -1, kUntouched, "the plug-in could not read that value",
     true},
    {"UnknownId", 999, "12.5", -1, kUntouched, "the plug-in has no parameter 999", false},
    // UTF-8 to UTF-16: two-byte characters and a surrogate pair.
    {"Utf16", kProbePairId, "\xC3\xA9" + kGrin + "!", 0, 0.25, "", true,
     std::u16string{u'\u00E9', char16_t{0xD83D}, char16_t{0xDE00}, u'!'}},
    {"Empty", kProbePairId, "", 0, 0.25, "", true, u""},
    // 127 units and the zero unit fill a String128; one more does not fit.
    {"127Units", kProbePairId, std::string(127, 'x'), 0, 0.25, "", true, std::u16string(127, u'x')},
    {"128Units", kProbePairId, std::string(128, 'x'), -1, kUntouched, "the text is longer than a plug-in reads",
     false},
    {"PairsUpTo126Units", kProbePairId, repeat(kGrin, 63) + "x", 0, 0.25, "", true},
    {"PairBeyondUnit127", kProbePairId, std::string(126, 'x') + kGrin, -1, kUntouched,
     "the text is longer than a plug-in reads", false},
    // Ill-formed UTF-8 is refused before the plug-in sees it.
    {"CutCharacter", kProbePairId, "ab\xC3", -1, kUntouched, "the text is not valid UTF-8", false},
    {"StrayContinuation", kProbePairId, "\x80", -1, kUntouched, "the text is not valid UTF-8", false},
    {"Overlong", kProbePairId, "\xC0\xAF", -1, kUntouched, "the text is not valid UTF-8", false},
    {"OverlongThreeBytes", kProbePairId, "\xE0\x80\xAF", -1, kUntouched, "the text is not valid UTF-8", false},
    {"Surrogate", kProbePairId, "\xED\xA0\x80", -1, kUntouched, "the text is not valid UTF-8", false},
    {"BeyondUnicode", kProbePairId, "\xF4\x90\x80\x80", -1, kUntouched, "the text is not valid UTF-8", false},
    {"InvalidLead", kProbePairId, "\xFF", -1, kUntouched, "the text is not valid UTF-8", false},
};

class ParameterFromText : public ProbeTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(ParameterFromText, ReadsTheValueOrFailsWithoutTouchingIt) {
    const TextCase& c = GetParam();
    PluginPtr p = createEffect();
    ASSERT_TRUE(p);
    const std::int32_t setsBefore = r->setParamCalls;
    double value = kUntouched;
    char error[128];
    std::memcpy(error, "untouched", 10);
    EXPECT_EQ(tv3m_param_from_text(p.get(), c.id, c.text.c_str(), &value, error, sizeof error), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(std::string(error), c.result == 0 ? "untouched" : c.error);
    EXPECT_EQ(r->valueTextCalls, c.asked ? 1 : 0);
    if (c.asked) {
        EXPECT_EQ(r->lastValueTextId, c.id);
    }
    if (c.seen) {
        EXPECT_EQ(std::u16string(r->lastValueText, static_cast<std::size_t>(r->lastValueTextUnits)), *c.seen);
    }
    // Reading sets nothing, and nothing waits for the next block.
    EXPECT_EQ(r->setParamCalls, setsBefore);
    EXPECT_EQ(tv3m_plugin_pending_edits(p.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(Probe, ParameterFromText, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST_F(ProbeTest, ParameterFromTextRefusesAClaimedSuccessWithoutAValue) {
    r->sw.valueTextSilent = 1;
    PluginPtr p = createEffect();
    ASSERT_TRUE(p);
    double value = kUntouched;
    char error[128] = "";
    EXPECT_EQ(tv3m_param_from_text(p.get(), kProbeGainId, "12.5", &value, error, sizeof error), -1);
    EXPECT_EQ(value, kUntouched);
    EXPECT_STREQ(error, "the plug-in read that value as no number");
    EXPECT_EQ(r->valueTextCalls, 1);
}

TEST_F(ProbeTest, ParameterFromTextNeedsAControllerATextAndAPlaceForTheValue) {
    double value = kUntouched;
    char error[128] = "";
    EXPECT_EQ(tv3m_param_from_text(nullptr, kProbeGainId, "1", &value, error, sizeof error), -1);
    EXPECT_STREQ(error, "") << "a null handle is left alone";
    {
        PluginPtr p = createEffect();
        ASSERT_TRUE(p);
        EXPECT_EQ(tv3m_param_from_text(p.get(), kProbeGainId, nullptr, &value, error, sizeof error), -1);
        EXPECT_STREQ(error, "no text or no place for the value was given");
        EXPECT_EQ(tv3m_param_from_text(p.get(), kProbeGainId, "1", nullptr, error, sizeof error), -1);
        // No error buffer: still a plain failure, and a success needs none.
        EXPECT_EQ(tv3m_param_from_text(p.get(), kProbeGainId, "loud", &value, nullptr, 0), -1);
        EXPECT_EQ(tv3m_param_from_text(p.get(), kProbeGainId, "5", &value, nullptr, 0), 0);
        EXPECT_EQ(value, 0.2);
    }
    EXPECT_EQ(r->valueTextCalls, 2);

    r->sw.noController = 1;
    PluginPtr bare = createEffect();
    ASSERT_TRUE(bare);
    value = kUntouched;
    EXPECT_EQ(tv3m_param_from_text(bare.get(), kProbeGainId, "1", &value, error, sizeof error), -1);
    EXPECT_STREQ(error, "the plug-in has no edit controller");
    EXPECT_EQ(value, kUntouched);
}

// The value read is the one tv3m_param_set then hands to the processor.
TEST_F(ProbeTest, AValueReadFromTextReachesTheNextBlockWhenSet) {
    PluginPtr p = createEffect();
    ASSERT_TRUE(p);
    double value = kUntouched;
    ASSERT_EQ(tv3m_param_from_text(p.get(), kProbeGainId, "10", &value, nullptr, 0), 0);
    ASSERT_EQ(tv3m_param_set(p.get(), kProbeGainId, value), 0);
    char shown[32];
    ASSERT_EQ(tv3m_param_display(p.get(), kProbeGainId, tv3m_param_get(p.get(), kProbeGainId), shown, sizeof shown), 0);
    EXPECT_STREQ(shown, "10.0");
    Audio in(2, 64), out(2, 64);
    ASSERT_EQ(tv3m_plugin_process(p.get(), in.data(), out.data(), 2, 64), 0);
    ASSERT_EQ(r->lastBlock.pointCount, 1);
    EXPECT_EQ(r->lastBlock.points[0].value, 0.4);
}

} // namespace
} // namespace probetest

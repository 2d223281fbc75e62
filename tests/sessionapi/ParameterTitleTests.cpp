// Naming a parameter by its title: an exact match first, letter case ignored
// only when nothing matches exactly, and a title that names no parameter or
// several is an error that says which.
#include "TarvelPluginBridge/PluginBridgeSession.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using Kind = PluginBridgeSessionError::Kind;

// Builds a parameter with only its id and title set and every other field left at its default,
// because the title is all the table below needs to tell its cases apart.
PluginBridgeParameter param(std::uint32_t id, const char* title) {
    PluginBridgeParameter p;
    p.id = id;
    p.title = title;
    return p;
}

// Each lookup rule has entries here: one title held twice exactly (12 and 13, "Mix"), a pair that
// differs only in letter case (14 "Gain", 15 "GAIN"), a triplet of that kind (18 to 20), a title
// that contains another ("Output Gain"), and a non-ASCII title. The expected ids below follow this
// list's order.
const std::vector<PluginBridgeParameter> kList = {
    param(10, "Threshold"), param(11, "Ratio"),  param(12, "Mix"),     param(13, "Mix"),
    param(14, "Gain"),      param(15, "GAIN"),   param(16, "Knee"),    param(17, "Output Gain"),
    param(18, "release"),   param(19, "RELEASE"), param(20, "Release"), param(21, "Größe"),
};

// One row of the table. Its name becomes the test's suffix.
struct TitleCase {
    const char* name;
    const char* title;
    std::optional<Kind> kind; // nothing: found
    std::vector<std::uint32_t> ids; // the one found, or those listed as ambiguous
};

class ParameterTitle : public testing::TestWithParam<TitleCase> {};

// Example: "gain" matches no title exactly, so the letter-case pass finds 14 and 15, and both are
// reported as ambiguous in list order.
TEST_P(ParameterTitle, Resolves) {
    const TitleCase& c = GetParam();
    auto found = PluginBridgeSession::findParameter(kList, c.title);
    if (!c.kind) {
        ASSERT_TRUE(found) << found.error().message;
        ASSERT_EQ(c.ids.size(), 1u);
        EXPECT_EQ(found->id, c.ids.front());
        return;
    }
    // The streamed id is read only when the lookup unexpectedly succeeded, so it names the
    // parameter found by mistake.
    ASSERT_FALSE(found) << "found " << found->id;
    EXPECT_EQ(found.error().kind, *c.kind);
    std::vector<std::uint32_t> listed;
    for (const PluginBridgeParameter& p : found.error().parameters) listed.push_back(p.id);
    EXPECT_EQ(listed, c.ids);
    // The text names the title and every candidate by id and title.
    const std::string& text = found.error().message;
    // The title must appear in the message between double quotes, found by substring search.
    EXPECT_NE(text.find(std::string("\"") + c.title + "\""), std::string::npos) << text;
    for (const PluginBridgeParameter& p : found.error().parameters) {
        // Each candidate must appear as its id, a space and its quoted title, for example 12
        // "Mix".
        EXPECT_NE(text.find(std::to_string(p.id) + " \"" + p.title + "\""), std::string::npos) << text;
    }
}

// The lambda turns each row's name into its test name, so a failure names the rule it broke.
INSTANTIATE_TEST_SUITE_P(
    Table, ParameterTitle,
    testing::Values(
        TitleCase{"Exact", "Ratio", std::nullopt, {11}},
        TitleCase{"ExactBeatsALetterCaseTwin", "Gain", std::nullopt, {14}},
        TitleCase{"ExactUpperCaseTwin", "GAIN", std::nullopt, {15}},
        TitleCase{"LetterCaseIgnoredWhenNothingIsExact", "threshold", std::nullopt, {10}},
        TitleCase{"ExactAmongLetterCaseTriplets", "Release", std::nullopt, {20}},
        TitleCase{"NonAsciiExact", "Größe", std::nullopt, {21}},
        TitleCase{"TwoExactMatches", "Mix", Kind::parameterAmbiguous, {12, 13}},
        TitleCase{"TwoExactMatchesByLetterCase", "MIX", Kind::parameterAmbiguous, {12, 13}},
        TitleCase{"TwoLetterCaseMatches", "gain", Kind::parameterAmbiguous, {14, 15}},
        TitleCase{"ThreeLetterCaseMatches", "rElEaSe", Kind::parameterAmbiguous, {18, 19, 20}},
        TitleCase{"Unknown", "Attack", Kind::parameterNotFound, {}},
        TitleCase{"PartOfATitleIsNoMatch", "Output", Kind::parameterNotFound, {}},
        TitleCase{"TrailingSpaceIsNoMatch", "Knee ", Kind::parameterNotFound, {}},
        TitleCase{"Empty", "", Kind::parameterNotFound, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no parameters at all, any title is not found, and the message quotes the title asked for.
TEST(ParameterTitleList, EmptyListFindsNothing) {
    auto found = PluginBridgeSession::findParameter({}, "Gain");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, Kind::parameterNotFound);
    EXPECT_EQ(found.error().message, "no parameter is titled \"Gain\"");
}

} // namespace

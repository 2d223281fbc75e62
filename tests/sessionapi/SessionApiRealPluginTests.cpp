// The typed session against plug-ins made by others (Debian's zam-plugins):
// what the open tells, blocks one at a time and in flight bit for bit as the
// same blocks in this process, parameters listed and set by id and by title,
// and settings carried into a fresh session.
#include "sessionapi/SessionApiSupport.h"
#include "support/InstalledPlugins.h"
#include "support/TempDir.h"

#include "tv3m.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace sessionapitest {
namespace {

constexpr double kRate = 48000;
constexpr int kBlock = 512;
constexpr int kFrames = 2 * 48000 + 300; // 2 s and a short last block
constexpr double kStrictSeconds = 10;

struct PluginDeleter {
    void operator()(tv3m_plugin* p) const { tv3m_plugin_destroy(p); }
};
using PluginPtr = std::unique_ptr<tv3m_plugin, PluginDeleter>;

PluginBridgeOpenOptions openOptions(const std::string& path, const std::string& cid, int channels) {
    PluginBridgeOpenOptions open;
    open.path = path;
    open.cid = cid;
    open.sampleRate = kRate;
    open.maxBlock = kBlock;
    open.channels = channels;
    return open;
}

// Stereo where the plug-in takes it, else mono.
std::optional<PluginBridgeSession> openInHelper(const std::string& path, const std::string& cid,
                                                const PluginBridgeClient::Options& options = {}) {
    std::string refused;
    for (int channels : {2, 1}) {
        auto session = PluginBridgeSession::open(TV3_HELPER_PATH, openOptions(path, cid, channels), options);
        if (session) return std::move(*session);
        refused = session.error().message;
        if (session.error().kind != Kind::helperError) break;
    }
    ADD_FAILURE() << "cannot open " << path << ": " << refused;
    return std::nullopt;
}

// The first continuous parameter a user could move.
std::optional<PluginBridgeParameter> movable(const std::vector<PluginBridgeParameter>& list) {
    for (const PluginBridgeParameter& p : list)
        if (p.stepCount == 0 && !p.isReadOnly && !p.isBypass) return p;
    return std::nullopt;
}

class ZamPlugin : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        path = tv3test::installedBundlePath(GetParam());
        cid = tv3test::firstAudioClass(path);
        ASSERT_FALSE(cid.empty()) << path << " has no audio class (is zam-plugins installed?)";
    }
    std::string path, cid;
};

TEST_P(ZamPlugin, BlocksOneAtATimeAndInFlightAreThoseOfThisProcess) {
    auto session = openInHelper(path, cid);
    ASSERT_TRUE(session);
    const int channels = static_cast<int>(session->channels());
    char error[512] = {};
    PluginPtr local(tv3m_plugin_create(path.c_str(), cid.c_str(), kRate, kBlock, channels, error, sizeof error));
    ASSERT_TRUE(local) << error;

    // What the open tells is what this process sees of the same class.
    EXPECT_EQ(session->latency(), tv3m_plugin_latency(local.get()));
    EXPECT_EQ(session->facts().hasAudioInput, tv3m_plugin_has_audio_input(local.get()) != 0);
    EXPECT_EQ(session->facts().outputChannels, tv3m_plugin_output_channels(local.get()));

    // One parameter moved, by its title, on both sides.
    auto listed = session->parameters();
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(static_cast<int>(listed->size()), tv3m_param_count(local.get()));
    const auto moved = movable(*listed);
    ASSERT_TRUE(moved) << "no continuous parameter";
    auto byTitle = session->parameterTitled(moved->title);
    ASSERT_TRUE(byTitle) << byTitle.error().message;
    EXPECT_EQ(byTitle->id, moved->id);
    const double value = moved->value < 0.5 ? 0.8 : 0.2;
    auto set = session->setParameter(byTitle->id, value);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(set->value, value);
    ASSERT_EQ(tv3m_param_set(local.get(), moved->id, value), 0);

    const Planar input = testSignal(channels, kFrames);
    Planar expected(channels, std::vector<float>(kFrames)), oneAtATime = expected;
    bool audible = false;
    for (int at = 0; at < kFrames; at += kBlock) {
        const int n = std::min(kBlock, kFrames - at);
        // The plug-in may use its inputs as scratch space: each side gets a copy.
        Planar in(channels), out(channels, std::vector<float>(n)), got(channels, std::vector<float>(n));
        for (int c = 0; c < channels; ++c) in[c].assign(input[c].begin() + at, input[c].begin() + at + n);
        auto gotPtr = outputsOf(got);
        ASSERT_FALSE(session->process(inputsOf(in), gotPtr, n)) << "block at " << at;
        auto inPtr = outputsOf(in); // writable: tv3m takes its inputs as scratch
        auto outPtr = outputsOf(out);
        ASSERT_EQ(tv3m_plugin_process(local.get(), inPtr.data(), outPtr.data(), channels, n), 0);
        for (int c = 0; c < channels; ++c) {
            std::copy(out[c].begin(), out[c].end(), expected[c].begin() + at);
            std::copy(got[c].begin(), got[c].end(), oneAtATime[c].begin() + at);
            for (float s : out[c]) audible = audible || std::fabs(s) > 1e-4f;
        }
    }
    EXPECT_TRUE(audible) << "the output stayed silent";
    for (int c = 0; c < channels; ++c) {
        ASSERT_EQ(std::memcmp(oneAtATime[c].data(), expected[c].data(), kFrames * sizeof(float)), 0)
            << "channel " << c << " differs from this process's";
    }

    // The same again in a fresh session with eight blocks in flight.
    PluginBridgeClient::Options options;
    options.maxInFlight = 8;
    options.pipeBytes = 8 * (2 * kBlock * 4 + 4096);
    auto inFlight = openInHelper(path, cid, options);
    ASSERT_TRUE(inFlight);
    ASSERT_EQ(inFlight->channels(), channels);
    ASSERT_TRUE(inFlight->setParameter(moved->id, value));
    Planar output(channels, std::vector<float>(kFrames));
    int sent = 0, received = 0;
    while (received < kFrames) {
        while (sent < kFrames && inFlight->canSendBlock()) {
            const int n = std::min(kBlock, kFrames - sent);
            std::vector<const float*> in;
            for (int c = 0; c < channels; ++c) in.push_back(input[c].data() + sent);
            ASSERT_FALSE(inFlight->sendBlock(in, n));
            sent += n;
        }
        std::vector<float*> out;
        for (int c = 0; c < channels; ++c) out.push_back(output[c].data() + received);
        ASSERT_FALSE(inFlight->receiveBlock(out));
        received += std::min(kBlock, kFrames - received);
    }
    for (int c = 0; c < channels; ++c) {
        ASSERT_EQ(std::memcmp(output[c].data(), expected[c].data(), kFrames * sizeof(float)), 0)
            << "channel " << c << " in flight differs from one at a time";
    }
    EXPECT_TRUE(session->quit(kStrictSeconds).exitedWith(0));
    EXPECT_TRUE(inFlight->quit(kStrictSeconds).exitedWith(0));
}

TEST_P(ZamPlugin, SettingsTravelIntoAFreshSessionAndThroughAFile) {
    auto session = openInHelper(path, cid);
    ASSERT_TRUE(session);
    auto listed = session->parameters();
    ASSERT_TRUE(listed) << listed.error().message;
    const auto moved = movable(*listed);
    ASSERT_TRUE(moved);
    ASSERT_TRUE(session->setParameter(moved->id, moved->value < 0.5 ? 0.8 : 0.2));
    auto saved = session->saveState();
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_FALSE(saved->component.empty());
    auto shown = session->parameters();
    ASSERT_TRUE(shown);

    tv3test::TempDir dir;
    ASSERT_FALSE(saved->writeFile(dir / "zam.tvst3"));
    auto fromFile = PluginBridgeState::readFile(dir / "zam.tvst3");
    ASSERT_TRUE(fromFile) << fromFile.error().message;

    auto fresh = openInHelper(path, cid);
    ASSERT_TRUE(fresh);
    ASSERT_FALSE(fresh->loadState(*fromFile));
    auto restored = fresh->parameters();
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->size(), shown->size());
    for (std::size_t i = 0; i < shown->size(); ++i) {
        SCOPED_TRACE((*shown)[i].title);
        EXPECT_EQ((*restored)[i].id, (*shown)[i].id);
        EXPECT_NEAR((*restored)[i].value, (*shown)[i].value, 1e-6);
        EXPECT_EQ((*restored)[i].display, (*shown)[i].display);
    }
}

// A value named as the plug-in writes it comes back as the value it stands
// for. Needs a helper that takes texts; an older one is told apart by its
// answer to a request without a value.
TEST_P(ZamPlugin, AParameterSetByItsDisplayTextTakesThatValue) {
    auto session = openInHelper(path, cid);
    ASSERT_TRUE(session);
    auto listed = session->parameters();
    ASSERT_TRUE(listed);
    const auto moved = movable(*listed);
    ASSERT_TRUE(moved);
    ASSERT_TRUE(session->setParameter(moved->id, 0.3));
    auto atThree = session->parameterTitled(moved->title);
    ASSERT_TRUE(atThree);
    const std::string text = atThree->display;
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(session->setParameter(moved->id, 0.9));

    auto set = session->setParameterText(moved->id, text);
    if (!set && set.error().message == "the request named no parameter") GTEST_SKIP() << "this helper takes no texts yet";
    ASSERT_TRUE(set) << kindName(set.error().kind) << ": " << set.error().message;
    // The display is rounded: the value is near, and shows as the same text.
    EXPECT_NEAR(set->value, 0.3, 0.02);
    if (set->display) {
        EXPECT_EQ(*set->display, text);
    }
    auto after = session->parameterTitled(moved->title);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->value, set->value);

    auto unreadable = session->setParameterText(moved->id, "not a number at all");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, Kind::helperError);
    EXPECT_EQ(unreadable.error().message, "the plug-in could not read that value");
}

TEST_P(ZamPlugin, AnUnknownTitleIsAnError) {
    auto session = openInHelper(path, cid);
    ASSERT_TRUE(session);
    auto found = session->parameterTitled("No Such Parameter Title");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, Kind::parameterNotFound);
}

INSTANTIATE_TEST_SUITE_P(Zam, ZamPlugin, testing::Values("ZamComp", "ZamCompX2"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace sessionapitest

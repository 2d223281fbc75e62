// Every plug-in Debian installs in /usr/lib/vst3 (zam-plugins) through a
// session: the audio that comes back over the pipes must be bit for bit what
// the same blocks give in this process; saved settings must load into a fresh
// session and show the same parameter values there.
#include "session/SessionHarness.h"
#include "support/InstalledPlugins.h"

#include "tv3m.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace sessiontest {
namespace {

constexpr double kRate = 48000;
constexpr int kBlock = 512;
constexpr int kBlocks = (2 * 48000 + kBlock - 1) / kBlock; // 2 s

struct PluginDeleter {
    void operator()(tv3m_plugin* p) const { tv3m_plugin_destroy(p); }
};
using PluginPtr = std::unique_ptr<tv3m_plugin, PluginDeleter>;

// Opens the effect in the helper, stereo where it takes it, else mono.
int openInHelper(PluginBridgeClient& client, const std::string& path, const std::string& cid) {
    for (int channels : {2, 1}) {
        Reply r = call(client, openRequest(path, cid.c_str(), kBlock, channels));
        if (!r.message.error) return channels;
        if (channels == 1) ADD_FAILURE() << "refused mono too: " << *r.message.error;
    }
    return 0;
}

class InstalledPlugin : public testing::TestWithParam<std::string> {};

TEST_P(InstalledPlugin, ProcessesBitForBitAsInProcessAndItsSettingsTravel) {
    const std::string path = tv3test::installedBundlePath(GetParam());
    const std::string cid = tv3test::firstAudioClass(path);
    ASSERT_FALSE(cid.empty()) << "no audio class";

    auto client = startHelper();
    ASSERT_TRUE(client);
    const int channels = openInHelper(*client, path, cid);
    ASSERT_GT(channels, 0);
    char error[512] = {};
    PluginPtr local(tv3m_plugin_create(path.c_str(), cid.c_str(), kRate, kBlock, channels, error, sizeof error));
    ASSERT_TRUE(local) << error;

    std::vector<std::vector<float>> out(channels, std::vector<float>(kBlock));
    std::vector<float*> inPtr(channels), outPtr(channels);
    bool audible = false;
    for (int b = 0; b < kBlocks; ++b) {
        auto in = testSignal(channels, kBlock, static_cast<long>(b) * kBlock);
        const auto inBytes = bytesOf(in, kBlock);
        Reply r = call(*client, processRequest(kBlock), inBytes);
        ASSERT_FALSE(r.message.error) << "block " << b << ": " << *r.message.error;
        for (int c = 0; c < channels; ++c) {
            inPtr[c] = in[c].data();
            outPtr[c] = out[c].data();
        }
        ASSERT_EQ(tv3m_plugin_process(local.get(), inPtr.data(), outPtr.data(), channels, kBlock), 0);
        const auto expected = bytesOf(out, kBlock);
        ASSERT_EQ(r.payload.size(), expected.size());
        if (r.payload != expected) {
            const std::vector<float> got = samples(r.payload), want = samples(expected);
            std::size_t i = 0;
            while (i < got.size() && std::memcmp(&got[i], &want[i], 4) == 0) ++i;
            FAIL() << "block " << b << " differs first at sample " << i << ": " << got[i] << " vs " << want[i];
        }
        for (float s : samples(r.payload)) audible = audible || std::fabs(s) > 1e-4f;
        // A save in the middle of the stream (an autosave during a bounce)
        // must leave the audio after it as it would have been: the blocks
        // compared with this process's own, which never saves.
        if (b == kBlocks / 2) succeed(*client, request(Op::saveState));
    }
    EXPECT_TRUE(audible) << "the output stayed silent";

    // Move one continuous parameter, so that the settings carry something.
    std::vector<PluginBridgeParameter> before = parameters(*client);
    ASSERT_FALSE(before.empty());
    for (const PluginBridgeParameter& p : before) EXPECT_FALSE(p.title.empty()) << "parameter " << p.id;
    for (const PluginBridgeParameter& p : before) {
        if (p.stepCount == 0 && !p.isReadOnly && !p.isBypass) {
            succeed(*client, setParameterRequest(p.id, p.value < 0.5 ? 0.8 : 0.2));
            break;
        }
    }
    Reply saved = succeed(*client, request(Op::saveState));
    ASSERT_TRUE(saved.message.componentBytes && saved.message.controllerBytes);
    EXPECT_GT(*saved.message.componentBytes, 0);
    const std::vector<PluginBridgeParameter> shown = parameters(*client);

    auto fresh = startHelper();
    ASSERT_TRUE(fresh);
    ASSERT_EQ(openInHelper(*fresh, path, cid), channels);
    Message load = Message::init(Op::loadState);
    load.componentBytes = saved.message.componentBytes;
    load.controllerBytes = saved.message.controllerBytes;
    // Some plug-ins refuse their own minimal state (ZamAutoSat saves one NUL
    // byte and rejects it); the session must then say so, as this process sees it.
    const bool acceptsOwnState =
        tv3m_state_load(local.get(), saved.payload.data(), static_cast<int32_t>(*saved.message.componentBytes)) == 0;
    if (!acceptsOwnState) {
        EXPECT_EQ(call(*fresh, load, saved.payload).message, Message::reply("the plug-in rejected its saved settings"));
        return;
    }
    succeed(*fresh, load, saved.payload);
    const std::vector<PluginBridgeParameter> restored = parameters(*fresh);
    ASSERT_EQ(restored.size(), shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(shown[i].title);
        EXPECT_EQ(restored[i].id, shown[i].id);
        EXPECT_NEAR(restored[i].value, shown[i].value, 1e-6);
        EXPECT_EQ(restored[i].display, shown[i].display);
    }
    EXPECT_TRUE(client->quit(kEndSeconds).exitedWith(0));
    EXPECT_TRUE(fresh->quit(kEndSeconds).exitedWith(0));
}

INSTANTIATE_TEST_SUITE_P(Zam, InstalledPlugin, testing::ValuesIn(tv3test::installedBundleNames()), [](const auto& info) {
    std::string name = info.param;
    std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return name;
});

// ZamComp's Threshold set through the helper by the text a user types: the
// reply and the next "parameters" list agree on the value and on the
// plug-in's display of it, and the audio follows.
TEST(ZamCompByText, ThresholdMinus20ReadsBackAsMinus20) {
    const std::string path = tv3test::installedBundlePath("ZamComp");
    ASSERT_TRUE(std::filesystem::exists(path)) << "zam-plugins is not installed";
    const std::string cid = tv3test::firstAudioClass(path);
    auto client = startHelper();
    ASSERT_TRUE(client);
    const int channels = openInHelper(*client, path, cid);
    ASSERT_GT(channels, 0);
    std::optional<PluginBridgeParameter> threshold;
    for (const PluginBridgeParameter& p : parameters(*client))
        if (p.title == "Threshold") threshold = p;
    ASSERT_TRUE(threshold) << "no Threshold parameter";
    ASSERT_NE(threshold->display, "-20.000000") << "already at -20 dB: the test would show nothing";

    Reply set = succeed(*client, setParameterTextRequest(threshold->id, "-20"));
    ASSERT_TRUE(set.message.value);
    EXPECT_NEAR(*set.message.value, 0.75, 1e-6) << "Threshold spans -80 to 0 dB";
    EXPECT_EQ(set.message.display, "-20.000000");

    auto listed = parameter(*client, threshold->id);
    ASSERT_TRUE(listed);
    EXPECT_NEAR(listed->value, *set.message.value, 1e-6);
    EXPECT_EQ(listed->display, "-20.000000");

    // The same text in this process sets the same value.
    char error[256] = {};
    PluginPtr local(tv3m_plugin_create(path.c_str(), cid.c_str(), kRate, kBlock, channels, error, sizeof error));
    ASSERT_TRUE(local) << error;
    double value = -1;
    ASSERT_EQ(tv3m_param_from_text(local.get(), threshold->id, "-20", &value, error, sizeof error), 0) << error;
    EXPECT_EQ(value, *set.message.value);

    // DPF reads every text as a number, as far as one goes, and clamps it to
    // the range: nothing is refused, and the reply's display is what tells
    // the parent what was really set.
    const std::pair<const char*, const char*> readings[] = {
        {"-20 dB", "-20.000000"}, {"-100", "-80.000000"}, {"5", "0.000000"}, {"loud", "0.000000"}, {"-35.5", "-35.500000"},
    };
    for (const auto& [text, shown] : readings) {
        SCOPED_TRACE(text);
        Reply r = succeed(*client, setParameterTextRequest(threshold->id, text));
        EXPECT_EQ(r.message.display, shown);
        auto now = parameter(*client, threshold->id);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->display, shown);
        ASSERT_TRUE(r.message.value);
        EXPECT_NEAR(now->value, *r.message.value, 1e-6);
    }
    EXPECT_TRUE(client->quit(kEndSeconds).exitedWith(0));
}

// A real plug-in that cannot read a text: DPF's "Current Program" parameter
// (ZamDelay has one program) answers success with NaN for a program's name.
// The helper replies with the error and sets nothing.
TEST(ZamDelayByText, AProgramNameItReadsAsNoNumberSetsNothing) {
    const std::string path = tv3test::installedBundlePath("ZamDelay");
    ASSERT_TRUE(std::filesystem::exists(path)) << "zam-plugins is not installed";
    auto client = startHelper();
    ASSERT_TRUE(client);
    ASSERT_GT(openInHelper(*client, path, tv3test::firstAudioClass(path)), 0);
    std::optional<PluginBridgeParameter> program;
    const std::vector<PluginBridgeParameter> before = parameters(*client);
    for (const PluginBridgeParameter& p : before)
        if (p.title == "Current Program") program = p;
    ASSERT_TRUE(program) << "no Current Program parameter";
    EXPECT_EQ(call(*client, setParameterTextRequest(program->id, program->display)).message,
              Message::reply("the plug-in could not read that value"));
    EXPECT_EQ(parameters(*client), before);
    // The session goes on, and a value still sets it.
    EXPECT_EQ(succeed(*client, setParameterRequest(program->id, 0)).message.value, 0.0);
    EXPECT_TRUE(client->quit(kEndSeconds).exitedWith(0));
}

TEST(InstalledPlugins, AreThere) { EXPECT_GE(tv3test::installedBundleNames().size(), 17u) << "zam-plugins is not installed"; }

} // namespace
} // namespace sessiontest

// The instance layer against real plug-ins made by others: the zam-plugins
// effects Debian installs in /usr/lib/vst3.
#include "tv3m.h"
#include "support/InstalledPlugins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 48000;
constexpr int kBlock = 512;
// How ZamComp shows a Threshold of -20 dB.
constexpr const char* kZamCompThresholdAtMinus20 = "-20.000000";

struct PluginDeleter {
    void operator()(tv3m_plugin* p) const { tv3m_plugin_destroy(p); }
};
using PluginPtr = std::unique_ptr<tv3m_plugin, PluginDeleter>;

PluginPtr createEffect(const std::string& path, const std::string& cid, int32_t channels) {
    char error[512] = {};
    tv3m_plugin* p = tv3m_plugin_create(path.c_str(), cid.c_str(), kRate, kBlock, channels, error, sizeof error);
    EXPECT_NE(p, nullptr) << path << ": " << error;
    return PluginPtr(p);
}

// Stereo where the plug-in takes it, else mono.
PluginPtr openEffect(const std::string& path, int32_t& channels) {
    const std::string cid = tv3test::firstAudioClass(path);
    if (cid.empty()) return nullptr;
    for (int32_t ch : {2, 1}) {
        char error[512] = {};
        if (tv3m_plugin* p = tv3m_plugin_create(path.c_str(), cid.c_str(), kRate, kBlock, ch, error, sizeof error)) {
            channels = ch;
            return PluginPtr(p);
        }
        if (ch == 1) ADD_FAILURE() << path << " refused mono too: " << error;
    }
    return nullptr;
}

struct Rendered {
    bool ok = true;
    bool finite = true;
    double peak = 0;
};

// One second of a 440 Hz sine at half scale, in 512-frame blocks.
Rendered renderSine(tv3m_plugin* plugin, int32_t channels) {
    std::vector<std::vector<float>> in(channels, std::vector<float>(kBlock)), out(channels, std::vector<float>(kBlock));
    std::vector<float*> inPtr, outPtr;
    for (int32_t c = 0; c < channels; ++c) {
        inPtr.push_back(in[c].data());
        outPtr.push_back(out[c].data());
    }
    Rendered r;
    long t = 0;
    for (int block = 0; block < static_cast<int>(kRate) / kBlock; ++block) {
        for (int i = 0; i < kBlock; ++i, ++t) {
            const float s = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * t / kRate));
            for (int32_t c = 0; c < channels; ++c) in[c][i] = s;
        }
        if (tv3m_plugin_process(plugin, inPtr.data(), outPtr.data(), channels, kBlock) != 0) r.ok = false;
        for (const auto& ch : out) {
            for (float s : ch) {
                if (!std::isfinite(s)) r.finite = false;
                r.peak = std::max(r.peak, static_cast<double>(std::fabs(s)));
            }
        }
    }
    return r;
}

std::string display(tv3m_plugin* p, uint32_t id, double value) {
    char text[128] = {};
    EXPECT_EQ(tv3m_param_display(p, id, value, text, sizeof text), 0);
    return text;
}

std::vector<uint8_t> saveState(tv3m_plugin* p) {
    int32_t size = -1;
    EXPECT_EQ(tv3m_state_save(p, nullptr, 0, &size), 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max(size, 0)));
    int32_t again = -1;
    EXPECT_EQ(tv3m_state_save(p, bytes.data(), size, &again), 0);
    EXPECT_EQ(again, size);
    return bytes;
}

// Continuous parameters the host may move: not read-only, not the bypass.
std::vector<tv3m_param_info> movableParameters(tv3m_plugin* p) {
    std::vector<tv3m_param_info> found;
    for (int32_t i = 0; i < tv3m_param_count(p); ++i) {
        tv3m_param_info info{};
        if (tv3m_param_info_at(p, i, &info) == 0 && info.stepCount == 0 &&
            !(info.flags & (TV3M_PARAM_READ_ONLY | TV3M_PARAM_BYPASS))) {
            found.push_back(info);
        }
    }
    return found;
}

class ZamEffect : public testing::TestWithParam<std::string> {};

TEST_P(ZamEffect, ProcessesListsParametersAndRestoresState) {
    const std::string path = tv3test::installedBundlePath(GetParam());
    ASSERT_TRUE(std::filesystem::exists(path)) << "zam-plugins is not installed";
    int32_t channels = 0;
    PluginPtr plugin = openEffect(path, channels);
    ASSERT_TRUE(plugin);
    EXPECT_EQ(tv3m_plugin_output_channels(plugin.get()), channels);
    EXPECT_EQ(tv3m_plugin_has_audio_input(plugin.get()), 1);
    EXPECT_GE(tv3m_plugin_latency(plugin.get()), 0);

    const Rendered rendered = renderSine(plugin.get(), channels);
    EXPECT_TRUE(rendered.ok);
    EXPECT_TRUE(rendered.finite);
    EXPECT_GT(rendered.peak, 1e-4) << "output stayed silent";

    const int32_t count = tv3m_param_count(plugin.get());
    ASSERT_GT(count, 0);
    for (int32_t i = 0; i < count; ++i) {
        tv3m_param_info info{};
        ASSERT_EQ(tv3m_param_info_at(plugin.get(), i, &info), 0);
        EXPECT_STRNE(info.title, "") << "parameter " << info.id;
        EXPECT_GE(info.defaultValue, 0.0);
        EXPECT_LE(info.defaultValue, 1.0);
        EXPECT_NE(display(plugin.get(), info.id, tv3m_param_get(plugin.get(), info.id)), "") << info.title;
    }

    const std::vector<uint8_t> saved = saveState(plugin.get());
    ASSERT_FALSE(saved.empty());

    // Some parameters ignore a host's value (a program selector, for example):
    // use the first that takes it.
    std::optional<tv3m_param_info> param;
    double original = 0, moved = 0;
    int32_t sets = 0;
    for (const tv3m_param_info& candidate : movableParameters(plugin.get())) {
        original = tv3m_param_get(plugin.get(), candidate.id);
        moved = original < 0.5 ? 0.9 : 0.1;
        ASSERT_EQ(tv3m_param_set(plugin.get(), candidate.id, moved), 0);
        ++sets;
        if (std::fabs(tv3m_param_get(plugin.get(), candidate.id) - moved) < 0.02) {
            param = candidate;
            break;
        }
    }
    ASSERT_TRUE(param) << "no parameter took a new value";
    EXPECT_NE(display(plugin.get(), param->id, tv3m_param_get(plugin.get(), param->id)),
              display(plugin.get(), param->id, original));
    EXPECT_EQ(tv3m_plugin_take_edit_count(plugin.get()), sets);
    // The edits reach the processor in the next block.
    EXPECT_TRUE(renderSine(plugin.get(), channels).ok);

    ASSERT_EQ(tv3m_state_load(plugin.get(), saved.data(), static_cast<int32_t>(saved.size())), 0);
    EXPECT_NEAR(tv3m_param_get(plugin.get(), param->id), original, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Zam, ZamEffect, testing::Values("ZamComp", "ZamDelay"));

// Every bundle in /usr/lib/vst3: created, processed, saved and destroyed.
TEST(InstalledEffects, EachCreatesProcessesSavesAndDestroys) {
    int tried = 0;
    std::vector<std::filesystem::path> bundles;
    for (const std::string& name : tv3test::installedBundleNames()) bundles.push_back(tv3test::installedBundlePath(name));
    ASSERT_GE(bundles.size(), 17u) << "zam-plugins is not installed";
    for (const auto& bundle : bundles) {
        SCOPED_TRACE(bundle.string());
        int32_t channels = 0;
        PluginPtr plugin = openEffect(bundle.string(), channels);
        ASSERT_TRUE(plugin);
        const Rendered rendered = renderSine(plugin.get(), channels);
        EXPECT_TRUE(rendered.ok);
        EXPECT_TRUE(rendered.finite);
        EXPECT_FALSE(saveState(plugin.get()).empty());
        ++tried;
    }
    EXPECT_EQ(tried, static_cast<int>(bundles.size()));
}

// The plug-ins are built with DPF, whose component writes a state with no
// parameters as a single zero byte, without the 0xFE end marker its own
// reader looks for. The reader asks for more until it finds the marker; at
// the end of the stream a read answers kResultOk with 0 bytes (as the SDK's
// memory stream does), which DPF's check "read > 0" turns into
// kInternalError (an answer of kResultFalse would be refused by its check
// of the result just before). No answer of the stream can make it succeed
// without inventing bytes the plug-in never wrote, so the host reports the
// refusal as it is.
bool isDpfUnterminatedEmptyState(const std::vector<uint8_t>& state) {
    return state.size() == 1 && state[0] == 0;
}

std::vector<uint8_t> withDpfEndMarker(std::vector<uint8_t> state) {
    state.push_back(0xFE);
    return state;
}

int32_t loadState(tv3m_plugin* p, const std::vector<uint8_t>& bytes) {
    return tv3m_state_load(p, bytes.data(), static_cast<int32_t>(bytes.size()));
}

TEST(ZamAutoSat, RoundTripOfItsOwnStateIsRefusedByThePlugInAndReportedSo) {
    const std::string path = tv3test::installedBundlePath("ZamAutoSat");
    ASSERT_TRUE(std::filesystem::exists(path)) << "zam-plugins is not installed";
    int32_t channels = 0;
    PluginPtr saver = openEffect(path, channels);
    ASSERT_TRUE(saver);
    const std::vector<uint8_t> saved = saveState(saver.get());
    PluginPtr loader = createEffect(path, tv3test::firstAudioClass(path), channels);
    ASSERT_TRUE(loader);
    const int32_t result = loadState(loader.get(), saved);
    if (result == 0) {
        // A zam-plugins built with a DPF that reads its own empty state.
        SUCCEED() << "ZamAutoSat now restores its own state";
        return;
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(isDpfUnterminatedEmptyState(saved)) << "refused a state other than DPF's empty one, of "
                                                    << saved.size() << " bytes";
    // The same bytes with the end marker load: the stream hands over what it
    // holds, and what the plug-in lacks is the marker its writer left out.
    EXPECT_EQ(loadState(loader.get(), withDpfEndMarker(saved)), 0);
    // And the instance is none the worse for the refusal.
    EXPECT_TRUE(renderSine(loader.get(), channels).ok);
    EXPECT_EQ(saveState(loader.get()), saved);
}

// Every bundle: a fresh instance's state loads into another fresh instance
// of the same class, which then saves the same bytes.
TEST(InstalledEffects, StateOfAFreshInstanceLoadsIntoAnother) {
    std::vector<std::filesystem::path> bundles;
    for (const std::string& name : tv3test::installedBundleNames()) bundles.push_back(tv3test::installedBundlePath(name));
    ASSERT_GE(bundles.size(), 17u) << "zam-plugins is not installed";
    int restored = 0;
    std::vector<std::string> refusedEmpty;
    for (const auto& bundle : bundles) {
        SCOPED_TRACE(bundle.string());
        int32_t channels = 0;
        PluginPtr saver = openEffect(bundle.string(), channels);
        ASSERT_TRUE(saver);
        const std::vector<uint8_t> saved = saveState(saver.get());
        ASSERT_FALSE(saved.empty());
        PluginPtr loader = createEffect(bundle.string(), tv3test::firstAudioClass(bundle.string()), channels);
        ASSERT_TRUE(loader);
        if (loadState(loader.get(), saved) == 0) {
            EXPECT_EQ(saveState(loader.get()), saved) << "the restored instance saves other bytes";
            ++restored;
        } else {
            // Only DPF's unterminated empty state may be refused (see above).
            EXPECT_TRUE(isDpfUnterminatedEmptyState(saved)) << "its own state of " << saved.size()
                                                            << " bytes was refused";
            EXPECT_EQ(loadState(loader.get(), withDpfEndMarker(saved)), 0);
            refusedEmpty.push_back(bundle.filename().string());
        }
    }
    std::string refused;
    for (const auto& name : refusedEmpty) refused += (refused.empty() ? "" : ", ") + name;
    RecordProperty("refused_their_own_empty_state", refused);
    EXPECT_EQ(restored + static_cast<int>(refusedEmpty.size()), static_cast<int>(bundles.size()));
    EXPECT_GE(restored, static_cast<int>(bundles.size()) - 1) << "refused: " << refused;
}

// The number a display text shows, when it is one and nothing else.
std::optional<double> number(const std::string& text) {
    char* end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != 0 || !std::isfinite(n)) return std::nullopt;
    return n;
}

// Every bundle: each parameter the host may move, given its own display text
// of its current value, reads it back as a value it shows the same way (the
// same number up to the plug-ins' single-precision rounding: DPF shows -20 read
// back as "-19.999998"). DPF's "Current Program" parameter answers success
// with NaN for its program names; the host refuses that, and the refusals are
// named in the test's record. Every display that is a number must be read.
TEST(InstalledEffects, EachReadsItsOwnDisplayTextsBack) {
    const std::vector<std::string> names = tv3test::installedBundleNames();
    ASSERT_GE(names.size(), 17u) << "zam-plugins is not installed";
    std::string refusing;
    int read = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        int32_t channels = 0;
        PluginPtr plugin = openEffect(tv3test::installedBundlePath(name), channels);
        ASSERT_TRUE(plugin);
        for (const tv3m_param_info& info : movableParameters(plugin.get())) {
            SCOPED_TRACE(info.title);
            const std::string shown = display(plugin.get(), info.id, tv3m_param_get(plugin.get(), info.id));
            double value = -1;
            char error[128] = {};
            if (tv3m_param_from_text(plugin.get(), info.id, shown.c_str(), &value, error, sizeof error) != 0) {
                EXPECT_FALSE(number(shown)) << "refused its own number \"" << shown << "\": " << error;
                refusing += (refusing.empty() ? "" : ", ") + name + " " + info.title + " \"" + shown + "\": " + error;
                continue;
            }
            ++read;
            EXPECT_GE(value, 0.0);
            EXPECT_LE(value, 1.0);
            const std::string again = display(plugin.get(), info.id, value);
            const std::optional<double> before = number(shown), after = number(again);
            if (before && after) {
                EXPECT_NEAR(*after, *before, 1e-5 * std::max(1.0, std::fabs(*before))) << shown << " became " << again;
            } else {
                EXPECT_EQ(again, shown);
            }
        }
    }
    RecordProperty("refused_their_own_display", refusing);
    EXPECT_GT(read, 0);
}

// ZamComp's Threshold (-60 to 0 dB), by the number its display shows.
TEST(ZamComp, ThresholdIsSetByItsOwnText) {
    const std::string path = tv3test::installedBundlePath("ZamComp");
    ASSERT_TRUE(std::filesystem::exists(path)) << "zam-plugins is not installed";
    int32_t channels = 0;
    PluginPtr plugin = openEffect(path, channels);
    ASSERT_TRUE(plugin);
    std::optional<tv3m_param_info> threshold;
    for (const tv3m_param_info& info : movableParameters(plugin.get()))
        if (std::string(info.title) == "Threshold") threshold = info;
    ASSERT_TRUE(threshold) << "no Threshold parameter";
    double value = -1;
    char error[128] = {};
    ASSERT_EQ(tv3m_param_from_text(plugin.get(), threshold->id, "-20", &value, error, sizeof error), 0) << error;
    EXPECT_NEAR(value, 0.75, 1e-6) << "Threshold spans -80 to 0 dB";
    EXPECT_EQ(display(plugin.get(), threshold->id, value), kZamCompThresholdAtMinus20);
    ASSERT_EQ(tv3m_param_set(plugin.get(), threshold->id, value), 0);
    EXPECT_NEAR(tv3m_param_get(plugin.get(), threshold->id), value, 1e-6);
    EXPECT_TRUE(renderSine(plugin.get(), channels).ok);
}

} // namespace

// What the typed session tests share: the helper and fixture paths, a test
// signal, and a session opened on a fixture.
#pragma once

#include "TarvelPluginBridge/PluginBridgeSession.h"
#include "plugins/session/SessionFixtureIds.h"
#include "support/BundleCopy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sessionapitest {

using Kind = PluginBridgeSessionError::Kind;
using Planar = std::vector<std::vector<float>>;

inline std::string fixture(const std::string& name) { return tv3test::fixtureBundle(TV3_FIXTURE_DIR, name); }

inline PluginBridgeOpenOptions fixtureOpen(const std::string& name, bool instrument = false,
                                           std::int64_t maxBlock = 512, std::int64_t channels = 2) {
    PluginBridgeOpenOptions open;
    open.path = fixture(name);
    open.cid = instrument ? sessionfx::kInstrumentCid : sessionfx::kEffectCid;
    open.instrument = instrument;
    open.maxBlock = maxBlock;
    open.channels = channels;
    return open;
}

// A session on the fixture, or a test failure and nothing.
inline std::optional<PluginBridgeSession> openFixture(const std::string& name, bool instrument = false,
                                                      std::int64_t maxBlock = 512, std::int64_t channels = 2,
                                                      const PluginBridgeClient::Options& options = {}) {
    auto session = PluginBridgeSession::open(TV3_HELPER_PATH, fixtureOpen(name, instrument, maxBlock, channels),
                                             options);
    if (!session) {
        ADD_FAILURE() << "cannot open " << name << ": " << session.error().message;
        return std::nullopt;
    }
    return std::move(*session);
}

// A deterministic signal that is neither silence nor the same in every channel.
inline Planar testSignal(int channels, int frames, long start = 0) {
    Planar out(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    for (int c = 0; c < channels; ++c) {
        std::uint32_t noise = 0x9E3779B9u * static_cast<std::uint32_t>(c + 1) + static_cast<std::uint32_t>(start);
        for (int i = 0; i < frames; ++i) {
            const long t = start + i;
            noise = noise * 1664525u + 1013904223u;
            const float n = static_cast<float>(static_cast<std::int32_t>(noise >> 8) - (1 << 23)) / (1 << 23);
            out[c][i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * (220.0 * (c + 1)) * t / 48000.0)) + 0.05f * n;
        }
    }
    return out;
}

inline std::vector<const float*> inputsOf(const Planar& p) {
    std::vector<const float*> out;
    for (const auto& c : p) out.push_back(c.data());
    return out;
}

inline std::vector<float*> outputsOf(Planar& p) {
    std::vector<float*> out;
    for (auto& c : p) out.push_back(c.data());
    return out;
}

inline std::string kindName(Kind kind) { return pluginBridgeSessionErrorKindName(kind); }

} // namespace sessionapitest

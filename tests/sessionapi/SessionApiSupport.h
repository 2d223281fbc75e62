// What the typed session tests share: the helper and fixture paths, a test
// signal, and a session opened on a fixture.
#pragma once

#include "TarvelPluginBridge/PluginBridgeSession.h"
#include "plugins/session/SessionFixtureIds.h"
#include "support/BundleCopy.h"
#include "support/TestSignal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sessionapitest {

using Kind = PluginBridgeSessionError::Kind;
using Planar = std::vector<std::vector<float>>;

// Resolves a fixture bundle by name under TV3_FIXTURE_DIR through tv3test::fixtureBundle.
inline std::string fixture(const std::string& name) { return tv3test::fixtureBundle(TV3_FIXTURE_DIR, name); }

// The instrument flag picks both the class id and the instrument option, so the two always agree.
// Fields not set here keep the defaults of PluginBridgeOpenOptions.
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
    // A failed open becomes a test failure that carries the helper's message, so callers need only
    // ASSERT_TRUE on the result.
    auto session = PluginBridgeSession::open(TV3_HELPER_PATH, fixtureOpen(name, instrument, maxBlock, channels),
                                             options);
    if (!session) {
        ADD_FAILURE() << "cannot open " << name << ": " << session.error().message;
        return std::nullopt;
    }
    // Moves the session out of the result and into the optional that is returned.
    return std::move(*session);
}

using tv3test::testSignal;

// Pointers into each channel of p, in channel order. They stay valid only while p lives and its
// channels are not resized.
inline std::vector<const float*> inputsOf(const Planar& p) {
    std::vector<const float*> out;
    for (const auto& c : p) out.push_back(c.data());
    return out;
}

// Writable pointers for the output side, built the same way as inputsOf.
inline std::vector<float*> outputsOf(Planar& p) {
    std::vector<float*> out;
    for (auto& c : p) out.push_back(c.data());
    return out;
}

// Gives the readable name of an error kind for failure messages.
inline std::string kindName(Kind kind) { return pluginBridgeSessionErrorKindName(kind); }

} // namespace sessionapitest

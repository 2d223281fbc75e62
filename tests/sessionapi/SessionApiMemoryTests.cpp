// What a steady loop of blocks through a session allocates on the parent's
// side: once the first blocks have sized the buffers, nothing, one at a time,
// in flight, filled in place, or with notes. The program counts every
// allocation of the process (the helper, another process, is not counted).
#include "sessionapi/SessionApiSupport.h"

#include "hostobjects/CountingAllocator.h"

#include <gtest/gtest.h>

namespace sessionapitest {
namespace {

namespace allocations = tv3test::allocations;

constexpr int kFrames = 256;
constexpr int kWarm = 8;
// More than a deque node of outstanding deadlines holds, so that one filling
// up would show.
constexpr int kCounted = 300;

struct Loop {
    const char* name;
    bool instrument;
    bool inFlight;
    bool inPlace;
};

void PrintTo(const Loop& l, std::ostream* os) { *os << l.name; }

class SteadyBlocks : public testing::TestWithParam<Loop> {};

TEST_P(SteadyBlocks, AllocateNothingOnceWarm) {
    const Loop& loop = GetParam();
    PluginBridgeClient::Options options;
    options.maxInFlight = loop.inFlight ? 4 : 1;
    auto session = openFixture("session_gain", loop.instrument, kFrames, 2, options);
    ASSERT_TRUE(session);
    const Planar in = testSignal(2, kFrames);
    const auto inPtr = inputsOf(in);
    Planar out(2, std::vector<float>(kFrames));
    auto outPtr = outputsOf(out);
    const std::vector<PluginBridgeNoteEvent> notes = {{0, 64, 1.0f, true}, {100, 64, 0.0f, false}};
    const PluginBridgeSession::Notes blockNotes =
        loop.instrument ? PluginBridgeSession::Notes(notes) : PluginBridgeSession::Notes();
    const PluginBridgeSession::Inputs inputs =
        loop.instrument ? PluginBridgeSession::Inputs() : PluginBridgeSession::Inputs(inPtr);

    auto send = [&]() -> std::optional<PluginBridgeSessionError> {
        if (loop.inPlace && !loop.instrument) {
            const std::span<float> block = session->inputBlock(kFrames);
            for (int c = 0; c < 2; ++c) std::copy(in[c].begin(), in[c].end(), block.begin() + c * kFrames);
            return session->sendInputBlock(kFrames, blockNotes);
        }
        return session->sendBlock(inputs, kFrames, blockNotes);
    };
    int blocks = 0;
    auto run = [&](int count) {
        for (int b = 0; b < count; ++b) {
            if (!loop.inFlight) {
                ASSERT_FALSE(session->process(inputs, outPtr, kFrames, blockNotes));
            } else {
                while (session->canSendBlock()) ASSERT_FALSE(send());
                ASSERT_FALSE(session->receiveBlock(outPtr));
            }
            ++blocks;
        }
    };
    run(kWarm);
    const auto before = allocations::made();
    run(kCounted);
    EXPECT_EQ(allocations::made() - before, 0u) << "over " << kCounted << " blocks";
    // And the blocks were real.
    EXPECT_EQ(out[1][5], loop.instrument ? 0.5f : in[1][5]);
    while (session->blocksOwed() > 0) ASSERT_FALSE(session->receiveBlock(outPtr));
}

INSTANTIATE_TEST_SUITE_P(Loops, SteadyBlocks,
                         testing::Values(Loop{"EffectOneAtATime", false, false, false},
                                         Loop{"EffectInFlight", false, true, false},
                                         Loop{"EffectInFlightFilledInPlace", false, true, true},
                                         Loop{"InstrumentOneAtATime", true, false, false},
                                         Loop{"InstrumentInFlight", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sessionapitest

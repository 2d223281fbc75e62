// A plug-in that crashes, one that hangs and a parent that stops waiting:
// each is its own kind of error, so that a parent can tell them apart, and a
// lost helper fails every later call (and every block still owed) the same
// way instead of hanging or answering stale replies.
#include "sessionapi/SessionApiSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <string>

namespace sessionapitest {
namespace {

// Under AddressSanitizer or ThreadSanitizer the helper reports a wild access
// and exits with a status instead of dying by the signal.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void expectCrash(const PluginBridgeSessionError& error) {
    EXPECT_TRUE(error.sessionLost());
    ASSERT_TRUE(error.helperExit);
    if (kSanitized && error.kind == Kind::closed) return;
    EXPECT_EQ(error.kind, Kind::crashed) << kindName(error.kind) << ": " << error.message;
    EXPECT_EQ(error.helperExit->signal, SIGSEGV);
    EXPECT_EQ(error.message, "the plug-in host closed the connection (it ended by signal 11, Segmentation fault: "
                             "the plug-in probably crashed)");
}

TEST(Crash, InABlockIsCrashedAndEveryLaterCallSaysSo) {
    auto session = openFixture("session_crash_process", false, 64);
    ASSERT_TRUE(session);
    const Planar in = testSignal(2, 64);
    Planar out(2, std::vector<float>(64));
    auto outPtr = outputsOf(out);
    auto error = session->process(inputsOf(in), outPtr, 64);
    ASSERT_TRUE(error);
    expectCrash(*error);
    EXPECT_FALSE(session->running());
    auto later = session->parameters();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, error->kind);
    EXPECT_EQ(later.error().message, error->message);
    auto block = session->process(inputsOf(in), outPtr, 64);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->kind, error->kind);
}

TEST(Crash, WithBlocksInFlightFailsEachOfThem) {
    PluginBridgeClient::Options options;
    options.maxInFlight = 4;
    auto session = openFixture("session_crash_process", false, 64, 2, options);
    ASSERT_TRUE(session);
    const Planar in = testSignal(2, 64);
    Planar out(2, std::vector<float>(64));
    auto outPtr = outputsOf(out);
    // The helper may be gone before the later sends: those fail at once, as lost.
    int sent = 0;
    for (int b = 0; b < 4; ++b) {
        if (auto error = session->sendBlock(inputsOf(in), 64)) {
            expectCrash(*error);
            break;
        }
        ++sent;
    }
    ASSERT_GE(sent, 1);
    EXPECT_EQ(session->blocksOwed(), static_cast<std::size_t>(sent));
    for (int b = 0; b < sent; ++b) {
        SCOPED_TRACE(b);
        auto error = session->receiveBlock(outPtr);
        ASSERT_TRUE(error);
        expectCrash(*error);
    }
    EXPECT_EQ(session->blocksOwed(), 0u);
    auto none = session->receiveBlock(outPtr);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, Kind::invalidArgument);
}

TEST(Crash, WhileOpeningIsCrashed) {
    auto session = PluginBridgeSession::open(TV3_HELPER_PATH, fixtureOpen("session_crash_open"));
    ASSERT_FALSE(session);
    expectCrash(session.error());
}

TEST(Hang, InABlockIsHungAndTheHelperIsEnded) {
    auto session = openFixture("session_hang_process", false, 64);
    ASSERT_TRUE(session);
    const pid_t pid = session->client().pid();
    const Planar in = testSignal(2, 64);
    Planar out(2, std::vector<float>(64));
    auto outPtr = outputsOf(out);
    auto error = session->process(inputsOf(in), outPtr, 64, std::nullopt, 1.0);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Kind::hung) << kindName(error->kind) << ": " << error->message;
    EXPECT_EQ(error->message, "the plug-in did not answer in time");
    EXPECT_TRUE(error->sessionLost());
    EXPECT_FALSE(session->running());
    EXPECT_NE(::kill(pid, 0), 0) << "the hung helper is still there";
    // Later calls are told the same, at once.
    auto later = session->status();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, Kind::hung);
}

TEST(Hang, InFlightFailsTheOldestAsHungAndTheRestAlike) {
    PluginBridgeClient::Options options;
    options.maxInFlight = 3;
    auto session = openFixture("session_hang_process", false, 64, 2, options);
    ASSERT_TRUE(session);
    const Planar in = testSignal(2, 64);
    Planar out(2, std::vector<float>(64));
    auto outPtr = outputsOf(out);
    for (int b = 0; b < 3; ++b) ASSERT_FALSE(session->sendBlock(inputsOf(in), 64, std::nullopt, 1.0));
    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        auto error = session->receiveBlock(outPtr);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, Kind::hung) << error->message;
    }
    EXPECT_EQ(session->blocksOwed(), 0u);
}

TEST(Stop, AWaitStoppedBeforeTheReplyIsCancelledAndTheSessionGoesOn) {
    bool stop = false;
    PluginBridgeClient::Options options;
    options.shouldStop = [&stop] { return stop; };
    options.maxInFlight = 2;
    auto session = openFixture("session_gain", false, 64, 2, options);
    ASSERT_TRUE(session);
    const Planar in = testSignal(2, 64);
    Planar out(2, std::vector<float>(64));
    auto outPtr = outputsOf(out);

    ASSERT_FALSE(session->sendBlock(inputsOf(in), 64));
    stop = true;
    // The reply may be home already; a stop is asked before it is taken.
    auto stopped = session->receiveBlock(outPtr);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->kind, Kind::cancelled);
    EXPECT_FALSE(stopped->sessionLost());
    EXPECT_TRUE(session->running());
    EXPECT_EQ(session->blocksOwed(), 1u) << "a stopped receive keeps its block owed";
    stop = false;
    ASSERT_FALSE(session->receiveBlock(outPtr));
    EXPECT_EQ(out[0][7], in[0][7]);

    // A stopped request's reply is passed over by the next call.
    stop = true;
    auto listed = session->parameters();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, Kind::cancelled);
    stop = false;
    ASSERT_FALSE(session->sendBlock(inputsOf(in), 64));
    ASSERT_FALSE(session->receiveBlock(outPtr));
    EXPECT_EQ(out[1][9], in[1][9]);
    auto status = session->status();
    ASSERT_TRUE(status) << status.error().message;
}

} // namespace
} // namespace sessionapitest

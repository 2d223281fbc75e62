/*
 * Test helpers that build bridge requests, send them to a started helper process, and turn lost
 * connections or error replies into gtest failures. There is also a wrapper that starts the helper
 * by hand. The request builders fill a Message that starts from Message::init. call and succeed
 * wrap the client's request, and openFixture, parameters and parameter build on succeed. RawHelper
 * spawns the helper with new pipes as its stdin and stdout and keeps the parent's ends. Once
 * waitExit reaps the child, RawHelper caches the exit, so later waits and the destructor neither
 * wait nor signal again. header and componentState produce raw bytes for frames and fixture state.
 */
#include "session/SessionHarness.h"

#include "TarvelPluginBridge/PluginBridgeAudio.h"
#include "plugins/session/SessionFixtureIds.h"
#include "support/BundleCopy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

extern char** environ;

namespace sessiontest {

std::string fixture(const std::string& name) { return tv3test::fixtureBundle(TV3_FIXTURE_DIR, name); }

std::unique_ptr<PluginBridgeClient> startHelper(const PluginBridgeClient::Options& options) {
    auto started = PluginBridgeClient::start(TV3_HELPER_PATH, options);
    // A start failure is recorded as a nonfatal failure, and the null result lets the test stop
    // with ASSERT_TRUE(client).
    if (!started) {
        ADD_FAILURE() << "cannot start the helper: " << started.error();
        return nullptr;
    }
    return std::move(started.value());
}

Message request(Op op) { return Message::init(op); }

Message openRequest(const std::string& bundle, const char* cid, std::optional<std::int64_t> maxBlock,
                    std::optional<std::int64_t> channels, bool instrument) {
    Message m = Message::init(Op::open);
    m.path = bundle;
    m.cid = cid;
    // Every open asks for 48000 Hz; only the block size, channel count and kind vary between
    // tests.
    m.sampleRate = 48000;
    m.maxBlock = maxBlock;
    m.channels = channels;
    // An effect leaves the instrument field as Message::init made it, rather than setting it to
    // false.
    if (instrument) m.instrument = true;
    return m;
}

Message processRequest(std::optional<std::int64_t> frames) {
    Message m = Message::init(Op::process);
    m.frames = frames;
    return m;
}

Message setParameterRequest(std::optional<std::uint32_t> id, std::optional<double> value) {
    Message m = Message::init(Op::setParameter);
    m.paramID = id;
    m.value = value;
    return m;
}

Message setParameterTextRequest(std::uint32_t id, std::string text, std::optional<double> value) {
    Message m = Message::init(Op::setParameter);
    m.paramID = id;
    m.text = std::move(text);
    m.value = value;
    return m;
}

Message setParameterReply(double value, std::optional<std::string> display) {
    Message m = Message::reply();
    m.value = value;
    m.display = std::move(display);
    return m;
}

Reply call(PluginBridgeClient& client, const Message& message, std::span<const std::uint8_t> payload,
           double seconds) {
    auto reply = client.request(message, payload, seconds);
    if (!reply) {
        ADD_FAILURE() << "\"" << pluginBridgeOpName(message.op) << "\" got no reply: " << reply.error().description();
        // Callers still get a reply to compare against, with an error naming the lost connection
        // and an empty payload, so later expectations fail instead of touching a missing value.
        return Reply{Message::reply("connection lost: " + reply.error().description()), {}};
    }
    // A reply with any other op is still returned; it is only flagged.
    EXPECT_EQ(reply->message.op, Op::reply);
    return std::move(reply.value());
}

Reply succeed(PluginBridgeClient& client, const Message& message, std::span<const std::uint8_t> payload) {
    Reply r = call(client, message, payload);
    // gtest evaluates the streamed text only when the expectation fails, which is when error holds
    // a value, so the dereference always sees one.
    EXPECT_FALSE(r.message.error) << "\"" << pluginBridgeOpName(message.op) << "\": " << *r.message.error;
    return r;
}

void openFixture(PluginBridgeClient& client, const std::string& name, bool instrument, std::int64_t maxBlock,
                 std::int64_t channels) {
    const char* cid = instrument ? sessionfx::kInstrumentCid : sessionfx::kEffectCid;
    succeed(client, openRequest(fixture(name), cid, maxBlock, channels, instrument));
}

std::vector<float> samples(std::span<const std::uint8_t> bytes) {
    // Whole floats only: 10 bytes give 2 samples and the last 2 bytes are dropped. memcpy avoids
    // reading floats from a byte buffer of unknown alignment.
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

std::vector<std::uint8_t> bytesOf(const std::vector<std::vector<float>>& channels, int frames) {
    return PluginBridgeAudio::pack(channels, frames);
}

std::vector<PluginBridgeParameter> parameters(PluginBridgeClient& client) {
    Reply r = succeed(client, request(Op::parameters));
    EXPECT_TRUE(r.message.parameters) << "the reply lists no parameters";
    // After a missing list the caller gets an empty one, so loops over it simply do nothing.
    return r.message.parameters.value_or(std::vector<PluginBridgeParameter>{});
}

std::optional<PluginBridgeParameter> parameter(PluginBridgeClient& client, std::uint32_t id) {
    // Each lookup sends a new "parameters" request, so the value reflects the session at this
    // moment.
    for (const PluginBridgeParameter& p : parameters(client)) {
        if (p.id == id) return p;
    }
    ADD_FAILURE() << "no parameter " << id;
    return std::nullopt;
}

std::optional<PluginBridgeHelperExit> waitExit(pid_t pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        // WNOHANG polls; 0 means still running. A successful waitpid reaps the child, so its
        // status can be read only once.
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            PluginBridgeHelperExit e;
            if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
            return e;
        }
        // EINTR retries; any other error, such as a pid that is not our child, ends the wait at
        // once.
        if (got < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // With seconds 0 the loop checks once and returns at the deadline test.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

RawHelper::RawHelper(const std::vector<std::string>& arguments, int stderrFD) {
    int requests[2], replies[2];
    // Both pipes are close-on-exec; the dup2 copies made for the child clear that flag on its
    // stdin and stdout only. On failure the object stays unstarted, with pid_ -1 and no channel.
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, requests[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, replies[1], STDOUT_FILENO);
    // A negative stderrFD leaves the helper writing to our standard error.
    if (stderrFD >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFD, STDERR_FILENO);
    std::vector<std::string> all{TV3_HELPER_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of all, which must stay alive until posix_spawn returns.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error number rather than setting errno.
    const int spawned = ::posix_spawn(&pid_, TV3_HELPER_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(requests[0]);
    ::close(replies[1]);
    // The child's ends are closed above, so the reply pipe reaches end of file once the helper
    // exits, and closeRequests gives the helper end of file on its input.
    requestFD_ = requests[1];
    replyFD_ = replies[0];
    // The descriptors are kept even when the spawn failed, so the destructor still closes them.
    if (spawned != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start the helper: " << std::strerror(spawned);
    }
    // The channel reads replies from replyFD_ and writes requests to requestFD_.
    channel_ = std::make_unique<PluginBridgeChannel>(replyFD_, requestFD_);
}

RawHelper::~RawHelper() {
    // After a cached exit the pid may already belong to another process, so it is never signalled.
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        // Waiting reaps the killed child, so no zombie is left behind.
        waitForExit(5);
    }
    if (requestFD_ >= 0) ::close(requestFD_);
    if (replyFD_ >= 0) ::close(replyFD_);
}

void RawHelper::writeRaw(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the buffer; the loop resumes at the first unsent byte.
        const ssize_t n = ::write(requestFD_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // ASSERT_GT returns from writeRaw, leaving the rest unsent; a return of 0 counts as a
        // failure too.
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
}

PluginBridgeExpected<PluginBridgeChannel::Frame, PluginBridgeChannel::Failure> RawHelper::exchange(
    const Message& message, std::span<const std::uint8_t> payload, double seconds) {
    // A send failure is returned without waiting for any reply.
    if (auto failed = channel_->send(message, payload)) return pluginBridgeUnexpected(*failed);
    // receive takes an absolute deadline on the channel's own clock.
    return channel_->receive(PluginBridgeChannel::now() + seconds);
}

void RawHelper::closeRequests() {
    if (requestFD_ >= 0) ::close(requestFD_);
    // Resetting to -1 keeps a second call and the destructor from closing the descriptor again.
    requestFD_ = -1;
}

std::optional<PluginBridgeHelperExit> RawHelper::waitForExit(double seconds) {
    // Once an exit is cached, later calls return it without calling waitpid.
    if (!exit_ && pid_ > 0) exit_ = waitExit(pid_, seconds);
    return exit_;
}

// A zero wait polls once and reaps the helper if it has ended.
bool RawHelper::running() { return pid_ > 0 && !waitForExit(0); }

std::string RawHelper::drainReplies() {
    std::string out;
    for (;;) {
        pollfd p{replyFD_, POLLIN, 0};
        // A zero timeout returns as soon as nothing is readable. After the helper exits, the
        // hang-up makes poll report the pipe ready and read then returns 0.
        if (::poll(&p, 1, 0) <= 0) return out;
        char buffer[4096];
        const ssize_t n = ::read(replyFD_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::uint8_t> header(std::uint32_t jsonBytes, std::uint32_t payloadBytes) {
    std::vector<std::uint8_t> h(8);
    for (int i = 0; i < 4; ++i) {
        // Both counts are little-endian: jsonBytes 0x01020304 gives bytes 04 03 02 01, and the
        // payload count fills bytes 4 to 7.
        h[i] = static_cast<std::uint8_t>(jsonBytes >> (8 * i));
        h[4 + i] = static_cast<std::uint8_t>(payloadBytes >> (8 * i));
    }
    return h;
}

std::vector<std::uint8_t> componentState(double gain, double report) {
    std::vector<std::uint8_t> bytes(sessionfx::kComponentStateBytes);
    // Layout: a 4-byte tag, the gain double at offset 4 and the report double at offset 12, both
    // in host byte order; any remaining bytes stay zero.
    std::memcpy(bytes.data(), "SFXC", 4);
    std::memcpy(bytes.data() + 4, &gain, 8);
    std::memcpy(bytes.data() + 12, &report, 8);
    return bytes;
}

} // namespace sessiontest

// One plug-in instance in a helper process, with typed calls: open a class,
// run blocks of planar float audio (one at a time or several in flight),
// list and set parameters, save and load settings, show the editor, and end.
// Built on PluginBridgeClient, which it owns; for what the typed calls do not
// cover, client() gives the message-level client.
//
// Errors: no call throws (beyond std::bad_alloc). A call that gives a value
// answers PluginBridgeExpected<value, PluginBridgeSessionError>; a call that
// gives nothing answers std::optional<PluginBridgeSessionError>, empty on
// success, as the client's calls do. The error's kind tells a plug-in that
// crashed (crashed) from one that hangs (hung) from one that refused
// (helperError); once the helper is lost (sessionLost()), every later call
// fails with `closed`.
//
// Blocks. process() sends one block and waits for its reply, writing the
// output straight into the caller's buffers. sendBlock()/receiveBlock() are
// its two halves, for keeping up to maxInFlight() blocks in the helper's pipe
// while the parent works (replies come back in the order sent); while any
// block is in flight, every other request is refused with invalidArgument
// (its reply would come behind theirs). Once the buffers have reached their
// size (the first block of the largest size), a loop of blocks allocates
// nothing: the request's samples, its message and the reply frame are kept
// and reused.
//
// One session is for one thread at a time.
#pragma once

#include "TarvelPluginBridge/PluginBridgeChannel.h"
#include "TarvelPluginBridge/PluginBridgeClient.h"
#include "TarvelPluginBridge/PluginBridgeExpected.h"
#include "TarvelPluginBridge/PluginBridgeMessage.h"
#include "TarvelPluginBridge/PluginBridgeSessionError.h"
#include "TarvelPluginBridge/PluginBridgeState.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What to open in the helper.
struct PluginBridgeOpenOptions {
    std::string path; // the .vst3 bundle
    std::string cid;  // the class id as the scan lists it
    bool instrument = false;
    double sampleRate = 48000;
    std::int64_t maxBlock = 512; // the largest block that will be processed
    std::int64_t channels = 2;   // inputs and outputs
    // False when no editor will be shown: the helper then skips what an
    // editor needs at creation time.
    bool wantsEditor = false;
    // The transport every block is told (ProcessContext): the tempo in beats
    // per minute and the time signature. Absent ones are not sent, and the
    // helper tells 120 and 4/4; values it cannot use are its helperError.
    std::optional<double> tempo;
    std::optional<std::int64_t> timeSigNumerator;
    std::optional<std::int64_t> timeSigDenominator;
};

// What the open told about the instance.
struct PluginBridgeOpenFacts {
    std::int64_t latency = 0; // frames
    bool hasAudioInput = true;
    std::int64_t outputChannels = 0;
    bool hasEditor = false;

    bool operator==(const PluginBridgeOpenFacts&) const = default;
};

// A parameter set: the normalized value the plug-in took and its text for
// it, when the helper gives one (an older helper does not).
struct PluginBridgeParameterSet {
    double value = 0;
    std::optional<std::string> display;
};

// "status": edits since the last status, and whether the editor is open.
struct PluginBridgeSessionStatus {
    std::int64_t editCount = 0;
    bool editorOpen = false;
};

// The reply to a block, left in the session until the next call: `channels`
// channels of `frames` samples, planar.
class PluginBridgeBlockReply {
public:
    PluginBridgeBlockReply(std::span<const std::uint8_t> bytes, std::int64_t channels, std::int64_t frames)
        : bytes_(bytes), channels_(channels), frames_(frames) {}
    std::int64_t channels() const { return channels_; }
    std::int64_t frames() const { return frames_; }
    // Copies channel `c` to `to`, sample i at to[i * stride] (a stride of the
    // channel count writes into an interleaved block).
    void copyChannel(std::int64_t c, float* to, std::size_t stride = 1) const;

private:
    std::span<const std::uint8_t> bytes_;
    std::int64_t channels_, frames_;
};

class PluginBridgeSession {
public:
    using Error = PluginBridgeSessionError;
    template <class T>
    using Result = PluginBridgeExpected<T, PluginBridgeSessionError>;
    using Inputs = std::span<const float* const>;
    using Outputs = std::span<float* const>;
    // Notes for the block: nothing sends no "events" field; a list (even an
    // empty one) sends it.
    using Notes = std::optional<std::span<const PluginBridgeNoteEvent>>;

    static constexpr double kOpenSeconds = 30;
    static constexpr double kRequestSeconds = 30;
    static constexpr double kBlockSeconds = 10;
    static constexpr double kStatusSeconds = 10;
    static constexpr double kQuitSeconds = 5;

    // Starts a helper (the client's options pass through: maxInFlight,
    // pipeBytes, ownProcessGroup, standardError, shouldStop, ...).
    static Result<PluginBridgeSession> start(const std::string& helperPath,
                                             const PluginBridgeClient::Options& options = {});
    // Starts a helper and opens the class in it; a refused open ends that
    // helper and answers the helper's text (helperError).
    static Result<PluginBridgeSession> open(const std::string& helperPath, const PluginBridgeOpenOptions& open,
                                            const PluginBridgeClient::Options& options = {});

    PluginBridgeSession(PluginBridgeSession&&) noexcept;
    PluginBridgeSession& operator=(PluginBridgeSession&&) noexcept;
    PluginBridgeSession(const PluginBridgeSession&) = delete;
    PluginBridgeSession& operator=(const PluginBridgeSession&) = delete;
    // Quits the helper (kQuitSeconds at most) when it still runs.
    ~PluginBridgeSession();

    // "open" in this session's helper.
    Result<PluginBridgeOpenFacts> open(const PluginBridgeOpenOptions& open, double timeoutSeconds = kOpenSeconds);
    bool isOpen() const { return open_; }
    const PluginBridgeOpenFacts& facts() const { return facts_; }
    // The latency the helper reported last: at the open, or in any later
    // reply (loaded settings, a parameter that sets a look-ahead).
    std::int64_t latency() const { return facts_.latency; }
    // The channel count the open asked for: what each block's inputs hold.
    std::int64_t channels() const { return channels_; }
    std::int64_t maxBlock() const { return maxBlock_; }
    double sampleRate() const { return sampleRate_; }

    // ---- blocks ----
    // One block: `inputs` holds channels() buffers of `frames` samples (or
    // none, for an instrument fed silence), `outputs` up to outputChannels
    // buffers that receive the reply's channels; outputs beyond the reply's
    // channels are filled with zeros. 1 <= frames <= maxBlock().
    std::optional<Error> process(Inputs inputs, Outputs outputs, std::int64_t frames, Notes notes = std::nullopt,
                                 double timeoutSeconds = kBlockSeconds);
    // Sends one block without waiting for its reply: refused with
    // tooManyInFlight once maxInFlight() are owed. The deadline covers the
    // send and the reply.
    std::optional<Error> sendBlock(Inputs inputs, std::int64_t frames, Notes notes = std::nullopt,
                                   double timeoutSeconds = kBlockSeconds);
    // The session's own request buffer, for filling a block without a copy
    // of one's own (from an interleaved file block, say): channels() × frames
    // samples, channel c at [c × frames, (c + 1) × frames). Valid until the
    // next call; empty for frames outside 1 to maxBlock().
    std::span<float> inputBlock(std::int64_t frames);
    // Sends that buffer as the next block (frames as given to inputBlock).
    std::optional<Error> sendInputBlock(std::int64_t frames, Notes notes = std::nullopt,
                                        double timeoutSeconds = kBlockSeconds);
    // The reply to the oldest block in flight, into `outputs` as process()
    // writes them; or left in the session, to be copied out as one likes.
    std::optional<Error> receiveBlock(Outputs outputs);
    Result<PluginBridgeBlockReply> receiveBlock();
    std::size_t blocksOwed() const { return owedCount_; }
    bool canSendBlock() const { return client_ && client_->canSend(); }
    std::size_t maxInFlight() const { return client_ ? client_->maxInFlight() : 1; }
    // The smaller of the two pipes' buffers as the system granted them, to
    // choose how many blocks to keep in flight by; -1 where unknown.
    int pipeBytes() const;

    // ---- parameters ----
    Result<std::vector<PluginBridgeParameter>> parameters(double timeoutSeconds = kRequestSeconds);
    Result<PluginBridgeParameterSet> setParameter(std::uint32_t id, double normalized,
                                                  double timeoutSeconds = kRequestSeconds);
    // The plug-in converts the text ("-20", "440 Hz") to its value; a text it
    // cannot read is its helperError.
    Result<PluginBridgeParameterSet> setParameterText(std::uint32_t id, std::string_view text,
                                                      double timeoutSeconds = kRequestSeconds);
    // The parameter titled `title`, from a fresh list.
    Result<PluginBridgeParameter> parameterTitled(std::string_view title, double timeoutSeconds = kRequestSeconds);
    // In a list: the one parameter whose title is exactly `title`, else the
    // one whose title matches it ignoring ASCII letter case. Two or more at
    // either step are parameterAmbiguous (all of them listed), none at all is
    // parameterNotFound.
    static Result<PluginBridgeParameter> findParameter(const std::vector<PluginBridgeParameter>& list,
                                                       std::string_view title);

    // ---- settings ----
    Result<PluginBridgeState> saveState(double timeoutSeconds = kRequestSeconds);
    std::optional<Error> loadState(const PluginBridgeState& state, double timeoutSeconds = kRequestSeconds);

    // ---- editor ----
    // `anchor` is the parent window's rectangle (x, y, width, height, X11
    // root coordinates); without one the helper centres the editor.
    std::optional<Error> openEditor(const std::string& title,
                                    std::optional<std::array<double, 4>> anchor = std::nullopt,
                                    double timeoutSeconds = kRequestSeconds);
    std::optional<Error> raiseEditor(double timeoutSeconds = kRequestSeconds);
    std::optional<Error> closeEditor(double timeoutSeconds = kRequestSeconds);
    Result<PluginBridgeSessionStatus> status(double timeoutSeconds = kStatusSeconds);

    // ---- the end ----
    // Sends "quit" and waits for the helper to exit, ending it when it has
    // not within the time; how it ended. Later calls fail with `closed`.
    PluginBridgeHelperExit quit(double timeoutSeconds = kQuitSeconds);
    bool running() const { return client_ && client_->running(); }

    // The message-level client, for requests the typed calls do not cover.
    PluginBridgeClient& client() { return *client_; }

private:
    explicit PluginBridgeSession(std::unique_ptr<PluginBridgeClient> client);

    // A request that must not overtake blocks in flight; a reply with an
    // error is an Error, and a latency in it is kept.
    Result<PluginBridgeClient::Reply> request(const PluginBridgeMessage& message,
                                              std::span<const std::uint8_t> payload, double timeoutSeconds);
    std::optional<Error> refuseWhileBlocksOwed(PluginBridgeMessage::Op op) const;
    // The error of a call after the session ended or was lost.
    std::optional<Error> gone() const;
    // The error for a failure of the channel; the first that loses the
    // helper is kept and told again by every later call.
    Error lost(const PluginBridgeChannel::Failure& failure);
    // Replies still owed to requests whose waits were stopped come before a
    // block's: they are read and passed over before the first block is sent.
    std::optional<Error> passOverStaleReplies();
    std::optional<Error> sendPrepared(const PluginBridgeMessage& message, std::span<const std::uint8_t> payload,
                                      std::int64_t frames, double timeoutSeconds);
    void noteLatency(const PluginBridgeMessage& reply);
    // Checks the block's arguments and sets blockMessage_ for it.
    std::optional<Error> prepareBlock(std::int64_t frames, Notes notes, PluginBridgeMessage*& message);
    std::optional<Error> packInputs(Inputs inputs, std::int64_t frames, std::span<const std::uint8_t>& payload);
    // The reply frame as a block of `frames` frames.
    Result<PluginBridgeBlockReply> blockReply(std::int64_t frames);
    static void writeOutputs(const PluginBridgeBlockReply& reply, Outputs outputs);
    Result<PluginBridgeParameterSet> set(const PluginBridgeMessage& message, double fallbackValue,
                                         double timeoutSeconds);

    std::unique_ptr<PluginBridgeClient> client_;
    bool open_ = false;
    PluginBridgeOpenFacts facts_;
    std::int64_t channels_ = 0;
    std::int64_t maxBlock_ = 0;
    double sampleRate_ = 0;

    // Kept from block to block.
    PluginBridgeMessage plainBlock_ = PluginBridgeMessage::init(PluginBridgeMessage::Op::process);
    PluginBridgeMessage notesBlock_ = PluginBridgeMessage::init(PluginBridgeMessage::Op::process);
    std::vector<float> inputs_;
    std::vector<std::uint8_t> statePayload_;
    PluginBridgeChannel::Frame reply_;
    // The frames of each block in flight, oldest first, in a ring of
    // maxInFlight() places.
    std::vector<std::int64_t> owedFrames_;
    std::size_t owedFirst_ = 0, owedCount_ = 0;
    std::optional<PluginBridgeSessionError> lostBy_;
};

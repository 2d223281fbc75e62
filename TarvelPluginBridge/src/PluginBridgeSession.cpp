/*
 * Drives one helper process through a PluginBridgeClient: it opens a plug-in, moves audio blocks
 * either one at a time with process or pipelined with sendBlock or sendInputBlock followed by
 * receiveBlock, and runs parameter, settings, editor and status requests. Requests other than
 * blocks pass through request(), which checks that the session is still alive and refuses to run
 * while pipelined blocks are owed. request() also turns a channel failure into an error that is
 * kept for later calls once the session is lost, and turns a helper's error text into helperError.
 * Pipelined blocks are tracked in a ring of owed frame counts (owedFrames_, owedFirst_,
 * owedCount_), so each reply is read against the frame count it was sent with. open() must succeed
 * before any block is sent; after that, inputs_, the two block messages and reply_ are reused from
 * block to block.
 */
#include "TarvelPluginBridge/PluginBridgeSession.h"

#include "TarvelPluginBridge/PluginBridgeAudio.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

// Sample bytes are memcpy'd straight between float buffers and the wire payload with no
// conversion, so the build stops on any target where float is not a 4-byte little-endian IEEE
// value.
static_assert(std::endian::native == std::endian::little && sizeof(float) == 4 &&
                  std::numeric_limits<float>::is_iec559,
              "blocks are copied as the little-endian binary32 samples they travel as");

namespace {

using Op = PluginBridgeMessage::Op;
using Error = PluginBridgeSessionError;
using Kind = PluginBridgeSessionError::Kind;

// Builds the invalidArgument errors for caller mistakes; these never pass through lost(), so they
// do not end the session.
Error invalid(std::string message) { return Error::make(Kind::invalidArgument, std::move(message)); }

// Lengths must match first, then the strings are compared byte by byte through std::tolower. Each
// byte is cast to unsigned char because passing a negative char to tolower is undefined.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace

// ---- PluginBridgeBlockReply ----

void PluginBridgeBlockReply::copyChannel(std::int64_t c, float* to, std::size_t stride) const {
    // The payload is channel-major, so channel c starts c * frames floats in: with 256 frames,
    // channel 2 begins at byte 2 * 256 * 4 = 2048.
    const auto n = static_cast<std::size_t>(frames_);
    const std::uint8_t* from = bytes_.data() + static_cast<std::size_t>(c) * n * sizeof(float);
    // A contiguous destination takes one memcpy; with zero frames nothing is copied.
    if (stride == 1) {
        if (n > 0) std::memcpy(to, from, n * sizeof(float));
        return;
    }
    // Sample i goes to to[i * stride], so a stride of 2 with to pointing one float into a buffer
    // fills the odd slots of interleaved stereo.
    for (std::size_t i = 0; i < n; ++i) std::memcpy(to + i * stride, from + i * sizeof(float), sizeof(float));
}

// ---- the session ----

PluginBridgeSession::PluginBridgeSession(std::unique_ptr<PluginBridgeClient> client) : client_(std::move(client)) {
    // There is one owed slot for each block the client allows in flight; the ring's head and tail
    // wrap modulo this size.
    owedFrames_.assign(client_->maxInFlight(), 0);
    // The event list is created once, so later blocks with notes only reassign its contents.
    notesBlock_.events.emplace();
}

PluginBridgeSession::PluginBridgeSession(PluginBridgeSession&&) noexcept = default;

// Any helper this session still runs is quit first, as the destructor does, before the other
// session's client and buffers are taken over.
PluginBridgeSession& PluginBridgeSession::operator=(PluginBridgeSession&& other) noexcept {
    if (this != &other) {
        if (running()) quit();
        client_ = std::move(other.client_);
        open_ = other.open_;
        facts_ = other.facts_;
        channels_ = other.channels_;
        maxBlock_ = other.maxBlock_;
        sampleRate_ = other.sampleRate_;
        plainBlock_ = std::move(other.plainBlock_);
        notesBlock_ = std::move(other.notesBlock_);
        inputs_ = std::move(other.inputs_);
        statePayload_ = std::move(other.statePayload_);
        reply_ = std::move(other.reply_);
        owedFrames_ = std::move(other.owedFrames_);
        owedFirst_ = other.owedFirst_;
        owedCount_ = other.owedCount_;
        // lostBy_ moves along with the client, so a lost session stays lost under its new owner.
        lostBy_ = std::move(other.lostBy_);
    }
    return *this;
}

// A helper that is still running is asked to quit when the session ends.
PluginBridgeSession::~PluginBridgeSession() {
    if (running()) quit();
}

// Only starts the helper: no plug-in is open yet, and a client start failure is reported as
// notStarted.
PluginBridgeSession::Result<PluginBridgeSession> PluginBridgeSession::start(const std::string& helperPath,
                                                                            const PluginBridgeClient::Options& options) {
    auto started = PluginBridgeClient::start(helperPath, options);
    if (!started) return pluginBridgeUnexpected(Error::make(Kind::notStarted, started.error()));
    return PluginBridgeSession(std::move(*started));
}

// Starts and then opens. If the open fails, the fresh helper is quit so the failed result leaves
// nothing running, and the caller receives the open error.
PluginBridgeSession::Result<PluginBridgeSession> PluginBridgeSession::open(const std::string& helperPath,
                                                                           const PluginBridgeOpenOptions& open,
                                                                           const PluginBridgeClient::Options& options) {
    auto session = start(helperPath, options);
    if (!session) return session;
    if (auto opened = session->open(open); !opened) {
        // The open error is taken aside before quit(), which changes the session's state.
        Error error = opened.error();
        session->quit();
        return pluginBridgeUnexpected(std::move(error));
    }
    return session;
}

PluginBridgeSession::Result<PluginBridgeOpenFacts> PluginBridgeSession::open(const PluginBridgeOpenOptions& open,
                                                                             double timeoutSeconds) {
    // A session holds at most one plug-in, and a second open is refused without contacting the
    // helper.
    if (open_) return pluginBridgeUnexpected(invalid("a plug-in is already open in this session"));
    // The helper would take other values for these (its defaults); the
    // session sizes its buffers by them, so they are asked for plainly.
    if (open.maxBlock < 1 || open.channels < 1) {
        return pluginBridgeUnexpected(invalid("an open needs a block size and a channel count of at least 1"));
    }
    PluginBridgeMessage message = PluginBridgeMessage::init(Op::open);
    message.path = open.path;
    message.cid = open.cid;
    message.sampleRate = open.sampleRate;
    message.maxBlock = open.maxBlock;
    message.channels = open.channels;
    message.instrument = open.instrument;
    message.wantsEditor = open.wantsEditor;
    message.tempo = open.tempo;
    message.timeSigNumerator = open.timeSigNumerator;
    message.timeSigDenominator = open.timeSigDenominator;
    // Goes through request(), so a dead session or owed blocks stop the open before anything is
    // sent.
    auto reply = request(message, {}, timeoutSeconds);
    if (!reply) return pluginBridgeUnexpected(reply.error());
    const PluginBridgeMessage& m = reply->message;
    // Each fact has a fallback when the reply leaves it out: latency 0, an audio input unless the
    // plug-in is an instrument, output channels equal to the requested count, and no editor.
    facts_.latency = m.latency.value_or(0);
    facts_.hasAudioInput = m.hasAudioInput.value_or(!open.instrument);
    facts_.outputChannels = m.outputChannels.value_or(open.channels);
    facts_.hasEditor = m.hasEditor.value_or(false);
    // Sizes are stored only after a successful reply, and the block checks and inputs_ sizing
    // below depend on them.
    channels_ = open.channels;
    maxBlock_ = open.maxBlock;
    sampleRate_ = open.sampleRate;
    // The request buffer of the largest block, once: blocks then allocate
    // nothing. The helper refused an open whose blocks could not travel.
    inputs_.assign(static_cast<std::size_t>(std::max<std::int64_t>(channels_, 0) *
                                            std::max<std::int64_t>(maxBlock_, 0)),
                   0.0f);
    // Set last, so block calls never see an open session whose buffers are not yet sized.
    open_ = true;
    return facts_;
}

// Gives the smaller of the two pipe sizes, or -1 when there is no client or either size is
// unknown.
int PluginBridgeSession::pipeBytes() const {
    if (!client_) return -1;
    const int request = client_->requestPipeBytes(), reply = client_->replyPipeBytes();
    if (request < 0 || reply < 0) return -1;
    return std::min(request, reply);
}

Error PluginBridgeSession::lost(const PluginBridgeChannel::Failure& failure) {
    // Once the helper is lost, every later call tells what lost it.
    if (lostBy_) return *lostBy_;
    // Only errors that report sessionLost are remembered; any other failure is returned once and
    // later calls try again.
    Error error = Error::fromFailure(failure, *client_);
    if (error.sessionLost()) lostBy_ = error;
    return error;
}

// Any reply that carries a latency, a block reply included, updates facts_.latency, so the stored
// latency follows what the helper last reported.
void PluginBridgeSession::noteLatency(const PluginBridgeMessage& reply) {
    if (reply.latency) facts_.latency = *reply.latency;
}

// While pipelined blocks are owed, every other request waits; the caller must drain them with
// receiveBlock until owedCount_ reaches 0.
std::optional<Error> PluginBridgeSession::refuseWhileBlocksOwed(Op op) const {
    if (owedCount_ == 0) return std::nullopt;
    return invalid("\"" + std::string(pluginBridgeOpName(op)) + "\" waits until the blocks in flight are received");
}

// A stored loss is reported before anything else; a moved-from or stopped client reads as closed.
std::optional<Error> PluginBridgeSession::gone() const {
    if (lostBy_) return lostBy_;
    if (!client_ || !client_->running()) return Error::make(Kind::closed, "the session has ended");
    return std::nullopt;
}

// The steps run in order: liveness check, owed-block check, send and wait, note the latency, then
// check for a helper error. An error reply can therefore still update the latency.
PluginBridgeSession::Result<PluginBridgeClient::Reply> PluginBridgeSession::request(
    const PluginBridgeMessage& message, std::span<const std::uint8_t> payload, double timeoutSeconds) {
    if (auto error = gone()) return pluginBridgeUnexpected(*error);
    if (auto error = refuseWhileBlocksOwed(message.op)) return pluginBridgeUnexpected(*error);
    auto reply = client_->request(message, payload, timeoutSeconds);
    if (!reply) return pluginBridgeUnexpected(lost(reply.error()));
    noteLatency(reply->message);
    if (reply->message.error) return pluginBridgeUnexpected(Error::make(Kind::helperError, *reply->message.error));
    return std::move(*reply);
}

// ---- blocks ----

std::optional<Error> PluginBridgeSession::prepareBlock(std::int64_t frames, Notes notes,
                                                       PluginBridgeMessage*& message) {
    // Frames must lie between 1 and maxBlock_: with a maximum of 512, both 0 and 513 are refused.
    if (auto error = gone()) return error;
    if (!open_) return invalid("no plug-in is open in this session");
    if (frames < 1 || frames > maxBlock_) {
        return invalid("a block holds 1 to " + std::to_string(maxBlock_) + " frames, not " + std::to_string(frames));
    }
    // Blocks with notes use notesBlock_; blocks without notes use plainBlock_, whose event list
    // stays unset.
    if (notes) {
        // Keeps the list's memory from block to block.
        notesBlock_.events->assign(notes->begin(), notes->end());
        message = &notesBlock_;
    } else {
        message = &plainBlock_;
    }
    // Only the frame count changes from block to block; the other fields of the reused message
    // stay as they were.
    message->frames = frames;
    return std::nullopt;
}

std::optional<Error> PluginBridgeSession::packInputs(Inputs inputs, std::int64_t frames,
                                                     std::span<const std::uint8_t>& payload) {
    // An empty payload sends the block with no audio input, which is what an empty inputs list
    // asks for.
    payload = {};
    if (inputs.empty()) return std::nullopt;
    // A non-empty input list must have exactly the channel count given at open.
    if (static_cast<std::int64_t>(inputs.size()) != channels_) {
        return invalid("the block has " + std::to_string(inputs.size()) + " input channels, the plug-in was opened with " +
                       std::to_string(channels_));
    }
    // Channels are packed one after another into inputs_: with 2 channels and 128 frames, channel
    // 1 starts at float 128.
    const std::span<float> block = inputBlock(frames);
    const auto n = static_cast<std::size_t>(frames);
    for (std::size_t c = 0; c < inputs.size(); ++c) {
        // A null channel is refused before anything is sent, though earlier channels may already
        // have been copied into inputs_.
        if (!inputs[c]) return invalid("input channel " + std::to_string(c) + " has no buffer");
        std::memcpy(block.data() + c * n, inputs[c], n * sizeof(float));
    }
    // The payload views inputs_ and stays valid only until the next block is packed into it.
    payload = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(block.data()), block.size_bytes());
    return std::nullopt;
}

// Returns the first channels * frames floats of inputs_ so a caller can fill them in place for
// sendInputBlock. The span is empty when no plug-in is open or frames is out of range.
std::span<float> PluginBridgeSession::inputBlock(std::int64_t frames) {
    if (!open_ || frames < 1 || frames > maxBlock_) return {};
    return std::span<float>(inputs_.data(), static_cast<std::size_t>(channels_ * frames));
}

// The channel count comes from the payload size: 1024 bytes over 128 frames gives 1024 / 4 / 128 =
// 2 channels. blockBytes(2, 128) must then give back 1024, which rejects sizes with a remainder
// such as 1030. frames is at least 1 here, because it was checked by prepareBlock or recorded at
// send.
PluginBridgeSession::Result<PluginBridgeBlockReply> PluginBridgeSession::blockReply(std::int64_t frames) {
    // A helper error is reported before the payload is examined.
    if (reply_.message.error) return pluginBridgeUnexpected(Error::make(Kind::helperError, *reply_.message.error));
    const std::size_t bytes = reply_.payload.size();
    const auto n = static_cast<std::size_t>(frames);
    const std::int64_t channels = static_cast<std::int64_t>(bytes / sizeof(float) / n);
    // The count may not exceed the larger of the reported output channels and the opened channel
    // count.
    if (channels < 1 || channels > std::max<std::int64_t>(facts_.outputChannels, channels_) ||
        PluginBridgeAudio::blockBytes(channels, frames) != bytes) {
        return pluginBridgeUnexpected(Error::make(Kind::malformed, "the plug-in host sent a block of the wrong size"));
    }
    return PluginBridgeBlockReply(reply_.payload, channels, frames);
}

// Null outputs are skipped, outputs beyond the reply's channels are filled with silence, and reply
// channels beyond the outputs are dropped. A mono reply into stereo outputs fills the left channel
// and silences the right.
void PluginBridgeSession::writeOutputs(const PluginBridgeBlockReply& reply, Outputs outputs) {
    for (std::size_t c = 0; c < outputs.size(); ++c) {
        if (!outputs[c]) continue;
        if (static_cast<std::int64_t>(c) < reply.channels()) {
            reply.copyChannel(static_cast<std::int64_t>(c), outputs[c]);
        } else {
            std::fill(outputs[c], outputs[c] + reply.frames(), 0.0f);
        }
    }
}

// Sends one block and waits for its answer. Argument errors are found first, then owed pipelined
// blocks refuse the call, and the reply is read into reply_ and written out.
std::optional<Error> PluginBridgeSession::process(Inputs inputs, Outputs outputs, std::int64_t frames, Notes notes,
                                                  double timeoutSeconds) {
    PluginBridgeMessage* message = nullptr;
    if (auto error = prepareBlock(frames, notes, message)) return error;
    if (auto error = refuseWhileBlocksOwed(Op::process)) return error;
    std::span<const std::uint8_t> payload;
    if (auto error = packInputs(inputs, frames, payload)) return error;
    if (auto failure = client_->requestInto(*message, payload, reply_, timeoutSeconds)) return lost(*failure);
    // The latency is noted before the reply is checked, so an error reply still updates it.
    noteLatency(reply_.message);
    auto reply = blockReply(frames);
    if (!reply) return reply.error();
    writeOutputs(*reply, outputs);
    return std::nullopt;
}

// When the session owes no blocks but the client still counts replies as owed, those replies are
// read into reply_ and discarded. This way the next receiveBlock gets the answer to its own block.
// While blocks are owed, the loop does nothing.
std::optional<Error> PluginBridgeSession::passOverStaleReplies() {
    while (owedCount_ == 0 && client_->repliesOwed() > 0) {
        if (auto failure = client_->receiveInto(reply_)) return lost(*failure);
    }
    return std::nullopt;
}

std::optional<Error> PluginBridgeSession::sendPrepared(const PluginBridgeMessage& message,
                                                       std::span<const std::uint8_t> payload, std::int64_t frames,
                                                       double timeoutSeconds) {
    if (auto error = passOverStaleReplies()) return error;
    // When the client's in-flight limit is reached, the send is refused with an error that is not
    // kept as a loss.
    if (!client_->canSend()) return Error::fromFailure(PluginBridgeChannel::Failure::tooManyInFlight(), *client_);
    if (auto failure = client_->send(message, payload, timeoutSeconds)) return lost(*failure);
    // The frame count goes in at the ring's tail: with 4 slots, owedFirst_ 3 and owedCount_ 2, it
    // lands in slot 1.
    owedFrames_[(owedFirst_ + owedCount_) % owedFrames_.size()] = frames;
    // A block is counted as owed only after its send succeeds.
    ++owedCount_;
    return std::nullopt;
}

// Blocks may pile up to the in-flight limit, so there is no owed-block check here, unlike process.
std::optional<Error> PluginBridgeSession::sendBlock(Inputs inputs, std::int64_t frames, Notes notes,
                                                    double timeoutSeconds) {
    PluginBridgeMessage* message = nullptr;
    if (auto error = prepareBlock(frames, notes, message)) return error;
    std::span<const std::uint8_t> payload;
    if (auto error = packInputs(inputs, frames, payload)) return error;
    return sendPrepared(*message, payload, frames, timeoutSeconds);
}

// Sends whatever the caller wrote into inputBlock(frames); the payload always holds channels *
// frames floats.
std::optional<Error> PluginBridgeSession::sendInputBlock(std::int64_t frames, Notes notes, double timeoutSeconds) {
    PluginBridgeMessage* message = nullptr;
    if (auto error = prepareBlock(frames, notes, message)) return error;
    const std::span<float> block = inputBlock(frames);
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(block.data()),
                                                block.size_bytes());
    return sendPrepared(*message, payload, frames, timeoutSeconds);
}

// Replies are taken oldest first, and each is checked against the frame count recorded when its
// block was sent.
PluginBridgeSession::Result<PluginBridgeBlockReply> PluginBridgeSession::receiveBlock() {
    if (owedCount_ == 0) return pluginBridgeUnexpected(invalid("no block is in flight"));
    const std::int64_t frames = owedFrames_[owedFirst_];
    // The client's owed count before and after the receive shows whether a failed receive used up
    // the block's reply.
    const std::size_t owedBefore = client_->repliesOwed();
    if (auto failure = client_->receiveInto(reply_)) {
        // A stopped wait keeps the block owed; any other failure answers it.
        if (client_->repliesOwed() < owedBefore) {
            owedFirst_ = (owedFirst_ + 1) % owedFrames_.size();
            --owedCount_;
        }
        return pluginBridgeUnexpected(lost(*failure));
    }
    // On success the head advances and the block is no longer owed.
    owedFirst_ = (owedFirst_ + 1) % owedFrames_.size();
    --owedCount_;
    noteLatency(reply_.message);
    return blockReply(frames);
}

// Same as receiveBlock, but writes the answer through writeOutputs.
std::optional<Error> PluginBridgeSession::receiveBlock(Outputs outputs) {
    auto reply = receiveBlock();
    if (!reply) return reply.error();
    writeOutputs(*reply, outputs);
    return std::nullopt;
}

// ---- parameters ----

PluginBridgeSession::Result<std::vector<PluginBridgeParameter>> PluginBridgeSession::parameters(double timeoutSeconds) {
    // A reply with no parameter list gives an empty vector.
    auto reply = request(PluginBridgeMessage::init(Op::parameters), {}, timeoutSeconds);
    if (!reply) return pluginBridgeUnexpected(reply.error());
    return std::move(reply->message.parameters).value_or(std::vector<PluginBridgeParameter>{});
}

// Shared by value setters: the reply's value wins, and fallbackValue stands in when the reply
// leaves it out.
PluginBridgeSession::Result<PluginBridgeParameterSet> PluginBridgeSession::set(const PluginBridgeMessage& message,
                                                                                double fallbackValue,
                                                                                double timeoutSeconds) {
    auto reply = request(message, {}, timeoutSeconds);
    if (!reply) return pluginBridgeUnexpected(reply.error());
    PluginBridgeParameterSet result;
    result.value = reply->message.value.value_or(fallbackValue);
    result.display = std::move(reply->message.display);
    return result;
}

PluginBridgeSession::Result<PluginBridgeParameterSet> PluginBridgeSession::setParameter(std::uint32_t id,
                                                                                         double normalized,
                                                                                         double timeoutSeconds) {
    PluginBridgeMessage message = PluginBridgeMessage::init(Op::setParameter);
    message.paramID = id;
    message.value = normalized;
    // What the helper sets when its reply does not say: the value within 0 to 1.
    const double taken = std::isnan(normalized) ? 0.0 : std::clamp(normalized, 0.0, 1.0);
    return set(message, taken, timeoutSeconds);
}

PluginBridgeSession::Result<PluginBridgeParameterSet> PluginBridgeSession::setParameterText(std::uint32_t id,
                                                                                             std::string_view text,
                                                                                             double timeoutSeconds) {
    // Uses the same op as setParameter, but carries text in place of a value.
    PluginBridgeMessage message = PluginBridgeMessage::init(Op::setParameter);
    message.paramID = id;
    message.text = std::string(text);
    auto reply = request(message, {}, timeoutSeconds);
    if (!reply) return pluginBridgeUnexpected(reply.error());
    // Only the plug-in knows what the text comes to: a reply that does not
    // say leaves the caller with nothing to show.
    if (!reply->message.value) {
        return pluginBridgeUnexpected(
            Error::make(Kind::malformed, "the plug-in host did not say which value the text set"));
    }
    PluginBridgeParameterSet result;
    result.value = *reply->message.value;
    result.display = std::move(reply->message.display);
    return result;
}

PluginBridgeSession::Result<PluginBridgeParameter> PluginBridgeSession::findParameter(
    const std::vector<PluginBridgeParameter>& list, std::string_view title) {
    // Exact title matches come first; case-insensitive matches are tried only when no title
    // matches exactly, so "Gain" never clashes with "gain" when the exact title exists.
    std::vector<PluginBridgeParameter> matches;
    for (const PluginBridgeParameter& p : list)
        if (p.title == title) matches.push_back(p);
    if (matches.empty()) {
        for (const PluginBridgeParameter& p : list)
            if (sameIgnoringCase(p.title, title)) matches.push_back(p);
    }
    // One match is returned, none gives parameterNotFound, and several give parameterAmbiguous.
    if (matches.size() == 1) return matches.front();
    if (matches.empty()) {
        return pluginBridgeUnexpected(
            Error::make(Kind::parameterNotFound, "no parameter is titled \"" + std::string(title) + "\""));
    }
    // The message lists each match by id, for example: 2 parameters are titled "Mix": 3 "Mix", 7
    // "mix"; name one by its id.
    std::string text = std::to_string(matches.size()) + " parameters are titled \"" + std::string(title) + "\":";
    for (std::size_t i = 0; i < matches.size(); ++i) {
        text += (i == 0 ? " " : ", ") + std::to_string(matches[i].id) + " \"" + matches[i].title + "\"";
    }
    text += "; name one by its id";
    Error error = Error::make(Kind::parameterAmbiguous, std::move(text));
    // The matches also travel in the error, so a caller can choose among them without parsing the
    // text.
    error.parameters = std::move(matches);
    return pluginBridgeUnexpected(std::move(error));
}

// Fetches the full parameter list from the helper on every call.
PluginBridgeSession::Result<PluginBridgeParameter> PluginBridgeSession::parameterTitled(std::string_view title,
                                                                                         double timeoutSeconds) {
    auto list = parameters(timeoutSeconds);
    if (!list) return pluginBridgeUnexpected(list.error());
    return findParameter(*list, title);
}

// ---- settings ----

PluginBridgeSession::Result<PluginBridgeState> PluginBridgeSession::saveState(double timeoutSeconds) {
    auto reply = request(PluginBridgeMessage::init(Op::saveState), {}, timeoutSeconds);
    if (!reply) return pluginBridgeUnexpected(reply.error());
    // The payload is split at componentBytes. A missing count means 0, so every byte goes to the
    // controller. A controller count, when present, must equal the rest: 100 bytes with a
    // component of 60 needs 40.
    const std::int64_t component = reply->message.componentBytes.value_or(0);
    const std::size_t size = reply->payload.size();
    if (component < 0 || static_cast<std::uint64_t>(component) > size ||
        (reply->message.controllerBytes &&
         (*reply->message.controllerBytes < 0 ||
          static_cast<std::uint64_t>(*reply->message.controllerBytes) != size - static_cast<std::size_t>(component)))) {
        return pluginBridgeUnexpected(Error::make(Kind::malformed, "the plug-in host sent settings of the wrong size"));
    }
    // The first component bytes become the component state and the remainder the controller state.
    const auto split = reply->payload.begin() + static_cast<std::ptrdiff_t>(component);
    PluginBridgeState state;
    state.component.assign(reply->payload.begin(), split);
    state.controller.assign(split, reply->payload.end());
    return state;
}

std::optional<Error> PluginBridgeSession::loadState(const PluginBridgeState& state, double timeoutSeconds) {
    // Packs the two parts in the same component-then-controller order, with both sizes, that
    // saveState splits.
    PluginBridgeMessage message = PluginBridgeMessage::init(Op::loadState);
    message.componentBytes = static_cast<std::int64_t>(state.component.size());
    message.controllerBytes = static_cast<std::int64_t>(state.controller.size());
    statePayload_.assign(state.component.begin(), state.component.end());
    statePayload_.insert(statePayload_.end(), state.controller.begin(), state.controller.end());
    auto reply = request(message, statePayload_, timeoutSeconds);
    // Settings can be large; they are not kept beyond the request.
    statePayload_.clear();
    statePayload_.shrink_to_fit();
    if (!reply) return reply.error();
    return std::nullopt;
}

// ---- editor ----

std::optional<Error> PluginBridgeSession::openEditor(const std::string& title,
                                                     std::optional<std::array<double, 4>> anchor,
                                                     double timeoutSeconds) {
    PluginBridgeMessage message = PluginBridgeMessage::init(Op::openEditor);
    message.title = title;
    // The four anchor numbers travel as a list; without an anchor the field stays unset.
    if (anchor) message.anchor = std::vector<double>(anchor->begin(), anchor->end());
    auto reply = request(message, {}, timeoutSeconds);
    if (!reply) return reply.error();
    return std::nullopt;
}

// Succeeds on any reply without an error; the reply's contents are not used.
std::optional<Error> PluginBridgeSession::raiseEditor(double timeoutSeconds) {
    auto reply = request(PluginBridgeMessage::init(Op::raiseEditor), {}, timeoutSeconds);
    if (!reply) return reply.error();
    return std::nullopt;
}

// As with raiseEditor, only the helper's error, if any, matters.
std::optional<Error> PluginBridgeSession::closeEditor(double timeoutSeconds) {
    auto reply = request(PluginBridgeMessage::init(Op::closeEditor), {}, timeoutSeconds);
    if (!reply) return reply.error();
    return std::nullopt;
}

PluginBridgeSession::Result<PluginBridgeSessionStatus> PluginBridgeSession::status(double timeoutSeconds) {
    auto reply = request(PluginBridgeMessage::init(Op::status), {}, timeoutSeconds);
    if (!reply) return pluginBridgeUnexpected(reply.error());
    PluginBridgeSessionStatus status;
    // Missing fields read as 0 edits and a closed editor, and a negative edit count is raised to
    // 0.
    status.editCount = std::max<std::int64_t>(reply->message.editCount.value_or(0), 0);
    status.editorOpen = reply->message.editorOpen.value_or(false);
    return status;
}

// ---- the end ----

PluginBridgeHelperExit PluginBridgeSession::quit(double timeoutSeconds) {
    // A moved-from session has no client and gets a default exit.
    if (!client_) return PluginBridgeHelperExit{};
    // Owed blocks and the open plug-in are forgotten before the client quits, so later block calls
    // are refused and gone() reports the state of the client.
    owedCount_ = 0;
    open_ = false;
    return client_->quit(timeoutSeconds);
}

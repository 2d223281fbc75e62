/*
 * Wraps a PluginBridgeSession for Python. Each method releases the GIL, takes `mutex_`, and
 * reaches the session through `live()`. Any error is kept and raised only after the unlocked scope
 * ends, because building a Python exception or result object needs the GIL. The constructor checks
 * the settings and opens the helper. `close()` and the destructor empty `session_`, and every
 * later call then raises "the plug-in is closed". `process()` streams a (channels, frames) array
 * through the helper block by block, with several blocks in flight.
 */
#include "PythonSession.h"

#include "PythonErrors.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace py = pybind11;

namespace tarvelpy {
namespace {

using Error = PluginBridgeSessionError;

// A frame's JSON text and header, beside its samples.
constexpr std::size_t kFrameOverhead = 4096;

// Keys differ from the C++ field names in places: `defaultValue` becomes "default", `stepCount`
// becomes "steps", and `isReadOnly` and `isBypass` become "read_only" and "bypass".
py::dict parameterDict(const PluginBridgeParameter& p) {
    py::dict d;
    d["id"] = p.id;
    d["title"] = p.title;
    d["units"] = p.units;
    d["value"] = p.value;
    d["default"] = p.defaultValue;
    d["steps"] = p.stepCount;
    d["display"] = p.display;
    d["read_only"] = p.isReadOnly;
    d["bypass"] = p.isBypass;
    return d;
}

// Returns (value, display), with display None when the plug-in gave no text for the new value.
py::tuple setResult(const PluginBridgeParameterSet& set) {
    return py::make_tuple(set.value, set.display ? py::object(py::str(*set.display)) : py::object(py::none()));
}

} // namespace

// Settings are checked before any helper starts. The `!(x > 0)` form also rejects NaN, which would
// pass a plain `x <= 0` test.
PythonSession::PythonSession(const Settings& settings) : settings_(settings) {
    if (settings.channels < 1) throw py::value_error("channels must be at least 1");
    if (settings.maxBlock < 1) throw py::value_error("max_block must be at least 1");
    if (!(settings.sampleRate > 0)) throw py::value_error("sample_rate must be above 0");
    if (!(settings.timeout > 0)) throw py::value_error("timeout must be above 0");
    PluginBridgeOpenOptions open;
    open.path = settings.path;
    open.cid = settings.cid;
    open.instrument = settings.instrument;
    open.sampleRate = settings.sampleRate;
    open.maxBlock = settings.maxBlock;
    open.channels = settings.channels;
    open.wantsEditor = settings.wantsEditor;
    open.tempo = settings.tempo;
    open.timeSigNumerator = settings.timeSigNumerator;
    open.timeSigDenominator = settings.timeSigDenominator;
    PluginBridgeClient::Options options;
    // A `blocksInFlight` of 0 is raised to 1, so at least one block can always be sent.
    options.maxInFlight = std::max<std::size_t>(1, settings.blocksInFlight);
    // Its own process group: a Ctrl-C typed at the terminal reaches Python,
    // which then ends the helper in its own order.
    options.ownProcessGroup = true;
    // The open runs without the GIL so other Python threads keep running while the helper starts.
    // Its error is held here and raised below, once the GIL is back.
    std::optional<Error> failed;
    {
        py::gil_scoped_release unlocked;
        auto opened = PluginBridgeSession::open(settings.helper, open, options);
        if (opened) session_.emplace(std::move(*opened));
        else failed = opened.error();
    }
    if (failed) raise(*failed);
}

// The GIL is released before waiting on `mutex_`, the same order every method uses, so a thread
// holding the mutex is never blocked by this one holding the GIL.
PythonSession::~PythonSession() {
    py::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    session_.reset();
}

// Callers hold `mutex_` with the GIL released. The GIL is taken back only to build the exception;
// the lock is freed as it unwinds.
PluginBridgeSession& PythonSession::live() {
    if (!session_) {
        py::gil_scoped_acquire locked;
        raisePluginError("the plug-in is closed", "closed");
    }
    return *session_;
}

// The array is C-contiguous, so channel c's samples start at `in + c * frames`. The result has
// `max(1, outputChannels)` rows of the same frame count.
py::array_t<float> PythonSession::process(const py::array_t<float, py::array::c_style>& audio) {
    if (audio.ndim() != 2) throw py::value_error("audio must be an array of (channels, frames)");
    const auto inChannels = static_cast<std::int64_t>(audio.shape(0));
    const auto frames = static_cast<std::int64_t>(audio.shape(1));
    std::int64_t outChannels = 0;
    bool takesAudio = true;
    std::int64_t limit = 1;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        // Checked under the lock: a close from another thread may come first.
        if (session_) {
            outChannels = std::max<std::int64_t>(1, session_->facts().outputChannels);
            takesAudio = session_->facts().hasAudioInput;
        }
    }
    // A plug-in without audio input skips this check, and its input samples are never read.
    if (takesAudio && inChannels != settings_.channels) {
        throw py::value_error("the plug-in was opened for " + std::to_string(settings_.channels) +
                              " channel(s); the audio has " + std::to_string(inChannels));
    }
    // Allocated before the second lock, so the loop only writes into memory the array already
    // owns.
    py::array_t<float> out({static_cast<py::ssize_t>(outChannels), static_cast<py::ssize_t>(frames)});
    const float* in = audio.data();
    float* o = out.mutable_data();
    std::optional<Error> failed;
    bool closed = false;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        if (!session_) {
            closed = true;
        } else if (frames > 0) {
            PluginBridgeSession& s = *session_;
            const std::int64_t block = s.maxBlock();
            const std::int64_t wider = std::max(inChannels, outChannels);
            // As many blocks in flight as both pipes hold, so that neither end
            // waits on the other (a helper with a full reply pipe stops reading).
            const int pipe = s.pipeBytes();
            // Worked number: mono in, stereo out, block 512. wider = 2, so frameBytes = 2·512·4 +
            // 4096 = 8192. A 65536-byte pipe then allows 8 blocks, further capped by
            // `maxInFlight`.
            const std::size_t frameBytes = static_cast<std::size_t>(wider * block) * sizeof(float) + kFrameOverhead;
            limit = static_cast<std::int64_t>(s.maxInFlight());
            // A pipe smaller than one frame still gets a limit of 1.
            if (pipe > 0) limit = std::min<std::int64_t>(limit, std::max<std::size_t>(1, pipe / frameBytes));
            std::vector<float*> rows(static_cast<std::size_t>(outChannels));
            std::int64_t sent = 0, received = 0;
            // Each round fills the pipe up to `limit`, then takes one reply. Sending and receiving
            // interleave until every frame has come back.
            while (received < frames && !failed) {
                while (sent < frames && s.canSendBlock() && static_cast<std::int64_t>(s.blocksOwed()) < limit) {
                    const std::int64_t n = std::min(block, frames - sent);
                    std::optional<Error> error;
                    if (takesAudio) {
                        // Straight from the array into the request: the one copy on the way in.
                        std::span<float> request = s.inputBlock(n);
                        for (std::int64_t c = 0; c < inChannels; ++c)
                            std::memcpy(request.data() + c * n, in + c * frames + sent, n * sizeof(float));
                        error = s.sendInputBlock(n, std::nullopt, settings_.timeout);
                    } else {
                        error = s.sendBlock({}, n, std::nullopt, settings_.timeout);
                    }
                    if (error) {
                        failed = error;
                        break;
                    }
                    sent += n;
                }
                // If nothing is owed although frames remain, no block could be sent; breaking here
                // keeps the loop from spinning.
                if (failed || s.blocksOwed() == 0) break;
                // Replies come back in send order, so this reply covers the frames starting at
                // `received`, with the same length the matching send used.
                const std::int64_t n = std::min(block, frames - received);
                // Straight from the reply into the output's rows: the one copy on the way out.
                for (std::int64_t c = 0; c < outChannels; ++c) rows[c] = o + c * frames + received;
                // `received` advances even when this fails; the outer loop then stops on `failed`.
                if (auto error = s.receiveBlock(std::span<float* const>(rows))) failed = error;
                received += n;
            }
            // Replies still owed after a failure are collected (or fail at
            // once, for a lost helper), so that the session stays usable
            // after an error the helper survived.
            for (std::size_t left = s.blocksOwed(); left > 0 && s.blocksOwed() > 0; --left) (void)s.receiveBlock();
        }
    }
    // Both raises run after the unlocked scope has ended, so the GIL is held again.
    if (closed) raisePluginError("the plug-in is closed", "closed");
    if (failed) raise(*failed);
    return out;
}

// The result sits in an optional so it can be filled inside the unlocked scope and read after it.
// The methods below follow the same pattern.
py::list PythonSession::parameters() {
    std::optional<PluginBridgeSession::Result<std::vector<PluginBridgeParameter>>> result;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        result.emplace(live().parameters(settings_.timeout));
    }
    if (!*result) raise(result->error());
    py::list list;
    for (const PluginBridgeParameter& p : **result) list.append(parameterDict(p));
    return list;
}

py::dict PythonSession::parameterTitled(const std::string& title) {
    std::optional<PluginBridgeSession::Result<PluginBridgeParameter>> result;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        result.emplace(live().parameterTitled(title, settings_.timeout));
    }
    if (!*result) raise(result->error());
    return parameterDict(**result);
}

// The negated range test rejects NaN as well as values like 1.5, with ValueError and before the
// helper is asked anything.
py::tuple PythonSession::setNormalized(std::uint32_t id, double value) {
    if (!(value >= 0 && value <= 1)) throw py::value_error("a normalized value lies between 0 and 1");
    std::optional<PluginBridgeSession::Result<PluginBridgeParameterSet>> result;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        result.emplace(live().setParameter(id, value, settings_.timeout));
    }
    if (!*result) raise(result->error());
    return setResult(**result);
}

py::tuple PythonSession::setText(std::uint32_t id, const std::string& text) {
    std::optional<PluginBridgeSession::Result<PluginBridgeParameterSet>> result;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        result.emplace(live().setParameterText(id, text, settings_.timeout));
    }
    if (!*result) raise(result->error());
    return setResult(**result);
}

// The state is turned into bytes while still under the lock. Only the plain byte vector crosses to
// the GIL-held side, where the Python bytes object is built.
py::bytes PythonSession::saveState() {
    std::optional<PluginBridgeSession::Result<PluginBridgeState>> result;
    std::vector<std::uint8_t> bytes;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        result.emplace(live().saveState(settings_.timeout));
        if (*result) bytes = (*result)->toBytes();
    }
    if (!*result) raise(result->error());
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The bytes are parsed with the GIL held and before the lock is taken. A parse error is raised
// without touching the helper.
void PythonSession::loadState(const py::bytes& bytes) {
    const std::string_view view = bytes;
    auto state = PluginBridgeState::fromBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(view.data()), view.size()));
    if (!state) raise(state.error());
    std::optional<Error> failed;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        failed = live().loadState(*state, settings_.timeout);
    }
    if (failed) raise(*failed);
}

void PythonSession::openEditor(const std::string& title) {
    std::optional<Error> failed;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        failed = live().openEditor(title, std::nullopt, settings_.timeout);
    }
    if (failed) raise(*failed);
}

void PythonSession::closeEditor() {
    std::optional<Error> failed;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        failed = live().closeEditor(settings_.timeout);
    }
    if (failed) raise(*failed);
}

py::tuple PythonSession::status() {
    std::optional<PluginBridgeSession::Result<PluginBridgeSessionStatus>> result;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        result.emplace(live().status(settings_.timeout));
    }
    if (!*result) raise(result->error());
    return py::make_tuple((*result)->editCount, (*result)->editorOpen);
}

std::int64_t PythonSession::latency() {
    py::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    return live().latency();
}

// Floored at 1, the same as in `process()`, so it matches the row count of the arrays `process()`
// returns.
std::int64_t PythonSession::outputChannels() {
    py::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    return std::max<std::int64_t>(1, live().facts().outputChannels);
}

bool PythonSession::hasEditor() {
    py::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    return live().facts().hasEditor;
}

bool PythonSession::hasAudioInput() {
    py::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    return live().facts().hasAudioInput;
}

bool PythonSession::closed() {
    py::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    return !session_;
}

// Returns None both when the session is closed and when its helper is no longer running.
py::object PythonSession::pid() {
    int pid = -1;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard lock(mutex_);
        if (session_ && session_->running()) pid = session_->client().pid();
    }
    if (pid < 0) return py::none();
    return py::int_(pid);
}

// Quits the helper, then empties `session_`. A second call does nothing. A `process()` on another
// thread either finishes first or finds the session empty and raises "closed".
void PythonSession::close() {
    py::gil_scoped_release unlocked;
    std::lock_guard lock(mutex_);
    if (session_) {
        session_->quit();
        session_.reset();
    }
}

} // namespace tarvelpy

// tarvel check: every class of every bundle through the steps a host puts a
// plug-in through, each class in helpers of its own and each step under a
// deadline. A helper that crashes or hangs is that step's result; the check
// goes on with the next step in a fresh helper, or with the next class.
#include "Tarvel.h"
#include "TarvelCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <span>

namespace tarvel {

namespace checking {

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::warn: return "warn";
    case Outcome::fail: return "fail";
    case Outcome::crash: return "crash";
    case Outcome::hang: return "hang";
    case Outcome::skipped: return "skipped";
    }
    return "?";
}

bool passes(Outcome outcome) {
    return outcome == Outcome::ok || outcome == Outcome::warn || outcome == Outcome::skipped;
}

const char* stepName(Step step) {
    switch (step) {
    case Step::scan: return "scan";
    case Step::open: return "open";
    case Step::latency: return "latency";
    case Step::audio: return "audio";
    case Step::params: return "params";
    case Step::state: return "state";
    case Step::editor: return "editor";
    case Step::quit: return "quit";
    }
    return "?";
}

bool ClassCheck::passed() const {
    return std::all_of(steps.begin(), steps.end(), [](const StepResult& s) { return passes(s.outcome); });
}

double ClassCheck::seconds() const {
    double total = 0;
    for (const StepResult& s : steps) total += s.seconds;
    return total;
}

} // namespace checking

namespace {

using namespace checking;
using Clock = std::chrono::steady_clock;
using Error = PluginBridgeSessionError;

constexpr double kSampleRate = 48000;
constexpr double kAudioSeconds = 2;
// Large blocks, several in flight: the two seconds of audio cost a few
// round trips to the helper rather than hundreds.
constexpr std::int64_t kBlock = 4096;
constexpr std::size_t kBlocksInFlight = 8;
constexpr std::int64_t kFrameTextBytes = 1024;
constexpr std::int64_t kDefaultPipeBytes = 65536;
// A delay longer than this is no latency a host can make up for.
constexpr double kMaxLatencySeconds = 60;
// What a plug-in gets to draw its editor before the screenshot is taken
// anyway (a blank editor is what the user would see too).
constexpr double kDrawSeconds = 2;
// Parameters tried for the set and read back before the step fails.
constexpr std::size_t kParametersTried = 4;

class Deadline {
public:
    explicit Deadline(double seconds)
        : end_(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}
    // Never quite 0: a call given no time at all would not even look.
    double left() const {
        return std::max(0.001, std::chrono::duration<double>(end_ - Clock::now()).count());
    }

private:
    Clock::time_point end_;
};

std::string number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string decibels(double level) { return level > 0 ? number("%.1f", 20 * std::log10(level)) : "-inf"; }

nlohmann::ordered_json decibelFigure(double level) {
    if (!(level > 0)) return nullptr; // JSON has no -inf
    return std::round(200 * std::log10(level)) / 10;
}

// A step's result for a call that failed: the helper died or closed the
// connection (crash), missed its deadline (hang), or refused (fail).
StepResult fromError(const Error& error, const std::string& before, double timeoutSeconds) {
    if (error.kind == Error::Kind::cancelled) throw Interrupted{};
    StepResult r;
    switch (error.kind) {
    case Error::Kind::crashed:
    case Error::Kind::closed:
        r.outcome = Outcome::crash;
        break;
    case Error::Kind::io:
        r.outcome = error.helperExit ? Outcome::crash : Outcome::fail;
        break;
    case Error::Kind::hung:
        r.outcome = Outcome::hang;
        break;
    default:
        r.outcome = Outcome::fail;
        break;
    }
    // The error's own text says how the helper ended, by a signal or with a
    // status of its own.
    r.text = before + error.message;
    if (r.outcome == Outcome::hang) r.text += " (the step's deadline: " + number("%g", timeoutSeconds) + " s)";
    return r;
}

StepResult skipped(const std::string& why) {
    StepResult r;
    r.outcome = Outcome::skipped;
    r.text = why;
    return r;
}

// Where editors are shown, and whether their screenshots are kept.
struct EditorPlan {
    bool display = false;
    std::string skipReason; // without a display
    std::optional<std::string> folder;
};

struct Settings {
    const Options& options;
    double timeoutSeconds;
    EditorPlan editor;
    const InterruptWatch& interrupts;
    int quietFD; // the helpers' standard error
};

// One class through every step after the scan.
class ClassChecker {
public:
    ClassChecker(const Settings& settings, const std::string& bundle, const ChosenClass& chosen, ClassCheck& row,
                 std::string screenshotName)
        : settings_(settings), bundle_(bundle), chosen_(chosen), row_(row),
          screenshotName_(std::move(screenshotName)) {}

    void run() {
        step(Step::open, [this](StepResult& r, const Deadline& d) { openStep(r, d); });
        if (!opened_) {
            for (Step s : kSteps)
                if (s != Step::scan && s != Step::open) row_[s] = skipped("the class did not open");
            return;
        }
        step(Step::latency, [this](StepResult& r, const Deadline& d) { latencyStep(r, d); });
        step(Step::audio, [this](StepResult& r, const Deadline& d) { audioStep(r, d); });
        step(Step::params, [this](StepResult& r, const Deadline& d) { paramsStep(r, d); });
        step(Step::state, [this](StepResult& r, const Deadline& d) { stateStep(r, d); });
        step(Step::editor, [this](StepResult& r, const Deadline& d) { editorStep(r, d); });
        step(Step::quit, [this](StepResult& r, const Deadline& d) { quitStep(r, d); });
    }

private:
    // Whether the class lists a parameter a user could set; until the
    // parameters were listed, it is taken to.
    bool userSettable_ = true;

    struct Opening {
        std::unique_ptr<PluginBridgeSession> session;
        std::optional<Error> error;
        std::string stereoRefused; // the helper's text, when stereo was refused and mono taken
        std::int64_t channels = 0;
    };

    template <class F>
    void step(Step s, F run) {
        settings_.interrupts.check();
        const auto start = Clock::now();
        const Deadline deadline(settings_.timeoutSeconds);
        StepResult& r = row_[s];
        r = StepResult{};
        r.outcome = Outcome::ok;
        run(r, deadline);
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        settings_.interrupts.check();
    }

    PluginBridgeClient::Options clientOptions() const {
        PluginBridgeClient::Options start;
        start.maxInFlight = kBlocksInFlight;
        start.ownProcessGroup = true;
        // What plug-ins print would break up the table, as in a scan.
        start.standardError = settings_.quietFD;
        const InterruptWatch& interrupts = settings_.interrupts;
        start.shouldStop = [&interrupts] { return interrupts.signal() != 0; };
        return start;
    }

    // A helper with the class open in it: stereo, else mono (the channel
    // count that opened before, once one has), as params does.
    Opening openInstance(const Deadline& deadline) {
        Opening opening = openWith(deadline, channels_ ? std::vector<std::int64_t>{channels_}
                                                       : std::vector<std::int64_t>{2, 1});
        if (opening.session) channels_ = opening.channels;
        return opening;
    }

    // Touches nothing of the checker's but what it reads: the spare
    // instance is opened on a thread of its own.
    Opening openWith(const Deadline& deadline, const std::vector<std::int64_t>& counts) const {
        Opening opening;
        for (const std::int64_t channels : counts) {
            auto started = PluginBridgeSession::start(settings_.options.helper, clientOptions());
            if (!started) {
                opening.error = started.error();
                return opening;
            }
            auto session = std::make_unique<PluginBridgeSession>(std::move(*started));
            PluginBridgeOpenOptions open;
            open.path = bundle_;
            open.cid = chosen_.cid;
            open.instrument = chosen_.instrument;
            open.sampleRate = kSampleRate;
            open.maxBlock = kBlock;
            open.channels = channels;
            open.wantsEditor = settings_.editor.display;
            auto facts = session->open(open, deadline.left());
            if (facts) {
                opening.channels = channels;
                opening.session = std::move(session);
                opening.error.reset();
                return opening;
            }
            opening.error = facts.error();
            if (facts.error().kind != Error::Kind::helperError) return opening;
            if (channels == 2) opening.stereoRefused = facts.error().message;
            session->quit(std::min(deadline.left(), PluginBridgeSession::kQuitSeconds));
        }
        return opening;
    }

    // The session a step works in: the one open, else a fresh helper with
    // the class opened again (the last one crashed or hung).
    bool ensure(StepResult& r, const Deadline& deadline) {
        if (session_ && session_->running()) return true;
        session_.reset();
        Opening opening = openInstance(deadline);
        if (!opening.session) {
            r = fromError(*opening.error, "could not open the class again: ", settings_.timeoutSeconds);
            return false;
        }
        session_ = std::move(opening.session);
        return true;
    }

    // A call of the step's session failed: that is the step's result, and a
    // session that is lost (or may be out of step) is not used again.
    void failed(StepResult& r, const Error& error, const std::string& before, bool dropAnyway = false) {
        r = fromError(error, before, settings_.timeoutSeconds);
        if (dropAnyway || error.sessionLost()) session_.reset();
    }

    void openStep(StepResult& r, const Deadline& deadline) {
        // The state step loads the settings into a fresh instance. It is
        // opened now, beside the first: a plug-in that takes long to
        // instantiate (ZamVerb, 0.7 s) then does so once in the check's
        // time, not twice. Its own troubles are left for the state step,
        // which opens another when this one did not open as the first did.
        spare_ = std::async(std::launch::async, [this, seconds = settings_.timeoutSeconds] {
            return openWith(Deadline(seconds), {2, 1});
        });
        Opening opening = openInstance(deadline);
        if (!opening.session) {
            const bool refused = opening.error->kind == Error::Kind::helperError;
            r = fromError(*opening.error, refused ? "neither stereo nor mono: " : "", settings_.timeoutSeconds);
            return;
        }
        session_ = std::move(opening.session);
        opened_ = true;
        const PluginBridgeOpenFacts& facts = session_->facts();
        r.text = channels_ == 2 ? "stereo" : "mono (stereo refused: " + opening.stereoRefused + ")";
        if (chosen_.instrument) r.text += " instrument";
        r.figures["channels"] = channels_;
        r.figures["outputChannels"] = facts.outputChannels;
        r.figures["hasEditor"] = facts.hasEditor;
    }

    void latencyStep(StepResult& r, const Deadline& deadline) {
        if (!ensure(r, deadline)) return;
        const std::int64_t latency = session_->latency();
        r.figures["frames"] = latency;
        r.text = std::to_string(latency) + " frames (" + number("%.1f", 1000.0 * latency / kSampleRate) + " ms)";
        if (latency < 0 || latency > static_cast<std::int64_t>(kMaxLatencySeconds * kSampleRate)) {
            r.outcome = Outcome::fail;
            r.text = "a latency of " + std::to_string(latency) + " frames, which no host can make up for";
        }
    }

    // As many blocks as the pipes hold, requests and replies alike.
    std::size_t blocksInFlight(const PluginBridgeSession& session) const {
        const std::int64_t channels = std::max<std::int64_t>({session.facts().outputChannels, channels_, 1});
        const std::int64_t frameBytes = channels * kBlock * static_cast<std::int64_t>(sizeof(float)) + kFrameTextBytes;
        const std::int64_t pipe = session.pipeBytes() > 0 ? session.pipeBytes() : kDefaultPipeBytes;
        return static_cast<std::size_t>(
            std::clamp<std::int64_t>(pipe / frameBytes, 1, static_cast<std::int64_t>(session.maxInFlight())));
    }

    void audioStep(StepResult& r, const Deadline& deadline) {
        if (!ensure(r, deadline)) return;
        PluginBridgeSession& session = *session_;
        const auto total = static_cast<std::int64_t>(kAudioSeconds * kSampleRate);
        const std::size_t inFlight = blocksInFlight(session);
        const int rate = static_cast<int>(kSampleRate);
        std::vector<float> channel(static_cast<std::size_t>(kBlock));
        std::deque<std::pair<std::int64_t, std::int64_t>> owed; // (first frame, frames)
        std::int64_t next = 0, nonFinite = 0, firstBadFrame = -1, firstBadChannel = -1, outputChannels = 0;
        double peak = 0, squares = 0, samples = 0;
        auto at = [](std::int64_t frame) { return " (the block at frame " + std::to_string(frame) + ")"; };
        while (next < total || !owed.empty()) {
            while (next < total && owed.size() < inFlight) {
                const std::int64_t frames = std::min(kBlock, total - next);
                std::optional<Error> error;
                if (chosen_.instrument) {
                    const std::vector<PluginBridgeNoteEvent> events = phraseEvents(next, frames, rate);
                    error = session.sendBlock({}, frames, std::span<const PluginBridgeNoteEvent>(events), deadline.left());
                } else {
                    const std::span<float> block = session.inputBlock(frames);
                    for (std::int64_t c = 0; c < channels_; ++c)
                        for (std::int64_t i = 0; i < frames; ++i)
                            block[static_cast<std::size_t>(c * frames + i)] = toneSample(next + i, static_cast<int>(c), rate);
                    error = session.sendInputBlock(frames, std::nullopt, deadline.left());
                }
                if (error) {
                    failed(r, *error, "", true);
                    r.text += at(owed.empty() ? next : owed.front().first);
                    return;
                }
                owed.emplace_back(next, frames);
                next += frames;
            }
            auto reply = session.receiveBlock();
            if (!reply) {
                failed(r, reply.error(), "", true);
                r.text += at(owed.front().first);
                return;
            }
            const auto [from, frames] = owed.front();
            owed.pop_front();
            outputChannels = reply->channels();
            for (std::int64_t c = 0; c < reply->channels(); ++c) {
                reply->copyChannel(c, channel.data());
                for (std::int64_t i = 0; i < frames; ++i) {
                    const float v = channel[static_cast<std::size_t>(i)];
                    if (!std::isfinite(v)) {
                        if (nonFinite++ == 0) {
                            firstBadFrame = from + i;
                            firstBadChannel = c;
                        }
                        continue;
                    }
                    peak = std::max(peak, static_cast<double>(std::fabs(v)));
                    squares += static_cast<double>(v) * v;
                    samples += 1;
                }
            }
        }
        const double rms = samples > 0 ? std::sqrt(squares / samples) : 0;
        r.figures["audioSeconds"] = kAudioSeconds;
        r.figures["blockFrames"] = kBlock;
        r.figures["blocksInFlight"] = inFlight;
        r.figures["outputChannels"] = outputChannels;
        r.figures["peakDbfs"] = decibelFigure(peak);
        r.figures["rmsDbfs"] = decibelFigure(rms);
        r.figures["nonFiniteSamples"] = nonFinite;
        r.text = "peak " + decibels(peak) + " dBFS, RMS " + decibels(rms) + " dBFS";
        if (nonFinite > 0) {
            r.outcome = Outcome::fail;
            r.text = std::to_string(nonFinite) + " samples are not finite numbers (the first in channel " +
                     std::to_string(firstBadChannel) + " at frame " + std::to_string(firstBadFrame) + ")";
        } else if (peak == 0) {
            r.outcome = Outcome::fail;
            r.text = chosen_.instrument ? "the output is silent, although notes were played"
                                        : "the output is silent, although a signal went in";
        }
    }

    void paramsStep(StepResult& r, const Deadline& deadline) {
        if (!ensure(r, deadline)) return;
        PluginBridgeSession& session = *session_;
        auto listed = session.parameters(deadline.left());
        if (!listed) return failed(r, listed.error(), "listing: ");
        const std::vector<PluginBridgeParameter>& list = *listed;
        r.figures["count"] = list.size();
        if (list.empty()) {
            userSettable_ = false;
            r.text = "no parameters";
            return;
        }
        std::vector<std::uint32_t> blank;
        for (const PluginBridgeParameter& p : list)
            if (p.display.empty()) blank.push_back(p.id);
        r.figures["withoutText"] = blank.size();

        // Ones the user could change: not read-only, the bypass last. Some
        // take no value by design (a program list of one entry, which DPF
        // plug-ins list as "Current Program"): the first few are tried, and
        // the check fails only when none reads back what it was set to.
        std::vector<const PluginBridgeParameter*> candidates;
        userSettable_ = false;
        for (const PluginBridgeParameter& p : list) userSettable_ = userSettable_ || !p.isReadOnly;
        for (const PluginBridgeParameter& p : list)
            if (!p.isReadOnly && !p.isBypass) candidates.push_back(&p);
        for (const PluginBridgeParameter& p : list)
            if (!p.isReadOnly && p.isBypass) candidates.push_back(&p);
        if (candidates.size() > kParametersTried) candidates.resize(kParametersTried);
        r.text = std::to_string(list.size()) + " parameters";
        if (candidates.empty()) r.text += ", all read-only";
        std::string kept;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const PluginBridgeParameter p = *candidates[k];
            // A value clearly away from the current one; a step of its own
            // for a stepped parameter.
            double target = std::fabs(p.value - 0.25) > 0.1 ? 0.25 : 0.75;
            double tolerance = 1e-3;
            if (p.stepCount > 0) {
                const auto steps = static_cast<double>(p.stepCount);
                target = std::lround(p.value * steps) > 0 ? 0.0 : 1.0 / steps;
                tolerance = 0.5 / steps;
            }
            const std::string name = "\"" + p.title + "\" (" + std::to_string(p.id) + ")";
            auto set = session.setParameter(p.id, target, deadline.left());
            if (!set) return failed(r, set.error(), "setting " + name + ": ");
            auto again = session.parameters(deadline.left());
            if (!again) return failed(r, again.error(), "listing after a set: ");
            const auto found = std::find_if(again->begin(), again->end(),
                                            [&](const PluginBridgeParameter& q) { return q.id == p.id; });
            if (found == again->end()) {
                r.outcome = Outcome::fail;
                r.text = name + " is no longer listed after it was set";
                return;
            }
            const std::string outcome = name + " set to " + number("%.4f", target) + " reads back " +
                                        number("%.4f", found->value);
            // Put back as it was, so that what follows sees the plug-in's own settings.
            auto back = session.setParameter(p.id, p.value, deadline.left());
            if (!back) return failed(r, back.error(), "setting " + name + " back: ");
            if (std::fabs(found->value - target) > tolerance) {
                kept += (kept.empty() ? "" : "; ") + outcome;
                if (k + 1 < candidates.size()) continue;
                r.outcome = Outcome::fail;
                r.text = "no parameter took the value it was set to: " + kept;
                return;
            }
            r.figures["set"] = {{"id", p.id}, {"title", p.title}, {"value", target}, {"readBack", found->value},
                                {"display", found->display}};
            r.text += "; " + outcome + (found->display.empty() ? "" : " (" + found->display + ")");
            if (!kept.empty()) r.text += "; before it, " + kept;
            break;
        }
        if (!blank.empty()) {
            r.outcome = Outcome::warn;
            std::string ids;
            for (std::size_t i = 0; i < blank.size() && i < 8; ++i) ids += (i ? ", " : "") + std::to_string(blank[i]);
            if (blank.size() > 8) ids += ", ...";
            r.text = std::to_string(blank.size()) + " of " + std::to_string(list.size()) +
                     " parameters show no text (" + ids + "); " + r.text;
        }
    }

    void stateStep(StepResult& r, const Deadline& deadline) {
        if (!ensure(r, deadline)) return;
        auto saved = session_->saveState(deadline.left());
        if (!saved) return failed(r, saved.error(), "saving: ");
        const std::size_t first = saved->toBytes().size();
        r.figures["bytes"] = first;
        r.figures["componentBytes"] = saved->component.size();
        r.figures["controllerBytes"] = saved->controller.size();
        // The fresh instance's own troubles are this step's, not the main
        // session's.
        Opening fresh;
        if (spare_.valid()) fresh = spare_.get();
        if (!fresh.session || fresh.channels != channels_ || !fresh.session->running()) {
            fresh = Opening{};
            fresh = openInstance(deadline);
        }
        if (!fresh.session) {
            r = fromError(*fresh.error, "opening a fresh instance to load them into: ", settings_.timeoutSeconds);
            return;
        }
        if (auto error = fresh.session->loadState(*saved, deadline.left())) {
            nlohmann::ordered_json figures = r.figures;
            r = fromError(*error, "loading into a fresh instance: ", settings_.timeoutSeconds);
            r.figures = std::move(figures);
            // Some plug-ins refuse the very settings they wrote (DPF's refuse
            // their own one-byte state when they keep nothing). Where the
            // user can set no parameter there is nothing to lose, and a host
            // that restores such settings only gets an error to ignore; with
            // parameters to lose, it is a failure.
            if (r.outcome == Outcome::fail && !userSettable_) {
                r.outcome = Outcome::warn;
                r.text = "the plug-in refuses the settings it saved itself, but it has no parameter a user "
                         "could set, so nothing is lost: " + error->message;
            }
            return;
        }
        auto again = fresh.session->saveState(deadline.left());
        if (!again) {
            r = fromError(again.error(), "saving again after loading: ", settings_.timeoutSeconds);
            return;
        }
        fresh.session->quit(std::min(deadline.left(), PluginBridgeSession::kQuitSeconds));
        const std::size_t second = again->toBytes().size();
        r.figures["same"] = *saved == *again;
        if (*saved == *again) {
            r.text = std::to_string(first) + " bytes, the same when saved again from a fresh instance";
        } else {
            r.outcome = Outcome::warn;
            r.text = "saved again from a fresh instance that loaded them, the settings differ (" +
                     std::to_string(first) + " bytes, then " + std::to_string(second) +
                     "); some plug-ins keep timestamps or counters";
            r.figures["bytesAgain"] = second;
        }
    }

    void editorStep(StepResult& r, const Deadline& deadline) {
        if (!settings_.editor.display) {
            r = skipped(settings_.editor.skipReason);
            return;
        }
        if (!ensure(r, deadline)) return;
        PluginBridgeSession& session = *session_;
        if (!session.facts().hasEditor) {
            r = skipped("the plug-in has no editor");
            return;
        }
        if (auto error = session.openEditor("tarvel check: " + chosen_.name, std::nullopt, deadline.left()))
            return failed(r, *error, "opening: ");
        std::string why;
        const std::optional<EditorWindow> window = waitForWindowOf(session.client().pid(), deadline.left(), &why);
        std::string screenshotError;
        if (window) {
            r.figures["width"] = window->width;
            r.figures["height"] = window->height;
            if (settings_.editor.folder) {
                waitUntilDrawn(*window, std::min(kDrawSeconds, deadline.left()));
                const std::string path = (std::filesystem::path(*settings_.editor.folder) / screenshotName_).string();
                screenshotError = screenshot(*window, path, deadline.left());
                if (screenshotError.empty()) r.figures["screenshot"] = screenshotName_;
            }
        }
        if (auto error = session.closeEditor(deadline.left())) return failed(r, *error, "closing: ");
        auto status = session.status(deadline.left());
        if (!status) return failed(r, status.error(), "after closing: ");
        if (!window) {
            r.outcome = Outcome::fail;
            r.text = "opened, but its window did not appear: " + why;
        } else if (status->editorOpen) {
            r.outcome = Outcome::fail;
            r.text = "still open after it was closed";
        } else {
            r.text = "opened (" + std::to_string(window->width) + "x" + std::to_string(window->height) + ") and closed";
            if (r.figures.contains("screenshot")) {
                r.text += "; screenshot " + screenshotName_;
            } else if (settings_.editor.folder) {
                r.outcome = Outcome::warn;
                r.text += "; no screenshot: " + screenshotError;
            }
        }
    }

    void quitStep(StepResult& r, const Deadline& deadline) {
        if (!ensure(r, deadline)) return;
        const double seconds = deadline.left();
        const PluginBridgeHelperExit exit = session_->quit(seconds);
        session_.reset();
        r.figures["status"] = exit.status;
        r.figures["signal"] = exit.signal;
        if (exit.exitedWith(0)) {
            r.text = "exited with status 0";
        } else if (exit.unknown()) {
            r.outcome = Outcome::warn;
            r.text = "how the helper ended is unknown";
        } else if (exit.signal == SIGTERM || exit.signal == SIGKILL) {
            r.outcome = Outcome::hang;
            r.text = "did not exit within " + number("%g", settings_.timeoutSeconds) + " s of quit and was ended";
        } else if (exit.signal != 0) {
            r.outcome = Outcome::crash;
            r.text = "ended by signal " + std::to_string(exit.signal) + " (" + ::strsignal(exit.signal) + ") while quitting";
        } else {
            r.outcome = Outcome::crash;
            r.text = "exited with status " + std::to_string(exit.status) + " after quit";
        }
    }

    const Settings& settings_;
    const std::string& bundle_;
    const ChosenClass& chosen_;
    ClassCheck& row_;
    std::string screenshotName_;
    std::unique_ptr<PluginBridgeSession> session_;
    std::int64_t channels_ = 0; // 0 until an open succeeded
    bool opened_ = false;
    // Declared last, so that it is destroyed (its thread joined) first.
    std::future<Opening> spare_;
};

// A file name for a class's screenshot: its place in the report and its
// name, in letters a browser and a shell take without quoting.
std::string screenshotName(std::size_t index, const std::string& name) {
    std::string safe;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        safe += plain ? c : '_';
    }
    if (safe.size() > 48) safe.resize(48);
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%03zu-", index + 1);
    return prefix + safe + ".png";
}

std::vector<ClassCheck> checkAll(const Settings& settings, const std::vector<std::string>& bundles) {
    std::vector<ClassCheck> rows;
    const bool progress = ::isatty(STDERR_FILENO) == 1;
    for (const std::string& bundle : bundles) {
        settings.interrupts.check();
        const std::string file = std::filesystem::path(bundle).filename().string();
        if (progress) std::fprintf(stderr, "tarvel: checking %s\n", file.c_str());
        const auto start = Clock::now();
        const TimedScan scan = scanBundleWithin(settings.options, bundle, settings.timeoutSeconds);
        const double scanSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        settings.interrupts.check();

        std::vector<ChosenClass> classes;
        for (const auto& c : scan.result.classes) classes.push_back({c.cid, c.name, false});
        if (scan.result.instrumentClasses)
            for (const auto& c : *scan.result.instrumentClasses) classes.push_back({c.cid, c.name, true});
        if (scan.result.error || classes.empty()) {
            ClassCheck row;
            row.bundle = bundle;
            row.name = file;
            row.vendor = scan.result.vendor;
            StepResult& r = row[Step::scan];
            r.seconds = scanSeconds;
            r.outcome = scan.ending == TimedScan::Ending::crashed ? Outcome::crash
                        : scan.ending == TimedScan::Ending::hung  ? Outcome::hang
                                                                  : Outcome::fail;
            r.text = scan.result.error ? *scan.result.error : "the bundle has no effect or instrument classes";
            for (Step s : kSteps)
                if (s != Step::scan) row[s] = skipped("the scan failed");
            rows.push_back(std::move(row));
            continue;
        }
        for (std::size_t i = 0; i < classes.size(); ++i) {
            const ChosenClass& chosen = classes[i];
            ClassCheck row;
            row.bundle = bundle;
            row.name = chosen.name;
            row.cid = chosen.cid;
            row.kind = chosen.instrument ? "instrument" : "effect";
            const auto& scanned = chosen.instrument ? *scan.result.instrumentClasses
                                                    : scan.result.classes;
            for (const auto& c : scanned)
                if (c.cid == chosen.cid) row.vendor = c.vendor;
            if (row.vendor.empty()) row.vendor = scan.result.vendor;
            StepResult& r = row[Step::scan];
            r.outcome = Outcome::ok;
            r.seconds = scanSeconds; // the bundle's scan, for each of its classes
            r.text = std::to_string(classes.size()) + (classes.size() == 1 ? " class" : " classes") + " in the bundle";
            r.figures["classes"] = classes.size();
            if (progress && classes.size() > 1) std::fprintf(stderr, "tarvel:   %s\n", chosen.name.c_str());
            ClassChecker(settings, bundle, chosen, row, screenshotName(rows.size(), chosen.name)).run();
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

} // namespace

int runCheck(const Options& options, const CheckOptions& check) {
    if (check.paths.empty()) throw UsageError("check needs a bundle or a folder");
    if (!(check.timeoutSeconds > 0 && check.timeoutSeconds <= kCheckMaxTimeoutSeconds))
        throw UsageError("--timeout needs seconds above 0, up to " + std::to_string(static_cast<int>(kCheckMaxTimeoutSeconds)));
    const std::vector<std::string> bundles = bundlesIn(check.paths);

    // The report's folder is made first: a check that cannot write its
    // report is refused before any work.
    if (check.report) {
        std::error_code error;
        std::filesystem::create_directories(*check.report, error);
        if (error || ::access(check.report->c_str(), W_OK) != 0)
            throw Failure("cannot write the report into " + *check.report + (error ? ": " + error.message() : ""));
    }

    EditorPlan editor;
    std::optional<PrivateDisplay> privateDisplay;
    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
        editor.display = true;
    } else if (check.report) {
        // Screenshots asked for, and nowhere to show editors: a display of
        // our own, which the helpers find in DISPLAY.
        privateDisplay.emplace();
        if (privateDisplay->ok()) {
            ::setenv("DISPLAY", privateDisplay->name().c_str(), 1);
            editor.display = true;
        } else {
            editor.skipReason = "no display, and Xvfb did not start: " + privateDisplay->error();
        }
    } else {
        editor.skipReason = "no display (DISPLAY is not set; --report starts an Xvfb of its own)";
    }
    editor.folder = check.report;

    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0) throw Failure("cannot open /dev/null");
    InterruptWatch interrupts;
    const Settings settings{options, check.timeoutSeconds, editor, interrupts, quiet};
    std::vector<ClassCheck> rows;
    try {
        rows = checkAll(settings, bundles);
    } catch (const Interrupted&) {
        ::close(quiet);
        std::fputs("tarvel: interrupted; no report was written\n", stderr);
        return interrupts.status();
    }
    ::close(quiet);

    if (check.json) {
        std::fputs((toJson(rows).dump(2) + "\n").c_str(), stdout);
    } else {
        printTable(rows, stdout);
    }
    std::fflush(stdout);
    if (check.report) writeHtmlReport(*check.report, rows);
    const bool passed = std::all_of(rows.begin(), rows.end(), [](const ClassCheck& row) { return row.passed(); });
    return passed ? 0 : 1;
}

} // namespace tarvel

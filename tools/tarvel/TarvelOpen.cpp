// Choosing a class and opening it in a helper, and telling what went wrong
// with one.
#include "Tarvel.h"

#include <cstdlib>
#include <cstring>

namespace tarvel {
namespace {

// A delay longer than this is no latency a render can make up for.
constexpr double kMaxLatencySeconds = 60;
constexpr double kDefaultBlockSeconds = 10, kMostBlockSeconds = 3600;

} // namespace

double blockSecondsWanted() {
    if (const char* set = std::getenv("TARVEL_BLOCK_SECONDS")) {
        char* end = nullptr;
        const double seconds = std::strtod(set, &end);
        if (end != set && *end == 0 && seconds > 0 && seconds <= kMostBlockSeconds) return seconds;
    }
    return kDefaultBlockSeconds;
}

ChosenClass chooseClass(const Options& options, const std::string& bundle, const std::optional<std::string>& cid) {
    const PluginBridgeScanResult scanned = scanBundle(options, bundle);
    if (scanned.error) throw Failure(*scanned.error);
    std::vector<ChosenClass> all;
    for (const auto& c : scanned.classes) all.push_back({c.cid, c.name, false});
    if (scanned.instrumentClasses)
        for (const auto& c : *scanned.instrumentClasses) all.push_back({c.cid, c.name, true});
    if (cid) {
        for (const ChosenClass& c : all)
            if (c.cid == *cid) return c;
        // A class the scan does not list may still open; the helper says if not.
        return {*cid, *cid, false};
    }
    if (all.empty()) throw Failure("the bundle has no effect or instrument classes");
    return all.front();
}

std::string describe(const PluginBridgeSessionError& error) {
    if (!error.failure) return error.message;
    std::string text = error.failure->description();
    // A helper that hung was ended by us; the signal that did it says
    // nothing about the plug-in.
    if (error.kind == PluginBridgeSessionError::Kind::hung) return text;
    if (const auto& exit = error.helperExit; exit && exit->signal != 0) {
        // sigdescr_np, unlike strsignal, needs no buffer that threads share.
        const char* name = ::sigdescr_np(exit->signal);
        text += " (it ended by signal " + std::to_string(exit->signal) + ", " + (name ? name : "unknown signal") +
                ": the plug-in probably crashed)";
    }
    return text;
}

void check(const PluginBridgeSession& session, const std::optional<PluginBridgeSessionError>& error) {
    if (error) throw Failure(describe(*error));
    const auto most = static_cast<std::int64_t>(kMaxLatencySeconds * session.sampleRate());
    if (session.latency() < 0 || session.latency() > most) {
        throw Failure("the plug-in reported a latency of " + std::to_string(session.latency()) +
                      " frames, which no render can make up for");
    }
}

std::unique_ptr<PluginBridgeSession> openSession(const Options& options, const std::string& bundle,
                                                 const ChosenClass& chosen, double sampleRate,
                                                 std::int64_t maxBlock, std::int64_t channels, std::string* error,
                                                 std::size_t maxInFlight, const Transport& transport,
                                                 bool stopsOnInterrupt) {
    PluginBridgeClient::Options start;
    start.maxInFlight = maxInFlight;
    // Out of the terminal's process group: a Ctrl-C is tarvel's to handle,
    // and tarvel ends its helpers in order.
    start.ownProcessGroup = true;
    // A wait for a block, or for the helper to start, ends as soon as the
    // user asks to stop; the command then ends its helpers in order.
    if (stopsOnInterrupt) start.shouldStop = interruptNoted;
    PluginBridgeOpenOptions open;
    open.path = bundle;
    open.cid = chosen.cid;
    open.sampleRate = sampleRate;
    open.maxBlock = maxBlock;
    open.channels = channels;
    open.instrument = chosen.instrument;
    open.wantsEditor = false;
    open.tempo = transport.tempo;
    open.timeSigNumerator = transport.numerator;
    open.timeSigDenominator = transport.denominator;
    auto opened = PluginBridgeSession::open(options.helper, open, start);
    if (!opened) {
        if (opened.error().kind != PluginBridgeSessionError::Kind::helperError) throw Failure(describe(opened.error()));
        if (error) *error = opened.error().message;
        return nullptr;
    }
    auto session = std::make_unique<PluginBridgeSession>(std::move(*opened));
    check(*session, std::nullopt);
    return session;
}

} // namespace tarvel

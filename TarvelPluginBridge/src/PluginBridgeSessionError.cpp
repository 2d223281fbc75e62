#include "TarvelPluginBridge/PluginBridgeSessionError.h"

#include <cstring>

namespace {

using Kind = PluginBridgeSessionError::Kind;

// What the helper's end says beyond the channel's own words.
std::string howItEnded(const std::optional<PluginBridgeHelperExit>& exit, Kind kind) {
    if (!exit || exit->unknown()) return {};
    if (kind == Kind::crashed) {
        return " (it ended by signal " + std::to_string(exit->signal) + ", " + ::strsignal(exit->signal) +
               ": the plug-in probably crashed)";
    }
    // A hung helper is ended by us: its signal says nothing about the plug-in.
    if (kind == Kind::closed && exit->signal == 0) return " (it exited with status " + std::to_string(exit->status) + ")";
    return {};
}

} // namespace

bool PluginBridgeSessionError::sessionLost() const {
    switch (kind) {
    case Kind::crashed:
    case Kind::hung:
    case Kind::closed:
    case Kind::io:
        return true;
    case Kind::malformed:
        // An unreadable frame loses the connection; a readable reply that
        // does not fit its request does not.
        return failure.has_value();
    case Kind::cancelled:
        // A stop in the middle of a frame left the stream out of step, and
        // the client ended the helper.
        return helperExit.has_value();
    default:
        return false;
    }
}

PluginBridgeSessionError PluginBridgeSessionError::make(Kind kind, std::string message) {
    PluginBridgeSessionError error;
    error.kind = kind;
    error.message = std::move(message);
    return error;
}

PluginBridgeSessionError PluginBridgeSessionError::fromFailure(const PluginBridgeChannel::Failure& failure,
                                                              const PluginBridgeClient& client) {
    using FailureKind = PluginBridgeChannel::Failure::Kind;
    PluginBridgeSessionError error;
    error.failure = failure;
    error.helperExit = client.exit();
    switch (failure.kind()) {
    case FailureKind::malformed: error.kind = Kind::malformed; break;
    case FailureKind::io: error.kind = Kind::io; break;
    case FailureKind::timedOut: error.kind = Kind::hung; break;
    case FailureKind::cancelled: error.kind = Kind::cancelled; break;
    case FailureKind::tooManyInFlight: error.kind = Kind::tooManyInFlight; break;
    case FailureKind::closed:
        error.kind = error.helperExit && error.helperExit->signal != 0 ? Kind::crashed : Kind::closed;
        break;
    }
    error.message = failure.description() + howItEnded(error.helperExit, error.kind);
    return error;
}

const char* pluginBridgeSessionErrorKindName(PluginBridgeSessionError::Kind kind) {
    switch (kind) {
    case Kind::helperError: return "helperError";
    case Kind::crashed: return "crashed";
    case Kind::hung: return "hung";
    case Kind::closed: return "closed";
    case Kind::malformed: return "malformed";
    case Kind::io: return "io";
    case Kind::cancelled: return "cancelled";
    case Kind::notStarted: return "notStarted";
    case Kind::tooManyInFlight: return "tooManyInFlight";
    case Kind::invalidArgument: return "invalidArgument";
    case Kind::parameterNotFound: return "parameterNotFound";
    case Kind::parameterAmbiguous: return "parameterAmbiguous";
    case Kind::fileUnreadable: return "fileUnreadable";
    case Kind::fileMalformed: return "fileMalformed";
    case Kind::fileUnwritable: return "fileUnwritable";
    }
    return "unknown";
}

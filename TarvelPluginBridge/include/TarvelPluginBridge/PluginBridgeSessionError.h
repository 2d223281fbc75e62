// What a typed session call answers when it did not do what was asked: one
// type for every call, with a kind a program can act on (a plug-in that
// crashed is not one that hangs, nor one that refused a value) and a text
// worded for the parent's user.
#pragma once

#include "TarvelPluginBridge/PluginBridgeChannel.h"
#include "TarvelPluginBridge/PluginBridgeClient.h"
#include "TarvelPluginBridge/PluginBridgeMessage.h"

#include <optional>
#include <string>
#include <vector>

struct PluginBridgeSessionError {
    enum class Kind {
        // The helper answered the request with an error text of its own (the
        // plug-in refused the settings, the class does not exist, no display
        // for an editor, ...). The session goes on.
        helperError,
        // The connection is lost and the helper ended by a signal: a plug-in
        // that crashes takes its helper down with it.
        crashed,
        // The helper did not answer in time (a plug-in stuck in a call); it
        // was ended.
        hung,
        // The helper closed the connection and exited without a signal, or
        // the session was lost or quit before this call.
        closed,
        // The reply could not be read, or does not fit its request (a block
        // of the wrong size). After an unreadable frame the session is lost.
        malformed,
        // The connection failed with a system error (errno in `failure`).
        io,
        // Options::shouldStop stopped the wait. When it came before any byte
        // of the frame went through, the session goes on as it was.
        cancelled,
        // The helper could not be started at all.
        notStarted,
        // sendBlock beyond the limit of blocks in flight: nothing was sent.
        tooManyInFlight,
        // The call itself makes no sense: buffers of the wrong count, a block
        // larger than the open's, a request while blocks are still in flight,
        // a process before an open, a receive with no block owed.
        invalidArgument,
        // No parameter has the title asked for.
        parameterNotFound,
        // Two or more parameters have that title: `parameters` lists them.
        parameterAmbiguous,
        // A settings file that could not be read, is not one, is damaged, or
        // could not be written.
        fileUnreadable,
        fileMalformed,
        fileUnwritable,
    };

    Kind kind = Kind::helperError;
    // For the user: the helper's own text for helperError, else ours.
    std::string message;
    // The channel's failure, for the kinds that come from one.
    std::optional<PluginBridgeChannel::Failure> failure;
    // How the helper ended, once it has (crashed, hung, closed, ...).
    std::optional<PluginBridgeHelperExit> helperExit;
    // parameterAmbiguous: the parameters that match the title.
    std::vector<PluginBridgeParameter> parameters;

    // The helper is gone: every later request of the session fails too.
    bool sessionLost() const;

    static PluginBridgeSessionError make(Kind kind, std::string message);
    // From a failure of the client's channel; `client` tells how the helper
    // ended, which the text then says where it explains the loss.
    static PluginBridgeSessionError fromFailure(const PluginBridgeChannel::Failure& failure,
                                                const PluginBridgeClient& client);
};

// "helperError", "crashed", ... as the enumerators are spelled.
const char* pluginBridgeSessionErrorKindName(PluginBridgeSessionError::Kind kind);

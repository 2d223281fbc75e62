// The exceptions the Python package raises for a session's errors, made once
// when the module is imported.
#pragma once

#include "TarvelPluginBridge/PluginBridgeSessionError.h"

#include <pybind11/pybind11.h>

#include <string>

namespace tarvelpy {

// Creates tarvel's exception classes in `module`: PluginError, and under it
// PluginCrashed and PluginTimedOut.
void addExceptions(pybind11::module_& module);

// Raises the Python exception that fits the error's kind: a crash or a hang
// as PluginCrashed or PluginTimedOut, a call that makes no sense as
// ValueError, an unknown or ambiguous title as KeyError, everything else the
// helper or the connection told as PluginError. The exception carries the
// kind's name in `kind`.
[[noreturn]] void raise(const PluginBridgeSessionError& error);

// PluginError with a text of our own (a closed plug-in, a scan that failed).
[[noreturn]] void raisePluginError(const std::string& message, const char* kind);

} // namespace tarvelpy

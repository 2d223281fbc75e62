#include "PythonErrors.h"

#include <string>

namespace py = pybind11;

namespace tarvelpy {
namespace {

using Kind = PluginBridgeSessionError::Kind;

// Owned by the module for the life of the interpreter; pybind11 keeps the
// module's attributes alive, so plain pointers are enough here.
PyObject* pluginError = nullptr;
PyObject* pluginCrashed = nullptr;
PyObject* pluginTimedOut = nullptr;

PyObject* makeClass(py::module_& module, const char* name, PyObject* base, const char* doc) {
    const std::string qualified = std::string("tarvel.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
    if (!type) throw py::error_already_set();
    module.add_object(name, py::reinterpret_borrow<py::object>(type));
    return type;
}

[[noreturn]] void raiseWith(PyObject* type, const std::string& message, const char* kind,
                            py::object extra = py::none()) {
    py::object instance = py::reinterpret_borrow<py::object>(type)(message);
    instance.attr("kind") = kind;
    if (!extra.is_none()) instance.attr("matches") = extra;
    PyErr_SetObject(type, instance.ptr());
    throw py::error_already_set();
}

} // namespace

void addExceptions(py::module_& module) {
    pluginError = makeClass(module, "PluginError", PyExc_RuntimeError,
                            "The plug-in or its helper failed: the helper's own text, or what happened to it.");
    pluginCrashed = makeClass(module, "PluginCrashed", pluginError,
                              "The plug-in crashed and took its helper with it; this process goes on.");
    pluginTimedOut = makeClass(module, "PluginTimedOut", pluginError,
                               "The plug-in did not answer in time; its helper was ended.");
}

void raise(const PluginBridgeSessionError& error) {
    const char* kind = pluginBridgeSessionErrorKindName(error.kind);
    switch (error.kind) {
    case Kind::crashed:
        raiseWith(pluginCrashed, error.message, kind);
    case Kind::closed:
        // A helper that went away by itself while a call was under way (an
        // exit without a signal: a plug-in that called exit(), or a sanitizer
        // that caught a wild access) is a crash to the caller as well.
        if (error.helperExit && !error.helperExit->unknown()) raiseWith(pluginCrashed, error.message, kind);
        raiseWith(pluginError, error.message, kind);
    case Kind::hung:
        raiseWith(pluginTimedOut, error.message, kind);
    case Kind::invalidArgument:
    case Kind::fileMalformed:
        raiseWith(PyExc_ValueError, error.message, kind);
    case Kind::parameterNotFound:
        raiseWith(PyExc_KeyError, error.message, kind);
    case Kind::parameterAmbiguous: {
        std::string text = error.message;
        py::list matches;
        for (const PluginBridgeParameter& p : error.parameters) matches.append(py::make_tuple(p.id, p.title));
        raiseWith(PyExc_KeyError, text, kind, matches);
    }
    default:
        raiseWith(pluginError, error.message, kind);
    }
}

void raisePluginError(const std::string& message, const char* kind) { raiseWith(pluginError, message, kind); }

} // namespace tarvelpy

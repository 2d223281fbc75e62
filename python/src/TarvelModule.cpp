// tarvel._tarvel: the typed session for Python. The package's own modules
// (tarvel/__init__.py and the rest) build the friendly API on this.
#include "PythonErrors.h"
#include "PythonSession.h"

#include "TarvelPluginBridge/PluginBridgeScanResult.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;
using tarvelpy::PythonSession;

// The module registers its exception types first, then constants, then the Session class. Every
// Session method and property forwards to the PythonSession of the same role.
PYBIND11_MODULE(_tarvel, m) {
    m.doc() = "The typed plug-in session behind the tarvel package.";
    tarvelpy::addExceptions(m);

    // The two helper locations are fixed when the module is built and offered as constants, so the
    // package can choose the `helper` path it passes to Session.
    m.attr("BUILD_HELPER") = TARVEL_BUILD_HELPER;
    m.attr("INSTALLED_HELPER") = TARVEL_INSTALLED_HELPER;
    // The marker is copied into a std::string so that Python receives it as a str.
    m.attr("SCAN_MARKER") = std::string(PluginBridgeScanResult::marker);

    // The constructor takes a flat list of keywords and builds Settings from it. Its defaults
    // (48000 Hz, 4096 frames, 2 channels, editor wanted, kBlockSeconds, 8 blocks in flight) match
    // the member defaults of Settings, so an argument left out behaves as a default Settings
    // would.
    py::class_<PythonSession>(m, "Session")
        .def(py::init([](std::string helper, std::string path, std::string cid, bool instrument, double sampleRate,
                         std::int64_t maxBlock, std::int64_t channels, bool wantsEditor, double timeout,
                         std::size_t blocksInFlight, std::optional<double> tempo,
                         std::optional<std::pair<std::int64_t, std::int64_t>> timeSignature) {
                 // The lambda receives its own copies of the strings, so it moves them into
                 // Settings instead of copying them again.
                 PythonSession::Settings s;
                 s.helper = std::move(helper);
                 s.path = std::move(path);
                 s.cid = std::move(cid);
                 s.instrument = instrument;
                 s.sampleRate = sampleRate;
                 s.maxBlock = maxBlock;
                 s.channels = channels;
                 s.wantsEditor = wantsEditor;
                 s.timeout = timeout;
                 s.blocksInFlight = blocksInFlight;
                 s.tempo = tempo;
                 // The time signature arrives as one optional pair: (3, 4) sets numerator 3 and
                 // denominator 4. None leaves both fields absent, which Settings reads as 4/4.
                 if (timeSignature) {
                     s.timeSigNumerator = timeSignature->first;
                     s.timeSigDenominator = timeSignature->second;
                 }
                 // The PythonSession constructor starts the helper and raises on failure, so no
                 // Python object is created for a session that did not open. pybind11 takes
                 // ownership through the unique_ptr.
                 return std::make_unique<PythonSession>(s);
             }),
             py::arg("helper"), py::arg("path"), py::arg("cid"), py::arg("instrument") = false,
             py::arg("sample_rate") = 48000.0, py::arg("max_block") = 4096, py::arg("channels") = 2,
             py::arg("wants_editor") = true, py::arg("timeout") = PluginBridgeSession::kBlockSeconds,
             py::arg("blocks_in_flight") = 8, py::arg("tempo") = py::none(),
             py::arg("time_signature") = py::none())
        .def("process", &PythonSession::process, py::arg("audio"))
        .def("parameters", &PythonSession::parameters)
        .def("parameter_titled", &PythonSession::parameterTitled, py::arg("title"))
        .def("set_normalized", &PythonSession::setNormalized, py::arg("id"), py::arg("value"))
        .def("set_text", &PythonSession::setText, py::arg("id"), py::arg("text"))
        .def("save_state", &PythonSession::saveState)
        .def("load_state", &PythonSession::loadState, py::arg("state"))
        .def("open_editor", &PythonSession::openEditor, py::arg("title"))
        .def("close_editor", &PythonSession::closeEditor)
        .def("status", &PythonSession::status)
        .def("close", &PythonSession::close)
        .def_property_readonly("latency", &PythonSession::latency)
        .def_property_readonly("output_channels", &PythonSession::outputChannels)
        .def_property_readonly("channels", &PythonSession::channels)
        .def_property_readonly("max_block", &PythonSession::maxBlock)
        .def_property_readonly("sample_rate", &PythonSession::sampleRate)
        .def_property_readonly("has_editor", &PythonSession::hasEditor)
        .def_property_readonly("has_audio_input", &PythonSession::hasAudioInput)
        .def_property_readonly("closed", &PythonSession::closed)
        .def_property_readonly("pid", &PythonSession::pid);
}

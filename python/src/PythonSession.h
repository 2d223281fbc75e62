// One plug-in instance in its own helper, as the Python package sees it: the
// typed session behind a lock, with the interpreter's lock released while the
// helper works, and numpy arrays for audio.
#pragma once

#include "TarvelPluginBridge/PluginBridgeSession.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tarvelpy {

class PythonSession {
public:
    struct Settings {
        std::string helper;
        std::string path;
        std::string cid;
        bool instrument = false;
        double sampleRate = 48000;
        std::int64_t maxBlock = 4096;
        std::int64_t channels = 2;
        bool wantsEditor = true;
        double timeout = PluginBridgeSession::kBlockSeconds;
        // Blocks kept in the helper's pipe at once while an array runs.
        std::size_t blocksInFlight = 8;
        // The transport every block is told; absent, 120 BPM in 4/4.
        std::optional<double> tempo;
        std::optional<std::int64_t> timeSigNumerator, timeSigDenominator;
    };

    // Starts a helper and opens the class in it; raises on failure.
    explicit PythonSession(const Settings& settings);
    ~PythonSession();

    // A new (output channels, frames) float32 array: `audio` (channels,
    // frames), C-contiguous float32, cut into blocks of at most maxBlock.
    pybind11::array_t<float> process(const pybind11::array_t<float, pybind11::array::c_style>& audio);

    pybind11::list parameters();
    pybind11::dict parameterTitled(const std::string& title);
    // (normalized value taken, display or None)
    pybind11::tuple setNormalized(std::uint32_t id, double value);
    pybind11::tuple setText(std::uint32_t id, const std::string& text);

    pybind11::bytes saveState();
    void loadState(const pybind11::bytes& bytes);

    void openEditor(const std::string& title);
    void closeEditor();
    // (edits since the last status, editor open)
    pybind11::tuple status();

    std::int64_t latency();
    std::int64_t outputChannels();
    std::int64_t channels() const { return settings_.channels; }
    std::int64_t maxBlock() const { return settings_.maxBlock; }
    double sampleRate() const { return settings_.sampleRate; }
    bool hasEditor();
    bool hasAudioInput();
    bool closed();
    // The helper's process id while it runs, else None.
    pybind11::object pid();

    // Quits the helper; later calls raise PluginError. Harmless when closed.
    void close();

private:
    // The open session, or PluginError for a closed one. Call with the lock held.
    PluginBridgeSession& live();

    Settings settings_;
    std::mutex mutex_;
    std::optional<PluginBridgeSession> session_;
};

} // namespace tarvelpy

// tarvel_reference: what a plug-in does to the same blocks in this very
// process (through tv3m, no helper), for the Python tests to hold the
// package's results against, bit for bit.
#include "tv3m.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

struct PluginDeleter {
    void operator()(tv3m_plugin* p) const { tv3m_plugin_destroy(p); }
};

// `audio` (channels, frames) in blocks of `block` frames through the class,
// after the parameters (id, normalized value) were set; the plug-in's output.
py::array_t<float> process(const std::string& path, const std::string& cid, double sampleRate, int block,
                           const py::array_t<float, py::array::c_style | py::array::forcecast>& audio,
                           const std::vector<std::pair<std::uint32_t, double>>& parameters) {
    if (audio.ndim() != 2) throw std::invalid_argument("audio must be (channels, frames)");
    const int channels = static_cast<int>(audio.shape(0));
    const py::ssize_t frames = audio.shape(1);
    char error[512] = {};
    std::unique_ptr<tv3m_plugin, PluginDeleter> plugin(
        tv3m_plugin_create(path.c_str(), cid.c_str(), sampleRate, block, channels, error, sizeof error));
    if (!plugin) throw std::runtime_error(std::string("cannot open the plug-in in process: ") + error);
    if (tv3m_plugin_output_channels(plugin.get()) != channels)
        throw std::runtime_error("the reference runs only plug-ins with as many outputs as inputs");
    for (const auto& [id, value] : parameters) {
        if (tv3m_param_set(plugin.get(), id, value) != 0) throw std::runtime_error("cannot set a parameter");
    }
    py::array_t<float> out({static_cast<py::ssize_t>(channels), frames});
    std::vector<std::vector<float>> in(channels, std::vector<float>(block)), got = in;
    std::vector<float*> inPtr(channels), outPtr(channels);
    for (py::ssize_t at = 0; at < frames; at += block) {
        const int n = static_cast<int>(std::min<py::ssize_t>(block, frames - at));
        // Each block's inputs are a copy: plug-ins may use them as scratch space.
        for (int c = 0; c < channels; ++c) {
            std::memcpy(in[c].data(), audio.data(c, at), n * sizeof(float));
            inPtr[c] = in[c].data();
            outPtr[c] = got[c].data();
        }
        if (tv3m_plugin_process(plugin.get(), inPtr.data(), outPtr.data(), channels, n) != 0)
            throw std::runtime_error("the plug-in refused a block in process");
        for (int c = 0; c < channels; ++c) std::memcpy(out.mutable_data(c, at), got[c].data(), n * sizeof(float));
    }
    return out;
}

} // namespace

PYBIND11_MODULE(tarvel_reference, m) {
    m.doc() = "Blocks through a plug-in in this process, for the tests.";
    m.def("process", &process, py::arg("path"), py::arg("cid"), py::arg("sample_rate"), py::arg("block"),
          py::arg("audio"), py::arg("parameters") = std::vector<std::pair<std::uint32_t, double>>{});
}

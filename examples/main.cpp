// tarvel-example <bundle.vst3> <settings file>
//
// What a parent application does with a plug-in: find its first effect, open
// it in a helper process, run a second of audio through it in blocks, list
// its parameters, set one by the text the plug-in shows, and save its
// settings. A plug-in that crashes or hangs here ends the helper, never this
// program.
#include <TarvelPluginBridge/PluginBridgeScanResult.h>
#include <TarvelPluginBridge/PluginBridgeSession.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "tarvel-example: %s\n", what.c_str());
    return 1;
}

// The helper's scan of one bundle, read from its standard output.
std::optional<PluginBridgeScanResult> scan(const std::string& bundle) {
    const std::string command = std::string("'") + TARVEL_PLUGIN_BRIDGE_HELPER + "' --scan-one '" + bundle + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    ::pclose(out);
    return PluginBridgeScanResult::fromOutput(text);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: tarvel-example <bundle.vst3> <settings file>");
    const std::string bundle = argv[1], settings = argv[2];

    const auto scanned = scan(bundle);
    if (!scanned) return fail("the scan gave no report");
    if (scanned->error) return fail(*scanned->error);
    if (scanned->classes.empty()) return fail("the bundle has no effect");

    constexpr std::int64_t kBlock = 512;
    PluginBridgeOpenOptions open;
    open.path = bundle;
    open.cid = scanned->classes.front().cid;
    open.sampleRate = 48000;
    open.maxBlock = kBlock;
    open.channels = 1;
    auto session = PluginBridgeSession::open(TARVEL_PLUGIN_BRIDGE_HELPER, open);
    if (!session) return fail(session.error().message);
    std::printf("opened %s, latency %lld frames\n", scanned->classes.front().name.c_str(),
                static_cast<long long>(session->latency()));

    // One second of a 440 Hz tone, block by block.
    std::vector<float> in(kBlock), out(kBlock);
    const float* inputs[] = {in.data()};
    float* outputs[] = {out.data()};
    double peak = 0;
    for (std::int64_t at = 0; at < 48000; at += kBlock) {
        for (std::int64_t i = 0; i < kBlock; ++i)
            in[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(at + i) / 48000));
        if (auto error = session->process(inputs, outputs, kBlock)) return fail(error->message);
        for (float s : out) peak = std::max(peak, static_cast<double>(std::fabs(s)));
    }
    std::printf("rendered one second, peak %.3f\n", peak);

    auto parameters = session->parameters();
    if (!parameters) return fail(parameters.error().message);
    for (const PluginBridgeParameter& p : *parameters)
        std::printf("  %5u  %-24s %s %s\n", p.id, p.title.c_str(), p.display.c_str(), p.units.c_str());

    // By the title and the plug-in's own text, as a person would name it.
    if (auto threshold = PluginBridgeSession::findParameter(*parameters, "Threshold")) {
        auto set = session->setParameterText(threshold->id, "-20");
        if (set) std::printf("Threshold set to %s\n", set->display.value_or("?").c_str());
        else std::printf("Threshold not set: %s\n", set.error().message.c_str());
    }

    auto state = session->saveState();
    if (!state) return fail(state.error().message);
    if (auto error = state->writeFile(settings)) return fail(error->message);
    std::printf("saved %zu + %zu bytes of settings to %s\n", state->component.size(), state->controller.size(),
                settings.c_str());
    return session->quit().exitedWith(0) ? 0 : fail("the helper did not end cleanly");
}

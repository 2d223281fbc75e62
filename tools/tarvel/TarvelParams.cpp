// The parameter listing.
#include "Tarvel.h"

#include <cstdio>

namespace tarvel {

// Opens the class at 48000 Hz with 4096-frame blocks, first with two channels, then with one if
// the helper refuses. The error from the mono attempt replaces the stereo one. The command then
// prints a header and one row for each parameter, and returns 0.
int runParams(const Options& options, const std::string& bundle, const std::optional<std::string>& cid) {
    const ChosenClass chosen = chooseClass(options, bundle, cid);
    std::string error;
    std::unique_ptr<PluginBridgeSession> session = openSession(options, bundle, chosen, 48000, 4096, 2, &error);
    if (!session) session = openSession(options, bundle, chosen, 48000, 4096, 1, &error);
    if (!session) throw Failure(error);
    const std::vector<PluginBridgeParameter> parameters = checked(*session, session->parameters());
    std::printf("%s (%s)\n", chosen.name.c_str(), chosen.cid.c_str());
    std::printf("%10s  %-28s %-10s %8s  %s\n", "id", "title", "units", "default", "current");
    for (const PluginBridgeParameter& p : parameters) {
        std::printf("%10u  %-28s %-10s %8.4f  %s%s\n", p.id, p.title.c_str(), p.units.c_str(), p.defaultValue,
                    p.display.c_str(), p.isReadOnly ? " (read-only)" : "");
    }
    return 0;
}

} // namespace tarvel

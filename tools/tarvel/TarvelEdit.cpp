// Showing a plug-in's editor through the helper until the user closes its
// window, then saving the settings the plug-in was left with.
#include "Tarvel.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarvel {
namespace {

constexpr double kPollSeconds = 0.2;
// "status" is answered by the helper's request thread, even while the
// plug-in keeps its main thread busy: no answer in this time means it is gone.
constexpr double kStatusSeconds = 10;
// An interrupted user waits at most this long for a plug-in closing its view.
constexpr double kCloseSeconds = 5;

void pause(double seconds) {
    // A signal ends it early, which is what the caller wants.
    ::poll(nullptr, 0, static_cast<int>(std::lround(seconds * 1000)));
}

std::string edits(std::int64_t count) { return std::to_string(count) + (count == 1 ? " edit" : " edits"); }

// Each line whole and at once, also into a pipe: whoever reads it may be
// waiting for it to act (close the window, say).
void say(const std::string& line) {
    std::fputs(("tarvel: " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::unique_ptr<PluginBridgeSession> openForEditing(const Options& options, const std::string& bundle,
                                                    const ChosenClass& chosen) {
    // As params does: stereo, else mono.
    std::string error;
    std::unique_ptr<PluginBridgeSession> session = openSession(options, bundle, chosen, 48000, 4096, 2, &error);
    if (!session) session = openSession(options, bundle, chosen, 48000, 4096, 1, &error);
    if (!session) throw Failure(error);
    return session;
}

} // namespace

int runEdit(const Options& options, const EditOptions& edit) {
    // Everything that can be refused before the user has put work into the
    // editor is refused first.
    checkStateFileWritable(edit.saveState);
    std::optional<PluginBridgeState> state;
    if (edit.state) state.emplace(readStateFile(*edit.state));
    const ChosenClass chosen = chooseClass(options, edit.bundle, edit.cid);

    InterruptWatch interrupts;
    std::unique_ptr<PluginBridgeSession> session;
    bool editorShown = false;
    try {
        session = openForEditing(options, edit.bundle, chosen);
        interrupts.check();
        if (state) check(*session, session->loadState(*state));
        interrupts.check();

        // No anchor: the helper centres the window.
        check(*session, session->openEditor(edit.title.value_or(chosen.name)));
        editorShown = true;
        interrupts.check();
        say("editing " + chosen.name + "; close the editor window when you are done");

        std::int64_t total = 0;
        for (;;) {
            pause(kPollSeconds);
            interrupts.check();
            const PluginBridgeSessionStatus status = checked(*session, session->status(kStatusSeconds));
            if (status.editCount > 0) {
                total += status.editCount;
                say(edits(total));
            }
            if (!status.editorOpen) break;
        }
        editorShown = false;

        const PluginBridgeState saved = checked(*session, session->saveState());
        // Edits made just before the window closed may be counted only now.
        total += checked(*session, session->status(kStatusSeconds)).editCount;
        interrupts.check();
        writeStateFile(edit.saveState, saved);
        session->quit();
        say("saved " + edit.saveState + " (" + edits(total) + ")");
        return 0;
    } catch (const Interrupted&) {
    } catch (const Failure&) {
        // A signal sent to the helper as well (a kill of every process of
        // the user) may have ended it; the user asked to stop, and that is
        // what tarvel reports.
        if (interrupts.signal() == 0) throw;
    }
    if (session) {
        if (editorShown) {
            // Gone or stuck: quit ends it either way.
            session->closeEditor(kCloseSeconds);
        }
        session->quit();
    }
    std::fputs("tarvel: interrupted; nothing was saved\n", stderr);
    return interrupts.status();
}

} // namespace tarvel

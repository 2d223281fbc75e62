// tarvel check: what each class of a bundle did in each step, and the means
// the steps share (the X display for editors, the report's forms).
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::checking {

// How a step ended. ok and warn (it works, with something worth knowing)
// pass; fail (the plug-in refused or did the wrong thing), crash (its helper
// died or closed the connection) and hang (a deadline missed) do not;
// skipped steps could not or need not run and say why.
enum class Outcome { ok, warn, fail, crash, hang, skipped };
const char* outcomeName(Outcome outcome);
bool passes(Outcome outcome);

enum class Step { scan, open, latency, audio, params, state, editor, quit };
inline constexpr std::array<Step, 8> kSteps = {Step::scan,   Step::open,  Step::latency, Step::audio,
                                               Step::params, Step::state, Step::editor,  Step::quit};
const char* stepName(Step step);

struct StepResult {
    Outcome outcome = Outcome::skipped;
    std::string text;    // why, for anything not ok; what was seen, for ok
    double seconds = 0;  // how long the step took
    // What the step measured, by name (frames, dBFS, counts, the screenshot).
    nlohmann::ordered_json figures = nlohmann::ordered_json::object();
};

struct ClassCheck {
    std::string bundle; // as given (or found in a folder)
    std::string name;   // the class's name; the bundle's file name when the scan failed
    std::string cid;    // empty when the scan failed
    std::string vendor;
    std::string kind;   // "effect", "instrument", or empty when the scan failed
    std::array<StepResult, kSteps.size()> steps;

    StepResult& operator[](Step step) { return steps[static_cast<std::size_t>(step)]; }
    const StepResult& operator[](Step step) const { return steps[static_cast<std::size_t>(step)]; }
    bool passed() const;
    double seconds() const;
};

// ---- the report's forms ----
// One row per class, a column per step, and under a row the text of each
// step that is not ok.
void printTable(const std::vector<ClassCheck>& checks, std::FILE* to);
nlohmann::ordered_json toJson(const std::vector<ClassCheck>& checks);
// index.html in `folder` (made when missing), self-contained, with the
// screenshots (already in the folder) referenced by their file names.
// Written whole or not at all. Throws Failure.
void writeHtmlReport(const std::string& folder, const std::vector<ClassCheck>& checks);

// ---- the X display ----
// An Xvfb of tarvel's own, for screenshots where there is no display: it
// ends with this object, or with tarvel when tarvel is killed.
class PrivateDisplay {
public:
    PrivateDisplay(); // check ok()
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; } // ":N"
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string name_, error_;
};

struct EditorWindow {
    std::uint32_t id = 0;
    int width = 0, height = 0;
};
// The viewable top-level window of process `pid` (its _NET_WM_PID) on the
// display DISPLAY names, once it appears within `seconds`.
std::optional<EditorWindow> waitForWindowOf(pid_t pid, double seconds, std::string* error);
// Waits, at most `seconds`, until the window shows more than one colour: a
// plug-in draws its editor some time after the window is mapped.
void waitUntilDrawn(const EditorWindow& window, double seconds);
// A PNG of the window, written whole to `path` or not at all; empty, or why
// it failed.
std::string screenshot(const EditorWindow& window, const std::string& path, double seconds);

} // namespace tarvel::checking

// What tarvel check found, as a table on the terminal, as JSON, and as an
// HTML page a person opens in a browser.
#include "Tarvel.h"
#include "TarvelCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

namespace tarvel::checking {
namespace {

// Two decimals and a unit: 1.234 gives "1.23 s".
std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", s);
    return text;
}

// Bytes, not letters, are counted: a name in UTF-8 may come out a little
// short of its column, which is harmless.
std::string padded(std::string text, std::size_t width) {
    // Longer text is cut to width-1 bytes plus "~", then padded with spaces to exactly `width`.
    // For example, "latency" at 9 becomes "latency  "; a 60-byte name at 50 keeps 49 bytes and
    // "~".
    if (text.size() > width) text = text.substr(0, width - 1) + "~";
    text.resize(width, ' ');
    return text;
}

// Just the bundle's file name when the scan failed (no cid); otherwise "name (file)".
std::string rowName(const ClassCheck& check) {
    const std::string file = std::filesystem::path(check.bundle).filename().string();
    return check.cid.empty() ? file : check.name + " (" + file + ")";
}

// Escapes all five special characters, so the text can go in element content and in the
// double-quoted title, href and src attributes below.
std::string html(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::size_t passedCount(const std::vector<ClassCheck>& checks) {
    return static_cast<std::size_t>(
        std::count_if(checks.begin(), checks.end(), [](const ClassCheck& c) { return c.passed(); }));
}

// A result cell's class is outcomeName's text. These rules colour it where that text is one of the
// names here; .r marks result cells, .t the step text.
constexpr const char* kStyle = R"(
body { font-family: sans-serif; margin: 2em; color: #222; background: #fff; }
h1 { font-size: 1.5em; } h2 { font-size: 1.15em; margin-top: 2em; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
th { background: #f2f2f2; }
td.r { font-weight: bold; text-align: center; }
.ok { background: #d8f0d8; } .warn { background: #fbeec0; } .skipped { background: #eee; color: #666; }
.fail { background: #f6c9c9; } .crash { background: #e89a9a; } .hang { background: #e6b3e6; }
.passed { color: #1a6b1a; } .failed { color: #a01010; }
.meta { color: #555; font-size: 0.9em; }
img { border: 1px solid #999; max-width: 100%; margin-top: 0.5em; }
td.t { font-family: monospace; white-space: pre-wrap; }
)";

} // namespace

// The name column fits the longest row name, at least 5 for "class", capped at 48, plus a 2-space
// gap. A longest name of 30 gives 32; one of 70 gives 50, and longer names end in "~". Each step
// column is 9 bytes.
void printTable(const std::vector<ClassCheck>& checks, std::FILE* to) {
    std::size_t nameWidth = 5;
    for (const ClassCheck& c : checks) nameWidth = std::max(nameWidth, rowName(c).size());
    nameWidth = std::min<std::size_t>(nameWidth, 48) + 2;
    constexpr std::size_t kCell = 9;
    std::string line = padded("class", nameWidth);
    for (Step s : kSteps) line += padded(stepName(s), kCell);
    std::fprintf(to, "%stime\n", line.c_str());
    for (const ClassCheck& c : checks) {
        line = padded(rowName(c), nameWidth);
        for (Step s : kSteps) line += padded(outcomeName(c[s].outcome), kCell);
        std::fprintf(to, "%s%s\n", line.c_str(), seconds(c.seconds()).c_str());
        // Steps that say the same thing share a line ("open, latency, ...:
        // skipped: the scan failed").
        std::vector<bool> told(kSteps.size(), false);
        // Each step that is not ok and not yet told is printed with every later step of the same
        // outcome and text; `told` keeps those from being printed again. Ok steps are never
        // printed, whatever their text.
        for (std::size_t i = 0; i < kSteps.size(); ++i) {
            const StepResult& r = c.steps[i];
            if (r.outcome == Outcome::ok || told[i]) continue;
            std::string names = stepName(kSteps[i]);
            for (std::size_t j = i + 1; j < kSteps.size(); ++j) {
                if (c.steps[j].outcome == r.outcome && c.steps[j].text == r.text) {
                    names += std::string(", ") + stepName(kSteps[j]);
                    told[j] = true;
                }
            }
            std::fprintf(to, "    %s: %s: %s\n", names.c_str(), outcomeName(r.outcome), r.text.c_str());
        }
    }
    const std::size_t passed = passedCount(checks);
    std::fprintf(to, "%zu %s: %zu passed, %zu failed\n", checks.size(), checks.size() == 1 ? "class" : "classes",
                 passed, checks.size() - passed);
}

// Each step's figures are merged after result, text and seconds, so a figure with one of those
// names replaces that entry. ordered_json keeps the keys in insertion order. The top-level
// "passed" is true only when every class passed, and so also for an empty list.
nlohmann::ordered_json toJson(const std::vector<ClassCheck>& checks) {
    nlohmann::ordered_json classes = nlohmann::ordered_json::array();
    for (const ClassCheck& c : checks) {
        nlohmann::ordered_json steps = nlohmann::ordered_json::object();
        for (Step s : kSteps) {
            const StepResult& r = c[s];
            nlohmann::ordered_json step = {{"result", outcomeName(r.outcome)}, {"text", r.text}, {"seconds", r.seconds}};
            for (const auto& [key, value] : r.figures.items()) step[key] = value;
            steps[stepName(s)] = std::move(step);
        }
        classes.push_back({{"bundle", c.bundle},
                           {"name", c.name},
                           {"cid", c.cid},
                           {"vendor", c.vendor},
                           {"kind", c.kind},
                           {"passed", c.passed()},
                           {"seconds", c.seconds()},
                           {"steps", std::move(steps)}});
    }
    const std::size_t passed = passedCount(checks);
    return {{"passed", passed == checks.size()},
            {"classCount", checks.size()},
            {"passedCount", passed},
            {"classes", std::move(classes)}};
}

// A folder that cannot be made is not reported here; it shows up as mkstemp failing below, which
// throws.
void writeHtmlReport(const std::string& folder, const std::vector<ClassCheck>& checks) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::size_t passed = passedCount(checks);
    const std::time_t now = std::time(nullptr);
    char when[64] = "";
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", std::localtime(&now));

    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>tarvel check</title>\n<style>" +
                       std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>tarvel check</h1>\n";
    page += "<p class=\"meta\">" + html(when) + "</p>\n";
    page += std::string("<p class=\"") + (passed == checks.size() ? "passed" : "failed") + "\">" +
            std::to_string(checks.size()) + (checks.size() == 1 ? " class: " : " classes: ") +
            std::to_string(passed) + " passed, " + std::to_string(checks.size() - passed) + " failed</p>\n";

    page += "<table>\n<tr><th>class</th>";
    for (Step s : kSteps) page += std::string("<th>") + stepName(s) + "</th>";
    page += "<th>time</th></tr>\n";
    // Each row links to its class's section by the 1-based id "c1", "c2", ..., the same ids the
    // headings below carry. A cell's title shows the step's text on hover.
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const ClassCheck& c = checks[i];
        page += "<tr><td><a href=\"#c" + std::to_string(i + 1) + "\">" + html(rowName(c)) + "</a></td>";
        for (Step s : kSteps) {
            const StepResult& r = c[s];
            const char* name = outcomeName(r.outcome);
            page += std::string("<td class=\"r ") + name + "\" title=\"" + html(r.text) + "\">" + name + "</td>";
        }
        page += "<td>" + seconds(c.seconds()) + "</td></tr>\n";
    }
    page += "</table>\n";

    for (std::size_t i = 0; i < checks.size(); ++i) {
        const ClassCheck& c = checks[i];
        page += "<h2 id=\"c" + std::to_string(i + 1) + "\">" + html(c.name) + " <span class=\"" +
                (c.passed() ? "passed\">passed" : "failed\">failed") + "</span></h2>\n";
        page += "<p class=\"meta\">" + html(c.bundle);
        // Kind and class id only when the scan succeeded.
        if (!c.cid.empty()) page += "<br>" + html(c.kind) + ", class " + html(c.cid);
        if (!c.vendor.empty()) page += ", " + html(c.vendor);
        page += "</p>\n<table>\n<tr><th>step</th><th>result</th><th>time</th><th>what was seen</th></tr>\n";
        for (Step s : kSteps) {
            const StepResult& r = c[s];
            const char* name = outcomeName(r.outcome);
            page += std::string("<tr><td>") + stepName(s) + "</td><td class=\"r " + name + "\">" + name + "</td><td>" +
                    seconds(r.seconds) + "</td><td class=\"t\">" + html(r.text) + "</td></tr>\n";
        }
        page += "</table>\n";
        const StepResult& editor = c[Step::editor];
        // The file name is used as a relative src, since the screenshot lies in the same folder;
        // get<std::string> throws if the figure is not a string.
        if (editor.figures.contains("screenshot")) {
            const std::string file = editor.figures["screenshot"].get<std::string>();
            page += "<p><img src=\"" + html(file) + "\" alt=\"the editor of " + html(c.name) + "\"></p>\n";
        }
    }
    page += "</body>\n</html>\n";

    // Whole or not at all: a temporary file beside it takes the name once
    // it is written and flushed.
    const std::string path = (std::filesystem::path(folder) / "index.html").string();
    std::string temporary = path + ".XXXXXX";
    // mkstemp fills in the XXXXXX in place and creates the file with mode 0600, hence the fchmod
    // to 0644 below.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw Failure("cannot write " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    // Retries on EINTR and stops at an error or a zero-byte write, which leaves `done` short.
    while (done < page.size()) {
        const ssize_t n = ::write(fd, page.data() + done, page.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Saved before fchmod, fsync and close can change errno.
    const int savedErrno = errno;
    const bool whole = done == page.size() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // close runs first, so the descriptor is closed on every path. The rename happens only after a
    // successful close of a whole, synced file; on any failure the temporary is removed and an
    // existing index.html stays as it was.
    if (::close(fd) != 0 || !whole || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(whole ? errno : savedErrno);
        ::unlink(temporary.c_str());
        throw Failure("cannot write " + path + ": " + why);
    }
}

} // namespace tarvel::checking

// tarvel check as a person runs it: every zam plug-in, our fixtures that
// crash, hang and exit, the table, the JSON, the HTML report with its
// screenshots, and the exit statuses.
#include "plugins/session/SessionFixtureIds.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/XvfbDisplay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testing::HasSubstr;
using tv3test::ProcessResult;
using tv3test::TempDir;

const std::string kZamFolder = "/usr/lib/vst3";
const char* const kSteps[] = {"scan", "open", "latency", "audio", "params", "state", "editor", "quit"};

std::string fixture(const std::string& name) { return std::string(TV3_FIXTURE_DIR) + "/" + name + ".vst3"; }

ProcessResult tarvel(std::vector<std::string> arguments, std::chrono::seconds limit = std::chrono::seconds(300)) {
    arguments.insert(arguments.begin(), {TARVEL_PATH, "check"});
    return tv3test::runProcess(arguments, limit);
}

std::string describe(const ProcessResult& r) {
    return "exit " + std::to_string(r.exitStatus) + " signal " + std::to_string(r.signal) + "\nstdout:\n" + r.out +
           "\nstderr:\n" + r.err;
}

// DISPLAY unset while it lives (tarvel and its helpers inherit the test's
// environment), put back after.
class NoDisplay {
public:
    NoDisplay() {
        if (const char* d = std::getenv("DISPLAY")) saved_ = d;
        ::unsetenv("DISPLAY");
    }
    ~NoDisplay() {
        if (saved_) ::setenv("DISPLAY", saved_->c_str(), 1);
    }

private:
    std::optional<std::string> saved_;
};

json parse(const ProcessResult& r) {
    try {
        return json::parse(r.out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << describe(r);
        return json::object();
    }
}

// The row of a class in the JSON: its bundle's file name and its kind.
const json* classIn(const json& report, const std::string& bundleFile, const std::string& kind) {
    if (!report.contains("classes")) return nullptr;
    for (const json& c : report["classes"]) {
        if (std::filesystem::path(c["bundle"].get<std::string>()).filename() == bundleFile && c["kind"] == kind)
            return &c;
    }
    return nullptr;
}

// A table row's cells, found by the row's name at the start of a line.
std::vector<std::string> tableRow(const std::string& table, const std::string& name) {
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name, 0) != 0) continue;
        std::istringstream cells(line.substr(name.size()));
        return {std::istream_iterator<std::string>(cells), std::istream_iterator<std::string>()};
    }
    return {};
}

// Width and height from a PNG's header; nothing when it is no PNG.
std::optional<std::pair<int, int>> pngSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    const unsigned char magic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!std::equal(std::begin(magic), std::end(magic), head)) return std::nullopt;
    auto be32 = [&](int at) { return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3]; };
    return std::make_pair(be32(16), be32(20));
}

// How many colours an image holds (ImageMagick's identify).
int colours(const std::string& path) {
    const std::string identify = tv3test::findProgram("identify");
    if (identify.empty()) {
        ADD_FAILURE() << "ImageMagick's identify is not installed";
        return 0;
    }
    const ProcessResult r = tv3test::runProcess({identify, "-format", "%k", path});
    return r.exited(0) ? std::atoi(r.out.c_str()) : 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every installed zam plug-in, in one run (the editor step skipped, as there
// is no display and no report): each passes every step, with what it
// measured in the JSON.
TEST(TarvelCheck, EveryZamPluginPassesEveryStep) {
    NoDisplay noDisplay;
    std::vector<std::string> bundles;
    for (const auto& entry : std::filesystem::directory_iterator(kZamFolder))
        if (entry.path().extension() == ".vst3") bundles.push_back(entry.path().filename());
    ASSERT_FALSE(bundles.empty()) << "zam-plugins is not installed";

    const ProcessResult r = tarvel({kZamFolder, "--json"});
    ASSERT_TRUE(r.exited(0)) << describe(r);
    const json report = parse(r);
    EXPECT_EQ(report["passed"], true);
    ASSERT_GE(report["classes"].size(), bundles.size());
    EXPECT_EQ(report["passedCount"], report["classes"].size());
    for (const std::string& bundle : bundles) {
        SCOPED_TRACE(bundle);
        const json* found = classIn(report, bundle, "effect");
        ASSERT_NE(found, nullptr);
        const json& c = *found;
        EXPECT_EQ(c["passed"], true);
        EXPECT_EQ(c["cid"].get<std::string>().size(), 32u);
        const json& steps = c["steps"];
        for (const char* step : kSteps) {
            SCOPED_TRACE(step);
            ASSERT_TRUE(steps.contains(step));
            const std::string result = steps[step]["result"];
            if (std::string(step) == "editor") {
                EXPECT_EQ(result, "skipped");
                EXPECT_THAT(steps[step]["text"].get<std::string>(), HasSubstr("no display"));
            } else if (std::string(step) == "state") {
                EXPECT_THAT(result, testing::AnyOf("ok", "warn")) << steps[step]["text"];
            } else {
                EXPECT_EQ(result, "ok") << steps[step]["text"];
                EXPECT_GT(steps[step]["seconds"].get<double>(), 0.0);
            }
        }
        EXPECT_GE(steps["latency"]["frames"].get<int>(), 0);
        const json& audio = steps["audio"];
        EXPECT_EQ(audio["nonFiniteSamples"], 0);
        ASSERT_TRUE(audio["peakDbfs"].is_number()) << audio;
        EXPECT_LE(audio["rmsDbfs"].get<double>(), audio["peakDbfs"].get<double>());
        EXPECT_GT(audio["peakDbfs"].get<double>(), -60.0) << "the test signal is louder than that";
        const json& params = steps["params"];
        ASSERT_GT(params["count"].get<int>(), 0);
        // A plug-in with only read-only parameters (ZamAutoSat) has none to set.
        if (params["text"].get<std::string>().find("all read-only") == std::string::npos) {
            ASSERT_TRUE(params.contains("set")) << params;
            EXPECT_NEAR(params["set"]["readBack"].get<double>(), params["set"]["value"].get<double>(), 1e-3);
        } else {
            EXPECT_FALSE(params.contains("set")) << params;
        }
        EXPECT_GT(steps["state"]["bytes"].get<int>(), 0);
        EXPECT_EQ(steps["quit"]["status"], 0);
    }
}

// What one class of a fixture did in one step.
struct StepCase {
    std::string bundle, kind, step, result, text;
};

// Fixtures that crash, hang and exit in a block, and one that crashes while
// it opens, checked in one run: each is reported as what it did, the check
// goes on with the next step in a fresh helper and with the next class (the
// instrument after the effect of the same bundle, the next bundle).
TEST(TarvelCheck, CrashesHangsAndExitsAreReportedAndTheCheckGoesOn) {
    NoDisplay noDisplay;
    const ProcessResult r = tarvel({"--json", "--timeout", "2", fixture("session_crash_process"),
                                    fixture("session_hang_process"), fixture("session_exits_process"),
                                    fixture("session_crash_open"), fixture("session_gain")});
    ASSERT_TRUE(r.exited(1)) << describe(r);
    const json report = parse(r);
    EXPECT_EQ(report["passed"], false);
    EXPECT_EQ(report["classes"].size(), 10u);

    // A crash ends the helper by its signal, or (under a sanitizer, which
    // reports the wild access) with a status: a closed connection either way.
    const std::string closed = "closed the connection";
    const std::vector<StepCase> cases = {
        {"session_crash_process.vst3", "effect", "audio", "crash", closed},
        {"session_crash_process.vst3", "instrument", "audio", "crash", closed},
        {"session_hang_process.vst3", "effect", "audio", "hang", "deadline: 2 s"},
        {"session_hang_process.vst3", "instrument", "audio", "hang", "deadline: 2 s"},
        {"session_exits_process.vst3", "effect", "audio", "crash", "status 3"},
        {"session_exits_process.vst3", "instrument", "audio", "crash", "status 3"},
        {"session_crash_open.vst3", "effect", "open", "crash", closed},
        {"session_crash_open.vst3", "effect", "params", "skipped", "did not open"},
        {"session_crash_open.vst3", "instrument", "open", "crash", closed},
        // After a lost helper, a fresh one with the class opened again.
        {"session_crash_process.vst3", "effect", "params", "ok", "2 parameters"},
        {"session_hang_process.vst3", "effect", "params", "ok", "2 parameters"},
        {"session_exits_process.vst3", "instrument", "params", "ok", "2 parameters"},
        // The parameter set before the settings are saved reaches the
        // plug-in in a block without samples, which these crash in too.
        {"session_crash_process.vst3", "effect", "state", "crash", "saving: "},
        {"session_exits_process.vst3", "effect", "quit", "ok", "status 0"},
        {"session_hang_process.vst3", "instrument", "quit", "ok", "status 0"},
        {"session_gain.vst3", "effect", "audio", "ok", "peak"},
        {"session_gain.vst3", "instrument", "audio", "ok", "peak"},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.bundle + " " + c.kind + " " + c.step);
        const json* row = classIn(report, c.bundle, c.kind);
        ASSERT_NE(row, nullptr);
        const json& step = (*row)["steps"][c.step];
        EXPECT_EQ(step["result"], c.result) << step;
        EXPECT_THAT(step["text"].get<std::string>(), HasSubstr(c.text));
        EXPECT_EQ((*row)["passed"], c.bundle == "session_gain.vst3");
    }
    // A hang costs the step its deadline, and no more than a little beyond.
    const json& hung = (*classIn(report, "session_hang_process.vst3", "effect"))["steps"]["audio"];
    EXPECT_GE(hung["seconds"].get<double>(), 1.9);
    EXPECT_LT(hung["seconds"].get<double>(), 6.0);
}

// Our gain fixture at its defaults passes the signal through as it is, and
// the tone instrument plays the phrase at velocity × pitch / 128: what the
// audio step measures is what they give, the parameter set is read back,
// and the settings come back the same from a fresh instance.
TEST(TarvelCheck, TheFiguresAreWhatThePluginDid) {
    NoDisplay noDisplay;
    const ProcessResult r = tarvel({"--json", fixture("session_gain"), fixture("session_no_params"),
                                    fixture("session_rejects_state"), fixture("session_rejects_state_no_params")});
    ASSERT_TRUE(r.exited(1)) << describe(r); // the settings a plug-in refuses fail it
    const json report = parse(r);

    const json& tone = (*classIn(report, "session_gain.vst3", "instrument"))["steps"];
    // C, E, G for 0.45 s each and the top C for the last half second of two.
    double squares = 0;
    for (const auto& [pitch, seconds] : {std::pair{60, 0.45}, {64, 0.45}, {67, 0.45}, {72, 0.5}}) {
        const double level = 0.8 * pitch / 128.0;
        squares += level * level * seconds;
    }
    EXPECT_NEAR(tone["audio"]["peakDbfs"].get<double>(), 20 * std::log10(0.8 * 72 / 128.0), 0.06);
    EXPECT_NEAR(tone["audio"]["rmsDbfs"].get<double>(), 10 * std::log10(squares / 2.0), 0.1);

    const json& gain = (*classIn(report, "session_gain.vst3", "effect"))["steps"];
    EXPECT_EQ(gain["open"]["channels"], 2);
    EXPECT_EQ(gain["latency"]["frames"], sessionfx::kLatency);
    EXPECT_EQ(gain["params"]["count"], 2);
    EXPECT_EQ(gain["params"]["set"]["id"], sessionfx::kGainId);
    EXPECT_NEAR(gain["params"]["set"]["readBack"].get<double>(), 0.25, 1e-9);
    EXPECT_EQ(gain["params"]["set"]["display"], "0.500");
    EXPECT_EQ(gain["state"]["result"], "ok");
    EXPECT_EQ(gain["state"]["componentBytes"], sessionfx::kComponentStateBytes);
    EXPECT_EQ(gain["state"]["controllerBytes"], sessionfx::kControllerStateBytes);
    EXPECT_EQ(gain["state"]["same"], true);
    // The tone signal peaks below full scale and well above silence.
    EXPECT_LT(gain["audio"]["peakDbfs"].get<double>(), 0.0);
    EXPECT_GT(gain["audio"]["peakDbfs"].get<double>(), -6.0);

    const json& none = (*classIn(report, "session_no_params.vst3", "effect"))["steps"]["params"];
    EXPECT_EQ(none["result"], "ok");
    EXPECT_EQ(none["text"], "no parameters");

    const json& rejects = (*classIn(report, "session_rejects_state.vst3", "effect"))["steps"];
    EXPECT_EQ(rejects["state"]["result"], "fail");
    EXPECT_THAT(rejects["state"]["text"].get<std::string>(), HasSubstr("loading into a fresh instance"));
    EXPECT_EQ(rejects["quit"]["result"], "ok");
    // With no parameter to lose, the same refusal is worth knowing, no more.
    const json& nothingToLose = (*classIn(report, "session_rejects_state_no_params.vst3", "effect"))["steps"];
    EXPECT_EQ(nothingToLose["state"]["result"], "warn");
    EXPECT_THAT(nothingToLose["state"]["text"].get<std::string>(), HasSubstr("nothing is lost"));
}

// The table: a row per class, a column per step, the text of each step that
// is not ok under its row, the count at the end.
TEST(TarvelCheck, TheTableShowsEachStepOfEachClass) {
    NoDisplay noDisplay;
    const ProcessResult r = tarvel({"--timeout", "2", fixture("session_exits_process"), fixture("session_gain")});
    ASSERT_TRUE(r.exited(1)) << describe(r);
    EXPECT_THAT(r.out, testing::StartsWith("class"));
    EXPECT_THAT(r.out, testing::ContainsRegex("scan +open +latency +audio +params +state +editor +quit +time"));
    const std::vector<std::string> exits = tableRow(r.out, "Session Gain (session_exits_process.vst3)");
    ASSERT_EQ(exits.size(), 10u) << r.out; // eight steps and the time, "0.12 s"
    // The settings are saved after a parameter set, which reaches the
    // plug-in in a block without samples: it exits there too.
    EXPECT_EQ(exits, (std::vector<std::string>{"ok", "ok", "ok", "crash", "ok", "crash", "skipped", "ok", exits[8], "s"}));
    EXPECT_THAT(r.out, HasSubstr("    audio: crash: "));
    EXPECT_THAT(r.out, HasSubstr("    editor: skipped: no display"));
    const std::vector<std::string> gain = tableRow(r.out, "Session Tone (session_gain.vst3)");
    EXPECT_EQ(gain, (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok", "ok", "skipped", "ok", gain.at(8), "s"}));
    EXPECT_THAT(r.out, HasSubstr("4 classes: 2 passed, 2 failed\n"));
}

// The HTML report on an X server of the test's own: each editor opened,
// shown in a screenshot beside the page, closed; the page needs nothing
// from elsewhere. The JSON of the same run names the screenshots.
TEST(TarvelCheck, TheReportHoldsScreenshotsOfTheEditors) {
    tv3test::XvfbDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    TempDir dir;
    const std::string folder = dir / "report";
    const ProcessResult r = tarvel({"--json", "--report", folder, fixture("x11_view"), fixture("session_gain")});
    ASSERT_TRUE(r.exited(0)) << describe(r);
    const json report = parse(r);

    const json& editor = (*classIn(report, "x11_view.vst3", "effect"))["steps"]["editor"];
    ASSERT_EQ(editor["result"], "ok") << editor;
    const std::string screenshot = editor["screenshot"];
    const auto size = pngSize(folder + "/" + screenshot);
    ASSERT_TRUE(size) << screenshot << " is no PNG";
    EXPECT_EQ(size->first, editor["width"].get<int>());
    EXPECT_EQ(size->second, editor["height"].get<int>());
    EXPECT_GT(colours(folder + "/" + screenshot), 1) << "the screenshot is blank";
    const json& none = (*classIn(report, "session_gain.vst3", "effect"))["steps"]["editor"];
    EXPECT_EQ(none["result"], "skipped");
    EXPECT_EQ(none["text"], "the plug-in has no editor");

    const std::string page = readFile(folder + "/index.html");
    ASSERT_THAT(page, HasSubstr("<!DOCTYPE html>"));
    EXPECT_THAT(page, HasSubstr("</html>"));
    EXPECT_THAT(page, HasSubstr("<style>"));
    EXPECT_THAT(page, testing::Not(HasSubstr("<script")));
    EXPECT_THAT(page, testing::Not(HasSubstr("http")));
    EXPECT_THAT(page, testing::Not(HasSubstr("<link")));
    // Every image is a file beside the page, and the editor's is among them.
    const std::regex image("<img src=\"([^\"]+)\"");
    std::vector<std::string> images;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), image); it != std::sregex_iterator(); ++it)
        images.push_back((*it)[1]);
    EXPECT_EQ(images, std::vector<std::string>{screenshot});
    for (const std::string& file : images) {
        EXPECT_EQ(file.find('/'), std::string::npos) << file;
        EXPECT_TRUE(pngSize(folder + "/" + file)) << file;
    }
    // Nothing half-written is left beside them.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "index.html" || name == screenshot) << name;
    }
    // On a display without --report, the editor is opened and closed, and
    // no screenshot is taken.
    const ProcessResult bare = tarvel({"--json", fixture("x11_view")});
    ASSERT_TRUE(bare.exited(0)) << describe(bare);
    const json bareReport = parse(bare);
    const json& shown = (*classIn(bareReport, "x11_view.vst3", "effect"))["steps"]["editor"];
    EXPECT_EQ(shown["result"], "ok") << shown;
    EXPECT_EQ(shown["text"], "opened (" + std::to_string(editor["width"].get<int>()) + "x" +
                                 std::to_string(editor["height"].get<int>()) + ") and closed");
    EXPECT_FALSE(shown.contains("screenshot"));
}

// Without a display, --report starts an Xvfb of tarvel's own for the
// screenshots; without a display and without --report, the editor step is
// skipped and says why.
TEST(TarvelCheck, WithoutADisplayTheReportBringsItsOwn) {
    NoDisplay noDisplay;
    TempDir dir;
    const std::string folder = dir / "report";
    const ProcessResult r = tarvel({"--json", "--report", folder, fixture("x11_view")});
    ASSERT_TRUE(r.exited(0)) << describe(r);
    const json report = parse(r);
    const json& editor = (*classIn(report, "x11_view.vst3", "effect"))["steps"]["editor"];
    ASSERT_EQ(editor["result"], "ok") << editor;
    EXPECT_TRUE(pngSize(folder + "/" + editor["screenshot"].get<std::string>()));

    const ProcessResult bare = tarvel({"--json", fixture("x11_view")});
    ASSERT_TRUE(bare.exited(0)) << describe(bare);
    const json bareReport = parse(bare);
    const json& skipped = (*classIn(bareReport, "x11_view.vst3", "effect"))["steps"]["editor"];
    EXPECT_EQ(skipped["result"], "skipped");
    EXPECT_THAT(skipped["text"].get<std::string>(), HasSubstr("DISPLAY is not set"));
    EXPECT_FALSE(skipped.contains("screenshot"));
}

struct UsageCase {
    std::vector<std::string> arguments;
    int status;
    std::string says;
};

// 64 for a command line tarvel cannot use, 1 for a check that found a
// failure (a bundle that is not there fails its scan), before any work for
// a report that cannot be written.
TEST(TarvelCheck, ExitStatuses) {
    NoDisplay noDisplay;
    TempDir dir;
    const std::string file = dir / "file";
    std::ofstream(file) << "not a folder";
    const std::vector<UsageCase> cases = {
        {{}, 64, "check needs a bundle or a folder"},
        {{fixture("session_gain"), "--timeout", "0"}, 64, "--timeout needs seconds"},
        {{fixture("session_gain"), "--timeout", "soon"}, 64, "--timeout needs a number"},
        {{fixture("session_gain"), "--timeout"}, 64, "--timeout needs a value"},
        {{fixture("session_gain"), "--report"}, 64, "--report needs a value"},
        {{fixture("session_gain"), "--bogus"}, 64, "unknown option --bogus"},
        {{dir / "missing.vst3"}, 1, ""},
        {{fixture("session_gain"), "--report", file + "/report"}, 1, "cannot write the report"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const ProcessResult r = tarvel(c.arguments);
        EXPECT_TRUE(r.exited(c.status)) << describe(r);
        EXPECT_THAT(r.err, HasSubstr(c.says));
        if (c.status == 64) {
            EXPECT_THAT(r.err, HasSubstr("usage: tarvel"));
        }
    }
    const ProcessResult missing = tarvel({dir / "missing.vst3"});
    const std::vector<std::string> row = tableRow(missing.out, "missing.vst3");
    ASSERT_EQ(row.size(), 10u) << missing.out;
    EXPECT_EQ(row[0], "fail");
    EXPECT_EQ(row[1], "skipped");
    EXPECT_FALSE(std::filesystem::exists(file + "/report"));
}

} // namespace

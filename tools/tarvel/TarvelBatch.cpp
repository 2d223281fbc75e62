// Rendering many files through one plug-in, several at once, each file in
// helpers of its own: a plug-in that crashes or hangs on one file costs that
// file, and the batch goes on with fresh helpers for the next.
#include "Tarvel.h"
#include "TarvelMidi.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarvel {
namespace {

// The most renders at once --jobs may ask for: far more than any machine
// has processors, and few enough that the helpers' pipes and processes stay
// within what a user may open.
constexpr unsigned kMostJobs = 256;

unsigned processors() {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        n = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    return std::min(n, kMostJobs);
}

// A failure's text on one line, so that each file's outcome is one line for
// scripts to read (a plug-in's own text may hold line feeds).
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// The lines of the jobs, each written whole: a job's lines never run into
// another's, and the lines of one file stay together.
class Lines {
public:
    void say(std::initializer_list<std::string> texts) {
        std::string lines;
        for (const std::string& text : texts) lines += "tarvel: " + text + "\n";
        const std::lock_guard<std::mutex> hold(lock_);
        std::fputs(lines.c_str(), stderr);
        std::fflush(stderr);
    }

private:
    std::mutex lock_;
};

// "# ..." and blank lines are passed over; a path is the whole line, spaces
// and all (without the carriage return of a file written on Windows).
std::vector<std::string> readList(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw Failure("could not read the batch list " + path);
    std::vector<std::string> inputs;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line.front() == '#') continue;
        inputs.push_back(line);
    }
    if (in.bad()) throw Failure("could not read the batch list " + path);
    return inputs;
}

// The output of each input, DIR/<its file name>, checked before any work:
// two inputs of one name would write one output, and an output that is its
// own input would replace the file while it is read.
std::vector<std::string> outputsOf(const std::vector<std::string>& inputs, const std::string& outDir) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(outDir, error)) throw Failure("the output folder " + outDir + " does not exist");
    std::vector<std::string> outputs;
    std::map<std::string, std::string> named; // file name -> the input that has it
    for (const std::string& in : inputs) {
        const fs::path name = fs::path(in).filename();
        if (name.empty() || name == "." || name == "..") throw UsageError(in + " names no file to render");
        auto [at, fresh] = named.emplace(name.string(), in);
        if (!fresh) {
            throw UsageError(at->second + " and " + in + " have the same file name: both would be written to " +
                             (fs::path(outDir) / name).string());
        }
        const fs::path out = fs::path(outDir) / name;
        // The same path however written, or one file by two names (a link).
        std::error_code inError, outError;
        const fs::path inPath = fs::weakly_canonical(in, inError), outPath = fs::weakly_canonical(out, outError);
        const bool same = (!inError && !outError && inPath == outPath) || fs::equivalent(in, out, error);
        if (same) throw UsageError("the output of " + in + " would be " + out.string() + ", the input itself");
        outputs.push_back(out.string());
    }
    return outputs;
}

enum class Outcome { notRendered, done, failed };

} // namespace

int runBatch(const Options& options, const RenderOptions& render, const BatchOptions& batch) {
    checkRenderNumbers(render);
    // One settings file for many renders would keep only the last one's.
    if (render.saveState) throw UsageError("--save-state cannot be used with a batch");
    // A batch renders audio files; a MIDI file takes the place of the input.
    if (render.midi) throw UsageError("--midi cannot be used with a batch");
    std::vector<std::string> inputs = batch.inputs;
    if (batch.listFile) {
        const std::vector<std::string> listed = readList(*batch.listFile);
        inputs.insert(inputs.end(), listed.begin(), listed.end());
    }
    if (inputs.empty()) throw UsageError("a batch needs input files (--batch IN... or --batch-list FILE)");
    if (batch.outDir.empty()) throw UsageError("a batch needs --out-dir DIR");
    if (batch.jobs && (*batch.jobs < 1 || *batch.jobs > kMostJobs))
        throw UsageError("--jobs needs a number from 1 to " + std::to_string(kMostJobs));
    const std::vector<std::string> outputs = outputsOf(inputs, batch.outDir);
    std::optional<PluginBridgeState> state;
    if (render.state) state.emplace(readStateFile(*render.state));
    const Transport transport = renderTransport(render, nullptr);
    // Learnt from the first files, believed by the rest.
    const auto refusedOpens = std::make_shared<RefusedOpens>();

    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", spent.count());
        return std::string(text);
    };
    InterruptWatch interrupts;
    Lines lines;
    std::vector<Outcome> outcomes(inputs.size(), Outcome::notRendered);
    try {
        // One scan for the whole batch.
        ChosenClass chosen = chooseClass(options, render.bundle, render.cid);
        if (render.notes) chosen.instrument = true;
        interrupts.check();

        std::atomic<std::size_t> next{0};
        // Each job takes the next file not yet taken until none are left or a
        // signal was noted. Every file is a render of its own, in helpers of
        // its own, exactly as `tarvel render IN OUT` would make it.
        auto job = [&] {
            for (;;) {
                if (interrupts.signal() != 0) return;
                const std::size_t i = next.fetch_add(1);
                if (i >= inputs.size()) return;
                RenderOptions one = render;
                one.refusedOpens = refusedOpens;
                one.input = inputs[i];
                one.output = outputs[i];
                one.progress = false;
                try {
                    AudioReader input(one.input);
                    checkRenderInput(one, input);
                    const std::int64_t clipped = renderFile(options, one, chosen, input, state, interrupts, transport);
                    outcomes[i] = Outcome::done;
                    if (clipped > 0)
                        lines.say({one.input + ": " + std::to_string(clipped) + " samples clipped", "done " + one.input});
                    else
                        lines.say({"done " + one.input});
                } catch (const Interrupted&) {
                    return;
                } catch (const std::exception& e) {
                    // A failure that came with a signal is the signal's doing.
                    if (interrupts.signal() != 0) return;
                    outcomes[i] = Outcome::failed;
                    lines.say({"failed " + one.input + ": " + oneLine(e.what())});
                } catch (...) {
                    // Nothing may leave a job's thread: that would end tarvel
                    // with the other jobs' helpers still running.
                    if (interrupts.signal() != 0) return;
                    outcomes[i] = Outcome::failed;
                    lines.say({"failed " + one.input + ": an unexpected error"});
                }
            }
        };
        const auto wanted = batch.jobs ? static_cast<std::size_t>(*batch.jobs) : processors();
        const auto count = std::min<std::size_t>(wanted, inputs.size());
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < count; ++t) {
            try {
                threads.emplace_back(job);
            } catch (const std::system_error& e) {
                // Fewer jobs than asked still render every file.
                if (threads.empty()) throw Failure(std::string("could not start a job: ") + e.what());
                break;
            }
        }
        for (std::thread& t : threads) t.join();
    } catch (const Interrupted&) {
    } catch (const Failure&) {
        if (interrupts.signal() == 0) throw;
    }

    const auto counted = [&](Outcome o) { return std::count(outcomes.begin(), outcomes.end(), o); };
    const auto done = counted(Outcome::done), failed = counted(Outcome::failed);
    if (interrupts.signal() != 0) {
        lines.say({"interrupted; " + std::to_string(done) + " done, " + std::to_string(failed) + " failed, " +
                   std::to_string(counted(Outcome::notRendered)) + " not rendered in " + seconds()});
        return interrupts.status();
    }
    lines.say({std::to_string(done) + " done, " + std::to_string(failed) + " failed in " + seconds()});
    return failed > 0 ? 1 : 0;
}

} // namespace tarvel

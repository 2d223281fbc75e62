// tarvel: scan plug-in bundles, list a plug-in's parameters, render audio
// files through plug-ins and edit their settings in their own editors, each in
// a helper process of its own.
#include "Tarvel.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Returned by main when any exception other than a usage error escapes, a tarvel::Failure among
// them.
constexpr int kStatusFailed = 1;
// Returned by main after a usage error, once the message and kUsage are on standard error; 64 is
// the value sysexits.h calls EX_USAGE.
constexpr int kStatusUsage = 64;

// Printed in full after every usage error's own line, so it has to end with a newline of its own.
constexpr const char* kUsage =
    "usage: tarvel [--helper PATH] scan <bundle or folder>...\n"
    "       tarvel [--helper PATH] params <bundle> [--cid ID]\n"
    "       tarvel [--helper PATH] render <bundle> <in> <out> [--cid ID] [--param ID|TITLE=VALUE]...\n"
    "              [--state FILE] [--save-state FILE] [--block N] [--tail SECONDS] [--notes]\n"
    "              [--format float|double|pcm8|pcm16|pcm24|pcm32|ulaw|alaw]\n"
    "              [--tempo BPM] [--time-signature N/D] [--automate ID|TITLE=FILE]...\n"
    "       tarvel [--helper PATH] render <bundle> <out> --midi FILE [--rate R] [--channels 1|2] [...as above]\n"
    "       tarvel [--helper PATH] render <bundle> --batch <in>... | --batch-list FILE --out-dir DIR [--jobs N]\n"
    "              [the options of render but --save-state]\n"
    "       tarvel [--helper PATH] edit <bundle> [--cid ID] [--state FILE] --save-state FILE [--title TEXT]\n"
    "       tarvel tone <out.wav> [--seconds S] [--channels C] [--rate R]\n"
    "       tarvel [--helper PATH] check <bundle or folder>... [--json] [--report DIR] [--timeout S]\n";

// Parses the whole text as one finite double, or throws a UsageError naming the option. "1.5"
// gives 1.5; "1.5s" fails because end stops at 's'; "" fails; "inf" and "nan" parse but fail
// isfinite; "1e999" fails on ERANGE. strtod still accepts leading blanks and hex forms such as
// "0x10".
double number(const std::string& text, const char* what) {
    char* end = nullptr;
    // strtod only sets errno on failure, so a stale value from earlier would reject a good number.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v))
        throw tarvel::UsageError(std::string(what) + " needs a number, not \"" + text + "\"");
    return v;
}

// Goes through number, so "1e3" gives 1000 and "2.0" gives 2, while "2.5" is refused. The 1e15
// bound keeps the cast to int64 well inside its range.
std::int64_t integer(const std::string& text, const char* what) {
    const double v = number(text, what);
    if (v != std::floor(v) || std::fabs(v) > 1e15) throw tarvel::UsageError(std::string(what) + " needs a whole number");
    return static_cast<std::int64_t>(v);
}

// The helper installed beside this tarvel (bin/ and libexec/tarvel/ under one
// prefix, wherever that prefix was moved), else the one built beside it.
std::string defaultHelper() {
    // The error_code overloads do not throw; where /proc/self/exe cannot be read, the built-in
    // path is used instead.
    std::error_code error;
    // On Linux this link names the running binary, so a prefix that was moved is still found.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // TARVEL_INSTALLED_HELPER is taken relative to the directory that holds the binary.
        const std::filesystem::path installed = self.parent_path() / TARVEL_INSTALLED_HELPER;
        // Used only if it can be run. lexically_normal collapses any "." or ".." segments that the
        // join produced.
        if (::access(installed.c_str(), X_OK) == 0) return installed.lexically_normal();
    }
    // Reached when the link cannot be read or the installed helper is not executable.
    return TARVEL_DEFAULT_HELPER;
}

// "--param KEY=VALUE". KEY is a parameter id (digits) or its title; after an
// id a bare number is the normalized value (0 to 1), anything else, and
// everything after a title, is the value as the plug-in writes it.
tarvel::ParameterSetting parameterSetting(const std::string& v) {
    const std::size_t eq = v.find('=');
    // The split is at the first '=', and neither side may be empty: "=5" and "Gain=" are refused,
    // while "Mode=a=b" gives key "Mode" and value "a=b".
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
        throw tarvel::UsageError("--param needs ID=VALUE or TITLE=VALUE");
    tarvel::ParameterSetting setting;
    // Keeps the text exactly as typed so that later messages can quote it.
    setting.given = v;
    const std::string key = v.substr(0, eq), value = v.substr(eq + 1);
    // A key made only of digits is always taken as an id, so a title that is all digits cannot be
    // named this way. An empty key cannot reach here.
    if (key.find_first_not_of("0123456789") == std::string::npos) {
        const std::int64_t id = integer(key, "--param's id");
        // Ids run from 0 to 4294967295; "4294967296" is refused. integer goes through a double,
        // which is exact for digit strings this short.
        if (id < 0 || id > 0xFFFFFFFFll) throw tarvel::UsageError("--param's id must fit 32 bits");
        setting.id = static_cast<std::uint32_t>(id);
        char* end = nullptr;
        errno = 0;
        const double normalized = std::strtod(value.c_str(), &end);
        // The value counts as normalized only if all of it is a finite number. Hex floats such as
        // "0x1p-1", which strtod accepts, are sent to the text path by the x/p test, and so are
        // "inf", "nan" and "0.5dB".
        if (*end == '\0' && errno == 0 && std::isfinite(normalized) && value.find_first_of("xXpP") == std::string::npos) {
            // A number outside 0 to 1 after an id is an error, not text: "3=-20" throws, while
            // "3=0.25" sets 0.25.
            if (normalized < 0 || normalized > 1) throw tarvel::UsageError("--param's value is normalized: 0 to 1");
            setting.normalized = normalized;
            return setting;
        }
    } else {
        // After a title the value is always text, even "0.5".
        setting.title = key;
    }
    // Both routes end here: a title, or an id whose value was not a plain number; the plug-in
    // reads the text itself.
    setting.text = value;
    return setting;
}

// "--time-signature N/D": a numerator of 1 to 255 over a power of two from 1
// to 128, as the plug-in is told it.
std::pair<std::int64_t, std::int64_t> timeSignatureOf(const std::string& text) {
    const std::size_t slash = text.find('/');
    const char* wanted = "--time-signature needs N/D: a numerator of 1 to 255 over a power of two from 1 to 128";
    // Requires exactly one slash, only digits, and one to three digits on each side: "7/8" passes,
    // while "/4", "4/", "4/4/4" and "4:4" fail. The digit limits keep stoll clear of overflow.
    if (slash == std::string::npos || text.find_first_not_of("0123456789/") != std::string::npos ||
        slash == 0 || slash + 1 == text.size() || text.find('/', slash + 1) != std::string::npos ||
        slash > 3 || text.size() - slash - 1 > 3) {
        throw tarvel::UsageError(wanted);
    }
    const std::int64_t n = std::stoll(text.substr(0, slash)), d = std::stoll(text.substr(slash + 1));
    // d & (d - 1) is zero only for powers of two: 8 & 7 is 0, but 6 & 5 is 4, so 6/6 is refused.
    // The upper bounds come from tarvel's constants.
    if (n < 1 || n > tarvel::kMaxTimeSigNumerator || d < 1 || d > tarvel::kMaxTimeSigDenominator || (d & (d - 1)) != 0)
        throw tarvel::UsageError(wanted);
    return {n, d};
}

// An option that takes one value each time it is given; values are checked
// after parsing, so that the messages are tarvel's own.
CLI::Option* valueOption(CLI::App* app, const std::string& name, std::string& into, const std::string& help) {
    // expected(1) makes each occurrence take exactly one value. A missing value becomes an
    // ArgumentMismatch, which complaint rewords.
    return app->add_option(name, into, help)->expected(1);
}

// The command line parser's own complaints, in tarvel's words where tarvel
// has some: an option given without its value, a word it does not know.
std::string complaint(const CLI::ParseError& e) {
    const std::string what = e.what();
    // Depends on the parser's message starting with the option's name and a colon. Any other form
    // is passed on unchanged.
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        const std::size_t colon = what.find(':');
        if (colon != std::string::npos && what.compare(0, 2, "--") == 0)
            return what.substr(0, colon) + " needs a value";
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        // The text after the first ": " is what was left over. A leading '-' marks it as an
        // option, so "--foo" reads "unknown option --foo".
        const std::size_t colon = what.find(": ");
        if (colon != std::string::npos) {
            const std::string extra = what.substr(colon + 2);
            return (extra.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + extra;
        }
    }
    return what;
}

// Holds the parser and every value it fills. The options write into these members during parse,
// and run reads them afterwards.
struct Command {
    CLI::App app{"tarvel: scans VST3 plug-ins, renders audio files through them and edits their settings, "
                 "each plug-in in a helper process of its own",
                 "tarvel"};
    // Worked out before parsing; a --helper given on the command line overwrites it.
    std::string helper = defaultHelper();
    // Shared by every subcommand. require_subcommand(1) lets only one subcommand parse, so their
    // values never mix.
    std::vector<std::string> positional;
    // Numeric values are kept as strings and converted in run by number and integer, so that bad
    // input gets tarvel's messages rather than the parser's.
    std::string cid, state, saveState, format, title, block, tail, seconds, channels, rate;
    std::string report, timeout;
    bool json = false;
    std::vector<std::string> params;
    bool notes = false;
    std::string midi, tempo, timeSignature;
    std::vector<std::string> automate;
    bool batch = false;
    std::string batchList, outDir, jobs;
    // params_ carries the underscore because params is already the vector of --param values.
    CLI::App *scan, *params_, *render, *edit, *tone, *check;

    Command() {
        // Exactly one subcommand must be given.
        app.require_subcommand(1);
        app.failure_message(CLI::FailureMessage::simple);
        valueOption(&app, "--helper", helper, "the TarvelVST3Host to run (else the one installed beside tarvel)");

        scan = app.add_subcommand("scan", "list the classes of bundles, or of every bundle in a folder");
        scan->add_option("paths", positional, "bundles or folders");

        params_ = app.add_subcommand("params", "list a class's parameters");
        params_->add_option("bundle", positional, "the .vst3 bundle");
        valueOption(params_, "--cid", cid, "the class id; else the bundle's first effect, else its first instrument");

        render = app.add_subcommand("render", "run an audio file through a plug-in");
        render->add_option("files", positional, "BUNDLE IN OUT: the plug-in, the input and the output file");
        valueOption(render, "--cid", cid, "the class id; else the bundle's first effect, else its first instrument");
        render->add_option("--param", params,
                           "ID=VALUE or TITLE=VALUE: set a parameter before the first block; a bare number after an "
                           "id is normalized (0 to 1), any other value is read by the plug-in as it writes it "
                           "(Threshold=-20)")
            ->allow_extra_args(false);
        valueOption(render, "--state", state, "load settings saved by --save-state or edit");
        valueOption(render, "--save-state", saveState, "save the settings after the render");
        valueOption(render, "--block", block, "frames per block (512)");
        valueOption(render, "--tail", tail, "seconds rendered from silence after the input (0 to 3600)");
        render->add_flag("--notes", notes, "play a built-in phrase instead of the input's samples");
        valueOption(render, "--format", format,
                    std::string("the output's sample format: ") + tarvel::sampleFormatNames());
        valueOption(render, "--midi", midi,
                    "play this standard MIDI file into an instrument; render then takes BUNDLE OUT, no input");
        valueOption(render, "--rate", rate, "with --midi: the output's sample rate (48000)");
        valueOption(render, "--channels", channels, "with --midi: the output's channels, 1 or 2 (2)");
        valueOption(render, "--tempo", tempo,
                    "the tempo the plug-in is told, 1 to 999 BPM (else the MIDI file's first, else 120)");
        valueOption(render, "--time-signature", timeSignature,
                    "the time signature the plug-in is told, N/D (else the MIDI file's first, else 4/4)");
        render->add_option("--automate", automate,
                           "ID=FILE or TITLE=FILE: set the parameter at the times FILE lists, one \"seconds value\" "
                           "a line, values as --param takes them, each before the block it falls in")
            ->allow_extra_args(false);
        render->add_flag("--batch", batch, "render many files: the arguments after the bundle are the inputs");
        valueOption(render, "--batch-list", batchList, "render the files this file lists, one a line (# comments)");
        valueOption(render, "--out-dir", outDir, "the existing folder a batch writes to, each output named as its input");
        valueOption(render, "--jobs", jobs, "renders of a batch at once (else one per processor)");

        edit = app.add_subcommand("edit", "show a plug-in's own editor and save its settings when it is closed");
        edit->add_option("bundle", positional, "the .vst3 bundle");
        valueOption(edit, "--cid", cid, "the class id; else the bundle's first effect, else its first instrument");
        valueOption(edit, "--state", state, "load these settings first");
        valueOption(edit, "--save-state", saveState, "where the settings go when the editor is closed (required)");
        valueOption(edit, "--title", title, "the window's title (else the class name)");

        tone = app.add_subcommand("tone", "write a float WAV test signal");
        tone->add_option("out", positional, "the WAV file to write");
        valueOption(tone, "--seconds", seconds, "length (3)");
        valueOption(tone, "--channels", channels, "channels (2)");
        valueOption(tone, "--rate", rate, "sample rate (48000)");

        check = app.add_subcommand("check", "check that every class of bundles works in this host, step by step");
        check->add_option("paths", positional, "bundles or folders");
        check->add_flag("--json", json, "the results as JSON on standard output");
        valueOption(check, "--report", report, "write index.html and the editors' screenshots into this folder");
        valueOption(check, "--timeout", timeout, "each step's deadline in seconds (10)");
        // The subcommands report their own parse failures in the same simple form as the top
        // level.
        for (CLI::App* sub : {scan, params_, render, edit, tone, check}) sub->failure_message(CLI::FailureMessage::simple);
    }

    // Tells "not given" apart from "given empty", which a plain string cannot, since these strings
    // start out empty. The count is taken on the subcommand that owns the option.
    std::optional<std::string> given(const std::string& value, CLI::App* app, const std::string& name) const {
        if (app->count(name) == 0) return std::nullopt;
        return value;
    }

    int run() {
        tarvel::Options options;
        options.helper = helper;
        if (scan->parsed()) {
            // A bare "tarvel scan" stops here, before runScan.
            if (positional.empty()) throw tarvel::UsageError("scan needs a bundle or a folder");
            return tarvel::runScan(options, positional);
        }
        if (params_->parsed()) {
            if (positional.size() != 1) throw tarvel::UsageError("params needs a bundle");
            return tarvel::runParams(options, positional[0], given(cid, params_, "--cid"));
        }
        if (render->parsed()) {
            tarvel::RenderOptions r;
            tarvel::BatchOptions b;
            // Either --batch or --batch-list turns a render into a batch.
            const bool isBatch = batch || render->count("--batch-list") > 0;
            if (isBatch) {
                if (render->count("--midi")) throw tarvel::UsageError("--midi cannot be used with a batch");
                if (positional.empty()) throw tarvel::UsageError("render needs a bundle");
                // Every positional after the bundle is an input. With --batch-list there may be
                // none.
                b.inputs.assign(positional.begin() + 1, positional.end());
                if (render->count("--batch-list")) b.listFile = batchList;
                if (render->count("--out-dir")) b.outDir = outDir;
                if (render->count("--jobs")) b.jobs = integer(jobs, "--jobs");
                // The positionals are rewritten so that the size check of the non-MIDI branch
                // passes, leaving r.input and r.output empty; --midi was already refused above.
                positional = {positional[0], "", ""}; // the files are the batch's
            } else if (render->count("--out-dir") || render->count("--jobs")) {
                throw tarvel::UsageError("--out-dir and --jobs go with --batch or --batch-list");
            }
            if (render->count("--midi")) {
                // A MIDI render has no input file: exactly the bundle and the output.
                if (positional.size() != 2)
                    throw tarvel::UsageError("render with --midi needs a bundle and an output file, and no input");
                if (notes) throw tarvel::UsageError("--notes and --midi each choose what is played: give one");
                r.bundle = positional[0];
                r.output = positional[1];
                r.midi = midi;
                if (render->count("--rate")) {
                    const std::int64_t v = integer(rate, "--rate");
                    if (v < 8000 || v > 384000) throw tarvel::UsageError("--rate needs a sample rate from 8000 to 384000");
                    r.rate = static_cast<int>(v);
                }
                if (render->count("--channels")) {
                    const std::int64_t v = integer(channels, "--channels");
                    if (v < 1 || v > 2) throw tarvel::UsageError("--channels needs 1 or 2");
                    r.channels = static_cast<int>(v);
                }
            } else {
                if (positional.size() != 3)
                    throw tarvel::UsageError("render needs a bundle, an input and an output file");
                // Without --midi, the rate and channels come from the input file, so these options
                // are refused, in a batch too.
                if (render->count("--rate") || render->count("--channels"))
                    throw tarvel::UsageError("--rate and --channels go with --midi; the input file gives them");
                r.bundle = positional[0];
                r.input = positional[1];
                r.output = positional[2];
            }
            if (render->count("--tempo")) {
                const double v = number(tempo, "--tempo");
                // Written as a negated range test, so a NaN would fail it as well; number has
                // already refused one.
                if (!(v >= tarvel::kMinTempo && v <= tarvel::kMaxTempo))
                    throw tarvel::UsageError("--tempo needs beats per minute from 1 to 999");
                r.transport.tempo = v;
            }
            if (render->count("--time-signature")) {
                const auto [n, d] = timeSignatureOf(timeSignature);
                r.transport.numerator = n;
                r.transport.denominator = d;
            }
            r.cid = given(cid, render, "--cid");
            r.state = given(state, render, "--state");
            r.saveState = given(saveState, render, "--save-state");
            // Only checked as numbers here; their ranges are not tested in this function.
            if (render->count("--block")) r.block = integer(block, "--block");
            if (render->count("--tail")) r.tailSeconds = number(tail, "--tail");
            r.notes = notes;
            if (render->count("--format")) {
                if (!tarvel::isSampleFormatName(format))
                    throw tarvel::UsageError("--format needs one of " + std::string(tarvel::sampleFormatNames()));
                r.format = format;
            }
            // A malformed --param throws a UsageError from parameterSetting, before any helper is
            // started.
            for (const std::string& p : params) r.parameters.push_back(parameterSetting(p));
            for (const std::string& a : automate) r.automation.push_back(tarvel::readAutomation(a));
            // The batch uses the same RenderOptions; its bundle is positional[0], as set above.
            if (isBatch) return tarvel::runBatch(options, r, b);
            return tarvel::runRender(options, r);
        }
        if (edit->parsed()) {
            tarvel::EditOptions e;
            if (positional.size() != 1) throw tarvel::UsageError("edit needs one bundle");
            // "--save-state ''" is refused as well as a missing option.
            if (edit->count("--save-state") == 0 || saveState.empty())
                throw tarvel::UsageError("edit needs --save-state FILE");
            e.bundle = positional[0];
            e.saveState = saveState;
            e.cid = given(cid, edit, "--cid");
            e.state = given(state, edit, "--state");
            e.title = given(title, edit, "--title");
            return tarvel::runEdit(options, e);
        }
        if (tone->parsed()) {
            if (positional.size() != 1) throw tarvel::UsageError("tone needs an output file");
            // Defaults are 3 s, 2 channels and 48000 Hz; each given value is checked only against
            // the limits below.
            const double s = tone->count("--seconds") ? number(seconds, "--seconds") : 3;
            const std::int64_t c = tone->count("--channels") ? integer(channels, "--channels") : 2;
            const std::int64_t r = tone->count("--rate") ? integer(rate, "--rate") : 48000;
            if (c < 1 || c > 64 || r < 1 || r > 1000000 || s > 3600)
                throw tarvel::UsageError("tone: channels 1 to 64, a rate up to 1000000, at most an hour");
            return tarvel::runTone(positional[0], s, static_cast<int>(c), static_cast<int>(r));
        }
        if (check->parsed()) {
            tarvel::CheckOptions c;
            if (positional.empty()) throw tarvel::UsageError("check needs a bundle or a folder");
            c.paths = positional;
            c.json = json;
            c.report = given(report, check, "--report");
            if (c.report && c.report->empty()) throw tarvel::UsageError("--report needs a folder");
            // Without --timeout, each step gets tarvel's default deadline.
            c.timeoutSeconds = check->count("--timeout") ? number(timeout, "--timeout") : tarvel::kCheckDefaultTimeoutSeconds;
            return tarvel::runCheck(options, c);
        }
        // Reached only if no subcommand reports being parsed.
        throw tarvel::UsageError("no command given");
    }
};

// The command a command line names, looked at before the parser so that a
// word that is no command gets a plain answer; nothing when none is given.
std::optional<std::string> commandWord(int argc, char** argv) {
    // Skips --helper and the value after it, --helper=VALUE, and any word starting with '-'.
    // "tarvel --helper /x scan a" gives "scan"; "tarvel -h" gives nothing.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--helper") {
            ++i;
            continue;
        }
        if (a.rfind("--helper=", 0) == 0 || a.rfind("-", 0) == 0) continue;
        return a;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::optional<std::string> word = commandWord(argc, argv);
        bool asksForHelp = false;
        // A help flag anywhere counts, even after the command.
        for (int i = 1; i < argc; ++i) asksForHelp = asksForHelp || std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h";
        // With no command word and no help flag, the parser is never run; the user sees this
        // message and the usage text.
        if (!word && !asksForHelp) throw tarvel::UsageError("no command given");
        static const char* const kCommands[] = {"scan", "params", "render", "edit", "tone", "check"};
        // A word that is no command, such as "scna", gets "unknown command scna" and the usage
        // text rather than the parser's own message.
        if (word && std::find(std::begin(kCommands), std::end(kCommands), *word) == std::end(kCommands))
            throw tarvel::UsageError("unknown command " + *word);
        // Built only after these checks, so defaultHelper runs only for command lines that name a
        // known command or ask for help.
        Command command;
        try {
            command.app.parse(argc, argv);
        } catch (const CLI::CallForHelp& e) {
            // Help output goes through the parser's exit, and its return value becomes tarvel's
            // exit status.
            return command.app.exit(e);
        } catch (const CLI::CallForAllHelp& e) {
            return command.app.exit(e);
        } catch (const CLI::ParseError& e) {
            // Every other parse failure is reworded by complaint and then handled as a usage
            // error, so the usage text follows it.
            throw tarvel::UsageError(complaint(e));
        }
        return command.run();
    } catch (const tarvel::UsageError& e) {
        // The message comes first, then the whole usage text, both on standard error.
        std::fprintf(stderr, "tarvel: %s\n%s", e.what(), kUsage);
        return kStatusUsage;
    } catch (const std::exception& e) { // tarvel::Failure among them
        std::fprintf(stderr, "tarvel: %s\n", e.what());
        return kStatusFailed;
    }
}

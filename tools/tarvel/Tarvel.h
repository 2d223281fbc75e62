// The tarvel command: scans bundles, lists parameters, renders audio files
// through plug-ins and shows their editors, all through the helper, so that a
// plug-in that crashes or hangs costs tarvel an error message, not its life.
#pragma once

#include "TarvelPluginBridge/PluginBridgeScanResult.h"
#include "TarvelPluginBridge/PluginBridgeSession.h"
#include "TarvelPluginBridge/PluginBridgeState.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct sf_private_tag; // libsndfile's SNDFILE

namespace tarvel {

// A failure to tell the user about; main prints "tarvel: <what>" and exits 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A command line that makes no sense; main prints the usage and exits 64.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string helper; // the TarvelVST3Host to run
};

// ---- interruptions ----
// Thrown where a command notices that it was asked to stop.
struct Interrupted {};

// While it lives, SIGINT and SIGTERM are noted instead of ending tarvel, so
// that a command can end its helpers in order and leave no half-made file.
// Session helpers run in process groups of their own: a Ctrl-C typed at the
// terminal reaches tarvel only, which then ends them itself (and a helper
// whose parent died anyway ends with it).
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The signal noted, or 0.
    int signal() const;
    // Throws Interrupted once a signal was noted.
    void check() const;
    // What the command exits with once interrupted: 128 + the signal.
    int status() const { return 128 + signal(); }

private:
    struct Saved;
    std::unique_ptr<Saved> previous_;
};

// Whether a SIGINT or SIGTERM was noted while an InterruptWatch lived: what
// the sessions of a render ask while they wait, so that a Ctrl-C does not
// wait out the deadline of a block the plug-in hangs in.
bool interruptNoted();

// ---- scan ----
// Runs `helper --scan-one bundle` and reads its report.
PluginBridgeScanResult scanBundle(const Options& options, const std::string& bundle);
// Bundles named on the command line: a folder that is not itself a bundle
// stands for the *.vst3 inside it, sorted.
std::vector<std::string> bundlesIn(const std::vector<std::string>& paths);
int runScan(const Options& options, const std::vector<std::string>& paths);
// A scan under the caller's deadline, telling a helper that crashed or ran
// out of time from a bundle that could not be opened (whose report says so).
struct TimedScan {
    enum class Ending { reported, crashed, hung };
    PluginBridgeScanResult result; // `error` set when there is no report
    Ending ending = Ending::reported;
};
TimedScan scanBundleWithin(const Options& options, const std::string& bundle, double seconds);

// ---- settings files ----
// The file form is PluginBridgeState's: these say what fails in tarvel's words.
void writeStateFile(const std::string& path, const PluginBridgeState& state);
PluginBridgeState readStateFile(const std::string& path);
// Fails, before any work is done, when the settings file could not be written
// later: its folder is missing or not writable.
void checkStateFileWritable(const std::string& path);

// ---- sessions ----
// How long a block may take in the helper before it counts as hung: 10
// seconds, or TARVEL_BLOCK_SECONDS (above 0, at most 3600) where set, for a
// plug-in known to be slow or a test that waits for one that hangs.
double blockSecondsWanted();
inline const double kBlockSeconds = blockSecondsWanted();

struct ChosenClass {
    std::string cid;
    std::string name;
    bool instrument = false;
};
// The class named by `cid`, or the first effect, or else the first instrument.
ChosenClass chooseClass(const Options& options, const std::string& bundle, const std::optional<std::string>& cid);

// The transport the plug-in is told; what is absent the helper tells as 120
// and 4/4.
struct Transport {
    std::optional<double> tempo;
    std::optional<std::int64_t> numerator, denominator;
};
// Tempo and time signature limits, as the helper takes them.
inline constexpr double kMinTempo = 1, kMaxTempo = 999;
inline constexpr int kMaxTimeSigNumerator = 255, kMaxTimeSigDenominator = 128;

// Starts a helper and opens the class in it; nothing (and the helper's text
// in `error`) when the plug-in refuses, for example this channel count. A
// helper that cannot be started or is lost throws Failure. `maxInFlight`
// blocks may be outstanding at once (send, then receive). Where
// `stopsOnInterrupt`, every wait of the session (a block, a reply) ends as
// soon as interruptNoted(), with a Failure; quit still ends the helper in
// order. A command that still has requests to make after a stop (edit closes
// its editor) leaves it off.
std::unique_ptr<PluginBridgeSession> openSession(const Options& options, const std::string& bundle,
                                                 const ChosenClass& chosen, double sampleRate,
                                                 std::int64_t maxBlock, std::int64_t channels, std::string* error,
                                                 std::size_t maxInFlight = 1, const Transport& transport = {},
                                                 bool stopsOnInterrupt = false);
// What went wrong, for the user: the helper's text, or what happened to the
// connection and how the helper ended when that says more (a plug-in that
// crashed takes its helper down with a signal).
std::string describe(const PluginBridgeSessionError& error);
// Throws Failure for an error, and for a latency (told in any reply) that no
// render can make up for.
void check(const PluginBridgeSession& session, const std::optional<PluginBridgeSessionError>& error);
template <class T>
T checked(const PluginBridgeSession& session, PluginBridgeExpected<T, PluginBridgeSessionError> result) {
    if (!result) throw Failure(describe(result.error()));
    check(session, std::nullopt);
    return std::move(*result);
}

int runParams(const Options& options, const std::string& bundle, const std::optional<std::string>& cid);

// ---- audio files ----
// An audio file read block by block (any format libsndfile reads).
class AudioReader {
public:
    explicit AudioReader(const std::string& path); // throws Failure
    // Silence of this shape (as a float WAV), standing in for the input of a
    // render that has none.
    AudioReader(int sampleRate, int channels, std::int64_t frames);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    int format() const { return format_; } // libsndfile's
    std::int64_t frames() const { return frames_; }
    // The next `frames` frames, interleaved; past the end of the file, silence.
    void read(float* interleaved, std::int64_t frames);

private:
    std::string path_;
    ::sf_private_tag* file_ = nullptr;
    int sampleRate_ = 0, channels_ = 0, format_ = 0;
    std::int64_t frames_ = 0;
    bool ended_ = false;
};

// The sample formats --format names ("float", "pcm16", ...), for the usage.
const char* sampleFormatNames();
bool isSampleFormatName(const std::string& name);

// The libsndfile format of an output file: the type its name asks for
// (".flac"), else the input's type; with the sample format `sampleFormat`
// names, else the input's where that type can hold it (else the nearest it
// can). A sample format the type cannot hold is a UsageError.
int outputFormat(const std::string& path, int inputFormat, int sampleRate, int channels,
                 const std::optional<std::string>& sampleFormat);

// An audio file written block by block, into a temporary file beside it that
// takes the file's name only when finish() succeeds: a render that fails
// leaves no half file, and an output that names the input cannot destroy it
// while it is read. `format` is libsndfile's, as outputFormat gives it.
//
// Integer samples cannot hold what lies beyond full scale: such samples are
// clipped to full scale (never wrapped round to the other sign) and counted.
// Floating-point files keep them as they are.
class AudioWriter {
public:
    AudioWriter(const std::string& path, int format, int sampleRate, int channels); // throws Failure
    ~AudioWriter(); // removes the temporary file unless finished
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    void write(const float* interleaved, std::int64_t frames); // throws Failure
    void finish();                                            // throws Failure
    // Samples (one channel's value in one frame) clipped so far.
    std::int64_t clipped() const { return clipped_; }

private:
    std::string path_, temporary_;
    ::sf_private_tag* file_ = nullptr;
    int channels_ = 0;
    bool clips_ = false;
    std::int64_t clipped_ = 0;
    std::vector<float> clippedBlock_;
};

// ---- render ----
// One --param: a parameter named by its id or its title, and a value that is
// normalized (a bare number after an id) or the value as the plug-in writes
// it, which the plug-in reads with its own conversion ("Threshold=-20").
struct ParameterSetting {
    std::string given;                // as typed, for messages
    std::optional<std::uint32_t> id;  // else `title`
    std::string title;
    std::optional<double> normalized; // else `text`
    std::string text;
};
// One point of an --automate file: a time, and a value as --param takes it.
struct AutomationPoint {
    double seconds = 0;
    int line = 0;                     // in the file, for messages
    std::optional<double> normalized; // else `text`
    std::string text;
};
// One --automate PARAM=FILE: the parameter named as --param names it, and
// the points of the file in the file's order.
struct AutomationLane {
    std::string given; // as typed, for messages
    std::string file;
    std::optional<std::uint32_t> id; // else `title`
    std::string title;
    std::vector<AutomationPoint> points;
};
// Reads "PARAM=FILE" and its file: UsageError for a PARAM=FILE that makes no
// sense, Failure for a file that cannot be read or a line that is not
// "seconds value" (naming the file and the line).
AutomationLane readAutomation(const std::string& spec);

class RefusedOpens;
struct RenderOptions {
    std::string bundle, input, output;
    std::optional<std::string> cid;
    std::vector<ParameterSetting> parameters;
    std::optional<std::string> state, saveState;
    std::optional<std::string> format; // a sample format name; else the input's
    std::int64_t block = 512;
    double tailSeconds = 0;
    bool notes = false;
    // --midi FILE plays the file into an instrument; there is no input then,
    // and the output has `rate` and `channels`.
    std::optional<std::string> midi;
    int rate = 48000, channels = 2;
    Transport transport; // --tempo, --time-signature
    std::vector<AutomationLane> automation;
    // The progress line of a long render; off where several renders share
    // standard error (a batch), whose lines would run into each other.
    bool progress = true;
    // Shared by the renders of a batch (else none): the channel counts the
    // plug-in refused to open with, so that the files after the first do not
    // each start a helper only to hear the same refusal.
    std::shared_ptr<RefusedOpens> refusedOpens;
};
// What a plug-in refused to open with, and its text, by channel count and
// sample rate (a plug-in may refuse a channel count at one rate only).
// Threads of a batch share one.
class RefusedOpens {
public:
    std::optional<std::string> find(std::int64_t channels, double sampleRate) const;
    void add(std::int64_t channels, double sampleRate, const std::string& text);

private:
    mutable std::mutex lock_;
    std::map<std::pair<std::int64_t, double>, std::string> refused_;
};
// Longest --tail, in seconds: an hour.
inline constexpr double kMaxTailSeconds = 3600;
// Renders the input through the plug-in into the output. Besides errors
// ("tarvel: <what>", exit 1), standard error gets the progress of a render
// longer than a second, and after a render that wrote an integer file with
// samples beyond full scale:
//     tarvel: <N> samples clipped
// A SIGINT (130) or SIGTERM (143) ends the helpers in order, leaves no output
// (nor its temporary file) and says
//     tarvel: interrupted; nothing was written
int runRender(const Options& options, const RenderOptions& render);

// The parts of a render that a batch repeats for each file: --block and
// --tail checked (UsageError); the input checked to be something the output
// can hold (before any plug-in is started); and the render itself with the
// class already chosen, which answers the number of samples clipped. A
// failure throws Failure; a noted signal throws Interrupted once the helpers
// have been told to quit, and no output is left.
void checkRenderNumbers(const RenderOptions& render);
void checkRenderInput(const RenderOptions& render, const AudioReader& input);
// `transport` is what renderTransport gives; `song`, a MIDI file to play
// (else the input's samples, or the phrase for --notes).
struct MidiSong;
std::int64_t renderFile(const Options& options, const RenderOptions& render, const ChosenClass& chosen,
                        AudioReader& input, const std::optional<PluginBridgeState>& state,
                        const InterruptWatch& interrupts, const Transport& transport, const MidiSong* song = nullptr);

// ---- batch ----
struct BatchOptions {
    std::vector<std::string> inputs; // as given, in order
    std::optional<std::string> listFile; // more inputs, one a line ("#" lines and blank ones passed over)
    std::string outDir;              // each output is outDir/<the input's file name>
    std::optional<std::int64_t> jobs; // renders at once (1 to 256); else one per processor
};
// Renders every input as runRender renders it, with the same options (no
// --save-state), each in helpers of its own, `jobs` at a time; a file whose
// plug-in crashes or hangs fails alone. Standard error gets, as each file
// ends, one line:
//     tarvel: done <in>
//     tarvel: failed <in>: <what went wrong, on one line>
// (before "done", "tarvel: <in>: <N> samples clipped" where that happened),
// and at the end
//     tarvel: <D> done, <F> failed in <S> s
// Exit status 0, or 1 when any file failed. A SIGINT (130) or SIGTERM (143)
// ends every render under way as runRender does (no output, nor a temporary
// file), starts no more, and says
//     tarvel: interrupted; <D> done, <F> failed, <N> not rendered in <S> s
// where the files written are those told "done".
int runBatch(const Options& options, const RenderOptions& render, const BatchOptions& batch);

// ---- edit ----
struct EditOptions {
    std::string bundle, saveState;
    std::optional<std::string> cid, state, title;
};
// Shows the plug-in's editor through the helper until the user closes its
// window, then saves the settings. What it prints is meant to be read by
// scripts and tests as well as people, so its lines stay as they are:
//
//   standard output, one line each, flushed as written:
//     tarvel: editing <class name>; close the editor window when you are done
//     tarvel: <N> edit | tarvel: <N> edits    the running total, when it grew
//     tarvel: saved <save-state path> (<N> edits)   (or "1 edit")
//   standard error:
//     tarvel: <the helper's error text>                           exit 1
//     tarvel: interrupted; nothing was saved                      exit 128 + signal
//
// The first line comes once the editor is open. A SIGINT (130) or SIGTERM
// (143) closes the editor and ends the helper in order, and writes no file;
// so does any failure.
int runEdit(const Options& options, const EditOptions& edit);

// A test signal: a few sines and a decaying burst.
int runTone(const std::string& path, double seconds, int channels, int sampleRate);
// Its sample at `frame` of `channel`, for those who need it in memory.
float toneSample(std::int64_t frame, int channel, int sampleRate);

// The built-in phrase an instrument plays (C, E, G, C): its note events that
// fall in [from, from + frames), offsets within that block.
std::vector<PluginBridgeNoteEvent> phraseEvents(std::int64_t from, std::int64_t frames, int sampleRate);

// ---- check ----
struct CheckOptions {
    std::vector<std::string> paths;     // bundles or folders, as scan takes them
    bool json = false;                  // the results as JSON on standard output
    std::optional<std::string> report;  // a folder for index.html and the screenshots
    double timeoutSeconds = 10;         // each step's deadline
};
inline constexpr double kCheckDefaultTimeoutSeconds = 10;
inline constexpr double kCheckMaxTimeoutSeconds = 3600;
// Checks every class of every bundle, each in helpers of its own: scan,
// open, latency, audio, parameters, settings, editor, quit. Prints a table
// (or JSON), writes the report when asked; 0 when every class passed, 1 when
// any step failed, crashed or hung.
int runCheck(const Options& options, const CheckOptions& check);

} // namespace tarvel

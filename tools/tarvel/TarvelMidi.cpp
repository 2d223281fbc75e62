// Reading standard MIDI files with libsmf, and handing their notes to the
// render block by block.
#include "TarvelMidi.h"

#include "Tarvel.h"

#include <glib.h>
#include <smf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace tarvel {
namespace {

// libsmf says what is wrong with a file through GLib's log, on standard
// error; tarvel keeps the last thing it said for its own message instead.
class SmfMessages {
public:
    // Registers a handler for every level of the "libsmf" log domain with this object's address as
    // its data, so the object must be alive while libsmf is called and must stay at one address.
    SmfMessages()
        : id_(g_log_set_handler("libsmf",
                                static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                                &SmfMessages::take, this)) {}
    ~SmfMessages() { g_log_remove_handler("libsmf", id_); }
    // Copying is refused because the registered handler points at this object; a copy would hold
    // an id whose handler writes into another object.
    SmfMessages(const SmfMessages&) = delete;
    SmfMessages& operator=(const SmfMessages&) = delete;

    // The last warning or error, as "(libsmf: ...)", or nothing.
    std::string said() const { return last_.empty() ? std::string() : " (libsmf: " + last_ + ")"; }

private:
    // Keeps only warnings, criticals and errors that carry text, each replacing the one before, so
    // said() reports the last of them.
    static void take(const gchar*, GLogLevelFlags level, const gchar* message, gpointer self) {
        // Its debug and info chatter is no reason a file failed.
        if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) && message)
            static_cast<SmfMessages*>(self)->last_ = message;
    }
    guint id_;
    std::string last_;
};

// Lets std::unique_ptr free an smf_t with smf_delete instead of delete.
struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};

} // namespace

// Two binary searches, which need `notes` sorted by frame as readMidiFile leaves them. With notes
// at frames 0, 480 and 960, from 480 and 480 frames, `first` lands on 480 and `end` on 960, so one
// event comes back at offset 0.
std::vector<PluginBridgeNoteEvent> MidiSong::notesIn(std::int64_t from, std::int64_t frames) const {
    const auto byFrame = [](const MidiNote& n, std::int64_t frame) { return n.frame < frame; };
    auto first = std::lower_bound(notes.begin(), notes.end(), from, byFrame);
    const auto end = std::lower_bound(first, notes.end(), from + frames, byFrame);
    std::vector<PluginBridgeNoteEvent> events;
    events.reserve(static_cast<std::size_t>(end - first));
    for (; first != end; ++first) events.push_back({first->frame - from, first->pitch, first->velocity, first->on});
    return events;
}

MidiSong readMidiFile(const std::string& path, int sampleRate) {
    std::unique_ptr<smf_t, SmfDeleter> smf;
    SmfMessages messages;
    smf.reset(smf_load(path.c_str()));
    if (!smf) throw Failure("could not read the MIDI file " + path + messages.said());
    if (smf->ppqn <= 0) throw Failure("the MIDI file " + path + " is timed in SMPTE frames, which tarvel does not play");

    MidiSong song;
    const double lengthSeconds = smf_get_length_seconds(smf.get());
    // The negated test also throws on NaN. A 25-hour file (90000 s) exceeds 86400 s and is
    // refused, the message naming 24 hours.
    if (!(lengthSeconds >= 0 && lengthSeconds <= kMaxMidiSeconds)) {
        throw Failure("the MIDI file " + path + " lasts longer than tarvel renders (" +
                      std::to_string(static_cast<int>(kMaxMidiSeconds / 3600)) + " hours)");
    }
    // Rounds to the nearest frame: at 48000 Hz, 0.5 s is frame 24000 and 1.00001 s (48000.48) is
    // frame 48000.
    const auto frameAt = [&](double seconds) { return static_cast<std::int64_t>(std::llround(seconds * sampleRate)); };
    song.lengthFrames = frameAt(lengthSeconds);

    // Only the tempo at pulse 0 counts; a missing or zero field leaves the defaults 120 and 4/4. A
    // quarter note of 500000 microseconds gives 60e6 / 500000 = 120 BPM.
    if (const smf_tempo_t* tempo = smf_get_tempo_by_pulses(smf.get(), 0)) {
        if (tempo->microseconds_per_quarter_note > 0) song.firstTempo = 60e6 / tempo->microseconds_per_quarter_note;
        if (tempo->numerator > 0 && tempo->denominator > 0) {
            song.numerator = tempo->numerator;
            song.denominator = tempo->denominator;
        }
    }

    // libsmf hands out the events of all tracks merged in time order.
    smf_rewind(smf.get());
    while (smf_event_t* event = smf_get_next_event(smf.get())) {
        // A note message needs three bytes: status, pitch and velocity.
        if (smf_event_is_metadata(event) || event->midi_buffer_length < 3) continue;
        // The low four bits are the channel, dropped so that notes of every channel are kept; any
        // status besides 0x80 and 0x90 is skipped.
        const unsigned status = event->midi_buffer[0] & 0xF0u;
        if (status != 0x80 && status != 0x90) continue;
        MidiNote note;
        note.frame = frameAt(event->time_seconds);
        note.pitch = event->midi_buffer[1] & 0x7F;
        const int velocity = event->midi_buffer[2] & 0x7F;
        // A note-on of velocity 0 becomes a note-off of velocity 0, while a true note-off keeps
        // its release velocity, 64 giving 64 / 127, about 0.504.
        note.on = status == 0x90 && velocity > 0;
        note.velocity = note.on ? static_cast<float>(velocity) / 127.0f
                                : (status == 0x80 ? static_cast<float>(velocity) / 127.0f : 0.0f);
        song.notes.push_back(note);
    }
    // Already in order; kept stable so that a note-off and a note-on of one
    // frame keep the file's order.
    std::stable_sort(song.notes.begin(), song.notes.end(),
                     [](const MidiNote& a, const MidiNote& b) { return a.frame < b.frame; });
    return song;
}

// Instruments are searched before all classes, so a cid listed in both is played as an instrument;
// only one listed solely among the classes is refused as an effect. kNone stands in when the scan
// gives no instrument list.
ChosenClass chooseInstrument(const Options& options, const std::string& bundle, const std::optional<std::string>& cid) {
    const PluginBridgeScanResult scanned = scanBundle(options, bundle);
    if (scanned.error) throw Failure(*scanned.error);
    static const std::vector<PluginBridgeScannedClass> kNone;
    const auto& instruments = scanned.instrumentClasses ? *scanned.instrumentClasses : kNone;
    if (cid) {
        for (const auto& c : instruments)
            if (c.cid == *cid) return {c.cid, c.name, true};
        for (const auto& c : scanned.classes)
            if (c.cid == *cid) throw Failure("--midi plays into an instrument, and " + c.name + " is an effect");
        // A class the scan does not list may still open; the helper says if not.
        return {*cid, *cid, true};
    }
    if (instruments.empty()) throw Failure("--midi plays into an instrument, and " + bundle + " has none");
    return {instruments.front().cid, instruments.front().name, true};
}

// Each of tempo and time signature is taken from the file only when not given. The signature is
// taken only when neither of its numbers is given. The negated tempo test also rejects NaN.
Transport renderTransport(const RenderOptions& render, const MidiSong* song) {
    Transport transport = render.transport;
    if (!song) return transport;
    char text[160];
    if (!transport.tempo) {
        if (!(song->firstTempo >= kMinTempo && song->firstTempo <= kMaxTempo)) {
            std::snprintf(text, sizeof text, "the MIDI file starts at %g BPM, beyond the %g to %g a plug-in is told: ",
                          song->firstTempo, kMinTempo, kMaxTempo);
            throw Failure(text + std::string("give --tempo"));
        }
        transport.tempo = song->firstTempo;
    }
    if (!transport.numerator && !transport.denominator) {
        // x & (x - 1) is zero only for powers of two and zero: 8 & 7 is 0, 6 & 5 is 4. A
        // denominator of 0 passes this test but is refused by the check below it.
        const bool powerOfTwo = (song->denominator & (song->denominator - 1)) == 0;
        if (song->numerator < 1 || song->numerator > kMaxTimeSigNumerator || song->denominator < 1 ||
            song->denominator > kMaxTimeSigDenominator || !powerOfTwo) {
            throw Failure("the MIDI file starts in " + std::to_string(song->numerator) + "/" +
                          std::to_string(song->denominator) + ", which no plug-in is told: give --time-signature");
        }
        transport.numerator = song->numerator;
        transport.denominator = song->denominator;
    }
    return transport;
}

} // namespace tarvel

// Standard MIDI files for `tarvel render --midi`: their notes placed on the
// frames of a render, read with libsmf.
#pragma once

#include "TarvelPluginBridge/PluginBridgeMessage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvel {

struct MidiNote {
    std::int64_t frame = 0; // from the start of the render
    int pitch = 0;
    float velocity = 0; // 0 to 1 (the file's 0 to 127)
    bool on = false;
};

struct MidiSong {
    // Every note-on and note-off of every track and channel, in time order
    // (the file's own order where two fall on one frame). A note-on with
    // velocity 0 is a note-off.
    std::vector<MidiNote> notes;
    // The frame of the file's last event (of any kind, its end of track
    // included): the render's length before --tail.
    std::int64_t lengthFrames = 0;
    // The tempo and time signature in force at the file's start (120 and 4/4
    // where the file names none).
    double firstTempo = 120;
    int numerator = 4, denominator = 4;

    // The notes in frames [from, from + frames), at their offsets in it.
    std::vector<PluginBridgeNoteEvent> notesIn(std::int64_t from, std::int64_t frames) const;
};

// The longest MIDI file tarvel renders, in seconds: a day.
inline constexpr double kMaxMidiSeconds = 24 * 3600;

// Reads the file, placing each event at the frame nearest its time (seconds
// from the start by the file's tempo map, times the sample rate). A file
// libsmf cannot read, one timed in SMPTE frames, or one longer than
// kMaxMidiSeconds throws Failure.
MidiSong readMidiFile(const std::string& path, int sampleRate);

struct Options;
struct ChosenClass;
struct RenderOptions;
struct Transport;

// The class --midi plays into: `cid` (refused when the scan lists it as an
// effect), else the bundle's first instrument (Failure when it has none).
ChosenClass chooseInstrument(const Options& options, const std::string& bundle, const std::optional<std::string>& cid);

// The transport of a render: --tempo and --time-signature where given, else
// those at the start of the MIDI file `song` (when there is one), else
// nothing (the helper's 120 and 4/4). A file's tempo or signature that no
// plug-in can be told is a Failure that asks for the option.
Transport renderTransport(const RenderOptions& render, const MidiSong* song);

} // namespace tarvel

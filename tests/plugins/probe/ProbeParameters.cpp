/*
 * Builds the probe's seven parameters and their texts for the edit controller. Ids run
 * contiguously from kProbeGainId, so parameterIndex maps an id to its slot by subtraction and
 * parameterInfo maps back by addition. Most entries test a host's UTF-16 handling with texts that
 * fill all 128 units with no zero unit, surrogate pairs, lone surrogates and a high surrogate in
 * the last unit. parameterValue records every text it is given in the shared record before it
 * interprets it.
 */
#include "probe/ProbeParameters.h"

#include "probe/ProbeGlobals.h"
#include "probe/ProbeRecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace probe {
namespace {

using Steinberg::Vst::ParameterInfo;
using Steinberg::Vst::String128;

constexpr char16_t kHigh = 0xD83D; // with kLow: U+1F600, a 4-byte character in UTF-8
constexpr char16_t kLow = 0xDE00;

void setText(String128 dst, const char16_t* src) {
    int i = 0;
    // Copies at most 127 units, so the zero always lands within the 128; src must be
    // zero-terminated.
    for (; i < 127 && src[i]; ++i) dst[i] = src[i];
    dst[i] = 0;
}

// Fills all 128 units with `unit`, leaving no zero unit.
void fill(String128 dst, char16_t unit) {
    // A host reading such a text has to stop at the 128-unit bound, since there is no zero.
    for (int i = 0; i < 128; ++i) dst[i] = unit;
}

} // namespace

Steinberg::int32 parameterCount() { return kProbeParamCount; }

int parameterIndex(Steinberg::Vst::ParamID id) {
    // Maps ids 100 to 106 to slots 0 to 6; any other id answers -1.
    return id >= kProbeGainId && id < kProbeGainId + kProbeParamCount ? static_cast<int>(id - kProbeGainId) : -1;
}

Steinberg::tresult parameterInfo(Steinberg::int32 index, ParameterInfo& info) {
    if (index < 0 || index >= kProbeParamCount) return Steinberg::kInvalidArgument;
    // Zeroing leaves stepCount, flags, the default value and any title not set below at 0 or
    // empty.
    std::memset(&info, 0, sizeof info);
    info.id = kProbeGainId + static_cast<Steinberg::Vst::ParamID>(index);
    setText(info.shortTitle, u"P");
    switch (info.id) {
    case kProbeGainId:
        setText(info.title, u"Gain");
        setText(info.units, u"dB");
        info.defaultNormalizedValue = 0.5;
        info.flags = ParameterInfo::kCanAutomate;
        break;
    case kProbeLongAsciiId:
        fill(info.title, u'A');
        fill(info.units, u'u');
        info.defaultNormalizedValue = 0.25;
        info.flags = ParameterInfo::kIsReadOnly;
        break;
    case kProbeTwoByteId:
        // U+00E9 takes two bytes in UTF-8, so this title needs 256 bytes there.
        fill(info.title, u'\u00E9');
        info.stepCount = 3;
        info.defaultNormalizedValue = 1;
        // kIsList is not one of the flags a host passes on.
        info.flags = ParameterInfo::kCanAutomate | ParameterInfo::kIsBypass | ParameterInfo::kIsList;
        break;
    case kProbePairId: {
        // 'a' followed by one pair, which is a 4-byte character in UTF-8.
        const char16_t title[] = {u'a', kHigh, kLow, 0};
        setText(info.title, title);
        setText(info.units, u"Hz");
        info.flags = ParameterInfo::kIsBypass;
        break;
    }
    case kProbeFourByteTextId:
        setText(info.title, u"Four");
        info.stepCount = 1;
        break;
    case kProbeHighAt127Id:
        setText(info.title, u"High");
        break;
    case kProbeLoneSurrogateId: {
        // The low surrogate has no high one before it, and the trailing high one has none after
        // it.
        const char16_t title[] = {u'L', kLow, u'o', u'n', u'e', kHigh, 0};
        const char16_t units[] = {kHigh, u'H', u'z', 0};
        setText(info.title, title);
        setText(info.units, units);
        info.defaultNormalizedValue = 0.75;
        break;
    }
    }
    return Steinberg::kResultOk;
}

Steinberg::tresult parameterText(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value, String128 text) {
    switch (id) {
    case kProbeGainId: {
        char ascii[64];
        // Formats value × 25 with one decimal: 0.5 becomes "12.5" and 1 becomes "25.0".
        std::snprintf(ascii, sizeof ascii, "%.1f", value * 25);
        int i = 0;
        // snprintf wrote ASCII only, so each byte widens to one unit.
        for (; ascii[i] && i < 127; ++i) text[i] = static_cast<char16_t>(ascii[i]);
        text[i] = 0;
        return Steinberg::kResultOk;
    }
    case kProbeLongAsciiId:
        fill(text, u'a');
        return Steinberg::kResultOk;
    case kProbePairId:
    case kProbeFourByteTextId: {
        const char16_t t[] = {kHigh, kLow, u'b', u'c', 0};
        setText(text, t);
        return Steinberg::kResultOk;
    }
    case kProbeHighAt127Id:
        // 127 'x', then a high surrogate in the last unit: the String128 holds
        // no unit after it that could pair with it.
        fill(text, u'x');
        // Overwrites the unit that would otherwise end the text, so no zero unit is left.
        text[127] = kHigh;
        return Steinberg::kResultOk;
    default:
        // Ids without a text answer kResultFalse and leave `text` untouched.
        return Steinberg::kResultFalse;
    }
}

Steinberg::tresult parameterValue(Steinberg::Vst::ParamID id, const Steinberg::Vst::TChar* text,
                                  Steinberg::Vst::ParamValue& value) {
    ProbeRecord& r = record();
    ++r.valueTextCalls;
    r.lastValueTextId = id;
    // Reset before the null check, so a null text is recorded as 0 units.
    r.lastValueTextUnits = 0;
    if (!text) return Steinberg::kInvalidArgument;
    // Read no further than a String128 reaches.
    int units = 0;
    // Stops at the zero unit or after 128 units.
    for (; units < 128 && text[units]; ++units) r.lastValueText[units] = static_cast<char16_t>(text[units]);
    r.lastValueTextUnits = units;
    // With valueTextSilent set, the call answers kResultOk and leaves `value` as the caller had
    // it.
    if (r.sw.valueTextSilent) return Steinberg::kResultOk;
    switch (id) {
    case kProbeGainId: {
        std::string ascii;
        // Non-ASCII units become '?', which strtod cannot consume, so such a text is refused.
        for (int i = 0; i < units; ++i) ascii += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
        char* end = nullptr;
        const double number = std::strtod(ascii.c_str(), &end);
        // The whole text must be consumed: "12.5" passes, "12 dB" stops at the space and is
        // refused, and an empty text is refused.
        if (ascii.empty() || end != ascii.c_str() + ascii.size()) return Steinberg::kResultFalse;
        // "50" gives 2.0 and "12.5" gives 0.5.
        value = number / 25;
        return Steinberg::kResultOk;
    }
    case kProbePairId:
        value = 0.25;
        return Steinberg::kResultOk;
    case kProbeLongAsciiId:
        // Only this id answers kNotImplemented; any id without a case answers kResultFalse.
        return Steinberg::kNotImplemented;
    default:
        return Steinberg::kResultFalse;
    }
}

} // namespace probe

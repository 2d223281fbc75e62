#include "plugin/WideText.h"

namespace tv3m {
namespace {

constexpr int kMaxUnits = 128;
// An unpaired surrogate is no character; UTF-8 cannot carry it, so it
// becomes the replacement character and the text stays valid UTF-8.
constexpr char32_t kReplacement = 0xFFFD;

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

int encode(char32_t cp, char out[4]) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

} // namespace

void copyWide(char* destination, std::int32_t limit, const Steinberg::Vst::TChar* source) {
    if (!destination || limit < 1) return;
    destination[0] = '\0';
    if (!source) return;
    std::int32_t written = 0;
    for (int i = 0; i < kMaxUnits && source[i] != 0; ++i) {
        const auto unit = static_cast<char16_t>(source[i]);
        char32_t cp = unit;
        if (isHigh(unit)) {
            // A high surrogate in the last unit has no partner inside the string.
            if (i + 1 < kMaxUnits && isLow(static_cast<char16_t>(source[i + 1]))) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(source[i + 1]) - 0xDC00);
                ++i;
            } else {
                cp = kReplacement;
            }
        } else if (isLow(unit)) {
            cp = kReplacement;
        }
        // Whole characters only: a pair is combined before this test, so a
        // character that does not fit is left out entirely, never half of it.
        char bytes[4];
        const int n = encode(cp, bytes);
        if (written + n + 1 > limit) break;
        for (int k = 0; k < n; ++k) destination[written++] = bytes[k];
    }
    destination[written] = '\0';
}

namespace {

// One character from `s`; advances `s`. 0xFFFFFFFF for an ill-formed
// sequence (the bounds are those of the Unicode standard's table of
// well-formed UTF-8, so overlong forms and surrogates are refused).
char32_t decodeOne(const unsigned char*& s) {
    constexpr char32_t kBad = 0xFFFFFFFF;
    const unsigned char b = *s++;
    if (b < 0x80) return b;
    int extra = 0;
    char32_t cp = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        extra = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        extra = 2;
        cp = b & 0x0F;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        extra = 3;
        cp = b & 0x07;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return kBad;
    }
    for (int k = 0; k < extra; ++k) {
        const unsigned char c = *s; // the terminating NUL fails the test below
        if (c < (k == 0 ? low : 0x80) || c > (k == 0 ? high : 0xBF)) return kBad;
        cp = cp << 6 | (c & 0x3F);
        ++s;
    }
    return cp;
}

} // namespace

WideFromUtf8 wideFromUtf8(Steinberg::Vst::String128 destination, const char* source) {
    if (!destination) return WideFromUtf8::invalid;
    destination[0] = 0;
    if (!source) return WideFromUtf8::invalid;
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    int units = 0;
    while (*s) {
        const char32_t cp = decodeOne(s);
        if (cp == 0xFFFFFFFF) {
            destination[0] = 0;
            return WideFromUtf8::invalid;
        }
        const int need = cp >= 0x10000 ? 2 : 1;
        if (units + need > kMaxUnits - 1) {
            destination[0] = 0;
            return WideFromUtf8::tooLong;
        }
        if (need == 2) {
            destination[units++] = static_cast<Steinberg::Vst::TChar>(0xD800 + ((cp - 0x10000) >> 10));
            destination[units++] = static_cast<Steinberg::Vst::TChar>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            destination[units++] = static_cast<Steinberg::Vst::TChar>(cp);
        }
    }
    destination[units] = 0;
    return WideFromUtf8::ok;
}

} // namespace tv3m

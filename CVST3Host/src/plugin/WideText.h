#pragma once

#include <pluginterfaces/vst/vsttypes.h>

#include <cstdint>

namespace tv3m {

// A plug-in's UTF-16 text (at most the 128 units of a String128, up to its
// first zero unit) as UTF-8 in at most `limit` bytes, NUL included. The
// result is always valid UTF-8: a character is never split (a surrogate
// pair that does not fit is left out whole), and an unpaired surrogate
// becomes U+FFFD. Nothing happens for a null destination or a limit below 1.
void copyWide(char* destination, std::int32_t limit, const Steinberg::Vst::TChar* source);

enum class WideFromUtf8 { ok, invalid, tooLong };

// The other way: NUL-terminated UTF-8 as the zero-terminated UTF-16 of a
// String128, for texts handed to a plug-in. Plug-ins read such texts as
// String128s, so at most 127 units are written, then the zero unit. Text
// that is not valid UTF-8 (stray or cut bytes, overlong forms, surrogates,
// values beyond U+10FFFF) is refused, not repaired: a plug-in asked to read
// a value must see what the user wrote or nothing. On any failure the
// destination holds an empty text.
WideFromUtf8 wideFromUtf8(Steinberg::Vst::String128 destination, const char* source);

} // namespace tv3m

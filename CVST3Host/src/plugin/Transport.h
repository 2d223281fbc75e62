// The tempo and time signature blocks are told, and the musical position
// derived from them.
#pragma once

#include <cstdint>

namespace tv3m {

// Where the bar that holds `quarters` (quarter notes from the song's start)
// begins, in quarter notes, for a signature of numerator/denominator.
double barStart(double quarters, std::int32_t numerator, std::int32_t denominator);

} // namespace tv3m

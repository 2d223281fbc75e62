/*
 * Builds each channel's samples frame by frame, seeding that channel's noise generator from its
 * number and `start`.
 */
#include "support/TestSignal.h"

#include <cmath>
#include <cstdint>

namespace tv3test {

std::vector<std::vector<float>> testSignal(int channels, int frames, long start) {
    std::vector<std::vector<float>> out(static_cast<std::size_t>(channels),
                                        std::vector<float>(static_cast<std::size_t>(frames)));
    for (int c = 0; c < channels; ++c) {
        std::uint32_t noise = 0x9E3779B9u * static_cast<std::uint32_t>(c + 1) + static_cast<std::uint32_t>(start);
        for (int i = 0; i < frames; ++i) {
            const long t = start + i;
            // Unsigned arithmetic wraps modulo 2^32, so the generator never overflows.
            noise = noise * 1664525u + 1013904223u;
            // The top 24 bits minus 2^23, over 2^23, give n in [-1, 1).
            const float n = static_cast<float>(static_cast<std::int32_t>(noise >> 8) - (1 << 23)) / (1 << 23);
            // The sine uses the absolute frame t, so its phase carries across blocks; the
            // magnitude stays at most 0.45.
            out[c][i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * (220.0 * (c + 1)) * t / 48000.0)) + 0.05f * n;
        }
    }
    return out;
}

} // namespace tv3test

// The transport an instance's blocks are told: tempo and time signature.
#include "plugin/Transport.h"

#include "plugin/PluginInstance.h"

#include <cmath>

namespace tv3m {

double barStart(double quarters, std::int32_t numerator, std::int32_t denominator) {
    const double barQuarters = 4.0 * numerator / denominator;
    if (!(barQuarters > 0) || !(quarters > 0)) return 0.0;
    // Frames count the position, so a bar line that falls on a frame comes
    // out a hair early or late in floating point; a hair early still counts
    // as the new bar.
    const double bars = std::floor(quarters / barQuarters + 1e-9);
    return bars * barQuarters;
}

} // namespace tv3m

extern "C" int32_t tv3m_transport_valid(double tempo, int32_t numerator, int32_t denominator) {
    // Written so that a NaN tempo fails every comparison and is refused.
    const bool tempoValid = tempo >= TV3M_MIN_TEMPO && tempo <= TV3M_MAX_TEMPO;
    const bool numeratorValid = numerator >= 1 && numerator <= TV3M_MAX_TIME_SIG_NUMERATOR;
    const bool denominatorValid =
        denominator >= 1 && denominator <= TV3M_MAX_TIME_SIG_DENOMINATOR && (denominator & (denominator - 1)) == 0;
    return tempoValid && numeratorValid && denominatorValid ? 1 : 0;
}

extern "C" int32_t tv3m_plugin_set_transport(tv3m_plugin* plugin, double tempo, int32_t numerator,
                                             int32_t denominator) {
    if (!plugin || !tv3m_transport_valid(tempo, numerator, denominator)) return -1;
    plugin->tempo = tempo;
    plugin->timeSigNumerator = numerator;
    plugin->timeSigDenominator = denominator;
    return 0;
}

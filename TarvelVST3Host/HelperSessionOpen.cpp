// "open": creates the session's one instance and fixes its processing settings.
#include "HelperSession.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr std::int64_t kDefaultChannels = 2;
constexpr std::int64_t kDefaultMaxBlock = 4096;
constexpr std::int64_t kSmallestMaxBlock = 64;
constexpr double kDefaultSampleRate = 48000;

bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

HelperSession::Reply failed(const char* text) {
    return {PluginBridgeMessage::reply(std::string(text)), {}};
}

// The transport the request names, or the text of the error: a tempo or a
// time signature that no block could be told.
struct Transport {
    double tempo = 120;
    std::int32_t numerator = 4, denominator = 4;
};
std::optional<std::string> transportOf(const PluginBridgeMessage& request, Transport& transport) {
    char text[256];
    if (request.tempo) {
        const double tempo = *request.tempo;
        if (!tv3m_transport_valid(tempo, 4, 4)) {
            std::snprintf(text, sizeof text, "the request asked for a tempo of %g BPM; the helper takes %g to %g",
                          tempo, TV3M_MIN_TEMPO, TV3M_MAX_TEMPO);
            return std::string(text);
        }
        transport.tempo = tempo;
    }
    const std::int64_t numerator = request.timeSigNumerator.value_or(4);
    const std::int64_t denominator = request.timeSigDenominator.value_or(4);
    if (!fitsInt32(numerator) || !fitsInt32(denominator) ||
        !tv3m_transport_valid(120, static_cast<std::int32_t>(numerator), static_cast<std::int32_t>(denominator))) {
        std::snprintf(text, sizeof text,
                      "the request asked for a time signature of %lld/%lld; the helper takes a numerator of 1 to %d "
                      "and a denominator that is a power of two from 1 to %d",
                      static_cast<long long>(numerator), static_cast<long long>(denominator),
                      TV3M_MAX_TIME_SIG_NUMERATOR, TV3M_MAX_TIME_SIG_DENOMINATOR);
        return std::string(text);
    }
    transport.numerator = static_cast<std::int32_t>(numerator);
    transport.denominator = static_cast<std::int32_t>(denominator);
    return std::nullopt;
}

} // namespace

HelperSession::Reply HelperSession::open(const PluginBridgeMessage& request) {
    if (plugin_) return failed("an instance is already open");
    if (!request.path || !request.cid) return failed("the request named no plug-in");

    // The instance layer takes 32-bit counts: a wider value would be cut to
    // something the parent never asked for.
    if ((request.channels && !fitsInt32(*request.channels)) ||
        (request.maxBlock && !fitsInt32(*request.maxBlock))) {
        return failed("the request asked for an unsupported channel count or block size");
    }

    // Refused before anything is created: the plug-in never sees a tempo or
    // a signature that makes no sense.
    Transport transport;
    if (auto refused = transportOf(request, transport)) return {PluginBridgeMessage::reply(std::move(*refused)), {}};

    channels_ = request.channels.value_or(kDefaultChannels);
    if (!request.maxBlock) maxBlock_ = kDefaultMaxBlock;
    else maxBlock_ = *request.maxBlock > kSmallestMaxBlock ? *request.maxBlock : kSmallestMaxBlock;

    const double sampleRate = request.sampleRate.value_or(kDefaultSampleRate);
    const bool instrument = request.instrument.value_or(false);

    const bool wantsEditor = request.wantsEditor.value_or(true);
    // Some plug-ins look up the window manager's atoms once, when created.
    if (wantsEditor && environment().windows) environment().windows->prepareDisplayForPlugins();

    char error[512] = {};
    tv3m_plugin* created =
        instrument
            ? tv3m_plugin_create_instrument(request.path->c_str(), request.cid->c_str(), sampleRate,
                                            static_cast<std::int32_t>(maxBlock_),
                                            static_cast<std::int32_t>(channels_), error, sizeof error)
            : tv3m_plugin_create(request.path->c_str(), request.cid->c_str(), sampleRate,
                                 static_cast<std::int32_t>(maxBlock_), static_cast<std::int32_t>(channels_),
                                 error, sizeof error);
    if (!created) {
        return {PluginBridgeMessage::reply(std::string(error, ::strnlen(error, sizeof error))), {}};
    }

    plugin_ = created;
    // Valid by the checks above, so it cannot fail.
    tv3m_plugin_set_transport(plugin_, transport.tempo, transport.numerator, transport.denominator);
    isInstrument_ = instrument;

    PluginBridgeMessage reply = PluginBridgeMessage::reply();
    if (instrument) {
        const std::int32_t outputs = tv3m_plugin_output_channels(plugin_);
        reply.outputChannels = outputs;
        channels_ = outputs;
    }
    reply.latency = tv3m_plugin_latency(plugin_);
    reply.hasAudioInput = tv3m_plugin_has_audio_input(plugin_) != 0;
    // Probed only when the parent wants to know (asking makes the view), and
    // only where this build can show an editor at all.
    reply.hasEditor = wantsEditor && environment().windows && tv3m_editor_available(plugin_) != 0;
    // Loading, creating and probing its view may have brought the plug-in's
    // window library in.
    platform::keepPluginWindowErrorsNonFatal();
    return {std::move(reply), {}};
}

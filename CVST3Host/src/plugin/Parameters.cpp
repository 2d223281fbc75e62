// Listing, reading, setting and showing an instance's parameters.
#include "Errors.h"
#include "plugin/Guard.h"
#include "plugin/PluginInstance.h"
#include "plugin/WideText.h"
#include "tv3/ComponentHandler.h"

#include <cmath>
#include <cstring>
#include <limits>

using namespace Steinberg;
using namespace Steinberg::Vst;

extern "C" int32_t tv3m_param_count(tv3m_plugin* plugin) {
    if (!plugin || !plugin->controller) return 0;
    return tv3m::guarded(0, [&] { return plugin->controller->getParameterCount(); });
}

extern "C" int32_t tv3m_param_info_at(tv3m_plugin* plugin, int32_t index, tv3m_param_info* info) {
    if (!plugin || !info || !plugin->controller) return -1;
    std::memset(info, 0, sizeof *info);
    ParameterInfo record{};
    if (tv3m::guarded(tresult{kInternalError}, [&] { return plugin->controller->getParameterInfo(index, record); }) !=
        kResultOk) {
        return -1;
    }
    info->id = record.id;
    tv3m::copyWide(info->title, sizeof info->title, record.title);
    tv3m::copyWide(info->units, sizeof info->units, record.units);
    info->defaultValue = record.defaultNormalizedValue;
    info->stepCount = record.stepCount;
    if (record.flags & ParameterInfo::kCanAutomate) info->flags |= TV3M_PARAM_CAN_AUTOMATE;
    if (record.flags & ParameterInfo::kIsReadOnly) info->flags |= TV3M_PARAM_READ_ONLY;
    if (record.flags & ParameterInfo::kIsBypass) info->flags |= TV3M_PARAM_BYPASS;
    return 0;
}

extern "C" double tv3m_param_get(tv3m_plugin* plugin, uint32_t id) {
    if (!plugin || !plugin->controller) return 0;
    return tv3m::guarded(0.0, [&] { return plugin->controller->getParamNormalized(id); });
}

extern "C" int32_t tv3m_param_set(tv3m_plugin* plugin, uint32_t id, double value) {
    if (!plugin || !plugin->controller) return -1;
    // Written so that NaN becomes 0 rather than passing through to the plug-in.
    value = value > 1.0 ? 1.0 : (value >= 0.0 ? value : 0.0);
    return tv3m::guarded(-1, [&] {
        plugin->controller->setParamNormalized(id, value);
        // The processor learns the value in the next block, like an edit made
        // in the plug-in's own editor, and it is counted as one.
        plugin->componentHandler->performEdit(id, value);
        return 0;
    });
}

extern "C" int32_t tv3m_param_display(tv3m_plugin* plugin, uint32_t id, double value, char* buffer, int32_t size) {
    if (!plugin || size < 1 || !buffer || !plugin->controller) return -1;
    String128 text{};
    if (tv3m::guarded(tresult{kInternalError}, [&] { return plugin->controller->getParamStringByValue(id, value, text); }) !=
        kResultOk) {
        return -1;
    }
    tv3m::copyWide(buffer, size, text);
    return 0;
}

namespace {

// How far outside 0...1 an answer may lie and still count as the end it is
// next to: plug-ins normalize in single precision, whose rounding reaches
// about 1e-7.
constexpr double kRoundingSlack = 1e-6;

bool listsParameter(tv3m_plugin* plugin, ParamID id) {
    const int32 count = tv3m::guarded(int32{0}, [&] { return plugin->controller->getParameterCount(); });
    for (int32 index = 0; index < count; ++index) {
        ParameterInfo record{};
        const tresult result =
            tv3m::guarded(tresult{kInternalError}, [&] { return plugin->controller->getParameterInfo(index, record); });
        if (result == kResultOk && record.id == id) return true;
    }
    return false;
}

} // namespace

extern "C" int32_t tv3m_param_from_text(tv3m_plugin* plugin, uint32_t id, const char* text, double* value,
                                        char* error, int32_t errorSize) {
    if (!plugin) return -1;
    if (!text || !value) {
        tv3m::setError(error, errorSize, "no text or no place for the value was given");
        return -1;
    }
    if (!plugin->controller) {
        tv3m::setError(error, errorSize, "the plug-in has no edit controller");
        return -1;
    }
    // Some plug-ins answer for any id (or crash on one they do not know);
    // only a listed parameter is asked.
    if (!listsParameter(plugin, id)) {
        tv3m::setError(error, errorSize, "the plug-in has no parameter %u", static_cast<unsigned>(id));
        return -1;
    }
    String128 wide{};
    switch (tv3m::wideFromUtf8(wide, text)) {
    case tv3m::WideFromUtf8::ok: break;
    case tv3m::WideFromUtf8::invalid:
        tv3m::setError(error, errorSize, "the text is not valid UTF-8");
        return -1;
    case tv3m::WideFromUtf8::tooLong:
        tv3m::setError(error, errorSize, "the text is longer than a plug-in reads");
        return -1;
    }
    // A plug-in that claims success without writing the value leaves NaN,
    // which is refused below rather than taken as 0.
    ParamValue read = std::numeric_limits<double>::quiet_NaN();
    const tresult result =
        tv3m::guarded(tresult{kInternalError}, [&] { return plugin->controller->getParamValueByString(id, wide, read); });
    if (result != kResultOk) {
        tv3m::setError(error, errorSize, "the plug-in could not read that value");
        return -1;
    }
    if (!std::isfinite(read)) {
        tv3m::setError(error, errorSize, "the plug-in read that value as no number");
        return -1;
    }
    if (read < -kRoundingSlack || read > 1 + kRoundingSlack) {
        tv3m::setError(error, errorSize, "the plug-in read that value as %g, outside 0 to 1", read);
        return -1;
    }
    *value = read < 0 ? 0.0 : (read > 1 ? 1.0 : read);
    return 0;
}

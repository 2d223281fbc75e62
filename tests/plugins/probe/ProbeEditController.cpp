/*
 * A recording edit controller. Each host call logs itself in the shared ProbeRecord, counts itself
 * and keeps what it was given, such as state bytes, parameter values and the handler, for the test
 * to read. Parameter queries pass on to the free functions of ProbeParameters, and values live in
 * record().paramValues at the slot parameterIndex gives. The component handler is held with a
 * reference of its own in handler_ and published through setCurrentHandler for the edit thread. A
 * null setComponentHandler and dropHandler both release it.
 */
#include "probe/ProbeEditController.h"
#include "probe/ProbeView.h"

#include <cstdio>
#include <cstring>

#include "probe/ProbeGlobals.h"
#include "probe/ProbeParameters.h"

namespace probe {

using namespace Steinberg;

tresult PLUGIN_API ProbeEditController::setComponentState(IBStream* state) {
    ProbeRecord& r = record();
    logCall(kCallControllerSetComponentState);
    ++r.setComponentStateCalls;
    // The call is counted before the null check, so a null stream still shows in
    // setComponentStateCalls.
    if (!state) return kInvalidArgument;
    keep(r.keptStateStream, state);
    // Records the size readAll answers, with at most kProbeStateBytes bytes kept.
    r.setComponentStateSize = readAll(state, r.setComponentStateBytes, kProbeStateBytes);
    return kResultOk;
}

tresult PLUGIN_API ProbeEditController::setState(IBStream* state) {
    ProbeRecord& r = record();
    logCall(kCallControllerSetState);
    ++r.controllerSetStateCalls;
    if (!state) return kInvalidArgument;
    r.controllerSetStateSize = readAll(state, r.controllerSetStateBytes, kProbeStateBytes);
    return kResultOk;
}

tresult PLUGIN_API ProbeEditController::getState(IBStream* state) {
    const ProbeRecord& r = record();
    logCall(kCallControllerGetState);
    if (!state) return kInvalidArgument;
    // A nonzero switch short-circuits with that tresult and writes nothing to the stream.
    if (r.sw.controllerGetStateAnswer != 0) return r.sw.controllerGetStateAnswer;
    // Answers kResultFalse when writeAll fails.
    return writeAll(state, r.controllerState, r.controllerStateSize) ? kResultOk : kResultFalse;
}

int32 PLUGIN_API ProbeEditController::getParameterCount() { return parameterCount(); }

tresult PLUGIN_API ProbeEditController::getParameterInfo(int32 paramIndex, Vst::ParameterInfo& info) {
    return parameterInfo(paramIndex, info);
}

tresult PLUGIN_API ProbeEditController::getParamStringByValue(Vst::ParamID id, Vst::ParamValue valueNormalized,
                                                              Vst::String128 string) {
    if (!string) return kInvalidArgument;
    return parameterText(id, valueNormalized, string);
}

tresult PLUGIN_API ProbeEditController::getParamValueByString(Vst::ParamID id, Vst::TChar* string,
                                                              Vst::ParamValue& valueNormalized) {
    return parameterValue(id, string, valueNormalized);
}

// Normalized and plain values are the same for every parameter.
Vst::ParamValue PLUGIN_API ProbeEditController::normalizedParamToPlain(Vst::ParamID, Vst::ParamValue v) { return v; }
Vst::ParamValue PLUGIN_API ProbeEditController::plainParamToNormalized(Vst::ParamID, Vst::ParamValue v) { return v; }

Vst::ParamValue PLUGIN_API ProbeEditController::getParamNormalized(Vst::ParamID id) {
    const int index = parameterIndex(id);
    // An unknown id reads as 0.
    return index < 0 ? 0 : record().paramValues[index];
}

tresult PLUGIN_API ProbeEditController::setParamNormalized(Vst::ParamID id, Vst::ParamValue value) {
    ProbeRecord& r = record();
    ++r.setParamCalls;
    // The id and value are recorded before the id is checked, so a refused call is visible too.
    r.lastSetParamId = id;
    r.lastSetParamValue = value;
    const int index = parameterIndex(id);
    if (index < 0) return kInvalidArgument;
    r.paramValues[index] = value;
    return kResultOk;
}

tresult PLUGIN_API ProbeEditController::setComponentHandler(Vst::IComponentHandler* handler) {
    ProbeRecord& r = record();
    // Setting the same handler again, null twice included, returns early without logging or taking
    // a second reference.
    if (handler == handler_) return kResultTrue;
    if (handler) {
        logCall(kCallSetComponentHandler);
        ++r.handlerSetCount;
        keep(r.keptHandler, handler);
        // This reference is the one released when the handler is replaced or dropped.
        handler->addRef();
    } else {
        logCall(kCallSetComponentHandlerNull);
    }
    // The edit thread must be joined by the test before the host drops the
    // handler; clearing it here keeps a late start from using a dead object.
    setCurrentHandler(handler);
    // The old handler is released only after the new one is published; its release() answer goes
    // into handlerReleaseAnswer.
    if (handler_) r.handlerReleaseAnswer = static_cast<std::int32_t>(handler_->release());
    handler_ = handler;
    return kResultOk;
}

IPlugView* PLUGIN_API ProbeEditController::createView(FIDString name) {
    ProbeRecord& r = record();
    ++r.edLog.createViewCalls;
    // Keeps the name, or "(null)", cut to fit the 32 bytes of lastViewName.
    std::snprintf(r.edLog.lastViewName, sizeof r.edLog.lastViewName, "%s", name ? name : "(null)");
    // Only the editor view type is answered, and only while ed.makeView is set.
    if (!r.ed.makeView || !name || std::strcmp(name, Vst::ViewType::kEditor) != 0) return nullptr;
    return makeView();
}

void ProbeEditController::dropHandler() {
    if (!handler_) return;
    // Unpublishes only when the published handler is still this controller's.
    if (currentHandler() == handler_) setCurrentHandler(nullptr);
    handler_->release();
    handler_ = nullptr;
}

} // namespace probe

/*
 * The component half of a test fixture: a VST3 component and audio processor with one audio bus in
 * each direction, mono or stereo, that scales its input by twice a Level parameter. Each process
 * call first takes the last queued Level point from the block's parameter changes, then multiplies
 * every channel. setBusArrangements sets the channel count that getBusInfo and getBusArrangement
 * then report. Most other calls accept and do nothing; setState and getState leave the stream
 * untouched. makeComponent hands out a new instance on each call.
 */
#include "x11view/X11ViewComponent.h"

#include "common/FixtureFactory.h"
#include "x11view/X11ViewIds.h"

#include "pluginterfaces/vst/ivstparameterchanges.h"

#include <cstring>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace x11viewfx {
namespace {

class Component final : public Object<IComponent, IAudioProcessor> {
public:
    // FUnknown, IPluginBase and IComponent all resolve to the same IComponent pointer. Each
    // success adds a reference, and on failure the out pointer is cleared.
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (sameIid(iid, FUnknown_iid) || sameIid(iid, IPluginBase_iid) || sameIid(iid, IComponent_iid)) {
            addRef();
            *obj = static_cast<IComponent*>(this);
            return kResultOk;
        }
        if (sameIid(iid, IAudioProcessor_iid)) {
            addRef();
            *obj = static_cast<IAudioProcessor*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }

    tresult PLUGIN_API initialize(FUnknown*) override { return kResultOk; }
    tresult PLUGIN_API terminate() override { return kResultOk; }

    tresult PLUGIN_API getControllerClassId(TUID classId) override {
        fixture::hexToTUID(kControllerCid, classId);
        return kResultOk;
    }
    tresult PLUGIN_API setIoMode(IoMode) override { return kResultOk; }
    // Only audio buses exist, one per direction; asked for event buses, it answers 0.
    int32 PLUGIN_API getBusCount(MediaType type, BusDirection) override { return type == kAudio ? 1 : 0; }
    tresult PLUGIN_API getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override {
        if (type != kAudio || index != 0) return kInvalidArgument;
        bus = BusInfo{};
        bus.mediaType = type;
        bus.direction = dir;
        bus.channelCount = channels_;
        putWide(bus.name, dir == kInput ? u"In" : u"Out");
        bus.busType = kMain;
        bus.flags = BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult PLUGIN_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
    tresult PLUGIN_API activateBus(MediaType, BusDirection, int32, TBool) override { return kResultOk; }
    tresult PLUGIN_API setActive(TBool) override { return kResultOk; }
    tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
    tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }

    tresult PLUGIN_API setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                          int32 numOuts) override {
        // Only one input and one output with the same arrangement pass. Stereo in with mono out,
        // for example, is refused and leaves channels_ as it was.
        if (numIns != 1 || numOuts != 1 || inputs[0] != outputs[0]) return kResultFalse;
        if (outputs[0] != SpeakerArr::kStereo && outputs[0] != SpeakerArr::kMono) return kResultFalse;
        channels_ = outputs[0] == SpeakerArr::kStereo ? 2 : 1;
        return kResultOk;
    }
    tresult PLUGIN_API getBusArrangement(BusDirection, int32 index, SpeakerArrangement& arr) override {
        if (index != 0) return kInvalidArgument;
        arr = channels_ == 2 ? SpeakerArr::kStereo : SpeakerArr::kMono;
        return kResultOk;
    }
    tresult PLUGIN_API canProcessSampleSize(int32 size) override { return size == kSample32 ? kResultOk : kResultFalse; }
    uint32 PLUGIN_API getLatencySamples() override { return 0; }
    tresult PLUGIN_API setupProcessing(ProcessSetup&) override { return kResultOk; }
    tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
    uint32 PLUGIN_API getTailSamples() override { return 0; }

    // The output is the input times twice the Level: unchanged at its
    // default, halved once the view's edit has set it to 0.25, so a test
    // can tell from the audio which block an edit in the editor reached.
    tresult PLUGIN_API process(ProcessData& data) override {
        // Level is taken before the buffer check, so a block with no buffers still updates it for
        // the next block.
        takeLevel(data.inputParameterChanges);
        if (data.numInputs < 1 || data.numOutputs < 1 || !data.inputs || !data.outputs) return kResultOk;
        const AudioBusBuffers& in = data.inputs[0];
        AudioBusBuffers& out = data.outputs[0];
        const auto gain = static_cast<float>(2 * level_);
        // Only the channels both buses have are written; with a stereo output and a mono input,
        // the second output channel is left as it was.
        for (int32 c = 0; c < out.numChannels && c < in.numChannels; ++c) {
            const float* from = in.channelBuffers32[c];
            float* to = out.channelBuffers32[c];
            for (int32 i = 0; i < data.numSamples; ++i) to[i] = from[i] * gain;
        }
        return kResultOk;
    }

private:
    void takeLevel(IParameterChanges* changes) {
        if (!changes) return;
        for (int32 i = 0; i < changes->getParameterCount(); ++i) {
            IParamValueQueue* queue = changes->getParameterData(i);
            // Only the last point of a Level queue counts, and its sample offset is ignored, so a
            // change applies to the whole block. Of several queues carrying the Level id, the last
            // one wins.
            if (!queue || queue->getParameterId() != kLevelId || queue->getPointCount() < 1) continue;
            int32 offset = 0;
            ParamValue value = 0;
            if (queue->getPoint(queue->getPointCount() - 1, offset, value) == kResultOk) level_ = value;
        }
    }

    // Stereo until setBusArrangements picks mono; it also sets the channel count of both buses.
    int32 channels_ = 2;
    double level_ = kLevelDefault;
};

} // namespace

IComponent* makeComponent() { return new Component(); }

} // namespace x11viewfx

// An application of a registered kit that knows only the installed headers:
// it reaches the engines through the call manager the kit hands out, as the
// device manager does (the manager converted to its class), drives the
// engines' own operations, and makes a recorder over that call manager.
#include <memory>

#include "OXKit/OXKit.h"
#include "OXKit/ScreenRecorder/recorder/RecorderManagerProtocol.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Video/VRLVideoEngine.h"

namespace {

constexpr long long kMember = 1001;
constexpr long long kViewId = 7;
constexpr float kFixGainDb = 6.0f;
constexpr int32_t kDenoiseLevel = 1;

class View : public VRLGLView {
public:
    long long viewIdentifier() const override { return kViewId; }
};

bool sameFilters(const OXDefAudioFilterConfig& a, const OXDefAudioFilterConfig& b) {
    return a.aec == b.aec && a.agc == b.agc && a.fixGain == b.fixGain && a.denoiseLevel == b.denoiseLevel;
}

}  // namespace

// The video engine shares a registered view until it is unregistered and
// takes the background and foreground notices; the audio engine keeps the
// filter configuration it is given, which the call manager then reports.
bool enginesOfKit(OXKit& kit) {
    const auto calls = std::dynamic_pointer_cast<VRLCallManager>(kit.getCallManager());
    if (!calls) return false;
    const std::shared_ptr<VRLVideoEngine> video = calls->getVideoEngine();
    const std::shared_ptr<VRLAudioEngine> audio = calls->getAudioEngine();
    if (!video || !audio) return false;

    const auto view = std::make_shared<View>();
    video->registerGLView(view, kMember);
    const bool shared = view.use_count() > 1;
    video->unRegisterGLView(view, kMember);
    const bool released = view.use_count() == 1;
    video->handleEnterBackground(nullptr);
    video->handleEnterForeground(nullptr);

    OXDefAudioFilterConfig filters;
    filters.aec = false;
    filters.agc = false;
    filters.fixGain = kFixGainDb;
    filters.denoiseLevel = kDenoiseLevel;
    audio->setDefaultAudioFilterConfig(filters);
    const bool kept = sameFilters(audio->getDefaultAudioFilterConfig(), filters) &&
                      sameFilters(calls->getDefaultAudioFilterConfig(), filters);
    return shared && released && kept;
}

// A recorder over the kit's call manager, made the way the recorder's own
// header tells an application to.
bool recorderOfKit(OXKit& kit) {
    const std::shared_ptr<RecorderManagerProtocol> recorder = RecorderManagerProtocol::init(kit.getCallManager());
    return recorder && !recorder->isStarted();
}

#include "VRLKit/Call/VRLCallManager.h"

#include <future>
#include <utility>

#include <boost/asio/post.hpp>

#include "VRLKit/Call/Ports/VRLCallAudioPort.h"
#include "VRLKit/Call/StateMachine/VRLState.h"
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallManagerDelegate.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCallStates.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Signal/VRLCheckCustomSignalLost.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

const char* const VRLCallManager::kNotRegisteredGuard =
    "Call registerSignalHandler before any other function! (Or maybe you need call VRLKit::registerWithOption if you "
    "use VRLKit only)";

namespace {

// Set once the one-time video ability probe of the process has started.
std::atomic<bool> isVideoChecked{false};

const VRLSignalCategory kCategories[] = {VRLSignalCategoryCall, VRLSignalCategoryCustom, VRLSignalCategorySDKCustom};

}  // namespace

std::shared_ptr<VRLCallManager> VRLCallManager::createWithSdwan(std::shared_ptr<VRLSdwan> sdwan,
                                                                std::shared_ptr<VRLCallAudioPort> audio,
                                                                std::shared_ptr<VRLCallVideoPort> video,
                                                                std::shared_ptr<VRLDataEngine> data) {
    auto manager = std::make_shared<VRLCallManager>(audio, video, std::move(data), std::move(sdwan));
    video->setAudioEngine(audio);
    manager->setupStateMachine();
    manager->installTransformCommandHandler();
    video->setNetQuality(manager->callQuality);
    audio->setNetQuality(manager->callQuality);
    return manager;
}

VRLCallManager::VRLCallManager(std::shared_ptr<VRLCallAudioPort> audio, std::shared_ptr<VRLCallVideoPort> video,
                               std::shared_ptr<VRLDataEngine> data, std::shared_ptr<VRLSdwan> facade)
    : sdwan(std::move(facade)),
      callQuality(std::make_shared<VRLCallQuality>()),
      audioEngine(std::move(audio)),
      videoEngine(std::move(video)),
      dataEngine(std::move(data)),
      customSignalTracker(std::make_shared<VRLCheckCustomSignalLost>()) {}

VRLCallManager::~VRLCallManager() {
    VRL_LOGI("this: %p", static_cast<const void*>(this));
    joinThreads();
}

void VRLCallManager::joinThreads() {
    // A device thread may start a probe of its own while it is joined.
    for (;;) {
        std::vector<VRLThread> threads;
        {
            vrl::LockGuard lk(callMutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) return;
        for (auto& t : threads) t.join();
    }
}

std::shared_ptr<VRLSdwan> VRLCallManager::facade() const { return std::atomic_load(&sdwan); }
std::shared_ptr<VRLCallAudioPort> VRLCallManager::getAudioEngine() const { return std::atomic_load(&audioEngine); }
std::shared_ptr<VRLCallVideoPort> VRLCallManager::getVideoEngine() const { return std::atomic_load(&videoEngine); }
std::shared_ptr<VRLDataEngine> VRLCallManager::getDataEngine() const { return std::atomic_load(&dataEngine); }
std::shared_ptr<VRLStateMachine> VRLCallManager::stateMachineForTesting() const {
    return std::atomic_load(&stateMachine);
}

void VRLCallManager::registerSignalHandler() {
    auto self = shared_from_this();
    // The queue comes first: a signal may arrive as soon as a category is
    // registered, and its handling posts to the queue.
    if (!std::atomic_load(&queue)) {
        std::atomic_store(&queue, std::make_shared<VRLStrand>(VRLDispatch::sharedInst().createQueue()));
    }
    const auto s = facade();
    if (!s) return;
    if (const auto signals = s->signalManager) {
        for (const auto category : kCategories) signals->registerSignalHandler(self, category);
        signals->thirdpartyPushRegistry();
    }
    callQuality->setDataDirectory(s->appDataPath);
}

VRLStrand VRLCallManager::requireQueue() const {
    const auto q = std::atomic_load(&queue);
    if (!q) throw kNotRegisteredGuard;
    return *q;
}

void VRLCallManager::post(std::function<void()> task) {
    const VRLStrand q = requireQueue();
    VRLDispatch::sharedInst().runOnQueue(q, std::move(task));
}

void VRLCallManager::addDelegate(std::shared_ptr<VRLCallManagerDelegate> delegate) {
    for (NLock<VRLRecursiveMutex> lk(mutex); lk; lk.setUnlock()) delegates.insert(delegate);
}

void VRLCallManager::removeDelegate(std::shared_ptr<VRLCallManagerDelegate> delegate) {
    for (NLock<VRLRecursiveMutex> lk(mutex); lk; lk.setUnlock()) delegates.erase(delegate);
}

void VRLCallManager::notifyDelegates(const std::function<void(VRLCallManagerDelegate&)>& callback) {
    for (NLock<VRLRecursiveMutex> lk(mutex); lk; lk.setUnlock()) {
        for (auto it = delegates.begin(); it != delegates.end();) {
            auto delegate = it->lock();
            if (!delegate) {
                it = delegates.erase(it);
                continue;
            }
            ++it;
            post([delegate, callback] { callback(*delegate); });
        }
    }
}

void VRLCallManager::prepareDevices(bool& microphone, bool& speaker, bool& camera, bool startAudio) {
    VRL_LOGI("prepare device in");
    const auto video = getVideoEngine();
    // Exchanged before the thread starts, so two callers cannot both start it.
    if (video && !isVideoChecked.exchange(true)) {
        VRLThread probe("PreCheckVideo", [video] { video->preCheckVideoAbilities(true); });
        vrl::LockGuard lk(callMutex_);
        threads_.push_back(std::move(probe));
    }
    if (const auto audio = getAudioEngine()) {
        if (audio->PrepareAudioSession()) {
            microphone = true;
            speaker = true;
        } else if (!audio->hasAudioDevice()) {
            microphone = false;
            speaker = false;
        } else {
            speaker = audio->createAudioDevice(false);
            microphone = audio->createAudioDevice(true);
        }
        if (audio->hasAudioDevice() && microphone && startAudio) audio->startAudioDevice();
    }
    camera = false;
    if (video && video->StartPreview()) camera = video->isCameraOn() ? true : video->isCameraValid();
    VRL_LOGI("prepare device finish. mic %d, spk %d, camera %d", microphone ? 1 : 0, speaker ? 1 : 0, camera ? 1 : 0);
}

void VRLCallManager::stopDevicesWhenNotInCall() {
    const auto machine = std::atomic_load(&stateMachine);
    if (machine && machine->isInState(VRLCallStateIncall)) return;
    if (const auto audio = getAudioEngine()) audio->CloseAudioSession();
    if (const auto video = getVideoEngine()) video->Stop();
}

std::shared_ptr<VRLCallInfo> VRLCallManager::getCurrentCallInfo() { return callInfo; }

std::string VRLCallManager::stateName() const {
    const auto machine = std::atomic_load(&stateMachine);
    if (!machine) return std::string();
    const auto state = machine->getCurrentState();
    return state ? state->name : std::string();
}

std::string VRLCallManager::currentCallState() { return stateName(); }

bool VRLCallManager::sendCallSignal(const VRLCallSignal& signal) {
    const auto s = facade();
    const auto signals = s ? s->signalManager : nullptr;
    if (!signals || !signals->is_inited()) return false;
    const auto packet = signal.packetOfCallSignal();
    signals->sendSignal(*packet);
    return true;
}

void VRLCallManager::sendCustomSignal(VRLCustomSignal signal, long long uid) {
    (void)uid;
    const auto packet = signal.packetOfCustomSignal();
    auto self = shared_from_this();
    const auto s = facade();
    const auto signals = s ? s->signalManager : nullptr;
    if (signals && signals->is_inited()) signals->sendSignal(*packet);
    VRL_LOGD("sending custom signal %s", packet->toString().c_str());
}

void VRLCallManager::close() {
    const auto machine = std::atomic_load(&stateMachine);
    if (machine && !machine->isInState(VRLCallStateIdle)) {
        // The end signal must leave before the facade takes the signal
        // channel down below, so the hang-up runs now: inline when close()
        // runs on the queue itself, else on the queue while we wait for it.
        const auto q = std::atomic_load(&queue);
        if (q && q->running_in_this_thread()) {
            hangupOnQueue();
        } else {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            auto self = shared_from_this();
            post([self, done] {
                self->hangupOnQueue();
                done->set_value();
            });
            if (finished.wait_for(kCloseHangupWait) != std::future_status::ready) {
                VRL_LOGW("hangup still queued when the call manager closes");
            }
        }
    }
    const auto s = facade();
    if (!s) return;
    const long long uid = s->loginManager ? s->loginManager->currentAccount() : 0;
    if (const auto signals = s->signalManager) {
        auto self = shared_from_this();
        for (const auto category : kCategories) signals->unregisterSignalHandler(self, category);
    }
    s->close();
    VRL_LOGI("Call manager for user %lld closed", uid);
}

void VRLCallManager::destory() {
    const std::string state = stateName();
    if (!state.empty() && state != VRLCallStateIdle) {
        close();
        auto self = shared_from_this();
        post([self] { self->destory(); });
        return;
    }
    if (cleanupPending.load()) {
        auto self = shared_from_this();
        post([self] { self->destory(); });
        return;
    }
    std::atomic_store(&sdwan, std::shared_ptr<VRLSdwan>());
    std::atomic_store(&videoEngine, std::shared_ptr<VRLCallVideoPort>());
    std::atomic_store(&audioEngine, std::shared_ptr<VRLCallAudioPort>());
    std::atomic_store(&dataEngine, std::shared_ptr<VRLDataEngine>());
    std::atomic_store(&stateMachine, std::shared_ptr<VRLStateMachine>());
    // The device threads end here, while the owner still holds the manager:
    // left running, one of them could become its last holder and outlive a
    // process that exits right after letting go.
    joinThreads();
    if (!destroyedSet_.exchange(true)) destroyedPromise_.set_value();
}

bool VRLCallManager::waitDestroyed(std::chrono::milliseconds limit) const {
    return destroyed_.wait_for(limit) == std::future_status::ready;
}

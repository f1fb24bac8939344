#include "VRLKit/Call/VRLCallManager.h"

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/post.hpp>

#include "VRLKit/Call/Ports/VRLCallAudioPort.h"
#include "VRLKit/Call/Ports/VRLCallVideoEngineAdapter.h"
#include "VRLKit/Call/StateMachine/VRLState.h"
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/VRLCallAudioEngineAdapter.h"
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
// How long the teardown waits for each device thread. A cancelled codec
// probe still finishes the codec it is opening, which on a loaded machine can
// take seconds; a thread handed on instead could still be running while the
// process exits and its statics go.
constexpr auto kDeviceThreadJoinWait = std::chrono::seconds(60);

const VRLSignalCategory kCategories[] = {VRLSignalCategoryCall, VRLSignalCategoryCustom, VRLSignalCategorySDKCustom};

// How long the teardown waits for the quality collector to hand the last
// call's reports to the REST client.
constexpr std::chrono::milliseconds kCollectorDrainWait{2000};

}  // namespace

struct VRLCallManager::TeardownLatch {
    void open() {
        {
            vrl::LockGuard lk(mutex);
            opened = true;
        }
        wake.notify_all();
    }
    bool waitFor(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        vrl::UniqueLock lk(mutex);
        while (!opened) {
            if (wake.wait_until(lk, deadline) == std::cv_status::timeout) return opened;
        }
        return true;
    }

private:
    vrl::Mutex mutex;
    bool opened VRL_GUARDED_BY(mutex) = false;
    std::condition_variable_any wake;
};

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
      customSignalTracker(std::make_shared<VRLCheckCustomSignalLost>()),
      teardownDone_(std::make_shared<TeardownLatch>()) {}

VRLCallManager::~VRLCallManager() {
    VRL_LOGI("this: %p", static_cast<const void*>(this));
    if (const auto video = getVideoPort()) video->cancelPreCheck();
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
        for (auto& t : threads) t.join(kDeviceThreadJoinWait);
    }
}

std::shared_ptr<VRLSdwan> VRLCallManager::facade() const { return std::atomic_load(&sdwan); }
std::shared_ptr<VRLCallAudioPort> VRLCallManager::getAudioPort() const { return std::atomic_load(&audioEngine); }
std::shared_ptr<VRLCallVideoPort> VRLCallManager::getVideoPort() const { return std::atomic_load(&videoEngine); }
std::shared_ptr<VRLAudioEngine> VRLCallManager::getAudioEngine() const {
    const auto adapter = std::dynamic_pointer_cast<VRLCallAudioEngineAdapter>(getAudioPort());
    return adapter ? adapter->engine() : nullptr;
}
std::shared_ptr<VRLVideoEngine> VRLCallManager::getVideoEngine() const {
    const auto adapter = std::dynamic_pointer_cast<VRLCallVideoEngineAdapter>(getVideoPort());
    return adapter ? adapter->engine() : nullptr;
}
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
    for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) delegates.insert(delegate);
}

void VRLCallManager::removeDelegate(std::shared_ptr<VRLCallManagerDelegate> delegate) {
    for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) delegates.erase(delegate);
}

void VRLCallManager::notifyDelegates(const std::function<void(VRLCallManagerDelegate&)>& callback) {
    forEachLiveDelegate([this, &callback](const std::shared_ptr<VRLCallManagerDelegate>& delegate) {
        post([delegate, callback] { callback(*delegate); });
    });
}

void VRLCallManager::forEachLiveDelegate(
    const std::function<void(const std::shared_ptr<VRLCallManagerDelegate>&)>& fn) {
    // The lock stays held over the whole walk: two threads posting at once
    // post each delegate's callbacks in the same order. The walk goes over a
    // copy all the same, so `fn` may change the set.
    for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) {
        for (const auto& d : liveDelegates()) fn(d);
    }
}

void VRLCallManager::callLiveDelegates(const std::function<void(VRLCallManagerDelegate&)>& fn) {
    // The application runs without the lock, over a copy of the set: a
    // callback may add or remove delegates, and one removed by an earlier
    // callback of this walk does not hear of it any more.
    for (const auto& d : liveDelegates()) {
        bool registered = false;
        for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) registered = delegates.count(d) != 0;
        if (registered) fn(*d);
    }
}

void VRLCallManager::prepareDevices(bool& microphone, bool& speaker, bool& camera, bool startAudio) {
    VRL_LOGI("prepare device in");
    const auto video = getVideoPort();
    // Exchanged before the thread starts, so two callers cannot both start it.
    if (video && !isVideoChecked.exchange(true)) {
        VRLThread probe(
            "PreCheckVideo", [video] { video->preCheckVideoAbilities(true); }, VRLThread::Uses::kOnlyWhatItHolds);
        vrl::LockGuard lk(callMutex_);
        threads_.push_back(std::move(probe));
    }
    if (const auto audio = getAudioPort()) {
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
    if (const auto audio = getAudioPort()) audio->CloseAudioSession();
    if (const auto video = getVideoPort()) video->Stop();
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
    if (!signals) return false;
    // Handed over even before the signal channel is up (a call placed right
    // after the first login): the manager sends it as soon as it is.
    const bool up = signals->is_inited();
    const auto packet = signal.packetOfCallSignal();
    signals->sendSignal(*packet);
    return up;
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

// One queue turn at a time, so that each repeat of destory() gets its turn.
void VRLCallManager::waitForTeardown() {
    for (int turn = 0; turn < kTeardownTurns && !stateName().empty(); ++turn) {
        auto done = std::make_shared<std::promise<void>>();
        auto turned = done->get_future();
        post([done] { done->set_value(); });
        if (turned.wait_for(kTeardownTurnWait) != std::future_status::ready) break;
    }
    if (!stateName().empty()) VRL_LOGW("call manager teardown still running on its queue");
}

void VRLCallManager::destory() {
    if (teardownStep()) teardownDone_->open();
}

bool VRLCallManager::teardownStep() {
    const std::string state = stateName();
    const bool inCall = !state.empty() && state != VRLCallStateIdle;
    if (inCall || cleanupPending.load()) {
        if (inCall) close();
        // The turn lets go of the manager before it tells the owner the
        // teardown is over: the owner's reference must then be the last
        // one, so that what the manager holds ends before the owner's
        // release returns, not on this queue a moment later.
        post([self = shared_from_this(), done = teardownDone_]() mutable {
            const bool over = self->teardownStep();
            self.reset();
            if (over) done->open();
        });
        // An owner letting the kit go waits for the repeats to finish: left
        // to themselves, the clean-up and the uploads it starts could still
        // run while an exiting process unloads the libraries they use.
        const auto q = std::atomic_load(&queue);
        if (q && !q->running_in_this_thread()) waitForTeardown();
        return false;
    }
    const auto video = getVideoPort();
    const auto audio = getAudioPort();
    std::atomic_store(&sdwan, std::shared_ptr<VRLSdwan>());
    std::atomic_store(&videoEngine, std::shared_ptr<VRLCallVideoPort>());
    std::atomic_store(&audioEngine, std::shared_ptr<VRLCallAudioPort>());
    std::atomic_store(&dataEngine, std::shared_ptr<VRLDataEngine>());
    std::atomic_store(&stateMachine, std::shared_ptr<VRLStateMachine>());
    // The device threads end here, while the owner still holds the manager:
    // left running, one of them could become its last holder and outlive a
    // process that exits right after letting go. The codec probe is told to
    // stop first: it opens decoders on the process-wide decode pool, and a
    // probe that outlived the join would still be closing them while the
    // exiting process destroys that pool.
    if (video) video->cancelPreCheck();
    joinThreads();
    // A device that a preparation opened, and may have started, outside a
    // call is closed once no preparation runs any more: the engine and its
    // device hold each other, and the device would run on after the kit is
    // gone. A call's clean-up has stopped the engine by now.
    if (audio) audio->CloseAudioSession();
    // The reports the last call handed to the collector are signed and
    // queued on the collector's queue, a strand of the shared dispatch that
    // outlives the kit: they finish before the owner lets the kit go, not
    // while an exiting process is unloading the crypto library they use. A
    // collector that queued nothing has nothing to wait for (and in a kit
    // that never registered, no dispatch thread would ever answer).
    if (callQuality && callQuality->holdsQueuedTasks() &&
        callQuality->whenQueueIdle().wait_for(kCollectorDrainWait) != std::future_status::ready) {
        VRL_LOGW("call quality reports still pending at teardown");
    }
    // Returning drops `video`, possibly the engine's last reference, before
    // the caller tells the owner the teardown is over.
    return true;
}

bool VRLCallManager::waitUntilDestroyed(std::chrono::milliseconds limit) {
    const auto q = std::atomic_load(&queue);
    if (q && q->running_in_this_thread()) return false;
    return teardownDone_->waitFor(limit);
}

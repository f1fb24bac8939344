/*
 * Runs the life of the transport facade: registration builds its services and loads the stored
 * relay lists, startRun puts worker threads on the io_context, and close() takes both down again.
 * Registration happens once per facade and can make it the process-wide shared instance; closing
 * that instance puts an unregistered one in its place. Login events come back through the observer
 * methods, which refresh relays or end signalling. One recursive mutex guards the relay lists, the
 * workers and the running state, and slow steps such as ending the workers or writing the lists
 * run outside it. ensureIoContext must come before startRun.
 */
#include "VRLSdwan/Core/VRLSdwan.h"

#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/Core/VRLLoginAuthPort.h"
#include "VRLSdwan/Core/VRLSdkInfo.h"
#include "VRLSdwan/Core/VRLUdpTester.h"
#include "VRLSdwan/Core/sdwan_service_factory.h"
#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/UIProxy/VRLUIApplication.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

constexpr const char* kDemoAppId = "demo";
constexpr int kDemoStdoutLevel = 3;
constexpr int kDefaultStdoutLevel = 4;
// A worker logs about one in 50 of its restarts, so a context that keeps stopping does not fill
// the log.
constexpr uint32_t kWorkerLogOdds = 50;

}  // namespace

// The empty app id keeps this first instance unregistered, so the first facade that registers can
// replace it.
std::shared_ptr<VRLSdwan> VRLSdwan::shared_inst_ptr = VRLSdwan::createWithEnv(VRLOption::optionWithAppID(""), "");

VRLSdwan::VRLSdwan() : VRLSdwan(create_def_sdwan_service_factory()) {}

VRLSdwan::VRLSdwan(std::shared_ptr<sdwan_service_factory> factory)
    : serviceFactory(std::move(factory)), option(VRLOption::optionWithAppID("")) {}

VRLSdwan::~VRLSdwan() {
    // A facade being destroyed is no longer anybody's shared instance (or
    // the shared pointer itself is being destroyed at exit): nothing to hand
    // over.
    destroying_ = true;
    close();
}

std::shared_ptr<VRLSdwan> VRLSdwan::createWithEnv(const VRLOption& option, const std::string& dataDir) {
    return createWithEnv(option, create_def_sdwan_service_factory(), dataDir);
}

std::shared_ptr<VRLSdwan> VRLSdwan::createWithEnv(const VRLOption& option,
                                                  std::shared_ptr<sdwan_service_factory> factory,
                                                  const std::string& dataDir) {
    // Registration calls shared_from_this(), which works only once a shared pointer owns the
    // object, so it cannot be done in the constructor. An empty app id skips it here, whereas
    // calling registerWithOption directly with one registers the demo app.
    auto sdwan = std::make_shared<VRLSdwan>(std::move(factory));
    if (!option.appID.empty()) sdwan->registerWithOption(option, dataDir);
    return sdwan;
}

VRLSdwan* VRLSdwan::sharedSDK() { return std::atomic_load(&shared_inst_ptr).get(); }

std::shared_ptr<VRLSdwan> VRLSdwan::sharedInstance() { return std::atomic_load(&shared_inst_ptr); }

void VRLSdwan::setPrivateNetworkFallbackRelay(const std::string& address) {
    vrl::settings::relay::privateNetworkFallbackRelay.set(address);
}

VRLAccount VRLSdwan::activeAccount() const {
    // The local copy keeps the login manager alive during the call; before registration there is
    // none, and an empty account is returned.
    auto lm = loginManager;
    return lm ? lm->activeAccount() : VRLAccount();
}

// Runs once per facade; a repeated call still passes its directory to the logger but changes
// nothing else. "/tmp/kit" becomes "/tmp/kit/", while an empty directory stays empty. The services
// are created in dependency order, and all but the UI object may come back null from the factory,
// which the later steps check for.
void VRLSdwan::registerWithOption(const VRLOption& opt, std::string dataDir) {
    // The data and log directories come first: every later step may log,
    // and the logger fixes its directory with its first record.
    if (!dataDir.empty() && dataDir.back() != '/') dataDir += '/';
    set_fn_log_path_pre(dataDir);
    std::printf("ONLY FIRST VALUE ACTIVE: set fn log pre to %s\n", dataDir.c_str());
    if (registered) {
        VRL_LOGW("VRLSdwan has already registered, cannot register again!");
        return;
    }
    // Only a registration that is taken moves the process-wide data
    // directory (the debug configuration and dumps live there); a second
    // facade that registers moves it to its own directory.
    vrl::DataDirectory::set(dataDir);
    appDataPath = dataDir;
    option = opt.appID.empty() ? VRLOption::optionWithAppID(kDemoAppId) : opt;
    registered = true;

    auto self = shared_from_this();
    // If this facade already is the shared instance, `registered` is true by now and neither
    // branch applies. An unregistered holder is replaced under its own lock, with both conditions
    // checked again because it may have changed since the first look.
    auto current = std::atomic_load(&shared_inst_ptr);
    if (!current) {
        std::atomic_store(&shared_inst_ptr, self);
    } else if (!current->registered) {
        NLock lk(current->mutex);
        if (!current->registered && std::atomic_load(&shared_inst_ptr) != self) std::atomic_store(&shared_inst_ptr, self);
    }
    // Gives up the replaced instance now instead of at the end of registration. This has to follow
    // the block above, because the lock there belongs to that instance.
    current.reset();

    if (option.appID == kDemoAppId) {
        int32_t expected = 0;
        // The level changes only while it is still 0, so a level the application chose beforehand
        // is kept.
        g_fn_log_stdout_level.compare_exchange_strong(expected, kDemoStdoutLevel);
        std::printf("ONLY FIRST VALUE ACTIVE: DEMO app. Set fn log stdout level to %d\n", g_fn_log_stdout_level.load());
    } else if (g_fn_log_stdout_level.load() == 0 && !dataDir.empty()) {
        const int level = OXDebugConfig::Instance().getInt("fnlog_stdout_level", 0);
        // A configured level of 0 counts as not set and gives 4; a configured 2 is used as 2.
        g_fn_log_stdout_level = level != 0 ? level : kDefaultStdoutLevel;
        std::printf("ONLY FIRST VALUE ACTIVE: set fn log stdout level to %d\n", g_fn_log_stdout_level.load());
    }
    if (header_str_func.load() == nullptr) header_str_func = &getLogHeader;

    VRL_LOGI("Starting SDK register");
    VRLDispatch::sharedInst().init(-1);
    relayArchive.setAppDataPathPre(dataDir);

    uiApp = serviceFactory->createVRLUIApplication(*this);
    httpApi = serviceFactory->createVRLHttpApi(option);
    if (httpApi) httpApi->init();
    networkState = serviceFactory->createVRLNetworkState(*this);
    if (networkState) networkState->start();
    loginManager = serviceFactory->createVRLLoginManager(*this);
    loginPort = std::make_shared<VRLLoginAuthPort>(loginManager);
    // The facade becomes an observer before loginManager->init() runs, so login events raised
    // during init can reach it.
    if (loginManager) loginManager->addDelegate(self);
    signalManager = serviceFactory->createVRLSignalManager(*this);

    // This loop form is a scoped lock: the body runs once while the mutex is held, and setUnlock()
    // then releases it and ends the loop.
    for (NLock lk(mutex); lk; lk.setUnlock()) relayArchive.unArchiveSessionRelays(sessionRelays);
    if (loginManager) loginManager->init();
    udpTester = serviceFactory->createVRLUdpTester();
    RelayList udpCopy;
    for (NLock lk(mutex); lk; lk.setUnlock()) {
        relayArchive.unArchiveUdpRelays(udpRelays);
        udpCopy = udpRelays;
    }
    // With no stored UDP relays, the configured fallback is installed, unless a fallback list
    // already exists. With stored ones, the tester gets the copy, so the lock is not held while it
    // is called.
    if (udpCopy.empty()) {
        const std::string fallback = vrl::settings::relay::privateNetworkFallbackRelay.get();
        // The deployment's private-network relay is a setting; without one
        // nothing is added.
        if (fallbackUdpRelays().empty() && !fallback.empty()) setFallbackUdpRelays({fallback});
    } else if (udpTester) {
        udpTester->testRelays(udpCopy);
    }
    if (loginManager && loginManager->hasLogin()) makeSureRelay(getMakeSureRelayLamda());

    VRL_LOGI("Corbalith kit version %s with env %s register finished.",
             VRLDeviceInfo::sharedInst().get_sdk_version().c_str(), option.env.c_str());
    VRL_LOGI("Corbalith kit is running as PID:%ld, write dir:%s. Local user:%lld, this:%p \n",
             static_cast<long>(getpid()), appDataPath.c_str(), static_cast<long long>(activeAccount().uid),
             static_cast<const void*>(this));
    logSDKinfo();
    if (networkState && networkState->GetNetworkAdapterTransmitPowerValue() != -1) {
        VRL_LOGI("\tNetworkAdapterTransmitPowerValue:%d\n", networkState->GetNetworkAdapterTransmitPowerValue());
    }
}

// Creates the context on the first call and keeps it afterwards. close() leaves it in place too,
// so work that was still queued can run after the next start.
void VRLSdwan::ensureIoContext() {
    NLock lk(mutex);
    if (!ioContext) ioContext = std::make_shared<boost::asio::io_context>();
}

// Needs an existing ioContext, which it uses without a check. Each worker gets its own references
// to the context and the guard but none to the facade, so a running worker does not keep the
// facade alive.
void VRLSdwan::startRun() {
    NLock lk(mutex);
    auto io = ioContext;
    running = true;
    workGuard = std::make_shared<WorkGuard>(io->get_executor());
    // A context that was stopped or ran out of work returns from run() at once until it is
    // restarted.
    io->restart();
    VRL_LOGI("starting sdwan %p with work_guard:%p", static_cast<const void*>(this),
             static_cast<const void*>(workGuard.get()));
    for (int i = 0; i < kWorkerThreads; ++i) {
        auto guard = workGuard;
        try {
            workers.emplace_back(
                "CorbixSdwan_" + std::to_string(i), [io, guard, i] { workerLoop(io, guard, i); },
                VRLThread::Uses::kOnlyWhatItHolds);
        } catch (const std::system_error&) {
            // A worker that did start stays in `workers` and `running` stays true, so close()
            // still ends it.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread constructor failed");
        }
    }
}

// run() returns when the context is stopped or out of work, and a handler's exception also ends
// it. While the guard still owns work, each of these only leads to another round; once close() has
// released the guard, the thread ends.
void VRLSdwan::workerLoop(std::shared_ptr<boost::asio::io_context> io, std::shared_ptr<WorkGuard> guard, int index) {
    for (;;) {
        try {
            io->run();
        } catch (const std::exception& e) {
            VRL_LOGW("io_context for sdwan throws exception. %s", e.what());
        } catch (...) {
            VRL_LOGW("io_context for sdwan throws exception. %s", "unknown");
        }
        if (!guard->owns_work()) break;
        if (vrl::Random::u32() % kWorkerLogOdds == 0) {
            VRL_LOGI("work_guard %p owns work,continue.", static_cast<const void*>(guard.get()));
        }
        // The context stopped while still owned: run it again.
        io->restart();
    }
    VRL_LOGI("sdwan work thread %d stopped.", index);
}

void VRLSdwan::endWorkers(std::vector<VRLThread> ending, const std::shared_ptr<boost::asio::io_context>& io) {
    if (ending.empty()) return;
    bool onWorker = false;
    for (const auto& t : ending) onWorker = onWorker || t.isCurrent();
    // The workers end once the queued work is done. Waiting for that on a
    // worker would wait for the very handler that is running, so then the
    // context stops at once.
    bool drained = !onWorker;
    // All workers share one deadline: if the first takes 300 of the 500 ms, the second gets the
    // remaining 200.
    const auto deadline = std::chrono::steady_clock::now() + kWorkerDrainWait;
    for (const auto& t : ending) {
        if (!drained) break;
        const auto now = std::chrono::steady_clock::now();
        const auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                         : std::chrono::milliseconds(0);
        drained = t.waitFinished(left);
    }
    if (!drained && io) {
        // Work still pending (a session that was not closed, a far timer)
        // stays queued on the context and runs only after the next start.
        VRL_LOGI("sdwan workers still busy at close, stopping io_context %p", static_cast<const void*>(io.get()));
        io->stop();
    }
    // A worker closing its own facade is handed to the reaper by join().
    for (auto& t : ending) t.join();
}

// The replacement has an empty app id and so stays unregistered, which leaves the place free for
// the next facade to register. A facade that never registered is not replaced.
void VRLSdwan::replaceSharedIfThis() {
    if (!destroying_ && registered && std::atomic_load(&shared_inst_ptr).get() == this) {
        std::atomic_store(&shared_inst_ptr, createWithEnv(VRLOption::optionWithAppID(""), ""));
    }
}

// Also runs from the destructor, possibly after an explicit close(), so it copes with a timer,
// guard and workers that are already gone. `registered` is left set, which means a closed facade
// can be started again but not registered again.
void VRLSdwan::close() {
    std::vector<std::function<void()>> dropped;
    for (NLock lk(mutex); lk; lk.setUnlock()) {
        // Destroyed after the lock: a task may hold the last reference to
        // its owner.
        dropped.swap(udpRelayWaiters);
        if (relayRefreshTimer) {
            relayRefreshTimer->cancel();
            relayRefreshTimer.reset();
        }
    }
    bool wasRunning = false;
    for (NLock lk(mutex); lk; lk.setUnlock()) wasRunning = running;
    // Taken out under the lock and ended without it: a handler on a worker
    // may be waiting for the lock.
    std::vector<VRLThread> ending;
    std::shared_ptr<boost::asio::io_context> io;
    if (wasRunning) {
        NLock lk(mutex);
        running = false;
        VRL_LOGI("closing sdwan %p with work_guard:%p", static_cast<const void*>(this),
                 static_cast<const void*>(workGuard.get()));
        // Releasing the guard lets run() return once the queue is empty and tells workerLoop to
        // stop. The workers hold their own references, so the guard object outlives the reset of
        // the member below.
        if (workGuard && workGuard->owns_work()) workGuard->reset();
        workGuard.reset();
        ending.swap(workers);
        io = ioContext;
        replaceSharedIfThis();
    } else {
        NLock lk(mutex);
        replaceSharedIfThis();
    }
    endWorkers(std::move(ending), io);
    if (udpTester) udpTester->stop();
    if (signalManager) signalManager->onLogout();
    if (networkState) networkState->stop();
}

std::shared_ptr<boost::asio::io_context> VRLSdwan::workContextForTesting() const {
    NLock lk(mutex);
    return ioContext;
}

std::string VRLSdwan::appID() const { return option.appID; }
std::string VRLSdwan::appSecret() const { return option.appSecret; }
bool VRLSdwan::isUsingDemoAppID() const { return option.appID == kDemoAppId; }

std::vector<std::string> VRLSdwan::getRealreports() {
    NLock lk(mutex);
    return realreports;
}

// Stored pairs are added behind those already in the list; nothing is cleared first.
void VRLSdwan::loadSessionRelayFromStore() {
    NLock lk(mutex);
    relayArchive.unArchiveSessionRelays(sessionRelays);
}
void VRLSdwan::loadUdpRelayFromStore() {
    for (NLock lk(mutex); lk; lk.setUnlock()) relayArchive.unArchiveUdpRelays(udpRelays);
    // The load may have filled an empty list, which is what the waiting tasks need.
    runUdpRelayWaiters();
}
// The lists are copied under the lock: relay list replies rewrite them on
// other threads while the file is written.
void VRLSdwan::updateSessionRelayToStore() {
    RelayList copy;
    for (NLock lk(mutex); lk; lk.setUnlock()) copy = sessionRelays;
    relayArchive.archiveSessionRelays(copy);
}
void VRLSdwan::updateUdpRelayToStore() {
    RelayList copy;
    for (NLock lk(mutex); lk; lk.setUnlock()) copy = udpRelays;
    relayArchive.archiveUdpRelays(copy);
}

// Does nothing unless signalling was set up before and an account is logged in. It then sets the
// signal manager up again with the current session relays, account and a new auth handler, and
// notes the time before registering the channel.
void VRLSdwan::resetUdpSignalChannelIfBackground() {
    if (!signalManager || !signalManager->is_inited() || !loginManager || !loginManager->hasLogin()) return;
    auto handler = makeRelayAuthHandler(true);
    const RelayList relays = getSessionRelays();
    signalManager->init(relays, loginManager->activeAccount(), networkState, handler);
    for (NLock lk(mutex); lk; lk.setUnlock()) lastSignalRegisterTime = vrl::KitClock::wallMs();
    signalManager->registerSignalChannel();
}

// ---- login observer -------------------------------------------------------------

void VRLSdwan::onLogin(VRLLoginStep step) {
    // Other login steps are ignored, so relays are fetched only once an account is usable or has
    // been refreshed.
    if (step != VRLLoginStepLoginSucceeded && step != VRLLoginStepRefreshed) return;
    VRL_LOGI("%lld on login, step:%d", static_cast<long long>(activeAccount().uid), static_cast<int>(step));
    makeSureRelay(getMakeSureRelayLamda());
    updateRelayList();
    updateRealreportAddr();
}

void VRLSdwan::onLogout() {
    if (signalManager) signalManager->onLogout();
}

void VRLSdwan::onLoginFailed(int) {}

// Signalling ends only if the same login is still active 500 ms later, or none is. For uid 7 with
// token A, a later 7 with A or uid 0 ends it, while 7 with token B keeps it. The weak pointer lets
// the facade be destroyed while the check is pending.
void VRLSdwan::onKick(const VRLKickInfo& info) {
    VRL_LOGI("reason %d", static_cast<int>(info.reason));
    if (!loginManager) return;
    const VRLAccount before = loginManager->activeAccount();
    std::weak_ptr<VRLSdwan> weak = shared_from_this();
    VRLDispatch::sharedInst().scheduleOnQueue(
        VRLDispatch::sharedInst().SerialQ,
        [weak, uid = before.uid, token = before.atoken] {
            auto self = weak.lock();
            if (!self || !self->loginManager) return;
            const VRLAccount now = self->loginManager->activeAccount();
            // A new login meanwhile keeps its signalling.
            if (now.uid == 0 || (now.uid == uid && now.atoken == token)) {
                if (self->signalManager) self->signalManager->onLogout();
            }
        },
        kKickCheckDelayMs);
}

OXDebugConfig* VRLSdwan::_get_debug_config_ptr() { return &OXDebugConfig::Instance(); }

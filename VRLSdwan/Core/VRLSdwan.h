#pragma once
// The transport facade: registers the application with the service, holds
// the services a factory made for it, keeps the session and UDP relay lists
// (fetched, refreshed, tested, stored), runs the two worker threads of the
// media transport and creates each call's media session.
//
// The worker threads belong to the facade: close() gives back their work,
// lets them finish what is queued for a short while, stops the context if
// work is still pending and joins them. A close() or a destruction that runs
// on one of the workers (a session callback dropping the last reference)
// stops the context at once and hands that worker to the thread reaper, so
// it never waits for itself.
//
// One facade per process is the shared instance (sharedSDK); it exists,
// unregistered, from load on, and the first facade to register takes its
// place. Facades are always owned by a shared pointer (createWithEnv).
//
// registerWithOption sets the kit's data directory and log directory before
// anything is logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Core/VRLRelayArchive.h"
#include "VRLSdwan/Http/corbalith/HttpCompletion.h"
#include "VRLSdwan/Utils/VRLAccount.h"
#include "VRLSdwan/Login/VRLLoginManagerDelegate.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "VRLSdwan/VRLOption.h"

class OXDebugConfig;
class VRLHttpApi;
class VRLLoginAuthPort;
class VRLLoginManager;
class VRLNetworkState;
class VRLSignalManager;
class VRLUIApplication;
class VRLUdpTester;
class sdwan_service_factory;
namespace Corbalith {
class RelayAuthHandler;
}

// VRLSdwan is defined in VRLSdwan.cpp, VRLSdwanRelays.cpp and VRLSdwanSession.cpp.
class VRLSdwan : public VRLLoginManagerDelegate, public std::enable_shared_from_this<VRLSdwan> {
public:
    using RelayList = VRLRelayList;
    // The work the facade holds on its io_context while it runs. The worker
    // threads read `owns` to know when to end; only close() releases it.
    struct WorkGuard {
        explicit WorkGuard(boost::asio::io_context::executor_type ex) : guard(std::move(ex)) {}
        bool owns_work() const { return owns.load(); }
        void reset() {
            owns = false;
            guard.reset();
        }
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
        std::atomic<bool> owns{true};
    };

    // ---- timing and sizes of the relay lists ----------------------------------
    static constexpr int64_t kRelayStaleMs = 7200000;
    static constexpr unsigned long long kRelayRefreshMs = 7201000;
    static constexpr int64_t kSignalReregisterSpacingMs = 600000;
    static constexpr size_t kRelaysPerCall = 8;
    static constexpr size_t kProdSessionMinimum = 6;
    static constexpr size_t kKeyedUdpMinimum = 4;
    static constexpr size_t kUdpFillAfterKeyed = 32;
    static constexpr size_t kUdpFillAfterPlain = 16;
    static constexpr int kKickCheckDelayMs = 500;
    static constexpr int kWorkerThreads = 2;
    // How long close() lets the workers finish the queued work before it
    // stops the context; work still pending then waits for the next start.
    static constexpr std::chrono::milliseconds kWorkerDrainWait{500};

    VRLSdwan();
    explicit VRLSdwan(std::shared_ptr<sdwan_service_factory> factory);
    ~VRLSdwan() override;
    VRLSdwan(const VRLSdwan&) = delete;
    VRLSdwan& operator=(const VRLSdwan&) = delete;

    static std::shared_ptr<VRLSdwan> createWithEnv(const VRLOption& option, const std::string& dataDir);
    static std::shared_ptr<VRLSdwan> createWithEnv(const VRLOption& option,
                                                   std::shared_ptr<sdwan_service_factory> factory,
                                                   const std::string& dataDir);
    // The shared instance; not owning. Copy sharedInstance() to keep it.
    static VRLSdwan* sharedSDK();
    static std::shared_ptr<VRLSdwan> sharedInstance();

    void registerWithOption(const VRLOption& option, std::string dataDir);
    void startRun();
    void close();

    // A running media session of one call; throws std::runtime_error("call
    // registerWithOption first") on an unregistered facade; empty when the
    // session could not be made twice in a row.
    std::shared_ptr<VRLTransportSession> newTransportSession(long long sessionId, RelayList relays,
                                                             VRLTransportSessionType type, bool encrypt);

    std::string appID() const;
    std::string appSecret() const;
    bool isUsingDemoAppID() const;
    bool isRegisteredForTesting() const { return registered.load(); }
    // The context the media sessions and the workers run (null before the
    // first media session).
    std::shared_ptr<boost::asio::io_context> workContextForTesting() const;
    const VRLOption& registeredOption() const { return option; }
    std::vector<std::string> getRealreports();
    void resetUdpSignalChannelIfBackground();
    void registerSystemNotification() {}
    void loadSessionRelayFromStore();
    void loadUdpRelayFromStore();
    void updateSessionRelayToStore();
    void updateUdpRelayToStore();

    // ---- relay lists -----------------------------------------------------------
    bool makeSureRelay(std::function<void()> done);
    std::function<void()> getMakeSureRelayLamda();
    void updateRelayList();
    void initSessionRelays();
    void initUdpRelays();
    RelayList getSessionRelays();
    RelayList selectedUdpRelays();
    RelayList udpRelayListForTesting();
    // Runs `task` once the facade holds a UDP relay list: at once when it
    // holds one, else on the thread that stores the next list. A call placed
    // right after the first login waits so for the list the login fetches.
    // Tasks still waiting are dropped by close().
    void whenUdpRelaysArrive(std::function<void()> task);
    static void setFallbackUdpRelays(const std::vector<std::string>& relays);
    static std::vector<std::string> fallbackUdpRelays();
    void updateRealreportAddr();
    std::unique_ptr<Corbalith::RelayAuthHandler> makeRelayAuthHandler(bool forSessionRelays);
    static OXDebugConfig* _get_debug_config_ptr();

    // Deployment settings, empty by default so that nothing leaves the
    // machine unless an application configures it: the built-in session
    // relay lists used when the service cannot give one, and the one
    // private-network relay registration falls back to.
    static void setBuiltInSessionRelays(const std::vector<std::string>& prod, const std::vector<std::string>& dev);
    static void setPrivateNetworkFallbackRelay(const std::string& address);
    // The access token of the development service's fixed test accounts: in
    // the "dev" environment, such an account (registration id below 100)
    // answered "token expired" for its session relays uses the built-in
    // development list. Empty: no account is treated so. The default is
    // declared with the other settings (relay.fixedAccountToken).
    static void setFixedAccountToken(const std::string& token);
    static std::string fixedAccountToken();
    // Whether a call may use loopback and link-local relays (off: calls of
    // one machine only in tests and demos).
    static void setAllowLocalRelays(bool allow);
    static bool allowLocalRelays();
    // Whether plain media from a relay that accepted payload encryption is
    // dropped (the `relay.require_encrypted_media` switch, on by default).
    // Calls started afterwards follow it; a running call keeps its value.
    static void setRequireEncryptedMedia(bool require);
    static bool requireEncryptedMedia();
    // Whether a relay without a key is refused (the `relay.require_key`
    // switch, off by default so that keyless deployments keep working). A
    // relay counts as keyed once its key is filled in from the stored list.
    static void setRequireRelayKeys(bool require);
    static bool requireRelayKeys();
    // Under that switch, removes the relays that have no key (with a log).
    static void dropKeylessRelays(RelayList& relays, long long sessionId);

    // ---- login observer ----------------------------------------------------------
    void onKick(const VRLKickInfo& info) override;
    void onLogin(VRLLoginStep step) override;
    void onLoginFailed(int code) override;
    void onLogout() override;

    // Services (read by the factory and call control).
    std::shared_ptr<VRLLoginManager> loginManager;
    std::shared_ptr<VRLSignalManager> signalManager;
    std::atomic<int32_t> p2pEnabledRatio{100};
    std::shared_ptr<VRLHttpApi> httpApi;
    std::shared_ptr<VRLNetworkState> networkState;
    std::shared_ptr<VRLUIApplication> uiApp;
    std::shared_ptr<sdwan_service_factory> serviceFactory;
    std::string appDataPath;

    static std::shared_ptr<VRLSdwan> shared_inst_ptr;

private:
    // Steps of newTransportSession.
    struct TransportSessionSlot;
    struct RelayKeyCompletion {
        bool noKeyAtAll = true;
        std::vector<std::string> missing;  // relays that still have no key
    };
    struct TransportSessionRequest {
        long long sessionId = 0;
        long long uid = 0;
        VRLTransportSessionType type = VRLTransportSessionTypeDefault;
        bool encrypt = true;
        std::shared_ptr<VRLUIApplication> ui;
        RelayList relays;
    };
    using RelayKeyRefresh = std::function<void(const std::string& address)>;
    static void dropUnusableRelays(RelayList& relays, long long sessionId);
    RelayKeyCompletion completeRelayKeys(RelayList& relays);
    HttpCompletion relayKeyReplyHandler(std::shared_ptr<TransportSessionSlot> slot);
    RelayKeyRefresh relayKeyRefresher(HttpCompletion replyHandler);
    std::shared_ptr<VRLTransportSession> constructTransportSession(const TransportSessionRequest& request,
                                                                   const RelayKeyRefresh& refresh);

    static void workerLoop(std::shared_ptr<boost::asio::io_context> io, std::shared_ptr<WorkGuard> guard, int index);
    // Ends workers taken out of the facade (see the header comment).
    static void endWorkers(std::vector<VRLThread> workers, const std::shared_ptr<boost::asio::io_context>& io);
    void ensureIoContext();
    void replaceSharedIfThis() VRL_REQUIRES(mutex);
    VRLAccount activeAccount() const;

    // Runs the tasks waiting for a UDP relay list when one is held; called
    // without the facade's lock, as the tasks may take other locks.
    void runUdpRelayWaiters();

    RelayList udpRelays VRL_GUARDED_BY(mutex);
    std::vector<std::function<void()>> udpRelayWaiters VRL_GUARDED_BY(mutex);
    RelayList sessionRelays VRL_GUARDED_BY(mutex);
    std::vector<std::string> realreports VRL_GUARDED_BY(mutex);
    VRLRelayArchive relayArchive;
    // Set once by the registration, before any other thread reads them.
    std::shared_ptr<VRLUdpTester> udpTester;
    std::shared_ptr<VRLLoginAuthPort> loginPort;
    std::atomic<bool> registered{false};
    VRLOption option;  // set once by the registration, as udpTester
    int64_t relayLastUpdate VRL_GUARDED_BY(mutex) = 0;
    int64_t lastSignalRegisterTime VRL_GUARDED_BY(mutex) = 0;
    mutable vrl::RecursiveMutex mutex;
    std::shared_ptr<boost::asio::io_context> ioContext VRL_GUARDED_BY(mutex);
    std::shared_ptr<WorkGuard> workGuard VRL_GUARDED_BY(mutex);
    std::vector<VRLThread> workers VRL_GUARDED_BY(mutex);
    VRLTimerPtr relayRefreshTimer VRL_GUARDED_BY(mutex);
    bool running VRL_GUARDED_BY(mutex) = false;
    bool destroying_ VRL_GUARDED_BY(mutex) = false;
};

// The built-in session relays for an environment: the production list, the
// development list, or the environment taken as a server host.
std::vector<std::string> initSessionRelayByFixed(bool isProd, const std::string& env);
std::vector<std::pair<std::string, std::string>> vector_pair_from_vector(const std::vector<std::string>& v,
                                                                         const std::string& second);
struct RelayInfoInJson {
    std::string address;
    std::string pubkey;
};
// Sets the key of the first entry of `record.address`; whether it changed.
bool tryReplace(const RelayInfoInJson& record, std::vector<std::pair<std::string, std::string>>& list);

// The signal channel's socket, relay records, registration check,
// keep-alive, unregistration and statistics.
#include "VRLSdwan/Signal/VRLUdpSignal.h"

#include <nlohmann/json.hpp>

#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Relay/RelayAuthState.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpMessageType.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Signal/VRLUdpSignalDelegate.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

// The time of the last forced socket reset, for every channel of the process.
std::atomic<int64_t> gLastForceRetry{0};

// Invalid UTF-8 is replaced rather than thrown on, unlike in VRLSignalPacket::toString, so an odd
// device name or reason text cannot stop a registration. The JSON library's default object type
// keeps the keys sorted.
std::string compactSorted(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// When this returns true, registerUdpSignalChannel gives its records an empty public key, and
// userRegister then adds no authentication fields.
bool forceNoAuth() {
#ifdef VRL_DEBUG_SWITCHES
    const bool on = OXDebugConfig::Instance().getBool("signal.force.noauth");
    if (on) VRL_LOGW("signal.force.noauth is on: session relays register without authentication");
    return on;
#else
    // Turning relay authentication off is a developer switch only.
    return false;
#endif
}

}  // namespace

// Takes the handler out of the caller's pointer, which is left empty. No socket is opened here:
// setupSocket needs shared_from_this, which works only once a shared pointer owns the object.
VRLUdpSignal::VRLUdpSignal(const RelayList& relays, const VRLAccount& account,
                           std::shared_ptr<VRLNetworkState> networkState,
                           std::unique_ptr<Corbalith::RelayAuthHandler>& authHandler)
    : account_(account),
      initedAccount_(account),
      sessionRelays_(relays),
      networkState_(std::move(networkState)),
      authHandler_(std::move(authHandler)) {
    VRL_LOGI("Udp Signal for %lld init:%p", static_cast<long long>(account_.uid), static_cast<const void*>(this));
    if (authHandler_) authHandler_->generateMyNewEccKey();
}

// Pending timer waits hold only a weak pointer to this object, so one that fires from now on finds
// nothing to call.
VRLUdpSignal::~VRLUdpSignal() {
    std::shared_ptr<ClientVirtualUdpSocket> socket;
    for (NLock lk(lock_); lk; lk.setUnlock()) {
        if (checkTimer_) checkTimer_->cancel();
        socket = socket_;
    }
    if (socket && socket->isOpen()) {
        socket->close();
    } else if (socket) {
        VRL_LOGI("socket %p use_cont:%d", static_cast<const void*>(socket.get()), static_cast<int>(socket.use_count()));
    }
    reachabilityConnection_.disconnect();
    VRL_LOGI("Udp Signal for %lld dctor:%p", static_cast<long long>(initedAccount_.uid), static_cast<const void*>(this));
}

int64_t VRLUdpSignal::uid() const { return account_.uid != 0 ? account_.uid : initedAccount_.uid; }

int64_t VRLUdpSignal::senderUid() const { return uid(); }

// Copies the list but shares the records: a caller can loop without lock_, and still sees later
// changes to the records themselves.
VRLUdpSignal::Records VRLUdpSignal::records() const {
    NLock lk(lock_);
    return *signalRelays_;
}

std::shared_ptr<ClientVirtualUdpSocket> VRLUdpSignal::currentSocket() const {
    NLock lk(lock_);
    return socket_;
}

int64_t VRLUdpSignal::nextCheckMsForTesting() const {
    NLock lk(lock_);
    if (!checkTimer_) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(checkTimer_->expiry().time_since_epoch()).count();
}

uint16_t VRLUdpSignal::localPortForTesting() const {
    auto s = currentSocket();
    return s ? s->localEndPoint().port() : 0;
}

// A null delegate also shuts the channel's socket, while a non-null one only replaces the
// receiver. socket_ stays set after the close.
void VRLUdpSignal::setDelegate(std::shared_ptr<VRLUdpSignalDelegate> delegate) {
    std::shared_ptr<ClientVirtualUdpSocket> closing;
    for (NLock lk(lock_); lk; lk.setUnlock()) {
        delegate_ = std::move(delegate);
        if (!delegate_) closing = socket_;
    }
    // Closed without the lock: the close waits for the socket's thread, whose
    // timer and receive handlers take the lock themselves.
    if (closing && closing->isOpen()) closing->close();
}

// Retires the current socket and starts a new one. registerUdpSignalChannel has to follow, because
// it attaches the relay records to the new socket and arms the checks again. A nonzero setupId_
// marks a setup in progress; since lock_ is recursive, it is this mark that stops the same thread
// from entering twice.
void VRLUdpSignal::setupSocket() {
    NLock lk(lock_);
    if (setupId_ != 0) {
        VRL_LOGW("current Udp signal is in setuping. random id:%d. Force skip", setupId_);
        return;
    }
    int32_t id = static_cast<int32_t>(vrl::Random::u32());
    // Zero means that no setup is running, so it cannot serve as an id.
    if (id == 0) id = 1;
    VRL_LOGI("setup signal socket: randomid: %d", id);
    // Connected once and kept across later socket changes. The weak pointer keeps the subscription
    // from prolonging this object's life.
    if (!reachabilityConnection_.connected() && networkState_) {
        std::weak_ptr<VRLUdpSignal> weak = shared_from_this();
        reachabilityConnection_ = networkState_->changeSignal.connect([weak] {
            if (auto self = weak.lock()) self->reachabilityChanged();
        });
    }
    if (socket_) {
        if (checkTimer_) checkTimer_->cancel();
        checkTimer_.reset();
        // The old socket closes on its own thread a moment later.
        auto old = socket_;
        auto timer = old->getTimer();
        timer->expires_after(std::chrono::milliseconds(kRetireOldSocketMs));
        // The handler owns both the old socket and its timer, so they live until the wait ends
        // even if this object goes first. The error code is ignored: a cancelled wait closes the
        // socket too.
        timer->async_wait([old, timer](const boost::system::error_code&) {
            old->close();
            timer->cancel();
        });
    }
    setupId_ = id;
    // Clears setupId_ on every way out, exceptions included. It is declared after the lock, so it
    // runs while lock_ is still held.
    struct ResetId {
        int32_t& id;
        ~ResetId() { id = 0; }
    } reset{setupId_};
    socket_ = createForSignal();
    registeredCount_ = 0;
    socket_->startForSignal(static_cast<long long>(account_.uid), shared_from_this());
}

// lock_ is held across both calls, which take it again, so no other thread can take it between the
// new socket and its new records. Losing the network is only logged.
void VRLUdpSignal::reachabilityChanged() {
    NLock lk(lock_);
    if (networkState_ && networkState_->isReachable()) {
        VRL_LOGI("reached\n");
        setupSocket();
        registerUdpSignalChannel();
    } else {
        VRL_LOGI("unReached\n");
    }
}

// Builds a new record for each listed relay, carries over the session keys that still apply,
// publishes the list, hands it to the socket and then starts the checks. The checks come last
// because userRegister sends nothing for a record without an active channel.
void VRLUdpSignal::registerUdpSignalChannel() {
    VRL_LOGI("registerUdpSignalChannel\n");
    const bool noAuth = forceNoAuth();
    Records fresh;
    for (size_t i = 0; i < sessionRelays_.size(); ++i) {
        const std::string& address = sessionRelays_[i].first;
        auto record = std::make_shared<VRLSignalServerDetail>(std::make_shared<const std::string>(address),
                                                              static_cast<uint8_t>(i),
                                                              noAuth ? std::string() : sessionRelays_[i].second, false);
        // A bad address is only logged. Its record stays in the list, so each record's place still
        // matches its place in sessionRelays_.
        if (record->host.empty()) {
            VRL_LOGE("incorrect signal relay address:%s\n", VRLLogText::escape(address).c_str());
        }
        fresh.push_back(record);
        VRL_LOGI("added signal relay %s to relay detail idx %d with pub %s\n", VRLLogText::escape(address).c_str(),
                 static_cast<int>(i), record->pubkey.c_str());
    }
    std::shared_ptr<ClientVirtualUdpSocket> socket;
    for (NLock lk(lock_); lk; lk.setUnlock()) {
        for (auto& record : fresh) {
            // A record without a public key has no session to carry over. If the key listed for
            // the same address has changed, the new record starts without the old session keys.
            if (record->pubkey.empty()) continue;
            for (const auto& old : *signalRelays_) {
                if (*old->address != *record->address) continue;
                if (old->pubkey != record->pubkey) {
                    if (!old->pubkey.empty()) {
                        VRL_LOGW("session relay %s pubKey diff: old:%s, curr:%s", record->address->c_str(),
                                 old->pubkey.c_str(), record->pubkey.c_str());
                    }
                } else if (old->authState != NoAuth) {
                    // The same relay with the same key keeps its session keys.
                    record->lastAuthTime = old->lastAuthTime;
                    record->oddKey = old->oddKey;
                    record->evenKey = old->evenKey;
                    record->keysValid = old->keysValid;
                    record->keyId = old->keyId;
                    record->decodeFailCount = old->decodeFailCount;
                    // The state goes back to AuthInit whatever the old one was, even though the
                    // keys are kept.
                    record->authState = AuthInit;
                }
                break;
            }
        }
        // The list is replaced as a whole and never edited in place, so code still holding the
        // previous pointer goes on over an unchanged list.
        signalRelays_ = std::make_shared<const Records>(fresh);
        socket = socket_;
    }
    if (socket) {
        socket->addRelays(std::vector<std::shared_ptr<VRLRelayDetail>>(fresh.begin(), fresh.end()));
    }
    startCheckUserRegister();
}

// Begins a new run of checks: the count returns to zero, and the full registrations that follow
// carry a new uuid until the next restart.
void VRLUdpSignal::startCheckUserRegister(int64_t firstDelayMs) {
    timerRepeatTimes_ = 0;
    NLock lk(lock_);
    registerUuid_ = VRLSignalPacket::newUuid();
    armCheck(firstDelayMs);
}

// Under lock_.
void VRLUdpSignal::armCheck(int64_t ms) {
    // At most one check stays armed. The handler of a cancelled wait gets an error code and
    // returns at once.
    if (checkTimer_) checkTimer_->cancel();
    checkTimer_.reset();
    if (!socket_) return;
    checkTimer_ = socket_->getTimer();
    checkTimer_->expires_after(std::chrono::milliseconds(ms));
    std::weak_ptr<VRLUdpSignal> weak = shared_from_this();
    // The handler keeps the timer alive after checkTimer_ is reset, but holds this object only
    // weakly, so a pending check does not prolong its life.
    auto timer = checkTimer_;
    checkTimer_->async_wait([weak, timer](const boost::system::error_code& ec) {
        if (auto self = weak.lock()) self->timerCheckUserRegister(ec);
    });
}

// Drives one run: six checks that register the missing relays, then an evaluation that decides
// whether to stop, start another run or replace the socket.
void VRLUdpSignal::timerCheckUserRegister(const boost::system::error_code& ec) {
    if (ec) {
        VRL_LOGI("timer return by message: %s\n", ec.message().c_str());
        return;
    }
    for (NLock lk(lock_); lk; lk.setUnlock()) {
        // A wait that had already expired when it was cancelled arrives without an error. The
        // empty checkTimer_ is what stops it.
        if (!checkTimer_) return;
    }
    const int before = timerRepeatTimes_.load();
    VRL_LOGI("udp signal timer triggered at times %d \n", before);
    const int after = ++timerRepeatTimes_;
    if (before < kChecksBeforeEvaluation) {
        if (checkUserRegister()) return;
        NLock lk(lock_);
        // With the default first delay the checks fall at about 10, 110, 210, 510, 810 and 1110
        // ms, and the evaluation at 1410 ms: the third check makes after 3, which is no longer
        // below kEarlyChecks.
        armCheck(after < kEarlyChecks ? kEarlyCheckMs : kLateCheckMs);
        return;
    }
    int answered = 0;
    for (NLock lk(lock_); lk; lk.setUnlock()) {
        if (checkTimer_) checkTimer_->cancel();
        checkTimer_.reset();
        // -1, also the initial value, says that no run is counting. notifyRelayPubChange starts a
        // run only in this state.
        timerRepeatTimes_ = -1;
        registeredCount_ = printRegisterInfo(&answered);
    }
    const bool reachable = networkState_ && networkState_->isReachable();
    if (answered == 0) {
        VRL_LOGE("Cannot register in any session relay for user:%lld rig:%lld. net reachable:%d",
                 static_cast<long long>(account_.uid), static_cast<long long>(account_.rid), reachable ? 1 : 0);
        const int64_t now = vrl::KitClock::wallMs();
        // The spacing holds for the whole process, since gLastForceRetry is shared by its
        // channels: after a reset at 100000 ms, the next can come at 130001 ms at the earliest.
        if (now - gLastForceRetry.load() > kForcedResetSpacingMs && reachable) {
            VRL_LOGI("reset signal socket for user:%lld", static_cast<long long>(account_.uid));
            gLastForceRetry = now;
            setupSocket();
            registerUdpSignalChannel();
        }
    } else if (registeredCount_ == 1) {
        // The two low bits are nonzero in three of four cases, so a channel with a single
        // registered relay tries again about 75% of the time. With two or more registered, the run
        // simply ends.
        if ((vrl::Random::u32() & 3u) != 0) {
            VRL_LOGW("Too less signal relay registered for user:%lld. Try start user register again.",
                     static_cast<long long>(account_.uid));
            startCheckUserRegister();
        }
    } else if (registeredCount_ == 0) {
        VRL_LOGE("session relay conn cnt:%d but success cnt is zero. Always retry.", answered);
        startCheckUserRegister();
    }
}

// Sends a full registration to each relay not yet registered. True means that none was left, which
// also holds for an empty list; the timer is then dropped and the caller must not arm another
// check.
bool VRLUdpSignal::checkUserRegister() {
    NLock lk(lock_);
    bool renewal = false;
    bool all = true;
    for (const auto& record : *signalRelays_) {
        if (record->registered) continue;
        all = false;
        userRegister(record, true);
        if (!record->authEnc.empty() || !record->authHmac.empty()) renewal = true;
    }
    // Runs after the sends, so a new key pair is first used in a later round. A first use time of
    // 0 means there is no age to judge; otherwise the key is replaced once older than 30 minutes.
    auto renewIfOld = [&] {
        const int64_t first = authHandler_ ? authHandler_->myKeyFirstUseTime() : 0;
        if (renewal && first > 0 && vrl::KitClock::steadyMs() - first > kKeyRenewalAgeMs) authHandler_->generateMyNewEccKey();
    };
    if (all) {
        if (checkTimer_) checkTimer_->cancel();
        checkTimer_.reset();
        registeredCount_ = printRegisterInfo(nullptr);
        renewIfOld();
        return true;
    }
    if (timerRepeatTimes_ >= kEarlyChecks) printRegisterInfo(nullptr);
    renewIfOld();
    return false;
}

// Logs one entry per relay, returns the registered count and stores how many answered. Keyless
// relays show one letter and count as answered only when registered; keyed ones show the reply and
// the authentication state, or YY. A registered keyed relay, an unregistered keyless one and a
// keyed one that only replied give 1 registered and 2 answered.
int VRLUdpSignal::printRegisterInfo(int* answeredCount) {
    std::string line = "check user reg on signal server: ";
    int registered = 0, answered = 0;
    const auto relays = signalRelays_;
    for (size_t i = 0; i < relays->size(); ++i) {
        const auto& r = (*relays)[i];
        char item[32];
        if (r->pubkey.empty()) {
            std::snprintf(item, sizeof(item), "%d: %s ", static_cast<int>(i), r->registered ? "Y" : "N");
            if (r->registered) ++registered, ++answered;
        } else if (r->registered) {
            std::snprintf(item, sizeof(item), "%d: YY ", static_cast<int>(i));
            ++registered, ++answered;
        } else {
            std::snprintf(item, sizeof(item), "%d: %c%c ", static_cast<int>(i), r->replyReceived ? 'Y' : 'N',
                          relayAuthStateLetter(r->authState));
            if (r->replyReceived) ++answered;
        }
        line += item;
    }
    VRL_LOGI("%s\n", line.c_str());
    if (answeredCount != nullptr) *answeredCount = answered;
    return registered;
}

// Sends one registration, or a short heartbeat when full is false. Only the full form carries
// device data, the run's uuid and authentication fields.
void VRLUdpSignal::userRegister(const std::shared_ptr<VRLSignalServerDetail>& record, bool full) {
    std::string payload;
    if (!full) {
        payload = R"({"Heartbeat":true})";
    } else {
        nlohmann::json body = {
            {"dev", VRLDeviceInfo::sharedInst().deviceName()},
            {"devOS", VRLDeviceInfo::sharedInst().platform()},
            {"devVer", VRLDeviceInfo::sharedInst().get_os_version()},
            {"app", VRLUtils::find_process_name()},
            {"appVer", VRLDeviceInfo::sharedInst().get_app_version()},
            {"rid", account_.rid},
            {"uuid", registerUuid_},
        };
        if (!record->pubkey.empty() && authHandler_) {
            if (authHandler_->addRelayAuthFields(body, record)) {
                // The channel takes enciphered signals from the relay.
                if (body.contains("auth")) body["auth"]["msgenc"] = true;
            } else if (record->authState == AuthWait) {
                // While an authentication is awaiting its outcome, no further registration goes
                // out. notifyRelayPubChange moves such a record on to AuthRetry.
                return;
            } else {
                VRL_LOGW("add signal relay auth failed. this:%p, authhandler:%p", static_cast<const void*>(this),
                         static_cast<const void*>(authHandler_.get()));
            }
        }
        payload = compactSorted(body);
    }
    VRLUdpMessage msg(VRLUdpMessageTypeUserReg, senderUid(), 0, 0, shared_const_buffer(payload), shared_const_buffer());
    msg.tseq = 0;
    msg.tid = record->index;
    auto channel = record->channel;
    // Tested before the send is noted, so the record's time is set only when a message is really
    // handed to a channel.
    if (!channel || !channel->isActive()) return;
    record->noteRegistrationSent(vrl::KitClock::steadyMs());
    channel->writeAndFlush(msg);
}

// Unlike checkUserRegister, this also reaches relays that are already registered. A heartbeat
// round needs at least 60000 ms since the last round of either kind; a full round goes out at once
// and restarts that interval.
void VRLUdpSignal::keepConnect(bool full) {
    if (!full && vrl::KitClock::steadyMs() - lastFullSendTime_.load() <= kKeepAliveSpacingMs) return;
    NLock lk(lock_);
    for (const auto& record : *signalRelays_) userRegister(record, full);
    lastFullSendTime_ = vrl::KitClock::steadyMs();
}

void VRLUdpSignal::notifyRelayPubChange(const std::string& address, const std::string& pubkey) {
    bool changed = false;
    for (NLock lk(lock_); lk; lk.setUnlock()) {
        for (const auto& record : *signalRelays_) {
            if (*record->address != address) continue;
            if (record->pubkey != pubkey) {
                record->pubkey = pubkey;
                changed = true;
            }
            if (record->authState == AuthWait) {
                record->authState = AuthRetry;
                changed = true;
            }
        }
    }
    // While a run is still counting, its remaining checks pick up the new key or state, so no
    // second run is started.
    if (changed && timerRepeatTimes_ == -1) startCheckUserRegister();
}

// Works on a copy of the list, so this method does not hold lock_ while it encrypts and sends.
// Relays that are not registered, or that the message may not go to, are skipped.
void VRLUdpSignal::sendUnReg(int code, const std::string& reason) {
    const std::string payload = compactSorted({{"rid", account_.rid}, {"code", code}, {"reason", reason}});
    VRLUdpMessage msg(VRLUdpMessageTypeUserUnReg, account_.uid, -1, 0, shared_const_buffer(payload),
                      shared_const_buffer());
    int sent = 0;
    const auto relays = records();
    for (const auto& record : relays) {
        if (!record->registered) continue;
        std::shared_ptr<VRLUdpMessage> encrypted;
        if (!checkCanSendAndEncrypt(record, msg, timerRepeatTimes_, authHandler_, encrypted)) continue;
        const VRLUdpMessage& out = encrypted ? *encrypted : msg;
        // Datagrams can be lost, so the same message goes out several times. The logged count is
        // of relays, not copies: three relays with three copies each log 3.
        const int copies = timerRepeatTimes_ >= kLateRunsFrom ? 3 : 2;
        for (int i = 0; i < copies; ++i) {
            auto channel = record->channel;
            if (channel && channel->isActive()) channel->writeAndFlush(out);
        }
        ++sent;
    }
    VRL_LOGI("send unReg cnt:%d for %d %s", sent, code, VRLLogText::escape(reason).c_str());
}

void VRLUdpSignal::printStatistics() {
    VRL_LOGI("Account %lld signal received from all session relay:", static_cast<long long>(uid()));
    for (const auto& record : records()) {
        if (!record) {
            VRL_LOGE("Should not happen: signal relay detail is null");
            continue;
        }
        // The address as listed: the resolved one is written on the socket's
        // thread.
        const std::string name = !record->address->empty() ? *record->address : std::string("<empty>");
        // exchange reads and clears the count in one step, so a signal arriving meanwhile is
        // counted in this line or the next, never lost.
        VRL_LOGI("   %s: %d", name.c_str(), static_cast<int>(record->signalRecvCount.exchange(0)));
    }
}

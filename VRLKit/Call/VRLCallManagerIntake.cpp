// Signal intake: every packet of the three registered categories arrives
// here on the signal manager's receiving thread. Expired and repeated call
// signals are dropped, application custom signals reach the delegates, kit
// commands are taken only from the service, and call signals go by type to
// their receive operations.
#include <cinttypes>
#include <cstdlib>
#include <limits>

#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCallManagerDelegate.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCustomSignal.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Signal/VRLCheckCustomSignalLost.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// Stamps and clock readings are in milliseconds and lifetimes in seconds, so expired() scales by
// this before adding the two.
constexpr int64_t kMsPerSecond = 1000;
// One state-info line in this many is logged.
constexpr unsigned kStateInfoLogOneIn = 10;

// Gives the log a one-line text: indent -1 keeps the dump free of line breaks, and the replace
// handler substitutes bytes that are not valid UTF-8, where the default handler would throw out of
// a mere log call. A missing pointer reads the same as a JSON null.
std::string compact(const std::shared_ptr<nlohmann::json>& j) {
    if (!j) return "null";
    return VRLLogText::escape(j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

// A lifetime of 0 means the signal does not expire, whatever its stamp. Otherwise the end of life
// is the stamp plus the lifetime, compared with the server clock and not the local one.
bool VRLCallManager::expired(int64_t timestamp, uint32_t lifetime) {
    if (lifetime == 0) return false;
    // The stamp is the sender's: a lifetime of up to 2^32 s is up to about
    // 2^42 ms, and the stamp may be anywhere in the 64-bit range. A stamp
    // whose end of life lies beyond that range is not a time at all.
    const int64_t span = static_cast<int64_t>(lifetime) * kMsPerSecond;
    // This must come before the sum below, since signed overflow is undefined. The subtraction
    // itself cannot overflow because span lies between 0 and 4294967295000, and a very negative
    // stamp is no problem either, as span only moves it upward.
    if (timestamp > std::numeric_limits<int64_t>::max() - span) return true;
    // Stamp 10000 with lifetime 5 gives an end of life of 15000: the signal is still good at 15000
    // and expired from 15001 on.
    return vrl::KitClock::serverMs() > timestamp + span;
}

// Symmetric test: a stamp ahead of now counts the same as one behind it. With now 1000 and limit
// 200, both 799 and 1201 are above the limit, while 800 and 1200 are not.
bool VRLCallManager::skewAbove(int64_t timestamp, int64_t now, int64_t limit) {
    // The distance taken as unsigned is exact for any two 64-bit values,
    // also where their signed difference would not fit.
    const uint64_t distance = timestamp >= now ? static_cast<uint64_t>(timestamp) - static_cast<uint64_t>(now)
                                               : static_cast<uint64_t>(now) - static_cast<uint64_t>(timestamp);
    // The sign test has to stand first: a negative limit makes the answer true, and without it the
    // cast would turn -1 into the largest unsigned value, which no distance exceeds.
    return limit < 0 || distance > static_cast<uint64_t>(limit);
}

// One-sided counterpart of skewAbove: a value that is equal or earlier answers false before the
// unsigned subtraction, which would otherwise wrap to a huge distance.
bool VRLCallManager::laterBy(int64_t later, int64_t earlier, int64_t limit) {
    if (later <= earlier) return false;
    // As in skewAbove: exact where the signed difference would not fit.
    const uint64_t distance = static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier);
    // The comparison is strict, so later 1500, earlier 1000 and limit 500 give false. The limit
    // must not be negative, as the cast would make it too large to exceed.
    return distance > static_cast<uint64_t>(limit);
}

// The value is the stamp carried by the custom signal handled last, as stored in onCustomSignal,
// not the local moment of its arrival. It can therefore go back when signals come out of order.
int64_t VRLCallManager::lastTimeReceiveCustomSignal() const { return customSignalTracker->lastReceiveTime.load(); }

void VRLCallManager::onReceivedSignalPacket(const VRLSignalPacket& packet) {
    // Without a facade the packet is dropped before anything is recorded, so lastSignalTime keeps
    // its earlier value.
    if (!facade()) return;
    // Stored before the category is looked at, so a packet that is later found unreadable, expired
    // or of unknown category still counts as a sign of life.
    lastSignalTime.store(vrl::KitClock::serverMs());
    switch (packet.category) {
        case VRLSignalCategorySDKCustom:
            onKitCustomSignal(packet);
            return;
        case VRLSignalCategoryCustom:
            onCustomSignal(packet);
            return;
        case VRLSignalCategoryCall:
            onCallSignal(packet);
            return;
        default:
            VRL_LOGW("unknow signal category");
    }
}

void VRLCallManager::onKitCustomSignal(const VRLSignalPacket& packet) {
    const auto signal = VRLCustomSignal::signalFromPacket(packet);
    if (!signal) return;
    // Kit commands change devices and persisted settings: only the service
    // may give them.
    if (signal->from != -1) {
        // The sender is tested ahead of the lifetime, so a foreign command gets this warning even
        // when it has expired as well.
        VRL_LOGW("kit command %d from %lld dropped: not from the service", signal->type,
                 static_cast<long long>(signal->from));
        return;
    }
    if (expired(signal->timestamp, signal->lifetime)) {
        VRL_LOGI("signal ttl timeout, timestamp:%lld  ttl:%u  now:%lld. localtime:%lld. local-server timediff:%lld",
                 static_cast<long long>(signal->timestamp), signal->lifetime,
                 static_cast<long long>(vrl::KitClock::serverMs()), static_cast<long long>(vrl::KitClock::wallMs()),
                 static_cast<long long>(gDeltaOfTimestampWithServer().load()));
        return;
    }
    handleSDKCustomSignal(signal);
}

void VRLCallManager::onCustomSignal(const VRLSignalPacket& packet) {
    const auto signal = VRLCustomSignal::signalFromPacket(packet);
    if (!signal) return;
    // An expired custom signal is announced to the delegates here and then goes on through the
    // steps below, so it is also recorded and delivered, unlike an expired kit command or call
    // signal.
    if (expired(signal->timestamp, signal->lifetime)) {
        VRL_LOGI("signal ttl timeout, timestamp:%lld  ttl:%u  now:%lld. localtime:%lld",
                 static_cast<long long>(signal->timestamp), signal->lifetime,
                 static_cast<long long>(vrl::KitClock::serverMs()), static_cast<long long>(vrl::KitClock::wallMs()));
        callLiveDelegates([&signal](VRLCallManagerDelegate& d) { d.onCustomSignalTTLTimeOut(signal->uuid); });
    }
    customSignalTracker->lastReceiveTime.store(signal->timestamp);
    customSignalTracker->removeUUID(signal->uuid);
    // Repeats are not filtered on this path; the id is kept so that receivedLately can answer for
    // it.
    rememberCustomSignal(signal->uuid);
    // Each member of the call numbers its own custom signals; anyone else's
    // numbers are nothing this call would ask the service for again.
    const auto peers = transformCommandPeers();
    if (signal->info && signal->info->is_object() && peers && peers->count(signal->from) != 0) {
        const auto it = signal->info->find("cseqId");
        // A number sent as a string or as a fraction is passed over, and the signal itself is
        // still delivered.
        if (it != signal->info->end() && it->is_number_integer()) {
            customSignalTracker->addCustomSeqId(signal->from, static_cast<int32_t>(it->get<int64_t>()));
        }
    }
    callLiveDelegates([&signal](VRLCallManagerDelegate& d) { d.onReceiveCustomSignal(*signal); });
}

// Tests and records in one step under the mutex, so two threads bringing the same id cannot both
// get false. The set answers the lookup and the deque keeps the order of arrival; both must hold
// the same ids, or eviction would remove the wrong ones.
bool VRLCallManager::seenBefore(const std::string& uuid) {
    for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) {
        if (recentSignalIdSet.count(uuid) != 0) return true;
        recentSignalIdSet.insert(uuid);
        recentSignalIds.push_back(uuid);
        // The oldest id leaves first. Once kRecentSignalIds newer ids have come in, a repeat of an
        // evicted id is taken as new again.
        while (recentSignalIdSet.size() > kRecentSignalIds) {
            recentSignalIdSet.erase(recentSignalIds.front());
            recentSignalIds.pop_front();
        }
    }
    return false;
}

void VRLCallManager::rememberCustomSignal(const std::string& uuid) {
    for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) {
        // An id already present leaves the deque alone: a second entry would let eviction of the
        // first one erase the id from the set while the deque still lists it. A repeat does not
        // renew the id's place either.
        if (!recentCustomIdSet.insert(uuid).second) return;
        recentCustomIds.push_back(uuid);
        while (recentCustomIds.size() > kRecentSignalIds) {
            recentCustomIdSet.erase(recentCustomIds.front());
            recentCustomIds.pop_front();
        }
    }
}

// Looks in both histories without changing them. A call signal counts as received even if it was
// dropped as expired, because onCallSignal records the id before it checks the lifetime.
bool VRLCallManager::receivedLately(const std::string& uuid) {
    bool received = false;
    for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) {
        received = recentSignalIdSet.count(uuid) != 0 || recentCustomIdSet.count(uuid) != 0;
    }
    return received;
}

// Counts the deque and the set together, so three remembered call signals give 6. Custom signal
// ids are not included.
size_t VRLCallManager::duplicateFilterSizeForTesting() {
    size_t n = 0;
    for (NLock<vrl::RecursiveMutex> lk(mutex); lk; lk.setUnlock()) n = recentSignalIds.size() + recentSignalIdSet.size();
    return n;
}

void VRLCallManager::onCallSignal(const VRLSignalPacket& packet) {
    const auto signal = VRLCallSignal::signalFromPacket(packet);
    if (!signal) return;
    // This call also records the id, so it must run once per packet: a second call for the same
    // signal would report it as a duplicate.
    if (seenBefore(signal->uuid)) {
        VRL_LOGI("duplicated signal:%s", VRLLogText::escape(signal->uuid).c_str());
        return;
    }
    if (signal->type != VRLCallSignalStateInfo) {
        VRL_LOGI(
            "receive signal: %s from:%lld, to:%llu with session_id:%llu timestamp:%lld source:%d and option:%s, "
            "info:%s, uuid:%s",
            signal->signalString().c_str(), static_cast<long long>(signal->from),
            static_cast<unsigned long long>(signal->to), static_cast<unsigned long long>(signal->sessionId),
            static_cast<long long>(signal->timestamp), signal->source, compact(signal->option).c_str(),
            compact(signal->info).c_str(), VRLLogText::escape(signal->uuid).c_str());
    } else if (vrl::Random::chance(1, kStateInfoLogOneIn)) {
        VRL_LOGI(
            "receive signal(1/10): %s from:%lld, to:%lld with session_id:%lld timestamp:%lld source:%d and option:%s, "
            "info:%s, uuid:%s",
            signal->signalString().c_str(), static_cast<long long>(signal->from), static_cast<long long>(signal->to),
            static_cast<long long>(signal->sessionId), static_cast<long long>(signal->timestamp), signal->source,
            compact(signal->option).c_str(), compact(signal->info).c_str(), VRLLogText::escape(signal->uuid).c_str());
    }
    if (expired(signal->timestamp, signal->lifetime)) {
        VRL_LOGI("signal ttl timeout, timestamp:%lld  ttl:%u  now:%lld. localtime:%lld. local-server timediff:%lld",
                 static_cast<long long>(signal->timestamp), signal->lifetime,
                 static_cast<long long>(vrl::KitClock::serverMs()), static_cast<long long>(vrl::KitClock::wallMs()),
                 static_cast<long long>(gDeltaOfTimestampWithServer().load()));
        return;
    }
    // The receivers read the call record that firings on the queue write:
    // they run under the firing lock, after any firing in progress.
    withRecord([&] { dispatchCallSignal(signal); });
}

// Expects the caller to hold the firing lock, as onCallSignal does through withRecord.
void VRLCallManager::dispatchCallSignal(const std::shared_ptr<VRLCallSignal>& signal) {
    switch (signal->type) {
        case VRLCallSignalInvite:
            receiveCallInvite(signal);
            break;
        case VRLCallSignalSidCreated:
            receiveCallSidCreated(signal);
            break;
        case VRLCallSignalRing:
            receiveCallRing(signal);
            break;
        case VRLCallSignalServerRing:
            receiveCallServerRing(signal);
            break;
        case VRLCallSignalAccept:
            receiveCallAccept(signal);
            break;
        case VRLCallSignalReject:
            receiveCallReject(signal);
            break;
        case VRLCallSignalCancel:
            receiveCallCancel(signal);
            break;
        case VRLCallSignalEnd:
            receiveCallEnd(signal);
            break;
        case VRLCallSignalBusy:
            receiveCallBusy(signal);
            break;
        // Logged and otherwise left alone; without this case the result would fall to the default
        // and be warned about as unprocessed.
        case kMemberOperationResult:
            VRL_LOGI("Now we ignore member op result:%s", signal->signalString().c_str());
            break;
        case VRLCallSignalMemberState:
            receiveCallMemberState(signal);
            break;
        case VRLCallSignalStateInfo:
            receiveCallStateInfo(signal);
            break;
        case VRLCallSignalNewRelays:
            receiveCallNewRelays(signal);
            break;
        default:
            VRL_LOGW("signal %d unprocessed from %lld, uuid=%s", signal->type, static_cast<long long>(signal->from),
                     VRLLogText::escape(signal->uuid).c_str());
    }
}

/*
 * Derives the members of a call, and who joined or left, by reading the two latest member-state
 * reports. setParticipantInfo must run once per report, before newJoin and newLeave, since these
 * compare the current report with the one it displaced. activeParticipants is more than a query:
 * it also fixes myIndex, which later reports are checked against until clear() resets it.
 * Malformed entries are skipped or given a default instead of failing the whole report.
 */
#include "VRLKit/Call/VRLCallInfo.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int32_t kOneToOne = 1;
// Must equal the length of each prefix below, because isHiddenServer compares exactly this many
// characters.
constexpr size_t kHiddenPrefixLength = 3;
const char* const kHiddenPrefixes[] = {"800", "801", "802", "803", "804"};

// The decimal user id of a report key; logs and gives nothing for any other text.
std::optional<long long> uidOfKey(const std::string& key) {
    try {
        size_t used = 0;
        const long long uid = std::stoll(key, &used, 10);
        // std::stoll stops at the first character that is no digit: "12ab" gives 12 with used at 2
        // of 4, so without this check it would pass as user 12.
        if (used != key.size()) throw std::invalid_argument("trailing characters");
        return uid;
    } catch (const std::exception& e) {
        VRL_LOGW("member state key %s is not a user id: %s", key.c_str(), e.what());
        return std::nullopt;
    }
}

// A missing key, a non-object entry and a non-numeric value all give nothing instead of throwing.
// A fraction is cut, so 4.7 reads as 4.
std::optional<long long> numberOf(const nlohmann::json& entry, const char* key) {
    if (!entry.is_object()) return std::nullopt;
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_number()) return std::nullopt;
    return found->get<long long>();
}

bool isEmptyReport(const std::shared_ptr<nlohmann::json>& report) {
    return !report || report->is_null() || ((report->is_object() || report->is_array()) && report->empty());
}

const nlohmann::json& statesOf(const std::shared_ptr<nlohmann::json>& report) {
    // Static because the function returns a reference, which must stay valid after it returns. In
    // the other case the reference points into the report and lasts only as long as that report is
    // kept unchanged.
    static const nlohmann::json none = nlohmann::json::object();
    if (!report || !report->is_object()) return none;
    const auto found = report->find("states");
    return found != report->end() && found->is_object() ? *found : none;
}

// Report keys ordered by their entry's "i"; entries without one go last.
std::vector<std::string> keysByIndex(const nlohmann::json& states) {
    std::vector<std::pair<long long, std::string>> keyed;
    for (auto it = states.begin(); it != states.end(); ++it) {
        // For example, "10" with index 2, "11" without one and "9" with index 0 come out as "9",
        // "10", "11".
        keyed.emplace_back(numberOf(it.value(), "i").value_or(std::numeric_limits<long long>::max()), it.key());
    }
    // A stable sort leaves members with equal or missing indexes in the order in which the JSON
    // object lists them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> keys;
    for (auto& k : keyed) keys.push_back(std::move(k.second));
    return keys;
}

// An empty result differs from every state, so comparing it with != against a state constant is
// true. newJoin relies on this; newLeave tests for a value first.
std::optional<long long> stateIn(const nlohmann::json& states, const std::string& key) {
    const auto found = states.find(key);
    if (found == states.end()) return std::nullopt;
    return numberOf(*found, "state");
}

}  // namespace

VRLCallInfo::VRLCallInfo() { clear(); }

void VRLCallInfo::clear() {
    mode = 0;
    sessionId = 0;
    uid = 0;
    peer = 0;
    inviter = 0;
    networkKind = 0;
    mediaType = 0;
    callees.clear();
    relays.clear();
    subType = 0;
    changeTime = 0;
    // -1 means that no index of our own is known yet; activeParticipants then takes the next one
    // reported.
    myIndex = -1;
    lastRelayChangeTime = 0;
    // The JSON kind is kept while the content goes, so an object stays an object for those who
    // share it. Null in the constructor, where this block is skipped.
    if (participantInfo) {
        if (participantInfo->is_object()) {
            *participantInfo = nlohmann::json::object();
        } else if (participantInfo->is_array()) {
            *participantInfo = nlohmann::json::array();
        } else {
            *participantInfo = nullptr;
        }
    }
    lastParticipantInfo.reset();
}

void VRLCallInfo::setParticipantInfo(std::shared_ptr<nlohmann::json> info) {
    // The old report has to move out before the new one is stored, or newJoin and newLeave would
    // have nothing to compare with.
    lastParticipantInfo = std::move(participantInfo);
    participantInfo = std::move(info);
}

std::shared_ptr<VRLCallInfo::ParticipantMap> VRLCallInfo::activeParticipants() {
    auto map = std::make_shared<ParticipantMap>();
    if (mode == kOneToOne) {
        // Both entries get the same value, and the two ends get opposite ones: with uid 5 and peer
        // 9 both are 1 here, while the client of user 9 stores -1 for both.
        const int side = peer > uid ? 1 : -1;
        (*map)[uid] = side;
        (*map)[peer] = side;
        return map;
    }
    if (!participantInfo) {
        VRL_LOGI("ParticipantInfo is Empty");
        return nullptr;
    }
    bool selfListed = false;
    const nlohmann::json& states = statesOf(participantInfo);
    for (auto it = states.begin(); it != states.end(); ++it) {
        const auto member = uidOfKey(it.key());
        if (!member) continue;
        // Noted before the state filter, so that a report which lists us in another state does not
        // get us added again at the end.
        if (*member == uid) selfListed = true;
        // An entry without a numeric state also differs from kStateInSession and is skipped.
        if (numberOf(it.value(), "state") != kStateInSession || isHiddenServer(*member)) continue;
        int index = -1;
        if (const auto i = numberOf(it.value(), "i")) {
            index = static_cast<int>(*i);
        } else {
            VRL_LOGE("member state join without index field: %s. %lld",
                     it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), *member);
        }
        if (*member == uid) {
            // The first index seen is kept. With myIndex at 2, a reported 5 leaves us out of the
            // map, while a reported 1 is logged but still entered as 1, and myIndex stays 2.
            if (myIndex < 0) {
                myIndex = index;
            } else if (index > myIndex) {
                VRL_LOGW(
                    "The index %d of me %lld in received memberstate is larger then we kept: %d. That means the "
                    "same uid join the same session again.                        We need to hangup to leave "
                    "the session for the new-join one.",
                    index, *member, myIndex);
                continue;
            } else if (index < myIndex) {
                VRL_LOGE(
                    "SHOULD NOT HAPPEN: The index %d of me %lld in received memberstate is smaller then we "
                    "kept: %d. ",
                    index, *member, myIndex);
            }
        }
        (*map)[*member] = index;
    }
    // A report that does not mention us at all still yields our own entry, with -1 for the unknown
    // index.
    if (!selfListed) (*map)[uid] = -1;
    return map;
}

bool VRLCallInfo::isMember(long long uid) const {
    // Any state but kStateLeft counts as belonging, in session or not. An entry without a numeric
    // state falls through to the callees. The parameter hides the field of the same name.
    if (const auto state = stateIn(statesOf(participantInfo), std::to_string(uid))) return *state != kStateLeft;
    return std::find(callees.begin(), callees.end(), uid) != callees.end();
}

std::vector<long long> VRLCallInfo::newJoin() const {
    std::vector<long long> joined;
    if (isEmptyReport(participantInfo)) return joined;
    const nlohmann::json& now = statesOf(participantInfo);
    // Without a previous report the comparison runs against no states, so everyone now in session
    // counts as joined.
    const nlohmann::json& before =
        isEmptyReport(lastParticipantInfo) ? statesOf(nullptr) : statesOf(lastParticipantInfo);
    for (const auto& key : keysByIndex(now)) {
        const auto member = uidOfKey(key);
        if (!member) continue;
        // A change from state 1 to 4 counts as a join, and so does a first appearance with 4; 4
        // followed by 4 does not.
        if (stateIn(now, key) == kStateInSession && stateIn(before, key) != kStateInSession &&
            !isHiddenServer(*member)) {
            joined.push_back(*member);
        }
    }
    return joined;
}

std::vector<long long> VRLCallInfo::newLeave() const {
    std::vector<long long> left;
    // A leave needs two reports, so the first report of a call yields none.
    if (isEmptyReport(lastParticipantInfo) || isEmptyReport(participantInfo)) return left;
    const nlohmann::json& now = statesOf(participantInfo);
    const nlohmann::json& before = statesOf(lastParticipantInfo);
    for (const auto& key : keysByIndex(now)) {
        const auto member = uidOfKey(key);
        if (!member) continue;
        const auto previous = stateIn(before, key);
        // Only an explicit change to kStateLeft counts: 4 then 0 is a leave, 0 then 0 is not. A
        // member that merely vanishes from the new report, or is first seen as gone, is not
        // listed.
        if (stateIn(now, key) == kStateLeft && previous && *previous != kStateLeft) left.push_back(*member);
    }
    return left;
}

bool VRLCallInfo::isHiddenServer(long long uid) { return isHiddenServer(std::to_string(uid)); }

bool VRLCallInfo::isHiddenServer(const std::string& uid) {
    if (uid.size() < kHiddenPrefixLength) return false;
    for (const char* prefix : kHiddenPrefixes) {
        // The test is on leading digits, not on the whole id: "8012345" is hidden as well as
        // "801", while "80" is too short to match.
        if (uid.compare(0, kHiddenPrefixLength, prefix) == 0) return true;
    }
    return false;
}

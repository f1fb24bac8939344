#pragma once
// The call manager's record of the current call and what call control
// derives from the service's member-state report: the active participants
// with their session indexes, the members that joined and those that left.
//
// The record has no lock. Call control writes it only inside state-machine
// firings (under the machine's lock); the application reads the shared
// record it got from getCurrentCallInfo() at its own risk, between calls.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

class VRLCallInfo {
public:
    using ParticipantMap = std::unordered_map<long long, int>;
    static constexpr int kStateInSession = 4;
    static constexpr int kStateLeft = 0;

    VRLCallInfo();

    // Scalars and lists back to their empty values; an existing report is
    // emptied in place (everyone sharing it sees that); the previous one goes.
    void clear();
    // The current report becomes the previous one.
    void setParticipantInfo(std::shared_ptr<nlohmann::json> info);

    // Members in the session with their index; empty in a multiparty call
    // without a report.
    std::shared_ptr<ParticipantMap> activeParticipants();
    // Whether `uid` belongs to the multiparty call: as the report says when
    // it lists the uid (one it lists as gone does not), else whether it is
    // one of the callees.
    bool isMember(long long uid) const;
    // Ordered by the members' "i".
    std::vector<long long> newJoin() const;
    std::vector<long long> newLeave() const;

    // Ids the service uses for its own members ("800" to "804").
    static bool isHiddenServer(long long uid);
    static bool isHiddenServer(const std::string& uid);

    int32_t mode = 0;
    int64_t sessionId = 0;
    int64_t uid = 0;
    int64_t peer = 0;
    // Who invited this client into a multiparty call (the invitation's
    // "opsrc", which the service checks against its sender); 0 otherwise.
    int64_t inviter = 0;
    int32_t networkKind = 0;
    int32_t mediaType = 0;
    std::vector<long long> callees;
    std::vector<std::pair<std::string, std::string>> relays;
    int32_t subType = 0;
    int64_t changeTime = 0;
    int32_t myIndex = -1;
    int64_t lastRelayChangeTime = 0;
    std::shared_ptr<nlohmann::json> lastParticipantInfo;
    std::shared_ptr<nlohmann::json> participantInfo;
};

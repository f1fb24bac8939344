#pragma once
// Registrations a member sent one relay after a point, as the test service
// recorded them: how many of one type, and how many of those were key
// agreements. A key agreement shows as a registration with an
// authentication of its own (its IV); repeats carry the last one's.

#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace vrl::test {

struct RegistrationTally {
    int registrations = 0;
    int keyAgreements = 0;
};

class RelayRegistrations {
public:
    // `earlier`: the relay's record (TestService::relayReceived) at the point
    // the counts start from; `type`: the registration's message type.
    RelayRegistrations(const nlohmann::json& earlier, int type) : type_(type), from_(earlier.size()) {
        for (const auto& r : earlier) earlierIvs_.insert(ivOf(r));
    }

    // What `now`, a later record of the same relay, holds after the point.
    RegistrationTally since(const nlohmann::json& now) const {
        RegistrationTally tally;
        std::set<std::string> ivs;
        for (size_t i = from_; i < now.size(); ++i) {
            if (now[i].value("type", -1) != type_) continue;
            ++tally.registrations;
            const std::string iv = ivOf(now[i]);
            if (!iv.empty() && earlierIvs_.count(iv) == 0) ivs.insert(iv);
        }
        tally.keyAgreements = static_cast<int>(ivs.size());
        return tally;
    }

private:
    static std::string ivOf(const nlohmann::json& record) {
        const auto body = record.value("body", nlohmann::json::object());
        return body.contains("auth") ? body["auth"].value("iv", "") : std::string();
    }

    const int type_;
    const size_t from_;
    std::set<std::string> earlierIvs_;
};

}  // namespace vrl::test

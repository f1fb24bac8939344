/*
 * Turns a uid given as text into the base class's special-account login: the text is parsed first,
 * a bad one is answered later through a queue, and a good one sets the account id before the
 * request goes out.
 */
#include "OXKit/ShareClient/ScreenRecorderLoginManager.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "VRLSdwan/Login/VRLLoginCodes.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kDecimal = 10;

// The decimal number at the start of `text`, as strtoll reads it; false
// when there is none or it is out of range.
bool parseUid(const std::string& text, int64_t& out) {
    // strtoll does not clear errno, so an ERANGE left by earlier code would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, kDecimal);
    // Without digits strtoll leaves end at the start. "42x" gives 42, "x42" fails, and
    // 9223372036854775808, one above the maximum, fails with ERANGE.
    if (end == text.c_str() || errno == ERANGE) return false;
    out = static_cast<int64_t>(v);
    return true;
}

// Posts the completion so that it does not run inside the caller's own login call; an empty one is
// dropped.
void completeLater(VRLLoginManager::Completion completion, int code) {
    if (!completion) return;
    _post_to_normal_q_helper([completion = std::move(completion), code] { completion(code); });
}

}  // namespace

ScreenRecorderLoginManager::ScreenRecorderLoginManager(const VRLOption& option, std::shared_ptr<VRLHttpApi> httpApi,
                                                       std::shared_ptr<VRLNetworkState> networkState,
                                                       const std::string& dataDir)
    : VRLLoginManagerImpl(option, std::move(httpApi), std::move(networkState), dataDir) {}

std::shared_ptr<ScreenRecorderLoginManager> ScreenRecorderLoginManager::createScreenRecorderLoginManager(
    const VRLOption& option, std::shared_ptr<VRLHttpApi> httpApi, std::shared_ptr<VRLNetworkState> networkState,
    const std::string& dataDir) {
    return std::make_shared<ScreenRecorderLoginManager>(option, std::move(httpApi), std::move(networkState), dataDir);
}

void ScreenRecorderLoginManager::login(const std::string& uidText, int64_t rid, uint64_t second,
                                       Completion completion) {
    int64_t uid = 0;
    if (!parseUid(uidText, uid)) {
        // Logs the length only, so the rejected text stays out of the log.
        VRL_LOGE("screen-share login: no uid in %zu characters", uidText.size());
        completeLater(std::move(completion), VRLLoginCodes::kUnknown);
        return;
    }
    setSpecialAccountId(uid);
    loginSpecialAccount(uidText, rid, second, std::move(completion));
}

// Uses each kind of outside library the archives carry: Asio (the dispatch
// pool), OpenSSL (hashing), cpp-httplib and nlohmann (the REST facade's
// headers), so a missing link dependency fails the build or the run. Then
// the live-push application beside it (LivePushApplication.cpp) runs its
// part that needs no registered kit, and the kit application
// (KitEnginesApplication.cpp) its part in a registered kit.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "OXKit/OXKit.h"
#include "OXKit/OXKitVersion.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLTokenMask.h"

// LivePushApplication.cpp
bool livePushApplicationWithoutKit();
// KitEnginesApplication.cpp
bool enginesOfKit(OXKit& kit);
bool recorderOfKit(OXKit& kit);

namespace {

// A kit as an application makes it, registered into a scratch data
// directory; no service is named, so nothing leaves the machine.
bool kitApplication() {
    char dir[] = "/tmp/vrl_install_consumer_XXXXXX";
    if (!mkdtemp(dir)) return false;
    bool engines = false;
    bool recorder = false;
    {
        OXKit kit;
        kit.registerWithOption("", "", "", dir);
        engines = enginesOfKit(kit);
        recorder = recorderOfKit(kit);
    }
    std::printf("kit engines from the call manager: %s, recorder over it: %s\n", engines ? "answered" : "wrong",
                recorder ? "made" : "wrong");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return engines && recorder;
}

}  // namespace

int main() {
    VRLDispatch& d = VRLDispatch::sharedInst();
    d.init(1);
    std::atomic<bool> ran{false};
    d.runOnQueue(d.SerialQ, [&] { ran = true; });
    for (int i = 0; i < 10000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::string digest = VRLCommonUtil::sha256ToHex("abc");
    const bool ok = ran && digest.rfind("ba7816bf", 0) == 0 && vrl::maskToken("abcdefghij") == "ab********ij";
    std::printf("kit %s: queue %s, sha256 %s\n", OXKitVersion::sdkVersion(), ran ? "ran" : "stuck", digest.c_str());
    const bool live = livePushApplicationWithoutKit();
    std::printf("live push without a kit: %s\n", live ? "answered" : "wrong");
    const bool kit = kitApplication();
    return ok && live && kit ? 0 : 1;
}

// An application of the kit's live push that knows only the kit object, the
// manager's interface (CorLiveRoomMgr), its result callback and the plain
// stream writer: it compiles against the installed headers alone, and every
// operation of the interface is called once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/LiveBroadcast/CorLiveRoomMgr.h"
#include "OXKit/OXKit.h"

namespace {

constexpr PushVideoType kScreen = 0;
constexpr PushAudioType kApplicationPcm = 5;
constexpr VRLCallVideoPreset kPreset720 = 5;
constexpr int kNoPush = 621;
constexpr int kStartFailed = 625;

class Results : public LiveCallback {
public:
    void OnConnectResult(int code) override { connect = code; }
    void OnStartResult(int code) override { start = code; }
    void OnPushState(int) override {}
    void OnStopResult(int code) override { stop = code; }
    void OnSendDelay(int) override {}
    std::atomic<int> connect{-1};
    std::atomic<int> start{-1};
    std::atomic<int> stop{-1};
};

// Every operation once, in the interface's order.
void driveEveryOperation(CorLiveRoomMgr& push, const std::shared_ptr<Results>& results) {
    const auto done = [](std::vector<std::string>, int) {};
    push.RegCallback(results);
    push.ConnectLiveRoom("room", kPreset720, 0);
    push.SwitchPushVideoType(kScreen);
    push.SetDesignatedWindowTitle("slides");
    push.SetDesignatedHwnd(1);
    push.SwitchPushAudioType(kApplicationPcm);
    push.SetThirdAudioType(ThirdAuidoType{44100, 2, 2});
    push.StartPushStream(false);
    const std::vector<char> pcm(441 * 4, 0);
    push.WriteThirdAudioStream(pcm.data(), static_cast<int>(pcm.size()));
    push.IsStartedPush();
    push.StopPushStream();
    push.DisconnectLiveRoom("room", done);
    push.SelectWindow(1);
    push.SelectScreen(0);
    push.SelectView(nullptr);
    push.SelectPicture("/nonexistent/picture.png");
    std::vector<long> ids;
    std::vector<std::string> names;
    push.GetWindows(ids, names);
    push.GetScreens(ids, names);
    push.setLiveTimeout(10, 10);
    push.setWHBeforePush(640, 360);
    push.createLiveRoom(done, "title", "details", 0, 0, 0, false, false, false, false, 1, {}, "", false, false, {},
                        "");
    push.getLiveRoomPushUrl("room", done);
    push.getLiveRoomPullUrl("room", done, "");
    push.endLiveRoom("room", done);
    push.getNotEndLiveRoomList(done);
}

}  // namespace

// The kit's managers as the application gets them: the kit's own, and one
// more from the exported maker. The kit must be registered.
bool livePushManagersOfKit(OXKit& kit) {
    const std::shared_ptr<CorLiveRoomMgr> kept = kit.getLivePushMgr();
    const std::shared_ptr<CorLiveRoomMgr> made = getCorLiveMgr(&kit);
    return kept && made && kept != made && !kept->IsStartedPush();
}

// A manager without a kit (the plain writer CreateMuxer hands out): the
// operations that need the kit refuse, the rest work. True when it
// answered as such a manager must.
bool livePushApplicationWithoutKit() {
    const std::shared_ptr<Muxer> writer = CreateMuxer();
    const auto push = std::dynamic_pointer_cast<CorLiveRoomMgr>(writer);
    if (!writer || !push) return false;
    const auto results = std::make_shared<Results>();
    driveEveryOperation(*push, results);
    const std::string url = "rtmp://127.0.0.1:1935/live/app";
    bool ok = push->setPushUrl(url) && push->getPushUrl() == url && writer->GetUrl() == url;
    ok = ok && push->SetDesignatedWindowTitle("slides") == 0 && push->SetDesignatedHwnd(1) == 0;
    // Without a kit no push starts, and so none is there to stop.
    ok = ok && results->start.load() == kStartFailed && !push->IsStartedPush();
    push->StopPushStream();
    return ok && (results->stop.load() == -1 || results->stop.load() == kNoPush);
}
